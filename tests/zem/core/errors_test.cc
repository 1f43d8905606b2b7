/*
 * Checks the error state and the message paths of the library: the text for each code, the default
 * handler that expands %B for files and %A for sections, replaceable handlers, and the fatal
 * abort. An error is set first and its text asked for afterwards, so the tests work on state
 * shared by the whole process. Messages are judged by what reaches stderr. The fixture class
 * drives the installed handler directly and resets the program name after each of its tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "elf_fixtures.h"
#include "support/checked_alloc.h"
#include "zem/core/section.h"
#include "zem_fixtures.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Two codes are left out because their texts depend on other state: the system call error follows
// errno, and the error on an input names a file. They have their own tests below. The casts cover
// numbers past the last real code.
TEST(ZemErrors, EveryCodeHasItsExactText) {
  const struct {
    zem_error_code code;
    const char *text;
  } cases[] = {
      {ZEM_ERR_NONE, "No error"},
      {ZEM_ERR_INVALID_TARGET, "Invalid zem target"},
      {ZEM_ERR_WRONG_FORMAT, "File in wrong format"},
      {ZEM_ERR_WRONG_OBJECT_FORMAT, "Archive object file in wrong format"},
      {ZEM_ERR_INVALID_OPERATION, "Invalid operation"},
      {ZEM_ERR_NO_MEMORY, "Memory exhausted"},
      {ZEM_ERR_NO_SYMBOLS, "No symbols"},
      {ZEM_ERR_NO_ARMAP, "Archive has no index; run tobrex to add one"},
      {ZEM_ERR_NO_MORE_ARCHIVED_FILES, "No more archived files"},
      {ZEM_ERR_MALFORMED_ARCHIVE, "Malformed archive"},
      {ZEM_ERR_MISSING_DSO, "DSO missing from command line"},
      {ZEM_ERR_FILE_NOT_RECOGNIZED, "File format not recognized"},
      {ZEM_ERR_FILE_AMBIGUOUSLY_RECOGNIZED, "File format is ambiguous"},
      {ZEM_ERR_NO_CONTENTS, "Section has no contents"},
      {ZEM_ERR_NONREPRESENTABLE_SECTION, "Nonrepresentable section on output"},
      {ZEM_ERR_NO_DEBUG_SECTION, "Symbol needs debug section which does not exist"},
      {ZEM_ERR_BAD_VALUE, "Bad value"},
      {ZEM_ERR_FILE_TRUNCATED, "File truncated"},
      {ZEM_ERR_FILE_TOO_BIG, "File too big"},
      {ZEM_ERR_INVALID_ERROR_CODE, "#<Invalid error code>"},
      {static_cast<zem_error_code>(22), "#<Invalid error code>"},
      {static_cast<zem_error_code>(1000), "#<Invalid error code>"},
  };
  for (const auto &c : cases) EXPECT_STREQ(zem_error_text(c.code), c.text) << c.code;
}

TEST(ZemErrors, SystemCallErrorShowsTheErrnoText) {
  // The text is looked up from errno when it is asked for, not when the error is set, so errno has
  // to be set just before.
  errno = ENOENT;
  EXPECT_STREQ(zem_error_text(ZEM_ERR_SYSTEM_CALL), strerror(ENOENT));
}

TEST(ZemErrors, ErrorOnInputNamesTheFileAndTheInnerError) {
  std::unique_ptr<zem_file, zemtest::HandleCloser> handle(_zem_new_handle());
  handle->file_name = strdup("a.o");
  // The third argument is the inner error, whose text is put after the file's name.
  zem_set_error(ZEM_ERR_ON_INPUT, handle.get(), ZEM_ERR_FILE_NOT_RECOGNIZED);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_ON_INPUT);
  EXPECT_STREQ(zem_error_text(ZEM_ERR_ON_INPUT), "Error reading a.o: File format not recognized");
}

TEST(ZemErrors, ReportErrorPrintsPrefixAndText) {
  zem_set_error(ZEM_ERR_BAD_VALUE);
  CaptureStderr();
  zem_report_error("qv");
  // An empty prefix drops the colon and the space too, so the line starts with the text.
  zem_report_error("");
  EXPECT_EQ(GetCapturedStderr(), "qv: Bad value\nBad value\n");
}

// The default handler, with and without a program name, expanding %B and %A.
class ZemMessages : public testing::Test {
 protected:
  // The program name outlives a test, and most expectations here begin with the default "ZEM"
  // prefix, so a name left set would break whichever test runs next.
  void TearDown() override { zem_set_message_program_name(nullptr); }

  std::string emit(const char *format, ...) {
    va_list args;
    va_start(args, format);
    CaptureStderr();
    // Pass the arguments through a handler call exactly as the library does.
    zem_error_handler handler = zem_install_error_handler(nullptr);
    // Installing a handler returns the one it replaces. The call above thus fetches the current
    // handler, and this one puts it back before it is used.
    zem_install_error_handler(handler);
    handler(format, args);
    va_end(args);
    return GetCapturedStderr();
  }
};

TEST_F(ZemMessages, NoProgramNameGivesZemPrefix) {
  EXPECT_EQ(emit("plain %d", 5), "ZEM: plain 5\n");
  zem_set_message_program_name("qv");
  EXPECT_EQ(emit("plain %s", "text"), "qv: plain text\n");
}

TEST_F(ZemMessages, FileAndSectionDirectivesComeFirstInTheArguments) {
  std::unique_ptr<zem_file, zemtest::HandleCloser> archive(_zem_new_handle());
  archive->file_name = strdup("lib.a");
  std::unique_ptr<zem_file, zemtest::HandleCloser> member(_zem_new_member_handle(archive.get()));
  member->file_name = strdup("m.o");
  zem_section_record section{};
  // The '%' in the name must come out as it stands. Were the name pasted into the format
  // unescaped, its %d would take the 7 meant for the later directive.
  section.name = "sec%d";
  EXPECT_EQ(emit("%B: bad %A at %d", member.get(), &section, 7), "ZEM: lib.a(m.o): bad sec%d at 7\n");

  // A member of an ordinary archive is shown as archive(member), but a thin archive only refers to
  // separate files, so the member's own name is enough.
  archive->is_thin_archive = 1;
  EXPECT_EQ(emit("%B", member.get()), "ZEM: m.o\n");
  // "%%" never starts a directive.
  EXPECT_EQ(emit("100%% of %B", member.get()), "ZEM: 100% of m.o\n");
}

// A section of a COMDAT group shows its group's name after its own; the
// group section itself and a section in no group show their names alone.
TEST_F(ZemMessages, SectionOfAGroupNamesTheGroup) {
  REQUIRE_TOOL("clang-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "twice.cc",
                      "inline int twice(int x) { return x * 2; }\n"
                      "int call(int x) { return twice(x); }\n");
  // The inline function is called, so it is emitted in a section group whose signature is its
  // mangled name, _Z5twicei. That gives one section inside a group, the group section itself, and
  // .text outside any group.
  const auto object = testkit::compile(dir / "twice.cc", "powerpc-linux-gnu", {});
  elftest::Handle handle = elftest::open_elf(object.string(), &elftest::kElfBig);
  ASSERT_NE(handle, nullptr) << zem_error_text(zem_current_error());
  const struct {
    const char *section, *shown;
  } cases[] = {
      {".text._Z5twicei", ".text._Z5twicei[_Z5twicei]"},
      {".group", ".group"},
      {".text", ".text"},
  };
  for (const auto &c : cases) {
    zem_section_record *section = zem_find_section(handle.get(), c.section);
    // ASSERT stops the test here, since emit would hand a null section to the handler.
    ASSERT_NE(section, nullptr) << c.section;
    EXPECT_EQ(emit("in %A", section), std::string("ZEM: in ") + c.shown + "\n") << c.section;
  }
}

// Names are inserted into the format before it is printed, in a buffer of fixed size. Overlong
// names must be shortened there without losing the text between the directives.
TEST_F(ZemMessages, LongInsertedTextIsCutToTheBuffer) {
  std::unique_ptr<zem_file, zemtest::HandleCloser> handle(_zem_new_handle());
  handle->file_name = strdup(std::string(3000, 'x').c_str());
  // The first name is cut to what the buffer holds; the budget then keeps
  // only the two characters of the directive.
  EXPECT_EQ(emit("%B|%B", handle.get(), handle.get()), "ZEM: " + std::string(994, 'x') + "|xx\n");

  // A name of '%' characters doubles when inserted: it is cut until the
  // doubled text fits, and a later directive finds no room at all.
  free(handle->file_name);
  // Each '%' is written twice in the format so that it prints once: 498 kept characters take 996
  // in the buffer and print as 498. The second directive comes out as "**".
  handle->file_name = strdup(std::string(3000, '%').c_str());
  EXPECT_EQ(emit("%B|%B", handle.get(), handle.get()), "ZEM: " + std::string(498, '%') + "|**\n");
}

TEST_F(ZemMessages, AssertionGoesThroughTheErrorHandler) {
  zem_set_message_program_name("qv");
  CaptureStderr();
  _zem_report_assertion("zem/cache", 514);
  EXPECT_EQ(GetCapturedStderr(), "qv: ZEM (VOK Orvakit) 1.0 assertion fail zem/cache:514\n");
}

TEST_F(ZemMessages, InstalledHandlersReplaceTheDefaults) {
  // The variable is static because the handler is a plain function pointer: a lambda without
  // captures can still reach a static, but not an ordinary local.
  static std::string seen;
  zem_assert_handler previous = zem_install_assert_handler(
      [](const char *, const char *version, const char *file, int line) {
        seen = std::string(version) + " " + file + ":" + std::to_string(line);
      });
  _zem_report_assertion("zem/format", 12);
  EXPECT_EQ(seen, "(VOK Orvakit) 1.0 zem/format:12");
  // Putting the previous handler back returns the lambda, hence not null, and keeps later tests
  // from writing to seen.
  EXPECT_NE(zem_install_assert_handler(previous), nullptr);
}

// The process exits inside these calls, so EXPECT_EXIT runs them in a child and matches its stderr
// as a regular expression. That is why the parentheses of the version are escaped.
TEST(ZemErrorsDeathTest, InternalAbortExitsWithStatusOne) {
  EXPECT_EXIT(_zem_internal_abort("zem/section", 42, "zem_map_over_sections"),
              testing::ExitedWithCode(1),
              "ZEM: ZEM \\(VOK Orvakit\\) 1.0 internal error, aborting at zem/section:42 in "
              "zem_map_over_sections\n\nZEM: Please report this bug.");
  // An error on an input needs some other error as its inner one. Nesting the code in itself has
  // no text to end on and is treated as an internal failure.
  EXPECT_EXIT(zem_set_error(ZEM_ERR_ON_INPUT, nullptr, ZEM_ERR_ON_INPUT),
              testing::ExitedWithCode(1), "aborting at zem/zem");
}

// The program's exit functions (a linker removes its partial output there)
// run on an internal abort as on any other failure.
TEST(ZemErrorsDeathTest, InternalAbortRunsTheExitList) {
  EXPECT_EXIT(
      {
        exitlist_register([] { std::fputs("clean-up ran\n", stderr); });
        _zem_internal_abort("zem/merge", 7, "_zem_merged_section_offset");
      },
      testing::ExitedWithCode(1), "Please report this bug.\n(.|\n)*clean-up ran");
}

}  // namespace
