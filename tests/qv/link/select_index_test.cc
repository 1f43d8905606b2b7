// Walking the sections of an input with many of them, where the walkers
// look sections up by the first characters of their names: every pattern
// list must select exactly the sections, in exactly the order, that
// matching every section against every pattern gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qv/link/select.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvlang_builders.h"
#include "script_fixture.h"
#include "support/checked_alloc.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/core/zem.h"

namespace {

// Names that share or miss four-character starts, shorter names, a
// duplicate, and characters that are special in patterns.
const char *const kNames[] = {
    ".text",          ".text.a",         ".text.b",          ".tex",
    ".te",            ".t",              ".text.unlikely",   ".text.x_unlikely",
    ".text.unlikely.y", ".data",         ".data.rel",        ".data.rel.ro",
    ".rodata",        ".rodata.str1.1",  ".init",            ".init",
    ".fini",          ".bss",            ".sbss",            ".sdata",
    ".gnu.linkonce.t.foo", ".gnu.linkonce.r.bar", "\\weird", "*star",
    ".text*lit",      ".ctors",          ".ctors.00100",     ".eh_frame",
    ".gcc_except_table.x", ".stab",      ".stabstr",         ".comment",
    "abc",            "abcd",            "abcde",            ".note.GNU-stack",
    ".text.c",        ".data.z",
    // Names that share their first eight characters or end before them.
    ".text.hot",      ".text.hot.a",     ".text.ho",         ".text.hou",
    ".text._Z1a",     ".text._Z2b",      ".textxyz9",        ".text.h",
};

void note(lang_wildcard_node *, lang_wildcard_spec *spec, zem_section_record *s,
          lang_section_flag_filter *, lang_input_node *, void *data) {
  auto *seen = static_cast<std::vector<std::string> *>(data);
  seen->push_back(std::string(spec != nullptr ? spec->name : "-") + " " + s->name);
}

TEST(SelectIndex, IndexedWalksSelectWhatAFullScanSelects) {
  scripttest::reset();
  zem_file *file = _zem_new_handle();
  file->file_name = checked_strdup("big.o");
  file->target = zem_lookup_target("binary");
  file->kind = ZEM_KIND_OBJECT;
  for (const char *name : kNames) zem_add_section_with_flags(file, name, ZEM_SEC_ALLOC);
  ASSERT_GE(file->section_count, 32u);
  auto *node = lang_node_new<lang_input_node>();
  node->kind = LANG_INPUT_FILE;
  node->file_name = node->sym_name = file->file_name;
  node->file = file;
  node->real = 1;
  lang_loaded_chain = node;

  const std::vector<std::vector<const char *>> cases = {
      {".text", ".text.*"},
      {".text.unlikely", ".text.*_unlikely", ".text.unlikely.*"},
      {".t*"},
      {".init"},
      {".fini"},
      {".tex", ".te", ".t"},
      {"abc", "abcd*"},
      // An escaped character after four literal ones (a general walk: the
      // second pattern is not a plain prefix).
      {".tex\\t*", ".text.*_unlikely"},
      {"\\weird", "\\\\weird"},
      {".data", ".data.rel", ".rodata*", ".bss"},
      {".text*", ".data.*", ".gnu.linkonce.t.*", ".ctors.*"},
      {"*"},
      {".sbss", ".sdata", ".stab", ".stabstr", ".comment"},
      {".text.a", ".text.a"},
      // Literal starts of four to eight characters and more, and patterns
      // whose sections overlap.
      {".text.hot", ".text.hot.*"},
      {".text.ho*"},
      {".text.h*", ".text.hot*", ".text.*"},
      {".text._Z*", ".text.*"},
      {".textxyz9", ".text.ho", ".text.h"},
      {".text.hou", ".text.hot.a"},
      {".tex*", ".text._Z2*"},
      // Keys that settle a match (names of fewer than eight characters,
      // prefixes of at most eight) beside keys that leave it to the name,
      // in the specialised walkers and in the general one.
      {".text.ho", ".data", ".text.hot*", ".rodata.*"},
      {".text.h", ".text.ho*"},
      {".text.h", ".text.ho*", ".text.hou"},
      {".text.ho", ".text.hou", ".text.*"},
  };
  for (const auto &patterns : cases) {
    std::string label;
    for (const char *p : patterns) label += std::string(p) + " ";
    SCOPED_TRACE(label);
    lang_wildcard_spec *list = nullptr;  // the builder takes them newest first
    for (const char *p : patterns) {
      auto *spec = static_cast<lang_wildcard_spec *>(lang_text_alloc(sizeof(lang_wildcard_spec)));
      *spec = lang_wildcard_spec{};
      spec->name = p;
      spec->next = list;
      list = spec;
    }
    lang_build_wildcard_statement(nullptr, list, false);
    lang_node *last = lang_current_list->head;
    while (last->next != nullptr) last = last->next;
    auto *w = static_cast<lang_wildcard_node *>(last);

    std::vector<std::string> expected;
    for (zem_section_record *s = file->first_section; s != nullptr; s = s->next)
      for (const char *p : patterns)
        if (lang_name_match(p, s->name) == 0) expected.push_back(std::string(p) + " " + s->name);
    std::vector<std::string> seen;
    lang_walk_wildcard(w, note, &seen);
    EXPECT_EQ(seen, expected);
  }

  // A section added after the walks is found by the next one.
  zem_add_section_with_flags(file, ".text.late", ZEM_SEC_ALLOC);
  lang_wildcard_spec late{};
  late.name = ".text.l*";
  lang_build_wildcard_statement(nullptr, &late, false);
  lang_node *last = lang_current_list->head;
  while (last->next != nullptr) last = last->next;
  std::vector<std::string> seen;
  lang_walk_wildcard(static_cast<lang_wildcard_node *>(last), note, &seen);
  EXPECT_EQ(seen, std::vector<std::string>{".text.l* .text.late"});

  lang_loaded_chain = nullptr;
  _zem_free_handle(file);
}


// The walk index made for the mapping pass takes each input's keys from the
// input's own index when there is one: an input indexed by an earlier walk,
// one indexed anew, and one too small for an index all stay selectable, and
// the sections handed out in order are those of the input as it is now.
TEST(SelectIndex, WalkIndexAndIndexedSectionsFollowTheInputs) {
  scripttest::reset();
  auto make_file = [](const char *file_name, std::vector<const char *> names) {
    zem_file *file = _zem_new_handle();
    file->file_name = checked_strdup(file_name);
    file->target = zem_lookup_target("binary");
    file->kind = ZEM_KIND_OBJECT;
    for (const char *name : names) zem_add_section_with_flags(file, name, ZEM_SEC_ALLOC);
    auto *node = lang_node_new<lang_input_node>();
    node->kind = LANG_INPUT_FILE;
    node->file_name = node->sym_name = file->file_name;
    node->file = file;
    node->real = 1;
    return node;
  };
  std::vector<const char *> many(std::begin(kNames), std::end(kNames));
  lang_input_node *first = make_file("first.o", many);
  lang_input_node *second = make_file("second.o", many);
  lang_input_node *small = make_file("small.o", {".text.s", ".data"});
  first->next_loaded = second;
  second->next_loaded = small;
  lang_loaded_chain = first;

  auto walk = [](const char *pattern) {
    lang_wildcard_spec *spec =
        static_cast<lang_wildcard_spec *>(lang_text_alloc(sizeof(lang_wildcard_spec)));
    *spec = lang_wildcard_spec{};
    spec->name = pattern;
    lang_build_wildcard_statement(nullptr, spec, false);
    lang_node *last = lang_current_list->head;
    while (last->next != nullptr) last = last->next;
    std::vector<std::string> seen;
    lang_walk_wildcard(static_cast<lang_wildcard_node *>(last), note, &seen);
    return seen;
  };
  auto in_order = [](lang_input_node *input) {
    std::vector<zem_section_record *> records;
    for (zem_section_record *s = input->file->first_section; s != nullptr; s = s->next)
      records.push_back(s);
    return records;
  };

  // Only the first input has its own index before the mapping pass.
  uint32_t count = 0;
  zem_section_record *const *sections = lang_indexed_sections(first, &count);
  ASSERT_NE(sections, nullptr);
  EXPECT_EQ(std::vector<zem_section_record *>(sections, sections + count), in_order(first));
  EXPECT_EQ(lang_indexed_sections(small, &count), nullptr);

  lang_begin_indexed_walks();
  EXPECT_EQ(walk(".init"), (std::vector<std::string>{".init .init", ".init .init"}));
  EXPECT_EQ(walk(".text.[as]"),
            (std::vector<std::string>{".text.[as] .text.a", ".text.[as] .text.a",
                                      ".text.[as] .text.s"}));
  EXPECT_EQ(walk("abcde"), (std::vector<std::string>{"abcde abcde", "abcde abcde"}));
  lang_end_indexed_walks();

  // A section added later: the index is made again, with it at its place.
  zem_add_section_with_flags(second->file, ".zzzz", ZEM_SEC_ALLOC);
  sections = lang_indexed_sections(second, &count);
  ASSERT_NE(sections, nullptr);
  EXPECT_EQ(std::vector<zem_section_record *>(sections, sections + count), in_order(second));
  lang_begin_indexed_walks();
  EXPECT_EQ(walk(".zzzz"), std::vector<std::string>{".zzzz .zzzz"});
  lang_end_indexed_walks();

  lang_loaded_chain = nullptr;
  for (lang_input_node *n : {first, second, small}) _zem_free_handle(n->file);
}

}  // namespace
