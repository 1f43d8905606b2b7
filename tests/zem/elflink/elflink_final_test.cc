// The ELF final link end to end on a small output: section contents,
// `.symtab` with its section symbols, locals and globals, checked with the
// LLVM reader on the written file.
#include "elflink_fixtures.h"

#include "zem/core/format.h"
#include "zem/elf/elf-write.h"

namespace elflinktest {
namespace {

constexpr zem_target_record with_final_link(zem_target_record r) {
  r.run_final_link = zem_elf_final_link;
  return r;
}
constexpr zem_target_record kFinalRecord = with_final_link(zem_elf32_with_writing_slots(kLinkBig));

// A backend whose relocation step leaves the contents alone, as a
// relocatable link of data words needs.
int keep_contents(zem_file *, zem_link_params *, zem_file *, zem_section_record *, uint8_t *,
                  zem_elf_reloc_record *, zem_elf_raw_symbol *, zem_section_record **) {
  return 1;
}
const zem_elf_target_hooks kKeepHooks = [] {
  zem_elf_target_hooks h = zem_elf32_generic_hooks;
  h.relocate_section = reinterpret_cast<zem_elf_opaque_hook>(keep_contents);
  return h;
}();
const zem_target_record kRelocatableRecord = [] {
  zem_target_record r = kFinalRecord;
  r.backend_data = &kKeepHooks;
  return r;
}();

class ElfFinalLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    messages().clear();
    previous_ = zem_install_error_handler(record_message);
  }
  void TearDown() override {
    if (params_.hash != nullptr) params_.hash->release(output_);
    if (output_ != nullptr) zem_close_handle_unwritten(output_);
    inputs_.clear();
    zem_install_error_handler(previous_);
  }

  zem_file *input(const std::string &name, const std::string &source) {
    testkit::write_file(dir_ / name, source);
    const auto path = testkit::compile(dir_ / name, "powerpc-unknown-eabi", {});
    elftest::Handle h = elftest::open_elf(path.string(), &kLinkBig);
    EXPECT_NE(h, nullptr);
    inputs_.push_back(std::move(h));
    zem_file *f = inputs_.back().get();
    *tail_ = f;
    tail_ = reinterpret_cast<zem_file **>(&f->link_next_or_table);
    return f;
  }

  bool start(unsigned kind) {
    output_ = zem_open_write((dir_ / "out").c_str(), "elf32-big");
    if (output_ == nullptr) return false;
    output_->target = &kFinalRecord;
    if (!zem_assign_format(output_, ZEM_KIND_OBJECT)) return false;
    params_.output = output_;
    params_.output_kind = kind;
    params_.callbacks = &kReport;
    params_.hash = zem_elf_new_link_table(output_);
    params_.input_files = nullptr;
    tail_ = &params_.input_files;
    return params_.hash != nullptr;
  }

  // One output section holding the named section of every input, in order.
  zem_section_record *gather(const char *name, uint32_t flags, uint32_t address) {
    zem_section_record *out = zem_add_section_with_flags(output_, name, flags);
    out->address = address;
    uint32_t offset = 0;
    for (auto &h : inputs_) {
      for (zem_section_record *s = h->first_section; s != nullptr; s = s->next) {
        if (strcmp(s->name, name) != 0) continue;
        s->output_section = out;
        s->output_offset = offset;
        zem_link_order *o = zem_new_link_order(output_, out);
        o->type = LINK_ORDER_INDIRECT;
        o->input_section = s;
        o->offset = offset;
        o->size = s->size;
        offset += s->size;
      }
    }
    out->size = offset;
    return out;
  }

  std::string readelf(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"llvm-readelf-19"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir_ / "out").string());
    auto r = testkit::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  testkit::TempDir dir_;
  zem_link_params params_{};
  zem_file *output_ = nullptr;
  zem_file **tail_ = nullptr;
  std::vector<elftest::Handle> inputs_;
  zem_error_handler previous_ = nullptr;
};

TEST_F(ElfFinalLinkTest, WritesContentsAndSymbolTable) {
  REQUIRE_TOOL("llvm-readelf-19");
  ASSERT_TRUE(start(ZEM_OUTPUT_EXECUTABLE));
  zem_file *a = input("a.s", ".data\n.globl g\ng: .long 0x11223344\nloc: .long 5\n");
  zem_file *b = input("b.s", ".data\n.globl h\nh: .long 0x55667788\n");
  ASSERT_TRUE(zem_elf_add_file_symbols(a, &params_));
  ASSERT_TRUE(zem_elf_add_file_symbols(b, &params_));
  gather(".data", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0x10000);

  ASSERT_TRUE(output_->target->run_final_link(output_, &params_))
      << zem_error_text(zem_current_error());
  params_.hash->release(output_);
  params_.hash = nullptr;
  ASSERT_TRUE(zem_close_handle(output_)) << zem_error_text(zem_current_error());
  output_ = nullptr;

  const std::string symbols = readelf({"-s"});
  EXPECT_NE(symbols.find("00010000     0 NOTYPE  GLOBAL DEFAULT     1 g"), std::string::npos)
      << symbols;
  EXPECT_NE(symbols.find("00010008     0 NOTYPE  GLOBAL DEFAULT     1 h"), std::string::npos)
      << symbols;
  EXPECT_NE(symbols.find("00010004     0 NOTYPE  LOCAL  DEFAULT     1 loc"), std::string::npos)
      << symbols;
  EXPECT_NE(symbols.find("SECTION LOCAL  DEFAULT     1"), std::string::npos) << symbols;
  EXPECT_NE(symbols.find("FILE    LOCAL  DEFAULT   ABS"), std::string::npos) << symbols;
  const std::string data = readelf({"-x", ".data"});
  EXPECT_NE(data.find("11223344 00000005 55667788"), std::string::npos) << data;
}

TEST_F(ElfFinalLinkTest, RelocatableOutputKeepsSortedRelocations) {
  REQUIRE_TOOL("llvm-readelf-19");
  ASSERT_TRUE(start(ZEM_OUTPUT_RELOCATABLE));
  output_->target = &kRelocatableRecord;
  zem_file *a = input("a.s", ".data\n.long h\nloc: .long 7\n.long loc\n");
  zem_file *b = input("b.s", ".data\n.globl h\nh: .long 1\n.long h\n");
  a->target = b->target = &kRelocatableRecord;
  ASSERT_TRUE(zem_elf_add_file_symbols(a, &params_));
  ASSERT_TRUE(zem_elf_add_file_symbols(b, &params_));
  zem_section_record *data =
      gather(".data", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0);
  data->use_rela = 1;
  ASSERT_TRUE(output_->target->run_final_link(output_, &params_))
      << zem_error_text(zem_current_error());
  params_.hash->release(output_);
  params_.hash = nullptr;
  ASSERT_TRUE(zem_close_handle(output_)) << zem_error_text(zem_current_error());
  output_ = nullptr;
  const std::string relocs = readelf({"-r"});
  // Both inputs' relocations, in offset order, against h and the section.
  const size_t first = relocs.find("00000000  ");
  const size_t second = relocs.find("00000008  ");
  const size_t third = relocs.find("00000010  ");
  ASSERT_NE(first, std::string::npos) << relocs;
  ASSERT_NE(second, std::string::npos) << relocs;
  ASSERT_NE(third, std::string::npos) << relocs;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // The generic output has no machine: the reader names the type by number.
  EXPECT_NE(relocs.find("00000401 Unknown                0000000c   h + 0"), std::string::npos)
      << relocs;
  EXPECT_NE(relocs.find(".data + 4"), std::string::npos) << relocs;
}

TEST_F(ElfFinalLinkTest, ImportLibraryHoldsTheGlobalDefinitionsAsAbsoluteSymbols) {
  REQUIRE_TOOL("llvm-readelf-19");
  ASSERT_TRUE(start(ZEM_OUTPUT_EXECUTABLE));
  zem_file *implib = zem_open_write((dir_ / "imp.o").c_str(), "elf32-big");
  ASSERT_NE(implib, nullptr);
  implib->target = &kFinalRecord;
  params_.out_implib = implib;
  // As for a program: symbol values read back are relative to their sections.
  output_->file_flags |= ZEM_F_EXECUTABLE;
  zem_file *a = input("a.s", ".data\n.globl g\ng: .long 1\nloc: .long 2\n.globl h\nh: .long 3\n");
  ASSERT_TRUE(zem_elf_add_file_symbols(a, &params_));
  gather(".data", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0x10000);
  ASSERT_TRUE(output_->target->run_final_link(output_, &params_))
      << zem_error_text(zem_current_error());
  params_.hash->release(output_);
  params_.hash = nullptr;
  ASSERT_TRUE(zem_close_handle(output_));
  output_ = nullptr;
  auto r = testkit::run({"llvm-readelf-19", "-s", (dir_ / "imp.o").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("00010000     0 NOTYPE  GLOBAL DEFAULT   ABS g"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("00010008     0 NOTYPE  GLOBAL DEFAULT   ABS h"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("loc"), std::string::npos) << r.out;
}

TEST_F(ElfFinalLinkTest, StripAllWritesNoSymbolTable) {
  REQUIRE_TOOL("llvm-readelf-19");
  ASSERT_TRUE(start(ZEM_OUTPUT_EXECUTABLE));
  params_.strip = 3;
  zem_file *a = input("a.s", ".data\n.globl g\ng: .long 1\n");
  ASSERT_TRUE(zem_elf_add_file_symbols(a, &params_));
  gather(".data", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0x10000);
  ASSERT_TRUE(output_->target->run_final_link(output_, &params_));
  params_.hash->release(output_);
  params_.hash = nullptr;
  ASSERT_TRUE(zem_close_handle(output_));
  output_ = nullptr;
  const std::string sections = readelf({"-S"});
  EXPECT_EQ(sections.find(".symtab"), std::string::npos) << sections;
  EXPECT_EQ(sections.find(".strtab"), std::string::npos) << sections;
}

TEST_F(ElfFinalLinkTest, OrderedInputsFollowTheAddressesOfTheirLinkedSections) {
  ASSERT_TRUE(start(ZEM_OUTPUT_EXECUTABLE));
  zem_file *a = input("a.s", ".text\nf: blr\n.section .meta,\"ao\",@progbits,.text\n.p2align 2\n"
                            ".long 1\n");
  zem_file *b = input("b.s", ".text\ng: blr\nblr\n.section .meta,\"ao\",@progbits,.text\n.short 2\n");
  ASSERT_TRUE(zem_elf_add_file_symbols(a, &params_));
  ASSERT_TRUE(zem_elf_add_file_symbols(b, &params_));
  gather(".text", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_CODE, 0x1000);
  zem_section_record *meta =
      gather(".meta", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0x2000);
  meta->size = 8;  // room for the alignment the sort brings
  // b's code goes first, so b's .meta must too.
  zem_section_record *a_text = nullptr, *b_text = nullptr, *a_meta = nullptr, *b_meta = nullptr;
  for (zem_section_record *s = a->first_section; s != nullptr; s = s->next) {
    if (strcmp(s->name, ".text") == 0) a_text = s;
    if (strcmp(s->name, ".meta") == 0) a_meta = s;
  }
  for (zem_section_record *s = b->first_section; s != nullptr; s = s->next) {
    if (strcmp(s->name, ".text") == 0) b_text = s;
    if (strcmp(s->name, ".meta") == 0) b_meta = s;
  }
  ASSERT_TRUE(a_text && b_text && a_meta && b_meta);
  a_text->output_offset = 8;
  b_text->output_offset = 0;
  ASSERT_TRUE(output_->target->run_final_link(output_, &params_))
      << zem_error_text(zem_current_error());
  EXPECT_EQ(b_meta->output_offset, 0u);
  EXPECT_EQ(a_meta->output_offset, 4u);  // after b's two bytes, aligned to 4
}

TEST_F(ElfFinalLinkTest, MixedOrderedAndUnorderedInputsFail) {
  ASSERT_TRUE(start(ZEM_OUTPUT_EXECUTABLE));
  zem_file *a = input("a.s", ".text\nf: blr\n.section .meta,\"ao\",@progbits,.text\n.long 1\n");
  zem_file *b = input("b.s", ".section .meta,\"a\",@progbits\n.long 2\n");
  ASSERT_TRUE(zem_elf_add_file_symbols(a, &params_));
  ASSERT_TRUE(zem_elf_add_file_symbols(b, &params_));
  gather(".text", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_CODE, 0x1000);
  gather(".meta", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0x2000);
  EXPECT_FALSE(output_->target->run_final_link(output_, &params_));
  EXPECT_TRUE(has_message("has both ordered [`%A' in %B] and unordered [`%A' in %B] sections"));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
}

}  // namespace
}  // namespace elflinktest
