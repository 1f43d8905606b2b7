// The PowerPC link table, its link symbols and PLT references, and the
// merging of what the scan recorded for an indirect entry or weak alias.
#include <gtest/gtest.h>

#include <vector>

#include "ppc_fixtures.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/ppc/elf32-ppc-linktable.h"

namespace {

// Each test starts from a fresh in-memory output file with a PowerPC link table created for it.
// Both hang in params_, because table() and the merge under test reach the link table through the
// link parameters.
class PpcLinkTable : public ::testing::Test {
 protected:
  void SetUp() override {
    output_ = ppctest::memory_file("out");
    ASSERT_NE(output_, nullptr);
    params_.output = output_.get();
    params_.hash = ppc_elf_new_link_table(output_.get());
    ASSERT_NE(params_.hash, nullptr);
  }
  // The release is handed the output file, so it has to run while output_ is still open; the
  // handle member goes away only when the fixture is destroyed, after TearDown.
  void TearDown() override { params_.hash->release(output_.get()); }

  // The lookup runs with creation on, so a name not seen before yields a new entry in its initial
  // state.
  ppc_elf_link_symbol *symbol(const char *name) {
    return ppc_sym(zem_elf_sym(zem_link_hash_lookup(params_.hash, name, true, true, false)));
  }
  ppc_elf_link_table *table() { return ppc_elf_table(&params_); }

  zem_link_params params_{};
  ppctest::Handle output_;
  // Stands in for a section in PLT keys. The tests use only its address, so it stays zeroed.
  zem_section_record got2_{};
};

TEST_F(PpcLinkTable, NewTableAndSymbols) {
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(table()->elf.format_id, 24);
  EXPECT_EQ(table()->elf.initial_plt_count, 0);
  EXPECT_STREQ(table()->sdata[0].name, ".sdata");
  EXPECT_STREQ(table()->sdata[0].base_name, "_SDA_BASE_");
  EXPECT_STREQ(table()->sdata[1].bss_name, ".sbss2");
  EXPECT_STREQ(table()->sdata[1].base_name, "_SDA2_BASE_");
  EXPECT_EQ(table()->plt_entry_size, 12u);
  EXPECT_EQ(table()->plt_slot_size, 8u);
  EXPECT_EQ(table()->plt_initial_entry_size, 72u);

  ppc_elf_link_symbol *h = symbol("f");
  ASSERT_NE(h, nullptr);
  // -1 means no dynamic symbol index is assigned; 0 would be a real index. The merge test expects
  // an emptied entry to return to this value.
  EXPECT_EQ(h->elf.dynsym_index, -1);
  EXPECT_EQ(h->plt_refs, nullptr);
  EXPECT_EQ(h->dyn_relocs, nullptr);
  EXPECT_EQ(h->tls_mask, 0);
  EXPECT_EQ(h->has_sda_refs + h->has_addr16_ha + h->has_addr16_lo, 0u);

  // Another backend's table is not a PowerPC one.
  ppctest::Handle other_output = ppctest::memory_file("other");
  // A second parameter block keeps the PowerPC table in params_ for TearDown. The null result is
  // what lets a caller tell that the PowerPC fields are not there to be read.
  zem_link_params other{};
  other.hash = zem_elf_new_link_table(other_output.get());
  EXPECT_EQ(ppc_elf_table(&other), nullptr);
  other.hash->release(other_output.get());
}

TEST_F(PpcLinkTable, PltReferencesAreKeyedBySectionAndAddend) {
  // The list starts out empty and its head is passed by address, so the first add can install a
  // node.
  ppc_plt_ref *list = nullptr;
  ASSERT_TRUE(ppc_elf_add_plt_ref(output_.get(), &list, nullptr, 0));
  ASSERT_TRUE(ppc_elf_add_plt_ref(output_.get(), &list, nullptr, 0));
  ASSERT_TRUE(ppc_elf_add_plt_ref(output_.get(), &list, &got2_, 0x8000));
  // An addend below 0x8000 never goes with a section.
  ASSERT_TRUE(ppc_elf_add_plt_ref(output_.get(), &list, &got2_, 0));
  ppc_plt_ref *plain = ppc_find_plt_ref(list, nullptr, 0);
  ppc_plt_ref *got2 = ppc_find_plt_ref(list, &got2_, 0x8000);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(got2, nullptr);
  EXPECT_NE(plain, got2);
  // Two adds with no section plus the one with got2_ and addend 0, whose section was dropped from
  // the key, make 3 on a single node.
  EXPECT_EQ(plain->count, 3);
  EXPECT_EQ(got2->count, 1);
  // The lookup drops the section for a small addend just as the add does, so both land on the
  // plain node. At 0x8000 the section counts, and asking without one finds nothing.
  EXPECT_EQ(ppc_find_plt_ref(list, &got2_, 0), plain);
  EXPECT_EQ(ppc_find_plt_ref(list, nullptr, 0x8000), nullptr);
}

TEST_F(PpcLinkTable, MergingAnIndirectEntryMovesItsCounts) {
  ppc_elf_link_symbol *t = symbol("target");
  ppc_elf_link_symbol *i = symbol("indirect");
  // The type must say indirect before the merge: a weak alias keeps its GOT and PLT counts, while
  // an indirect entry gives them up.
  i->elf.root.type = ZEM_LINK_INDIRECT;
  i->elf.root.link = &t->elf.root;
  t->tls_mask = PPC_TLS_GD;
  i->tls_mask = PPC_TLS_TPREL;
  i->has_sda_refs = 1;
  i->elf.needs_plt = 1;
  t->elf.got_entry = 2;
  i->elf.got_entry = 3;
  ASSERT_TRUE(ppc_elf_add_plt_ref(output_.get(), &t->plt_refs, nullptr, 0));
  ASSERT_TRUE(ppc_elf_add_plt_ref(output_.get(), &i->plt_refs, nullptr, 0));
  ASSERT_TRUE(ppc_elf_add_plt_ref(output_.get(), &i->plt_refs, &got2_, 0x8000));
  zem_section_record text{};
  // The fields are next, section, count and PC-relative count. Both nodes name the same section,
  // so the merge has to fold them into one: 1 + 2 = 3 uses, of which 0 + 1 = 1 is PC-relative.
  zem_elf_dyn_reloc_count t_node{nullptr, &text, 1, 0};
  zem_elf_dyn_reloc_count i_node{nullptr, &text, 2, 1};
  t->dyn_relocs = &t_node;
  i->dyn_relocs = &i_node;
  // The target has no dynamic index yet, so it should take over the index and its string offset as
  // a pair, leaving -1 behind.
  i->elf.dynsym_index = 7;
  i->elf.dynstr_offset = 12;

  ppc_elf_merge_indirect_symbol(&params_, &t->elf, &i->elf);
  EXPECT_EQ(t->tls_mask, PPC_TLS_GD | PPC_TLS_TPREL);
  EXPECT_EQ(t->has_sda_refs, 1u);
  EXPECT_EQ(t->elf.needs_plt, 1u);
  EXPECT_EQ(t->elf.got_entry, 5);
  // The source count drops to 0 once 2 + 3 = 5 sits on the target; otherwise the same references
  // would be counted twice.
  EXPECT_EQ(i->elf.got_entry, 0);
  // The plain key exists on both sides and adds up to 1 + 1 = 2. The got2_ key exists only on the
  // indirect entry, so its node moves over with its count of 1.
  EXPECT_EQ(ppc_find_plt_ref(t->plt_refs, nullptr, 0)->count, 2);
  EXPECT_EQ(ppc_find_plt_ref(t->plt_refs, &got2_, 0x8000)->count, 1);
  EXPECT_EQ(i->plt_refs, nullptr);
  EXPECT_EQ(t->dyn_relocs, &t_node);
  EXPECT_EQ(t_node.count, 3u);
  EXPECT_EQ(t_node.pc_count, 1u);
  EXPECT_EQ(i->dyn_relocs, nullptr);
  EXPECT_EQ(t->elf.dynsym_index, 7);
  EXPECT_EQ(t->elf.dynstr_offset, 12u);
  EXPECT_EQ(i->elf.dynsym_index, -1);
}

// A symbol referenced from thousands of sections (a C++ ABI vtable from
// every typeinfo) has long count lists: the merge keeps the short lists'
// order, unmatched nodes in front, last first, and counts added.
TEST_F(PpcLinkTable, MergingLongCountListsKeepsOrderAndCounts) {
  ppc_elf_link_symbol *t = symbol("long-target");
  ppc_elf_link_symbol *i = symbol("long-indirect");
  // The vectors get their full size up front, since the lists hold pointers into them and growth
  // would move the elements.
  std::vector<zem_section_record> sections(120);
  std::vector<zem_elf_dyn_reloc_count> to_nodes(50), from_nodes(100);
  // Target: sections 50..99. Indirect: sections 0..98, then 60 again.
  for (int k = 49; k >= 0; --k) {
    // Filling from the back and pushing at the head gives a list in ascending section order, with
    // to_nodes[0] first.
    to_nodes[k] = {t->dyn_relocs, &sections[50 + k], 1, 0};
    t->dyn_relocs = &to_nodes[k];
  }
  for (int k = 99; k >= 0; --k) {
    // The last node repeats section 60, so one target node has to absorb two source nodes.
    from_nodes[k] = {i->dyn_relocs, &sections[k == 99 ? 60 : k], 10, 1};
    i->dyn_relocs = &from_nodes[k];
  }
  ppc_elf_merge_indirect_symbol(&params_, &t->elf, &i->elf);
  std::vector<const zem_elf_dyn_reloc_count *> got;
  for (const zem_elf_dyn_reloc_count *n = t->dyn_relocs; n != nullptr; n = n->next)
    got.push_back(n);
  // Of the 100 source nodes, 50 match a target section (50 to 98, and 60 again) and vanish into
  // its counts. The other 50, for sections 0 to 49, join the 50 target nodes.
  ASSERT_EQ(got.size(), 100u);
  for (int k = 0; k < 50; ++k) {
    // Unmatched nodes are pushed in front one by one, which reverses them: got[0] is
    // from_nodes[49] and got[49] is from_nodes[0].
    EXPECT_EQ(got[k], &from_nodes[49 - k]);
    EXPECT_EQ(got[k]->count, 10u);
    EXPECT_EQ(got[50 + k], &to_nodes[k]);
    const int section = 50 + k;  // 99: only the target's
    // Section 60 gets 1 + 10 + 10 = 21, section 99 has no source node and stays at 1, and the
    // others get 1 + 10 = 11.
    EXPECT_EQ(got[50 + k]->count, section == 60 ? 21u : section == 99 ? 1u : 11u);
    EXPECT_EQ(got[50 + k]->pc_count, section == 60 ? 2u : section == 99 ? 0u : 1u);
  }
  EXPECT_EQ(i->dyn_relocs, nullptr);
}

TEST_F(PpcLinkTable, MergingAWeakAliasKeepsItsGotAndPltCounts) {
  ppc_elf_link_symbol *t = symbol("strong");
  ppc_elf_link_symbol *w = symbol("weak");
  // Not being indirect, the alias remains a symbol of its own, so its GOT and PLT counts must stay
  // with it.
  w->elf.root.type = ZEM_LINK_DEFWEAK;
  w->elf.got_entry = 3;
  w->elf.non_got_reference = 1;
  ASSERT_TRUE(ppc_elf_add_plt_ref(output_.get(), &w->plt_refs, nullptr, 0));
  // A target whose dynamic decision is settled keeps its own non-GOT mark.
  t->elf.dynamic_settled = 1;
  ppc_elf_merge_indirect_symbol(&params_, &t->elf, &w->elf);
  EXPECT_EQ(t->elf.non_got_reference, 0u);
  EXPECT_EQ(t->elf.got_entry, 0);
  EXPECT_EQ(w->elf.got_entry, 3);
  EXPECT_EQ(t->plt_refs, nullptr);
  EXPECT_NE(w->plt_refs, nullptr);
}

TEST_F(PpcLinkTable, LocalSymbolsKeepCountsMasksAndPltLists) {
  ppctest::Handle input = ppctest::memory_file("in.o");
  ASSERT_NE(input, nullptr);
  // With no local arrays to begin with, the first note has to create them for the 4 local symbols.
  zem_elf_data(input.get())->local_got = nullptr;
  ppc_plt_ref **plt = ppc_elf_note_local_symbol(input.get(), 4, 2, PPC_TLS_GD | PPC_TLS_MARK);
  ASSERT_NE(plt, nullptr);
  // A repeated note raises the GOT count to 2, and its mask of 0 leaves the recorded TLS bits
  // alone because masks accumulate.
  ppc_elf_note_local_symbol(input.get(), 4, 2, 0);
  // An indirect function's note gives its PLT list and no GOT count.
  ppc_plt_ref **ifunc = ppc_elf_note_local_symbol(input.get(), 4, 3, PPC_TLS_LOCAL_IFUNC);
  ASSERT_NE(ifunc, nullptr);
  EXPECT_NE(ifunc, plt);
  // The returned pointer is the list head inside the input's local arrays, so the reference added
  // here shows up in arrays.plt[3] below.
  ASSERT_TRUE(ppc_elf_add_plt_ref(input.get(), ifunc, nullptr, 0));
  const ppc_local_arrays arrays = ppc_local_arrays_of(input.get(), 4);
  EXPECT_EQ(arrays.got[2], 2);
  EXPECT_EQ(arrays.got[3], 0);
  EXPECT_EQ(arrays.tls_masks[2], PPC_TLS_GD | PPC_TLS_MARK);
  EXPECT_EQ(arrays.tls_masks[3], PPC_TLS_LOCAL_IFUNC);
  EXPECT_EQ(arrays.plt[3]->count, 1);
  EXPECT_EQ(arrays.plt[2], nullptr);
  // An index past the local symbols has nothing.
  EXPECT_EQ(ppc_elf_note_local_symbol(input.get(), 4, 4, 0), nullptr);
}

}  // namespace
