// Writing canonical relocations as ELF entries, relocations of other
// formats, and synthetic PLT symbols made from PLT relocations.
#include "elf_fixtures.h"
#include "zem/targets/target_list.h"

namespace {

using elftest::Handle;

// Builds relocation descriptions by hand and uses them to check how relocations leave the library
// and how PLT relocations become symbols. The writing tests fill an Output, whose section data
// points at a RELA header, and then read the encoded words or the changed record. The PLT test
// links a real shared object and opens it twice, with a hook that computes entry addresses and
// without one. Tests that need their own hooks change static copies of the shared records, so
// other tests do not see the change.
constexpr zem_howto_record howto(uint32_t type, uint32_t bits, bool pcrel, const char *name,
                                 bool pcrel_offset = false) {
  return {type, 0, 2, bits, pcrel, 0, OVERFLOW_NONE, nullptr, name, false, 0, 0, pcrel_offset};
}

constexpr zem_howto_record kAddr32 = howto(1, 32, false, "ADDR32");
// pcrel_offset is set here and clear in kRel20 and in the foreign description below; the addend
// correction depends on that difference.
constexpr zem_howto_record kRel16 = howto(7, 16, true, "REL16", true);
constexpr zem_howto_record kRel20 = howto(9, 20, true, "REL20");

// Only the 16-bit PC-relative code has a description. Null for the others makes the library refuse
// the relocation.
const zem_howto_record *output_howto(zem_file *, zem_reloc_code code) {
  return code == ZEM_RELOC_16_PCREL ? &kRel16 : nullptr;
}

// The section data keeps a pointer to rela, so an Output must not move or be copied; it is created
// on the heap for that reason. The destructor closes the handle while rela still exists, since
// members are destroyed after its body has run.
struct Output {
  zem_file *handle;
  zem_section_record *text;
  zem_elf_section_header rela{};
  ~Output() { zem_close_handle_unwritten(handle); }
};

std::unique_ptr<Output> output_with_rela(const zem_target_record *record) {
  auto o = std::make_unique<Output>();
  o->handle = zemtest::memory_output(record);
  EXPECT_TRUE(zem_elf_make_obj_data(o->handle));
  o->text = zem_add_section_with_flags(o->handle, ".text", ZEM_SEC_RELOC | ZEM_SEC_HAS_CONTENTS);
  o->rela.sh_type = ZEM_SHT_RELA;
  // A RELA entry is three 4-byte words: offset, info and addend.
  o->rela.sh_entsize = 12;
  zem_elf_section_data(o->text)->rela.header = &o->rela;
  return o;
}

TEST(ElfRelocs, WritingNumbersSymbolsAndEntries) {
  auto o = output_with_rela(&elftest::kElfBig);
  // The last field carries the symbol's number in the output table, here 7, stored as a pointer.
  // The writer puts it into the info word, and null means that no number was given.
  zem_symbol_record f{o->handle, "f", 0, ZEM_SYM_GLOBAL, o->text, reinterpret_cast<void *>(uintptr_t{7})};
  zem_symbol_record *f_slot = &f;
  zem_reloc_record r[3] = {{&f_slot, 0, 4, &kAddr32},
                           {&f_slot, 8, 0xfffffffc, &kAddr32},
                           {zem_abs_section.symbol_slot, 12, 0x100, &kAddr32}};
  zem_reloc_record *list[3] = {&r[0], &r[1], &r[2]};
  o->text->output_relocations = list;
  o->text->reloc_count = 3;
  bool failed = false;
  zem_elf32_write_relocs(o->handle, o->text, &failed);
  ASSERT_FALSE(failed);
  // Three entries of 12 bytes make 36. The second starts at byte 12, so its info is at 16 and its
  // addend at 20; the third has its info at 28.
  ASSERT_EQ(o->rela.sh_size, 36u);
  const uint8_t *c = o->rela.contents;
  EXPECT_EQ(zem_get_be32(c + 4), zem_elf_r_info(7, 1));
  EXPECT_EQ(zem_get_be32(c + 8), 4u);
  EXPECT_EQ(zem_get_be32(c + 12), 8u);
  EXPECT_EQ(zem_get_be32(c + 16), zem_elf_r_info(7, 1));
  EXPECT_EQ(zem_get_be32(c + 20), 0xfffffffcu);
  EXPECT_EQ(zem_get_be32(c + 28), zem_elf_r_info(0, 1));  // absolute symbol 0: index 0

  // A symbol with no number stops the writing.
  zem_symbol_record g{o->handle, "g", 0, ZEM_SYM_GLOBAL, o->text, nullptr};
  zem_symbol_record *g_slot = &g;
  r[1].symbol_slot = &g_slot;
  testing::internal::CaptureStderr();
  zem_elf32_write_relocs(o->handle, o->text, &failed);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("symbol `g' required but not present"),
            std::string::npos);
  EXPECT_TRUE(failed);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_SYMBOLS);
}

TEST(ElfRelocs, RelocationsOfOtherFormatsTakeTheOutputsDescriptions) {
  static zem_target_record record = elftest::kElfBig;
  record.howto_for_code = output_howto;
  auto o = output_with_rela(&record);
  zem_file *foreign = zemtest::memory_output(&zem_binary_target);
  zem_symbol_record s{foreign, "s", 0, ZEM_SYM_GLOBAL, &zem_abs_section, nullptr};
  zem_symbol_record *slot = &s;
  // Width and PC-relative kind match kRel16, but pcrel_offset is clear. Replacing the description
  // therefore adds the address 0x20 to the addend 4, giving 0x24.
  static constexpr zem_howto_record kForeign16 = howto(3, 16, true, "FOREIGN16");
  zem_reloc_record r{&slot, 0x20, 4, &kForeign16};
  ASSERT_TRUE(zem_elf_check_foreign_reloc(o->handle, &r));
  EXPECT_EQ(r.howto, &kRel16);
  EXPECT_EQ(r.addend, 4u + 0x20u);  // the new description counts from the field

  r.howto = &kRel20;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(zem_elf_check_foreign_reloc(o->handle, &r));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unsupported relocation type REL20"),
            std::string::npos);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
  zem_close_handle_unwritten(foreign);
}

// All ones means that the relocation has no PLT entry. The others are 4 bytes apart, so indexes 0
// and 2 give the values 0 and 8 relative to the section.
uint32_t plt_entry(uint32_t index, const zem_section_record *plt, const zem_reloc_record *) {
  return index == 1 ? static_cast<uint32_t>(-1) : plt->address + 4 * index;
}

TEST(ElfRelocs, SyntheticPltSymbols) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("ld.lld-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "a.c", "extern int f(void), g(void), h(void);\nint use(void) { return f() + g() + h(); }\n");
  // The three functions stay undefined in the shared object, so each call goes through the PLT and
  // gets its own relocation there.
  const auto object = testkit::compile(dir / "a.c", "powerpc-linux-gnu", {"-fPIC"});
  const std::string so = (dir / "a.so").string();
  const auto r = testkit::run({"ld.lld-19", "-shared", object.string(), "-o", so});
  ASSERT_EQ(r.status, 0) << r.err;

  // The handle uses the record and the record points at the hooks, so both must live as long as
  // the handle.
  static zem_elf_target_hooks hooks = zem_elf32_generic_hooks;
  hooks.plt_entry_address = plt_entry;
  static zem_target_record record = elftest::kElfBig;
  record.backend_data = &hooks;
  Handle h = elftest::open_elf(so, &record);
  ASSERT_NE(h, nullptr);
  std::vector<zem_symbol_record *> dynamic(zem_elf_dynamic_symbol_table_size(h.get()) / sizeof(void *));
  const int64_t count = zem_elf_read_dynamic_symbol_table(h.get(), dynamic.data());
  ASSERT_GT(count, 0);
  zem_symbol_record *made = nullptr;
  const int64_t n = zem_elf_make_plt_symbols(h.get(), 0, nullptr, count, dynamic.data(), &made);
  ASSERT_EQ(n, 2);  // three PLT relocations, the second without an entry
  zem_section_record *plt = zem_find_section(h.get(), ".plt");
  EXPECT_EQ(made[0].section, plt);
  EXPECT_EQ(made[0].value, 0u);
  EXPECT_EQ(made[1].value, 8u);
  EXPECT_TRUE(made[0].flags & ZEM_SYM_SYNTHETIC);
  EXPECT_TRUE(made[0].flags & ZEM_SYM_GLOBAL);
  // The name is copied before the array is freed, because the record must not be read after that.
  const std::string first = made[0].name;
  EXPECT_EQ(first.size() - first.find("@plt"), 4u) << first;
  free(made);

  // The generic hooks have no PLT layout: no symbols.
  Handle plain = elftest::open_elf(so, &elftest::kElfBig);
  std::vector<zem_symbol_record *> again(dynamic.size());
  zem_elf_read_dynamic_symbol_table(plain.get(), again.data());
  EXPECT_EQ(zem_elf_make_plt_symbols(plain.get(), 0, nullptr, count, again.data(), &made), 0);
  EXPECT_EQ(made, nullptr);
}

}  // namespace
