// Link-time optimisation through a real plugin: clang-19 bitcode objects,
// which qv cannot read itself, are linked through the LLVM plugin for
// linkers (package llvm-19-linker-tools) into programs that run.
#include <filesystem>
#include <string>
#include <vector>

#include "ppc_programs.h"
#include "testkit.h"

using namespace testkit;
using namespace ppc_programs;

namespace {

// The shared object of the package that exports the plugin entry point.
std::string find_lto_plugin() {
  CommandResult listed = run({"dpkg", "-L", "llvm-19-linker-tools"});
  if (listed.status != 0) return {};
  size_t start = 0;
  while (start < listed.out.size()) {
    size_t end = listed.out.find('\n', start);
    if (end == std::string::npos) end = listed.out.size();
    const std::string path = listed.out.substr(start, end - start);
    start = end + 1;
    if (path.size() < 3 || path.compare(path.size() - 3, 3, ".so") != 0 ||
        !std::filesystem::is_regular_file(path))
      continue;
    CommandResult symbols = run({"llvm-nm-19", "-D", "--defined-only", path});
    // The entry point may carry a symbol version.
    if (contains(symbols.out, " T onload\n") || contains(symbols.out, " T onload@")) return path;
  }
  return {};
}

#define REQUIRE_LTO_PLUGIN(variable)                                                  \
  REQUIRE_DYNAMIC_TOOLS();                                                            \
  REQUIRE_TOOL("dpkg");                                                               \
  REQUIRE_TOOL("llvm-ar-19");                                                         \
  const std::string variable = find_lto_plugin();                                     \
  if (variable.empty()) {                                                             \
    if (std::getenv("CI") != nullptr) FAIL() << "missing the LTO plugin for linkers"; \
    GTEST_SKIP() << "missing the LTO plugin for linkers";                             \
  }

// main calls helper() (only ever called from intermediate code, so it can be
// inlined away) and reads `counter`, a global that must stay.
constexpr const char *kMain =
    "#include <stdio.h>\n"
    "int helper(int);\n"
    "extern int counter;\n"
    "int regular_add(int, int);\n"
    "int main(void) {\n"
    "  printf(\"lto %d %d\\n\", regular_add(helper(20), 1), counter);\n"
    "  return 5;\n"
    "}\n";
constexpr const char *kHelper =
    "int counter = 7;\n"
    "int helper(int x) { return x * 2 + counter; }\n";
constexpr const char *kUnused = "int never_called(int x) { return x + 99; }\n";
// An ordinary object that refers to the bitcode's global.
constexpr const char *kRegular =
    "extern int counter;\n"
    "int regular_add(int a, int b) { return a + b + counter - 7; }\n";

class LtoLink : public ::testing::Test {
 protected:
  void make_objects() {
    write_file(dir_ / "main.c", kMain);
    write_file(dir_ / "helper.c", kHelper);
    write_file(dir_ / "unused.c", kUnused);
    write_file(dir_ / "regular.c", kRegular);
    for (const char *unit : {"main", "helper", "unused"})
      bitcode_.push_back(
          compile(dir_ / (std::string(unit) + ".c"), "powerpc-linux-gnu", {"-O2", "-flto"})
              .string());
    regular_ = compile(dir_ / "regular.c", "powerpc-linux-gnu", {"-O2"}).string();
    // The objects really are bitcode, which qv cannot link on its own.
    ASSERT_EQ(read_file(bitcode_[0]).compare(0, 2, "BC"), 0);
  }

  void expect_runs(const fs::path &program) {
    CommandResult ran = run_ppc(program);
    EXPECT_EQ(ran.status, 5) << ran.err;
    EXPECT_EQ(ran.out, "lto 48 7\n");
  }

  TempDir dir_;
  std::vector<std::string> bitcode_;
  std::string regular_;
};

TEST_F(LtoLink, DynamicProgramOfBitcodeAndAnOrdinaryObject) {
  REQUIRE_LTO_PLUGIN(plugin);
  make_objects();
  const fs::path program = dir_ / "prog";
  CommandResult link =
      run_qv(c_program_line({bitcode_[0], bitcode_[1], regular_}, program) +
             std::vector<std::string>{"-plugin", plugin, "-plugin-opt", "mcpu=ppc"});
  ASSERT_EQ(link.status, 0) << link.err;
  expect_runs(program);
  CommandResult symbols = run({"llvm-nm-19", program.string()});
  EXPECT_TRUE(contains(symbols.out, " D counter\n")) << symbols.out;

  // The same link without the plugin cannot read the bitcode.
  CommandResult without = run_qv(c_program_line({bitcode_[0], bitcode_[1], regular_}, dir_ / "p2"));
  EXPECT_EQ(without.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "p2"));
}

TEST_F(LtoLink, StaticProgramWithAnArchiveOfBitcodeGcAndMap) {
  REQUIRE_LTO_PLUGIN(plugin);
  make_objects();
  ASSERT_EQ(
      run({"llvm-ar-19", "rcs", (dir_ / "libbc.a").string(), bitcode_[1], bitcode_[2]}).status, 0);
  const fs::path program = dir_ / "sprog";
  const fs::path map = dir_ / "sprog.map";
  CommandResult link =
      run_qv(ProgramLine()
                 .kind(LinkKind::static_executable)
                 .options({"-plugin", plugin, "--gc-sections", "-Map", map.string()})
                 .inputs({bitcode_[0], regular_, "-L" + dir_.path().string(), "-lbc"})
                 .libraries({"--start-group", "-lc", "-lgcc", "-lgcc_eh", "--end-group"})
                 .to(program));
  ASSERT_EQ(link.status, 0) << link.err;
  expect_runs(program);

  CommandResult symbols = run({"llvm-nm-19", program.string()});
  EXPECT_TRUE(contains(symbols.out, " D counter\n")) << symbols.out;
  // helper() was inlined into main; the unused member never joined.
  EXPECT_FALSE(contains(symbols.out, " helper\n")) << symbols.out;
  EXPECT_FALSE(contains(symbols.out, "never_called")) << symbols.out;

  const std::string text = read_file(map);
  // The bitcode member joined for main's reference, and the placeholders of
  // the claimed files appear under their plugin names.
  EXPECT_TRUE(contains(text, dir_.path().string() + "/libbc.a(helper.o)")) << text;
  EXPECT_TRUE(contains(text, "main.o (symbol from plugin)")) << text;
  EXPECT_FALSE(contains(text, "unused.o")) << text;
}

TEST_F(LtoLink, PositionIndependentProgramOfBitcodeOnly) {
  REQUIRE_LTO_PLUGIN(plugin);
  write_file(dir_ / "hello.c", kHelloProgram);
  const std::string object =
      compile(dir_ / "hello.c", "powerpc-linux-gnu", {"-O2", "-flto", "-fPIE"}).string();
  const fs::path program = dir_ / "hello";
  CommandResult link =
      run_qv(c_program_line({object}, program, true) + std::vector<std::string>{"-plugin", plugin});
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult ran = run_ppc(program);
  EXPECT_EQ(ran.status, 3) << ran.err;
  EXPECT_EQ(ran.out, "hello 42\nshown 7\n");
}

TEST_F(LtoLink, SharedLibraryOfBitcodeServesAnOrdinaryProgram) {
  REQUIRE_LTO_PLUGIN(plugin);
  write_file(dir_ / "helper.c", kHelper);
  write_file(dir_ / "main.c", kMain);
  write_file(dir_ / "regular.c", kRegular);
  const std::string library_object =
      compile(dir_ / "helper.c", "powerpc-linux-gnu", {"-O2", "-flto", "-fPIC"});
  const fs::path library = dir_ / "libhelper.so";
  CommandResult shared = run_qv({"-m", "elf32ppclinux", "-shared", "-plugin", plugin,
                                 library_object, "-o", library.string()});
  ASSERT_EQ(shared.status, 0) << shared.err;
  // What a shared object defines is exported, though only bitcode uses it.
  CommandResult dynamic_symbols = run({"llvm-nm-19", "-D", library.string()});
  EXPECT_TRUE(contains(dynamic_symbols.out, " T helper\n")) << dynamic_symbols.out;
  EXPECT_TRUE(contains(dynamic_symbols.out, " D counter\n")) << dynamic_symbols.out;

  const std::string main_object = compile(dir_ / "main.c", "powerpc-linux-gnu", {"-O2"});
  const std::string regular = compile(dir_ / "regular.c", "powerpc-linux-gnu", {"-O2"});
  const fs::path program = dir_ / "prog";
  CommandResult link = run_qv(c_program_line({main_object, regular, library.string()}, program));
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult ran = run({"qemu-ppc", "-L", kPpcSysroot.string(), "-E",
                           "LD_LIBRARY_PATH=" + dir_.path().string(), program.string()});
  EXPECT_EQ(ran.status, 5) << ran.err;
  EXPECT_EQ(ran.out, "lto 48 7\n");
}

TEST_F(LtoLink, CommonSymbolPullsInTheBitcodeMemberThatDefinesIt) {
  REQUIRE_LTO_PLUGIN(plugin);
  write_file(dir_ / "cmain.c",
             "#include <stdio.h>\nint shared_var;\n"
             "int main(void) { printf(\"var %d\\n\", shared_var); return 5; }\n");
  write_file(dir_ / "cdef.c", "int shared_var = 3;\nint other(void) { return 1; }\n");
  const std::string common = compile(dir_ / "cmain.c", "powerpc-linux-gnu", {"-O2", "-fcommon"});
  const std::string definition = compile(dir_ / "cdef.c", "powerpc-linux-gnu", {"-O2", "-flto"});
  ASSERT_EQ(run({"llvm-ar-19", "rcs", (dir_ / "libcd.a").string(), definition}).status, 0);
  const fs::path program = dir_ / "cprog";
  CommandResult link =
      run_qv(c_program_line({common, "-L" + dir_.path().string(), "-lcd"}, program) +
             std::vector<std::string>{"-plugin", plugin});
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult ran = run_ppc(program);
  EXPECT_EQ(ran.status, 5) << ran.err;
  EXPECT_EQ(ran.out, "var 3\n");
}

// The plugin's object takes the place of the first claimed file, after
// ordinary objects that were read before it: its CIEs are placed before the
// equal ones of those objects, so the objects' FDEs must share its CIE and
// not the reverse. The exception thrown in the ordinary object runs its
// cleanup and is caught in the optimised code.
TEST_F(LtoLink, UnwindTablesOfTheOptimisedObjectComeFirst) {
  REQUIRE_LTO_PLUGIN(plugin);
  REQUIRE_TOOL("llvm-dwarfdump-19");
  if (!fs::exists(kPpcGccLib / "libstdc++.a") || !fs::exists(kPpcGccLib / "crtbeginT.o"))
    GTEST_SKIP() << "the static cross C++ library is not installed";
  write_file(dir_ / "catcher.cc",
             "#include <cstdio>\n"
             "struct Oops { int code; };\n"
             "int risky(int);\n"
             "extern int cleaned;\n"
             "int main() {\n"
             "  try { risky(7); } catch (const Oops &e) {\n"
             "    std::printf(\"caught %d cleaned %d\\n\", e.code, cleaned);\n"
             "    return 5;\n"
             "  }\n"
             "  return 1;\n"
             "}\n");
  write_file(dir_ / "thrower.cc",
             "struct Oops { int code; };\n"
             "int cleaned;\n"
             "struct Guard { ~Guard() { ++cleaned; } };\n"
             "int risky(int x) { Guard g; if (x) throw Oops{x}; return 0; }\n");
  const std::string catcher =
      compile(dir_ / "catcher.cc", "powerpc-linux-gnu", {"-O2", "-flto"}).string();
  // Without position independence the personality CIEs of both are equal.
  const std::string thrower =
      compile(dir_ / "thrower.cc", "powerpc-linux-gnu", {"-O2", "-fno-pic"}).string();
  const fs::path program = dir_ / "cxxprog";
  CommandResult link =
      run_qv(ProgramLine()
                 .kind(LinkKind::static_executable)
                 .options({"-plugin", plugin, "--eh-frame-hdr"})
                 .inputs({catcher, thrower})
                 .libraries({"--start-group", "-lstdc++", "-lm", "-lc", "-lgcc", "-lgcc_eh",
                             "--end-group"})
                 .to(program));
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult ran = run_ppc(program);
  EXPECT_EQ(ran.status, 5) << ran.err;
  EXPECT_EQ(ran.out, "caught 7 cleaned 1\n");
  CommandResult dump = run({"llvm-dwarfdump-19", "--eh-frame", program.string()});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.err, "");
  CommandResult all = run({"llvm-readelf-19", "--all", program.string()});
  EXPECT_EQ(all.status, 0) << all.err;
}

}  // namespace
