// Start-up pieces: the -m pre-scan, the sysroot, the --force-exe-suffix
// copy and the --stats line.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qv/cli/config_defaults.h"
#include "qv/cli/startup.h"
#include "qv/msg/config.h"
#include "testkit.h"
#include "zem/core/errors.h"

namespace {

namespace fs = std::filesystem;

// The pointers refer to the strings' own storage, so `args` must outlive the vector and must not
// be resized or edited while it is in use. The closing null follows argv convention and is not
// counted: callers pass `args.size()` as argc.
std::vector<char *> make_argv(std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Takes its arguments by value so it can put a program name in slot 0. The result is copied into a
// static string because it may point into `args`, which dies on return. The returned pointer holds
// good only until the next call.
const char *choose(std::vector<std::string> args) {
  args.insert(args.begin(), "qv");
  std::vector<char *> argv = make_argv(args);
  static std::string chosen;
  chosen = qv_choose_emulation_name(static_cast<int>(args.size()), argv.data(), "default");
  return chosen.c_str();
}

// A name may be joined to -m or follow it, and the two forms compete by position: "-m elf32lppc
// -melf32ppcsim" yields elf32ppcsim. Options such as -mips2 and -m486 share the prefix but leave
// the default in place.
TEST(EmulationPrescan, TheLastNameWins) {
  struct Case {
    std::vector<std::string> args;
    const char *chosen;
  } cases[] = {
      {{}, "default"},
      {{"a.o"}, "default"},
      {{"-m", "elf32ppc", "-m", "elf32lppc"}, "elf32lppc"},
      {{"-melf32lppc", "a.o"}, "elf32lppc"},
      {{"-m", "elf32lppc", "-melf32ppcsim"}, "elf32ppcsim"},
      {{"-mips2", "-m486", "-mips64r6"}, "default"},
      // One-dash long options that begin with "m" are options, not names.
      {{"-mri-script", "x.mri"}, "default"},
      {{"-mri-script=x.mri"}, "default"},
      {{"-map-whole-files"}, "default"},
      {{"-mri", "x.mri"}, "default"},
      {{"-m", "kqvelf32ppc"}, "kqvelf32ppc"},
  };
  for (const Case &c : cases) {
    std::string text;
    for (const std::string &a : c.args) text += a + " ";
    EXPECT_STREQ(choose(c.args), c.chosen) << text;
  }
}

// The exit happens in the child process that EXPECT_EXIT starts, so the test program itself
// carries on.
TEST(EmulationPrescan, MissingName) {
  qv_program_name = "qv";
  EXPECT_EXIT(choose({"a.o", "-m"}), testing::ExitedWithCode(1), "qv: missing argument to -m\n");
}

// qv_sysroot points into the arguments, so they outlive the call.
void find_sysroot(std::vector<std::string> args) {
  // Each call replaces the kept strings, so a `qv_sysroot` taken from one call's arguments must be
  // checked before the next call.
  static std::vector<std::string> kept;
  kept = std::move(args);
  kept.insert(kept.begin(), "qv");
  std::vector<char *> argv = make_argv(kept);
  qv_find_sysroot(static_cast<int>(kept.size()), argv.data());
}

// Unlike -m, the first --sysroot wins: /usr is kept although /opt comes later.
TEST(Sysroot, FromTheCommandLine) {
  find_sysroot({"--sysroot=/usr", "a.o", "--sysroot=/opt"});
  EXPECT_STREQ(qv_sysroot, "/usr");
  // ASSERT rather than EXPECT, because the next line would pass a null pointer to strlen.
  ASSERT_NE(qv_canonical_sysroot, nullptr);
  EXPECT_EQ(qv_canonical_sysroot_length, static_cast<int>(std::strlen(qv_canonical_sysroot)));

  // An empty value still counts as given, but it has no canonical form: the pointer is null and
  // the length is -1, not 0.
  find_sysroot({"--sysroot="});
  EXPECT_STREQ(qv_sysroot, "");
  EXPECT_EQ(qv_canonical_sysroot, nullptr);
  EXPECT_EQ(qv_canonical_sysroot_length, -1);
}

TEST(Sysroot, BuiltInWhenNoneIsGiven) {
  qv_program_name = "/nonexistent/bin/qv";
  find_sysroot({"a.o"});
  EXPECT_STREQ(qv_sysroot, qv_install_sysroot);
  // The program name is a global that other tests match in their messages, so it is put back.
  qv_program_name = "qv";
}

// The suffix test ignores case: prog.EXE gets no copy, while prog gains prog.exe beside the
// untouched original.
TEST(ForceExeSuffix, CopiesUnlessTheNameEndsInExeOrDll) {
  testkit::TempDir dir;
  std::string contents(10000, 'x');
  for (const char *name : {"prog", "prog.EXE", "lib.dll", "a.exe"}) {
    testkit::write_file(dir / name, contents);
    qv_force_exe_suffix_copy((dir / name).c_str());
  }
  EXPECT_EQ(testkit::read_file(dir / "prog.exe"), contents);
  EXPECT_TRUE(fs::exists(dir / "prog"));
  EXPECT_FALSE(fs::exists(dir / "prog.EXE.exe"));
  EXPECT_FALSE(fs::exists(dir / "lib.dll.exe"));
  EXPECT_FALSE(fs::exists(dir / "a.exe.exe"));
}

TEST(ForceExeSuffix, AFailedCopyFailsTheRunAndIsRemoved) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  testkit::TempDir dir;
  qv_program_name = "qv";
  // A copy that the device refuses to hold.
  testkit::write_file(dir / "big", std::string(100000, 'x'));
  // Writing through the link reaches the device, where opening succeeds but storing data fails for
  // lack of space.
  fs::create_symlink("/dev/full", dir / "big.exe");
  EXPECT_EXIT(qv_force_exe_suffix_copy((dir / "big").c_str()), testing::ExitedWithCode(1),
              "qv: Error writing file `.*big.exe'\n");

  // A copy whose destination cannot be opened.
  testkit::write_file(dir / "locked", "data");
  // A directory already holding the destination name makes the open itself fail.
  fs::create_directory(dir / "locked.exe");
  EXPECT_EXIT(qv_force_exe_suffix_copy((dir / "locked").c_str()), testing::ExitedWithCode(1),
              "qv: unable to open for destination of copy `.*locked.exe'\n");

  EXPECT_EXIT(qv_force_exe_suffix_copy((dir / "missing").c_str()), testing::ExitedWithCode(1),
              "unable to open for source of copy `.*missing'\n");

  // A regular file that stops growing part way: the partial copy is removed.
  testkit::write_file(dir / "capped", std::string(100000, 'y'));
  // The signal setting and the size limit apply only to the child process. With SIGXFSZ ignored, a
  // write past 20,000 bytes returns an error instead of killing the process, so the copy of
  // 100,000 bytes stops part way. The exit with 0 is reached only if the copy wrongly returns, and
  // then fails the expected code of 1.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 20000;
        setrlimit(RLIMIT_FSIZE, &limit);
        qv_force_exe_suffix_copy((dir / "capped").c_str());
        std::exit(0);
      },
      testing::ExitedWithCode(1), "qv: Error writing file `.*capped.exe'\n");
  // The child shares the file system, so its removal of the partial copy can be checked from here.
  EXPECT_FALSE(fs::exists(dir / "capped.exe"));
  EXPECT_TRUE(fs::exists(dir / "capped"));
}

// The library's handlers are process-wide: each run installs the linker's own
// over the library's defaults and puts the defaults back afterwards, so that a
// repeated run does not chain the linker's handler onto itself.
class LibraryHandlers : public testing::Test {
 protected:
  void SetUp() override {
    qv_set_config_defaults();
    qv_install_library_handlers();
  }
  // Resetting the settings as well keeps `fatal_warnings` and a cleared `make_executable` from
  // reaching later tests.
  void TearDown() override {
    zem_install_error_handler(qv_previous_error_handler);
    zem_install_assert_handler(qv_previous_assert_handler);
    qv_set_config_defaults();
  }
};

TEST_F(LibraryHandlers, MarkTheLinkFailedAndPassTheReportOn) {
  zem_set_message_program_name("qv");

  testing::internal::CaptureStderr();
  _zem_emit_message("library warning %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qv: library warning 1\n");
  EXPECT_TRUE(qv_settings.make_executable);

  // The same kind of warning now fails the link; its text was checked above, so the captured
  // output is dropped.
  qv_settings.fatal_warnings = true;
  testing::internal::CaptureStderr();
  _zem_emit_message("library warning %d", 2);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(qv_settings.make_executable);

  // Sets `make_executable` again, so the last check shows that the assertion report alone cleared
  // it.
  qv_set_config_defaults();
  testing::internal::CaptureStderr();
  _zem_report_assertion("zem/cache", 514);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("zem/cache:514"), std::string::npos) << err;
  EXPECT_FALSE(qv_settings.make_executable);
}

// Deletion needs both the flag and a name. The file survives with the flag off, then with a null
// name, and goes only when both are set.
TEST(ExitCleanup, DeletesTheOutputOfALinkThatDidNotSucceed) {
  testkit::TempDir dir;
  std::string output = (dir / "out").string();
  testkit::write_file(output, "partial");
  qv_output_file_name = output.c_str();
  qv_delete_output_on_failure = false;
  link_exit_cleanup();  // the output was never created by the link
  EXPECT_TRUE(fs::exists(output));

  qv_delete_output_on_failure = true;
  qv_output_file_name = nullptr;  // a successful close forgets the name
  link_exit_cleanup();
  EXPECT_TRUE(fs::exists(output));

  qv_output_file_name = output.c_str();
  link_exit_cleanup();
  EXPECT_FALSE(fs::exists(output));
  // The name points into the local `output` string, so the globals are reset before that string is
  // destroyed.
  qv_delete_output_on_failure = false;
  qv_output_file_name = "a.out";
}

TEST(VerboseScript, ExternalScriptIsPrintedVerbatim) {
  qv_set_config_defaults();
  qv_program_name = "qv";
  // Longer than one 8,192-character block, with directives in it.
  const std::string script =
      "/* %F %X %P */\n" + std::string(9000, ' ') + "SECTIONS { .text : { *(.text) } }\n";
  // The file is left positioned at its end, so the full match below also requires the printing
  // code to go back to the start.
  FILE *file = std::tmpfile();
  std::fputs(script.c_str(), file);
  qv_saved_script_file = file;
  testing::internal::CaptureStdout();
  qv_print_script_in_use();
  std::string out = testing::internal::GetCapturedStdout();
  // Cleared before the close so that the global never refers to a closed stream.
  qv_saved_script_file = nullptr;
  std::fclose(file);
  const std::string separator = "\n" + std::string(50, '=') + "\n";
  EXPECT_EQ(out, "using external linker script:" + separator + script + separator);
  EXPECT_TRUE(qv_settings.make_executable);
}

// With the start time at 0 the figure itself is unpredictable, so only the form is matched: whole
// digits, a point and exactly six decimals, with nothing else on standard error.
TEST(Stats, ElapsedTimeLine) {
  qv_program_name = "qv";
  qv_start_time = 0;
  testing::internal::CaptureStderr();
  qv_print_stats();
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(testing::internal::RE::FullMatch(line, "qv: total time in link: [0-9]+\\.[0-9]{6}\n"))
      << line;
}

}  // namespace
