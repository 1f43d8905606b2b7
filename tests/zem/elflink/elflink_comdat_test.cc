// Link-once sections and COMDAT groups: which copy stays, what the later
// copies remember as kept, the single-member rule, and the symbol matcher
// on its cached and uncached paths.
#include <cstring>

#include "elflink_fixtures.h"
#include "zem/core/linker_services.h"
#include "zem/elflink/elflink-sections.h"

namespace elflinktest {
namespace {

class ElfComdatTest : public ElfLinkTest {
 protected:
  void SetUp() override {
    ElfLinkTest::SetUp();
    ASSERT_TRUE(zem_already_linked_table_setup());
  }
  void TearDown() override {
    zem_already_linked_table_teardown();
    zem_elf_release_symbol_buckets();
    ElfLinkTest::TearDown();
  }
  zem_file *asm_object(const std::string &source) {
    return object("in" + std::to_string(count_++) + ".s", source);
  }
  // Offers every section of `input` in order, as loading does.
  void load(zem_file *input) {
    ASSERT_NE(input, nullptr);
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next)
      _zem_elf_check_already_linked(input, s, &params);
  }
  static zem_section_record *section(zem_file *f, const char *name) {
    for (zem_section_record *s = f->first_section; s != nullptr; s = s->next)
      if (strcmp(s->name, name) == 0) return s;
    return nullptr;
  }
  static zem_section_record *group(zem_file *f) {
    for (zem_section_record *s = f->first_section; s != nullptr; s = s->next)
      if (s->flags & ZEM_SEC_GROUP) return s;
    return nullptr;
  }
  static bool discarded(const zem_section_record *s) {
    return zem_is_abs_section(s->output_section);
  }
  int count_ = 0;
};

constexpr const char *kLinkonceText = R"(
  .section .vok.linkonce.t.foo,"ax",@progbits
  .globl foo
foo:
  blr
)";

std::string comdat_text(const char *symbol, const char *key = "foo") {
  return std::string("  .section .text.") + key + ",\"axG\",@progbits," + key +
         ",comdat\n  .globl " + symbol + "\n" + symbol + ":\n  blr\n";
}

TEST_F(ElfComdatTest, SecondLinkonceCopyIsDiscardedWithTheFirstKept) {
  zem_file *a = asm_object(kLinkonceText);
  zem_file *b = asm_object(kLinkonceText);
  load(a);
  load(b);
  zem_section_record *kept = section(a, ".vok.linkonce.t.foo");
  zem_section_record *later = section(b, ".vok.linkonce.t.foo");
  EXPECT_FALSE(discarded(kept));
  EXPECT_TRUE(discarded(later));
  EXPECT_EQ(later->kept_section, kept);
  // Offering it again changes nothing: a discarded section is not looked up.
  EXPECT_FALSE(_zem_elf_check_already_linked(b, later, &params));
}

TEST_F(ElfComdatTest, SameSizePolicyReportsDifferentSizesAndStillDiscards) {
  zem_file *a = asm_object(kLinkonceText);
  zem_file *b = asm_object(std::string(kLinkonceText) + "  nop\n");
  load(a);
  zem_section_record *later = section(b, ".vok.linkonce.t.foo");
  later->flags = (later->flags & ~ZEM_SEC_LINK_DUPLICATES) | ZEM_SEC_LINK_DUPLICATES_SAME_SIZE;
  EXPECT_TRUE(_zem_elf_check_already_linked(b, later, &params));
  EXPECT_TRUE(has_message("has different size"));
  EXPECT_EQ(later->kept_section, section(a, ".vok.linkonce.t.foo"));
}

TEST_F(ElfComdatTest, LaterGroupGoesWholeAndRelocationsFindTheMatchingMember) {
  const std::string two_members = comdat_text("foo") +
                                  "  .section .data.foo,\"awG\",@progbits,foo,comdat\n"
                                  "  .globl foo_data\nfoo_data:\n  .long 1\n";
  zem_file *a = asm_object(two_members);
  zem_file *b = asm_object(two_members);
  load(a);
  load(b);
  zem_section_record *ga = group(a);
  zem_section_record *gb = group(b);
  ASSERT_NE(ga, nullptr);
  ASSERT_NE(gb, nullptr);
  EXPECT_FALSE(discarded(ga));
  EXPECT_FALSE(discarded(section(a, ".text.foo")));
  EXPECT_TRUE(discarded(gb));
  EXPECT_EQ(gb->kept_section, ga);
  for (const char *name : {".text.foo", ".data.foo"}) {
    zem_section_record *member = section(b, name);
    EXPECT_TRUE(discarded(member)) << name;
    EXPECT_EQ(member->kept_section, ga) << name;
    // A relocation against the discarded member is redirected to the member
    // of the kept group that defines the same symbols.
    EXPECT_EQ(_zem_elf_kept_duplicate(member, &params), section(a, name)) << name;
    EXPECT_EQ(member->kept_section, section(a, name)) << name;
  }
}

// Later copies of one group in several inputs: the kept members are looked
// over once and remembered, and every copy still finds the member that
// defines its symbols, or none, whether its own input's symbols were read
// before or not.
TEST_F(ElfComdatTest, KeptGroupAnswersEveryLaterCopyAlike) {
  const auto with_data = [](const char *data_symbol) {
    return comdat_text("foo") + "  .section .data.foo,\"awG\",@progbits,foo,comdat\n  .globl " +
           data_symbol + "\n" + data_symbol + ":\n  .long 1\n" +
           "  .section .rodata.foo,\"aG\",@progbits,foo,comdat\n  .long 2\n";
  };
  zem_file *a = asm_object(with_data("foo_data"));
  load(a);
  const char *const members[] = {".text.foo", ".data.foo", ".rodata.foo"};
  // Each copy's members are asked for in turn, starting from `first`.
  struct Copy {
    const char *data_symbol;
    int first;
  };
  const Copy copies[] = {{"foo_data", 0}, {"foo_data", 1}, {"other_data", 2},
                         {"foo_data", 2}, {"other_data", 0}, {"foo_data", 0}};
  for (const Copy &c : copies) {
    zem_file *later = asm_object(with_data(c.data_symbol));
    load(later);
    for (int k = 0; k < 3; ++k) {
      const char *name = members[(c.first + k) % 3];
      SCOPED_TRACE(std::string(c.data_symbol) + " " + name);
      zem_section_record *member = section(later, name);
      ASSERT_NE(member, nullptr);
      ASSERT_EQ(member->kept_section, group(a));
      const bool same = strcmp(name, ".text.foo") == 0 ||
                        (strcmp(name, ".data.foo") == 0 && strcmp(c.data_symbol, "foo_data") == 0);
      zem_section_record *want = same ? section(a, name) : nullptr;
      EXPECT_EQ(_zem_elf_kept_duplicate(member, &params), want);
      EXPECT_EQ(member->kept_section, want);
    }
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(ElfComdatTest, GroupMembersAreNeverLookedUpByThemselves) {
  zem_file *a = asm_object(comdat_text("foo"));
  zem_file *b = asm_object(comdat_text("foo"));
  load(a);
  zem_section_record *member = section(b, ".text.foo");
  EXPECT_FALSE(_zem_elf_check_already_linked(b, member, &params));
  EXPECT_FALSE(discarded(member));
}

// The single-member rule, in both orders, and with a member that defines
// other symbols.
TEST_F(ElfComdatTest, SingleMemberGroupAndLinkonceSectionReplaceEachOther) {
  struct Case {
    bool linkonce_first;
    const char *member_symbol;
    bool later_discarded;
  };
  const Case cases[] = {
      {true, "foo", true}, {false, "foo", true}, {true, "bar", false}, {false, "bar", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.linkonce_first ? "link-once first, " : "group first, ") +
                 c.member_symbol);
    zem_already_linked_table_teardown();
    ASSERT_TRUE(zem_already_linked_table_setup());
    zem_file *once = asm_object(kLinkonceText);
    zem_file *grp = asm_object(comdat_text(c.member_symbol));
    load(c.linkonce_first ? once : grp);
    load(c.linkonce_first ? grp : once);
    zem_section_record *once_section = section(once, ".vok.linkonce.t.foo");
    zem_section_record *member = section(grp, ".text.foo");
    if (c.linkonce_first) {
      EXPECT_EQ(discarded(group(grp)), c.later_discarded);
      EXPECT_EQ(discarded(member), c.later_discarded);
      EXPECT_EQ(member->kept_section, c.later_discarded ? once_section : nullptr);
      EXPECT_FALSE(discarded(once_section));
    } else {
      EXPECT_EQ(discarded(once_section), c.later_discarded);
      EXPECT_EQ(once_section->kept_section, c.later_discarded ? member : nullptr);
      EXPECT_FALSE(discarded(member));
    }
  }
}

TEST_F(ElfComdatTest, ReadonlyLinkonceFollowsTheKeptTextOfTheSameKey) {
  const char *readonly = "  .section .vok.linkonce.r.foo,\"a\",@progbits\n  .long 7\n";
  // In the object with the kept text it stays.
  zem_file *both = asm_object(std::string(kLinkonceText) + readonly);
  load(both);
  EXPECT_FALSE(discarded(section(both, ".vok.linkonce.r.foo")));
  // Elsewhere it goes, keeping nothing.
  zem_already_linked_table_teardown();
  ASSERT_TRUE(zem_already_linked_table_setup());
  zem_file *text = asm_object(kLinkonceText);
  zem_file *data = asm_object(readonly);
  load(text);
  load(data);
  zem_section_record *later = section(data, ".vok.linkonce.r.foo");
  EXPECT_TRUE(discarded(later));
  EXPECT_EQ(later->kept_section, nullptr);
}

TEST_F(ElfComdatTest, LinkonceNameWithoutTypeIsKeyedByTheWholeName) {
  const char *plain = "  .section .vok.linkonce.foo,\"a\",@progbits\n  .long 1\n";
  zem_file *a = asm_object(kLinkonceText);
  zem_file *b = asm_object(plain);
  zem_file *c = asm_object(plain);
  load(a);
  load(b);
  load(c);
  EXPECT_FALSE(discarded(section(b, ".vok.linkonce.foo")));
  EXPECT_TRUE(discarded(section(c, ".vok.linkonce.foo")));
  EXPECT_EQ(section(c, ".vok.linkonce.foo")->kept_section, section(b, ".vok.linkonce.foo"));
}

// The matcher gives the same answers with bucket caches and without.
TEST_F(ElfComdatTest, MatcherAgreesOnCachedAndUncachedPaths) {
  zem_file *a = asm_object(
      "  .section .text.x,\"ax\",@progbits\n  .globl f\n  .weak g\nf:\n  blr\ng:\n  blr\n"
      "  .section .text.y,\"ax\",@progbits\n  .globl h\nh:\n  blr\n"
      "  .section .text.e,\"ax\",@progbits\n  blr\n");
  zem_file *b = asm_object(
      "  .section .text.p,\"ax\",@progbits\n  .globl g\n  .globl f\nf:\n  blr\ng:\n  blr\n"
      "  .section .text.q,\"ax\",@progbits\n  .globl f2\nf2:\n  blr\n"
      "  .section .text.e,\"ax\",@progbits\n  blr\n");
  struct Case {
    const char *in_a;
    const char *in_b;
    bool same;
  };
  // g is weak in one and global in the other; sections without symbols
  // never match.
  const Case cases[] = {{".text.x", ".text.p", false},
                        {".text.y", ".text.q", false},
                        {".text.e", ".text.e", false}};
  for (bool reduce : {true, false}) {
    params.reduce_memory_overheads = reduce;
    for (const Case &c : cases)
      EXPECT_EQ(zem_elf_match_section_symbols(section(a, c.in_a), section(b, c.in_b), &params),
                c.same)
          << c.in_a << " " << c.in_b << (reduce ? " uncached" : " cached");
  }
  zem_file *twin = asm_object(
      "  .section .text.z,\"ax\",@progbits\n  .globl f\n  .weak g\ng:\n  blr\nf:\n  blr\n");
  for (bool reduce : {true, false}) {
    params.reduce_memory_overheads = reduce;
    // Same names, bindings and order-independent: a match.
    EXPECT_TRUE(zem_elf_match_section_symbols(section(a, ".text.x"), section(twin, ".text.z"),
                                              &params));
    EXPECT_FALSE(zem_elf_match_section_symbols(section(a, ".text.y"), section(twin, ".text.z"),
                                               &params));
  }
}

// One kept section matched against many copies, as relocations against
// discarded copies ask: its sorted list is kept after the first match, and
// every answer stays the one the uncached matcher gives, whichever copy
// comes first.
TEST_F(ElfComdatTest, KeptSideAnswersAgreeOverManyMatches) {
  const char *kept =
      "  .section .text.k,\"ax\",@progbits\n  .globl f\n  .weak g\nf:\n  blr\ng:\n  blr\n";
  zem_file *a = asm_object(kept);
  struct Copy {
    const char *source;
    bool same;
  };
  const Copy copies[] = {
      // Fewer symbols first: refused before the kept list is read.
      {"  .section .text.k,\"ax\",@progbits\n  .globl f\nf:\n  blr\n", false},
      // Same count, g not weak: refused after both lists are read.
      {"  .section .text.k,\"ax\",@progbits\n  .globl f\n  .globl g\nf:\n  blr\ng:\n  blr\n",
       false},
      {kept, true},
      {"  .section .text.k,\"ax\",@progbits\n  .globl f\n  .globl h\nf:\n  blr\nh:\n  blr\n",
       false},
      // The same symbols in the other order, in a section of another name.
      {"  .section .text.z,\"ax\",@progbits\n  .weak g\n  .globl f\ng:\n  blr\nf:\n  blr\n", true},
  };
  std::vector<zem_section_record *> sections;
  for (const Copy &c : copies) {
    zem_file *f = asm_object(c.source);
    ASSERT_NE(f, nullptr);
    zem_section_record *copy = section(f, ".text.k");
    sections.push_back(copy != nullptr ? copy : section(f, ".text.z"));
  }
  for (bool reduce : {false, true}) {
    params.reduce_memory_overheads = reduce;
    for (int round = 0; round < 2; ++round)
      for (size_t i = 0; i < sections.size(); ++i)
        EXPECT_EQ(zem_elf_match_section_symbols(section(a, ".text.k"), sections[i], &params),
                  copies[i].same)
            << i << " round " << round << (reduce ? " uncached" : " cached");
    zem_elf_release_symbol_buckets();
  }
  // A kept list also serves a copy in the kept section's own input.
  zem_file *both = asm_object(std::string(kept) +
                              "  .section .text.z,\"ax\",@progbits\n  .globl f2\nf2:\n  blr\n");
  EXPECT_TRUE(zem_elf_match_section_symbols(section(both, ".text.k"), section(a, ".text.k"),
                                            &params));
  EXPECT_FALSE(zem_elf_match_section_symbols(section(both, ".text.k"), section(both, ".text.z"),
                                             &params));
  EXPECT_TRUE(zem_elf_match_section_symbols(section(both, ".text.k"), section(both, ".text.k"),
                                            &params));
  EXPECT_TRUE(messages().empty());
}

// A kept section whose symbol names cannot be read matches nothing, and it
// is reported on every match, not only on the first.
TEST_F(ElfComdatTest, UnreadableKeptNamesAreReportedOnEveryMatch) {
  const auto path = dir_ / "bad.yaml";
  const auto object_path = dir_ / "bad.o";
  testkit::write_file(path, R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2MSB
  Type: ET_REL
  Machine: EM_PPC
Sections:
  - Name: .text.k
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "4e8000204e800020"
Symbols:
  - Name: f
    Section: .text.k
    Binding: STB_GLOBAL
  - Name: g
    StName: 0x7000
    Section: .text.k
    Value: 4
    Binding: STB_WEAK
)");
  auto r = testkit::run(
      {"/usr/lib/llvm-19/bin/yaml2obj", path.string(), "-o", object_path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  zem_file *bad = open(object_path.string());
  ASSERT_NE(bad, nullptr);
  zem_file *good = asm_object(
      "  .section .text.k,\"ax\",@progbits\n  .globl f\n  .weak g\nf:\n  blr\ng:\n  blr\n");
  for (bool reduce : {false, true}) {
    params.reduce_memory_overheads = reduce;
    messages().clear();
    for (int round = 0; round < 2; ++round) {
      EXPECT_FALSE(zem_elf_match_section_symbols(section(bad, ".text.k"), section(good, ".text.k"),
                                                 &params));
      EXPECT_FALSE(zem_elf_match_section_symbols(section(good, ".text.k"), section(bad, ".text.k"),
                                                 &params));
    }
    size_t reports = 0;
    for (const std::string &m : messages())
      if (m.find("invalid string offset") != std::string::npos) ++reports;
    EXPECT_EQ(reports, 4u) << (reduce ? "uncached" : "cached");
  }
}

// Indexes far past the table's size (a stray one, the reserved ones) are
// grouped apart from the others: both kinds keep table order within a
// section and come out by ascending index.
TEST(ElfSymbolBuckets, GroupsDefinedSymbolsBySectionIndex) {
  const uint32_t indexes[] = {0, 5, 500, 2, 0xfffffff1, 5, 500, 0, 0xfffffff1, 2};
  constexpr uint32_t kCount = sizeof indexes / sizeof indexes[0];
  zem_elf_raw_symbol symbols[kCount] = {};
  for (uint32_t i = 0; i < kCount; ++i) {
    symbols[i].st_shndx = indexes[i];
    symbols[i].st_name = 10 + i;
  }
  elf_symbol_buckets *b = elf_build_symbol_buckets(kCount, symbols);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b[0].count, 4u);
  EXPECT_EQ(b[0].first, nullptr);
  const struct {
    uint32_t index;
    uint32_t names[2];
  } want[] = {{2, {13, 19}}, {5, {11, 15}}, {500, {12, 16}}, {0xfffffff1, {14, 18}}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b[i + 1].section_index, want[i].index);
    ASSERT_EQ(b[i + 1].count, 2u) << want[i].index;
    EXPECT_EQ(b[i + 1].first[0].name, want[i].names[0]) << want[i].index;
    EXPECT_EQ(b[i + 1].first[1].name, want[i].names[1]) << want[i].index;
  }
  // The compact symbols follow the heads in the same block, bucket by bucket.
  EXPECT_EQ(reinterpret_cast<const void *>(b[1].first), reinterpret_cast<const void *>(b + 5));
  EXPECT_EQ(b[2].first, b[1].first + 2);
  free(b);
}

}  // namespace
}  // namespace elflinktest
