// Version scripts and dynamic lists: nodes, checks and matching.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qv/msg/config.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvversion.h"
#include "script_fixture.h"
#include "zem/core/zem.h"

namespace {

// Parses a version script and returns what it reported.
std::string version_script(const std::string &text) {
  // The reset comes before the capture, so the returned text holds only what the parse itself
  // prints. The nodes stay in place after the return, and callers read them through
  // lang_version_nodes until the next reset.
  scripttest::reset();
  testing::internal::CaptureStderr();
  scripttest::parse(text, SCRIPT_INPUT_VERSION, "vers.map");
  return testing::internal::GetCapturedStderr();
}

// Passing nullptr as the previous match starts the search at the beginning, so this gives the text
// of the first pattern that matches, or null when none does.
const char *match(lang_version_pattern_head &head, const char *symbol) {
  lang_version_pattern *p = lang_version_match(&head, nullptr, symbol);
  return p != nullptr ? p->pattern : nullptr;
}

TEST(VersionScript, NodesIndicesAndDependencies) {
  // V9 is never defined. That is reported, but the parse goes on: V3 is still built and keeps its
  // dependency entry with a null node, so code that follows dependencies has to expect null there.
  EXPECT_EQ(version_script(R"(
V1 { global: a; b*; local: *; };
V2 { c; } V1;
V3 { } V9;
)"),
            "qv: unable to find version dependency `V9'\n");
  lang_version_node *v1 = lang_version_nodes();
  ASSERT_NE(v1, nullptr);
  EXPECT_STREQ(v1->name, "V1");
  // Named nodes are numbered from 1 in script order; index 0 belongs to the anonymous node.
  EXPECT_EQ(v1->index, 1u);
  lang_version_node *v2 = v1->next;
  EXPECT_EQ(v2->index, 2u);
  ASSERT_NE(v2->dependencies, nullptr);
  EXPECT_EQ(v2->dependencies->node, v1);
  EXPECT_EQ(v2->next->dependencies->node, nullptr);
  EXPECT_EQ(qv_link_params.version_info, v1);
  EXPECT_STREQ(match(v1->globals, "a"), "a");
  EXPECT_STREQ(match(v1->globals, "bee"), "b*");
  EXPECT_EQ(match(v1->globals, "c"), nullptr);
  EXPECT_STREQ(match(v1->locals, "anything"), "*");
  EXPECT_FALSE(qv_settings.make_executable);
}

TEST(VersionScript, LiteralAndWildcardPatterns) {
  // The raw string hands the backslash to the parser unchanged. Both the escaped star in f\*o and
  // the quoted "*" lose their wildcard meaning and are stored as literals, while a* and ab* stay
  // wildcards.
  version_script(R"({ global: f\*o; "*"; a*; ab*; plain; plain; }; )");
  lang_version_node *node = lang_version_nodes();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->index, 0u);
  lang_version_pattern_head &g = node->globals;
  EXPECT_STREQ(match(g, "f*o"), "f*o");
  // With a live star, f*o would accept fxo, and the bare star would accept any name at all. The
  // two null results prove that escape and quotes are honoured.
  EXPECT_EQ(match(g, "fxo"), nullptr);
  EXPECT_STREQ(match(g, "*"), "*");
  EXPECT_EQ(match(g, "other"), nullptr);
  // Newest first: ab* is tried before a*.
  EXPECT_STREQ(match(g, "abc"), "ab*");
  EXPECT_STREQ(match(g, "axe"), "a*");
  // The repeated literal is kept once; literals come before wildcards.
  int plain = 0;
  // Each comparison adds 0 or 1, so the sum is the number of entries whose text is plain.
  for (lang_version_pattern *p = g.list; p != nullptr; p = p->next)
    plain += std::string(p->pattern) == "plain";
  EXPECT_EQ(plain, 1);
  EXPECT_TRUE(g.list->literal);
  // Further matches continue after the previous one.
  lang_version_pattern *first = lang_version_match(&g, nullptr, "abc");
  // The earlier result is passed back as the place to resume from: abc first gives ab*, and the
  // search after it gives a*.
  lang_version_pattern *second = lang_version_match(&g, first, "abc");
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->pattern, "a*");
}

// A pattern text may not be global in one node and local in another, and this holds for wildcard
// text such as x* too. Two global uses of the same text are accepted without a report.
TEST(VersionScript, Conflicts) {
  struct Case {
    const char *script;
    const char *report;
  } cases[] = {
      {"A { global: x; }; B { local: x; };", "qv: duplicate expression `x' in version information\n"},
      {"A { global: x*; }; B { local: x*; };", "qv: duplicate expression `x*' in version information\n"},
      {"A { global: x; }; B { global: x; };", ""},
      {"A { global: x; }; A { global: y; };", "qv: duplicate version tag `A'\n"},
      {"{ global: x; }; B { global: y; };",
       "qv: anonymous version tag cannot be combined with other version tags\n"},
      {"A { extern \"Fortran\" { x; }; };", "qv: unknown language `Fortran' in version information\n"},
  };
  // Every call of version_script starts from a reset, so a tag such as A in one case can't count
  // as a duplicate in the next.
  for (const Case &c : cases) EXPECT_EQ(version_script(c.script), c.report) << c.script;
  // The anonymous node is dropped.
  version_script("B { global: y; }; { global: x; };");
  EXPECT_EQ(lang_version_nodes()->next, nullptr);
}

TEST(VersionScript, LanguageBlocks) {
  // The head's language mask is the union over its patterns, while each pattern carries just one
  // language. Language names are accepted in either case, as "c++" and "JAVA" show, and c_sym
  // after the blocks is back to plain C.
  version_script(R"(V { global: extern "c++" { ns::f; "ns::g"; }; extern "JAVA" { j*; }; c_sym; }; )");
  lang_version_pattern_head &g = lang_version_nodes()->globals;
  EXPECT_EQ(g.languages, LANG_VERSION_C | LANG_VERSION_CPLUSPLUS | LANG_VERSION_JAVA);
  for (lang_version_pattern *p = g.list; p != nullptr; p = p->next) {
    std::string text = p->pattern;
    uint32_t expected = text == "c_sym" ? LANG_VERSION_C : text == "j*" ? LANG_VERSION_JAVA : LANG_VERSION_CPLUSPLUS;
    EXPECT_EQ(p->language, expected) << text;
  }
  EXPECT_STREQ(match(g, "c_sym"), "c_sym");
  EXPECT_STREQ(match(g, "java_thing"), "j*");
  // A C++ pattern has to match the whole qualified name, so the last component of ns::f is not
  // enough.
  EXPECT_EQ(match(g, "f"), nullptr);
  // The mangled name can match ns::f only after demangling, so the last check needs a working
  // demangler. GTEST_SKIP leaves the test at once, before that check.
  char *demangled = zem_demangle_symbol(nullptr, "_ZN2ns1fE", 3);
  if (demangled == nullptr) GTEST_SKIP() << "no C++ demangler yet";
  std::free(demangled);
  EXPECT_STREQ(match(g, "_ZN2ns1fE"), "ns::f");
}

TEST(DynamicList, PatternsAccumulate) {
  scripttest::reset();
  // There is no reset between the two parses, so both files add to the same list.
  scripttest::parse("{ foo; bar*; };", SCRIPT_INPUT_DYNAMIC_LIST, "dyn.list");
  scripttest::parse("{ baz; };", SCRIPT_INPUT_DYNAMIC_LIST, "dyn2.list");
  lang_dynamic_list_add_typeinfo();
  lang_dynamic_list *list = lang_dynamic_list_get();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(qv_link_params.dynamic_list, list);
  std::string texts;
  for (lang_version_pattern *p = list->head.list; p != nullptr; p = p->next) texts += std::string(p->pattern) + ";";
  // Each addition goes to the front: baz from the second file precedes bar* and foo from the
  // first, and the typeinfo patterns, added last, lead the list.
  EXPECT_EQ(texts, "typeinfo for*;typeinfo name for*;baz;bar*;foo;");
  // The raw order is checked before this call and the matching after it. A dynamic list is
  // finalized explicitly here before its first lookup.
  lang_version_head_finalize(&list->head);
  EXPECT_STREQ(match(list->head, "baz"), "baz");
  EXPECT_STREQ(match(list->head, "barn"), "bar*");
  EXPECT_EQ(match(list->head, "qux"), nullptr);
}

}  // namespace
