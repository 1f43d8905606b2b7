// Static PowerPC programs whose code reaches data through the GOT: a
// freestanding position-independent program, and a C program linked
// against the cross C library's static archives. Both run under qemu.
#include "testkit.h"

using namespace testkit;

namespace {

// Position-independent code loads the addresses of `counter` and `where`
// from GOT slots and finds the GOT with a call to the word just below
// `_GLOBAL_OFFSET_TABLE_` (which must hold a blrl).
constexpr const char *kGotProgram = R"(
int counter = 5;
int *volatile where;
static void sys_exit(int code) {
  register int r0 __asm__("r0") = 1;
  register int r3 __asm__("r3") = code;
  __asm__ volatile("sc" : : "r"(r0), "r"(r3));
  for (;;) {}
}
int *get(void) { return &counter; }
void _start(void) {
  where = get();
  *where += 37;
  sys_exit(where == &counter ? counter : 1);
}
)";

// The built-in script's data segment must stay within branch reach of the
// code for the call to the GOT's blrl word: give the page sizes explicitly.
const std::vector<std::string> kPageSizes = {"-z", "max-page-size=0x10000", "-z",
                                             "common-page-size=0x1000"};

std::vector<std::string> with(std::vector<std::string> args,
                              const std::vector<std::string> &more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(StaticLink, FreestandingProgramTakesAddressesThroughTheGot) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-readelf-19");
  TempDir dir;
  write_file(dir / "got.c", kGotProgram);
  const fs::path object =
      compile(dir / "got.c", "powerpc-linux-gnu", {"-O1", "-fpic", "-ffreestanding"});
  const fs::path program = dir / "got";
  CommandResult link = run_qv(with({"-m", "elf32ppclinux", "-static", object.string(), "-o",
                                    program.string()},
                                   kPageSizes));
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(run_ppc(program).status, 42);

  // Two slots (one per symbol, however often it is loaded) and the 16-byte
  // header of the old PLT layout; the anchor sits one word into the header.
  CommandResult sections = run({"llvm-readelf-19", "-S", "-s", "-x", ".got", program.string()});
  EXPECT_NE(sections.out.find(" .got "), std::string::npos) << sections.out;
  EXPECT_NE(sections.out.find("000018 04 WAX"), std::string::npos) << sections.out;
  EXPECT_NE(sections.out.find("OBJECT  LOCAL  DEFAULT     4 _GLOBAL_OFFSET_TABLE_"),
            std::string::npos)
      << sections.out;
  EXPECT_NE(sections.out.find("4e800021"), std::string::npos) << sections.out;
}

TEST(StaticLink, LocalAndGlobalSymbolsGetOneGotSlotEach) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  TempDir dir;
  // GOT16 loads of a local and of a global symbol (twice). Nothing asks
  // for the secure PLT, so the old layout's 16-byte header follows the two
  // slots, with the blrl word first.
  write_file(dir / "slots.s", R"(
    .text
    .globl _start
_start:
    lwz 3, local@got(30)
    lwz 4, global@got(30)
    lwz 5, global@got(30)
    blr
    .data
local: .long 1
    .globl global
global: .long 2
)");
  const fs::path object = compile(dir / "slots.s", "powerpc-linux-gnu");
  const fs::path program = dir / "slots";
  CommandResult link = run_qv(with({"-m", "elf32ppclinux", "-static", object.string(), "-o",
                                    program.string()},
                                   kPageSizes));
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult out = run({"llvm-readelf-19", "-S", "-s", "-x", ".got", program.string()});
  EXPECT_NE(out.out.find("000018 04 WAX"), std::string::npos) << out.out;
  // The slots hold the symbols' addresses; the anchor is one word past the
  // blrl that follows them.
  const size_t got_line = out.out.find(" .got ");
  ASSERT_NE(got_line, std::string::npos);
  const unsigned got_address = std::stoul(out.out.substr(out.out.find("PROGBITS", got_line) + 16, 8),
                                          nullptr, 16);
  char anchor[64];
  std::snprintf(anchor, sizeof anchor, "%08x     0 OBJECT  LOCAL", got_address + 12);
  EXPECT_NE(out.out.find(anchor), std::string::npos) << out.out;
  // Symbol lines read "<value>     0 NOTYPE ...".
  const size_t local = out.out.find(" NOTYPE  LOCAL  DEFAULT     3 local");
  const size_t global = out.out.find(" NOTYPE  GLOBAL DEFAULT     3 global");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(global, std::string::npos);
  const std::string slots = out.out.substr(local - 14, 8) + " " + out.out.substr(global - 14, 8) +
                            " 4e800021";
  EXPECT_NE(out.out.find(slots), std::string::npos) << out.out;
}

TEST(StaticLink, SectionsRemovedByGarbageCollectionGiveBackTheirGotSlots) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  TempDir dir;
  // Only `unused` loads `b` and `c` through the GOT; collecting its section
  // leaves the one slot of `a` and the 16-byte header.
  write_file(dir / "gc.s", R"(
    .section .text._start,"ax",@progbits
    .globl _start
_start:
    lwz 3, a@got(30)
    blr
    .section .text.unused,"ax",@progbits
    .globl unused
unused:
    lwz 3, b@got(30)
    lwz 3, c@got(30)
    lwz 3, a@got(30)
    blr
    .data
    .globl a, b, c
a: .long 1
b: .long 2
c: .long 3
)");
  const fs::path object = compile(dir / "gc.s", "powerpc-linux-gnu");
  struct Case {
    bool collect;
    const char *got_size;
  } cases[] = {{false, "00001c 04 WAX"}, {true, "000014 04 WAX"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.collect);
    const fs::path program = dir / (c.collect ? "gc" : "nogc");
    std::vector<std::string> args = {"-m", "elf32ppclinux", "-static", object.string(), "-o",
                                     program.string()};
    if (c.collect) args.push_back("--gc-sections");
    CommandResult link = run_qv(with(args, kPageSizes));
    ASSERT_EQ(link.status, 0) << link.err;
    CommandResult out = run({"llvm-readelf-19", "-S", program.string()});
    EXPECT_NE(out.out.find(c.got_size), std::string::npos) << out.out;
  }
}

TEST(StaticLink, PltRelocationAgainstAPlainLocalSymbolIsRefused) {
  REQUIRE_TOOL("clang-19");
  TempDir dir;
  write_file(dir / "pltlocal.s", R"(
    .text
    .globl _start
_start:
    .reloc ., R_PPC_PLT16_LO, helper
    li 3, 0
    blr
helper:
    blr
)");
  const fs::path object = compile(dir / "pltlocal.s", "powerpc-linux-gnu");
  CommandResult link = run_qv({"-m", "elf32ppclinux", "-static", object.string(), "-o",
                               (dir / "pltlocal").string()});
  EXPECT_NE(link.status, 0);
  EXPECT_NE(link.err.find("R_PPC_PLT16_LO reloc against local symbol"), std::string::npos)
      << link.err;
}

TEST(StaticLink, CProgramsAgainstTheStaticCLibraryRun) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  const fs::path lib = kPpcSysroot / "lib";
  if (!fs::exists(lib / "libc.a") || !fs::exists(kPpcGccLib / "crtbeginT.o"))
    GTEST_SKIP() << "the static cross C library is not installed";
  constexpr const char *kTls =
      "#include <stdio.h>\n__thread int tv = 40; static __thread int lv = 2;\n"
      "int main(){ tv += lv; printf(\"tls %d\\n\", tv); }\n";
  struct Case {
    const char *name;
    const char *source;
    std::vector<std::string> flags;
    const char *expect;
  } cases[] = {
      {"hello", "#include <stdio.h>\nint main(){ printf(\"hello %d\\n\", 42); }\n", {"-O1"},
       "hello 42\n"},
      // Every TLS model of the compiler ends as local-exec accesses in an
      // executable: general and local dynamic of -fPIC and -fpic code (-fpic
      // also finds the GOT through its blrl), initial exec through the GOT,
      // and local exec as written.
      {"tls-PIC", kTls, {"-O1", "-fPIC"}, "tls 42\n"},
      {"tls-pic", kTls, {"-O1", "-fpic"}, "tls 42\n"},
      {"tls-ld", kTls, {"-O1", "-fPIC", "-ftls-model=local-dynamic"}, "tls 42\n"},
      {"tls-ie", kTls, {"-O1", "-fPIC", "-ftls-model=initial-exec"}, "tls 42\n"},
      {"tls-le", kTls, {"-O1", "-ftls-model=local-exec"}, "tls 42\n"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / (std::string(c.name) + ".c");
    write_file(source, c.source);
    const fs::path object = compile(source, "powerpc-linux-gnu", c.flags);
    const fs::path program = dir / c.name;
    CommandResult link = run_qv(with(
        {"-m", "elf32ppclinux", "--sysroot=" + kPpcSysroot.string(), "-static",
         (lib / "crt1.o").string(), (lib / "crti.o").string(),
         (kPpcGccLib / "crtbeginT.o").string(), object.string(), "-L" + lib.string(),
         "-L" + kPpcGccLib.string(), "--start-group", "-lc", "-lgcc", "-lgcc_eh", "--end-group",
         (kPpcGccLib / "crtend.o").string(), (lib / "crtn.o").string(), "-o", program.string()},
        kPageSizes));
    ASSERT_EQ(link.status, 0) << link.err;
    CommandResult r = run_ppc(program);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expect);
    // The optimised accesses no longer call __tls_get_addr.
    if (have_tool("llvm-objdump-19")) {
      CommandResult main_code =
          run({"llvm-objdump-19", "-d", "--disassemble-symbols=main", program.string()});
      EXPECT_NE(main_code.out.find("<main>:"), std::string::npos) << main_code.out;
      EXPECT_EQ(main_code.out.find("__tls_get_addr"), std::string::npos) << main_code.out;
    }
  }
}

// Thread-local accesses of every kind to symbols of the executable, with
// the __tls_get_addr calls marked as the compiler marks them.
constexpr const char *kTlsAccesses = R"(
    .text
    .globl _start
_start:
    addi 3, 31, tv@got@tlsgd
    bl __tls_get_addr(tv@tlsgd)
    addi 3, 31, lv@got@tlsld
    bl __tls_get_addr(lv@tlsld)
    lwz 5, tv@got@tprel(31)
    add 5, 5, tv@tls
    blr
    .globl __tls_get_addr
__tls_get_addr:
    blr
    .section .tdata,"awT",@progbits
    .globl tv
tv: .long 7
lv: .long 9
)";

std::string disassembly(const fs::path &program) {
  return run({"llvm-objdump-19", "-d", "--disassemble-symbols=_start", program.string()}).out;
}

TEST(StaticLink, ThreadLocalAccessesBecomeLocalExecAndNeedNoGotSlots) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-objdump-19");
  REQUIRE_TOOL("llvm-readelf-19");
  TempDir dir;
  write_file(dir / "tls.s", kTlsAccesses);
  const fs::path object = compile(dir / "tls.s", "powerpc-linux-gnu");
  const fs::path program = dir / "tls";
  const fs::path map = dir / "tls.map";
  CommandResult link = run_qv({"-m", "elf32ppclinux", "-static", object.string(), "-o",
                               program.string(), "-Map", map.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(read_file(map).find("TLS optimization disabled"), std::string::npos);
  // The thread pointer is r2 and points 0x7000 past the TLS block, which
  // starts with tv; the module's block for local dynamic is 0x8000 in.
  const std::string code = disassembly(program);
  for (const char *word : {"3c 62 00 00  \taddis 3, 2, 0", "38 63 90 00  \taddi 3, 3, -28672",
                           "38 63 10 00  \taddi 3, 3, 4096", "3c a2 00 00  \taddis 5, 2, 0",
                           "38 a5 90 00  \taddi 5, 5, -28672"})
    EXPECT_NE(code.find(word), std::string::npos) << word << "\n" << code;
  EXPECT_EQ(code.find("bl "), std::string::npos) << code;
  // Only the GOT's header is left: no slot for a module id or an offset.
  CommandResult sections = run({"llvm-readelf-19", "-S", program.string()});
  EXPECT_NE(sections.out.find("000010 04 WAX"), std::string::npos) << sections.out;
}

TEST(StaticLink, CodeThatDoesNotPairItsTlsCallsIsLeftAsWritten) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-objdump-19");
  struct Case {
    const char *name;
    const char *code;
    const char *note;
  } cases[] = {
      // A general-dynamic argument whose call does not follow it.
      {"arg", "addi 3, 31, tv@got@tlsgd\n lwz 4, other@got(31)\n bl __tls_get_addr\n",
       "(.text+0x2) arg lost __tls_get_addr, TLS optimization disabled"},
      // A call (without marker) whose argument is not set up just before.
      {"call", "lwz 4, other@got(31)\n bl __tls_get_addr\n addi 3, 31, tv@got@tlsgd\n"
               " bl __tls_get_addr\n",
       "(.text+0x4) __tls_get_addr lost arg, TLS optimization disabled"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / (std::string(c.name) + ".s");
    write_file(source, std::string("    .text\n    .globl _start\n_start:\n ") + c.code +
                           " blr\n .globl __tls_get_addr\n__tls_get_addr:\n blr\n"
                           " .data\nother: .long 1\n"
                           " .section .tdata,\"awT\",@progbits\n .globl tv\ntv: .long 7\n");
    const fs::path object = compile(source, "powerpc-linux-gnu");
    const fs::path program = dir / c.name;
    const fs::path map = dir / (std::string(c.name) + ".map");
    CommandResult link = run_qv({"-m", "elf32ppclinux", "-static", object.string(), "-o",
                                 program.string(), "-Map", map.string()});
    ASSERT_EQ(link.status, 0) << link.err;
    EXPECT_NE(read_file(map).find(c.note), std::string::npos) << read_file(map);
    // The general-dynamic argument still points at its GOT pair.
    const std::string code = disassembly(program);
    EXPECT_NE(code.find("addi 3, 31, -"), std::string::npos) << code;
    EXPECT_EQ(code.find("addis 3, 2,"), std::string::npos) << code;
  }
}

}  // namespace
