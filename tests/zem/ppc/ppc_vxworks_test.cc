// The VxWorks and FreeBSD PowerPC records: the VxWorks link table and PLT
// entries (checked word for word), its loader relocations, GOTT symbols and
// dynamic tags; the FreeBSD OS ABI written and required.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ppc_fixtures.h"
#include "zem/core/format.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-plt.h"
#include "zem/ppc/elf32-ppc-vxworks.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

uint32_t word(const zem_section_record *s, uint32_t at) { return ppc_get_word(s->contents + at, true); }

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
    ppctest::Handle output = ppctest::memory_file("vx", &ppc_elf32_powerpc_vxworks_target);
    zem_link_params params{};
    params.output = output.get();
    params.output_kind = kind;
    params.hash = ppc_elf_vxworks_new_link_table(output.get());
    ASSERT_NE(params.hash, nullptr);
    ppc_elf_link_table *table = ppc_elf_table(&params);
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
    params.hash->release(output.get());
  }
}

}  // namespace

namespace {

// In a shared library an undefined __GOTT_BASE__ is entered weak, and
// written to the output symbol table as global again.
TEST(VxWorksSizing, GottSymbolsOfASharedLibrary) {
  ppctest::Handle output = ppctest::memory_file("vx", &ppc_elf32_powerpc_vxworks_target);
  ppctest::Handle input = ppctest::memory_file("in.o", &ppc_elf32_powerpc_vxworks_target);
  zem_link_params params{};
  params.output = output.get();
  params.output_kind = ZEM_OUTPUT_SHARED;
  params.hash = ppc_elf_vxworks_new_link_table(output.get());
  ASSERT_NE(params.hash, nullptr);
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
  params.hash->release(output.get());
}

}  // namespace
