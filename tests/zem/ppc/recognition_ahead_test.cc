// Objects recognised by workers ahead of the main thread: the handle that
// the main thread adopts answers and ends up as the serial recognition
// leaves it (answers, error state, position, sections and their ids), also
// when other sections are made between its opening and its recognition; a
// handle whose start changed meanwhile, or a file the workers cannot
// recognise alone, is recognised afresh; a target named in the environment
// that does not exist sets no worker going; work given up deep in an input
// leaves nothing behind for the thread's next one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ppc_fixtures.h"
#include "platform/host.h"
#include "support/work_pool.h"
#include "zem/core/errors.h"
#include "zem/core/input_prefetch.h"
#include "zem/core/prefetched_file.h"
#include "zem/core/recognition_ahead.h"
#include "zem/core/section.h"
#include "zem/elf/elf-prefetch-plan.h"

namespace {

using ppctest::Handle;
using ppctest::open_input;
using ppctest::taken_over;

// A COMDAT group, relocations, a note, a section of its own name twice.
const std::string kObject =
    "Sections:\n"
    "  - Name: .group\n    Type: SHT_GROUP\n    Link: .symtab\n    Info: fn\n"
    "    Members:\n      - SectionOrType: GRP_COMDAT\n      - SectionOrType: .text.fn\n"
    "  - Name: .text.fn\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]\n"
    "    Content: \"60000000\"\n"
    "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
    "    AddressAlign: 4\n    Content: \"4800000060000000\"\n"
    "  - Name: .rela.text\n    Type: SHT_RELA\n    Link: .symtab\n    Info: .text\n"
    "    Relocations:\n      - Offset: 0\n        Symbol: fn\n        Type: R_PPC_REL24\n"
    "  - Name: .data\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_WRITE ]\n"
    "    Content: \"00000001\"\n"
    "  - Name: .bss\n    Type: SHT_NOBITS\n    Flags: [ SHF_ALLOC, SHF_WRITE ]\n    Size: 16\n"
    "  - Name: .note.id\n    Type: SHT_NOTE\n"
    "    Notes:\n      - Name: GNU\n        Type: 3\n        Desc: 0102030405060708\n"
    "  - Name: .debug_info\n    Type: SHT_PROGBITS\n    Content: \"0000000102\"\n"
    "Symbols:\n"
    "  - Name: fn\n    Type: STT_FUNC\n    Section: .text.fn\n    Binding: STB_WEAK\n"
    "  - Name: start\n    Section: .text\n    Binding: STB_GLOBAL\n";

// A second symbol table draws a warning: a worker leaves such an object to
// the main thread.
const std::string kWarned =
    "Sections:\n"
    "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
    "    Content: \"60000000\"\n"
    "  - Name: .symtab2\n    Type: SHT_SYMTAB\n    Link: .strtab\n    EntSize: 16\n"
    "    Content: \"00000000000000000000000000000000\"\n"
    "Symbols:\n"
    "  - Name: start\n    Section: .text\n    Binding: STB_GLOBAL\n";

const std::string kHeader = "  Data: ELFDATA2MSB\n  Machine: EM_PPC\n";

// What a link's recognition of an input leaves.
struct Outcome {
  bool archive = false;
  bool object = false;
  zem_error_code archive_error = ZEM_ERR_NONE;
  zem_error_code object_error = ZEM_ERR_NONE;
  uint64_t position = 0;
  const zem_target_record *target = nullptr;
  uint32_t file_flags = 0;
  // Each section's name, flags and id counted from the first id free
  // before the recognition.
  std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> sections;
  uint32_t ids_taken = 0;

  bool operator==(const Outcome &) const = default;
};


// Recognises it as a link does: as an archive first, then as an object.
Outcome recognise(zem_file *handle) {
  Outcome o;
  const uint32_t first_id = zem_next_section_id();
  zem_set_error(ZEM_ERR_NONE);
  o.archive = zem_identify_format(handle, ZEM_KIND_ARCHIVE);
  o.archive_error = zem_current_error();
  o.object = zem_identify_format(handle, ZEM_KIND_OBJECT);
  o.object_error = zem_current_error();
  o.position = handle->position;
  o.target = handle->target;
  o.file_flags = handle->file_flags;
  for (const zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
    o.sections.push_back({s->name, {s->flags, s->id - first_id}});
  o.ids_taken = zem_next_section_id() - first_id;
  return o;
}

class RecognitionAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    if (work_pool::shared().workers() == 0) GTEST_SKIP() << "nothing is done ahead without workers";
    plain_ = ppctest::yaml_object(dir_, "plain.o", kHeader, kObject);
    other_ = ppctest::yaml_object(dir_, "other.o", kHeader, kObject);
    warned_ = ppctest::yaml_object(dir_, "warned.o", kHeader, kWarned);
    previous_ = zem_install_error_handler(ppctest::record_library);
  }
  void TearDown() override {
    zem_prefetch_stop();
    zem_install_error_handler(previous_);
  }

  // Starts the workers on the files and gives them time to finish.
  static void work_ahead(const std::vector<testkit::fs::path> &files) {
    std::vector<std::string> names;
    for (const testkit::fs::path &f : files) names.push_back(f.string());
    zem_prefetch_inputs(names, zem_elf32_prefetch_plan, nullptr, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  testkit::TempDir dir_;
  testkit::fs::path plain_, other_, warned_;
  zem_error_handler previous_ = nullptr;
};

}  // namespace

TEST_F(RecognitionAhead, AdoptedHandleEndsAsTheSerialRecognitionLeavesIt) {
  const Outcome serial = recognise(open_input(plain_).get());
  ASSERT_TRUE(serial.object);
  ASSERT_FALSE(serial.archive);
  EXPECT_GE(serial.sections.size(), 7u);

  work_ahead({plain_});
  Handle ahead = open_input(plain_);
  const Outcome adopted = recognise(ahead.get());
  EXPECT_TRUE(taken_over(ahead.get()));
  EXPECT_EQ(adopted, serial);
  // The sections belong to the handle the link holds, and a later look-up
  // by name finds them.
  for (const zem_section_record *s = ahead->first_section; s != nullptr; s = s->next)
    EXPECT_EQ(s->owner, ahead.get());
  EXPECT_NE(zem_find_section(ahead.get(), ".text"), nullptr);
}

TEST_F(RecognitionAhead, SectionIdsFollowTheOrderOfRecognitionNotOfOpening) {
  // Serially: opened in one order, recognised in the other.
  Handle first = open_input(plain_), second = open_input(other_);
  const Outcome serial_second = recognise(second.get());
  const Outcome serial_first = recognise(first.get());
  first.reset();
  second.reset();

  work_ahead({plain_, other_});
  first = open_input(plain_);
  second = open_input(other_);
  const uint32_t before = zem_next_section_id();
  const Outcome second_ahead = recognise(second.get());
  const Outcome first_ahead = recognise(first.get());
  EXPECT_TRUE(taken_over(first.get()));
  EXPECT_TRUE(taken_over(second.get()));
  EXPECT_EQ(second_ahead, serial_second);
  EXPECT_EQ(first_ahead, serial_first);
  EXPECT_EQ(second->first_section->id, before);
  EXPECT_EQ(first->first_section->id, before + serial_second.ids_taken);
  EXPECT_GT(first->id, 0u);
  EXPECT_LT(first->id, second->id);
}

TEST_F(RecognitionAhead, ChangedStartOrWarningIsRecognisedAfresh) {
  Handle plain = open_input(plain_);
  plain->file_flags &= ~ZEM_F_DECOMPRESS;
  const Outcome serial_plain = recognise(plain.get());
  plain.reset();
  const Outcome serial_named = recognise(open_input(other_, zem_elf32_powerpc_target.name).get());
  ppctest::messages().clear();
  const Outcome serial_warned = recognise(open_input(warned_).get());
  const std::vector<std::string> serial_messages = ppctest::messages();
  ASSERT_TRUE(serial_warned.object);

  work_ahead({plain_, other_, warned_});
  plain = open_input(plain_);
  plain->file_flags &= ~ZEM_F_DECOMPRESS;
  EXPECT_EQ(recognise(plain.get()), serial_plain);
  EXPECT_FALSE(taken_over(plain.get()));
  // Opened for a target named outright, not the one the worker started from.
  Handle named = open_input(other_, zem_elf32_powerpc_target.name);
  EXPECT_EQ(recognise(named.get()), serial_named);
  EXPECT_FALSE(taken_over(named.get()));
  ppctest::messages().clear();
  Handle warned = open_input(warned_);
  EXPECT_EQ(recognise(warned.get()), serial_warned);
  EXPECT_FALSE(taken_over(warned.get()));
  EXPECT_EQ(ppctest::messages(), serial_messages);
}

TEST_F(RecognitionAhead, UnknownTargetInTheEnvironmentLeavesEveryOpeningToFail) {
  const char *kept = std::getenv("VOKTARGET");
  const std::string restore = kept != nullptr ? kept : "";
  setenv("VOKTARGET", "no-such-target", 1);
  zem_set_error(ZEM_ERR_NONE);
  work_ahead({plain_});
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NONE);
  EXPECT_EQ(zem_open_read(plain_.c_str(), nullptr), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_TARGET);
  if (kept != nullptr)
    setenv("VOKTARGET", restore.c_str(), 1);
  else
    unsetenv("VOKTARGET");
}

TEST_F(RecognitionAhead, WorkGivenUpInsideNestedSectionsLeavesTheThreadsGuardAtRest) {
  ppctest::messages().clear();
  const Outcome serial = recognise(open_input(plain_).get());
  // Given up, on this thread, while reading nested section headers.
  const zem_recognition_start start{zem_default_target(), true};
  for (int i = 0; i < 8; ++i) {
    const int descriptor = host_open_regular_file_for_reading(warned_.c_str());
    ASSERT_GE(descriptor, 0);
    const std::unique_ptr<zem_prefetched_file> bytes =
        zem_prefetched_file::read(descriptor, zem_elf32_prefetch_plan);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(zem_recognized_ahead::recognize(warned_.c_str(), start, *bytes, 0), nullptr);
    host_close_descriptor(descriptor);
    EXPECT_EQ(recognise(open_input(plain_).get()), serial);
  }
  EXPECT_TRUE(ppctest::messages().empty());
}
