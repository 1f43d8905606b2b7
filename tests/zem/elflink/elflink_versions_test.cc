// Symbol versions of a dynamic output: the version each definition gets,
// exports, the undefined-version check, and the exact bytes of the
// version-definition and version-reference sections.
#include <fnmatch.h>

#include <cstring>
#include <map>

#include "elflink_fixtures.h"
#include "qv/script/qvversion.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-versions.h"

namespace elflinktest {
namespace {

// Script patterns matched as shell wildcards, the way the linker core does
// for C names.
lang_version_pattern *glob_match(lang_version_pattern_head *head, lang_version_pattern *previous,
                                 const char *name) {
  // A null previous starts at the head of the list, and an earlier match resumes just after it, so
  // repeated calls yield each match in turn: for hid against {hid, *} they return hid, then *,
  // then null.
  for (lang_version_pattern *p = previous != nullptr ? previous->next : head->list; p != nullptr;
       p = p->next)
    if (fnmatch(p->pattern, name, 0) == 0) return p;
  return nullptr;
}

// A version script built in the test: nodes own their patterns.
class Script {
 public:
  // Appends a node and returns it, so that a later node can name it in needs. Nodes are chained in
  // call order, and the expected section layouts below follow that order.
  lang_version_node *node(const char *name, uint32_t index, std::vector<const char *> globals,
                          std::vector<const char *> locals = {},
                          std::vector<lang_version_node *> needs = {}) {
    // Each node is allocated on its own, so the raw pointers held in next, in the dependency lists
    // and by callers stay valid when nodes_ grows and moves its elements.
    auto &n = nodes_.emplace_back(std::make_unique<lang_version_node>());
    lang_version_node *v = n.get();
    *v = lang_version_node{};
    v->name = name;
    v->index = index;
    // The value -1 stands until the definitions are laid out, when the string index of the name is
    // stored here; ScriptNodesWithDependencyAndSoname checks that.
    v->name_string_index = -1;
    v->match = glob_match;
    v->globals.list = patterns(globals);
    v->locals.list = patterns(locals);
    // Each entry is pushed on the front of the list, so walking needs backwards leaves the
    // dependencies in the order given.
    for (auto it = needs.rbegin(); it != needs.rend(); ++it) {
      auto &d = deps_.emplace_back(std::make_unique<lang_version_dependency>());
      d->node = *it;
      d->next = v->dependencies;
      v->dependencies = d.get();
    }
    // The new node is already in nodes_, so its predecessor sits at size minus two: with two
    // nodes, element 0 gets the link. This overwrites next, so calling node after the linker has
    // appended a made-up node would cut that node off the tree.
    if (nodes_.size() > 1) nodes_[nodes_.size() - 2]->next = v;
    return v;
  }
  lang_version_node *first() { return nodes_.empty() ? nullptr : nodes_.front().get(); }

 private:
  // Builds the chain from the last text to the first, which leaves it in source order. An empty
  // vector gives a null list, meaning that the node has no patterns of that kind.
  lang_version_pattern *patterns(const std::vector<const char *> &texts) {
    lang_version_pattern *list = nullptr;
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      auto &p = patterns_.emplace_back(std::make_unique<lang_version_pattern>());
      *p = lang_version_pattern{};
      p->pattern = *it;
      // A text without any of the three wildcard characters is literal: foo is, wild* is not.
      // glob_match does not read this flag and sends both through fnmatch.
      p->literal = std::strpbrk(*it, "*?[") == nullptr;
      p->language = LANG_VERSION_C;
      p->next = list;
      list = p.get();
    }
    return list;
  }
  // The link keeps raw pointers into these objects through version_info and version_link, so a
  // Script has to outlive the calls that read them.
  std::vector<std::unique_ptr<lang_version_node>> nodes_;
  std::vector<std::unique_ptr<lang_version_pattern>> patterns_;
  std::vector<std::unique_ptr<lang_version_dependency>> deps_;
};

// Calls the version code directly on a link whose dynamic state is set up by hand: an owner
// object, an empty dynamic string table and five empty sections. Tests add symbols with define,
// run one step, then read the section bytes back.
class ElfVersionsTest : public ElfLinkTest {
 protected:
  void SetUp() override {
    ElfLinkTest::SetUp();
    out_ = params.output;
    ASSERT_TRUE(zem_elf_make_obj_data(out_));
    // These two settings are defaults that tests override after SetUp. Allowing undefined versions
    // lets a script list a pattern such as foo although no test symbol has that name.
    params.output_kind = ZEM_OUTPUT_SHARED;
    params.allow_undefined_version = 1;
    owner_ = object("owner.s", ".text\nnop\n");
    ASSERT_NE(owner_, nullptr);
    zem_elf_link_table *t = table();
    t->dynamic_owner = owner_;
    t->dynstr = zem_elf_strtab_create();
    constexpr uint32_t kMade = 0x104103 | ZEM_SEC_READONLY;
    for (const char *name : {".vok.version_d", ".vok.version", ".vok.version_r", ".dynsym", ".dynamic"})
      ASSERT_NE(zem_add_duplicate_section_with_flags(owner_, name, kMade), nullptr);
    // Marks the dynamic sections as present, since the loop above has created the ones used here.
    t->dynamic_sections_made = 1;
  }
  void TearDown() override {
    // The section is looked up through owner_, so this runs before the base class takes its state
    // down. When no tag was added and contents is null, free does nothing.
    std::free(section(".dynamic")->contents);  // grown on the heap by the tag appends
    ElfLinkTest::TearDown();
  }

  zem_section_record *section(const char *name) {
    return zem_find_linker_created_section(owner_, name);
  }
  std::vector<uint8_t> bytes(const char *name) {
    // Null contents give an empty vector, so a section that nothing was written to reads as having
    // no bytes. Otherwise the result is a copy, which later layout calls do not change.
    zem_section_record *s = section(name);
    return s->contents == nullptr ? std::vector<uint8_t>{}
                                  : std::vector<uint8_t>(s->contents, s->contents + s->size);
  }
  // The index is an entry number in the string table, not a byte offset. The name fields in the
  // section bytes hold such entry numbers when these tests read them, so they can be passed here
  // directly.
  std::string dynstr(uint32_t index) { return table()->dynstr->entries[index]->string; }
  // The {tag, value} entries appended to `.dynamic` (big-endian words).
  std::vector<std::pair<uint32_t, uint32_t>> tags() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const std::vector<uint8_t> b = bytes(".dynamic");
    // One entry takes 8 bytes, a 4-byte tag and a 4-byte value; the bound leaves out a trailing
    // piece shorter than that.
    for (size_t i = 0; i + 8 <= b.size(); i += 8) out.emplace_back(be32(&b[i]), be32(&b[i + 4]));
    return out;
  }
  // The first byte is widened before the shift because shifting a value of 128 or more left by 24
  // would overflow a signed int. The other three shifts fit.
  static uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
  static uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

  // A definition of the link made by a regular object.
  zem_elf_link_symbol *define(const char *name, bool dynamic) {
    // The lookup creates the name if it is new. The name may carry a version, as in foo@@V1, and
    // is entered as one string with its suffix.
    zem_elf_link_symbol *h = zem_elf_sym(zem_link_hash_lookup(params.hash, name, true, true, false));
    h->root.type = ZEM_LINK_DEFINED;
    h->root.def_section = &zem_abs_section;
    h->defined_by_object = 1;
    // Without this step dynsym_index stays at -1, the state that the executable cases and the
    // export test depend on.
    if (dynamic) {
      EXPECT_TRUE(zem_elf_enter_dynamic_symbol(&params, h));
    }
    return h;
  }

  zem_file *out_ = nullptr;
  zem_file *owner_ = nullptr;
  Script script_;
};

// ---- which version a definition gets ----

struct AssignCase {
  const char *what;
  unsigned output_kind;
  const char *name;
  // True if the symbol enters the dynamic symbol table before versions are settled; for an
  // executable this decides whether an unknown version gets a node.
  bool dynamic;
  const char *expected_node;  // null: no version link
  bool made_local;
};

// The script used for each case has V1 with global foo and local hid and *, and V2 with global
// bar. The name bar also matches the local * of V1, yet the exact global pattern in V2 wins; other
// matches nothing but *, so it takes V1 and becomes local.
TEST_F(ElfVersionsTest, AssignmentRules) {
  const AssignCase cases[] = {
      {"suffix names a script node", ZEM_OUTPUT_SHARED, "foo@V1", true, "V1", false},
      {"default suffix names a script node", ZEM_OUTPUT_SHARED, "foo@@V1", true, "V1", false},
      {"suffix node makes the plain name local", ZEM_OUTPUT_SHARED, "hid@V1", true, "V1", true},
      {"empty version text", ZEM_OUTPUT_SHARED, "foo@", true, nullptr, false},
      {"unversioned name matched by a global pattern", ZEM_OUTPUT_SHARED, "bar", true, "V2", false},
      {"unversioned name caught by local *", ZEM_OUTPUT_SHARED, "other", true, "V1", true},
      {"executable: unknown version without dynamic index", ZEM_OUTPUT_EXECUTABLE, "foo@V9", false,
       nullptr, false},
      {"executable: unknown version makes a node", ZEM_OUTPUT_EXECUTABLE, "foo@@V9", true, "V9",
       false},
  };
  for (const AssignCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Symbols and settled versions stay in the link table, so each case gets a new one. The
    // framework has already run SetUp once and will run TearDown once more at the end, so the
    // calls stay paired.
    TearDown();
    SetUp();
    // The member script_ would keep its nodes from one case to the next, because SetUp does not
    // empty it; a local Script starts with none.
    Script script;
    lang_version_node *v1 = script.node("V1", 1, {"foo"}, {"hid", "*"});
    script.node("V2", 2, {"bar"}, {}, {v1});
    params.version_info = script.first();
    // This has to follow SetUp, which puts the kind back to a shared output.
    params.output_kind = c.output_kind;
    zem_elf_link_symbol *h = define(c.name, c.dynamic);
    ASSERT_TRUE(elf_settle_symbol_versions(out_, &params)) << c.name;
    const auto *node = static_cast<const lang_version_node *>(h->version_link);
    if (c.expected_node == nullptr) {
      EXPECT_EQ(node, nullptr);
    } else {
      ASSERT_NE(node, nullptr);
      EXPECT_STREQ(node->name, c.expected_node);
    }
    EXPECT_EQ(static_cast<bool>(h->made_local), c.made_local);
  }
}

TEST_F(ElfVersionsTest, ExecutableNodesAreNumberedAfterTheScriptNodes) {
  params.output_kind = ZEM_OUTPUT_PIE;
  script_.node("V1", 1, {"foo"});
  script_.node("V2", 2, {"bar"});
  params.version_info = script_.first();
  zem_elf_link_symbol *h = define("x@NEW", true);
  ASSERT_TRUE(elf_settle_symbol_versions(out_, &params));
  const auto *node = static_cast<const lang_version_node *>(h->version_link);
  ASSERT_NE(node, nullptr);
  // The script holds indexes 1 and 2, so the made-up node continues with 3.
  EXPECT_EQ(node->index, 3u);
  EXPECT_TRUE(node->used);
  // The node is appended to the tail of the script's own tree, so version_info now reaches a node
  // that script_ does not own.
  EXPECT_EQ(script_.first()->next->next, node);
  // A symbol's version number is one above its node's index, since number 1 belongs to the base
  // definition: index 3 gives 4.
  EXPECT_EQ(elf_symbol_version_index(&params, h), 4);

  // After an anonymous node the first made-up node is number 1, and the
  // tree may start empty.
  Script anonymous;
  anonymous.node("", 0, {"*"});
  params.version_info = anonymous.first();
  h = define("y@OTHER", true);
  ASSERT_TRUE(elf_settle_symbol_versions(out_, &params));
  EXPECT_EQ(static_cast<const lang_version_node *>(h->version_link)->index, 1u);
}

// A table of its own: with other unversioned names in it, the walk order
// would decide which of them takes number 1.
TEST_F(ElfVersionsTest, AnEmptyTreeGainsTheFirstMadeUpNode) {
  params.output_kind = ZEM_OUTPUT_PIE;
  params.version_info = nullptr;
  zem_elf_link_symbol *h = define("z@LONE", true);
  ASSERT_TRUE(elf_settle_symbol_versions(out_, &params));
  EXPECT_EQ(static_cast<const lang_version_node *>(h->version_link)->index, 1u);
  // With no tree to append to, the made-up node becomes the head, and version_info changes from
  // null to point at it.
  EXPECT_EQ(params.version_info, h->version_link);
}

// The symbol is defined both by an object and by a shared library. The version_link field can hold
// either a library's version record or a script node, so the library's record must be replaced
// before the field is read as a node.
TEST_F(ElfVersionsTest, ScriptDefinitionDropsALibraryVersionRecord) {
  script_.node("V1", 1, {"provided"});
  params.version_info = script_.first();
  zem_elf_verdef library_version{};
  library_version.name = "LIB_1";
  zem_elf_link_symbol *h = define("provided", true);
  h->defined_by_shared = 1;
  h->version_link = &library_version;
  ASSERT_TRUE(elf_settle_symbol_versions(out_, &params));
  EXPECT_EQ(h->version_link, script_.first());
  EXPECT_EQ(elf_symbol_version_index(&params, h), 2);
}

// The same unknown suffix that makes a node in an executable is an error in a shared output, where
// the script must name the version.
TEST_F(ElfVersionsTest, SharedOutputRejectsAnUnknownVersionNode) {
  script_.node("V1", 1, {"foo"});
  params.version_info = script_.first();
  define("foo@V7", true);
  EXPECT_FALSE(elf_settle_symbol_versions(out_, &params));
  // The recorded messages are the format strings before their arguments are filled in, so the test
  // compares against the format itself.
  EXPECT_TRUE(has_message("%B: version node not found for symbol %s"));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
}

// Of the four global patterns, viasuffix and plain are met by definitions and missing is reported.
// The pattern wild* matches nothing either, but draws no message, so exactly one is expected.
TEST_F(ElfVersionsTest, UndefinedVersionCheckSparesMatchedAndVersionedPatterns) {
  params.allow_undefined_version = 0;
  script_.node("V1", 1, {"viasuffix", "plain", "missing", "wild*"});
  params.version_info = script_.first();
  define("viasuffix@@V1", true);
  define("plain", true);
  EXPECT_FALSE(elf_settle_symbol_versions(out_, &params));
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0], "%s: undefined version: %s");
  const lang_version_pattern *p = script_.first()->globals.list;
  EXPECT_TRUE(p->symver);             // "viasuffix" is defined as viasuffix@@V1
  EXPECT_TRUE(p->next->script);       // "plain" matched a symbol of the link
  // This is the third pattern, missing: neither flag is set, which agrees with its being the one
  // reported.
  EXPECT_FALSE(p->next->next->symver || p->next->next->script);

  // Allowed by default: the same script passes.
  messages().clear();
  params.allow_undefined_version = 1;
  EXPECT_TRUE(elf_settle_symbol_versions(out_, &params));
  EXPECT_TRUE(messages().empty());
}

// The walk calls elf_export_symbol on each symbol, and a dynsym_index other than -1 shows that the
// symbol was entered. The local pattern keeps drop out even though export_dynamic is on.
TEST_F(ElfVersionsTest, ExportEntersDefinitionsThatTheScriptKeepsGlobal) {
  params.export_dynamic = 1;
  script_.node("V1", 1, {"keep"}, {"drop"});
  params.version_info = script_.first();
  zem_elf_link_symbol *keep = define("keep", false);
  zem_elf_link_symbol *drop = define("drop", false);
  // The lookup creates this entry but nothing defines or references it, so the walk has to pass
  // over it.
  zem_elf_link_symbol *unused = zem_elf_sym(zem_link_hash_lookup(params.hash, "unused", true, true, false));
  elf_symbol_walk_state state{&params, false};
  zem_link_hash_walk(params.hash, elf_export_symbol, &state);
  EXPECT_FALSE(state.failed);
  EXPECT_NE(keep->dynsym_index, -1);
  EXPECT_EQ(drop->dynsym_index, -1);
  EXPECT_EQ(unused->dynsym_index, -1);

  // Without export-dynamic only symbols marked exported go in.
  params.export_dynamic = 0;
  // Neither marked nor plain2 matches a pattern of the script, so the exported flag alone makes
  // the difference between them.
  zem_elf_link_symbol *marked = define("marked", false);
  marked->exported = 1;
  zem_elf_link_symbol *plain = define("plain2", false);
  zem_link_hash_walk(params.hash, elf_export_symbol, &state);
  EXPECT_NE(marked->dynsym_index, -1);
  EXPECT_EQ(plain->dynsym_index, -1);
}

// ---- .vok.version_d ----

TEST_F(ElfVersionsTest, DefaultVersionWithoutScriptIs48Bytes) {
  params.default_symver = 1;
  ASSERT_TRUE(elf_lay_out_version_definitions(out_, &params, nullptr, 0));
  const std::vector<uint8_t> b = bytes(".vok.version_d");
  ASSERT_EQ(b.size(), 48u);
  // No soname is passed, so the base definition takes the name of the output file, memory.o.
  const uint32_t hash = zem_elf_sysv_hash("memory.o");
  // Base definition: version 1, flags base, index 1, one auxiliary at 40, next at 20.
  EXPECT_EQ(be16(&b[0]), 1);
  EXPECT_EQ(be16(&b[2]), 1);
  EXPECT_EQ(be16(&b[4]), 1);
  EXPECT_EQ(be16(&b[6]), 1);
  EXPECT_EQ(be32(&b[8]), hash);
  EXPECT_EQ(be32(&b[12]), 40u);
  EXPECT_EQ(be32(&b[16]), 20u);
  // The default version: index 2, shares the auxiliary entry, last.
  EXPECT_EQ(be16(&b[20]), 1);
  EXPECT_EQ(be16(&b[22]), 0);
  EXPECT_EQ(be16(&b[24]), 2);
  EXPECT_EQ(be16(&b[26]), 1);
  EXPECT_EQ(be32(&b[28]), hash);
  // Auxiliary offsets count from the start of their own definition: 20 + 20 reaches byte 40, the
  // same entry that the base reaches with 0 + 40.
  EXPECT_EQ(be32(&b[32]), 20u);
  EXPECT_EQ(be32(&b[36]), 0u);
  EXPECT_EQ(dynstr(be32(&b[40])), "memory.o");
  EXPECT_EQ(be32(&b[44]), 0u);

  // The second entry carries the number of definitions, 2, which must agree with verdef_count; the
  // first still holds 0 at this stage.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x6ffffffc, 0}, {0x6ffffffd, 2}};
  EXPECT_EQ(tags(), expected);
  EXPECT_EQ(zem_elf_data(out_)->verdef_count, 2u);
  zem_elf_link_symbol *base = find("memory.o");
  ASSERT_NE(base, nullptr);
  EXPECT_NE(base->dynsym_index, -1);
  EXPECT_TRUE(zem_is_abs_section(base->root.def_section));
}

TEST_F(ElfVersionsTest, DefaultVersionComesBeforeScriptNodes) {
  params.default_symver = 1;
  script_.node("V1", 1, {"foo"});
  params.version_info = script_.first();
  ASSERT_TRUE(elf_lay_out_version_definitions(out_, &params, nullptr, 0));
  const std::vector<uint8_t> b = bytes(".vok.version_d");
  // V1 adds 28 bytes, a 20-byte definition and an 8-byte auxiliary entry of its own.
  ASSERT_EQ(b.size(), 48u + 28u);
  // The distance counts from the default version at byte 20, so 20 + 28 lands on V1 at byte 48.
  EXPECT_EQ(be32(&b[36]), 28u);  // the default version now has a successor
  const uint8_t *v1 = &b[48];
  EXPECT_EQ(be16(v1 + 4), 3);  // script numbers move up by one
  EXPECT_EQ(be32(v1 + 16), 0u);
  EXPECT_EQ(dynstr(be32(v1 + 20)), "V1");
  EXPECT_EQ(zem_elf_data(out_)->verdef_count, 3u);
  // The index lookup has to apply the same shift as the layout: node index 1, plus one for the
  // base, plus one for the default version.
  EXPECT_EQ(elf_symbol_version_index(&params, find("V1")), 3);
}

TEST_F(ElfVersionsTest, ScriptNodesWithDependencyAndSoname) {
  lang_version_node *v1 = script_.node("V1", 1, {"foo"}, {"*"});
  script_.node("V2", 2, {"bar"}, {}, {v1});
  script_.node("V3", 3, {});  // no patterns and unused: weak
  params.version_info = script_.first();
  // The insertion here holds one reference to the string and the layout takes another, hence the
  // count of 2 below.
  const uint32_t soname = zem_elf_strtab_insert(table()->dynstr, "libv.so.1", true);
  ASSERT_TRUE(elf_lay_out_version_definitions(out_, &params, "libv.so.1", soname));
  EXPECT_EQ(zem_elf_strtab_ref_count(table()->dynstr, soname), 2u);

  const std::vector<uint8_t> b = bytes(".vok.version_d");
  // A definition takes 20 bytes plus 8 for each auxiliary entry. V2 has two, its own name and that
  // of V1, so it takes 36; the definitions therefore start at 0, 28, 56 and 92.
  ASSERT_EQ(b.size(), 28u + 28u + 36u + 28u);
  struct Def {
    uint32_t at;
    uint16_t flags, index, count;
    const char *hash_of;
    // Distance in bytes from this definition to the following one, or 0 in the last.
    uint32_t next;
    std::vector<const char *> names;  // auxiliary entries, in order
  };
  const Def defs[] = {
      {0, 1, 1, 1, "libv.so.1", 28, {"libv.so.1"}},
      {28, 0, 2, 1, "V1", 28, {"V1"}},
      {56, 0, 3, 2, "V2", 36, {"V2", "V1"}},
      {92, 2, 4, 1, "V3", 0, {"V3"}},
  };
  for (const Def &d : defs) {
    SCOPED_TRACE(d.hash_of);
    const uint8_t *p = &b[d.at];
    EXPECT_EQ(be16(p), 1);
    EXPECT_EQ(be16(p + 2), d.flags);
    EXPECT_EQ(be16(p + 4), d.index);
    EXPECT_EQ(be16(p + 6), d.count);
    EXPECT_EQ(be32(p + 8), zem_elf_sysv_hash(d.hash_of));
    // Unlike the shared entry of the default version, the auxiliary entries here directly follow
    // their own definition.
    EXPECT_EQ(be32(p + 12), 20u);
    EXPECT_EQ(be32(p + 16), d.next);
    for (size_t i = 0; i < d.names.size(); ++i) {
      const uint8_t *a = p + 20 + 8 * i;
      EXPECT_EQ(dynstr(be32(a)), d.names[i]);
      // For V2 the first entry gives 8, the step to the entry for V1, and the second gives 0 to
      // end the chain.
      EXPECT_EQ(be32(a + 4), i + 1 < d.names.size() ? 8u : 0u);
    }
  }
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x6ffffffc, 0}, {0x6ffffffd, 4}};
  EXPECT_EQ(tags(), expected);
  // Each node stands as an absolute dynamic symbol carrying its version.
  zem_elf_link_symbol *h = find("V2");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->dynsym_index, -1);
  EXPECT_EQ(elf_symbol_version_index(&params, h), 3);
  // The node and its symbol share one string table entry, replacing the -1 that Script stored.
  EXPECT_EQ(v1->name_string_index, static_cast<int64_t>(find("V1")->dynstr_offset));
}

// An anonymous node names no version, so the section is excluded, no tags are added and the count
// stays at zero.
TEST_F(ElfVersionsTest, AnonymousScriptAloneDefinesNothing) {
  script_.node("", 0, {"foo"}, {"*"});
  params.version_info = script_.first();
  ASSERT_TRUE(elf_lay_out_version_definitions(out_, &params, nullptr, 0));
  EXPECT_NE(section(".vok.version_d")->flags & ZEM_SEC_EXCLUDE, 0u);
  EXPECT_TRUE(tags().empty());
  EXPECT_EQ(zem_elf_data(out_)->verdef_count, 0u);
}

// ---- .vok.version_r ----

class ElfVersionNeedsTest : public ElfVersionsTest {
 protected:
  void SetUp() override {
    ElfVersionsTest::SetUp();
    library_ = object("lib.s", ".data\n.long 0\n");
    ASSERT_NE(library_, nullptr);
    zem_elf_set_needed_name(library_, "libx.so.1");
    for (auto [def, name] : {std::pair{&x1_, "X_1"}, std::pair{&x2_, "X_2"}}) {
      *def = zem_elf_verdef{};
      def->owner = library_;
      def->name = name;
    }
    // A nonzero flag on one of the two versions shows whether flags are carried over to the
    // matching auxiliary entry.
    x2_.vd_flags = 2;
  }
  // A symbol that only the library defines, with its version.
  zem_elf_link_symbol *imported(const char *name, zem_elf_verdef *version) {
    zem_elf_link_symbol *h = zem_elf_sym(zem_link_hash_lookup(params.hash, name, true, true, false));
    h->root.type = ZEM_LINK_DEFINED;
    h->root.def_section = &zem_abs_section;
    // Setting this without defined_by_object is what separates an import from the symbols made by
    // define.
    h->defined_by_shared = 1;
    h->version_link = version;
    EXPECT_TRUE(zem_elf_enter_dynamic_symbol(&params, h));
    return h;
  }

  zem_file *library_ = nullptr;
  // Symbols point straight at these records. SetUp clears them, so a number stored in exported_ref
  // does not survive into the next pass of a test that repeats SetUp.
  zem_elf_verdef x1_, x2_;
};

TEST_F(ElfVersionNeedsTest, OneAuxiliaryPerVersionNumberedAfterTheDefinitions) {
  zem_elf_link_symbol *a = imported("a", &x1_);
  zem_elf_link_symbol *b = imported("b", &x1_);
  zem_elf_link_symbol *c = imported("c", &x2_);
  zem_elf_data(out_)->verdef_count = 3;  // as if the output defined three versions
  ASSERT_TRUE(elf_lay_out_version_references(out_, &params));

  // Numbers start at the definitions count and go in order of discovery.
  EXPECT_EQ(std::min(x1_.exported_ref, x2_.exported_ref), 3u);
  EXPECT_EQ(std::max(x1_.exported_ref, x2_.exported_ref), 4u);
  EXPECT_EQ(elf_symbol_version_index(&params, a), x1_.exported_ref + 1);
  EXPECT_EQ(elf_symbol_version_index(&params, b), x1_.exported_ref + 1);
  EXPECT_EQ(elf_symbol_version_index(&params, c), x2_.exported_ref + 1);

  const std::vector<uint8_t> bytes_r = bytes(".vok.version_r");
  // One 16-byte record for the library and one 16-byte entry per version. There are three symbols
  // but two versions, because a and b share X_1.
  ASSERT_EQ(bytes_r.size(), 16u + 2 * 16u);
  const uint8_t *n = bytes_r.data();
  EXPECT_EQ(be16(n), 1);
  EXPECT_EQ(be16(n + 2), 2);
  EXPECT_EQ(dynstr(be32(n + 4)), "libx.so.1");
  EXPECT_EQ(be32(n + 8), 16u);
  EXPECT_EQ(be32(n + 12), 0u);
  // Keyed by name because the two entries may come in either order.
  std::map<std::string, std::pair<uint16_t, uint16_t>> aux;  // name -> {flags, other}
  for (int i = 0; i < 2; ++i) {
    const uint8_t *p = n + 16 + 16 * i;
    const std::string name = dynstr(be32(p + 8));
    EXPECT_EQ(be32(p), zem_elf_sysv_hash(name.c_str()));
    EXPECT_EQ(be32(p + 12), i == 0 ? 16u : 0u);
    aux[name] = {be16(p + 4), be16(p + 6)};
  }
  EXPECT_EQ(aux["X_1"], (std::pair<uint16_t, uint16_t>{0, x1_.exported_ref + 1}));
  EXPECT_EQ(aux["X_2"], (std::pair<uint16_t, uint16_t>{2, x2_.exported_ref + 1}));

  // The last value counts libraries, not versions: one library is referenced, though it has two
  // auxiliary entries.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x6ffffffe, 0}, {0x6fffffff, 1}};
  EXPECT_EQ(tags(), expected);
  EXPECT_EQ(zem_elf_data(out_)->verneed_count, 1u);
  EXPECT_EQ(section(".vok.version")->flags & ZEM_SEC_EXCLUDE, 0u);
}

TEST_F(ElfVersionNeedsTest, LibrariesNotReferencedDirectlyNeedNothing) {
  for (uint32_t klass : {ZEM_ELF_CLASS_AS_NEEDED, ZEM_ELF_CLASS_FROM_NEEDED, ZEM_ELF_CLASS_NO_NEEDED_ENTRY}) {
    SCOPED_TRACE(klass);
    // Excluded sections and assigned numbers would carry over from one class to the next, so each
    // class starts with a new link and a new library_.
    TearDown();
    SetUp();
    zem_elf_set_library_class(library_, klass);
    zem_elf_link_symbol *a = imported("a", &x1_);
    ASSERT_TRUE(elf_lay_out_version_references(out_, &params));
    EXPECT_NE(section(".vok.version_r")->flags & ZEM_SEC_EXCLUDE, 0u);
    // With neither definitions nor references there are no versions to record per symbol, so this
    // section is dropped as well.
    EXPECT_NE(section(".vok.version")->flags & ZEM_SEC_EXCLUDE, 0u);
    EXPECT_TRUE(tags().empty());
    // The symbol still links to a library version, but that version received no number, so the
    // index is 0.
    EXPECT_EQ(elf_symbol_version_index(&params, a), 0);
  }
}


// ---- a versioned definition in another loaded library ----

class ElfVersionedDefinitionTest : public ElfLinkTest {
 protected:
  // A library made by the peer linker: foo@V1 (hidden, index 2), bar@V2
  // (hidden, index 3) and baz@@V1 (visible, index 2); and a library that
  // refers to them.
  void SetUp() override {
    ElfLinkTest::SetUp();
    // A skip inside SetUp also keeps the test body from running, so the bodies may rely on both
    // libraries being open.
    if (!testkit::have_tool("ld.lld-19")) GTEST_SKIP() << "ld.lld-19 not installed";
    testkit::write_file(dir_ / "d.s",
                        ".text\n.globl foo_v1, bar_v2, baz\nfoo_v1: blr\nbar_v2: blr\nbaz: blr\n"
                        ".symver foo_v1, foo@V1\n.symver bar_v2, bar@V2\n");
    // The local pattern *_v* hides the helper labels foo_v1 and bar_v2, leaving their versioned
    // names. V1 comes first and gets index 2, and V2 gets 3.
    testkit::write_file(dir_ / "d.map", "V1 { global: baz; local: *_v*; };\nV2 { } V1;\n");
    testkit::write_file(dir_ / "r.s", ".text\n.globl r\nr: bl foo\n");
    for (const char *name : {"d", "r"}) {
      const std::string base = (dir_ / name).string();
      const auto compiled = testkit::compile(base + ".s", "powerpc-linux-gnu", {"-fPIC"});
      std::vector<std::string> argv = {"ld.lld-19", "-shared", compiled.string(), "-o", base + ".so"};
      // Only d is linked with the version script; r has no versions of its own and merely refers
      // to foo.
      if (std::string(name) == "d") argv.push_back("--version-script=" + base + ".map");
      testkit::CommandResult r = testkit::run(argv);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    defining_ = open((dir_ / "d.so").string());
    referring_ = open((dir_ / "r.so").string());
    ASSERT_NE(defining_, nullptr);
    ASSERT_NE(referring_, nullptr);
    // The check considers undefined references only from a library of this kind, so this is the
    // starting point that one test later clears.
    zem_elf_set_library_class(referring_, ZEM_ELF_CLASS_FROM_NEEDED);
    loaded_[0] = zem_loaded_entry{&loaded_[1], defining_};
    loaded_[1] = zem_loaded_entry{nullptr, referring_};
    table()->loaded_list = loaded_;
  }
  // Creates an unresolved reference and records which file made it; the check reads the library
  // class from that file.
  zem_elf_link_symbol *undefined(const char *name, zem_file *referrer) {
    zem_elf_link_symbol *h = zem_elf_sym(zem_link_hash_lookup(params.hash, name, true, true, false));
    h->root.type = ZEM_LINK_UNDEFINED;
    h->root.undef_owner = referrer;
    return h;
  }

  zem_file *defining_ = nullptr;
  zem_file *referring_ = nullptr;
  zem_loaded_entry loaded_[2];
};

// The hidden foo@V1 has index 2, the first after the base, and is accepted. The hidden bar@V2 has
// index 3 and is refused, as is a name that d.so lacks.
TEST_F(ElfVersionedDefinitionTest, OnlyTheBaseOrFirstVersionSatisfiesAReference) {
  EXPECT_TRUE(elf_link_check_versioned_symbol(&params, undefined("foo", referring_)));
  EXPECT_FALSE(elf_link_check_versioned_symbol(&params, undefined("bar", referring_)));
  EXPECT_FALSE(elf_link_check_versioned_symbol(&params, undefined("nowhere", referring_)));
  // Only references made by libraries loaded for another library's needs count.
  zem_elf_set_library_class(referring_, 0);
  EXPECT_FALSE(elf_link_check_versioned_symbol(&params, undefined("foo", referring_)));
  // A definition made local may match a visible version.
  zem_elf_link_symbol *local = zem_elf_sym(zem_link_hash_lookup(params.hash, "baz", true, true, false));
  local->root.type = ZEM_LINK_DEFINED;
  // Placing the definition in the other library means that a match for baz has to come from d.so.
  // The class of referring_ is still 0 here, so it does not matter for a local definition.
  local->root.def_section = referring_->first_section;
  local->defined_by_object = 1;
  local->made_local = 1;
  EXPECT_TRUE(elf_link_check_versioned_symbol(&params, local));
}

// A default version such as baz@@V1 should already have resolved the reference, so finding it
// still undefined ends the process with status 1. EXPECT_EXIT runs the call in a child process,
// which keeps the test itself alive.
TEST_F(ElfVersionedDefinitionTest, VisibleVersionForAnUndefinedSymbolIsAnInternalError) {
  zem_elf_link_symbol *h = undefined("baz", referring_);
  // The fixture's error handler keeps messages in memory: only the status shows.
  EXPECT_EXIT(elf_link_check_versioned_symbol(&params, h), ::testing::ExitedWithCode(1), "");
}


TEST_F(ElfVersionedDefinitionTest, VersionTableBeyondTheFileAnswersNo) {
  // The version-symbol table's size runs far past the end of the file.
  std::string image = testkit::read_file(dir_ / "d.so");
  // Reads a big-endian number of the given width straight from the file image.
  auto be = [&](size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(image[at + i]);
    return v;
  };
  const uint32_t shoff = be(32, 4), entsize = be(46, 2), count = be(48, 2);
  bool patched = false;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t header = shoff + size_t{i} * entsize;
    if (be(header + 4, 4) != 0x6fffffff) continue;
    // The length is given explicitly so that exactly four bytes replace the size field and every
    // later offset in the image stays as it was.
    image.replace(header + 20, 4, std::string("\x7f\xff\xff\xf0", 4));
    patched = true;
  }
  // An unpatched copy would behave like d.so, for which this same reference is accepted, so the
  // change must be known to have happened.
  ASSERT_TRUE(patched);
  testkit::write_file(dir_ / "bad.so", image);
  zem_file *bad = open((dir_ / "bad.so").string());
  ASSERT_NE(bad, nullptr);
  // The damaged copy takes the place of d.so in the loaded list, leaving it as the only library
  // there that could define foo.
  loaded_[0].file = bad;
  EXPECT_FALSE(elf_link_check_versioned_symbol(&params, undefined("foo", referring_)));
}

}  // namespace
}  // namespace elflinktest
