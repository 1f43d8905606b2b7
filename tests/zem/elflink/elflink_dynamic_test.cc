// The dynamic sections of an ELF link seen through their bytes: the order of
// the `.dynamic` entries, the `.hash` header and the whole `.vok.hash` on
// small symbol sets, the bucket counts, the stack flags, and script
// assignments of symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "elf_write_fixtures.h"
#include "zem/core/errors.h"
#include "zem/core/link_params.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"

namespace {

using elfwrite_test::Handle;
using elfwrite_test::TestElfFormat;

// Backend hook that adds no sections of its own and reports success. It has to be set, because
// zem_elf_make_dynamic_sections fails when the hook is null.
bool no_backend_sections(zem_file *, zem_link_params *) { return true; }
void ignore_message(const char *, ...) {}

// Drops error messages and answers true to warnings, so that a warning does not stop the link. The
// callbacks not named here stay null from the value initialisation.
const zem_link_report_ops kQuietReports = [] {
  zem_link_report_ops ops{};
  ops.on_error_message = ignore_message;
  ops.on_warning = [](zem_link_params *, const char *, const char *, zem_file *,
                      zem_section_record *, uint32_t) { return true; };
  return ops;
}();

// Each byte is widened to 32 bits before its shift; a plain uint8_t would be promoted to a signed
// int, and a top byte of 0x80 or more would reach the sign bit.
uint32_t be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Reads whole big-endian words from the section's contents. The bound is at + 4 <= size, so an
// empty section gives no words and a tail shorter than four bytes is left out: 10 bytes give 2
// words.
std::vector<uint32_t> words(const zem_section_record *s) {
  std::vector<uint32_t> w;
  for (uint32_t at = 0; at + 4 <= s->size; at += 4) w.push_back(be32(s->contents + at));
  return w;
}

// A big-endian link with an ELF link table: the output, one input that
// owns the dynamic sections, and an output `.text` that the input's
// `.text` is placed in.
class DynamicSectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook goes into format_ before the handles are made from it. Tests also change
    // format_.hooks later and expect the handles to see the change, so both handles share this one
    // format.
    format_.hooks.make_dynamic_sections = reinterpret_cast<zem_elf_opaque_hook>(no_backend_sections);
    output_ = elfwrite_test::elf_handle(format_);
    owner_ = elfwrite_test::elf_handle(format_, ZEM_DIR_READ);
    params.output = output_.get();
    params.input_files = owner_.get();
    params.callbacks = &kQuietReports;
    params.output_kind = ZEM_OUTPUT_EXECUTABLE;
    params.no_interpreter = 1;
    params.emit_sysv_hash = 1;
    // Five spare entries and the terminator give the six DT_NULL tags at the end of the expected
    // lists; a test that sets this to 0 expects a single DT_NULL.
    params.spare_dynamic_tags = 5;
    params.hash = zem_elf_new_link_table(output_.get());
    ASSERT_NE(params.hash, nullptr);
    out_text_ = zem_add_section_with_flags(output_.get(), ".text",
                                           ZEM_SEC_ALLOC | ZEM_SEC_CODE | ZEM_SEC_HAS_CONTENTS);
    in_text_ = zem_add_section_with_flags(owner_.get(), ".text",
                                          ZEM_SEC_ALLOC | ZEM_SEC_CODE | ZEM_SEC_HAS_CONTENTS);
    // Symbols from symbol() are defined in the input's section, so it needs an output section
    // before anything is laid out or sized.
    in_text_->output_section = out_text_;
  }
  void TearDown() override {
    // Runs even when SetUp stopped at a failed assertion, hence the null check. The table is
    // released here because the fixture's members, output_ among them, are destroyed only after
    // TearDown.
    if (params.hash != nullptr) params.hash->release(output_.get());
  }

  zem_elf_link_table *table() { return zem_elf_table(&params); }

  // Enters a symbol as if an input had defined or referenced it. Call it before the sizing step,
  // which gives the dynamic symbols their final indexes. With dynamic false the symbol is in the
  // link table but not in .dynsym.
  zem_elf_link_symbol *symbol(const char *name, uint8_t kind, bool dynamic = true) {
    zem_elf_link_symbol *h =
        zem_elf_sym(zem_link_hash_lookup(params.hash, name, true, true, false));
    h->root.type = kind;
    h->not_seen_by_elf = 0;
    h->elf_type = ZEM_STT_FUNC;
    h->size = 4;
    // A defined symbol sits at offset 0 of the input's .text. Any other kind gets the input as the
    // owner of the reference, which also counts as a reference from a regular object.
    if (zem_link_is_defined(&h->root)) {
      h->root.def_section = in_text_;
      h->root.def_value = 0;
      h->defined_by_object = 1;
    } else {
      h->root.undef_owner = owner_.get();
      h->referenced_by_object = 1;
    }
    if (dynamic) {
      // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
      // function that returns a pointer.
      EXPECT_TRUE(zem_elf_enter_dynamic_symbol(&params, h));
    }
    return h;
  }

  // Searches the owner input, not the output, since that is where the dynamic sections are made.
  // The result is null when the section was not made, which one test relies on.
  zem_section_record *made(const char *name) {
    return zem_find_linker_created_section(owner_.get(), name);
  }

  // Makes, lays out and sizes the dynamic sections.
  void size_all(const char *soname = nullptr, const char *run_path = nullptr) {
    // The order matters: sections must exist before entries are added to them, and sizing comes
    // last because it fixes the symbol indexes and string offsets. A failed ASSERT leaves only
    // this helper, and the calling test continues.
    ASSERT_TRUE(zem_elf_make_dynamic_sections(owner_.get(), &params));
    zem_section_record *interp = nullptr;
    ASSERT_TRUE(zem_elf_lay_out_dynamic(output_.get(), soname, run_path, nullptr, nullptr, nullptr,
                                        nullptr, &params, &interp));
    ASSERT_TRUE(zem_elf_size_dynsym_hash_dynstr(output_.get(), &params));
  }

  std::vector<uint32_t> dynamic_tags() {
    std::vector<uint32_t> tags;
    const std::vector<uint32_t> w = words(made(".dynamic"));
    // An entry of .dynamic is two words, a tag and a value, so the tags are the even words and the
    // value of entry i is w[2 * i + 1].
    for (size_t i = 0; i < w.size(); i += 2) tags.push_back(w[i]);
    return tags;
  }

  // Declared before the handles that use it, so it is destroyed after them.
  TestElfFormat format_;
  Handle output_;
  Handle owner_;
  zem_section_record *out_text_ = nullptr;
  zem_section_record *in_text_ = nullptr;
  zem_link_params params{};
};

TEST_F(DynamicSectionsTest, MakesTheSectionsOnceInTheOwner) {
  // Together with no_interpreter = 0 this asks for a program that names an interpreter, so that
  // .interp is among the sections made.
  params.output_kind = ZEM_OUTPUT_PIE;
  params.no_interpreter = 0;
  params.emit_vok_hash = 1;
  ASSERT_TRUE(zem_elf_make_dynamic_sections(owner_.get(), &params));
  EXPECT_EQ(table()->dynamic_owner, owner_.get());
  EXPECT_TRUE(table()->dynamic_sections_made);
  for (const char *name : {".interp", ".vok.version_d", ".vok.version", ".vok.version_r", ".dynsym",
                           ".dynstr", ".dynamic", ".hash", ".vok.hash"})
    EXPECT_NE(made(name), nullptr) << name;
  EXPECT_EQ(table()->dynsym_section, made(".dynsym"));
  EXPECT_EQ(zem_elf_section_data(made(".hash"))->header.sh_entsize, 4u);
  // .dynamic stays writable, as a dynamic linker may store into it at run time (DT_DEBUG), whereas
  // the symbol table is only read.
  EXPECT_EQ(made(".dynamic")->flags & ZEM_SEC_READONLY, 0u);
  EXPECT_NE(made(".dynsym")->flags & ZEM_SEC_READONLY, 0u);
  // `_DYNAMIC` is a hidden, local anchor at the start of `.dynamic`.
  zem_link_hash_entry *anchor = zem_link_hash_lookup(params.hash, "_DYNAMIC", false, false, false);
  ASSERT_NE(anchor, nullptr);
  EXPECT_EQ(anchor->def_section, made(".dynamic"));
  EXPECT_TRUE(zem_elf_sym(anchor)->made_local);

  // A second call makes nothing new.
  zem_section_record *first = made(".dynsym");
  ASSERT_TRUE(zem_elf_make_dynamic_sections(owner_.get(), &params));
  // Looking for another section of the same name after the first one shows a duplicate that a
  // lookup by name alone would hide.
  EXPECT_EQ(zem_find_next_section_same_name(owner_.get(), first), nullptr);
}

TEST_F(DynamicSectionsTest, WithoutABackendHookNothingIsMade) {
  format_.hooks.make_dynamic_sections = nullptr;
  EXPECT_FALSE(zem_elf_make_dynamic_sections(owner_.get(), &params));
  EXPECT_FALSE(table()->dynamic_sections_made);
}

TEST_F(DynamicSectionsTest, SharedLibraryFirstMakesTheFirstRegularInputTheOwner) {
  Handle library = elfwrite_test::elf_handle(format_, ZEM_DIR_READ);
  library->file_flags |= ZEM_F_DYNAMIC;
  // Chains the inputs as library, then owner. The library is also the file passed to
  // _zem_elf_make_dynstr, yet its dynamic flag rules it out and the search moves on to the next
  // input.
  library->link_next_or_table = owner_.get();
  params.input_files = library.get();
  ASSERT_TRUE(_zem_elf_make_dynstr(library.get(), table(), params.input_files));
  EXPECT_EQ(table()->dynamic_owner, owner_.get());
  EXPECT_NE(table()->dynstr, nullptr);
}

TEST_F(DynamicSectionsTest, DynamicEntriesComeInTheirFixedOrder) {
  params.output_kind = ZEM_OUTPUT_SHARED;
  params.emit_vok_hash = 1;
  // Selects DT_RUNPATH and DT_FLAGS. Without it the same requests come out as DT_RPATH and
  // DT_BIND_NOW, as the test of the older tags shows.
  params.new_dtags = 1;
  params.symbolic = 1;
  params.dt_flags = DF_BIND_NOW;
  params.dt_flags_1 = DF_1_NODELETE;
  symbol("f", ZEM_LINK_DEFINED);
  size_all("libt.so", "/opt/lib");
  const std::vector<uint32_t> expected = {
      DT_SONAME, DT_SYMBOLIC, DT_RUNPATH, DT_HASH,  DT_VOK_HASH, DT_STRTAB,  DT_SYMTAB,
      DT_STRSZ,  DT_SYMENT,   DT_FLAGS,   DT_FLAGS_1, DT_NULL,   DT_NULL,    DT_NULL,
      DT_NULL,   DT_NULL,     DT_NULL};
  EXPECT_EQ(dynamic_tags(), expected);
  const std::vector<uint32_t> w = words(made(".dynamic"));
  // DT_FLAGS is entry 9, so its value is word 2 * 9 + 1 = 19. The symbolic request shows up twice,
  // as the DT_SYMBOLIC entry and as a bit joined to the requested flags.
  EXPECT_EQ(w[19], DF_BIND_NOW | DF_SYMBOLIC);  // DT_FLAGS
  EXPECT_EQ(w[21], DF_1_NODELETE);             // a library keeps NODELETE
  // String values are offsets into the finished `.dynstr`, whose size is
  // DT_STRSZ.
  const uint32_t strsz = w[15];
  EXPECT_EQ(made(".dynstr")->size, strsz);
  EXPECT_LT(w[1], strsz);
  EXPECT_LT(w[5], strsz);
  EXPECT_NE(w[1], w[5]);
}

TEST_F(DynamicSectionsTest, StringEntriesAndStartupFunctions) {
  params.output_kind = ZEM_OUTPUT_SHARED;
  params.init_function = "_init";
  params.fini_function = "_fini";
  symbol("_init", ZEM_LINK_DEFINED, false);
  // Only referenced, not defined, and still DT_FINI is expected: a regular object's reference is
  // enough for the tag.
  symbol("_fini", ZEM_LINK_UNDEFINED, false);
  // The list ends with a null pointer, and each name gets a DT_AUXILIARY entry of its own, in list
  // order.
  const char *const auxiliaries[] = {"libaux1.so", "libaux2.so", nullptr};
  ASSERT_TRUE(zem_elf_make_dynamic_sections(owner_.get(), &params));
  ASSERT_TRUE(zem_elf_lay_out_dynamic(output_.get(), "libs.so", "/r", "libfilter.so", "libaudit.so",
                                      "libdep.so", auxiliaries, &params, nullptr));
  ASSERT_TRUE(zem_elf_size_dynsym_hash_dynstr(output_.get(), &params));
  const std::vector<uint32_t> expected = {
      DT_SONAME, DT_RPATH,  DT_FILTER, DT_AUXILIARY, DT_AUXILIARY, DT_AUDIT,
      DT_DEPAUDIT, DT_INIT, DT_FINI,   DT_HASH,      DT_STRTAB,    DT_SYMTAB,
      DT_STRSZ,  DT_SYMENT, DT_NULL,   DT_NULL,      DT_NULL,      DT_NULL,
      DT_NULL,   DT_NULL};
  EXPECT_EQ(dynamic_tags(), expected);
  // Each string entry names its own string of the finished `.dynstr`.
  const std::vector<uint32_t> w = words(made(".dynamic"));
  // DT_STRSZ is entry 12, after the seven string entries, the two startup functions, DT_HASH,
  // DT_STRTAB and DT_SYMTAB.
  const uint32_t strsz = w[2 * 12 + 1];
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_LT(w[2 * i + 1], strsz);
    offsets.push_back(w[2 * i + 1]);
  }
  std::sort(offsets.begin(), offsets.end());
  // After sorting, equal offsets would be neighbours and std::unique would return an earlier end;
  // an unchanged end means that all seven offsets differ.
  EXPECT_EQ(std::unique(offsets.begin(), offsets.end()), offsets.end());
}

TEST_F(DynamicSectionsTest, OlderTagsWithoutNewDtagsAndFlagsOfAnExecutable) {
  params.dt_flags = DF_BIND_NOW;
  params.dt_flags_1 = DF_1_NODELETE;
  params.spare_dynamic_tags = 0;
  symbol("f", ZEM_LINK_DEFINED);
  size_all(nullptr, "/opt/lib");
  const std::vector<uint32_t> expected = {DT_RPATH, DT_HASH,      DT_STRTAB,  DT_SYMTAB, DT_STRSZ,
                                          DT_SYMENT, DT_BIND_NOW, DT_FLAGS_1, DT_NULL};
  EXPECT_EQ(dynamic_tags(), expected);
  // An executable cannot be kept loaded: the tag stays, with value 0.
  EXPECT_EQ(words(made(".dynamic"))[15], 0u);
}

TEST_F(DynamicSectionsTest, HashSectionsOfThreeDefinitionsAndAnUndefinedReference) {
  params.emit_vok_hash = 1;
  // In `.vok.hash`, "a", "b" and "c" fall into buckets 1, 2 and 0 of 3.
  zem_elf_link_symbol *a = symbol("a", ZEM_LINK_DEFINED);
  zem_elf_link_symbol *b = symbol("b", ZEM_LINK_DEFINED);
  zem_elf_link_symbol *c = symbol("c", ZEM_LINK_DEFINED);
  zem_elf_link_symbol *u = symbol("u", ZEM_LINK_UNDEFINED);
  size_all();
  // Four symbols and the null symbol at index 0, which is also why .hash has five chains.
  EXPECT_EQ(table()->dynsym_count, 5u);
  EXPECT_EQ(made(".dynsym")->size, 5u * 16);

  // `.hash` takes every dynamic symbol: 4 codes give 3 buckets, 5 chains.
  const std::vector<uint32_t> hash = words(made(".hash"));
  ASSERT_EQ(hash.size(), 2u + 3 + 5);
  EXPECT_EQ(hash[0], 3u);
  EXPECT_EQ(hash[1], 5u);
  EXPECT_EQ(table()->hash_bucket_count, 3u);
  // For a one-letter name the SysV hash is the character code itself. Sizing leaves the code in
  // the symbol.
  EXPECT_EQ(a->alias_or_hash.hash, 0x61u);  // the SysV hash of "a"

  // `.vok.hash` skips the undefined one, which moves below symbias.
  const std::vector<uint32_t> expected = {
      3, 2, 1, 5,                  // nbuckets, symbias, maskwords, shift2
      0x000101c0,                  // Bloom word: bits 6, 7, 8 and 16
      2, 3, 4,                     // buckets: "c", "a", "b"
      0x2b609, 0x2b607, 0x2b607};  // chains: each hash ends its bucket
  // The low five bits of the three hashes are 6, 7 and 8, and shifting each right by shift2 = 5
  // gives bit 16 for all of them, hence four bits in the Bloom word. A bucket holds the index of
  // its first symbol. A chain word is the hash with bit 0 set at the end of a bucket, so the
  // hashes 0x2b606 of "a" and 0x2b607 of "b" both appear as 0x2b607.
  EXPECT_EQ(words(made(".vok.hash")), expected);
  // The symbols were entered as a, b, c, u but are renumbered: the unhashed one comes first, then
  // the hashed ones by bucket, because the symbols of a bucket must have consecutive indexes.
  EXPECT_EQ(u->dynsym_index, 1);
  EXPECT_EQ(c->dynsym_index, 2);
  EXPECT_EQ(a->dynsym_index, 3);
  EXPECT_EQ(b->dynsym_index, 4);
}

TEST_F(DynamicSectionsTest, SectionSymbolsThenLocalsThenGlobals) {
  params.output_kind = ZEM_OUTPUT_SHARED;
  params.emit_vok_hash = 1;
  zem_add_section_with_flags(output_.get(), ".comment", ZEM_SEC_HAS_CONTENTS);
  zem_elf_link_symbol *g = symbol("g", ZEM_LINK_DEFINED);
  zem_elf_link_symbol *l = symbol("l", ZEM_LINK_DEFINED);
  // Set after the symbol was entered, so it keeps its place in .dynsym but is numbered with the
  // locals, which ELF requires to come before the globals.
  l->made_local = 1;
  size_all();
  // Only the text section stands for the output's sections; the
  // unallocated one has no index.
  EXPECT_EQ(table()->text_symbol_section, out_text_);
  EXPECT_EQ(zem_elf_section_data(out_text_)->dynamic_index, 1);
  // Index 0 belongs to the null symbol, so here it means that the section has no dynamic symbol.
  EXPECT_EQ(zem_elf_section_data(zem_find_section(output_.get(), ".comment"))->dynamic_index, 0);
  EXPECT_EQ(l->dynsym_index, 2);
  // Counts the section symbol at 1 and l at 2, but not the null symbol; the first global therefore
  // gets 2 + 1 = 3.
  EXPECT_EQ(table()->local_dynsym_count, 2u);
  EXPECT_EQ(g->dynsym_index, 3);
  EXPECT_EQ(table()->dynsym_count, 4u);
  // The local symbol is not hashed in `.vok.hash`: symbias is past it.
  EXPECT_EQ(words(made(".vok.hash"))[1], 3u);
}

TEST_F(DynamicSectionsTest, VokHashWithoutHashedSymbolsIsTheFixedMinimum) {
  params.emit_sysv_hash = 0;
  params.emit_vok_hash = 1;
  params.optimize = 1;
  symbol("u", ZEM_LINK_UNDEFINED);
  size_all();
  EXPECT_EQ(made(".hash"), nullptr);
  const std::vector<uint32_t> expected = {1, 1, 1, 0, 0, 0};
  // One bucket, symbias 1, one Bloom word and shift 0, then the empty Bloom word and the empty
  // bucket, with no chains. The single bucket does not come from elf_choose_bucket_count, which
  // answers 2 for this style when there are no codes.
  EXPECT_EQ(words(made(".vok.hash")), expected);
}

TEST_F(DynamicSectionsTest, OptimisedSysvHashWithoutDynamicSymbolsHasOneBucket) {
  params.optimize = 1;
  size_all();
  // Even with nothing to hash there must be a bucket, since a lookup takes the hash modulo
  // nbucket. The one chain belongs to the null symbol.
  const std::vector<uint32_t> expected = {1, 1, 0, 0};  // nbucket, nchain, bucket, null chain
  EXPECT_EQ(words(made(".hash")), expected);
}

TEST_F(DynamicSectionsTest, BucketCounts) {
  struct Case {
    uint32_t count;
    bool vok;
    bool optimize;
    uint32_t buckets;
  };
  // Without optimisation the count is taken from a fixed series, as the largest member not above
  // the number of symbols: 36 still gives 17 and 37 gives 37. The VOK style never goes below 2
  // here.
  const Case cases[] = {
      {0, false, false, 1}, {1, false, false, 1}, {2, false, false, 1}, {3, false, false, 3},
      {17, false, false, 17}, {36, false, false, 17}, {37, false, false, 37},
      {40000, false, false, 32771}, {0, true, false, 2}, {1, true, false, 2},
      {0, false, true, 1}, {0, true, true, 2}, {1, true, true, 2},
  };
  std::vector<uint32_t> codes(40000);
  // The multiplication wraps modulo 2^32. The factor is odd, so different i give different codes.
  for (uint32_t i = 0; i < codes.size(); ++i) codes[i] = i * 2654435761u;
  for (const Case &c : cases) {
    params.optimize = c.optimize;
    EXPECT_EQ(elf_choose_bucket_count(&params, codes.data(), c.count, c.vok), c.buckets)
        << c.count << (c.vok ? " vok" : " sysv") << (c.optimize ? " optimised" : "");
  }
  // The optimised search stays within n/4 .. 2n and never picks a multiple
  // of 32 for the VOK style.
  params.optimize = 1;
  for (uint32_t n : {5u, 16u, 64u, 100u}) {
    const uint32_t sysv = elf_choose_bucket_count(&params, codes.data(), n, false);
    // For n = 5 the quotient n / 4 is 1, so the range is 1 to 10; for n = 100 it is 25 to 200.
    EXPECT_GE(sysv, std::max(1u, n / 4));
    EXPECT_LE(sysv, 2 * n);
    const uint32_t vok = elf_choose_bucket_count(&params, codes.data(), n, true);
    EXPECT_GE(vok, 2u);
    // With a multiple of 32 the bucket number would already fix the low five bits of the hash,
    // which also choose a Bloom bit, so the two would no longer be independent.
    EXPECT_NE(vok % 32, 0u);
  }
}

TEST_F(DynamicSectionsTest, BloomFilterGrowsWithTheHashedSymbols) {
  params.emit_vok_hash = 1;
  for (int i = 0; i < 12; ++i) symbol(("s" + std::to_string(i)).c_str(), ZEM_LINK_DEFINED);
  size_all();
  const std::vector<uint32_t> w = words(made(".vok.hash"));
  ASSERT_GE(w.size(), 4u);
  EXPECT_EQ(w[3], 7u);  // shift2 for 12 symbols
  EXPECT_EQ(w[2], 4u);  // 2^(7 - 5) Bloom words
  EXPECT_EQ(w[1], 1u);  // every dynamic symbol is hashed
  // Four header words, four Bloom words, the buckets and one chain word for each of the 12
  // symbols. The bucket count is read from the section, not assumed.
  EXPECT_EQ(w.size(), 4u + 4 + w[0] + 12);
  // Chain words of a bucket end with bit 0 set exactly once.
  const uint32_t buckets = w[0];
  uint32_t ends = 0;
  for (uint32_t i = 0; i < 12; ++i) ends += w[4 + 4 + buckets + i] & 1;
  uint32_t used = 0;
  // A bucket holds 0 when empty, which is unambiguous because the null symbol is never hashed.
  // Equal totals mean as many end marks as buckets in use.
  for (uint32_t b = 0; b < buckets; ++b) used += w[4 + 4 + b] != 0;
  EXPECT_EQ(ends, used);
}

TEST_F(DynamicSectionsTest, StackFlagsFollowTheRequestsAndTheStackSize) {
  struct Case {
    bool execstack;
    bool noexecstack;
    int32_t stack_size;
    bool backend_executes;
    uint32_t flags;
  };
  const Case cases[] = {
      {true, false, 0, false, 7}, {false, true, 0, true, 6},   {false, false, 0, true, 0},
      {false, false, 0x10000, false, 6}, {false, false, 0x10000, true, 7},
  };
  for (const Case &c : cases) {
    params.execstack = c.execstack;
    params.noexecstack = c.noexecstack;
    params.stack_size = c.stack_size;
    // This bit makes an executable stack the backend's default. It counts only when neither
    // request is given and a stack size is set: the third case has the bit but no size and expects
    // 0.
    format_.hooks.property_bits = c.backend_executes ? 1u << 24 : 0;
    // Cleared for each case, or the 6 from the second case could remain in the third, which
    // expects the flags untouched.
    zem_elf_data(output_.get())->output->stack_flags = 0;
    // No dynamic sections have been made in this test, so the stack flags are settled without
    // them.
    ASSERT_TRUE(zem_elf_lay_out_dynamic(output_.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, &params, nullptr));
    EXPECT_EQ(zem_elf_data(output_.get())->output->stack_flags, c.flags)
        << c.execstack << c.noexecstack << " " << c.stack_size << " " << c.backend_executes;
  }
}

TEST_F(DynamicSectionsTest, ScriptAssignments) {
  // An undefined reference becomes new (for the script to define); a new
  // name assigned with PROVIDE is not created.
  zem_elf_link_symbol *u = symbol("u", ZEM_LINK_UNDEFINED, false);
  // symbol() sets the kind by hand, so the entry is put on the table's list of undefined symbols
  // separately, where a real reference would be.
  zem_link_append_undefined(params.hash, &u->root);
  ASSERT_TRUE(zem_elf_note_script_assignment(output_.get(), &params, "u", false, false));
  EXPECT_EQ(u->root.type, ZEM_LINK_NEW);
  EXPECT_TRUE(u->defined_by_object);
  // The last two arguments are the PROVIDE and hidden requests. Providing a name that nobody
  // mentions succeeds and leaves the table as it was.
  EXPECT_TRUE(zem_elf_note_script_assignment(output_.get(), &params, "p", true, false));
  EXPECT_EQ(zem_link_hash_lookup(params.hash, "p", false, false, false), nullptr);

  // A hidden assignment makes the symbol local; in a shared output a
  // visible one is exported.
  ASSERT_TRUE(zem_elf_note_script_assignment(output_.get(), &params, "h", false, true));
  zem_elf_link_symbol *h = zem_elf_sym(zem_link_hash_lookup(params.hash, "h", false, false, false));
  EXPECT_EQ(zem_elf_visibility(h->st_other), ZEM_STV_HIDDEN);
  EXPECT_TRUE(h->made_local);
  EXPECT_EQ(h->dynsym_index, -1);
  // Switched only now, so that the assignments above are made for an executable and the next one
  // for a shared library.
  params.output_kind = ZEM_OUTPUT_SHARED;
  ASSERT_TRUE(zem_elf_note_script_assignment(output_.get(), &params, "e", false, false));
  EXPECT_NE(zem_elf_sym(zem_link_hash_lookup(params.hash, "e", false, false, false))->dynsym_index,
            -1);
  // The version mark of a versioned name.
  ASSERT_TRUE(zem_elf_note_script_assignment(output_.get(), &params, "v@V1", false, false));
  // A single @ in a name marks a version that is not the default one, hence the hidden state.
  EXPECT_EQ(zem_elf_sym(zem_link_hash_lookup(params.hash, "v@V1", false, false, false))->version_state,
            ZEM_ELF_VERSION_HIDDEN);
}

TEST_F(DynamicSectionsTest, ScriptAssignmentOfASymbolOnlyALibraryDefines) {
  // PROVIDE leaves the definition to the script code (the symbol becomes
  // undefined); a plain assignment keeps the kind and drops the library's
  // version.
  int version_node = 0;
  for (const bool provide : {true, false}) {
    SCOPED_TRACE(provide);
    // Both rounds use the same link table, so each needs a name of its own.
    const std::string name = provide ? "provided" : "assigned";
    zem_elf_link_symbol *h = symbol(name.c_str(), ZEM_LINK_DEFINED, false);
    h->defined_by_object = 0;
    h->defined_by_shared = 1;
    // Set beforehand so that the plain assignment can be seen to clear it, while PROVIDE leaves it
    // alone. Likewise version_node only lends a non-null address to compare.
    h->made_local = 1;
    h->version_link = &version_node;
    ASSERT_TRUE(zem_elf_note_script_assignment(output_.get(), &params, name.c_str(), provide, false));
    EXPECT_EQ(h->root.type, provide ? ZEM_LINK_UNDEFINED : ZEM_LINK_DEFINED);
    EXPECT_EQ(h->version_link, provide ? &version_node : nullptr);
    EXPECT_EQ(static_cast<bool>(h->made_local), provide);
    EXPECT_TRUE(h->defined_by_object);
    // A library defined it, so it is a dynamic symbol of the program.
    EXPECT_NE(h->dynsym_index, -1);
  }
}

TEST_F(DynamicSectionsTest, CopyRelocationKeepsTheAlignmentTheValueAllows) {
  ASSERT_TRUE(zem_elf_make_dynamic_sections(owner_.get(), &params));
  zem_section_record *data =
      zem_add_section_with_flags(owner_.get(), ".data", ZEM_SEC_ALLOC | ZEM_SEC_HAS_CONTENTS);
  data->alignment_power = 4;
  zem_section_record *dynbss =
      zem_add_section_with_flags(owner_.get(), ".dynbss", ZEM_SEC_ALLOC | ZEM_SEC_LINKER_CREATED);
  dynbss->size = 5;
  zem_elf_link_symbol *h = symbol("obj", ZEM_LINK_DEFINED);
  h->root.def_section = data;
  h->root.def_value = 12;
  h->size = 8;
  ASSERT_TRUE(_zem_elf_settle_copy_reloc(&params, h, dynbss));
  // The section allows 2^4 = 16, but offset 12 is a multiple of 4 and not of 8, so the variable is
  // known to be aligned to 4 only and the power drops to 2.
  EXPECT_EQ(dynbss->alignment_power, 2u);
  EXPECT_EQ(h->root.def_section, dynbss);
  // The old size 5 is rounded up to the next multiple of 4, which is 8. The variable goes there,
  // and its 8 bytes bring .dynbss to 16.
  EXPECT_EQ(h->root.def_value, 8u);
  EXPECT_EQ(dynbss->size, 16u);
}

}  // namespace
