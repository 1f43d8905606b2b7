// Discarded group members matched ahead on a worker: the member found is
// the one the full matcher finds, and a copy the worker could not settle,
// or whose kept copy changed since, is left to the main thread.
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "elflink_fixtures.h"
#include "zem/core/linker_services.h"
#include "zem/elflink/elflink-kept-copies-ahead.h"
#include "zem/elflink/elflink-relocate-ahead.h"
#include "zem/elflink/elflink-sections.h"

namespace elflinktest {
namespace {

class KeptCopiesAheadTest : public ElfLinkTest {
 protected:
  void SetUp() override {
    ElfLinkTest::SetUp();
    symbols_ = std::make_unique<elf_noted_group_symbols>();
    ASSERT_TRUE(zem_already_linked_table_setup());
  }
  void TearDown() override {
    zem_already_linked_table_teardown();
    zem_elf_release_symbol_buckets();
    ElfLinkTest::TearDown();
  }

  // An input whose group `foo` has three members, the data member defining
  // `data_symbol`, offered to the link as loading does; its symbol names
  // loaded as loading leaves them.
  zem_file *loaded(const char *data_symbol) {
    const std::string source =
        std::string("  .section .text.foo,\"axG\",@progbits,foo,comdat\n  .globl foo\nfoo:\n"
                    "  blr\n  .section .data.foo,\"awG\",@progbits,foo,comdat\n  .globl ") +
        data_symbol + "\n" + data_symbol + ":\n  .long 1\n" +
        "  .section .rodata.foo,\"aG\",@progbits,foo,comdat\n  .long 2\n";
    zem_file *f = object("in" + std::to_string(count_++) + ".s", source);
    if (f == nullptr) return nullptr;
    for (zem_section_record *s = f->first_section; s != nullptr; s = s->next)
      _zem_elf_check_already_linked(f, s, &params);
    const zem_elf_section_header &symtab = zem_elf_data(f)->symtab_header;
    EXPECT_NE(zem_elf_string_or_empty(f, symtab.sh_link, 1), nullptr);
    return f;
  }

  // The input's copies as the walk over its sections notes them.
  std::unique_ptr<elf_kept_copies_ahead> noted(zem_file *f) {
    auto copies = std::make_unique<elf_kept_copies_ahead>(f, symbols_.get());
    EXPECT_TRUE(copies->readable());
    for (zem_section_record *s = f->first_section; s != nullptr; s = s->next)
      copies->note_section(s);
    return copies;
  }

  void match(zem_file *f, elf_kept_copies_ahead &copies) {
    const std::shared_ptr<const elf_input_source> source = elf_open_input_source(f);
    ASSERT_NE(source, nullptr);
    copies.match(*source);
  }

  static zem_section_record *section(zem_file *f, const char *name) {
    for (zem_section_record *s = f->first_section; s != nullptr; s = s->next)
      if (strcmp(s->name, name) == 0) return s;
    return nullptr;
  }

  static constexpr const char *kMembers[] = {".text.foo", ".data.foo", ".rodata.foo"};
  std::unique_ptr<elf_noted_group_symbols> symbols_;
  int count_ = 0;
};

TEST_F(KeptCopiesAheadTest, EachCopyGetsTheMemberTheFullMatcherFinds) {
  zem_file *kept = loaded("foo_data");
  ASSERT_NE(kept, nullptr);
  auto kept_copies = noted(kept);
  match(kept, *kept_copies);
  for (const char *data_symbol : {"foo_data", "other_data"}) {
    SCOPED_TRACE(data_symbol);
    zem_file *later = loaded(data_symbol);
    ASSERT_NE(later, nullptr);
    auto copies = noted(later);
    match(later, *copies);
    for (const char *name : kMembers) {
      SCOPED_TRACE(name);
      zem_section_record *copy = section(later, name);
      ASSERT_NE(copy->kept_section, nullptr);
      const std::optional<zem_section_record *> ahead = copies->kept_member(copy);
      ASSERT_TRUE(ahead.has_value());
      EXPECT_EQ(*ahead, zem_elf_matching_group_member(copy->kept_section, copy, &params));
      const bool same = strcmp(name, ".text.foo") == 0 ||
                        (strcmp(name, ".data.foo") == 0 && strcmp(data_symbol, "foo_data") == 0);
      EXPECT_EQ(*ahead, same ? section(kept, name) : nullptr);
    }
  }
  EXPECT_TRUE(messages().empty());
}

// What keeps the worker's answer from the main thread.
TEST_F(KeptCopiesAheadTest, CopiesTheWorkerDidNotSettleAreLeftToTheMainThread) {
  const struct {
    const char *what;
    bool note_kept;  // the kept group's input noted before the copy is matched
    // Between the noting and the matching, and between matching and asking.
    std::function<void(elf_kept_copies_ahead &)> before_match;
    std::function<void(zem_section_record *copy, zem_section_record *kept)> before_asking;
  } cases[] = {
      {"the kept group's input not noted", false, nullptr, nullptr},
      {"the main thread came first", true,
       [](elf_kept_copies_ahead &copies) { copies.give_up(); }, nullptr},
      {"the copy's kept section changed since",
       true, nullptr,
       [](zem_section_record *copy, zem_section_record *kept) { copy->kept_section = kept; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    zem_file *kept = loaded("foo_data");
    zem_file *later = loaded("foo_data");
    ASSERT_NE(later, nullptr);
    if (c.note_kept) {
      auto kept_copies = noted(kept);
      match(kept, *kept_copies);
    }
    auto copies = noted(later);
    if (c.before_match) c.before_match(*copies);
    match(later, *copies);
    zem_section_record *copy = section(later, ".text.foo");
    if (c.before_asking) c.before_asking(copy, section(kept, ".text.foo"));
    EXPECT_FALSE(copies->kept_member(copy).has_value());
  }
}

}  // namespace
}  // namespace elflinktest
