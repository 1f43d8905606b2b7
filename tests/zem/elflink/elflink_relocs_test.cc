// Reading the relocations of an input section (REL then RELA, symbol
// indexes checked, cached copies) and the relocation walk.
#include "elflink_fixtures.h"

namespace elflinktest {
namespace {

// A .text with 2 REL and 3 RELA entries; `extra` is one more RELA entry.
std::string fixture(const std::string &extra = "") {
  // `extra` lands at the end of the `.rela.text` list, because that section comes last before the
  // symbols; it must therefore be indented like the entries above it. Symbol indexes follow the
  // order of the list after the null symbol: d is 1, a is 2 and b is 3. Only d is local.
  return R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2MSB
  Type: ET_REL
  Machine: EM_PPC
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 32
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Size: 8
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: a
        Type: R_PPC_ADDR32
      - Offset: 4
        Type: R_PPC_ADDR32
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - Offset: 8
        Symbol: b
        Type: R_PPC_ADDR32
        Addend: 5
      - Offset: 12
        Symbol: d
        Type: R_PPC_ADDR16_HA
        Addend: -3
      - Offset: 16
        Symbol: a
        Type: R_PPC_REL24
)" + extra + R"(Symbols:
  - Name: d
    Section: .data
  - Name: a
    Binding: STB_GLOBAL
  - Name: b
    Binding: STB_GLOBAL
)";
}

class ElfLinkRelocsTest : public ElfLinkTest {
 protected:
  // Turns the YAML into an object file and opens it. The source file is overwritten on each call,
  // but the counter gives each object its own name, so a test can make a second input while the
  // first is still open.
  zem_file *make(const std::string &yaml) {
    const auto source = dir_ / "in.yaml";
    const auto object = dir_ / ("in" + std::to_string(count_++) + ".o");
    testkit::write_file(source, yaml);
    auto r = testkit::run({"/usr/lib/llvm-19/bin/yaml2obj", source.string(), "-o", object.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return open(object.string());
  }
  // Returns the first section of that name in the file's list, or null if there is none.
  static zem_section_record *section(zem_file *f, const char *name) {
    for (zem_section_record *s = f->first_section; s != nullptr; s = s->next)
      if (strcmp(s->name, name) == 0) return s;
    return nullptr;
  }
  int count_ = 0;
};

// The REL entries come first, with addend 0 since that format stores none, and the RELA entries
// follow with theirs. The entry without a symbol has index 0. The second half checks who owns the
// array, depending on the keep argument.
TEST_F(ElfLinkRelocsTest, ReadsRelThenRelaIntoOneArrayAndCachesWithKeep) {
  zem_file *f = make(fixture());
  ASSERT_NE(f, nullptr);
  zem_section_record *text = section(f, ".text");
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(text->reloc_count, 5u);

  zem_elf_reloc_record *r = _zem_elf_load_section_relocs(f, text, nullptr, nullptr, false);
  ASSERT_NE(r, nullptr);
  const uint32_t offsets[] = {0, 4, 8, 12, 16};
  const int32_t addends[] = {0, 0, 5, -3, 0};
  const uint32_t symbols[] = {2, 0, 3, 1, 2};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r[i].r_offset, offsets[i]) << i;
    EXPECT_EQ(r[i].r_addend, addends[i]) << i;
    EXPECT_EQ(zem_elf_r_sym(r[i].r_info), symbols[i]) << i;
  }
  EXPECT_EQ(zem_elf_r_type(r[3].r_info), 6u);  // the @ha type
  // This array was read without keep, so it belongs to the caller and has to be released.
  zem_elf_release_section_relocs(text, r);

  // With keep, the array is stored in the section's data. The next load returns that same pointer
  // even though it does not ask to keep, and releasing it leaves the cache untouched.
  zem_elf_reloc_record *kept = _zem_elf_load_section_relocs(f, text, nullptr, nullptr, true);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(_zem_elf_load_section_relocs(f, text, nullptr, nullptr, false), kept);
  // The cached array is never freed by its users.
  zem_elf_release_section_relocs(text, kept);
  EXPECT_EQ(zem_elf_section_data(text)->relocs, kept);
}

// Tables are swapped whole, by the input's byte order.
TEST_F(ElfLinkRelocsTest, LittleEndianInputsReadTheSame) {
  std::string yaml = fixture();
  // Only the byte order of the fixture changes; the expected values are those of the big-endian
  // test.
  yaml.replace(yaml.find("ELFDATA2MSB"), 11, "ELFDATA2LSB");
  const auto source = dir_ / "le.yaml";
  const auto object = dir_ / "le.o";
  testkit::write_file(source, yaml);
  ASSERT_EQ(testkit::run({"/usr/lib/llvm-19/bin/yaml2obj", source.string(), "-o", object.string()})
                .status,
            0);
  // `make` is not used here because the file has to be opened with the little-endian record. The
  // handle owns the file, and `f` is valid only as long as it lives.
  elftest::Handle handle = elftest::open_elf(object.string(), &elftest::kElfLittle);
  ASSERT_NE(handle, nullptr);
  zem_file *f = handle.get();
  zem_section_record *text = section(f, ".text");
  zem_elf_reloc_record *r = _zem_elf_load_section_relocs(f, text, nullptr, nullptr, false);
  ASSERT_NE(r, nullptr);
  const uint32_t offsets[] = {0, 4, 8, 12, 16};
  const int32_t addends[] = {0, 0, 5, -3, 0};
  // Info is the symbol index shifted left by 8, or'ed with the type: the fourth entry, symbol 1
  // with type 6, gives 0x106.
  const uint32_t infos[] = {2 << 8 | 1, 1, 3 << 8 | 1, 1 << 8 | 6, 2 << 8 | 10};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r[i].r_offset, offsets[i]) << i;
    EXPECT_EQ(r[i].r_addend, addends[i]) << i;
    EXPECT_EQ(r[i].r_info, infos[i]) << i;
  }
  zem_elf_release_section_relocs(text, r);
}

TEST_F(ElfLinkRelocsTest, BadSymbolIndexesFailWithTheirMessages) {
  // The table has four symbols, indexes 0 to 3, so index 7 is out of range. One bad entry fails
  // the whole load, and although keep is asked for, nothing may be cached.
  zem_file *f = make(fixture("      - Offset: 20\n        Symbol: 7\n        Type: R_PPC_ADDR32\n"));
  ASSERT_NE(f, nullptr);
  zem_section_record *text = section(f, ".text");
  EXPECT_EQ(_zem_elf_load_section_relocs(f, text, nullptr, nullptr, true), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
  EXPECT_TRUE(has_message("bad reloc symbol index"));
  EXPECT_EQ(zem_elf_section_data(text)->relocs, nullptr);

  // Without symbols, index 0 is accepted and any other index is refused.
  zem_file *g = make(fixture());
  ASSERT_NE(g, nullptr);
  // A zero size makes the reader see an input without symbols, while the relocations still name
  // some.
  zem_elf_data(g)->symtab_header.sh_size = 0;
  // The list is emptied so that the message checked below can only come from the second read.
  messages().clear();
  zem_section_record *gtext = section(g, ".text");
  zem_elf_reloc_record buffer[5];
  std::vector<uint8_t> external(64);
  // The REL section: entry 0 names symbol a (1), entry 1 uses index 0.
  EXPECT_FALSE(elf_read_relocs_of_header(g, gtext, zem_elf_section_data(gtext)->rel.header,
                                         external.data(), buffer));
  EXPECT_TRUE(has_message("when the object file has no symbol table"));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
}

TEST_F(ElfLinkRelocsTest, IndexZeroIsAcceptedInAnInputWithoutSymbols) {
  const std::string yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2MSB
  Type: ET_REL
  Machine: EM_PPC
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 8
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - Offset: 0
        Type: R_PPC_ADDR32
        Addend: 16
      - Offset: 4
        Type: R_PPC_NONE
Symbols: []
)";
  zem_file *f = make(yaml);
  ASSERT_NE(f, nullptr);
  zem_section_record *text = section(f, ".text");
  ASSERT_EQ(text->reloc_count, 2u);
  // The size is cleared after opening, so the reader finds no symbols whatever the tool wrote for
  // the empty list. Neither relocation names a symbol, so both have index 0 and the load succeeds.
  zem_elf_data(f)->symtab_header.sh_size = 0;
  zem_elf_reloc_record *r = _zem_elf_load_section_relocs(f, text, nullptr, nullptr, false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[0].r_addend, 16);
  zem_elf_release_section_relocs(text, r);
}

TEST_F(ElfLinkRelocsTest, WrongEntrySizeIsAFormatError) {
  zem_file *f = make(fixture());
  ASSERT_NE(f, nullptr);
  zem_section_record *text = section(f, ".text");
  // The entry size decides how a table is decoded: 8 bytes for REL, 12 for RELA. 10 is neither. It
  // is changed only after opening, so the read itself is what must refuse it.
  zem_elf_section_data(text)->rela.header->sh_entsize = 10;
  std::vector<uint8_t> external(128);
  zem_elf_reloc_record buffer[8];
  EXPECT_FALSE(elf_read_relocs_of_header(f, text, zem_elf_section_data(text)->rela.header,
                                         external.data(), buffer));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
}

TEST_F(ElfLinkRelocsTest, WalkResolvesSymbolsAndFindsDiscardedSections) {
  zem_file *f = make(fixture());
  ASSERT_NE(f, nullptr);
  // Nothing defines a or b, so both stay undefined in the link; the lookup of index 2 below relies
  // on that.
  ASSERT_TRUE(add(f));
  zem_section_record *text = section(f, ".text");
  zem_section_record *data = section(f, ".data");
  zem_elf_reloc_walk walk;
  ASSERT_TRUE(elf_open_reloc_walk_for_section(&walk, &params, text));
  // The two local symbols are the null symbol and d, so globals start at index 2. The walk covers
  // the REL and RELA entries together, five in all.
  EXPECT_EQ(walk.local_count, 2u);
  EXPECT_EQ(walk.first_global, 2u);
  ASSERT_EQ(walk.end - walk.current, 5);

  // Not discarded yet: no answer; the local symbol's section without the test.
  EXPECT_EQ(_zem_elf_discarded_section_of_symbol(&walk, 1, true), nullptr);
  EXPECT_EQ(_zem_elf_discarded_section_of_symbol(&walk, 1, false), data);
  // An input section whose output section is the absolute section counts as discarded, so the same
  // query now returns it.
  data->output_section = &zem_abs_section;
  EXPECT_EQ(_zem_elf_discarded_section_of_symbol(&walk, 1, true), data);
  // A global that is undefined has no section.
  EXPECT_EQ(_zem_elf_discarded_section_of_symbol(&walk, 2, true), nullptr);
  // A merged section placed in *ABS* is not discarded.
  data->info_type = 2;
  EXPECT_EQ(_zem_elf_discarded_section_of_symbol(&walk, 1, true), nullptr);
  // Closing also clears the walk's pointer, so the relocations cannot be reached through it
  // afterwards.
  elf_close_reloc_walk_for_section(&walk, text);
  EXPECT_EQ(walk.relocs, nullptr);
}

// The per-input relocation scan hands every section with relocations to
// the backend, skipping debugging sections when debug symbols are stripped.
struct ScanLog {
  // The hook is a plain function without a context argument, so its calls are collected in static
  // storage. They outlast a test, which is why each test clears the list before it starts.
  static inline std::vector<std::pair<std::string, uint32_t>> calls;
};
bool record_scan(zem_file *, zem_link_params *, zem_section_record *section,
                 const zem_elf_reloc_record *relocs) {
  // Reads the first relocation without a check, so the scan must call the hook only for sections
  // that have at least one. The offset is kept along with the name; returning true lets the scan
  // go on.
  ScanLog::calls.emplace_back(section->name, relocs[0].r_offset);
  return true;
}
const zem_elf_target_hooks kScanHooks = [] {
  zem_elf_target_hooks h = zem_elf32_generic_hooks;
  // The table stores hooks under one opaque type, so the compiler does not check the signature
  // here; `record_scan` must match what the scan calls.
  h.scan_relocs = reinterpret_cast<zem_elf_opaque_hook>(record_scan);
  return h;
}();
const zem_target_record kScanRecord = [] {
  zem_target_record r = kLinkBig;
  r.backend_data = &kScanHooks;
  return r;
}();

TEST_F(ElfLinkRelocsTest, ScanOfAnInputSeesEachSectionWithRelocations) {
  ScanLog::calls.clear();
  zem_file *f = make(fixture());
  ASSERT_NE(f, nullptr);
  // Only inputs of the output's own record are scanned.
  f->target = &kScanRecord;
  // The input's record differs from the output's, so the scan succeeds without calling the hook.
  ASSERT_TRUE(_zem_elf_scan_input_relocs(f, &params));
  EXPECT_TRUE(ScanLog::calls.empty());
  const zem_target_record *output_record = params.output->target;
  // With equal records, adding the input runs the scan by itself. Of the fixture's sections only
  // `.text` has relocations, hence a single call although it has two relocation tables.
  params.output->target = &kScanRecord;
  ASSERT_TRUE(add(f));
  params.output->target = output_record;
  ASSERT_EQ(ScanLog::calls.size(), 1u);
  EXPECT_EQ(ScanLog::calls[0].first, ".text");
  // A debugging section under strip-debug is not scanned.
  ScanLog::calls.clear();
  // Neither the flag nor the strip setting is enough to show the rule, so both are set. The scan
  // is called directly, as the input has already been added.
  section(f, ".text")->flags |= ZEM_SEC_DEBUGGING;
  params.strip = 1;
  params.output->target = &kScanRecord;
  ASSERT_TRUE(_zem_elf_scan_input_relocs(f, &params));
  params.output->target = output_record;
  EXPECT_TRUE(ScanLog::calls.empty());
}


// The scan keeps the relocations of loaded sections for the later steps; those
// of other sections are only checked there, so a bad index still fails it.
TEST_F(ElfLinkRelocsTest, ScanKeepsOnlyTheRelocationsOfLoadedSections) {
  ScanLog::calls.clear();
  // Keeping has to be allowed by the link, or the loaded section's relocations could not be
  // expected in the cache.
  params.keep_memory = 1;
  const zem_target_record *output_record = params.output->target;
  params.output->target = &kScanRecord;
  // Despite its name this only prepares an input: it gives it the output's record and, for an
  // unloaded one, clears the allocation flag of `.text`. The scan itself is run by the callers.
  auto scan = [&](const std::string &yaml, bool loaded) {
    zem_file *f = make(yaml);
    EXPECT_NE(f, nullptr);
    f->target = &kScanRecord;
    if (!loaded) section(f, ".text")->flags &= ~ZEM_SEC_ALLOC;
    return f;
  };
  zem_file *loaded = scan(fixture(), true);
  EXPECT_TRUE(_zem_elf_scan_input_relocs(loaded, &params));
  EXPECT_NE(zem_elf_section_data(section(loaded, ".text"))->relocs, nullptr);
  zem_file *other = scan(fixture(), false);
  EXPECT_TRUE(_zem_elf_scan_input_relocs(other, &params));
  // The hook still saw this section, as the count of 2 shows; only the cached array is absent.
  EXPECT_EQ(zem_elf_section_data(section(other, ".text"))->relocs, nullptr);
  EXPECT_EQ(ScanLog::calls.size(), 2u);
  zem_file *bad = scan(fixture("      - Offset: 20\n        Symbol: 7\n        Type: R_PPC_ADDR32\n"),
                       false);
  // The bad index is found while reading, before the hook is reached, so the number of calls stays
  // at 2.
  EXPECT_FALSE(_zem_elf_scan_input_relocs(bad, &params));
  EXPECT_TRUE(has_message("bad reloc symbol index"));
  EXPECT_EQ(ScanLog::calls.size(), 2u);
  // The checks above do not end the test on failure, so the output gets its own record back in
  // either case.
  params.output->target = output_record;
}
}  // namespace
}  // namespace elflinktest
