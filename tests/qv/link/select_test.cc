// Section selection rules that do not need a link: name matching, the
// archive:member form, init-priority keys and the SORT orders.
#include <gtest/gtest.h>

#include <cstring>

#include <iterator>
#include <string>
#include <vector>

#include "qv/link/select.h"
#include "qv/msg/config.h"
#include "qv/script/qvlang_builders.h"
#include "script_fixture.h"
#include "support/checked_alloc.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/core/zem.h"

namespace {

// Fields other than the name and alignment stay zero, which is enough for comparing bare records
// that belong to no file. The name pointer is stored as given, so callers pass string literals.
zem_section_record section(const char *name, uint32_t alignment_power = 0) {
  zem_section_record s{};
  s.name = name;
  s.alignment_power = alignment_power;
  return s;
}

// Reduces a comparison result to -1, 0 or 1. The size of what strcmp returns is unspecified, so
// two results that agree on the order can be compared only by sign.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(Select, NameMatch) {
  struct Case {
    const char *pattern;
    const char *name;
    bool matches;
  } cases[] = {
      {".text", ".text", true},       {".text", ".text.x", false},
      {".text*", ".text.x", true},    {"*", ".anything", true},
      {".te?t", ".text", true},       {".t[ae]xt", ".taxt", true},
      {"*/crt0.o", "/lib/crt0.o", true},  // '/' and a leading '.' are ordinary
      {"*crtend.o", "crtend.o", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(lang_name_match(c.pattern, c.name) == 0, c.matches) << c.pattern << " " << c.name;
}

TEST(Select, ArchiveMemberPatterns) {
  qv_link_params.path_separator = ':';
  EXPECT_TRUE(lang_is_archive_member_pattern("libc.a:printf.o"));
  EXPECT_TRUE(lang_is_archive_member_pattern(":foo.o"));
  EXPECT_TRUE(lang_is_archive_member_pattern("libc.a:"));
  // A drive letter is part of a path, not an archive name.
  EXPECT_FALSE(lang_is_archive_member_pattern("c:/lib/x.o"));
  // The colon after the drive letter is passed over; the second one, after x.a, makes this an
  // archive pattern.
  EXPECT_TRUE(lang_is_archive_member_pattern("c:/lib/x.a:y.o"));
  EXPECT_FALSE(lang_is_archive_member_pattern("plain.o"));
}

TEST(Select, InitPriority) {
  struct Case {
    const char *name;
    uint32_t key;
  } cases[] = {
      {".init_array.00100", 100}, {".fini_array.7", 7},   {".ctors.00100", 65435},
      {".dtors.65535", 0},        {".ctors.1x", 0},       {".ctors.", 0},
      {".init_array", 0},         {".text.00100", 0},     {".init_array.12a", 0},
  };
  // For .ctors and .dtors the key is 65535 minus the number, so 00100 gives 65435 and 65535 gives
  // 0; for .init_array and .fini_array it is the number itself. A missing or malformed number, or
  // another section name, also gives 0.
  for (const Case &c : cases) EXPECT_EQ(lang_init_priority(c.name), c.key) << c.name;
}

TEST(Select, SortOrders) {
  zem_section_record a = section(".data.a", 2), b = section(".data.b", 4),
                     a8 = section(".data.a", 3);
  EXPECT_LT(compare_section(LANG_SORT_BY_NAME, &a, &b), 0);
  // Larger alignment first.
  EXPECT_GT(compare_section(LANG_SORT_BY_ALIGNMENT, &a, &b), 0);
  // Equal names leave the decision to the alignment, and power 3 goes before power 2.
  EXPECT_GT(compare_section(LANG_SORT_BY_NAME_ALIGNMENT, &a, &a8), 0);
  // The names differ, so .data.a comes first although .data.b has the larger alignment.
  EXPECT_LT(compare_section(LANG_SORT_BY_NAME_ALIGNMENT, &a8, &b), 0);
  EXPECT_LT(compare_section(LANG_SORT_BY_ALIGNMENT_NAME, &b, &a8), 0);
  zem_section_record same_align_a = section(".x.a", 2), same_align_b = section(".x.b", 2);
  EXPECT_LT(compare_section(LANG_SORT_BY_ALIGNMENT_NAME, &same_align_a, &same_align_b), 0);

  // .ctors.00100 has key 65435 and goes after .ctors.00200 (key 65335);
  // without keys on both sides the names decide.
  zem_section_record c100 = section(".ctors.00100"), c200 = section(".ctors.00200"),
                     bad = section(".ctors.1x");
  EXPECT_GT(sign(compare_section(LANG_SORT_BY_INIT_PRIORITY, &c100, &c200)), 0);
  // The malformed name has key 0, so the names are compared as text: '1' sorts after '0' and the
  // sign is positive.
  EXPECT_EQ(sign(compare_section(LANG_SORT_BY_INIT_PRIORITY, &bad, &c100)),
            sign(std::strcmp(".ctors.1x", ".ctors.00100")));
}

}  // namespace

// ---- walking the loaded inputs ----

namespace {

// The object gets a single .text section, so a walk that selects .text once reports the file once.
// The caller frees the handle.
zem_file *handle(const char *name, zem_file *archive = nullptr) {
  zem_file *f = _zem_new_handle();
  f->file_name = checked_strdup(name);
  f->target = zem_lookup_target("binary");
  f->kind = ZEM_KIND_OBJECT;
  f->containing_archive = archive;
  zem_add_section_with_flags(f, ".text", ZEM_SEC_ALLOC | ZEM_SEC_HAS_CONTENTS);
  return f;
}

void note_input(lang_wildcard_node *, lang_wildcard_spec *, zem_section_record *s,
                lang_section_flag_filter *, lang_input_node *, void *data) {
  auto *seen = static_cast<std::string *>(data);
  if (!seen->empty()) *seen += ' ';
  if (s->owner->containing_archive != nullptr)
    *seen += std::string(s->owner->containing_archive->file_name) + ":";
  *seen += s->owner->file_name;
}

// Built from the last name to the first, since each new cell goes before the list made so far. The
// result keeps the order of the arguments, and an empty list gives null.
lang_name_list *names(std::initializer_list<const char *> list) {
  lang_name_list *head = nullptr;
  for (auto it = std::rbegin(list); it != std::rend(list); ++it)
    head = lang_name_list_new(*it, head);
  return head;
}

TEST(SelectWalk, FilePatternsAndExcludedFiles) {
  scripttest::reset();
  qv_link_params.path_separator = ':';
  // The archive is not put on the chain of inputs; it is reached through the member that names it
  // as its container.
  zem_file *archive = handle("libc.a");
  std::vector<zem_file *> files = {handle("crt0.o"), handle("crtend.o"), handle("foo.o", archive),
                                   handle("foo.o")};
  // Holds the address of the pointer that the next node goes into: first the chain head, then
  // next_loaded of the node just added. The inputs are therefore walked in the order of files.
  lang_input_node **link = &lang_loaded_chain;
  for (zem_file *f : files) {
    auto *node = lang_node_new<lang_input_node>();
    node->kind = LANG_INPUT_FILE;
    node->file_name = f->file_name;
    node->sym_name = f->file_name;
    node->file = f;
    node->real = 1;
    *link = node;
    link = &node->next_loaded;
  }
  struct Case {
    const char *file_pattern;
    std::initializer_list<const char *> excluded;
    const char *seen;
  } cases[] = {
      {nullptr, {"*crtend.o"}, "crt0.o libc.a:foo.o foo.o"},
      {nullptr, {"libc.a"}, "crt0.o crtend.o foo.o"},
      {nullptr, {"libc.a:"}, "crt0.o crtend.o foo.o"},
      {nullptr, {":foo.o"}, "crt0.o crtend.o libc.a:foo.o"},
      {"libc.a:", {}, "libc.a:foo.o"},
      {":foo.o", {}, "foo.o"},
      {"lib*:f*", {}, "libc.a:foo.o"},
      {"*.o", {}, "crt0.o crtend.o libc.a:foo.o foo.o"},
  };
  lang_wildcard_spec spec{};
  spec.name = ".text";
  for (const Case &c : cases) {
    auto *w = lang_node_new<lang_wildcard_node>();
    w->kind = LANG_WILDCARD;
    w->file_pattern = c.file_pattern;
    w->sections = &spec;
    w->excluded_files = names(c.excluded);
    std::string seen;
    lang_walk_wildcard(w, note_input, &seen);
    EXPECT_EQ(seen, c.seen) << (c.file_pattern != nullptr ? c.file_pattern : "*");
  }
  // The chain is dropped before the handles are freed, because its nodes still point to them and a
  // later walk would read freed files.
  lang_loaded_chain = nullptr;
  for (zem_file *f : files) _zem_free_handle(f);
  _zem_free_handle(archive);
}

}  // namespace
