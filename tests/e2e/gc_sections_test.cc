// Unreferenced sections are removed with --gc-sections, and the program
// still runs: through the qv binary.
#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

// Checks the removal from three sides: the messages of the link, the symbol table of the result,
// and a run of the program. unused_fn refers to unused_data, so the data goes only if a reference
// from a removed section does not count.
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
  // Sections are the unit of removal. These flags give each function and variable its own, such as
  // .text.unused_fn; in one shared .text the unused function would stay along with _start.
  fs::path object =
      compile(dir / "gc.c", "powerpc-linux-gnu",
              {"-O1", "-fno-pic", "-ffreestanding", "-ffunction-sections", "-fdata-sections"});
  // The link runs inside the temporary directory, so the relative "prog" lands there, while the
  // object keeps the path that the messages are expected to quote.
  CommandResult link =
      run_qv({"--gc-sections", "--print-gc-sections", "-o", "prog", object.string()}, dir.path());
  // A fatal check, because the steps below need the linked program.
  ASSERT_EQ(link.status, 0) << link.err;
  for (const char *section : {".text.unused_fn", ".data.unused_data"})
    EXPECT_NE(link.err.find(std::string(": Removing unused section '") + section + "' in file '" +
                            object.string() + "'\n"),
              std::string::npos)
        << link.err;
  EXPECT_EQ(link.err.find(".text.used_fn"), std::string::npos) << link.err;

  CommandResult symbols = run({"llvm-nm-19", (dir / "prog").string()});
  // One search covers both unused_fn and unused_data.
  EXPECT_EQ(symbols.out.find("unused"), std::string::npos) << symbols.out;
  EXPECT_NE(symbols.out.find(" used_fn\n"), std::string::npos) << symbols.out;
  // used_fn(3) adds used_data, which is 7, and the sum 10 becomes the exit status. It would differ
  // if the kept data were lost or misplaced.
  EXPECT_EQ(run_ppc(dir / "prog").status, 10);
}

// Freestanding: the exit system call, shared by the programs below.
constexpr const char *kExit =
    "static void sys_exit(long code) {\n"
    "  register long r0 __asm__(\"r0\") = 1;\n"
    "  register long r3 __asm__(\"r3\") = code;\n"
    "  __asm__ volatile(\"sc\" : : \"r\"(r0), \"r\"(r3));\n"
    "  for (;;) {}\n"
    "}\n";

// One section per function and per variable, which the collection needs to tell used from unused.
// Freestanding, because the programs bring their own _start and link without a C library.
const std::vector<std::string> kSectionFlags{"-O1", "-fno-pic", "-ffreestanding",
                                             "-ffunction-sections", "-fdata-sections"};

// A linker defines __start_NAME and __stop_NAME for a section whose name is a valid C identifier,
// which is why fn_table has no leading dot. The program adds up the entries between the two bounds
// and exits with the sum.
TEST(GcSections, StartAndStopSymbolsKeepEverySectionOfThatName) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  TempDir dir;
  // Nothing names the table entries but the bounds of the whole table,
  // which the collection must keep in both inputs.
  write_file(dir / "main.c",
             std::string(kExit) +
                 "extern const int __start_fn_table[], __stop_fn_table[];\n"
                 "const int first_entry __attribute__((section(\"fn_table\"))) = 30;\n"
                 "void _start(void) {\n"
                 "  int sum = 0;\n"
                 "  for (const int *p = __start_fn_table; p < __stop_fn_table; ++p) sum += *p;\n"
                 "  sys_exit(sum);\n"
                 "}\n");
  // unused_value shows that collection still works within this input: its fn_table section stays
  // while its .data.unused_value goes.
  write_file(dir / "entries.c",
             "const int second_entry __attribute__((section(\"fn_table\"))) = 10;\n"
             "const int third_entry __attribute__((section(\"fn_table\"))) = 2;\n"
             "int unused_value = 5;\n");
  const fs::path main = compile(dir / "main.c", "powerpc-linux-gnu", kSectionFlags);
  const fs::path entries = compile(dir / "entries.c", "powerpc-linux-gnu", kSectionFlags);
  CommandResult link = run_qv(
      {"--gc-sections", "--print-gc-sections", "-o", "prog", main.string(), entries.string()},
      dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  // No message may mention the table, whichever input the section came from.
  EXPECT_EQ(link.err.find("fn_table"), std::string::npos) << link.err;
  EXPECT_NE(link.err.find("Removing unused section '.data.unused_value' in file '" +
                          entries.string() + "'"),
            std::string::npos)
      << link.err;
  // 30 from main.c plus 10 and 2 from entries.c. Losing the second input's section would give 30,
  // losing the first one's 12.
  EXPECT_EQ(run_ppc(dir / "prog").status, 42);
}

// Needs no emulator: the program is linked and inspected, not run.
TEST(GcSections, KeptSectionsOfAScriptSurvive) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-nm-19");
  TempDir dir;
  // The two marker sections have the same flags and size, and _start refers to neither. What
  // separates them is the KEEP in the script below.
  write_file(
      dir / "keep.s",
      "  .text\n  .globl _start\n_start:\n  blr\n"
      "  .section .marker.kept,\"a\",@progbits\n  .globl kept_marker\nkept_marker:\n  .long 1\n"
      "  .section .marker.loose,\"a\",@progbits\n  .globl loose_marker\nloose_marker:\n  .long "
      "2\n");
  // KEEP makes the matching input sections roots of the collection. A plain pattern such as the
  // one for .marker.loose places a section but does not hold it.
  write_file(dir / "keep.ld",
             "SECTIONS {\n"
             "  . = 0x10000000;\n"
             "  .text : { *(.text) }\n"
             "  .kept : { KEEP(*(.marker.kept)) }\n"
             "  .loose : { *(.marker.loose) }\n"
             "}\n");
  const fs::path object = compile(dir / "keep.s", "powerpc-linux-gnu");
  CommandResult link = run_qv(
      {"--gc-sections", "--print-gc-sections", "-T", "keep.ld", "-o", "prog", object.string()},
      dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_NE(link.err.find("Removing unused section '.marker.loose'"), std::string::npos)
      << link.err;
  EXPECT_EQ(link.err.find(".marker.kept"), std::string::npos) << link.err;
  CommandResult symbols = run({"llvm-nm-19", (dir / "prog").string()});
  // The symbol proves that the section reached the output, which the absence of a removal message
  // alone would not.
  EXPECT_NE(symbols.out.find(" kept_marker\n"), std::string::npos) << symbols.out;
  EXPECT_EQ(symbols.out.find("loose_marker"), std::string::npos) << symbols.out;
}

// The entry named by -e and the names given with -u are roots; the usual
// entry symbol is not when another entry is named.
TEST(GcSections, EntryAndUndefinedOptionsAreRoots) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-nm-19");
  TempDir dir;
  write_file(dir / "roots.c",
             "int keep_me(void) { return 1; }\n"
             "int drop_me(void) { return 2; }\n"
             "void other_start(void) { for (;;) {} }\n"
             "void _start(void) { for (;;) {} }\n");
  // Function sections are enough here, as the source defines no variables.
  const fs::path object =
      compile(dir / "roots.c", "powerpc-linux-gnu", {"-O1", "-ffunction-sections"});
  // Nothing calls keep_me, so -u is its sole reason to stay. Removal is not reported in this link;
  // the symbol table below shows the result.
  CommandResult link =
      run_qv({"--gc-sections", "-e", "other_start", "-u", "keep_me", "-o", "prog", object.string()},
             dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult symbols = run({"llvm-nm-19", (dir / "prog").string()});
  // The T stands for a global symbol in a text section, so these are definitions and not mere
  // undefined references left by -u or -e.
  for (const char *kept : {" T keep_me\n", " T other_start\n"})
    EXPECT_NE(symbols.out.find(kept), std::string::npos) << symbols.out;
  // The space before _start matters: "other_start" ends in the same letters and would match
  // without it.
  for (const char *gone : {"drop_me", " _start\n"})
    EXPECT_EQ(symbols.out.find(gone), std::string::npos) << symbols.out;
}

// In a shared library every exported definition is a root; hidden ones go
// when nothing uses them.
TEST(GcSections, SharedLibraryKeepsWhatItExports) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-nm-19");
  TempDir dir;
  write_file(dir / "lib.c",
             "static int internal(int x) { return x * 3; }\n"
             "int api(int x) { return internal(x) + 1; }\n"
             "__attribute__((visibility(\"hidden\"))) int hidden_unused(int x) { return x - 1; }\n"
             "int exported_data = 5;\n"
             "__attribute__((visibility(\"hidden\"))) int hidden_data = 7;\n");
  // Position-independent code, as the object goes into a shared library, again with separate
  // sections for functions and data.
  const fs::path object = compile(dir / "lib.c", "powerpc-linux-gnu",
                                  {"-O1", "-fPIC", "-ffunction-sections", "-fdata-sections"});
  CommandResult link = run_qv({"-m", "elf32ppclinux", "-shared", "--gc-sections",
                               "--print-gc-sections", "-o", "libgc.so", object.string()},
                              dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  // Neither hidden symbol is used within the library, and hidden visibility keeps both out of the
  // dynamic symbol table, so nothing makes them roots.
  for (const char *section : {".text.hidden_unused", ".data.hidden_data"})
    EXPECT_NE(link.err.find(std::string("Removing unused section '") + section + "'"),
              std::string::npos)
        << link.err;
  EXPECT_EQ(link.err.find(".text.api"), std::string::npos) << link.err;
  EXPECT_EQ(link.err.find(".data.exported_data"), std::string::npos) << link.err;
  // The -D option lists the dynamic symbols, which are what users of the library can bind to. T
  // marks api as code and D marks exported_data as initialized data.
  CommandResult symbols = run({"llvm-nm-19", "-D", (dir / "libgc.so").string()});
  EXPECT_NE(symbols.out.find(" T api\n"), std::string::npos) << symbols.out;
  EXPECT_NE(symbols.out.find(" D exported_data\n"), std::string::npos) << symbols.out;
}

// A C++ program against the static C++ library: the collection keeps the
// constructors (KEEP in the built-in script), the exception tables and
// frames of the code that stays, and removes an unused function and an
// unused template instance.
TEST(GcSections, CxxProgramWithExceptionsStillRuns) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-nm-19");
  REQUIRE_TOOL("qemu-ppc");
  const fs::path lib = kPpcSysroot / "lib";
  // The C and C++ libraries for the target are a separate installation, so a machine without them
  // skips the test instead of failing it.
  if (!fs::exists(lib / "libc.a") || !fs::exists(kPpcGccLib / "libstdc++.a"))
    GTEST_SKIP() << "the static cross C++ library is not installed";
  TempDir dir;
  // The program's output covers what collection could break. The constructor of announce runs
  // before main through a table that no code names directly, and risky(5) throws across a file
  // boundary, which needs the unwind data. risky(1) then supplies the exit status.
  write_file(dir / "main.cc",
             "#include <cstdio>\n"
             "#include <stdexcept>\n"
             "int risky(int);\n"
             "struct Announce { Announce() { std::puts(\"constructed\"); } } announce;\n"
             "int main() {\n"
             "  try { risky(5); } catch (const std::exception &e) { std::printf(\"caught %s\\n\", "
             "e.what()); }\n"
             "  return risky(1);\n"
             "}\n");
  // scaled has two instances: the int one is called by risky, the double one by never_called
  // alone. Removing never_called must therefore take the double instance with it. The noinline
  // attribute keeps the instances as functions of their own.
  write_file(dir / "risky.cc",
             "#include <stdexcept>\n"
             "template <class T> __attribute__((noinline)) T scaled(T x) { return x * 3; }\n"
             "int risky(int x) {\n"
             "  if (x > 2) throw std::runtime_error(\"too big\");\n"
             "  return scaled(x) - 3;\n"
             "}\n"
             "__attribute__((noinline)) double never_called(double x) { return scaled(x); }\n");
  // The start files come first and in this order, because crti.o opens the .init and .fini
  // functions that crtn.o closes at the end of the command line. --eh-frame-hdr adds the table by
  // which the unwinder finds frames.
  std::vector<std::string> args = {"-m",
                                   "elf32ppclinux",
                                   "--sysroot=" + kPpcSysroot.string(),
                                   "-static",
                                   "--eh-frame-hdr",
                                   "--gc-sections",
                                   "--print-gc-sections",
                                   "-o",
                                   "prog",
                                   (lib / "crt1.o").string(),
                                   (lib / "crti.o").string(),
                                   (kPpcGccLib / "crtbeginT.o").string()};
  for (const char *unit : {"main.cc", "risky.cc"})
    args.push_back(
        compile(dir / unit, "powerpc-linux-gnu", {"-O1", "-ffunction-sections", "-fdata-sections"})
            .string());
  // The group makes the linker search its archives repeatedly until no new member is needed, since
  // libstdc++, libc and the gcc libraries refer to one another. crtend.o and crtn.o must stay last
  // to close what the start files opened.
  for (const std::string &more :
       {"-L" + lib.string(), "-L" + kPpcGccLib.string(), std::string("--start-group"),
        std::string("-lstdc++"), std::string("-lm"), std::string("-lc"), std::string("-lgcc"),
        std::string("-lgcc_eh"), std::string("--end-group"), (kPpcGccLib / "crtend.o").string(),
        (lib / "crtn.o").string()})
    args.push_back(more);
  CommandResult link = run_qv(args, dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  // Mangled names of never_called(double) and of scaled for double. The message must name risky.o,
  // the object that holds them.
  for (const char *section : {".text._Z12never_calledd", ".text._Z6scaledIdET_S0_"})
    EXPECT_NE(link.err.find(std::string("Removing unused section '") + section + "' in file '" +
                            (dir / "risky.o").string() + "'\n"),
              std::string::npos)
        << section;
  CommandResult symbols = run({"llvm-nm-19", (dir / "prog").string()});
  EXPECT_EQ(symbols.out.find("never_called"), std::string::npos);
  EXPECT_EQ(symbols.out.find("_Z6scaledIdET_S0_"), std::string::npos);
  // The int instance, with i where the removed one has d, is still called by risky and has to
  // remain.
  EXPECT_NE(symbols.out.find(" _Z6scaledIiET_S0_\n"), std::string::npos);
  CommandResult r = run_ppc(dir / "prog");
  // The order matters too: the constructor's line comes before anything main prints, and the
  // second line shows that the exception arrived with its message intact.
  EXPECT_EQ(r.out, "constructed\ncaught too big\n");
  // risky(1) does not throw, as 1 is not above 2, and returns 1 * 3 - 3 = 0.
  EXPECT_EQ(r.status, 0) << r.err;
}

// Collection belongs to the ELF output: an image output (--oformat binary,
// ihex, srec) takes --gc-sections without removing anything, so its image is
// that of the link without the option; the ELF link of the same command
// drops the unused sections. Link to ELF and convert to get a collected image.
TEST(GcSections, ImageOutputsKeepEverySection) {
  REQUIRE_TOOL("clang-19");
  TempDir dir;
  // In C a const variable at file scope has external linkage, so the compiler emits unused_table
  // although nothing in the file reads it.
  write_file(dir / "a.c",
             "int used(int x) { return x + 1; }\n"
             "int unused(int x) { return x * 12345 + 7; }\n"
             "const int unused_table[64] = { 1 };\n"
             "void _start(void) { used(3); for (;;); }\n");
  // Gives the image a fixed layout of code followed by constants. Comments, notes and frames are
  // discarded so that they do not add to the size checked at the end.
  write_file(dir / "a.ld",
             "ENTRY(_start)\n"
             "SECTIONS {\n"
             "  .text 0x10000000 : { *(.text .text.*) }\n"
             "  .rodata : { *(.rodata .rodata.*) }\n"
             "  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) }\n"
             "}\n");
  const fs::path object = compile(dir / "a.c", "powerpc-linux-gnu", kSectionFlags);
  // Holds the arguments shared by the links, so that two calls differ in nothing but what is
  // passed as extra. --print-gc-sections is among them, which makes any removal visible on
  // standard error.
  auto link = [&](const std::vector<std::string> &extra) {
    std::vector<std::string> args = {"-T", "a.ld", "--print-gc-sections", object.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_qv(args, dir.path());
  };
  // The ELF link comes first and shows that this object does have sections to remove; without
  // that, unchanged images would prove nothing.
  CommandResult r = link({"--gc-sections", "-o", "a.elf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Removing unused section '.text.unused'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Removing unused section '.rodata.unused_table'"), std::string::npos)
      << r.err;
  for (const std::string format : {"binary", "ihex", "srec"}) {
    // Adds the format to failure messages, which otherwise would not tell the rounds of the loop
    // apart.
    SCOPED_TRACE(format);
    const std::string out = "a." + format;
    r = link({"--gc-sections", "--oformat", format, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Reporting is switched on, so empty output means that no section was removed.
    EXPECT_EQ(r.err, "");
    // Both links write to the same name, so the first image must be read before the second link
    // replaces it.
    const std::string collected = read_file(dir / out);
    r = link({"--oformat", format, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared as a plain condition, so a mismatch does not print two whole images into the test
    // log.
    EXPECT_TRUE(collected == read_file(dir / out));
  }
  // Text and the whole table: nothing was dropped.
  EXPECT_EQ(read_file(dir / "a.binary").size(), 0x118u);
}

}  // namespace
