// The qv program finding and opening its inputs: missing files, library
// search over -L directories and the sysroot, candidates refused for their
// format, and no output left behind by a failed link.
#include <gtest/gtest.h>

#include <string>

#include "testkit.h"

namespace {

using testkit::CommandResult;
using testkit::TempDir;
using testkit::write_file;
namespace fs = std::filesystem;

constexpr const char *kScript = "OUTPUT_ARCH(powerpc:common)\nSECTIONS { .data : { *(.data) } }\n";

class LinkInputs : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "img.ld", kScript);
    write_file(dir / "a.bin", "ABCD");
  }
  CommandResult link(std::vector<std::string> args) {
    std::vector<std::string> all{"-T", "img.ld", "--oformat", "binary", "-o", "out.bin"};
    all.insert(all.end(), args.begin(), args.end());
    return testkit::run_qv(all, dir.path());
  }
  TempDir dir;
};

TEST_F(LinkInputs, EveryMissingInputIsReportedAndNoOutputIsLeft) {
  CommandResult r = link({"-b", "binary", "a.bin", "gone.bin", "-lnope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": cannot find gone.bin: No such file or directory\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(": cannot find -lnope\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.bin"));
}

TEST_F(LinkInputs, IncompatibleLibraryIsSkippedForTheNextDirectory) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  write_file(dir / "a/libfoo.a", "OUTPUT_FORMAT(elf32-powerpcle)\n");
  // The library that fits is a script; what it names shows that it was read.
  write_file(dir / "b/libfoo.a", "INPUT(named-by-b.bin)\n");
  CommandResult r = link({"-La", "-Lb", "-lfoo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": skipping incompatible a/libfoo.a when searching for -lfoo\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(": cannot find named-by-b.bin"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.bin"));
}

TEST_F(LinkInputs, SysrootRelativeDirectory) {
  fs::create_directories(dir / "root/lib");
  write_file(dir / "root/lib/libbar.a", "INPUT(inside-root.bin)\n");
  CommandResult r = link({"--sysroot=root", "-L=/lib", "-lbar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": cannot find inside-root.bin"), std::string::npos) << r.err;
}

TEST_F(LinkInputs, ScriptGivenAsInputWithSectionsWarns) {
  write_file(dir / "extra.ld", "SECTIONS { .more : { *(.more) } }\nINPUT(from-extra.bin)\n");
  CommandResult r = link({"extra.ld"});
  EXPECT_NE(r.err.find(": warning: extra.ld contains output sections; did you forget -T?\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(": cannot find from-extra.bin"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
}

}  // namespace
