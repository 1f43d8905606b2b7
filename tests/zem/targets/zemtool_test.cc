// The library seen from a process of its own, through the test driver.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

// Each test runs the driver binary as a child process and compares its exit status, standard
// output or standard error with exact expectations. A child process lets a shell lower the
// descriptor limit for the driver alone, and makes the exit status and both output streams part of
// what is checked.
const std::string kTool = ZEMTOOL_BINARY;

TEST(ZemTool, FortyFilesReadThroughTheCacheUnderSixteenDescriptors) {
  testkit::TempDir dir;
  std::mt19937 rng(40);
  // The limit survives exec, so it binds the driver and not the test process. With three standard
  // streams open, at most 13 of the 40 inputs can hold a descriptor at once.
  std::string script = "ulimit -n 16 && exec " + kTool + " cat";
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    std::string bytes(rng() % 3000, '\0');
    for (char &c : bytes) c = static_cast<char>(rng());
    const std::string name = (dir / ("input" + std::to_string(i))).string();
    testkit::write_file(name, bytes);
    expected += testkit::read_file(name);
    script += " " + name;
  }
  const testkit::CommandResult result = testkit::run({"sh", "-c", script});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.size(), expected.size());
  // Compared as a bool, so a mismatch does not print up to 40 x 2999 random bytes.
  EXPECT_TRUE(result.out == expected);
}

TEST(ZemTool, ListsTheTargetsInOrder) {
  const testkit::CommandResult result = testkit::run({kTool, "targets"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "elf32-powerpc\naixcoff-rs6000\nelf32-powerpcle\nppcboot\nelf32-little\nelf32-big\n"
            "plugin\nsrec\nsymbolsrec\nverilog\ntekhex\nbinary\nihex\n");
}

TEST(ZemTool, ResolvesTriplets) {
  EXPECT_EQ(testkit::run({kTool, "resolve", "powerpc-unknown-eabivle"}).out, "elf32-powerpc\n");
  const testkit::CommandResult bad = testkit::run({kTool, "resolve", "vax-dec-ultrix"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "vax-dec-ultrix: Invalid zem target\n");
}

TEST(ZemTool, IdentifyReportsUnreadableInputs) {
  testkit::TempDir dir;
  testkit::write_file(dir / "notes.txt", "plain text\n");
  testkit::write_file(dir / "empty", "");
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {(dir / "notes.txt").string(), "File format not recognized"},
      {(dir / "empty").string(), "File format not recognized"},
      {dir.path().string(), "Is a directory"},
      {(dir / "missing").string(), "No such file or directory"},
  };
  for (const auto &c : cases) {
    const testkit::CommandResult result = testkit::run({kTool, "identify", c.file});
    EXPECT_EQ(result.status, 1) << c.file;
    // Exact equality also shows that no candidate target names are listed after the error line.
    EXPECT_EQ(result.err, c.file + ": " + c.error + "\n");
  }
}

}  // namespace
