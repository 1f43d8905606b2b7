// Unreferenced sections are removed with --gc-sections, and the program
// still runs: through the qv binary.
#include "testkit.h"

using namespace testkit;

namespace {

TEST(GcSections, UnusedSectionsAreRemovedAndReported) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-nm-19");
  REQUIRE_TOOL("qemu-ppc");
  TempDir dir;
  write_file(dir / "gc.c",
             "static long system_call(long n, long a) {\n"
             "  register long r0 __asm__(\"r0\") = n;\n"
             "  register long r3 __asm__(\"r3\") = a;\n"
             "  __asm__ volatile(\"sc\" : \"+r\"(r3) : \"r\"(r0) : \"memory\", \"cr0\");\n"
             "  return r3;\n"
             "}\n"
             "int used_data = 7;\n"
             "int unused_data = 9;\n"
             "__attribute__((noinline)) int unused_fn(int x) { return x * unused_data; }\n"
             "__attribute__((noinline)) int used_fn(int x) { return x + used_data; }\n"
             "void _start(void) { system_call(1, used_fn(3)); }\n");
  fs::path object = compile(dir / "gc.c", "powerpc-linux-gnu",
                            {"-O1", "-fno-pic", "-ffreestanding", "-ffunction-sections", "-fdata-sections"});
  CommandResult link = run_qv({"--gc-sections", "--print-gc-sections", "-o", "prog", object.string()}, dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  for (const char *section : {".text.unused_fn", ".data.unused_data"})
    EXPECT_NE(link.err.find(std::string(": Removing unused section '") + section + "' in file '" + object.string() +
                            "'\n"),
              std::string::npos)
        << link.err;
  EXPECT_EQ(link.err.find(".text.used_fn"), std::string::npos) << link.err;

  CommandResult symbols = run({"llvm-nm-19", (dir / "prog").string()});
  EXPECT_EQ(symbols.out.find("unused"), std::string::npos) << symbols.out;
  EXPECT_NE(symbols.out.find(" used_fn\n"), std::string::npos) << symbols.out;
  EXPECT_EQ(run_ppc(dir / "prog").status, 10);
}

}  // namespace
