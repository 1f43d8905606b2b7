// The --help listing: every row of the option table in order, in the
// column layout, followed by the lists and the ELF option help.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "qv/cli/help.h"
#include "qv/cli/options.h"
#include "qv/link/qvemul.h"
#include "qv/msg/config.h"
#include "testkit.h"

namespace {

// Runs qv_print_help in a child process and returns its standard output.
std::string help_text(int *status) {
  testkit::TempDir dir;
  std::string path = (dir / "help.txt").string();
  // Text still buffered would be copied into the child by fork and written a second time when
  // freopen closes the old stream.
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    // _exit leaves without running the exit handlers inherited from the parent; 99 then shows up
    // in the status test.
    if (!std::freopen(path.c_str(), "w", stdout)) _exit(99);
    qv_program_name = "qv";
    emul_select("elf32ppc");
    // No exit follows, so this call is relied on to end the child, and its exit status becomes the
    // one tested.
    qv_print_help();
  }
  int wait_status = 0;
  // Waiting comes before reading, so the file is complete. A child killed by a signal gives -1,
  // which cannot pass for an exit status.
  waitpid(child, &wait_status, 0);
  *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return testkit::read_file(path);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The listing is produced once for the suite, before its first test, and kept in static members
// that the tests only read.
class HelpTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { text_ = help_text(&status_); }
  static std::string text_;
  static int status_;
};
std::string HelpTest::text_;
int HelpTest::status_;

TEST_F(HelpTest, ExitsWithStatusZero) { EXPECT_EQ(status_, 0); }

TEST_F(HelpTest, EntriesUseTheColumnLayout) {
  std::vector<std::string> lines = lines_of(text_);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Usage: qv [options] file...");
  EXPECT_EQ(lines[1], "Options:");
  EXPECT_EQ(lines[2], "  -a KEYWORD                  Shared library control for HP/UX compatibility");
  // Descriptions begin after 30 columns. A name part that leaves no gap before that, such as the
  // -Bdynamic row with its 30 characters, has its line to itself and the description starts on the
  // next; further lines of a description are indented by 32.
  const std::string column30(30, ' ');
  for (const char *expected : {
           "  -r, -i, --relocatable       Generate relocatable output\n",
           "  -d, -dc, -dp                Force common symbols to be defined\n",
           "  -N, --omagic                Do not page align data, do not make text readonly\n",
           "  -g                          Ignored\n",
           "  -(, --start-group           Start a group\n",
           "  -l LIBNAME, --library LIBNAME\n",
           "  --sort-common [=ascending|descending]\n",
           "  --unique [=SECTION]         Don't merge input [SECTION | orphan] sections\n",
           "  --hash-size=<NUMBER>        Set default hash table size close to <NUMBER>\n",
           "  -Bdynamic, -dy, -call_shared\n",
           "  -Bstatic, -dn, -non_shared, -static\n",
           "  -shared, -Bshareable        Create a shared library\n",
           "  -pie, --pic-executable      Create a position independent executable\n",
           "  --default-script FILE, -dT FILE\n",
           "  --no-as-needed              Always set DT_NEEDED for dynamic libraries mentioned on\n"
           "                                the command line\n",
           "  --unresolved-symbols=<method>\n"
           "                              How to handle unresolved symbols.  <method> is:\n"
           "                                ignore-all, report-all, ignore-in-object-files,\n"
           "                                ignore-in-shared-libs\n",
           "  @FILE                       Read options from FILE\n",
       })
    EXPECT_NE(text_.find(expected), std::string::npos) << expected;
  EXPECT_NE(text_.find("  --sort-common [=ascending|descending]\n" + column30 +
                       "Sort common symbols by alignment [in specified order]\n"),
            std::string::npos);
}

TEST_F(HelpTest, EveryListedRowInTableOrderAndHiddenRowsNever) {
  // The position only moves forward, which is what checks the order: a text of 20 characters found
  // at 100 makes the next search start at 120, so equal texts in two rows need two places.
  size_t position = 0;
  for (const qv_option &option : qv_option_table) {
    if (option.dash_style == QV_HIDDEN) {
      // With the second dash added below, the name must be followed by a space or a newline, so
      // that a listed option that merely begins with the hidden name does not count.
      std::string form = std::string("-") + option.long_option.long_name;
      EXPECT_EQ(text_.find("-" + form + " "), std::string::npos) << form;
      EXPECT_EQ(text_.find("-" + form + "\n"), std::string::npos) << form;
      continue;
    }
    if (option.help_text == nullptr) continue;
    std::string first_line = option.help_text;
    // Later lines are indented in the listing and would not match the table's text. Without a
    // newline find gives npos and the whole text is kept.
    first_line = first_line.substr(0, first_line.find('\n'));
    size_t found = text_.find(first_line, position);
    ASSERT_NE(found, std::string::npos) << first_line;
    position = found + first_line.size();
  }
}

TEST_F(HelpTest, ListsAndTheElfBlockFollow) {
  EXPECT_NE(text_.find("\nqv: supported targets: "), std::string::npos);
  EXPECT_NE(text_.find("\nqv: supported emulations: elf32ppc elf32ppclinux elf32ppcsim elf32lppc "
                       "elf32lppclinux elf32lppcsim\n"
                       "qv: emulation specific options:\n"
                       "ELF emulations:\n"
                       "  --qv-generated-unwind-info  Generate exception handling info for PLT\n"),
            std::string::npos);
  // The ELF block ends with the -z options; each emulation's own options
  // follow under its name, and an empty line ends the listing.
  EXPECT_NE(text_.find("  -z textoff                  Don't treat DT_TEXTREL in shared object as error\n"
                       "elf32ppc: \n"),
            std::string::npos);
  // Checked first, because size() - 2 on a shorter text would wrap round and substr would throw.
  ASSERT_GE(text_.size(), 2u);
  EXPECT_EQ(text_.substr(text_.size() - 2), "\n\n");
}

TEST(Version, LineAndEmulations) {
  testing::internal::CaptureStdout();
  // An argument of 0 prints the version line alone; 1 adds the emulations. Each capture ends when
  // its text is fetched, so the second call needs a new one.
  qv_print_version(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "VOK qv (VOK Orvakit) 1.0\n");
  testing::internal::CaptureStdout();
  qv_print_version(1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "VOK qv (VOK Orvakit) 1.0\n  Supported emulations:\n   elf32ppc\n   elf32ppclinux\n"
            "   elf32ppcsim\n   elf32lppc\n   elf32lppclinux\n   elf32lppcsim\n");
}

}  // namespace
