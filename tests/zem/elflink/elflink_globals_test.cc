// Writing the link table's symbols to the output symbol queue: values,
// bindings and types, the two passes, stripping, and the visibility errors.
#include "elflink_fixtures.h"

#include <map>

namespace elflinktest {
namespace {

// Drives elf_link_output_extsym over the link's hash table and checks what it leaves in the
// table's pending symbol queue. The output is set up by hand, with .data at 0x1000 and section
// index 3, so expected values can be worked out without a layout pass. A test adds inputs, adjusts
// the params or single entries, then runs walk(true) for the local pass and walk(false) for the
// global one. Both passes append to the same queue, so counts carry over from one to the next.
class ElfLinkGlobalsTest : public ElfLinkTest {
 protected:
  void SetUp() override {
    ElfLinkTest::SetUp();
    out_ = params.output;
    ASSERT_TRUE(zem_elf_make_obj_data(out_));
    zem_elf_data(out_)->symtab_index = 1;
    out_data_ = zem_add_section(out_, ".data");
    ASSERT_NE(out_data_, nullptr);
    out_data_->address = 0x1000;
    zem_elf_section_data(out_data_)->index = 3;
    state_.params = &params;
    state_.output = out_;
    state_.symbol_strings = zem_elf_strtab_create();
  }
  void TearDown() override {
    zem_elf_strtab_destroy(state_.symbol_strings);
    ElfLinkTest::TearDown();
  }

  // Adds an object whose .data is placed at 0x10 in the output's .data.
  void add_placed(const char *name, const char *source) {
    zem_file *f = object(name, source);
    ASSERT_TRUE(add(f));
    for (zem_section_record *s = f->first_section; s != nullptr; s = s->next) {
      if (strcmp(s->name, ".data") == 0 || strcmp(s->name, ".sdata") == 0 ||
          strcmp(s->name, ".text") == 0) {
        // All three sections get the same output section and offset, so code and data of one input
        // may overlap in the output. That does no harm while a test compares a value only with the
        // symbol's own def_value. Small variables may be compiled into .sdata, hence that name.
        s->output_section = out_data_;
        s->output_offset = 0x10;
      }
    }
  }

  bool walk(bool local) {
    // The callback receives the walk record by pointer and reports failure through its failed
    // field, which is the only result looked at here.
    elf_extsym_walk w{false, local, false, &state_};
    zem_link_hash_walk(params.hash, elf_link_output_extsym, &w);
    return !w.failed;
  }

  // The queued symbols by name (the separator file symbol under "").
  std::map<std::string, zem_elf_raw_symbol> queued() {
    std::map<std::string, zem_elf_raw_symbol> by_name;
    zem_elf_link_table *t = table();
    for (uint32_t i = 0; i < t->pending_symbol_count; ++i) {
      const elf_pending_symbol &p = t->pending_symbols[i];
      // A repeated name overwrites the earlier entry, so tests that count symbols use
      // pending_symbol_count rather than the size of this map.
      by_name[p.name != nullptr ? p.name : ""] = p.symbol;
    }
    return by_name;
  }

  zem_file *out_ = nullptr;
  zem_section_record *out_data_ = nullptr;
  elf_final_link_state state_{};
};

TEST_F(ElfLinkGlobalsTest, DefinedSymbolsGetOutputValuesAndUndefinedWeakOnesStayOut) {
  add_placed("a.c", "int g = 1; int h2 = 2; extern int w __attribute__((weak));\n"
                    "int *p(void) { return &w; }\n");
  ASSERT_TRUE(walk(true));
  // Nothing was made local, so the local pass has nothing to queue.
  EXPECT_EQ(table()->pending_symbol_count, 0u);
  ASSERT_TRUE(walk(false));
  auto q = queued();
  ASSERT_TRUE(q.count("g"));
  const zem_elf_raw_symbol &g = q["g"];
  // def_value is relative to the input section: with g at offset 0 the sum is 0x1000 + 0x10 + 0 =
  // 0x1010.
  EXPECT_EQ(g.st_value, 0x1000u + 0x10u + find("g")->root.def_value);
  EXPECT_EQ(g.st_shndx, 3u);
  EXPECT_EQ(g.st_info, (ZEM_STB_GLOBAL << 4) | ZEM_STT_OBJECT);
  EXPECT_EQ(g.st_size, 4u);
  EXPECT_GE(find("g")->symtab_index, 0);
  EXPECT_FALSE(q.count("w"));
  EXPECT_EQ(out_->symbol_count, table()->pending_symbol_count);
}

TEST_F(ElfLinkGlobalsTest, RelocatableOutputKeepsUndefinedWeakAndConvertsCommons) {
  params.output_kind = ZEM_OUTPUT_RELOCATABLE;
  params.common_symbol_type = 1;
  testkit::write_file(dir_ / "c.c", "int c; extern int w __attribute__((weak));\n"
                                    "int *p(void) { return &w + c; }\n");
  // With -fcommon, `int c;` stays a common symbol; without it a compiler may define c in a
  // section, and there would be no common to convert.
  ASSERT_TRUE(add(open(testkit::compile(dir_ / "c.c", "powerpc-unknown-eabi", {"-O1", "-fcommon"})
                           .string())));
  ASSERT_TRUE(walk(false));
  auto q = queued();
  ASSERT_TRUE(q.count("w"));
  EXPECT_EQ(q["w"].st_info, (ZEM_STB_WEAK << 4) | ZEM_STT_NOTYPE);
  EXPECT_EQ(q["w"].st_shndx, ZEM_SHN_UNDEF);
  ASSERT_TRUE(q.count("c"));
  EXPECT_EQ(q["c"].st_info, (ZEM_STB_GLOBAL << 4) | ZEM_STT_COMMON);
  EXPECT_EQ(q["c"].st_shndx, ZEM_SHN_COMMON);
  EXPECT_EQ(q["c"].st_value, 4u);  // the alignment
}

TEST_F(ElfLinkGlobalsTest, ForcedLocalSymbolsGoInTheLocalPassAfterAFileSeparator) {
  add_placed("l.c", "int loc = 1; int glob = 2;\n");
  zem_elf_link_symbol *loc = find("loc");
  // Set by hand after loading: made_local moves loc into the local pass, and the hidden visibility
  // is there to show that a local symbol is written with the default one.
  loc->made_local = 1;
  loc->st_other = ZEM_STV_HIDDEN;
  // Counts one input's file symbol as already written. In ELF a local symbol belongs to the file
  // symbol before it, so without a separator loc would seem to come from that input.
  state_.file_symbol_count = 1;
  ASSERT_TRUE(walk(true));
  auto q = queued();
  ASSERT_EQ(table()->pending_symbol_count, 2u);
  EXPECT_EQ(table()->pending_symbols[0].symbol.st_info, ZEM_STT_FILE);
  EXPECT_EQ(table()->pending_symbols[0].symbol.st_shndx, ZEM_SHN_ABS);
  EXPECT_EQ(q["loc"].st_info, (ZEM_STB_LOCAL << 4) | ZEM_STT_OBJECT);
  EXPECT_EQ(zem_elf_visibility(q["loc"].st_other), ZEM_STV_DEFAULT);
  // The separator took index 0.
  EXPECT_EQ(loc->symtab_index, 1);
  ASSERT_TRUE(walk(false));
  EXPECT_EQ(table()->pending_symbol_count, 3u);  // glob only
}

TEST_F(ElfLinkGlobalsTest, StripAllSkipsSymbolsUnlessAKeptRelocationNeedsThem) {
  add_placed("s.c", "int kept = 1; int dropped = 2;\n");
  params.strip = 3;
  // The same mark elf_link_input_zem leaves on a global that a kept relocation refers to.
  find("kept")->symtab_index = -2;
  ASSERT_TRUE(walk(false));
  auto q = queued();
  EXPECT_TRUE(q.count("kept"));
  EXPECT_FALSE(q.count("dropped"));
}

TEST_F(ElfLinkGlobalsTest, UndefinedNonDefaultVisibilityIsAnErrorUnlessWeak) {
  add_placed("v.s", ".hidden hid\n.protected weakprot\n.weak weakprot\n.text\n"
                    "f: lis 3, hid@ha\nlis 4, weakprot@ha\nblr\n");
  EXPECT_FALSE(walk(false));
  // The message is matched by its format text, with `%s' still in place of the name.
  EXPECT_TRUE(has_message("hidden symbol `%s' isn't defined"));
  EXPECT_FALSE(has_message("protected symbol"));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
}

TEST_F(ElfLinkGlobalsTest, QueueGrowsAndDropsNamesOfRemovedSections) {
  zem_section_record removed{};
  removed.flags = ZEM_SEC_EXCLUDE;
  // Even entries have an empty name and odd ones "name", but entry 3 also belongs to an excluded
  // section. Entries 0 and 3 thus reach a null name by different routes, and entry 5 is the
  // ordinary case.
  for (int i = 0; i < 50; ++i) {
    zem_elf_raw_symbol s{};
    s.st_value = static_cast<uint32_t>(i);
    ASSERT_EQ(elf_link_queue_symbol(&state_, i % 2 ? "name" : "", &s, i == 3 ? &removed : nullptr,
                                    nullptr),
              1);
  }
  EXPECT_EQ(table()->pending_symbol_count, 50u);
  EXPECT_GE(table()->pending_symbol_capacity, 50u);
  EXPECT_EQ(table()->pending_symbols[0].name, nullptr);
  EXPECT_EQ(table()->pending_symbols[3].name, nullptr);
  EXPECT_STREQ(table()->pending_symbols[5].name, "name");
  EXPECT_EQ(table()->pending_symbols[5].name_length, 4u);
  EXPECT_EQ(table()->pending_symbols[5].name_hash, zem_elf_strtab_hash("name", 4));
  EXPECT_EQ(table()->pending_symbols[49].output_index, 49u);
}

}  // namespace
}  // namespace elflinktest
