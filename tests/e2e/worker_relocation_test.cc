// Input sections, loaded or not, are relocated on worker threads: a section
// whose relocation has something to report is redone in order, so the link
// prints what it always printed, in the same order, fails the same way and
// leaves no output.
#include <gtest/gtest.h>

#include <string>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;

struct FailingSectionCase {
  const char *name;
  const char *section;  // the directive that starts the failing section
  const char *data;     // the failing section's words
  const char *first;    // what the failing section reports
};

constexpr const char *kDebugInfo = "\t.section .debug_info,\"\",@progbits\n";

class WorkerRelocation : public testing::TestWithParam<FailingSectionCase> {
 protected:
  fs::path assemble(const std::string &name, const std::string &source) {
    testkit::write_file(dir.path() / name, source);
    return testkit::compile(dir.path() / name, "powerpc-unknown-eabi", {});
  }
  testkit::TempDir dir;
};

// The first input's failing section reports before the second input's
// code does, as in the serial link.
TEST_P(WorkerRelocation, ReportsInInputOrderAndFails) {
  const FailingSectionCase &c = GetParam();
  const fs::path a = assemble(
      "a.s", std::string("\t.text\n\t.globl _start\n_start:\n\tblr\n") + c.section + c.data);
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
    Cases, WorkerRelocation,
    testing::Values(
        FailingSectionCase{"DebugUndefinedSymbol", kDebugInfo,
                           "\t.long missing_in_debug\n\t.long 0\n",
                           "a.o:(.debug_info+0x0): undefined reference to `missing_in_debug'"},
        FailingSectionCase{"DebugOverflow", kDebugInfo, "\t.short _start + 0x20000\n\t.short 0\n",
                           "relocation truncated to fit: R_PPC_ADDR16"},
        FailingSectionCase{"DataUndefinedSymbol", "\t.data\n", "\t.long missing_in_data\n",
                           "a.o:(.data+0x0): undefined reference to `missing_in_data'"},
        FailingSectionCase{"CodeOverflow", "\t.text\n", "\tli 3, _start + 0x20000\n",
                           "relocation truncated to fit: R_PPC_ADDR16"},
        FailingSectionCase{"CodeBranchToNothing", "\t.text\n", "\tbl missing_in_code\n",
                           "(.text+0x4): undefined reference to `missing_in_code'"}),
    [](const testing::TestParamInfo<FailingSectionCase> &info) { return info.param.name; });

}  // namespace
