// qv and XCOFF inputs and outputs: the XCOFF record is listed right after the
// default ELF record, and objects naming any 32-bit processor in their
// CPU id link.
#include <gtest/gtest.h>

#include <string>

#include "testkit.h"
#include "xcoff_programs.h"

namespace {

namespace fs = std::filesystem;
using testkit::CommandResult;

TEST(XcoffLink, HelpListsTheXcoffRecordSecond) {
  CommandResult r = testkit::run_qv({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(testkit::contains(r.out + r.err, "supported targets: elf32-powerpc aixcoff-rs6000 "))
      << r.out;
}

// An object without auxiliary header names its processor in the low byte
// of its first symbol's type, a C_FILE entry: 1 the 601, 3 any PowerPC, 4
// POWER. Each links, to the same bytes but for that byte in the output's
// own C_FILE entry.
TEST(XcoffLink, ObjectsOfEveryThirtyTwoBitCpuIdLink) {
  REQUIRE_TOOL("clang-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "main.c", "int g = 5;\nint main(void) { return g; }\n");
  const std::string object = testkit::read_file(testkit::compile(dir / "main.c", "powerpc-ibm-aix", {"-O2"}));
  auto be32 = [](const std::string &b, size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
           uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
  };
  const size_t cpu_byte = be32(object, 8) + 15;
  ASSERT_EQ(uint8_t(object[cpu_byte + 1]), 0x67);  // C_FILE
  ASSERT_EQ(object[cpu_byte], 3);
  CommandResult reference = testkit::run_qv(xcoff_programs::link_line({"main.o"}, "reference"), dir.path());
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string expected = testkit::read_file(dir / "reference");

  for (char cpu : {1, 3, 4}) {
    SCOPED_TRACE(int(cpu));
    const fs::path folder = dir / ("cpu" + std::to_string(cpu));
    fs::create_directory(folder);
    std::string changed = object;
    changed[cpu_byte] = cpu;
    testkit::write_file(folder / "main.o", changed);
    CommandResult r = testkit::run_qv(xcoff_programs::link_line({"main.o"}, "out"), folder);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(fs::exists(folder / "out"));
    const std::string linked = testkit::read_file(folder / "out");
    ASSERT_EQ(linked.size(), expected.size());
    size_t differences = 0;
    for (size_t i = 0; i < linked.size(); ++i)
      if (linked[i] != expected[i]) {
        ++differences;
        EXPECT_EQ(linked[i], cpu) << "at " << i;
      }
    EXPECT_EQ(differences, cpu == 3 ? 0u : 1u);
  }
}

}  // namespace
