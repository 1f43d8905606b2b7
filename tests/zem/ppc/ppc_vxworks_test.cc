// The VxWorks and FreeBSD PowerPC records: the VxWorks link table and PLT
// entries (checked word for word), its loader relocations, GOTT symbols and
// dynamic tags; the FreeBSD OS ABI written and required.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ppc_fixtures.h"
#include "zem/core/format.h"
#include "zem/core/symbols.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-plt.h"
#include "zem/ppc/elf32-ppc-vxworks.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

uint32_t word(const zem_section_record *s, uint32_t at) { return ppc_get_word(s->contents + at, true); }

// An output of `kind` kept in memory, an input beside it, and link
// parameters over a new link table of `target`.
struct MemoryLink {
  explicit MemoryLink(unsigned kind,
                      const zem_target_record *target = &ppc_elf32_powerpc_vxworks_target)
      : output(ppctest::memory_file("out", target)), input(ppctest::memory_file("in.o", target)) {
    params.output = output.get();
    params.output_kind = kind;
    params.hash = target->new_link_hash_table(output.get());
  }
  ~MemoryLink() {
    if (params.hash != nullptr) params.hash->release(output.get());
  }
  ppc_elf_link_table *table() { return ppc_elf_table(&params); }

  ppctest::Handle output, input;
  zem_link_params params{};
};

// A VxWorks output in memory with the PLT sections of two entries at fixed
// addresses, as the final link would see them.
class VxWorksPlt : public ::testing::Test {
 protected:
  void SetUp() override {
    output_ = ppctest::memory_file("vx", &ppc_elf32_powerpc_vxworks_target);
    ASSERT_NE(output_, nullptr);
    params_.output = output_.get();
    params_.output_kind = ZEM_OUTPUT_EXECUTABLE;
    params_.hash = ppc_elf_vxworks_new_link_table(output_.get());
    ASSERT_NE(params_.hash, nullptr);
    table_ = ppc_elf_table(&params_);
    plt_ = section(".plt", 0x10000000, 96);
    got_plt_ = section(".got.plt", 0x10020000, 20);
    rela_plt_ = section(".rela.plt", 0x10001000, 24);
    table_->rela_plt_unloaded = section(".rela.plt.unloaded", 0, 96);
    table_->elf.plt_section = plt_;
    table_->elf.got_plt_section = got_plt_;
    table_->elf.plt_reloc_section = rela_plt_;
    table_->elf.got_symbol = symbol("_GLOBAL_OFFSET_TABLE_", got_plt_, 5);
    table_->elf.plt_symbol = symbol("_PROCEDURE_LINKAGE_TABLE_", plt_, 6);
  }
  void TearDown() override {
    if (params_.hash != nullptr) params_.hash->release(output_.get());
  }

  zem_section_record *section(const char *name, uint32_t address, uint32_t size) {
    zem_section_record *s = zem_add_section_with_flags(output_.get(), name, ZEM_SEC_HAS_CONTENTS);
    EXPECT_NE(s, nullptr);
    s->address = address;
    s->size = size;
    s->output_section = s;  // sections of the output stand for themselves
    s->contents = static_cast<uint8_t *>(zem_pool_zalloc(output_.get(), size));
    return s;
  }
  zem_elf_link_symbol *symbol(const char *name, zem_section_record *s, int32_t index) {
    zem_link_hash_entry *e = zem_link_hash_lookup(params_.hash, name, true, true, false);
    EXPECT_NE(e, nullptr);
    e->type = ZEM_LINK_DEFINED;
    e->def_section = s;
    e->def_value = 0;
    auto *h = reinterpret_cast<zem_elf_link_symbol *>(e);
    h->symtab_index = index;
    return h;
  }

  ppctest::Handle output_;
  zem_link_params params_{};
  ppc_elf_link_table *table_ = nullptr;
  zem_section_record *plt_ = nullptr, *got_plt_ = nullptr, *rela_plt_ = nullptr;
};

TEST_F(VxWorksPlt, TableHasThirtyTwoByteEntries) {
  EXPECT_TRUE(table_->is_vxworks);
  EXPECT_EQ(table_->plt_type, PPC_PLT_VXWORKS);
  EXPECT_EQ(table_->plt_initial_entry_size, 32u);
  EXPECT_EQ(table_->plt_entry_size, 32u);
  EXPECT_EQ(table_->plt_slot_size, 32u);
}

TEST_F(VxWorksPlt, EntriesOfANonPicProgramWordForWord) {
  zem_elf_link_symbol *f1 = symbol("f1", nullptr, 7);
  zem_elf_link_symbol *f2 = symbol("f2", nullptr, 8);
  f1->dynsym_index = 1;
  f2->dynsym_index = 2;
  ASSERT_TRUE(vxworks_write_plt_entry(output_.get(), &params_, table_, f1, 32));
  ASSERT_TRUE(vxworks_write_plt_entry(output_.get(), &params_, table_, f2, 64));
  vxworks_write_first_plt_entry(output_.get(), &params_, table_);

  // First entry: lis/addi of _GLOBAL_OFFSET_TABLE_, then the template.
  const std::vector<uint32_t> first = {0x3d801002, 0x398c0000, 0x800c0008, 0x7c0903a6,
                                       0x818c0004, 0x4e800420, 0x60000000, 0x60000000};
  // The second entry loads its slot 16 bytes into .got.plt, names
  // relocation 1 and branches back 64 + 20 bytes to the first entry.
  const std::vector<uint32_t> second = {0x3d801002, 0x818c0010, 0x7d8903a6, 0x4e800420,
                                        0x39600001, 0x4bffffac, 0x60000000, 0x60000000};
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(word(plt_, 4 * i), first[i]) << i;
    EXPECT_EQ(word(plt_, 64 + 4 * i), second[i]) << i;
  }
  EXPECT_EQ(word(plt_, 32 + 16), 0x39600000u);
  // The .got.plt slots point at each entry's `li 11, N`.
  EXPECT_EQ(word(got_plt_, 12), 0x10000000u + 32 + 16);
  EXPECT_EQ(word(got_plt_, 16), 0x10000000u + 64 + 16);
  // JMP_SLOT relocations against the .got.plt slots.
  EXPECT_EQ(word(rela_plt_, 12), 0x10020010u);
  EXPECT_EQ(word(rela_plt_, 16), (2u << 8) | 21);
  // Loader relocations: two for the first entry, three per entry.
  zem_section_record *unloaded = table_->rela_plt_unloaded;
  const std::vector<uint32_t> expected = {
      0x10000002, (5u << 8) | 6, 0,        0x10000006, (5u << 8) | 4, 0,
      0x10000022, (5u << 8) | 6, 12,       0x10000026, (5u << 8) | 4, 12,
      0x1002000c, (6u << 8) | 1, 32 + 16,  0x10000042, (5u << 8) | 6, 16,
      0x10000046, (5u << 8) | 4, 16,       0x10020010, (6u << 8) | 1, 64 + 16};
  for (uint32_t i = 0; i < expected.size(); ++i) EXPECT_EQ(word(unloaded, 4 * i), expected[i]) << i;
}

TEST_F(VxWorksPlt, PicEntriesLoadThroughTheGotPointer) {
  params_.output_kind = ZEM_OUTPUT_SHARED;
  zem_elf_link_symbol *f = symbol("f", nullptr, 7);
  f->dynsym_index = 1;
  ASSERT_TRUE(vxworks_write_plt_entry(output_.get(), &params_, table_, f, 64));
  vxworks_write_first_plt_entry(output_.get(), &params_, table_);
  EXPECT_EQ(word(plt_, 0), 0x819e0008u);
  EXPECT_EQ(word(plt_, 64), 0x3d9e0000u);
  EXPECT_EQ(word(plt_, 68), 0x818c0010u);
  // No loader relocations in position-independent output.
  for (uint32_t at = 0; at < 96; at += 4) EXPECT_EQ(word(table_->rela_plt_unloaded, at), 0u);
}

TEST(VxWorks, GottSymbolsAndTags) {
  ppctest::Handle vx = ppctest::memory_file("vx", &ppc_elf32_powerpc_vxworks_target);
  EXPECT_TRUE(vxworks_is_gott_symbol(vx.get(), "__GOTT_BASE__"));
  EXPECT_TRUE(vxworks_is_gott_symbol(vx.get(), "__GOTT_INDEX__"));
  EXPECT_FALSE(vxworks_is_gott_symbol(vx.get(), "__GOTT_BASE"));
  EXPECT_FALSE(vxworks_is_gott_symbol(vx.get(), "_GOTT_BASE__"));
  zem_section_record *tls = zem_add_section_with_flags(vx.get(), ".tls_data", ZEM_SEC_ALLOC);
  tls->address = 0x2000;
  tls->size = 0x30;
  tls->alignment_power = 3;
  uint32_t value = 0;
  ASSERT_TRUE(vxworks_fill_dynamic_tag(vx.get(), 0x60000010, &value));
  EXPECT_EQ(value, 0x2000u);
  ASSERT_TRUE(vxworks_fill_dynamic_tag(vx.get(), 0x60000011, &value));
  EXPECT_EQ(value, 0x30u);
  ASSERT_TRUE(vxworks_fill_dynamic_tag(vx.get(), 0x60000015, &value));
  EXPECT_EQ(value, 8u);
  EXPECT_FALSE(vxworks_fill_dynamic_tag(vx.get(), 3, &value));  // DT_PLTGOT is not one
}

// The FreeBSD record writes OS ABI 9 and refuses objects without it.
TEST(FreeBsd, OsAbiIsWrittenAndRequired) {
  REQUIRE_TOOL("clang-19");
  testkit::TempDir dir;
  const auto plain = ppctest::yaml_object(dir, "plain.o", "  Data: ELFDATA2MSB\n  Machine: EM_PPC\n",
                                          "Sections:\n  - Name: .text\n    Type: SHT_PROGBITS\n");
  const auto tagged = ppctest::yaml_object(
      dir, "tagged.o", "  Data: ELFDATA2MSB\n  Machine: EM_PPC\n  OSABI: ELFOSABI_FREEBSD\n",
      "Sections:\n  - Name: .text\n    Type: SHT_PROGBITS\n");
  EXPECT_EQ(ppctest::open_as(plain, &ppc_elf32_powerpc_freebsd_target), nullptr);
  EXPECT_NE(ppctest::open_as(tagged, &ppc_elf32_powerpc_freebsd_target), nullptr);

  const auto written = dir / "out.o";
  zem_file *out = zem_open_write(written.c_str(), "elf32-powerpc");
  ASSERT_NE(out, nullptr);
  out->target = &ppc_elf32_powerpc_freebsd_target;
  ASSERT_TRUE(zem_assign_format(out, ZEM_KIND_OBJECT));
  ASSERT_TRUE(zem_close_handle(out));
  const std::string bytes = testkit::read_file(written);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes[7], 9);
}

}  // namespace

namespace {

// Two PLT entries of a non-PIC program: `.got.plt` holds its 12-byte
// header and two slots, the loader relocations 2 + 3 + 3 entries.
TEST(VxWorksSizing, TwoEntriesOfANonPicProgram) {
  for (const unsigned kind : {unsigned{ZEM_OUTPUT_EXECUTABLE}, unsigned{ZEM_OUTPUT_SHARED}}) {
    SCOPED_TRACE(kind);
    MemoryLink link(kind);
    ASSERT_NE(link.params.hash, nullptr);
    ppctest::Handle &output = link.output;
    zem_link_params &params = link.params;
    ppc_elf_link_table *table = link.table();
    zem_section_record *unloaded = nullptr;
    ASSERT_TRUE(vxworks_make_dynamic_sections(output.get(), &params, &unloaded));
    table->rela_plt_unloaded = unloaded;
    zem_section_record *got_plt = zem_add_section_with_flags(output.get(), ".got.plt", 0);
    got_plt->size = 12;
    table->elf.got_plt_section = got_plt;
    vxworks_size_plt_entry(table, &params, 32);
    vxworks_size_plt_entry(table, &params, 64);
    EXPECT_EQ(got_plt->size, 20u);
    if (kind == ZEM_OUTPUT_EXECUTABLE) {
      ASSERT_NE(unloaded, nullptr);
      EXPECT_STREQ(unloaded->name, ".rela.plt.unloaded");
      EXPECT_EQ(unloaded->flags, 0x104108u);
      EXPECT_EQ(unloaded->size, 96u);
    } else {
      EXPECT_EQ(unloaded, nullptr);  // the loader relocates a PIC output itself
    }
  }
}

}  // namespace

namespace {

// In a shared library an undefined __GOTT_BASE__ is entered weak, and
// written to the output symbol table as global again.
TEST(VxWorksSizing, GottSymbolsOfASharedLibrary) {
  MemoryLink link(ZEM_OUTPUT_SHARED);
  ASSERT_NE(link.params.hash, nullptr);
  ppctest::Handle &input = link.input;
  zem_link_params &params = link.params;
  for (const char *name : {"__GOTT_BASE__", "other"}) {
    zem_elf_raw_symbol raw{};
    raw.st_info = (1 << 4) | 1;  // global object, undefined
    uint32_t flags = ZEM_SYM_GLOBAL;
    zem_section_record *section = nullptr;
    uint32_t value = 0;
    const char *n = name;
    ASSERT_TRUE(ppc_elf_vxworks_adjust_added_symbol(input.get(), &params, &raw, &n, &flags,
                                                    &section, &value));
    const bool gott = std::string(name) == "__GOTT_BASE__";
    EXPECT_EQ(raw.st_info >> 4, gott ? 2 : 1) << name;
    EXPECT_EQ((flags & ZEM_SYM_WEAK) != 0, gott) << name;
    EXPECT_EQ(raw.st_info & 0xf, 1) << name;
  }
  zem_link_hash_entry *e = zem_link_hash_lookup(params.hash, "__GOTT_BASE__", true, true, false);
  e->type = ZEM_LINK_UNDEFWEAK;
  e->undef_owner = input.get();
  zem_elf_raw_symbol out{};
  out.st_info = (2 << 4) | 1;
  EXPECT_EQ(ppc_elf_vxworks_adjust_output_symbol(&params, "__GOTT_BASE__", &out, nullptr,
                                                 reinterpret_cast<zem_elf_link_symbol *>(e)),
            1);
  EXPECT_EQ(out.st_info, (1 << 4) | 1);
}

}  // namespace

namespace {

// A shared library whose data in ".tls_vars" and ".data" refers to a
// global symbol: the VxWorks loader relocates its TLS variables itself, so
// only the ".data" reference is given room in the dynamic relocations (the
// relocate step writes none for ".tls_vars"); a plain PowerPC table sizes
// both.
TEST(VxWorksSizing, TlsVarsReferencesGetNoDynamicRelocations) {
  for (const zem_target_record *target :
       {&ppc_elf32_powerpc_vxworks_target, &zem_elf32_powerpc_target}) {
    SCOPED_TRACE(target->name);
    MemoryLink link(ZEM_OUTPUT_SHARED, target);
    ASSERT_NE(link.params.hash, nullptr);
    ppctest::Handle &output = link.output, &input = link.input;
    zem_link_params &params = link.params;
    ppc_elf_link_table *table = link.table();
    table->elf.dynamic_sections_made = 1;

    struct Place {
      zem_section_record *section;
      zem_section_record *relocs;
    };
    auto place = [&](const char *name) {
      zem_section_record *out = zem_add_section_with_flags(output.get(), name, ZEM_SEC_ALLOC);
      zem_section_record *in = zem_add_section_with_flags(input.get(), name, ZEM_SEC_ALLOC);
      zem_section_record *relocs =
          zem_add_duplicate_section_with_flags(input.get(), ".rela.dyn", 0);
      in->output_section = out;
      zem_elf_section_data(in)->dynamic_reloc_section = relocs;
      return Place{in, relocs};
    };
    const Place tls = place(".tls_vars");
    const Place data = place(".data");

    zem_link_hash_entry *e = zem_link_hash_lookup(params.hash, "var", true, true, false);
    ASSERT_NE(e, nullptr);
    e->type = ZEM_LINK_UNDEFINED;
    e->undef_owner = input.get();
    auto *h = reinterpret_cast<zem_elf_link_symbol *>(e);
    h->dynsym_index = 3;
    zem_elf_dyn_reloc_count in_data{nullptr, data.section, 2, 0};
    zem_elf_dyn_reloc_count in_tls{&in_data, tls.section, 1, 0};
    ppc_sym(h)->dyn_relocs = &in_tls;

    ASSERT_TRUE(ppc_elf_size_dynamic_symbol(&params, table, h));
    const bool vxworks = target == &ppc_elf32_powerpc_vxworks_target;
    EXPECT_EQ(tls.relocs->size, vxworks ? 0u : 12u);
    EXPECT_EQ(data.relocs->size, 24u);
    // What stays listed is what the text-relocation check and the
    // relocate step see.
    EXPECT_EQ(ppc_sym(h)->dyn_relocs, vxworks ? &in_data : &in_tls);
  }
}

// The VxWorks relocation writer: in a linked output, a relocation against
// a function that a shared library defines (at its PLT entry) is written
// against the section symbol of `.plt`, with the entry's offset in its
// addend; the output symbol index is that of the section symbol, not the
// section's header index.
class VxWorksInputRelocs : public ::testing::Test {
 protected:
  void SetUp() override {
    output_ = ppctest::memory_file("prog", &ppc_elf32_powerpc_vxworks_target);
    input_ = ppctest::memory_file("in.o", &ppc_elf32_powerpc_vxworks_target);
    ASSERT_NE(output_, nullptr);
    output_->file_flags |= ZEM_F_EXECUTABLE;
    hash_ = ppc_elf_vxworks_new_link_table(output_.get());
    ASSERT_NE(hash_, nullptr);
    text_ = zem_add_section_with_flags(output_.get(), ".text", ZEM_SEC_ALLOC);
    plt_ = zem_add_section_with_flags(output_.get(), ".plt", ZEM_SEC_ALLOC);
    plt_->output_section = plt_;
    plt_->address = 0x10000400;
    zem_elf_section_data(plt_)->index = 5;  // header index
    plt_->target_index = 9;                 // its section symbol
    out_header_.sh_entsize = 12;
    out_header_.contents = written_;
    zem_elf_section_data(text_)->rela.header = &out_header_;
    in_text_ = zem_add_section_with_flags(input_.get(), ".text", ZEM_SEC_ALLOC);
    in_text_->output_section = text_;
    in_header_.sh_entsize = 12;
    in_header_.sh_size = 24;

    puts_ = symbol("puts");
    puts_->defined_by_shared = 1;
    puts_->root.type = ZEM_LINK_DEFINED;
    puts_->root.def_section = plt_;
    puts_->root.def_value = 32;
    local_ = symbol("local_function");
    local_->defined_by_object = 1;
    local_->root.type = ZEM_LINK_DEFINED;
    local_->root.def_section = text_;
    text_->output_section = text_;
  }
  void TearDown() override {
    if (hash_ != nullptr) hash_->release(output_.get());
  }
  zem_elf_link_symbol *symbol(const char *name) {
    return reinterpret_cast<zem_elf_link_symbol *>(
        zem_link_hash_lookup(hash_, name, true, true, false));
  }
  // Writes one call to each of the two functions; the written entries.
  bool write(std::vector<uint32_t> *words) {
    relocs_[0] = {0x10, (40u << 8) | R_PPC_REL24, 0};
    relocs_[1] = {0x20, (41u << 8) | R_PPC_REL24, 4};
    links_[0] = &puts_->root;
    links_[1] = &local_->root;
    const bool ok = ppc_elf_vxworks_write_input_relocs(output_.get(), in_text_, &in_header_,
                                                       relocs_, links_);
    for (uint32_t at = 0; at < sizeof written_; at += 4) words->push_back(word_at(at));
    return ok;
  }
  uint32_t word_at(uint32_t at) const { return ppc_get_word(written_ + at, true); }

  ppctest::Handle output_, input_;
  zem_link_hash_table *hash_ = nullptr;
  zem_section_record *text_ = nullptr, *plt_ = nullptr, *in_text_ = nullptr;
  zem_elf_section_header out_header_{}, in_header_{};
  uint8_t written_[24] = {};
  zem_elf_reloc_record relocs_[2] = {};
  zem_link_hash_entry *links_[2] = {};
  zem_elf_link_symbol *puts_ = nullptr, *local_ = nullptr;
};

TEST_F(VxWorksInputRelocs, CallsIntoASharedLibraryNameThePltSectionSymbol) {
  std::vector<uint32_t> words;
  ASSERT_TRUE(write(&words));
  EXPECT_EQ(words, (std::vector<uint32_t>{0x10, (9u << 8) | R_PPC_REL24, 32,  //
                                          0x20, (41u << 8) | R_PPC_REL24, 4}));
  // The generic writer keeps the section index; the other link stays for
  // the global symbol's final index.
  EXPECT_EQ(links_[0], nullptr);
  EXPECT_EQ(links_[1], &local_->root);
  EXPECT_EQ(zem_elf_section_data(text_)->rela.count, 2u);
}

TEST_F(VxWorksInputRelocs, RelocatableOutputAndSizeMismatch) {
  // A relocatable output keeps every relocation against its symbol.
  output_->file_flags &= ~ZEM_F_EXECUTABLE;
  std::vector<uint32_t> words;
  ASSERT_TRUE(write(&words));
  EXPECT_EQ(words[1], (40u << 8) | R_PPC_REL24);
  EXPECT_EQ(links_[0], &puts_->root);
  // Entries of another size than the output's relocation section: the
  // generic writer's failure.
  in_header_.sh_entsize = 8;
  in_header_.sh_size = 16;
  zem_set_error(ZEM_ERR_NONE);
  std::vector<uint32_t> ignored;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(write(&ignored));
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
  EXPECT_NE(shown.find("relocation size mismatch in in.o section .text"), std::string::npos)
      << shown;
}

}  // namespace

namespace {

// Through the ELF writer: the loader relocations of a VxWorks output name
// the symbol table and `.plt` in their section header.
TEST(VxWorksWritten, UnloadedRelocationsLinkTheSymbolTableAndThePlt) {
  REQUIRE_TOOL("llvm-readelf-19");
  testkit::TempDir dir;
  const testkit::fs::path path = dir / "prog";
  zem_file *out = ppctest::open_output(path, &ppc_elf32_powerpc_vxworks_target);
  ASSERT_NE(out, nullptr);
  const uint32_t loaded = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;
  zem_section_record *text =
      zem_add_section_with_flags(out, ".text", loaded | ZEM_SEC_CODE | ZEM_SEC_READONLY);
  zem_section_record *plt =
      zem_add_section_with_flags(out, ".plt", loaded | ZEM_SEC_CODE | ZEM_SEC_READONLY);
  zem_section_record *unloaded =
      zem_add_section_with_flags(out, ".rela.plt.unloaded", ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY);
  for (zem_section_record *s : {text, plt, unloaded}) {
    ASSERT_TRUE(zem_assign_section_size(out, s, 24));
    s->output_section = s;
  }
  zem_symbol_record *start = out->target->new_symbol(out);
  ASSERT_NE(start, nullptr);
  start->name = "_start";
  start->section = text;
  start->flags = ZEM_SYM_GLOBAL;
  zem_symbol_record *symbols[] = {start, nullptr};
  ASSERT_TRUE(zem_install_symbol_table(out, symbols, 1));
  const uint8_t zeros[24] = {};
  for (zem_section_record *s : {text, plt, unloaded})
    ASSERT_TRUE(zem_write_section_contents(out, s, zeros, 0, 24));
  ASSERT_TRUE(zem_close_handle(out));

  const testkit::CommandResult shown = testkit::run({"llvm-readelf-19", "-S", path.string()});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // "[Nr] Name Type Address Off Size ES Flg Lk Inf Al" of each section.
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream lines(shown.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t close = line.find(']');
    if (line.find("  [") != 0 || close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::vector<std::string> row{line.substr(3, close - 3)};
    for (std::string f; fields >> f;) row.push_back(f);
    if (row.size() > 1) rows[row[1]] = row;
  }
  ASSERT_TRUE(rows.count(".rela.plt.unloaded") && rows.count(".symtab") && rows.count(".plt"))
      << shown.out;
  const std::vector<std::string> &row = rows[".rela.plt.unloaded"];
  auto index = [&](const char *name) { return std::stoi(rows[name][0]); };
  // Lk and Inf sit before the alignment at the end of the row.
  EXPECT_EQ(std::stoi(row[row.size() - 3]), index(".symtab")) << shown.out;
  EXPECT_EQ(std::stoi(row[row.size() - 2]), index(".plt")) << shown.out;
}

}  // namespace

namespace {

// The VxWorks tags name only the TLS sections the output has, after the
// other tags, and take their values from those sections at the end.
TEST(VxWorksTags, AddedForTheTlsSectionsThatExistAndFilledFromThem) {
  MemoryLink link(ZEM_OUTPUT_SHARED);
  ASSERT_NE(link.params.hash, nullptr);
  ppctest::Handle &output = link.output, &owner = link.input;
  zem_link_params &params = link.params;
  ppc_elf_link_table *table = link.table();
  table->elf.dynamic_owner = owner.get();
  zem_section_record *dynamic =
      zem_add_section_with_flags(owner.get(), ".dynamic", ZEM_SEC_LINKER_CREATED);
  ASSERT_NE(dynamic, nullptr);
  zem_section_record *vars = zem_add_section_with_flags(output.get(), ".tls_vars", ZEM_SEC_ALLOC);
  vars->address = 0x3000;
  vars->size = 0x18;

  // Only ".tls_vars": its address and size.
  ASSERT_TRUE(vxworks_add_dynamic_tags(output.get(), &params));
  ASSERT_EQ(dynamic->size, 16u);
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  for (uint32_t at = 0; at < dynamic->size; at += 8) {
    const uint32_t tag = ppc_get_word(dynamic->contents + at, true);
    uint32_t value = 0xdeadbeef;
    EXPECT_TRUE(vxworks_fill_dynamic_tag(output.get(), tag, &value));
    entries.emplace_back(tag, value);
  }
  EXPECT_EQ(entries, (std::vector<std::pair<uint32_t, uint32_t>>{{0x60000012, 0x3000},
                                                                 {0x60000013, 0x18}}));
  // A tag whose section is gone reads 0, never what was there before.
  uint32_t value = 0xdeadbeef;
  EXPECT_TRUE(vxworks_fill_dynamic_tag(output.get(), 0x60000015, &value));
  EXPECT_EQ(value, 0u);
  free(dynamic->contents);
  dynamic->contents = nullptr;
}

}  // namespace
