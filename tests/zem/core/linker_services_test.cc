// Link services: link-once duplicates, common allocation, symbols of removed
// output sections, version-node lookup and the byte-order check.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "qv/script/qvversion.h"
#include "support/checked_alloc.h"
#include "zem/core/file.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/targets/target_list.h"

namespace {

// Calls single link services directly on handles and sections built in memory, without running a
// whole link. `new_file` and `section_with` make the inputs, and the tests then set by hand the
// addresses, list links and output sections that a layout would have given them. The Services
// fixture sets up the table of already linked sections around each test and routes reports to
// `record`, which leaves their expanded text in `messages`.
std::vector<std::string> messages;

// Expands %B and %A like the linker's formatter, in directive order.
void record(const char *format, ...) {
  // Arguments are taken in the order of the directives, so each %B must be matched by a file and
  // each %A by a section. Any other directive is copied as text and takes no argument, which would
  // shift those after it.
  va_list args;
  va_start(args, format);
  std::string text;
  for (const char *p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'B') {
      text += va_arg(args, zem_file *)->file_name;
      ++p;
    } else if (p[0] == '%' && p[1] == 'A') {
      text += va_arg(args, zem_section_record *)->name;
      ++p;
    } else if (*p != '\n') {
      // Newlines are dropped, so the expected messages are written without them.
      text += *p;
    }
  }
  va_end(args);
  messages.push_back(text);
}

const zem_link_report_ops kReport = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, record,  record,  record,  nullptr, nullptr, nullptr, nullptr};

// These handles were never opened on a file, so they are freed, not closed.
struct HandleDeleter {
  void operator()(zem_file *h) const { _zem_free_handle(h); }
};
using Handle = std::unique_ptr<zem_file, HandleDeleter>;

// Kind and target are set directly, which lets the handle pass for a recognised object without any
// contents to examine. The name is duplicated so that the handle does not depend on the caller's
// string.
Handle new_file(const char *name, const zem_target_record *target = &zem_elf32_powerpc_target) {
  Handle h(_zem_new_handle());
  h->file_name = checked_strdup(name);
  h->target = target;
  h->kind = ZEM_KIND_OBJECT;
  return h;
}

zem_section_record *section_with(zem_file *h, const char *name, uint32_t flags,
                                 const char *bytes = nullptr, uint32_t size = 0) {
  // The duplicate variant allows a second section of the same name in one file, which the group
  // case below relies on.
  zem_section_record *s = zem_add_duplicate_section_with_flags(h, name, flags);
  s->size = size;
  if (bytes != nullptr) {
    // The bytes are borrowed, not copied: they must outlive the section and must not be written
    // through it, since callers pass string literals. The in-memory flag marks `contents` as the
    // place to read from.
    s->contents = reinterpret_cast<uint8_t *>(const_cast<char *>(bytes));
    s->flags |= ZEM_SEC_IN_MEMORY | ZEM_SEC_HAS_CONTENTS;
  }
  return s;
}

// The already linked table is shared beyond a single test, so it is built and torn down around
// each one. Otherwise a section from one test could count as the first copy in the next.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    messages.clear();
    params.callbacks = &kReport;
    ASSERT_TRUE(zem_already_linked_table_setup());
  }
  void TearDown() override { zem_already_linked_table_teardown(); }
  zem_link_params params{};
};

// Each case uses a name of its own, so its first section is always new and its second always a
// duplicate. The policy affects only what is reported: one-only complains about equal copies,
// discard is silent about different ones, and two empty sections count as having the same
// contents.
TEST_F(Services, DuplicateLinkOnceSectionsFollowTheirPolicy) {
  Handle one = new_file("one.o"), two = new_file("two.o");
  const struct {
    const char *name;
    uint32_t policy;
    const char *first, *second;
    uint32_t first_size, second_size;
    std::vector<std::string> expected;
  } cases[] = {
      {".gnu.linkonce.a", ZEM_SEC_LINK_DUPLICATES_ONE_ONLY, "ab", "ab", 2, 2,
       {"two.o: ignoring duplicate section `.gnu.linkonce.a'"}},
      {".gnu.linkonce.b", ZEM_SEC_LINK_DUPLICATES_SAME_SIZE, "ab", "abc", 2, 3,
       {"two.o: duplicate section `.gnu.linkonce.b' has different size"}},
      {".gnu.linkonce.c", ZEM_SEC_LINK_DUPLICATES_SAME_CONTENTS, "ab", "ax", 2, 2,
       {"two.o: duplicate section `.gnu.linkonce.c' has different contents"}},
      {".gnu.linkonce.d", ZEM_SEC_LINK_DUPLICATES_SAME_CONTENTS, "", "", 0, 0, {}},
      {".gnu.linkonce.e", ZEM_SEC_LINK_DUPLICATES_DISCARD, "ab", "cd", 2, 2, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    const uint32_t flags = ZEM_SEC_LINK_ONCE | c.policy;
    zem_section_record *kept = section_with(one.get(), c.name, flags, c.first, c.first_size);
    zem_section_record *dup = section_with(two.get(), c.name, flags, c.second, c.second_size);
    // The order matters: the first call records the section, and the second finds it there.
    EXPECT_FALSE(_zem_generic_check_already_linked(one.get(), kept, &params));
    EXPECT_TRUE(_zem_generic_check_already_linked(two.get(), dup, &params));
    // The duplicate is sent to the absolute section to drop it from the output, and `kept_section`
    // leads to the copy that stands in for it.
    EXPECT_EQ(dup->output_section, &zem_abs_section);
    EXPECT_EQ(dup->kept_section, kept);
    EXPECT_EQ(messages, c.expected);
  }
  // Sections of a group are the format linkers' business.
  zem_section_record *grouped =
      section_with(two.get(), ".gnu.linkonce.a", ZEM_SEC_LINK_ONCE | ZEM_SEC_GROUP);
  // The first case has already recorded this name, so the result is false because of the group
  // flag and not because the section is new.
  EXPECT_FALSE(_zem_generic_check_already_linked(two.get(), grouped, &params));
}

TEST_F(Services, CommonsAreAllocatedAligned) {
  Handle out = new_file("out");
  zem_section_record *bss = section_with(out.get(), "COMMON", ZEM_SEC_IS_COMMON);
  // Alignments are powers of two: 3 asks for 8 bytes and 2 for 4.
  zem_link_common_info info6{3, bss}, info4{2, bss};
  zem_link_hash_entry a{}, b{};
  a.type = b.type = ZEM_LINK_COMMON;
  a.common_info = &info6;
  a.common_size = 6;
  b.common_info = &info4;
  b.common_size = 4;
  ASSERT_TRUE(_zem_generic_allocate_common_symbol(out.get(), &params, &a));
  // Commons are placed in call order. The first takes 0 to 5; the second needs a multiple of 4, so
  // it moves from 6 to 8 and ends at 12. The section keeps the stricter alignment of the two.
  ASSERT_TRUE(_zem_generic_allocate_common_symbol(out.get(), &params, &b));
  EXPECT_EQ(a.type, ZEM_LINK_DEFINED);
  EXPECT_EQ(a.def_section, bss);
  EXPECT_EQ(a.def_value, 0u);
  EXPECT_EQ(b.def_value, 8u);
  EXPECT_EQ(bss->size, 12u);
  EXPECT_EQ(bss->alignment_power, 3u);
  // Masking both flags checks at once that the section is now allocated and no longer counts as
  // common.
  EXPECT_EQ(bss->flags & (ZEM_SEC_ALLOC | ZEM_SEC_IS_COMMON), ZEM_SEC_ALLOC);
}

TEST_F(Services, SymbolsOfRemovedSectionsMoveToTheNearestKeptOne) {
  Handle out = new_file("out");
  constexpr uint32_t kLoaded = ZEM_SEC_ALLOC | ZEM_SEC_LOAD;
  zem_section_record *text = section_with(out.get(), ".text", kLoaded | ZEM_SEC_CODE);
  zem_section_record *gone = section_with(out.get(), ".gone", kLoaded | ZEM_SEC_CODE);
  zem_section_record *data = section_with(out.get(), ".data", kLoaded | ZEM_SEC_DATA);
  text->address = 0x1000;
  gone->address = 0x1008;
  data->address = 0x2000;
  // Remove .gone from the list the way the layout does.
  gone->flags |= ZEM_SEC_EXCLUDE;
  // Only the neighbours are relinked; .gone keeps its own `prev` and `next` and so still shows
  // where it used to be.
  text->next = data;
  data->prev = text;

  // .text is code like the removed section and .data is not, so .text is chosen.
  EXPECT_EQ(_zem_nearest_kept_output_section(out.get(), gone, 0x1010), text);
  // Without a difference in kind, the address decides.
  gone->flags = data->flags | ZEM_SEC_EXCLUDE;
  text->flags = data->flags;
  EXPECT_EQ(_zem_nearest_kept_output_section(out.get(), gone, 0x1010), text);
  // With equal flags, .data wins once the address reaches its start at 0x2000; 0x1010 above still
  // lies below it and goes to .text.
  EXPECT_EQ(_zem_nearest_kept_output_section(out.get(), gone, 0x2000), data);
  // The code flags are put back for the walk below.
  gone->flags = kLoaded | ZEM_SEC_CODE | ZEM_SEC_EXCLUDE;
  text->flags = kLoaded | ZEM_SEC_CODE;

  // The walk over the table moves the definitions.
  Handle in = new_file("in.o");
  zem_section_record *input = section_with(in.get(), ".text.gone", kLoaded);
  // Places the input 4 bytes into the removed section, so the symbol's address is built from three
  // parts: section address, output offset and value.
  input->output_section = gone;
  input->output_offset = 4;
  params.hash = _zem_generic_new_link_hash_table(out.get());
  zem_link_hash_entry *h = nullptr;
  ASSERT_TRUE(_zem_generic_link_add_one_symbol(&params, in.get(), "moved", ZEM_SYM_GLOBAL, input,
                                               0xc, nullptr, true, false, &h));
  zem_link_fix_removed_section_symbols(out.get(), &params);
  // The symbol keeps its absolute address, 0x1018, and is expressed anew relative to .text.
  EXPECT_EQ(h->def_section, text);
  EXPECT_EQ(h->def_value, 0x18u);  // 0x1008 + 4 + 0xc - 0x1000
  params.hash->release(out.get());
}

// Patterns: literal text, or shell wildcards.
lang_version_pattern *match(lang_version_pattern_head *head, lang_version_pattern *previous,
                            const char *name) {
  // Starts after `previous`, or at the head when it is null, so a caller can pass back each result
  // to go through all matches. List order decides which comes first, and nullptr ends the search.
  for (lang_version_pattern *p = previous ? previous->next : head->list; p; p = p->next)
    if (p->literal ? strcmp(p->pattern, name) == 0 : fnmatch(p->pattern, name, 0) == 0) return p;
  return nullptr;
}

TEST_F(Services, VersionNodesOfSymbols) {
  lang_version_pattern star{nullptr, "*", 0, 0, 0, 1};
  lang_version_pattern f{nullptr, "F", 1, 0, 0, 1};
  lang_version_pattern g_star{nullptr, "g*", 0, 0, 0, 1};
  // The nodes stand for V1 with F global and everything else local, followed by V2 with g* global.
  lang_version_node v1{}, v2{};
  v1.name = "V1";
  v1.globals.list = &f;
  v1.locals.list = &star;
  v1.match = match;
  v1.next = &v2;
  v2.name = "V2";
  v2.globals.list = &g_star;
  v2.match = match;

  // Starts out true, so the first check proves that the lookup writes false and does not merely
  // leave the flag alone.
  bool hide = true;
  EXPECT_EQ(zem_version_tree_match_symbol(&v1, "F", &hide), &v1);
  EXPECT_FALSE(hide);
  // The exact match also marks the pattern itself as used by a symbol.
  EXPECT_TRUE(f.script);
  // A wildcard global of a later node beats an earlier "*" local.
  EXPECT_EQ(zem_version_tree_match_symbol(&v1, "gamma", &hide), &v2);
  EXPECT_FALSE(hide);
  // No global pattern fits this name in either node, so the "*" local of V1 takes it and the
  // symbol is hidden.
  EXPECT_EQ(zem_version_tree_match_symbol(&v1, "other", &hide), &v1);
  EXPECT_TRUE(hide);
  EXPECT_TRUE(zem_version_tree_hides_symbol(&v1, "other"));
  // The search begins at the node it is given. From V2 the "*" of V1 is out of reach and g* does
  // not fit, so nothing hides the name.
  EXPECT_FALSE(zem_version_tree_hides_symbol(&v2, "other"));
}

TEST_F(Services, InputByteOrderMustMatchTheOutput) {
  Handle out = new_file("out", &zem_elf32_powerpc_target);
  Handle little = new_file("little.o", &zem_elf32_powerpcle_target);
  Handle raw = new_file("raw.bin", &zem_binary_target);
  // The check compares each input with this handle, so it must be set before the calls.
  params.output = out.get();
  EXPECT_FALSE(_zem_check_input_byte_order(little.get(), &params));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
  // Raw input passes although its target differs from the output's; only the little-endian object
  // is refused.
  EXPECT_TRUE(_zem_check_input_byte_order(raw.get(), &params));
  EXPECT_TRUE(_zem_check_input_byte_order(out.get(), &params));
}

}  // namespace
