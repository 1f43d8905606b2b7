// The ELF link table and the shared rules on link symbols: the dynamic
// symbol slot, making a symbol local, folding an indirect entry into its
// target, visibility merging and the two binding questions.
#include "elflink_fixtures.h"

namespace elflinktest {
namespace {

// Exercises the link table's rules on entries made by hand, without any input files. A test
// creates entries by name, sets the fields that adding a file would have set, runs the linker
// function in question and reads back the entry and the table. Dynamic slots and their strings are
// handed out from the one table in `params`, so the expected slot numbers depend on the order of
// the calls within a test.
class ElfLinkTableTest : public ElfLinkTest {
 protected:
  // Creates the entry when the name is new and finds the existing one otherwise. Indirect entries
  // are not followed.
  zem_elf_link_symbol *entry(const char *name) {
    return zem_elf_sym(zem_link_hash_lookup(params.hash, name, true, true, false));
  }
};

TEST_F(ElfLinkTableTest, NewEntriesAndTableStartFromTheirInitialValues) {
  zem_elf_link_table *t = table();
  EXPECT_EQ(t->root.kind, 1u);
  EXPECT_EQ(t->format_id, static_cast<int32_t>(ZEM_ELF_GENERIC_ID));
  // The count starts at 1 because index 0 of an ELF dynamic symbol table is the reserved null
  // symbol.
  EXPECT_EQ(t->dynsym_count, 1u);
  EXPECT_EQ(t->initial_got_offset, -1);
  // The generic hooks do not count references.
  EXPECT_EQ(t->initial_got_count, -1);
  zem_elf_link_symbol *h = entry("x");
  EXPECT_EQ(h->root.type, ZEM_LINK_NEW);
  // Unset indexes are -1, since 0 is itself a valid index.
  EXPECT_EQ(h->symtab_index, -1);
  EXPECT_EQ(h->dynsym_index, -1);
  EXPECT_EQ(h->got_entry, -1);
  EXPECT_TRUE(h->not_seen_by_elf);
  EXPECT_FALSE(h->referenced_by_object || h->defined_by_object || h->made_local);
}

TEST_F(ElfLinkTableTest, DynamicSlotTakesTheNameWithoutVersionAndSkipsHiddenDefinitions) {
  zem_elf_link_symbol *versioned = entry("f@@V1");
  versioned->root.type = ZEM_LINK_DEFINED;
  ASSERT_TRUE(zem_elf_enter_dynamic_symbol(&params, versioned));
  // The first symbol takes slot 1, the count's starting value, and raises the count to 2.
  EXPECT_EQ(versioned->dynsym_index, 1);
  ASSERT_NE(table()->dynstr, nullptr);
  EXPECT_EQ(zem_elf_strtab_ref_count(table()->dynstr, versioned->dynstr_offset), 1u);
  // Entering twice changes nothing.
  ASSERT_TRUE(zem_elf_enter_dynamic_symbol(&params, versioned));
  EXPECT_EQ(table()->dynsym_count, 2u);

  zem_elf_link_symbol *plain = entry("f");
  ASSERT_TRUE(zem_elf_enter_dynamic_symbol(&params, plain));
  // The string is stored without its version, so `f@@V1` and `f` share one entry while each symbol
  // has its own slot.
  EXPECT_EQ(plain->dynstr_offset, versioned->dynstr_offset);

  zem_elf_link_symbol *hidden = entry("h");
  hidden->root.type = ZEM_LINK_DEFINED;
  hidden->st_other = ZEM_STV_HIDDEN;
  ASSERT_TRUE(zem_elf_enter_dynamic_symbol(&params, hidden));
  // A hidden definition cannot be seen outside the output, so it is made local and uses up no
  // slot.
  EXPECT_EQ(hidden->dynsym_index, -1);
  EXPECT_TRUE(hidden->made_local);
  // A hidden reference still needs its slot.
  zem_elf_link_symbol *hidden_ref = entry("hr");
  hidden_ref->root.type = ZEM_LINK_UNDEFINED;
  hidden_ref->st_other = ZEM_STV_HIDDEN;
  ASSERT_TRUE(zem_elf_enter_dynamic_symbol(&params, hidden_ref));
  // The versioned symbol has slot 1 and the plain one slot 2; the hidden definition took none, so
  // the next free slot is 3.
  EXPECT_EQ(hidden_ref->dynsym_index, 3);
}

TEST_F(ElfLinkTableTest, MakingLocalDropsPltAndDynamicSlotButKeepsIndirectFunctions) {
  zem_elf_link_symbol *f = entry("f");
  f->needs_plt = 1;
  f->plt_entry = 3;
  ASSERT_TRUE(zem_elf_enter_dynamic_symbol(&params, f));
  // Kept from before the call, so that the string's reference count can still be read once the
  // symbol has given up its slot.
  const uint32_t offset = f->dynstr_offset;
  // The last argument asks for the symbol to be forced local. The indirect function below passes
  // false, and its `made_local` stays clear.
  _zem_elf_localize_symbol(&params, f, true);
  EXPECT_FALSE(f->needs_plt);
  EXPECT_EQ(f->plt_entry, -1);
  EXPECT_TRUE(f->made_local);
  EXPECT_EQ(f->dynsym_index, -1);
  EXPECT_EQ(zem_elf_strtab_ref_count(table()->dynstr, offset), 0u);

  zem_elf_link_symbol *ifunc = entry("i");
  ifunc->elf_type = ZEM_STT_VOK_IFUNC;
  ifunc->needs_plt = 1;
  ifunc->plt_entry = 5;
  _zem_elf_localize_symbol(&params, ifunc, false);
  // An indirect function's address comes from a resolver that runs at load time, so calls still
  // have to go through the PLT.
  EXPECT_TRUE(ifunc->needs_plt);
  EXPECT_EQ(ifunc->plt_entry, 5);
  EXPECT_FALSE(ifunc->made_local);
}

TEST_F(ElfLinkTableTest, FoldingAnIndirectEntryMovesCountsFlagsAndTheDynamicSlot) {
  zem_elf_link_symbol *target = entry("t");
  zem_elf_link_symbol *ind = entry("i");
  ind->root.type = ZEM_LINK_INDIRECT;
  ind->root.link = &target->root;
  ind->referenced_by_object = 1;
  ind->needs_plt = 1;
  ind->referenced_by_shared = 1;
  ind->got_entry = 2;         // above the initial count (-1): moved
  ind->plt_entry = -1;        // not above: stays
  target->got_entry = -1;     // negative: starts from 0
  target->plt_entry = 7;
  ASSERT_TRUE(zem_elf_enter_dynamic_symbol(&params, ind));
  const int32_t slot = ind->dynsym_index;
  _zem_elf_copy_indirect_symbol(&params, target, ind);
  EXPECT_TRUE(target->referenced_by_object);
  EXPECT_TRUE(target->needs_plt);
  EXPECT_TRUE(target->referenced_by_shared);
  // The indirect entry's 2 is above the initial -1, so it moves: the target's -1 is first raised
  // to 0 and 0 + 2 gives 2. The source goes back to -1, so the count is not held twice.
  EXPECT_EQ(target->got_entry, 2);
  EXPECT_EQ(ind->got_entry, -1);
  EXPECT_EQ(target->plt_entry, 7);
  // The slot changes hands instead of being copied, so two entries never claim the same dynamic
  // symbol.
  EXPECT_EQ(target->dynsym_index, slot);
  EXPECT_EQ(ind->dynsym_index, -1);

  // A hidden-version target does not inherit the shared reference, and a
  // weak alias (not indirect) gives flags only.
  zem_elf_link_symbol *hidden = entry("hv");
  hidden->version_state = ZEM_ELF_VERSION_HIDDEN;
  zem_elf_link_symbol *alias = entry("alias");
  alias->root.type = ZEM_LINK_DEFWEAK;
  alias->referenced_by_shared = 1;
  alias->got_entry = 4;
  _zem_elf_copy_indirect_symbol(&params, hidden, alias);
  EXPECT_FALSE(hidden->referenced_by_shared);
  // The alias has a count of 4, but its type is not indirect, so the count stays with it.
  EXPECT_EQ(hidden->got_entry, -1);
}

TEST_F(ElfLinkTableTest, VisibilityMergeKeepsTheMostConstraining) {
  struct Case {
    uint8_t old_vis, new_vis;
    // True when the new symbol comes from a shared library.
    bool dynamic;
    uint8_t expected;
  };
  // Internal is the most constraining, then hidden, protected and default, whichever side it comes
  // from. In the last row the hidden symbol belongs to a shared library, and its visibility must
  // not affect the output's.
  const Case cases[] = {
      {ZEM_STV_INTERNAL, ZEM_STV_HIDDEN, false, ZEM_STV_INTERNAL},
      {ZEM_STV_HIDDEN, ZEM_STV_INTERNAL, false, ZEM_STV_INTERNAL},
      {ZEM_STV_PROTECTED, ZEM_STV_DEFAULT, false, ZEM_STV_PROTECTED},
      {ZEM_STV_DEFAULT, ZEM_STV_PROTECTED, false, ZEM_STV_PROTECTED},
      {ZEM_STV_PROTECTED, ZEM_STV_HIDDEN, false, ZEM_STV_HIDDEN},
      {ZEM_STV_DEFAULT, ZEM_STV_HIDDEN, true, ZEM_STV_DEFAULT},
  };
  for (const Case &c : cases) {
    zem_elf_link_symbol h{};
    // The high bits are set so that the check below can prove that the merge changes the
    // visibility bits alone.
    h.st_other = static_cast<uint8_t>(0xf0 | c.old_vis);
    zem_elf_raw_symbol n{};
    n.st_other = c.new_vis;
    elf_merge_visibility(&kLinkBig, &h, &n, 0, true, c.dynamic);
    EXPECT_EQ(zem_elf_visibility(h.st_other), c.expected) << int(c.old_vis) << "<-" << int(c.new_vis);
    EXPECT_EQ(h.st_other & 0xf0, 0xf0);
    EXPECT_EQ(h.protected_in_writable, c.dynamic);
  }
}

TEST_F(ElfLinkTableTest, ScriptAssignmentCopiesTypeFromTheSourceSymbol) {
  zem_elf_link_symbol *from = entry("from");
  zem_elf_link_symbol *to = entry("to");
  from->elf_type = ZEM_STT_FUNC;
  from->backend_byte = 7;
  from->st_other = ZEM_STV_HIDDEN;
  kLinkBig.copy_symbol_type(nullptr, &from->root, &to->root);
  EXPECT_EQ(to->elf_type, ZEM_STT_FUNC);
  EXPECT_EQ(to->backend_byte, 7);
  EXPECT_EQ(zem_elf_visibility(to->st_other), ZEM_STV_HIDDEN);
  // The source keeps its type, which confirms the direction of the copy.
  EXPECT_EQ(from->elf_type, ZEM_STT_FUNC);
}

TEST_F(ElfLinkTableTest, BindingQuestionsFollowOutputKindSymbolicAndVisibility) {
  zem_elf_link_symbol *h = entry("d");
  h->root.type = ZEM_LINK_DEFINED;
  h->defined_by_object = 1;
  h->dynsym_index = 1;
  params.output_kind = ZEM_OUTPUT_SHARED;
  // With default visibility in a shared output another module may supply its own definition, so
  // the symbol is dynamic although it is defined here.
  EXPECT_TRUE(_zem_elf_symbol_is_dynamic(h, &params, false));
  EXPECT_FALSE(_zem_elf_symbol_binds_locally(h, &params, false));
  params.symbolic = 1;
  EXPECT_FALSE(_zem_elf_symbol_is_dynamic(h, &params, false));
  EXPECT_TRUE(_zem_elf_symbol_binds_locally(h, &params, false));
  // A unique symbol must resolve to one definition in the whole process, so it overrides
  // `symbolic`.
  h->unique_binding = 1;
  EXPECT_TRUE(_zem_elf_symbol_is_dynamic(h, &params, false));
  EXPECT_FALSE(_zem_elf_symbol_binds_locally(h, &params, false));
  h->unique_binding = 0;
  params.symbolic = 0;

  // Protected data binds locally; a protected function gives the caller's answer.
  h->st_other = ZEM_STV_PROTECTED;
  h->elf_type = ZEM_STT_OBJECT;
  EXPECT_TRUE(_zem_elf_symbol_binds_locally(h, &params, false));
  h->elf_type = ZEM_STT_FUNC;
  // The last argument is the answer for this undecided case: the calls below get true for true and
  // false for false.
  EXPECT_FALSE(_zem_elf_symbol_binds_locally(h, &params, false));
  EXPECT_TRUE(_zem_elf_symbol_is_dynamic(h, &params, true));
  EXPECT_FALSE(_zem_elf_symbol_is_dynamic(h, &params, false));

  // A common that became a definition counts as defined locally.
  zem_elf_link_symbol *common = entry("c");
  common->root.type = ZEM_LINK_DEFINED;
  common->dynsym_index = 2;
  params.output_kind = ZEM_OUTPUT_EXECUTABLE;
  EXPECT_FALSE(_zem_elf_symbol_is_dynamic(common, &params, false));
  EXPECT_TRUE(_zem_elf_symbol_binds_locally(common, &params, false));
  // Defined only by a shared library: never local.
  common->defined_by_shared = 1;
  EXPECT_TRUE(_zem_elf_symbol_is_dynamic(common, &params, false));
  EXPECT_FALSE(_zem_elf_symbol_binds_locally(common, &params, false));
}

}  // namespace
}  // namespace elflinktest
