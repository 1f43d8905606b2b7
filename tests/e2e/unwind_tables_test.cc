// Unwind tables of several inputs are merged into one .eh_frame with a
// sorted .eh_frame_hdr search table: through the qv binary.
#include "testkit.h"

using namespace testkit;

namespace {

TEST(UnwindTables, MergedFramesAndTheirSearchTable) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-dwarfdump-19");
  REQUIRE_TOOL("llvm-readelf-19");
  REQUIRE_TOOL("qemu-ppc");
  TempDir dir;
  write_file(dir / "a.cc",
             "int twice(int x);\n"
             "extern \"C\" long sc1(long n, long a) {\n"
             "  register long r0 __asm__(\"r0\") = n;\n"
             "  register long r3 __asm__(\"r3\") = a;\n"
             "  __asm__ volatile(\"sc\" : \"+r\"(r3) : \"r\"(r0) : \"memory\", \"cr0\");\n"
             "  return r3;\n"
             "}\n"
             "extern \"C\" void _start() { sc1(1, twice(21)); }\n");
  write_file(dir / "b.cc", "int twice(int x) { return 2 * x; }\n");
  const std::vector<std::string> flags{"-O1", "-fno-pic", "-ffreestanding", "-funwind-tables"};
  fs::path a = compile(dir / "a.cc", "powerpc-linux-gnu", flags);
  fs::path b = compile(dir / "b.cc", "powerpc-linux-gnu", flags);
  CommandResult link = run_qv({"--eh-frame-hdr", "-o", "prog", a.string(), b.string()}, dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(run_ppc(dir / "prog").status, 42);

  // One CIE serves both inputs; every function keeps its FDE.
  CommandResult frames = run({"llvm-dwarfdump-19", "--eh-frame", (dir / "prog").string()});
  EXPECT_EQ(frames.status, 0) << frames.err;
  size_t cies = 0, fdes = 0;
  for (size_t at = frames.out.find(" CIE"); at != std::string::npos; at = frames.out.find(" CIE", at + 1)) ++cies;
  for (size_t at = frames.out.find(" FDE"); at != std::string::npos; at = frames.out.find(" FDE", at + 1)) ++fdes;
  EXPECT_EQ(cies, 1u) << frames.out;
  EXPECT_EQ(fdes, 3u) << frames.out;

  CommandResult headers = run({"llvm-readelf-19", "-l", "-u", (dir / "prog").string()});
  EXPECT_EQ(headers.err, "");
  EXPECT_NE(headers.out.find("GNU_EH_FRAME"), std::string::npos) << headers.out;
  EXPECT_NE(headers.out.find("fde_count: 3"), std::string::npos) << headers.out;
}

}  // namespace
