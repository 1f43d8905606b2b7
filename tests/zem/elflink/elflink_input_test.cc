// Writing one input into the output: its local symbols, the backend's
// relocation of each section, references into discarded sections, and
// constructor tables feeding init arrays.
#include "elflink_fixtures.h"

#include <map>

namespace elflinktest {
namespace {

// Runs elf_link_input_zem on one small input at a time, against an output whose sections, indexes
// and relocation buffers are filled in by hand. The output's target uses the generic backend hooks
// with two replaced: one records each section handed over for relocation along with the sections
// of the input's local symbols, the other keeps the section's final bytes. Both record into static
// containers that SetUp empties. Tests place the input's sections, run the link step, then check
// the symbol queue, these records or the RELA bytes written.
struct Seen {
  std::string section;
  std::vector<zem_section_record *> local_sections;
  uint32_t reloc_count;
};
// The hooks are plain functions with no pointer to the fixture, so what they record has to live in
// static storage.
std::vector<Seen> &relocated() {
  static std::vector<Seen> list;
  return list;
}
std::map<std::string, std::vector<uint8_t>> &written() {
  static std::map<std::string, std::vector<uint8_t>> map;
  return map;
}

int relocate_hook(zem_file *, zem_link_params *, zem_file *input, zem_section_record *s,
                  uint8_t *, zem_elf_reloc_record *, zem_elf_raw_symbol *,
                  zem_section_record **sections) {
  // In an ELF symbol table sh_info is the index of the first non-local symbol, and so the number
  // of locals, counting the null symbol at index 0. The array is copied because it may be reused
  // for the next run; the sections it points to are not copied.
  const uint32_t locals = zem_elf_data(input)->symtab_header.sh_info;
  relocated().push_back({s->name, std::vector<zem_section_record *>(sections, sections + locals),
                         s->reloc_count});
  return 1;
}
bool written_hook(zem_file *, zem_link_params *, zem_section_record *s, uint8_t *contents) {
  // Keyed by section name, and assign replaces older bytes, so a second run over the same input
  // leaves only its own contents.
  written()[s->name].assign(contents, contents + s->size);
  return true;
}

const zem_elf_target_hooks kHooks = [] {
  zem_elf_target_hooks h = zem_elf32_generic_hooks;
  // The hook fields have one opaque type, so the compiler can't check these signatures. They must
  // match the way the linker calls them.
  h.relocate_section = reinterpret_cast<zem_elf_opaque_hook>(relocate_hook);
  h.section_written_by_backend = reinterpret_cast<zem_elf_opaque_hook>(written_hook);
  return h;
}();
const zem_target_record kOutputRecord = [] {
  zem_target_record r = kLinkBig;
  // The record keeps a pointer to kHooks, so kHooks must have static lifetime and is defined
  // first.
  r.backend_data = &kHooks;
  return r;
}();

class ElfLinkInputTest : public ElfLinkTest {
 protected:
  void SetUp() override {
    ElfLinkTest::SetUp();
    relocated().clear();
    written().clear();
    out_ = params.output;
    // Only the output gets the recording target; inputs keep the one they were opened with.
    out_->target = &kOutputRecord;
    ASSERT_TRUE(zem_elf_make_obj_data(out_));
    zem_elf_data(out_)->symtab_index = 1;
    state_.params = &params;
    state_.output = out_;
    state_.symbol_strings = zem_elf_strtab_create();
    // Both arrays have 64 entries and aren't cleared between runs, so a test's source must stay
    // well below that many symbols.
    state_.indices = indices_;
    state_.sections = sections_;
  }
  void TearDown() override {
    zem_elf_strtab_destroy(state_.symbol_strings);
    ElfLinkTest::TearDown();
  }

  zem_section_record *output_section(const char *name, uint32_t address, int index) {
    zem_section_record *s = zem_add_section(out_, name);
    s->address = address;
    zem_elf_section_data(s)->index = index;
    return s;
  }
  // Places every section of the input with contents into `out`, one after another.
  void place(zem_file *input, zem_section_record *out) {
    // Sections are packed by size alone, with no padding for alignment. Sections that aren't
    // allocated are skipped and keep the output section they had.
    uint32_t offset = 0;
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
      if ((s->flags & ZEM_SEC_ALLOC) == 0) continue;
      s->output_section = out;
      s->output_offset = offset;
      // Marks the section as kept in the link; the discard test clears this again for the copy it
      // drops.
      s->linker_mark = 1;
      offset += s->size;
    }
  }
  static zem_section_record *section(zem_file *f, const char *name) {
    for (zem_section_record *s = f->first_section; s != nullptr; s = s->next)
      if (strcmp(s->name, name) == 0) return s;
    return nullptr;
  }
  std::string queued_name(uint32_t i) {
    const char *name = table()->pending_symbols[i].name;
    return name != nullptr ? name : "";
  }

  zem_file *out_ = nullptr;
  elf_final_link_state state_{};
  int32_t indices_[64];
  zem_section_record *sections_[64];
};

TEST_F(ElfLinkInputTest, LocalSymbolsFollowAFileSymbolAndTakeOutputValues) {
  zem_file *f = object("loc.s", ".data\nfirst: .long 1\nsecond: .long 2\n.globl g\ng: .long 3\n"
                                ".L.local: .long 4\n");
  ASSERT_TRUE(add(f));
  zem_section_record *out = output_section(".data", 0x2000, 2);
  place(f, out);
  // This step queues local symbols only. g is global and is left to the hash table walk, and the
  // assembler drops labels that start with .L, so the file symbol, first and second remain.
  ASSERT_TRUE(elf_link_input_zem(&state_, f));
  // The assembler gives no file symbol: one named after the input comes first.
  ASSERT_EQ(table()->pending_symbol_count, 3u);
  EXPECT_EQ(table()->pending_symbols[0].symbol.st_info, ZEM_STT_FILE);
  EXPECT_EQ(queued_name(0), f->file_name);
  EXPECT_EQ(queued_name(1), "first");
  EXPECT_EQ(table()->pending_symbols[1].symbol.st_value, 0x2000u);
  EXPECT_EQ(queued_name(2), "second");
  EXPECT_EQ(table()->pending_symbols[2].symbol.st_value, 0x2004u);
  EXPECT_EQ(table()->pending_symbols[2].symbol.st_shndx, 2u);
  EXPECT_EQ(state_.file_symbol_count, 1u);
  EXPECT_EQ(written()[".data"].size(), 16u);

  // Discarding all locals writes none of them.
  table()->pending_symbol_count = 0;
  // The output's count runs in step with the queue, so both are reset before the second run.
  out_->symbol_count = 0;
  params.discard = 3;
  ASSERT_TRUE(elf_link_input_zem(&state_, f));
  // Zero means the file symbol is left out as well, not just first and second.
  EXPECT_EQ(table()->pending_symbol_count, 0u);
}

TEST_F(ElfLinkInputTest, ReferencesIntoDiscardedSectionsAreReportedAndRedirected) {
  zem_file *f = object("d.s", ".section .text.dup,\"ax\",@progbits\ndup: blr\n"
                              ".text\nf: bl dup\n.long .text.dup\n");
  ASSERT_TRUE(add(f));
  zem_section_record *out = output_section(".text", 0x1000, 1);
  place(f, out);
  zem_section_record *dup = section(f, ".text.dup");
  ASSERT_NE(dup, nullptr);
  dup->output_section = &zem_abs_section;  // discarded
  dup->linker_mark = 0;
  // Copied after dup is marked as discarded, so the size matches; only the output section is then
  // changed to a live one.
  zem_section_record kept = *dup;
  kept.output_section = out;
  dup->kept_section = &kept;

  // The reference to dup is reported, yet the input still succeeds.
  ASSERT_TRUE(elf_link_input_zem(&state_, f));
  EXPECT_TRUE(has_message("defined in discarded section"));
  ASSERT_EQ(relocated().size(), 1u);
  EXPECT_EQ(relocated()[0].section, ".text");
  // The backend sees the kept copy in place of the discarded section.
  bool redirected = false;
  for (zem_section_record *s : relocated()[0].local_sections) redirected |= s == &kept;
  EXPECT_TRUE(redirected);

  // A kept copy of another size is refused: the backend sees the discarded one.
  relocated().clear();
  zem_section_record other = *dup;
  // dup holds one 4-byte instruction, so this copy claims 8 bytes and can't replace it.
  other.size = dup->size + 4;
  dup->kept_section = &other;
  ASSERT_TRUE(elf_link_input_zem(&state_, f));
  bool discarded_seen = false;
  for (zem_section_record *s : relocated()[0].local_sections) discarded_seen |= s == dup;
  EXPECT_TRUE(discarded_seen);
  // The refused copy is also unlinked from dup.
  EXPECT_EQ(dup->kept_section, nullptr);
}

TEST_F(ElfLinkInputTest, ConstructorTablesFeedingInitArraysMustHoldOneAddressPerRelocation) {
  zem_file *f = object("c.s", ".text\na: blr\nb: blr\n.section .ctors,\"aw\"\n.long a\n.long b\n");
  ASSERT_TRUE(add(f));
  zem_section_record *text = output_section(".text", 0x1000, 1);
  zem_section_record *init = output_section(".init_array", 0x2000, 2);
  place(f, text);
  zem_section_record *ctors = section(f, ".ctors");
  // Overrides what place() chose: the checks apply to a .ctors section that goes into .init_array.
  ctors->output_section = init;
  ctors->output_offset = 0;
  ASSERT_TRUE(elf_link_input_zem(&state_, f));
  // .ctors entries run from last to first and .init_array entries from first to last, so the
  // addresses must be copied in reverse to keep the order of the calls.
  EXPECT_TRUE(ctors->flags & ZEM_SEC_REVERSE_COPY);

  // Two relocations account for 8 bytes of addresses, so 12 bytes no longer agree with them.
  ctors->size = 12;
  ctors->flags &= ~ZEM_SEC_REVERSE_COPY;
  EXPECT_FALSE(elf_link_input_zem(&state_, f));
  EXPECT_TRUE(has_message("is not multiple of address size"));
}

TEST_F(ElfLinkInputTest, RelocatableOutputKeepsRelocationsWithOutputIndexes) {
  params.output_kind = ZEM_OUTPUT_RELOCATABLE;
  zem_file *f = object("k.s", ".text\nnop\nf: bl ext\n.long loc\n.long .text+4\n"
                              ".data\nloc: .long 0\n");
  ASSERT_TRUE(add(f));
  zem_section_record *out = output_section(".text", 0, 1);
  // The symbol indexes 7 and 9 differ from the section indexes 1 and 2, so a mix-up of the two
  // would show.
  out->target_index = 7;  // its section symbol
  zem_section_record *out_data = output_section(".data", 0, 2);
  out_data->target_index = 9;
  place(f, out);
  section(f, ".data")->output_section = out_data;
  // A nonzero offset shows that r_offset is moved into the output section: the relocations at 4, 8
  // and 12 become 0x44, 0x48 and 0x4c.
  section(f, ".text")->output_offset = 0x40;

  // The output's RELA data, as the final link prepares it.
  zem_elf_section_header header{};
  header.sh_type = ZEM_SHT_RELA;
  // An ELF32 RELA entry is three 4-byte words: offset, info and addend.
  header.sh_entsize = 12;
  std::vector<uint8_t> bytes(12 * 8);
  header.contents = bytes.data();
  // Parallel to the RELA entries. A non-null link means the symbol index is still to be filled in;
  // null means the entry already has its final one.
  zem_link_hash_entry *links[8] = {};
  zem_elf_section_extra *out_extra = zem_elf_section_data(out);
  out_extra->rela.header = &header;
  out_extra->rela.symbol_links = links;

  ASSERT_TRUE(elf_link_input_zem(&state_, f));
  ASSERT_EQ(out_extra->rela.count, 3u);
  zem_elf_reloc_record r[3];
  for (int i = 0; i < 3; ++i) zem_elf32_swap_rela_in(out_, bytes.data() + 12 * i, &r[i]);
  // bl ext: a global, left for the final index, its entry marked as needed.
  EXPECT_EQ(r[0].r_offset, 0x44u);
  EXPECT_EQ(links[0], &find("ext")->root);
  // The symbol pass takes this mark as a reason to write ext even when symbols are stripped.
  EXPECT_EQ(find("ext")->symtab_index, -2);
  // .long loc: the assembler names .data's section symbol, which becomes
  // the output .data's symbol.
  EXPECT_EQ(r[1].r_offset, 0x48u);
  EXPECT_EQ(zem_elf_r_sym(r[1].r_info), 9u);
  EXPECT_EQ(links[1], nullptr);
  // .long .text+4: the output section's symbol; RELA addends of section
  // symbols stay as they are for the generic records.
  EXPECT_EQ(zem_elf_r_sym(r[2].r_info), 7u);
  EXPECT_EQ(r[2].r_addend, 4);
  // r_info packs the symbol index above an 8-bit type, so replacing the index must leave the type
  // alone: 7 and 1 give 0x701.
  EXPECT_EQ(zem_elf_r_type(r[2].r_info), 1u);
}

TEST_F(ElfLinkInputTest, DiscardPolicyByKindOfSection) {
  zem_section_record s{};
  s.name = ".eh_frame";
  // The flags are zero here just as in the last case, so this answer comes from the name.
  EXPECT_EQ(_zem_elf_discarded_reloc_policy(&s), 0u);
  s.name = ".debug_info";
  s.flags = ZEM_SEC_DEBUGGING;
  EXPECT_EQ(_zem_elf_discarded_reloc_policy(&s), ZEM_ELF_DISCARD_PRETEND);
  s.name = ".text";
  s.flags = 0;
  // Ordinary sections are the ones that get a complaint, as the .text reference to dup does above.
  // Debugging sections are redirected without one.
  EXPECT_EQ(_zem_elf_discarded_reloc_policy(&s), ZEM_ELF_DISCARD_COMPLAIN | ZEM_ELF_DISCARD_PRETEND);
}

}  // namespace
}  // namespace elflinktest
