// Tentative definitions of one name with different sizes: the output
// reserves the largest, and the symbol table says so, whatever the input
// order, in relocatable output and with --sort-common.
#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

TEST(CommonSymbols, MergedCommonTakesTheLargestSize) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  TempDir dir;
  write_file(dir / "small.c", "char buffer[16];\nint main(void) { return buffer[0]; }\n"
                              "void _start(void) {}\n");
  write_file(dir / "large.c", "char buffer[100];\n");
  const std::string small = compile(dir / "small.c", "powerpc-linux-gnu", {"-fcommon"}).string();
  const std::string large = compile(dir / "large.c", "powerpc-linux-gnu", {"-fcommon"}).string();
  const std::string out = (dir / "out").string();
  struct Case {
    std::vector<std::string> args;
    const char *where;  // the symbol's section column
  } cases[] = {
      {{small, large}, " 100 OBJECT  GLOBAL DEFAULT"},
      {{large, small}, " 100 OBJECT  GLOBAL DEFAULT"},
      {{"--sort-common", small, large}, " 100 OBJECT  GLOBAL DEFAULT"},
      {{"-r", small, large}, " 100 OBJECT  GLOBAL DEFAULT   COM buffer"},
      {{"-r", large, small}, " 100 OBJECT  GLOBAL DEFAULT   COM buffer"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out});
    const CommandResult linked = run_qv(args);
    ASSERT_EQ(linked.status, 0) << linked.err;
    const CommandResult symbols = run({"llvm-readelf-19", "-s", out});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    EXPECT_TRUE(contains(symbols.out, c.where)) << c.args[0] << "\n" << symbols.out;
    EXPECT_FALSE(contains(symbols.out, " 16 OBJECT")) << c.args[0] << "\n" << symbols.out;
  }
}

}  // namespace
