// The link hash table and the add-one-symbol state machine.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "support/checked_alloc.h"
#include "zem/core/file.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"

namespace {

// Log of linker reports in the order they arrive. It is global because the callbacks are plain
// functions without captures. Tests mostly compare the whole log, so an unexpected extra report
// fails them too.
std::vector<std::string> calls;

// Formats like printf into a fixed buffer, so text beyond 511 characters is cut. The variadic
// signature also lets it stand directly in the three message slots of the table below.
void record(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  calls.emplace_back(text);
}

// The slots are filled by position, so their order must follow the fields of the structure.
// Lambdas without captures convert to the plain function pointers it needs. The entry that takes
// two hash entries returns true without logging, so such a report does not show up in the log.
const zem_link_report_ops kReport = {
    [](zem_link_params *, zem_file *, const char *name, zem_file **) {
      record("member %s", name);
      return true;
    },
    [](zem_link_params *, zem_link_hash_entry *h, zem_file *, zem_section_record *, uint32_t) {
      record("multiple %s", h->root.string);
      return true;
    },
    [](zem_link_params *, zem_link_hash_entry *h, zem_file *, int kind, uint32_t size) {
      record("common %s %d %u", h->root.string, kind, size);
      return true;
    },
    [](zem_link_params *, zem_link_hash_entry *h, int, zem_file *, zem_section_record *, uint32_t) {
      record("set %s", h->root.string);
      return true;
    },
    [](zem_link_params *, bool ctor, const char *name, zem_file *, zem_section_record *, uint32_t) {
      record("constructor %d %s", ctor, name);
      return true;
    },
    [](zem_link_params *, const char *text, const char *symbol, zem_file *, zem_section_record *,
       uint32_t) {
      record("warning %s: %s", symbol, text);
      return true;
    },
    [](zem_link_params *, const char *name, zem_file *, zem_section_record *, uint32_t, bool) {
      record("undefined %s", name);
      return true;
    },
    [](zem_link_params *, zem_link_hash_entry *, const char *name, const char *, uint32_t,
       zem_file *, zem_section_record *, uint32_t) {
      record("overflow %s", name);
      return true;
    },
    [](zem_link_params *, const char *message, zem_file *, zem_section_record *, uint32_t) {
      record("dangerous %s", message);
      return true;
    },
    [](zem_link_params *, const char *name, zem_file *, zem_section_record *, uint32_t) {
      record("unattached %s", name);
      return true;
    },
    [](zem_link_params *, zem_link_hash_entry *, zem_link_hash_entry *, zem_file *,
       zem_section_record *, uint32_t, unsigned) { return true; },
    record,
    record,
    record,
    nullptr, nullptr, nullptr, nullptr,
};

// The record is changed inside a constexpr function because the finished constant cannot be
// modified. Everything but the leading character keeps its generic value.
constexpr zem_target_record underscore_record() {
  zem_target_record r = zem_generic_target_record("test-underscore", ZEM_FLAVOUR_UNKNOWN,
                                                  ZEM_ENDIAN_BIG, ZEM_ENDIAN_BIG, 0, 0, ' ', 16, 0);
  r.symbol_leading_char = '_';
  return r;
}
// With constinit these records are complete before any code runs, so their use does not depend on
// the order of initialization between source files.
constinit const zem_target_record kUnderscoreTarget = underscore_record();
constinit const zem_target_record kPlainTarget = zem_with_generic_linker(zem_generic_target_record(
    "test-plain", ZEM_FLAVOUR_UNKNOWN, ZEM_ENDIAN_BIG, ZEM_ENDIAN_BIG, 0, 0, ' ', 16, 0));

// Pairs with _zem_new_handle, so a test file is freed at the end of its scope without a close
// call.
struct HandleDeleter {
  void operator()(zem_file *h) const { _zem_free_handle(h); }
};
using Handle = std::unique_ptr<zem_file, HandleDeleter>;

// Builds an object file in memory, with nothing on disk. The name is duplicated so that the handle
// does not hold the caller's string, while the target is stored as a bare pointer and must outlive
// the handle.
Handle new_file(const char *name, const zem_target_record *target = &kPlainTarget) {
  Handle h(_zem_new_handle());
  h->file_name = checked_strdup(name);
  h->target = target;
  h->kind = ZEM_KIND_OBJECT;
  return h;
}

// Sets up a link with one output, one input with a data section, and an empty generic hash table.
// The files are members, so they are built before SetUp and destroyed after TearDown, which still
// needs the output to release the table.
class LinkTable : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    params.callbacks = &kReport;
    params.output = output.get();
    params.hash = _zem_generic_new_link_hash_table(output.get());
    ASSERT_NE(params.hash, nullptr);
    data = zem_add_section_with_flags(input.get(), ".data", ZEM_SEC_ALLOC | ZEM_SEC_HAS_CONTENTS);
    ASSERT_NE(data, nullptr);
  }
  void TearDown() override {
    // The wrap table is initialized on the first call of wrap, and a null bucket pointer means
    // that never happened, so there is nothing to release.
    if (wrap_table.buckets != nullptr) zem_hash_table_release(&wrap_table);
    params.hash->release(output.get());
  }

  // Feeds one symbol to the state machine, by default from the shared input, and returns the entry
  // it reports. It expects success, so tests of a refused symbol call the linker function
  // themselves.
  zem_link_hash_entry *add(const char *name, uint32_t flags, zem_section_record *section,
                           uint32_t value = 0, const char *text = nullptr,
                           zem_file *from = nullptr) {
    zem_link_hash_entry *h = nullptr;
    EXPECT_TRUE(_zem_generic_link_add_one_symbol(&params, from ? from : input.get(), name, flags,
                                                 section, value, text, true, false, &h));
    return h;
  }
  // Looks up without creating, so a null result means the name was never entered. The last false
  // stops at an indirect or warning entry instead of following its link.
  zem_link_hash_entry *find(const char *name) {
    return zem_link_hash_lookup(params.hash, name, false, false, false);
  }
  // Must run before the references it should redirect are added. Several names can share the one
  // table.
  void wrap(const char *name) {
    if (wrap_table.buckets == nullptr) {
      ASSERT_TRUE(zem_hash_table_init(&wrap_table, zem_hash_base_new_entry, sizeof(zem_hash_entry)));
    }
    zem_hash_lookup(&wrap_table, name, true, true);
    params.wrap_hash = &wrap_table;
  }

  Handle output = new_file("out");
  Handle input = new_file("in.o");
  zem_section_record *data = nullptr;
  zem_link_params params{};
  zem_hash_table wrap_table{};
};

TEST_F(LinkTable, StrongAndWeakDefinitions) {
  Handle other = new_file("other.o");
  // A second section with different values shows which of two definitions won, since both the
  // section and the value are compared below.
  zem_section_record *other_data = zem_add_section_with_flags(other.get(), ".data", ZEM_SEC_ALLOC);

  add("weak_then_strong", ZEM_SYM_WEAK, data, 1);
  add("weak_then_strong", ZEM_SYM_GLOBAL, other_data, 2, nullptr, other.get());
  add("strong_then_weak", ZEM_SYM_GLOBAL, data, 3);
  add("strong_then_weak", ZEM_SYM_WEAK, other_data, 4, nullptr, other.get());
  add("twice", ZEM_SYM_GLOBAL, data, 5);
  add("twice", ZEM_SYM_GLOBAL, other_data, 6, nullptr, other.get());

  const struct {
    const char *name;
    uint8_t type;
    zem_section_record *section;
    uint32_t value;
  } expected[] = {{"weak_then_strong", ZEM_LINK_DEFINED, other_data, 2},
                  {"strong_then_weak", ZEM_LINK_DEFINED, data, 3},
                  {"twice", ZEM_LINK_DEFINED, data, 5}};
  for (const auto &e : expected) {
    zem_link_hash_entry *h = find(e.name);
    ASSERT_NE(h, nullptr) << e.name;
    EXPECT_EQ(h->type, e.type) << e.name;
    EXPECT_EQ(h->def_section, e.section) << e.name;
    EXPECT_EQ(h->def_value, e.value) << e.name;
  }
  // Only two strong definitions are a conflict: the first one stays and the second is reported.
  // The pairs of weak and strong are settled silently, in either order.
  EXPECT_EQ(calls, std::vector<std::string>{"multiple twice"});
}

TEST_F(LinkTable, CommonsGrowAndYieldToDefinitions) {
  add("grows", ZEM_SYM_GLOBAL, &zem_com_section, 4);
  add("grows", ZEM_SYM_GLOBAL, &zem_com_section, 64);
  add("stays", ZEM_SYM_GLOBAL, &zem_com_section, 64);
  add("stays", ZEM_SYM_GLOBAL, &zem_com_section, 4);
  zem_link_hash_entry *grows = find("grows");
  EXPECT_EQ(grows->type, ZEM_LINK_COMMON);
  EXPECT_EQ(grows->common_size, 64u);
  // The power of 4 means 16-byte alignment, although the size of 64 is itself 2 to the power 6, so
  // the alignment does not simply follow the size.
  EXPECT_EQ(grows->common_info->alignment_power, 4u);
  // The symbol is assigned to a COMMON section owned by the input file, not to the shared common
  // section that was passed in.
  EXPECT_STREQ(grows->common_info->section->name, "COMMON");
  EXPECT_EQ(grows->common_info->section->owner, input.get());
  EXPECT_EQ(find("stays")->common_size, 64u);

  calls.clear();
  // A real definition replaces the common symbol, and the report carries size 0 because the
  // newcomer has no common size. In the reverse order below, the report carries the newcomer's 16.
  add("grows", ZEM_SYM_GLOBAL, data, 8);
  EXPECT_EQ(grows->type, ZEM_LINK_DEFINED);
  EXPECT_EQ(grows->def_section, data);
  EXPECT_EQ(calls, std::vector<std::string>{"common grows 0 0"});

  // A common meeting a definition is only reported.
  calls.clear();
  add("grows", ZEM_SYM_GLOBAL, &zem_com_section, 16);
  EXPECT_EQ(grows->type, ZEM_LINK_DEFINED);
  EXPECT_EQ(calls, std::vector<std::string>{"common grows 1 16"});
}

TEST_F(LinkTable, UndefinedListKeepsOrderAndPrunes) {
  add("a", 0, &zem_und_section);
  add("b", 0, &zem_und_section);
  add("w", ZEM_SYM_WEAK, &zem_und_section);
  add("c", 0, &zem_und_section);
  add("b", ZEM_SYM_GLOBAL, data);  // defined: stays listed, readers re-check
  std::vector<std::string> listed;
  // The walk stops at the recorded tail, so it also checks that the tail and the links agree.
  for (zem_link_hash_entry *h = params.hash->undefs; h != nullptr;
       h = h == params.hash->undefs_tail ? nullptr : h->undef_next)
    listed.push_back(h->root.string);
  // The weak reference "w" is absent, since it does not join the list, while "b" keeps its place
  // after being defined.
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(find("w")->type, ZEM_LINK_UNDEFWEAK);
  EXPECT_EQ(find("a")->undef_owner, input.get());

  // Entries that turned weak or went back to new leave the list.
  find("c")->type = ZEM_LINK_UNDEFWEAK;
  // "c" was the last entry, so removing it must also move the tail back to "b". Its own link has
  // to be null, or a later append could carry stale links.
  zem_link_prune_undefined_list(params.hash);
  EXPECT_EQ(params.hash->undefs, find("a"));
  EXPECT_EQ(params.hash->undefs_tail, find("b"));
  EXPECT_EQ(find("c")->undef_next, nullptr);
}

TEST_F(LinkTable, IndirectSymbolsForwardAndRefuseLoops) {
  // Adding the alias also creates its target as an undefined symbol, because the alias counts as a
  // reference to it.
  add("alias", ZEM_SYM_INDIRECT, &zem_ind_section, 0, "target");
  zem_link_hash_entry *target = find("target");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(find("alias")->type, ZEM_LINK_INDIRECT);
  EXPECT_EQ(find("alias")->link, target);
  EXPECT_EQ(target->type, ZEM_LINK_UNDEFINED);
  // The same lookup as find, but with the last argument true, which follows the alias to its
  // target.
  EXPECT_EQ(zem_link_hash_lookup(params.hash, "alias", false, false, true), target);

  // A definition through the alias lands on the target.
  add("alias", ZEM_SYM_GLOBAL, data, 7);
  EXPECT_EQ(calls, std::vector<std::string>{"multiple alias"});

  zem_link_hash_entry *h = nullptr;
  // The alias already points at "target", so pointing "target" back at it would make a lookup that
  // follows links run in circles. The call returns false, which add would count as a failure.
  EXPECT_FALSE(_zem_generic_link_add_one_symbol(&params, input.get(), "target", ZEM_SYM_INDIRECT,
                                                &zem_ind_section, 0, "alias", true, false, &h));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
}

TEST_F(LinkTable, WarningSymbolsWarnOnce) {
  // Already referenced: warns at once.
  add("used", 0, &zem_und_section);
  add("used", ZEM_SYM_WARNING, data, 0, "used is deprecated");
  EXPECT_EQ(calls, std::vector<std::string>{"warning used: used is deprecated"});

  // Not yet referenced: the warning waits for the first reference.
  calls.clear();
  add("later", ZEM_SYM_WARNING, data, 0, "later is deprecated");
  EXPECT_TRUE(calls.empty());
  // The entry found under the name is the warning itself, and the real symbol sits behind its
  // link.
  zem_link_hash_entry *w = find("later");
  EXPECT_EQ(w->type, ZEM_LINK_WARNING);
  // The first of these references sets off the stored warning and the second is silent, hence one
  // line in the log. The reference is still recorded, which leaves the linked symbol undefined.
  add("later", 0, &zem_und_section);
  add("later", 0, &zem_und_section);
  EXPECT_EQ(calls, std::vector<std::string>{"warning later: later is deprecated"});
  EXPECT_EQ(w->link->type, ZEM_LINK_UNDEFINED);
}

TEST_F(LinkTable, WrapRedirectsReferencesOnly) {
  wrap("malloc");
  // With malloc wrapped, a reference to it goes to __wrap_malloc and a reference to __real_malloc
  // goes to malloc. A definition keeps its own name.
  add("malloc", 0, &zem_und_section);
  add("__real_malloc", 0, &zem_und_section);
  add("malloc", ZEM_SYM_GLOBAL, data, 4);
  EXPECT_EQ(find("__wrap_malloc")->type, ZEM_LINK_UNDEFINED);
  EXPECT_EQ(find("malloc")->type, ZEM_LINK_DEFINED);
  // The __real_ name is translated before the lookup, so it never gets an entry.
  EXPECT_EQ(find("__real_malloc"), nullptr);

  zem_link_hash_entry *wrapper = find("__wrap_malloc");
  // Unwrapping leads from the wrapper back to the original symbol. An entry without the wrap
  // prefix comes back unchanged, as the next line checks.
  EXPECT_EQ(zem_link_hash_lookup_unwrapped(&params, input.get(), wrapper), find("malloc"));
  EXPECT_EQ(zem_link_hash_lookup_unwrapped(&params, input.get(), find("malloc")), find("malloc"));
}

TEST_F(LinkTable, WrapKeepsTheLeadingCharacterInFront) {
  Handle underscored = new_file("u.o", &kUnderscoreTarget);
  wrap("free");
  // The target's leading underscore is set aside first, so "_free" matches the wrapped name
  // "free". The prefix goes on and the underscore returns to the front: "_" + "__wrap_" + "free",
  // three underscores in all.
  add("_free", 0, &zem_und_section, 0, nullptr, underscored.get());
  ASSERT_NE(find("___wrap_free"), nullptr);
  EXPECT_EQ(find("_free"), nullptr);
  add("_free", ZEM_SYM_GLOBAL, data, 0, nullptr, underscored.get());
  // The way back sets the same underscore aside, removes the prefix and restores it, giving
  // "_free" and not "free".
  EXPECT_EQ(zem_link_hash_lookup_unwrapped(&params, underscored.get(), find("___wrap_free")),
            find("_free"));
}

TEST_F(LinkTable, SetElementsAndConstructorsAreReported) {
  add("__CTOR_LIST__", ZEM_SYM_CONSTRUCTOR, data, 0);
  EXPECT_EQ(calls, std::vector<std::string>{"set __CTOR_LIST__"});

  calls.clear();
  for (const char *name : {"_GLOBAL_$I$foo", "__GLOBAL_$X$bar", "_GLOBAL_.D.baz"}) {
    zem_link_hash_entry *h = nullptr;
    // Called directly because its second-to-last flag must be true here, where add passes false.
    ASSERT_TRUE(_zem_generic_link_add_one_symbol(&params, input.get(), name, ZEM_SYM_GLOBAL, data,
                                                 0, nullptr, true, true, &h));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"constructor 1 _GLOBAL_$I$foo",
                                             "constructor 0 _GLOBAL_.D.baz"}));
}

}  // namespace
