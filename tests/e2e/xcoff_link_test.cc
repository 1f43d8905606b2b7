// qv and XCOFF inputs and outputs: the XCOFF record is listed right after the
// default ELF record, and links that reach the XCOFF linker, which this
// build does not have, fail with a message, status 1 and no output.
#include <gtest/gtest.h>

#include <string>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::CommandResult;

TEST(XcoffLink, HelpListsTheXcoffRecordSecond) {
  CommandResult r = testkit::run_qv({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(testkit::contains(r.out + r.err, "supported targets: elf32-powerpc aixcoff-rs6000 "))
      << r.out;
}

TEST(XcoffLink, UnbuiltLinkStepsFailCleanly) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-ar-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "x.c", "int counter = 7; int get(void) { return counter; }\n");
  testkit::write_file(dir / "e.c", "int elf_value = 1;\n");
  const fs::path x = testkit::compile(dir / "x.c", "powerpc-ibm-aix", {"-O2"});
  testkit::compile(dir / "e.c", "powerpc-linux-gnu", {"-O2"});
  CommandResult ar = testkit::run({"llvm-ar-19", "rc", "--format=bigarchive",
                                   (dir / "libx.a").string(), x.string()});
  ASSERT_EQ(ar.status, 0) << ar.err;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-b", "aixcoff-rs6000", "x.o", "-r"}, "x.o: error adding symbols: Invalid operation\n"},
      {{"-b", "aixcoff-rs6000", "x.o", "--oformat", "elf32-powerpc", "-r"},
       "x.o: error adding symbols: Invalid operation\n"},
      {{"-b", "aixcoff-rs6000", "libx.a", "-u", "counter", "-r"},
       "libx.a: error adding symbols: Invalid operation\n"},
      {{"e.o", "-r", "--oformat", "aixcoff-rs6000"},
       ": can not create hash table: Invalid operation\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "out.o"});
    CommandResult r = testkit::run_qv(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.size() >= c.message.size() &&
                r.err.compare(r.err.size() - c.message.size(), c.message.size(), c.message) == 0)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.o"));
  }
}

}  // namespace
