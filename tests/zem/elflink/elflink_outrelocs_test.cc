// Output relocations: the sort of the dynamic relocations (relative ones
// first, the rest grouped by symbol), the relative count in `.dynamic`, and
// the patching and ordering of copied relocations.
#include "elflink_fixtures.h"

namespace elflinktest {
namespace {

// The tests tell relative relocations from the rest by this type number. `classify` maps it to
// class 1 and other types to class 0, and the sort reaches `classify` through the hooks of
// `kDynRecord`.
constexpr uint32_t kRelative = 22;
int classify(const zem_link_params *, const zem_section_record *, const zem_elf_reloc_record *r) {
  return zem_elf_r_type(r->r_info) == kRelative ? 1 : 0;
}
// A copy of the generic hooks with one member replaced, so the shared table stays as it is for
// other tests.
const zem_elf_target_hooks kDynHooks = [] {
  zem_elf_target_hooks h = zem_elf32_generic_hooks;
  h.dynamic_reloc_class = classify;
  return h;
}();
const zem_target_record kDynRecord = [] {
  zem_target_record r = kLinkBig;
  r.backend_data = &kDynHooks;
  return r;
}();

// Holds two files: `out_` is the link's output, borrowed from `params`, and `holder_` owns the
// input pieces placed in it. Both use `kDynRecord`, and so the classifier above.
class ElfLinkOutRelocsTest : public ElfLinkTest {
 protected:
  // The base set-up must run first, since it provides `params.output`. The record is put in place
  // before the ELF data is made for the file.
  void SetUp() override {
    ElfLinkTest::SetUp();
    out_ = params.output;
    out_->target = &kDynRecord;
    ASSERT_TRUE(zem_elf_make_obj_data(out_));
    holder_ = zemtest::memory_output(&kDynRecord);
    ASSERT_NE(holder_, nullptr);
    ASSERT_TRUE(zem_elf_make_obj_data(holder_));
  }
  // Only `holder_` is closed here; `out_` is left to the base class, which set it up.
  void TearDown() override {
    zem_close_handle_unwritten(holder_);
    ElfLinkTest::TearDown();
  }

  // An input section of RELA entries {symbol, type, offset} placed in `out`.
  zem_section_record *piece(zem_section_record *out, const char *name,
                            const std::vector<std::array<uint32_t, 3>> &entries, uint32_t offset) {
    // Each entry takes 12 bytes: offset, info, addend. {2, 1, 0x30} becomes offset 0x30 and info 2
    // << 8 | 1, with addend 0. The bytes come from the pool of `holder_`, so no test frees them.
    // Growing `out` by each piece keeps its size equal to the sum of its pieces, which the sort
    // checks.
    zem_section_record *s = zem_add_section(holder_, name);
    s->size = static_cast<uint32_t>(entries.size() * 12);
    s->contents = static_cast<uint8_t *>(zem_pool_zalloc(holder_, s->size));
    for (size_t i = 0; i < entries.size(); ++i) {
      zem_elf_reloc_record r{entries[i][2], zem_elf_r_info(entries[i][0], entries[i][1]), 0};
      zem_elf32_swap_rela_out(out_, &r, s->contents + 12 * i);
    }
    zemtest::place_section(out_, out, s, offset);
    out->size += s->size;
    return s;
  }
  // The offset is the first big-endian word of each 12-byte entry, so this shows the order in
  // which the entries now lie.
  static std::vector<uint32_t> offsets(const zem_section_record *s) {
    std::vector<uint32_t> list;
    for (uint32_t i = 0; i < s->size / 12; ++i)
      list.push_back(zem_get_be32(s->contents + 12 * i));
    return list;
  }

  zem_file *out_ = nullptr;
  zem_file *holder_ = nullptr;
};

// The sort runs across both pieces as one list. Relative entries come first by offset: 0x10, 0x20.
// Symbol 2's group, 0x08 and 0x30, then precedes symbol 1's 0x50, so groups do not follow symbol
// numbers. The result refills the pieces in place: three entries in `a`, two in `b`.
TEST_F(ElfLinkOutRelocsTest, DynamicRelocationsSortRelativeFirstThenBySymbolGroup) {
  zem_section_record *rela_dyn = zem_add_section(out_, ".rela.dyn");
  zem_elf_section_data(rela_dyn)->header.sh_type = ZEM_SHT_RELA;
  zem_section_record *a = piece(rela_dyn, ".rela.a", {{{2, 1, 0x30}}, {{0, kRelative, 0x20}},
                                                      {{1, 1, 0x50}}}, 0);
  // Offset 36 is right behind the three 12-byte entries of `a`.
  zem_section_record *b = piece(rela_dyn, ".rela.b", {{{0, kRelative, 0x10}}, {{2, 1, 0x08}}}, 36);

  zem_section_record *sorted = nullptr;
  EXPECT_EQ(elf_sort_dynamic_relocs(out_, &params, &sorted), 2u);
  EXPECT_EQ(sorted, rela_dyn);
  EXPECT_EQ(offsets(a), (std::vector<uint32_t>{0x10, 0x20, 0x08}));
  EXPECT_EQ(offsets(b), (std::vector<uint32_t>{0x30, 0x50}));
  EXPECT_EQ(a->output_offset, 0u);
  EXPECT_EQ(b->output_offset, 36u);

  // Sizes that do not add up leave the section alone.
  rela_dyn->size += 12;
  // The section now claims 72 bytes while its pieces hold 36 + 24 = 60. The count is 0 and
  // `sorted` is reset to null.
  EXPECT_EQ(elf_sort_dynamic_relocs(out_, &params, &sorted), 0u);
  EXPECT_EQ(sorted, nullptr);
}

TEST_F(ElfLinkOutRelocsTest, RelativeCountTakesASpareNullEntryOnly) {
  // The fill is not handed the `.dynamic` section; the table's dynamic owner is what leads to it.
  table()->dynamic_owner = holder_;
  zem_section_record *dynamic = zem_add_section_with_flags(holder_, ".dynamic",
                                                           ZEM_SEC_LINKER_CREATED | ZEM_SEC_HAS_CONTENTS);
  uint8_t entries[24] = {};  // three DT_NULL entries
  dynamic->contents = entries;
  dynamic->size = sizeof entries;
  zem_section_record *rela_dyn = zem_add_section(out_, ".rela.dyn");
  zem_elf_section_data(rela_dyn)->header.sh_type = ZEM_SHT_RELA;

  // The first of the three 8-byte null entries becomes the tag and the count 5. The second must
  // stay null, as a null entry ends the dynamic array.
  ASSERT_TRUE(elf_fill_dynamic_section(out_, &params, 5, rela_dyn));
  EXPECT_EQ(zem_get_be32(entries), 0x6ffffff9u);  // DT_RELACOUNT
  EXPECT_EQ(zem_get_be32(entries + 4), 5u);
  EXPECT_EQ(zem_get_be32(entries + 8), 0u);       // only once
  // The only DT_NULL is the last entry: nothing is added.
  uint8_t single[8] = {};
  dynamic->contents = single;
  dynamic->size = sizeof single;
  ASSERT_TRUE(elf_fill_dynamic_section(out_, &params, 5, rela_dyn));
  EXPECT_EQ(zem_get_be32(single), 0u);
  // The contents point at arrays on this function's stack, so the pointer is dropped before they
  // go away.
  dynamic->contents = nullptr;
}

// Each addend records the entry's original position, which makes the order after sorting visible.
// Offsets 0x20, 0x10, 0x20, 0x08 end up as positions 3, 1, 0, 2.
TEST_F(ElfLinkOutRelocsTest, CopiedRelocationsGetFinalIndexesAndAStableOffsetOrder) {
  zem_section_record *text = zem_add_section(out_, ".text");
  zem_elf_section_header header{};
  header.sh_entsize = 12;
  zem_elf_reloc_data data{};
  data.header = &header;
  data.count = 4;
  ASSERT_TRUE(_zem_elf_alloc_reloc_section(out_, &data));
  // Four entries of 12 bytes each.
  EXPECT_EQ(header.sh_size, 48u);
  zem_elf_link_symbol *h = zem_elf_sym(zem_link_hash_lookup(params.hash, "h", true, true, false));
  h->symtab_index = 9;
  const uint32_t offs[] = {0x20, 0x10, 0x20, 0x08};
  for (uint32_t i = 0; i < 4; ++i) {
    zem_elf_reloc_record r{offs[i], zem_elf_r_info(i == 1 ? 0 : 3, 1), static_cast<int32_t>(i)};
    zem_elf32_swap_rela_out(out_, &r, header.contents + 12 * i);
  }
  // Entry 1 was written with symbol 0 because its final index was not known then. The link in the
  // same slot supplies it: `h` has output index 9. Patching has to go by slot before sorting moves
  // the entries.
  data.symbol_links[1] = &h->root;
  ASSERT_TRUE(elf_link_adjust_relocs(out_, text, &data, true));
  zem_elf_reloc_record r[4];
  for (int i = 0; i < 4; ++i) zem_elf32_swap_rela_in(out_, header.contents + 12 * i, &r[i]);
  EXPECT_EQ(r[0].r_offset, 0x08u);
  EXPECT_EQ(r[1].r_offset, 0x10u);
  EXPECT_EQ(zem_elf_r_sym(r[1].r_info), 9u);  // patched
  EXPECT_EQ(r[2].r_addend, 0);                 // equal offsets keep their order
  EXPECT_EQ(r[3].r_addend, 2);
  EXPECT_EQ(data.symbol_links, nullptr);
}

}  // namespace
}  // namespace elflinktest
