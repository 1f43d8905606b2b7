// Debugging sections are relocated on worker threads: a section whose
// relocation has something to report is redone in order, so the link prints
// what it always printed, in the same order, fails the same way and leaves
// no output.
#include <gtest/gtest.h>

#include <string>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;

struct FailingDebugCase {
  const char *name;
  const char *debug_data;  // the debugging section's words
  const char *first;       // what the debugging section reports
};

class DebugRelocation : public testing::TestWithParam<FailingDebugCase> {
 protected:
  fs::path assemble(const std::string &name, const std::string &source) {
    testkit::write_file(dir.path() / name, source);
    return testkit::compile(dir.path() / name, "powerpc-unknown-eabi", {});
  }
  testkit::TempDir dir;
};

// The first input's debugging section reports before the second input's
// code does, as in the serial link.
TEST_P(DebugRelocation, ReportsInInputOrderAndFails) {
  const FailingDebugCase &c = GetParam();
  const fs::path a = assemble("a.s", std::string("\t.text\n\t.globl _start\n_start:\n\tblr\n"
                                                 "\t.section .debug_info,\"\",@progbits\n") +
                                         c.debug_data);
  const fs::path b = assemble("b.s",
                              "\t.text\n\t.globl f\nf:\n\tlis 3, missing_in_text@ha\n\tblr\n");
  const testkit::CommandResult r =
      testkit::run_qv({"-o", "out", a.string(), b.string()}, dir.path());
  EXPECT_EQ(r.status, 1);
  const size_t first = r.err.find(c.first);
  const size_t second = r.err.find("undefined reference to `missing_in_text'");
  ASSERT_NE(first, std::string::npos) << r.err;
  ASSERT_NE(second, std::string::npos) << r.err;
  EXPECT_LT(first, second) << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugRelocation,
    testing::Values(
        FailingDebugCase{"UndefinedSymbol", "\t.long missing_in_debug\n\t.long 0\n",
                         "a.o:(.debug_info+0x0): undefined reference to `missing_in_debug'"},
        FailingDebugCase{"Overflow", "\t.short _start + 0x20000\n\t.short 0\n",
                         "relocation truncated to fit: R_PPC_ADDR16"}),
    [](const testing::TestParamInfo<FailingDebugCase> &info) { return info.param.name; });

}  // namespace
