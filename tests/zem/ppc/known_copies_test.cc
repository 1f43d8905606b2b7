// COMDAT groups known ahead to be discarded: a worker recognising an input
// after one with a group of the same signature leaves the group's members
// unmade, standing in one discarded section, once the main thread has the
// group recorded; those members can be made afterwards, in their places.
// An input whose copy something of the link would look at (debugging
// information, a reference from a section that stays, a member kind read
// on its own) gets all its sections, and so does one whose bet is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ppc_fixtures.h"
#include "support/work_pool.h"
#include "zem/core/input_prefetch.h"
#include "zem/core/linker_services.h"
#include "zem/core/prefetched_file.h"
#include "zem/core/recognition_ahead.h"
#include "zem/core/section.h"
#include "zem/elf/elf-known-copies.h"
#include "zem/elf/elf-prefetch-plan.h"

namespace {

using ppctest::Handle;
using ppctest::open_input;
using ppctest::taken_over;

const std::string kHeader = "  Data: ELFDATA2MSB\n  Machine: EM_PPC\n";

// Group `fn` of a code member and its relocations; `.text` calls `fn` by
// `call` (a symbol name), and `more` adds sections.
std::string object(const std::string &call, const std::string &more = "") {
  return "Sections:\n"
         "  - Name: .group\n    Type: SHT_GROUP\n    Link: .symtab\n    Info: fn\n"
         "    Members:\n      - SectionOrType: GRP_COMDAT\n      - SectionOrType: .text.fn\n"
         "      - SectionOrType: .rela.text.fn\n" +
         more +
         "  - Name: .text.fn\n    Type: SHT_PROGBITS\n"
         "    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]\n    AddressAlign: 4\n"
         "    Content: \"4800000160000000\"\n"
         "  - Name: .rela.text.fn\n    Type: SHT_RELA\n    Flags: [ SHF_INFO_LINK, SHF_GROUP ]\n"
         "    Link: .symtab\n    Info: .text.fn\n"
         "    Relocations:\n      - Offset: 0\n        Symbol: ext\n        Type: R_PPC_REL24\n"
         "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
         "    AddressAlign: 4\n    Content: \"4800000160000000\"\n"
         "  - Name: .rela.text\n    Type: SHT_RELA\n    Flags: [ SHF_INFO_LINK ]\n"
         "    Link: .symtab\n    Info: .text\n"
         "    Relocations:\n      - Offset: 0\n        Symbol: " +
         call +
         "\n        Type: R_PPC_REL24\n"
         "Symbols:\n"
         "  - Name: .text.fn\n    Type: STT_SECTION\n    Section: .text.fn\n"
         "  - Name: fn\n    Type: STT_FUNC\n    Section: .text.fn\n    Binding: STB_WEAK\n"
         "  - Name: start\n    Section: .text\n    Binding: STB_GLOBAL\n"
         "  - Name: ext\n    Binding: STB_GLOBAL\n";
}

// Recognised as a link does; the names of the sections made, in order.
std::vector<std::string> recognise(zem_file *handle) {
  EXPECT_FALSE(zem_identify_format(handle, ZEM_KIND_ARCHIVE));
  EXPECT_TRUE(zem_identify_format(handle, ZEM_KIND_OBJECT));
  std::vector<std::string> names;
  for (const zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
    names.push_back(s->name);
  return names;
}

class KnownCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (work_pool::shared().workers() == 0) GTEST_SKIP() << "nothing is done ahead without workers";
    first_ = ppctest::yaml_object(dir_, "first.o", kHeader, object("fn"));
    ASSERT_TRUE(zem_already_linked_table_setup());
  }
  void TearDown() override {
    zem_prefetch_stop();
    zem_already_linked_table_teardown();
  }

  // The workers recognise the files in order, one after the other (they
  // are few enough for a single task), leaving the copies they can.
  static void work_ahead(const std::vector<testkit::fs::path> &files) {
    std::vector<std::string> names;
    for (const testkit::fs::path &f : files) names.push_back(f.string());
    zem_prefetch_inputs(names, zem_elf32_prefetch_plan, nullptr, true, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Opens the first file, taking its recognition, and records its group as
  // the link does.
  Handle record_first() {
    Handle first = open_input(first_);
    recognise(first.get());
    for (zem_section_record *s = first->first_section; s != nullptr; s = s->next)
      if (s->flags & ZEM_SEC_GROUP)
        EXPECT_TRUE(zem_already_linked_record_section(zem_already_linked_find_or_add("fn"), s));
    return first;
  }

  testkit::TempDir dir_;
  testkit::fs::path first_;
};

}  // namespace

TEST_F(KnownCopies, LaterCopyIsLeftUnmadeAndMadeInItsPlaceWhenAsked) {
  const testkit::fs::path copy = ppctest::yaml_object(dir_, "copy.o", kHeader, object("fn"));
  const std::vector<std::string> serial = recognise(open_input(copy).get());
  ASSERT_EQ(serial, (std::vector<std::string>{".group", ".text.fn", ".text"}));

  work_ahead({first_, copy});
  const Handle first = record_first();
  Handle later = open_input(copy);
  const std::vector<std::string> made = recognise(later.get());
  EXPECT_TRUE(taken_over(later.get()));
  // One discarded section stands for the group and its member.
  ASSERT_EQ(made, (std::vector<std::string>{"", ".text"}));
  EXPECT_EQ(zem_elf_known_copy_count(later.get()), 1u);
  zem_section_record *stand_in = zem_elf_section_at_index(later.get(), 2);
  ASSERT_NE(stand_in, nullptr);
  EXPECT_EQ(zem_elf_data(later.get())->known_copies_stand_in, stand_in);
  EXPECT_EQ(stand_in->output_section, &zem_abs_section);
  EXPECT_EQ(zem_elf_section_at_index(later.get(), 1), stand_in);  // the group
  const zem_section_record *text = zem_find_section(later.get(), ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->reloc_count, 1u);

  std::vector<zem_section_record *> copies;
  ASSERT_TRUE(zem_elf_make_known_copies(later.get(), &copies));
  ASSERT_EQ(copies.size(), 1u);
  zem_section_record *member = copies[0];
  EXPECT_STREQ(member->name, ".text.fn");
  EXPECT_EQ(member->output_section, &zem_abs_section);
  EXPECT_EQ(member->reloc_count, 1u);
  EXPECT_EQ(member->size, 8u);
  // Off the list, numbered where it would have been made: before `.text`.
  EXPECT_EQ(zem_find_section(later.get(), ".text")->prev, later->first_section);
  EXPECT_LT(member->index, text->index);
  EXPECT_GT(member->index, stand_in->index);
  EXPECT_EQ(zem_elf_section_at_index(later.get(), 2), member);
  EXPECT_EQ(zem_elf_known_copy_count(later.get()), 0u);
}

TEST_F(KnownCopies, LostBetIsRecognisedAfresh) {
  const testkit::fs::path copy = ppctest::yaml_object(dir_, "copy.o", kHeader, object("fn"));
  const std::vector<std::string> serial = recognise(open_input(copy).get());
  work_ahead({first_, copy});
  // The first file's group is never recorded: it was, say, opened for
  // another target.
  Handle later = open_input(copy);
  EXPECT_EQ(recognise(later.get()), serial);
  EXPECT_FALSE(taken_over(later.get()));
  EXPECT_EQ(zem_elf_known_copy_count(later.get()), 0u);
}

TEST_F(KnownCopies, CopiesTheLinkLooksAtAreMade) {
  const std::string note =
      "  - Name: .note.fn\n    Type: SHT_NOTE\n    Flags: [ SHF_ALLOC, SHF_GROUP ]\n"
      "    Notes:\n      - Name: VOK\n        Type: 1\n        Desc: 01020304\n";
  const struct {
    const char *name;
    std::string body;
  } cases[] = {
      {"debugging information", object("fn", "  - Name: .debug_info\n    Type: SHT_PROGBITS\n"
                                             "    Content: \"00000001\"\n")},
      {"a reference from a section that stays", object(".text.fn")},
      {"a note in the group", [&] {
         std::string body = object("fn", note);
         body.replace(body.find("      - SectionOrType: .rela.text.fn\n"), 0,
                      "      - SectionOrType: .note.fn\n");
         return body;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const testkit::fs::path copy = ppctest::yaml_object(dir_, "copy.o", kHeader, c.body);
    const std::vector<std::string> serial = recognise(open_input(copy).get());
    ASSERT_TRUE(std::find(serial.begin(), serial.end(), ".text.fn") != serial.end());
    work_ahead({first_, copy});
    const Handle first = record_first();
    Handle later = open_input(copy);
    EXPECT_EQ(recognise(later.get()), serial);
    EXPECT_TRUE(taken_over(later.get()));
    EXPECT_EQ(zem_elf_known_copy_count(later.get()), 0u);
    zem_prefetch_stop();
    zem_already_linked_table_teardown();
    ASSERT_TRUE(zem_already_linked_table_setup());
  }
}
