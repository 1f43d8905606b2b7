// XCOFF links that run: C compiled for AIX is linked by qv into an XCOFF
// executable, its sections are wrapped into a Linux program and run under
// qemu-ppc; the same C built for Linux gives the expected exit status.
#include <gtest/gtest.h>

#include "testkit.h"
#include "xcoff_programs.h"

namespace {

namespace fs = std::filesystem;
using testkit::CommandResult;
using xcoff_programs::compile_both;
using xcoff_programs::link_line;
using xcoff_programs::run_linux_reference;
using xcoff_programs::run_wrapped;

// Globals with initial values, pointers to data and to functions (through
// descriptors), a switch table, string constants, calls across objects and
// into archive members; the checksum is the exit status.
const std::vector<std::pair<std::string, std::string>> kProgram = {
    {"main.c", R"(
extern int scale(int);
extern int lib_square(int);
extern const char *lib_name(void);
int weights[6] = {3, 1, 4, 1, 5, 9};
int *cursor = &weights[2];
static int twice(int x) { return 2 * x; }
static int negate(int x) { return -x; }
int (*ops[3])(int) = {twice, negate, scale};
static const char *const words[] = {"alpha", "beta", "gamma"};
int uninitialised[16];
__attribute__((noinline)) int pick(int k) {
  switch (k) {
    case 0: return 11; case 1: return 23; case 2: return 37; case 3: return 41;
    case 4: return 53; case 5: return 67; case 6: return 71; default: return 5;
  }
}
int main(void) {
  unsigned sum = 0;
  for (int i = 0; i < 6; ++i) sum = sum * 31 + weights[i];
  sum += *cursor;
  for (int i = 0; i < 3; ++i) sum = sum * 7 + (unsigned)ops[i](i + 4);
  for (int k = 0; k < 9; ++k) sum += pick(k) * (k + 1);
  for (int w = 0; w < 3; ++w) for (const char *p = words[w]; *p; ++p) sum = sum * 3 + *p;
  for (int i = 0; i < 16; ++i) { uninitialised[i] = i * i; sum += uninitialised[i]; }
  sum += lib_square(12) + lib_name()[2];
  return (int)((sum ^ (sum >> 7) ^ (sum >> 15) ^ (sum >> 23)) & 0x7f);
}
)"},
    {"scale.c", "int factor = 5;\nint scale(int x) { return x * factor + 1; }\n"},
    {"lib1.c", "int lib_square(int x) { return x * x; }\nconst char *lib_name(void) { return \"archive\"; }\n"},
    {"lib2.c", "int never_used(int x) { return x + 99; }\n"},
};

// Builds kProgram afresh for each test: the AIX objects in aix_, in the order of kProgram (main,
// scale, lib1, lib2), the two library objects also as libx.a, and the exit status of the Linux
// build in expected_. The tests differ only in how they link the AIX objects; the program they get
// must exit with expected_.
class XcoffRun : public ::testing::Test {
 protected:
  // A missing tool skips the tests on a developer's machine but fails them where CI is set, so
  // that a broken setup there cannot pass unnoticed. Both macros return from SetUp, and the test
  // body then does not run.
  void SetUp() override {
    for (const char *tool : {"clang-19", "llvm-ar-19", "qemu-ppc"})
      if (!testkit::have_tool(tool)) {
        if (std::getenv("CI") != nullptr) FAIL() << "missing tool: " << tool;
        GTEST_SKIP() << "missing tool: " << tool;
      }
    std::vector<std::string> linux_objects;
    aix_ = compile_both(dir_.path(), kProgram, &linux_objects);
    expected_ = run_linux_reference(dir_.path(), linux_objects);
    // main masks its checksum with 0x7f, so a proper result lies in 0 to 127. Any other value
    // means that the reference itself did not run to its end, and comparing against it would prove
    // nothing.
    ASSERT_GE(expected_, 0);
    ASSERT_LT(expected_, 128);
    // scale.o stays outside the archive. lib2.o is a member that nothing refers to.
    const CommandResult ar = testkit::run({"llvm-ar-19", "rc", "--format=bigarchive",
                                           (dir_ / "libx.a").string(), aix_[2], aix_[3]});
    ASSERT_EQ(ar.status, 0) << ar.err;
  }

  testkit::TempDir dir_;
  std::vector<std::string> aix_;
  // Stays -1, which no exit status equals, until the reference has run.
  int expected_ = -1;
};

// Links the same inputs with and without collection. The pointers in `ops`, `cursor` and `words`
// are reached only through data, so a csect wrongly dropped or an address wrongly relocated
// changes the checksum or stops the program.
TEST_F(XcoffRun, ExecutableRunsLikeTheLinuxBuild) {
  for (const bool gc : {false, true}) {
    SCOPED_TRACE(gc ? "--gc-sections" : "no collection");
    const fs::path out = dir_ / (gc ? "prog-gc" : "prog");
    // Options passed to link_line replace its default, so the entry has to be named again.
    std::vector<std::string> options = {"-e", "main"};
    if (gc) options.push_back("--gc-sections");
    const CommandResult r = testkit::run_qv(
        link_line({aix_[0], aix_[1], (dir_ / "libx.a").string()}, out, options));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run_wrapped(dir_.path(), out), expected_);
  }
}

// The archive is left out of the first link, so lib_square and lib_name are still undefined in
// partial.o. Its relocations and undefined symbols must survive for the second link to resolve
// them.
TEST_F(XcoffRun, RelocatableLinkLinkedAgainRunsTheSame) {
  const fs::path partial = dir_ / "partial.o";
  CommandResult r = testkit::run_qv(link_line({aix_[0], aix_[1]}, partial, {"-r"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path out = dir_ / "prog-r";
  r = testkit::run_qv(link_line({partial.string(), (dir_ / "libx.a").string()}, out));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_wrapped(dir_.path(), out), expected_);
}

// Weak and hidden definitions, a weak definition overridden by another
// object, statics, and one csect per function and variable.
const std::vector<std::pair<std::string, std::string>> kWeakProgram = {
    {"w1.c", R"(
__attribute__((weak)) int pick(void) { return 1; }
__attribute__((weak)) int only_weak(void) { return 20; }
__attribute__((visibility("hidden"))) int hid(int x) { return x + 3; }
int counter;
extern int pick2(void);
int main(void) { counter += 4; return pick() * 10 + only_weak() + hid(counter) + pick2(); }
)"},
    {"w2.c", "int pick(void) { return 5; }\nstatic int local_state = 9;\nint pick2(void) { return local_state++; }\n"},
};

// Weak definitions come first on the command line, so the strong `pick` in w2.c has to replace one
// already seen. Splitting the code and data into csects lets the second round collect them one by
// one.
TEST(XcoffRunWeak, WeakHiddenAndSplitCsectsRunLikeTheLinuxBuild) {
  for (const char *tool : {"clang-19", "qemu-ppc"}) REQUIRE_TOOL(tool);
  testkit::TempDir dir;
  std::vector<std::string> linux_objects;
  const std::vector<std::string> aix = compile_both(
      dir.path(), kWeakProgram, &linux_objects, {"-O2", "-ffunction-sections", "-fdata-sections"});
  const int expected = run_linux_reference(dir.path(), linux_objects);
  // pick() is 5 from w2.c, giving 50; only_weak() adds 20, hid(4) adds 7 and pick2() returns 9
  // before its increment: 86. With the weak `pick` the sum would be 46, so the status shows which
  // definition won.
  ASSERT_EQ(expected, 86);
  for (const bool gc : {false, true}) {
    SCOPED_TRACE(gc);
    const fs::path out = dir / (gc ? "prog-gc" : "prog");
    std::vector<std::string> options = {"-e", "main"};
    if (gc) options.push_back("--gc-sections");
    const CommandResult r = testkit::run_qv(link_line(aix, out, options));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_wrapped(dir.path(), out), expected);
  }
}

}  // namespace
