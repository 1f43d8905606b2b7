// Walking the sections of an input with many of them, where the walkers
// look sections up by the first characters of their names: every pattern
// list must select exactly the sections, in exactly the order, that
// matching every section against every pattern gives.
#include <gtest/gtest.h>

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

}  // namespace
