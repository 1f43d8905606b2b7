// The end-to-end layer's own check: the cross compiler, a peer linker and the
// user-mode emulator work together, so a failing e2e test points at qv.
#include "testkit.h"

using namespace testkit;

TEST(Harness, PowerPcProgramBuiltByPeerRunsUnderEmulation) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("ld.lld-19");
  REQUIRE_TOOL("qemu-ppc");
  TempDir dir;
  write_file(dir / "hello.c",
             "#include <stdio.h>\n"
             "int main(int argc, char **argv) { printf(\"hello %d %s\\n\", argc, argv[1]); return 7; }\n");
  fs::path object = compile(dir / "hello.c", "powerpc-linux-gnu", {"-O2"});
  const std::string lib = (kPpcSysroot / "lib").string(), gcc = kPpcGccLib.string();
  CommandResult link = run({"ld.lld-19", "-static", "-o", (dir / "hello").string(),
                            lib + "/crt1.o", lib + "/crti.o", gcc + "/crtbeginT.o", object.string(),
                            "--start-group", lib + "/libc.a", gcc + "/libgcc.a", gcc + "/libgcc_eh.a",
                            "--end-group", gcc + "/crtend.o", lib + "/crtn.o"});
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult r = run_ppc(dir / "hello", {"world"});
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "hello 2 world\n");
}
