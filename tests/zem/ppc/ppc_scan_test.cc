// The PowerPC reference scan run as an object's symbols enter a link, and
// the GOT allocator that later hands out the slots it counted.
#include <gtest/gtest.h>

#include "ppc_fixtures.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/targets/target_list.h"

namespace {

const zem_link_report_ops kQuiet = [] {
  zem_link_report_ops ops{};
  ops.on_multiple_definition = [](zem_link_params *, zem_link_hash_entry *, zem_file *,
                                  zem_section_record *, uint32_t) { return true; };
  return ops;
}();

class PpcScan : public ::testing::Test {
 protected:
  void SetUp() override { ppc_elf_options_reset(); }
  void TearDown() override {
    if (params_.hash != nullptr) params_.hash->release(output_.get());
    ppc_elf_options_reset();
  }

  // Assembles `source` and adds its symbols to an executable link, which
  // scans its relocations; `gp_size` is the input's small-data limit.
  bool scan(const std::string &source, uint32_t gp_size = 0) {
    testkit::write_file(dir_ / "in.s", source);
    const testkit::fs::path object = testkit::compile(dir_ / "in.s", "powerpc-linux-gnu");
    input_ = ppctest::open_as(object, &zem_elf32_powerpc_target);
    if (input_ == nullptr) return false;
    zem_elf_data(input_.get())->gp_size = gp_size;
    output_ = ppctest::memory_file("out");
    if (output_ == nullptr) return false;
    params_.output = output_.get();
    params_.callbacks = &kQuiet;
    params_.output_kind = ZEM_OUTPUT_EXECUTABLE;
    params_.hash = ppc_elf_new_link_table(output_.get());
    return params_.hash != nullptr && zem_elf_add_file_symbols(input_.get(), &params_);
  }
  ppc_elf_link_table *table() { return ppc_elf_table(&params_); }
  ppc_elf_link_symbol *symbol(const char *name) {
    zem_link_hash_entry *e = zem_link_hash_lookup(params_.hash, name, false, false, true);
    return e != nullptr ? ppc_sym(zem_elf_sym(e)) : nullptr;
  }

  testkit::TempDir dir_;
  ppctest::Handle input_;
  ppctest::Handle output_;
  zem_link_params params_{};
};

TEST_F(PpcScan, GotReferencesAreCountedByKindAndMakeTheGot) {
  REQUIRE_TOOL("clang-19");
  ASSERT_TRUE(scan(R"(
    .text
    .globl _start
_start:
    lwz 3, g@got(30)
    lwz 4, g@got(30)
    addi 3, 30, t@got@tlsgd
    lwz 5, loc@got(30)
    blr
    .data
loc: .long 0
    .globl g
g: .long 0
    .section .tdata,"awT",@progbits
    .globl t
t: .long 0
)"));
  ASSERT_NE(table()->elf.got_section, nullptr);
  EXPECT_STREQ(table()->elf.got_section->name, ".got");
  // The GOT holds an instruction with the old layout: it is made executable.
  EXPECT_EQ(table()->elf.got_section->flags, 0x104113u);
  ASSERT_NE(table()->elf.got_symbol, nullptr);
  EXPECT_STREQ(table()->elf.got_symbol->root.root.string, "_GLOBAL_OFFSET_TABLE_");
  EXPECT_EQ(table()->elf.dynamic_owner, input_.get());

  ppc_elf_link_symbol *g = symbol("g");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->elf.got_entry, 2);
  EXPECT_EQ(g->tls_mask, 0);
  // An executable's GOT slot might belong to an indirect function: one
  // PLT reference keyed (none, 0) per load.
  const ppc_plt_ref *ref = ppc_find_plt_ref(g->plt_refs, nullptr, 0);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->count, 2);

  ppc_elf_link_symbol *t = symbol("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->elf.got_entry, 1);
  EXPECT_EQ(t->tls_mask, PPC_TLS_MARK | PPC_TLS_GD);

  // The local symbol's count lives in the input's local arrays.
  const uint32_t locals = zem_elf_data(input_.get())->symtab_header.sh_info;
  const ppc_local_arrays arrays = ppc_local_arrays_of(input_.get(), locals);
  ASSERT_NE(arrays.got, nullptr);
  int counted = 0;
  for (uint32_t i = 0; i < locals; ++i) counted += arrays.got[i];
  EXPECT_EQ(counted, 1);

  // The small-data bases are anchored 0x8000 into the linker's sections.
  ASSERT_NE(table()->sdata[0].base, nullptr);
  EXPECT_EQ(table()->sdata[0].base->elf.root.def_value, 0x8000u);
  EXPECT_NE(table()->glink, nullptr);
}

TEST_F(PpcScan, BranchToTheGotAnchorForcesTheOldPltLayout) {
  REQUIRE_TOOL("clang-19");
  ASSERT_TRUE(scan(R"(
    .text
    .globl _start
_start:
    .reloc ., R_PPC_REL24, _GLOBAL_OFFSET_TABLE_-4
    nop
    lwz 3, _start@got(30)
    blr
)"));
  EXPECT_EQ(table()->plt_type, PPC_PLT_OLD);
  EXPECT_EQ(table()->old_plt_file, input_.get());
}

TEST_F(PpcScan, CallsAndAddressesOfGlobalsNeedPltReferences) {
  REQUIRE_TOOL("clang-19");
  ASSERT_TRUE(scan(R"(
    .text
    .globl _start
_start:
    bl f
    bl f
    lis 3, d@ha
    addi 3, 3, d@l
    blr
)"));
  ppc_elf_link_symbol *f = symbol("f");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->elf.needs_plt);
  const ppc_plt_ref *call = ppc_find_plt_ref(f->plt_refs, nullptr, 0);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->count, 2);
  EXPECT_EQ(table()->plt_type, PPC_PLT_UNSET);

  ppc_elf_link_symbol *d = symbol("d");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->elf.non_got_reference);
  EXPECT_TRUE(d->elf.address_compared);
  EXPECT_TRUE(d->has_addr16_ha);
  EXPECT_TRUE(d->has_addr16_lo);
  // An undefined symbol of an executable may come from a shared library:
  // one dynamic relocation per use, in the text section's relocation section.
  ASSERT_NE(d->dyn_relocs, nullptr);
  EXPECT_EQ(d->dyn_relocs->count, 2u);
  EXPECT_EQ(d->dyn_relocs->pc_count, 0u);
  zem_section_record *text = zem_find_section(input_.get(), ".text");
  ASSERT_NE(text, nullptr);
  zem_section_record *relocs = zem_elf_section_data(text)->dynamic_reloc_section;
  ASSERT_NE(relocs, nullptr);
  EXPECT_STREQ(relocs->name, ".rela.text");
}

TEST_F(PpcScan, SmallCommonSymbolsGoToTheLinkersSbss) {
  REQUIRE_TOOL("clang-19");
  ASSERT_TRUE(scan(R"(
    .comm small, 8, 4
    .comm large, 9, 4
)",
                   8));
  ASSERT_NE(table()->sbss, nullptr);
  EXPECT_STREQ(table()->sbss->name, ".sbss");
  ppc_elf_link_symbol *small = symbol("small");
  ppc_elf_link_symbol *large = symbol("large");
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  ASSERT_EQ(small->elf.root.type, ZEM_LINK_COMMON);
  EXPECT_EQ(small->elf.root.common_size, 8u);
  EXPECT_EQ(small->elf.root.common_info->section, table()->sbss);
  ASSERT_EQ(large->elf.root.type, ZEM_LINK_COMMON);
  EXPECT_NE(large->elf.root.common_info->section, table()->sbss);
}

TEST(PpcGotAllocator, SlotsFillBothSidesOfTheHeader) {
  ppctest::Handle output = ppctest::memory_file("out");
  ASSERT_NE(output, nullptr);
  zem_link_hash_table *hash = ppc_elf_new_link_table(output.get());
  ASSERT_NE(hash, nullptr);
  auto *table = reinterpret_cast<ppc_elf_link_table *>(hash);
  struct Case {
    int32_t plt_type;
    uint32_t header;
    uint32_t limit;
  } cases[] = {{PPC_PLT_NEW, 12, 32768}, {PPC_PLT_OLD, 16, 32764}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plt_type);
    zem_section_record got{};
    table->elf.got_section = &got;
    table->plt_type = c.plt_type;
    table->got_header_size = c.header;
    table->got_gap = 0;
    // 40000 bytes of 8-byte slots: the first that does not fit below the
    // limit jumps over the header, leaving a gap that later slots fill.
    uint32_t below = 0, above = 0;
    for (uint32_t i = 0; i < 5000; ++i) {
      const uint32_t offset = ppc_elf_allocate_got(table, 8);
      if (offset >= c.limit + c.header)
        ++above;
      else if (offset + 8 <= c.limit)
        ++below;
      else
        ADD_FAILURE() << "slot in the header at " << offset;
    }
    EXPECT_EQ(below, c.limit / 8);
    EXPECT_EQ(above, 5000 - c.limit / 8);
    EXPECT_EQ(got.size, c.limit + c.header + above * 8);
    // A 4-byte slot fits the gap that 8-byte slots leave on the old layout.
    const uint32_t gap = table->got_gap;
    EXPECT_EQ(gap, c.limit % 8);
    if (gap >= 4) {
      EXPECT_EQ(ppc_elf_allocate_got(table, 4), c.limit - gap);
    }
  }
  table->elf.got_section = nullptr;
  hash->release(output.get());
}

}  // namespace
