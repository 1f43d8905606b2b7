/*
 * Exercises how sections are created, looked up, renamed, sized, read and written through
 * in-memory files, each owned by a Handle that disposes of it at scope end. The tests check return
 * values together with the records' own fields, so they pin down that name lookup, the linked
 * section list and section_count stay in step. Failures show up in the shared state read by
 * zem_current_error, which some tests clear first so that a stale code cannot satisfy a check.
 * Order matters when writing: sections are added and sized before the first successful write,
 * because that write closes the layout.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zem_fixtures.h"

namespace {

using Handle = std::unique_ptr<zem_file, zemtest::HandleCloser>;

TEST(ZemSections, StandardSections) {
  const zem_section_record *standard[] = {&zem_com_section, &zem_und_section, &zem_abs_section,
                                          &zem_ind_section};
  const char *names[] = {"*COM*", "*UND*", "*ABS*", "*IND*"};
  // The loop index doubles as the expected id, so both arrays must stay in id order, 0 to 3.
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(standard[i]->name, names[i]);
    EXPECT_EQ(standard[i]->id, i);
    EXPECT_EQ(standard[i]->output_section, standard[i]);
    EXPECT_TRUE(standard[i]->gc_mark);
    ASSERT_NE(standard[i]->symbol, nullptr);
    EXPECT_STREQ(standard[i]->symbol->name, names[i]);
    EXPECT_EQ(standard[i]->symbol->flags, ZEM_SYM_SECTION);
    EXPECT_EQ(standard[i]->symbol->section, standard[i]);
    // The slot holds the address of the section's own symbol field, not a copy of the symbol
    // pointer.
    EXPECT_EQ(standard[i]->symbol_slot, &standard[i]->symbol);
  }
  EXPECT_EQ(zem_com_section.flags, ZEM_SEC_IS_COMMON);
  // Later ids start at 16 or above, so a created section cannot share an id with the four standard
  // ones.
  EXPECT_GE(zem_next_section_id(), 16u);
}

TEST(ZemSections, StandardNamesGiveTheSharedSectionsUntouched) {
  // Taken before the file exists, so the comparison after the inner scope would reveal a symbol
  // replaced by creating or closing it.
  zem_symbol_record *abs_symbol = zem_abs_section.symbol;
  {
    Handle handle(zemtest::memory_output());
    // For a standard name, make-or-existing hands out the shared record while a plain add refuses;
    // neither puts anything in the file's own list.
    EXPECT_EQ(zem_make_section_or_existing(handle.get(), "*ABS*"), &zem_abs_section);
    EXPECT_EQ(zem_add_section(handle.get(), "*UND*"), nullptr);
    EXPECT_EQ(handle->section_count, 0u);
  }
  // The shared section keeps its own symbol after the handle is gone.
  EXPECT_EQ(zem_abs_section.symbol, abs_symbol);
  EXPECT_EQ(zem_abs_section.symbol->section, &zem_abs_section);
}

TEST(ZemSections, CreateFindAndDuplicate) {
  Handle handle(zemtest::memory_output());
  // Ids are not counted per file, so the test takes the next one as its base. The call does not
  // use it up: .text then receives this very id.
  const uint32_t first_id = zem_next_section_id();
  zem_section_record *text = zem_add_section_with_flags(handle.get(), ".text", ZEM_SEC_CODE);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->id, first_id);
  EXPECT_EQ(text->index, 0u);
  EXPECT_EQ(text->owner, handle.get());
  EXPECT_EQ(text->flags, ZEM_SEC_CODE);
  // The generic new-section step gives the section its symbol.
  ASSERT_NE(text->symbol, nullptr);
  EXPECT_EQ(text->symbol->section, text);
  EXPECT_EQ(text->symbol->flags, ZEM_SYM_SECTION);

  EXPECT_EQ(zem_add_section(handle.get(), ".text"), nullptr);
  EXPECT_EQ(zem_make_section_or_existing(handle.get(), ".text"), text);
  zem_section_record *data = zem_make_section_or_existing(handle.get(), ".data");
  zem_section_record *text2 = zem_add_duplicate_section(handle.get(), ".text");
  zem_section_record *text3 = zem_add_duplicate_section_with_flags(handle.get(), ".text",
                                                                   ZEM_SEC_LINKER_CREATED);
  ASSERT_NE(text2, nullptr);
  EXPECT_NE(text2, text);
  // .text has index 0 and .data index 1, so the duplicate gets 2. The refused second add of .text
  // used up neither an index nor an id.
  EXPECT_EQ(text2->index, 2u);
  EXPECT_EQ(text2->id, first_id + 2);
  EXPECT_EQ(handle->section_count, 4u);

  EXPECT_EQ(zem_find_section(handle.get(), ".text"), text);
  EXPECT_EQ(zem_find_section(handle.get(), ".bss"), nullptr);
  // Every same-named section is found once, after the first.
  std::vector<zem_section_record *> chain;
  // With a null file the search stays within the section's own file, so the chain is the three
  // .text sections made above.
  for (zem_section_record *s = text; s; s = zem_find_next_section_same_name(nullptr, s)) chain.push_back(s);
  EXPECT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], text);
  // The flag must match as well as the name: the two earlier .text sections are passed over, and
  // .data, which lacks the flag, gives null.
  EXPECT_EQ(zem_find_linker_created_section(handle.get(), ".text"), text3);
  EXPECT_EQ(zem_find_linker_created_section(handle.get(), ".data"), nullptr);

  // The list is in creation order.
  std::vector<zem_section_record *> list;
  zem_map_over_sections(handle.get(), [](zem_file *, zem_section_record *s, void *out) {
    static_cast<std::vector<zem_section_record *> *>(out)->push_back(s);
  }, &list);
  EXPECT_EQ(list, (std::vector<zem_section_record *>{text, data, text2, text3}));

  auto is_data = [](zem_file *, zem_section_record *s, void *) { return strcmp(s->name, ".data") == 0; };
  EXPECT_EQ(zem_find_section_where(handle.get(), is_data, nullptr), data);
  auto is_created = [](zem_file *, zem_section_record *s, void *) {
    return (s->flags & ZEM_SEC_LINKER_CREATED) != 0;
  };
  // The predicate is tried on each section of that name until one is accepted, so it reaches the
  // third .text.
  EXPECT_EQ(zem_find_section_if_named(handle.get(), ".text", is_created, nullptr), text3);

  // Renaming has to move the record in the name lookup too, or the old name would still find it.
  zem_change_section_name(handle.get(), data, ".rodata");
  EXPECT_EQ(zem_find_section(handle.get(), ".data"), nullptr);
  EXPECT_EQ(zem_find_section(handle.get(), ".rodata"), data);

  // The lookup, the list head and the count must be cleared together; a leftover in one would
  // contradict the others.
  zem_reset_section_list(handle.get());
  EXPECT_EQ(zem_find_section(handle.get(), ".text"), nullptr);
  EXPECT_EQ(handle->first_section, nullptr);
  EXPECT_EQ(handle->section_count, 0u);
}

// Lists walked together: every section once, each list in its own order,
// whatever the number of lists (none, fewer or more than walked at once)
// and their lengths (empty ones among them).
TEST(ZemSections, SectionListsWalkedTogetherVisitEachSectionInListOrder) {
  // 15, 16 and 17 bracket a group of sixteen, and 40 needs more than two such groups.
  for (size_t lists : {0u, 1u, 15u, 16u, 17u, 40u}) {
    SCOPED_TRACE(lists);
    std::vector<Handle> handles;
    std::vector<zem_section_record *> heads;
    for (size_t i = 0; i < lists; ++i) {
      handles.emplace_back(zemtest::memory_output());
      // The lengths repeat as 0, 2, 4, 1, 3, so neighbouring lists run out at different steps and
      // every fifth one is empty, giving a null head.
      for (size_t n = 0; n < (i * 7) % 5; ++n)
        zem_add_section(handles.back().get(), (".s" + std::to_string(n)).c_str());
      heads.push_back(handles.back()->first_section);
    }
    std::vector<std::vector<zem_section_record *>> seen(lists);
    zem_walk_section_lists_together(heads.data(), heads.size(),
                                    [&seen](size_t i, zem_section_record *s) {
                                      // at() throws on an index outside the lists, so a wrong
                                      // position handed to the callback cannot pass unnoticed.
                                      seen.at(i).push_back(s);
                                    });
    for (size_t i = 0; i < lists; ++i) {
      std::vector<zem_section_record *> expected;
      for (zem_section_record *s = handles[i]->first_section; s != nullptr; s = s->next)
        expected.push_back(s);
      EXPECT_EQ(seen[i], expected) << i;
    }
  }
}

TEST(ZemSections, NextSameNameFollowsTheLinkInputs) {
  Handle a(zemtest::memory_output()), b(zemtest::memory_output()), c(zemtest::memory_output());
  // The inputs are chained a, b, c. Since b has no .data, the search must go on past it to reach
  // c.
  a->link_next_or_table = b.get();
  b->link_next_or_table = c.get();
  zem_section_record *in_a = zem_add_section(a.get(), ".data");
  zem_add_section(b.get(), ".text");
  zem_section_record *in_c = zem_add_section(c.get(), ".data");
  EXPECT_EQ(zem_find_next_section_same_name(a.get(), in_a), in_c);
  // Without a file to start from, the links are not followed, and a holds no second .data.
  EXPECT_EQ(zem_find_next_section_same_name(nullptr, in_a), nullptr);
}

TEST(ZemSections, UniqueNames) {
  Handle handle(zemtest::memory_output());
  zem_add_section(handle.get(), "x.1");
  char *name = zem_get_unique_section_name(handle.get(), "x", nullptr);
  EXPECT_STREQ(name, "x.2");
  free(name);
  // Starting at 1, x.1 is taken and x.2 is free, so the counter is left at 3, the next number to
  // try. The caller frees each returned name.
  int counter = 1;
  name = zem_get_unique_section_name(handle.get(), "x", &counter);
  EXPECT_STREQ(name, "x.2");
  EXPECT_EQ(counter, 3);
  free(name);
  counter = 1000000;
  // A counter this high ends the process with status 1, so the call runs in a child process and
  // the test itself goes on.
  EXPECT_EXIT(zem_get_unique_section_name(handle.get(), "x", &counter), testing::ExitedWithCode(1),
              "zem/section");
}

TEST(ZemSections, WritingContentsChecksRangeAndClosesTheLayout) {
  Handle handle(zemtest::memory_output(&zemtest::kPlainTarget));
  zem_section_record *s = zem_add_section_with_flags(handle.get(), ".data", ZEM_SEC_HAS_CONTENTS);
  zem_section_record *bss = zem_add_section(handle.get(), ".bss");
  ASSERT_TRUE(zem_assign_section_size(handle.get(), s, 10));
  s->file_position = 16;
  const char bytes[] = "abcd";

  // With a size of 10: 8+4 ends at 12, 11 is past the end even for no bytes, 0+11 is one too many,
  // and -1 lies before the start. 4+UINT64_MAX wraps round to 3, so comparing only the sum with
  // the size would accept it.
  const struct {
    int64_t offset;
    uint64_t count;
  } bad[] = {{8, 4}, {11, 0}, {0, 11}, {-1, 1}, {4, UINT64_MAX}};
  for (const auto &c : bad) {
    zem_set_error(ZEM_ERR_NONE);
    EXPECT_FALSE(zem_write_section_contents(handle.get(), s, bytes, c.offset, c.count));
    EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE) << c.offset << "+" << c.count;
  }
  EXPECT_FALSE(zem_write_section_contents(handle.get(), bss, bytes, 0, 1));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_CONTENTS);
  // Refused writes must not close the layout.
  EXPECT_FALSE(handle->output_has_begun);

  // 6+4 is exactly the size, the last range that fits. The bytes land at file position 16+6=22,
  // which makes the stream 26 bytes long.
  ASSERT_TRUE(zem_write_section_contents(handle.get(), s, bytes, 6, 4));
  EXPECT_TRUE(handle->output_has_begun);
  auto *buffer = static_cast<zem_memory_buffer *>(handle->stream);
  ASSERT_EQ(buffer->size, 26u);
  EXPECT_EQ(memcmp(buffer->data + 22, "abcd", 4), 0);

  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(zem_add_section(handle.get(), ".late"), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  // Once output has begun even an existing name gives null here, and a refused resize leaves the
  // size as it was.
  EXPECT_EQ(zem_make_section_or_existing(handle.get(), ".data"), nullptr);
  EXPECT_FALSE(zem_assign_section_size(handle.get(), s, 20));
  EXPECT_EQ(s->size, 10u);
}

TEST(ZemSections, ReadingContents) {
  Handle handle(zemtest::memory_output());
  zem_section_record *ctor = zem_add_section_with_flags(handle.get(), ".ctors", ZEM_SEC_CONSTRUCTOR);
  zem_section_record *empty = zem_add_section(handle.get(), ".bss");
  zem_section_record *held = zem_add_section_with_flags(handle.get(), ".held",
                                                       ZEM_SEC_HAS_CONTENTS | ZEM_SEC_IN_MEMORY);
  empty->size = 8;
  held->size = 4;
  uint8_t stored[4] = {1, 2, 3, 4};
  held->contents = stored;

  uint8_t out[8];
  // The 0xff fill makes the zeros checked below proof that the read wrote them.
  memset(out, 0xff, sizeof out);
  EXPECT_TRUE(zem_read_section_contents(handle.get(), ctor, out, 100, 8));  // no range check
  EXPECT_EQ(out[7], 0);
  memset(out, 0xff, sizeof out);
  // 2+6 reaches the size of 8 exactly; a section without contents reads as zeros.
  EXPECT_TRUE(zem_read_section_contents(handle.get(), empty, out, 2, 6));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[5], 0);
  // 1+3 ends at the size of 4 and is copied from memory, while 2+3 would end at 5 and is refused.
  EXPECT_TRUE(zem_read_section_contents(handle.get(), held, out, 1, 3));
  EXPECT_EQ(memcmp(out, stored + 1, 3), 0);
  EXPECT_FALSE(zem_read_section_contents(handle.get(), held, out, 2, 3));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);

  held->contents = nullptr;
  // A section marked as in memory but holding no bytes fails the read and also loses the mark.
  EXPECT_FALSE(zem_read_section_contents(handle.get(), held, out, 0, 1));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  EXPECT_EQ(held->flags & ZEM_SEC_IN_MEMORY, 0u);

  zem_section_record *unwalked = zem_add_section(handle.get(), ".odd");
  ++handle->section_count;  // a list that disagrees with its count
  EXPECT_EXIT(zem_map_over_sections(handle.get(), [](zem_file *, zem_section_record *, void *) {}, nullptr),
              testing::ExitedWithCode(1), "zem/section");
  // The raised count was needed only for the child process; it is put back before the file is
  // closed.
  --handle->section_count;
  (void)unwalked;
}

}  // namespace
