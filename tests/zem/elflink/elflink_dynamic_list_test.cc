// The walk over the noted dynamic symbols against a walk over the whole link
// table: the same dynamic symbols in the same order, through table growth,
// a warning that stands in for a symbol, an index handed on by an indirect
// symbol, a symbol made local again and the undo of an as-needed library.
#include <cstring>
#include <string>
#include <vector>

#include "elflink_fixtures.h"
#include "zem/elflink/elflink-add-shared.h"
#include "zem/elflink/elflink-dynamic-list.h"

namespace elflinktest {
namespace {

class DynamicSymbolListTest : public ElfLinkTest {
 protected:
  zem_elf_link_symbol *entry(const std::string &name) {
    return zem_elf_sym(zem_link_hash_lookup(params.hash, name.c_str(), true, true, false));
  }

  // Makes `count` undefined symbols named `prefix`N and enters every
  // `step`th into `.dynsym`.
  void add_symbols(const char *prefix, int count, int step) {
    for (int i = 0; i < count; ++i) {
      zem_elf_link_symbol *h = entry(prefix + std::to_string(i));
      h->root.type = ZEM_LINK_UNDEFINED;
      if (i % step == 0) {
        ASSERT_TRUE(zem_elf_enter_dynamic_symbol(&params, h));
      }
    }
  }

  static bool collect_dynamic(zem_link_hash_entry *entry, void *data) {
    if (zem_elf_sym(entry)->dynsym_index != -1)
      static_cast<std::vector<zem_link_hash_entry *> *>(data)->push_back(entry);
    return true;
  }

  // Both walks meet the same dynamic symbols in the same order.
  void expect_same_walks(size_t expected_count) {
    std::vector<zem_link_hash_entry *> whole, noted;
    zem_link_hash_walk(params.hash, collect_dynamic, &whole);
    elf_walk_dynamic_symbols(table(), collect_dynamic, &noted);
    EXPECT_EQ(whole.size(), expected_count);
    EXPECT_EQ(noted, whole);
  }

  // The warning entry that takes `h`'s place in its chain, as a warning
  // symbol of an input makes it.
  void put_warning_before(zem_elf_link_symbol *h) {
    zem_hash_table *hash = &params.hash->table;
    auto *w = reinterpret_cast<zem_link_hash_entry *>(
        hash->new_entry(nullptr, hash, h->root.root.string));
    ASSERT_NE(w, nullptr);
    memcpy(static_cast<void *>(w), &h->root, sizeof(zem_link_hash_entry));
    w->type = ZEM_LINK_WARNING;
    w->link = &h->root;
    zem_hash_replace(hash, &h->root.root, &w->root);
  }
};

TEST_F(DynamicSymbolListTest, MeetsTheDynamicSymbolsInTheOrderOfTheWholeTable) {
  const uint32_t buckets_before = params.hash->table.size;
  add_symbols("s", 6000, 7);
  ASSERT_GT(params.hash->table.size, buckets_before);  // the table grew meanwhile
  expect_same_walks(858);

  // A warning stands for s7 in its chain; s14 hands its index on to t,
  // which was never dynamic; s21 becomes local.
  put_warning_before(entry("s7"));
  zem_elf_link_symbol *t = entry("t");
  _zem_elf_move_dynamic_index(&params, t, entry("s14"));
  _zem_elf_localize_symbol(&params, entry("s21"), true);
  expect_same_walks(857);

  // A walk stops where its function says so, as over the whole table.
  int visited = 0;
  elf_walk_dynamic_symbols(
      table(), [](zem_link_hash_entry *, void *n) { return ++*static_cast<int *>(n) < 3; },
      &visited);
  EXPECT_EQ(visited, 3);
}

TEST_F(DynamicSymbolListTest, UndoOfAnAsNeededLibraryForgetsItsDynamicSymbols) {
  add_symbols("s", 100, 3);
  elf_snapshot *snapshot = elf_take_snapshot(&params);
  ASSERT_NE(snapshot, nullptr);
  // The library enters new symbols and old ones; the table grows.
  add_symbols("lib", 6000, 2);
  ASSERT_TRUE(zem_elf_enter_dynamic_symbol(&params, entry("s1")));
  expect_same_walks(34 + 3000 + 1);
  elf_restore_snapshot(&params, snapshot);
  elf_free_snapshot(snapshot);
  expect_same_walks(34);
  EXPECT_EQ(elf_dynamic_symbol_mark(table()), 34u);

  // s1 can be entered again afterwards.
  ASSERT_TRUE(zem_elf_enter_dynamic_symbol(&params, entry("s1")));
  expect_same_walks(35);
}

}  // namespace
}  // namespace elflinktest
