// Dynamically linked programs made by qv run under qemu against the cross
// C library: C programs of each code model (the non-PIC one with a copy
// relocation), every hash-table style, immediate binding with a read-only
// relocation segment, run paths, exported symbols, a library of our own,
// libraries with text relocations, and a position-independent executable.
#include <string>
#include <vector>

#include "ppc_programs.h"
#include "testkit.h"

using namespace testkit;
using namespace ppc_programs;

namespace {

// The compiler makes position-independent code unless told otherwise.
const std::vector<std::string> kNoPic = {"-O1", "-fno-pic"};

// Runs the reader with `options` placed before the file. A non-zero status is recorded as a
// failure without stopping the caller, which still gets whatever was printed on standard output.
std::string readelf(const std::vector<std::string> &options, const fs::path &file) {
  CommandResult r = run(std::vector<std::string>{"llvm-readelf-19"} + options +
                        std::vector<std::string>{file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The helpers chain: `run_hello` builds through `link_program`, which compiles and links in
// `dir_`. Both report problems with EXPECT and return a path, so a test has to check for an empty
// path itself before it inspects the program.
class DynamicLinkTest : public ::testing::Test {
 protected:
  // Compiles `source` (a C file named `name`.c) and links it as a program.
  fs::path link_program(const std::string &name, const std::string &source,
                        const std::vector<std::string> &cflags,
                        const std::vector<std::string> &extra = {}, bool pie = false) {
    write_file(dir_ / (name + ".c"), source);
    const fs::path object = compile(dir_ / (name + ".c"), "powerpc-linux-gnu", cflags);
    const fs::path program = dir_ / name;
    // `extra` is appended after the whole standard line, so a library named there comes later than
    // the object that refers to it.
    CommandResult link = run_qv(c_program_line({object.string()}, program, pie) + extra);
    EXPECT_EQ(link.status, 0) << link.err;
    // EXPECT above does not leave the function, so the empty path is what tells the caller that
    // there is nothing to run or read.
    return link.status == 0 ? program : fs::path();
  }

  // Links the hello program and runs it: it must print its two lines and
  // exit with 3. An empty path when the link failed.
  fs::path run_hello(const std::string &name, const std::vector<std::string> &cflags,
                     const std::vector<std::string> &extra = {}, bool pie = false) {
    const fs::path program = link_program(name, kHelloProgram, cflags, extra, pie);
    if (program.empty()) return program;
    CommandResult r = run_ppc(program);
    // A wrong status or output is recorded but the path is still returned, so the caller's checks
    // on the file's contents run as well and help to show why the program misbehaved.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "hello 42\nshown 7\n");
    return program;
  }

  // The test framework builds a new fixture for each test, so tests do not see each other's files,
  // but the cases looped over inside one test share this directory.
  TempDir dir_;
};

TEST_F(DynamicLinkTest, CProgramsAgainstTheSharedCLibraryRun) {
  REQUIRE_DYNAMIC_TOOLS();
  struct Case {
    const char *name;
    std::vector<std::string> cflags;
    // Non-PIC code holds the address of `stdout` as a link-time constant, so the variable needs a
    // fixed place in the program and an R_PPC_COPY to fill it. PIC code loads the address from a
    // table that the loader fills in.
    bool copies;  // whether `stdout` is copied into the program
  } cases[] = {{"nopic", {"-O1", "-fno-pic"}, true},
               {"pic", {"-O1", "-fPIC"}, false},
               {"secure-pic", {"-O1", "-fPIC", "-msecure-plt"}, false}};
  for (const Case &c : cases) {
    // Names the case in failures raised inside the helpers too, which otherwise would show only
    // the helper's own line.
    SCOPED_TRACE(c.name);
    const fs::path program = run_hello(c.name, c.cflags);
    // ASSERT returns from the test body, so one failed link also ends the cases that follow it.
    ASSERT_FALSE(program.empty());

    const std::string dynamic = readelf({"-d", "-r", "-l"}, program);
    EXPECT_TRUE(contains(dynamic, "Shared library: [libc.so.6]")) << dynamic;
    // Comparing with the flag checks both directions: the copy must be there for `nopic` and must
    // be missing for the two PIC cases.
    EXPECT_EQ(contains(dynamic, "R_PPC_COPY"), c.copies) << dynamic;
    EXPECT_TRUE(contains(dynamic, "R_PPC_JMP_SLOT")) << dynamic;
    EXPECT_TRUE(contains(dynamic, "[Requesting program interpreter: /lib/ld.so.1]")) << dynamic;
    // The parentheses are part of the pattern: they keep "(RELA)" from being satisfied by RELASZ
    // or RELAENT, and "(HASH)" by GNU_HASH.
    for (const char *tag : {"(HASH)", "(STRTAB)", "(SYMTAB)", "(STRSZ)", "(SYMENT)", "(DEBUG)",
                            "(PLTGOT)", "(JMPREL)", "(RELA)", "(VERNEED)", "(VERSYM)"})
      EXPECT_TRUE(contains(dynamic, tag)) << tag << "\n" << dynamic;
    // This holds for the non-PIC case too: with `stdout` copied into the program its address is
    // known at link time, so no instruction is left for the loader to patch.
    EXPECT_FALSE(contains(dynamic, "(TEXTREL)")) << dynamic;

    // The dynamic symbols carry their library versions.
    const std::string symbols = readelf({"--dyn-syms"}, program);
    // The pattern stops before the version number, which depends on the C library installed.
    EXPECT_TRUE(contains(symbols, "printf@GLIBC_")) << symbols;
    EXPECT_TRUE(contains(symbols, "stdout@GLIBC_")) << symbols;
  }
}

TEST_F(DynamicLinkTest, EveryHashStyleServesTheLoader) {
  REQUIRE_DYNAMIC_TOOLS();
  struct Case {
    const char *name;
    std::vector<std::string> options;
    bool sysv;
    // Whether the dynamic section must have a (GNU_HASH) entry; `sysv` says the same for (HASH).
    // Each is checked for absence as well as presence.
    bool vok;
  } cases[] = {{"sysv", {"--hash-style=sysv"}, true, false},
               {"vok", {"--hash-style=vok"}, false, true},
               {"both", {"--hash-style=both"}, true, true},
               // Bucket counts searched for the fewest collisions.
               {"optimised", {"--hash-style=both", "-O1", "--export-dynamic"}, true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The C library finds the program's copy of `stdout` through its hash
    // table.
    const fs::path program = run_hello(std::string("hash-") + c.name, kNoPic, c.options);
    ASSERT_FALSE(program.empty());
    const std::string dynamic = readelf({"-d", "-S"}, program);
    EXPECT_EQ(contains(dynamic, "(HASH)"), c.sysv) << dynamic;
    EXPECT_EQ(contains(dynamic, "(GNU_HASH)"), c.vok) << dynamic;
    // The reader walks the tables and finds every symbol it looks up.
    const std::string tables = readelf({"--hash-table", "--gnu-hash-table", "--hash-symbols"}, program);
    EXPECT_FALSE(contains(tables, "warning")) << tables;
    EXPECT_TRUE(contains(tables, "stdout")) << tables;
  }
}

TEST_F(DynamicLinkTest, ImmediateBindingAndReadOnlyRelocations) {
  REQUIRE_DYNAMIC_TOOLS();
  const fs::path program = run_hello("now", kNoPic, {"-z", "now", "-z", "relro"});
  ASSERT_FALSE(program.empty());
  const std::string out = readelf({"-d", "-l"}, program);
  // The reader can show immediate binding as an entry of its own or as a word in the value of the
  // flags entry; either form passes.
  EXPECT_TRUE(contains(out, "(BIND_NOW)") || contains(out, "BIND_NOW")) << out;
  EXPECT_TRUE(contains(out, "(FLAGS_1)")) << out;
  EXPECT_TRUE(contains(out, "GNU_RELRO")) << out;
}

TEST_F(DynamicLinkTest, RunPathsAndExportedSymbols) {
  REQUIRE_DYNAMIC_TOOLS();
  struct Case {
    const char *name;
    std::vector<std::string> options;
    // The leading space in " main" ties the match to the start of a symbol name, so
    // `__libc_start_main` does not count as an exported `main`.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"rpath", {"-rpath", "/opt/a:/opt/b"}, {"(RPATH)", "Library rpath: [/opt/a:/opt/b]"}, {"(RUNPATH)"}},
      {"runpath", {"--enable-new-dtags", "-rpath", "/opt/a"}, {"(RUNPATH)", "Library runpath: [/opt/a]"}, {"(RPATH)"}},
      {"export", {"--export-dynamic"}, {" main", " shown"}, {}},
      {"list", {"--dynamic-list", "LIST"}, {" shown"}, {" main"}},
      {"data", {"--dynamic-list-data"}, {" shown"}, {" main"}},
      {"plain", {}, {}, {" main", " shown"}},
  };
  write_file(dir_ / "list", "{ shown; };\n");
  // The reference is not const because the placeholder in `options` is replaced in place.
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Only an argument equal to "LIST" is replaced, by the path of the list file, so the
    // `--dynamic-list` option before it stays as it is.
    for (std::string &o : c.options)
      if (o == "LIST") o = (dir_ / "list").string();
    const fs::path program = run_hello(c.name, kNoPic, c.options);
    ASSERT_FALSE(program.empty());
    const std::string out = readelf({"-d", "--dyn-syms"}, program);
    for (const std::string &p : c.present) EXPECT_TRUE(contains(out, p)) << p << "\n" << out;
    for (const std::string &a : c.absent) EXPECT_FALSE(contains(out, a + "\n")) << a << "\n" << out;
  }
}

TEST_F(DynamicLinkTest, LibraryOfOurOwnServesAProgramOfOurOwn) {
  REQUIRE_DYNAMIC_TOOLS();
  write_file(dir_ / "lib.c", R"(
int counter = 5;
int bump(int by) { counter += by; return counter; }
int twice(int by) { return bump(by) + bump(by); }
)");
  struct Case {
    const char *name;
    std::vector<std::string> cflags;
    std::vector<std::string> options;
  } cases[] = {
      {"plain", {"-O1", "-fPIC"}, {}},
      {"secure", {"-O1", "-fPIC", "-msecure-plt"}, {"--hash-style=both"}},
      {"symbolic", {"-O1", "-fPIC"}, {"-Bsymbolic"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case builds a library called libbump.so, so each gets its own directory; -L leads the
    // linker there and -rpath leads the loader to the same one.
    const fs::path libdir = dir_ / c.name;
    fs::create_directories(libdir);
    const fs::path lib_object = compile(dir_ / "lib.c", "powerpc-linux-gnu", c.cflags);
    const fs::path library = libdir / "libbump.so";
    CommandResult link = run_qv(std::vector<std::string>{"-m", "elf32ppclinux", "-shared",
                                                         "-soname", "libbump.so",
                                                         lib_object.string(), "-o",
                                                         library.string()} +
                                c.options);
    ASSERT_EQ(link.status, 0) << link.err;
    const std::string lib_dynamic = readelf({"-d", "--dyn-syms"}, library);
    EXPECT_TRUE(contains(lib_dynamic, "Library soname: [libbump.so]")) << lib_dynamic;
    EXPECT_TRUE(contains(lib_dynamic, " bump")) << lib_dynamic;
    EXPECT_TRUE(contains(lib_dynamic, " counter")) << lib_dynamic;
    if (std::string(c.name) == "symbolic") {
      EXPECT_TRUE(contains(lib_dynamic, "(SYMBOLIC)")) << lib_dynamic;
    }

    // The "use-" prefix keeps the program's path apart from the library directory, which already
    // has the case's name.
    const fs::path program = link_program(
        std::string("use-") + c.name,
        "#include <stdio.h>\nextern int counter; int bump(int); int twice(int);\n"
        "int main(void) { bump(1); int t = twice(2); printf(\"%d %d\\n\", t, counter); }\n",
        kNoPic, {"-L" + libdir.string(), "-lbump", "-rpath", libdir.string()});
    ASSERT_FALSE(program.empty());
    CommandResult r = run_ppc(program);
    // `main` has no return statement, which in C99 and later means status 0. The output follows
    // from `counter` starting at 5: bump(1) makes it 6, then twice(2) adds 8 and 10 to give 18 and
    // leaves it at 10.
    EXPECT_EQ(r.status, 0) << r.err;
    // With -Bsymbolic the library keeps using its own `counter`, and the
    // program's copy keeps the value it had at start-up.
    EXPECT_EQ(r.out, std::string(c.name) == "symbolic" ? "18 5\n" : "18 10\n");
  }
}

// A program that defines its own `f` interposes on the library's calls to
// it, unless the library binds its functions (or all its symbols) itself:
// -Bsymbolic-functions keeps the data dynamic, so the program's store to
// `d` still reaches the library.
TEST_F(DynamicLinkTest, SymbolicBindingOfFunctionsOnly) {
  REQUIRE_DYNAMIC_TOOLS();
  write_file(dir_ / "interposed.c", R"(
__attribute__((noinline)) int f(void) { return 1; }
int d = 3;
int g(void) { return f() + d; }
)");
  // `noinline` and -fsemantic-interposition stop the compiler from settling the call to `f` by
  // itself, so that the linker's options decide which `f` the library calls.
  const fs::path lib_object = compile(dir_ / "interposed.c", "powerpc-linux-gnu",
                                      {"-O1", "-fPIC", "-fsemantic-interposition"});
  const struct {
    const char *name;
    std::vector<std::string> options;
    // The program's exit status is g()'s result, f() + d. Plain takes both from the program, 100 +
    // 20; with functions bound, the library's `f` gives 1 + 20; with everything bound, the library
    // also reads its own `d`, 1 + 3.
    int status;
  } cases[] = {
      {"plain", {}, 120},
      {"functions", {"-Bsymbolic-functions"}, 21},
      {"all", {"-Bsymbolic"}, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path libdir = dir_ / c.name;
    fs::create_directories(libdir);
    const fs::path library = libdir / "libinter.so";
    CommandResult link = run_qv(std::vector<std::string>{"-m", "elf32ppclinux", "-shared",
                                                         lib_object.string(), "-o",
                                                         library.string()} +
                                c.options);
    ASSERT_EQ(link.status, 0) << link.err;
    const std::string relocs = readelf({"-r"}, library);
    // A call bound inside the library needs no slot for the loader to fill, so only the plain
    // library has one, for `f`.
    EXPECT_EQ(contains(relocs, "R_PPC_JMP_SLOT"), std::string(c.name) == "plain") << relocs;
    const fs::path program = link_program(
        std::string("use-") + c.name,
        "extern int d; int g(void);\nint f(void) { return 100; }\n"
        "int main(void) { d = 20; return g(); }\n",
        kNoPic, {library.string(), "-rpath", libdir.string()});
    ASSERT_FALSE(program.empty());
    CommandResult r = run_ppc(program);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

TEST_F(DynamicLinkTest, LibrariesWithTextRelocationsOrStartupArrays) {
  // Nothing is executed in this test, so it asks only for the compiler and the reader.
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  // Non-PIC code in a library leaves relocations in its text.
  write_file(dir_ / "textrel.c", "int counter = 5;\nint get(void) { return counter; }\n");
  const fs::path textrel = compile(dir_ / "textrel.c", "powerpc-linux-gnu", kNoPic);
  write_file(dir_ / "preinit.s", ".section .preinit_array,\"aw\",@preinit_array\n.long 0\n");
  const fs::path preinit = compile(dir_ / "preinit.s", "powerpc-linux-gnu");
  struct Case {
    const char *name;
    fs::path object;
    std::vector<std::string> options;
    // Says whether the link succeeds and also whether a library file exists afterwards, so a
    // refused link must leave none behind.
    bool links;
    // Text that standard error must contain; null means that the link must print nothing at all.
    const char *message;
  } cases[] = {
      {"quiet", textrel, {}, true, nullptr},
      {"warned", textrel, {"--warn-shared-textrel"}, true,
       "warning: creating a DT_TEXTREL in a shared object."},
      {"refused", textrel, {"-z", "text"}, false, "read-only segment has dynamic relocations."},
      {"preinit", preinit, {}, false, ".preinit_array section is not allowed in DSO"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path library = dir_ / (std::string("lib") + c.name + ".so");
    CommandResult link = run_qv(std::vector<std::string>{"-m", "elf32ppclinux", "-shared",
                                                         c.object.string(), "-o", library.string()} +
                                c.options);
    EXPECT_EQ(link.status == 0, c.links) << link.err;
    EXPECT_EQ(fs::exists(library), c.links);
    if (c.message != nullptr) {
      EXPECT_TRUE(contains(link.err, c.message)) << link.err;
    } else {
      EXPECT_EQ(link.err, "");
    }
    // The reader is run only when a library was expected. Both cases that link use the non-PIC
    // object, so the entry is required without a flag of its own.
    if (c.links) {
      EXPECT_TRUE(contains(readelf({"-d"}, library), "(TEXTREL)"));
    }
  }
}

TEST_F(DynamicLinkTest, PositionIndependentExecutableRuns) {
  REQUIRE_DYNAMIC_TOOLS();
  const fs::path program = run_hello("pie", {"-O1", "-fPIE"}, {}, true);
  ASSERT_FALSE(program.empty());
  const std::string out = readelf({"-h", "-d"}, program);
  // A PIE has the same file type as a shared library, so the PIE flag checked below is what tells
  // them apart.
  EXPECT_TRUE(contains(out, "DYN (Shared object file)")) << out;
  EXPECT_TRUE(contains(out, "(FLAGS_1)")) << out;
  EXPECT_TRUE(contains(out, "PIE")) << out;

  // Undefined data in a PIE: the undefined reference alone, no output.
  write_file(dir_ / "missing.c", "extern int missing_data;\nint main(void) { return missing_data; }\n");
  const fs::path object = compile(dir_ / "missing.c", "powerpc-linux-gnu", {"-O1", "-fPIE"});
  const fs::path failed = dir_ / "missing";
  CommandResult link = run_qv(c_program_line({object.string()}, failed, true));
  EXPECT_EQ(link.status, 1);
  // The whole of standard error is compared, so a second message or a repeated one fails the test.
  // The place named is in .got2 because the PIE code loads the variable's address from a word
  // there.
  EXPECT_EQ(link.err, object.string() + ":(.got2+0x0): undefined reference to `missing_data'\n");
  EXPECT_FALSE(fs::exists(failed));
}

}  // namespace
