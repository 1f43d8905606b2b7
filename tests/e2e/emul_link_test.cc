// Freestanding programs linked by each PowerPC emulation under its own
// built-in script: the big-endian ones run under qemu, the little-endian
// ones are checked structurally.
#include "ppc_programs.h"
#include "testkit.h"

using namespace testkit;
using ppc_programs::kFreestandingProgram;

namespace {

// The link's error when the output format cannot be written yet.
bool output_not_writable(const CommandResult &r) {
  // Matching the message and not just the exit status lets a link that fails for another reason go
  // on to the status assertion and fail the test there.
  return r.err.find("can not make object file") != std::string::npos;
}

// The program itself reports success: exit status 42 and the greeting show that its code and its
// strings were both placed and loaded where the link said. The entry address then shows that the
// emulation's own script was used, not another that also runs.
TEST(PpcEmulationLinks, FreestandingProgramsRunUnderEachBigEndianBuiltinScript) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  TempDir dir;
  write_file(dir / "start.c", kFreestandingProgram);
  const fs::path object = compile(dir / "start.c", "powerpc-unknown-eabi", {"-O1"});
  struct Case {
    const char *emulation;
    const char *entry;  // where the built-in script puts the text
  } cases[] = {{"elf32ppc", "0x18"}, {"elf32ppclinux", "0x100"}, {"elf32ppcsim", "0x18"}};
  // One object serves the three links, so a difference between the programs comes from `-m` alone.
  for (const Case &c : cases) {
    const fs::path program = dir / (std::string(c.emulation) + ".elf");
    CommandResult link = run_qv({"-m", c.emulation, object.string(), "-o", program.string()});
    // The skip comes before the status assertion, which would otherwise report the unsupported
    // format as a failure. It leaves the whole test, so the remaining emulations are not tried.
    if (output_not_writable(link)) GTEST_SKIP() << "ELF output is not written yet: " << link.err;
    ASSERT_EQ(link.status, 0) << c.emulation << ": " << link.err;
    CommandResult r = run_ppc(program);
    EXPECT_EQ(r.status, 42) << c.emulation;
    EXPECT_EQ(r.out, "hello from ppc\n") << c.emulation;
    CommandResult header = run({"llvm-readelf-19", "-h", program.string()});
    // The run of spaces is readelf's own column padding and must match it exactly.
    EXPECT_NE(header.out.find("Entry point address:               " + std::string(c.entry)),
              std::string::npos)
        << c.emulation << header.out;
  }
}

TEST(PpcEmulationLinks, LittleEndianEmulationsWriteLittleEndianExecutables) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  TempDir dir;
  write_file(dir / "start.c", kFreestandingProgram);
  // The triple names a hosted Linux target, so `-ffreestanding` tells clang not to assume a C
  // library.
  const fs::path object = compile(dir / "start.c", "powerpcle-linux-gnu", {"-O1", "-ffreestanding"});
  for (const char *emulation : {"elf32lppc", "elf32lppclinux", "elf32lppcsim"}) {
    const fs::path program = dir / (std::string(emulation) + ".elf");
    CommandResult link = run_qv({"-m", emulation, object.string(), "-o", program.string()});
    if (output_not_writable(link)) GTEST_SKIP() << "ELF output is not written yet: " << link.err;
    ASSERT_EQ(link.status, 0) << emulation << ": " << link.err;
    // `-h` and `-s` share one output, so the header checks and the symbol check below search the
    // same text.
    CommandResult header = run({"llvm-readelf-19", "-h", "-s", program.string()});
    EXPECT_NE(header.out.find("little endian"), std::string::npos) << emulation;
    EXPECT_NE(header.out.find("Type:                              EXEC"), std::string::npos)
        << emulation;
    // The leading space keeps a longer name that merely ends in `_start`, such as `__start`, from
    // matching.
    EXPECT_NE(header.out.find(" _start"), std::string::npos) << emulation;
  }
}

}  // namespace
