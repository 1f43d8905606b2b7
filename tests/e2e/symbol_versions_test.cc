// Symbol versions end to end: a shared library made by qv from -fPIC
// objects under a version script with two versions (the second depending on
// the first) and a catch-all local pattern, an executable made by qv that
// uses it, and the error for a version that the script does not name.
#include <filesystem>

#include "ppc_programs.h"
#include "testkit.h"

using namespace testkit;
using namespace ppc_programs;

namespace {

// Each function returns a different number, so a caller's result shows which one it reached. The
// script below names internal_helper nowhere, so only its catch-all applies to it.
constexpr const char *kLibrary = R"(
int v1_func(void) { return 1; }
int v2_func(void) { return 2; }
int internal_helper(void) { return 3; }
)";

// The catch-all in V1 also matches v2_func, but an exact name in a later version wins over the
// wildcard, so v2_func is still exported under V2.
constexpr const char *kScript = R"(
V1 { global: v1_func; local: *; };
V2 { global: v2_func; } V1;
)";

// The exit status weighs the two results differently: 1 + 10 * 2 = 21, while swapped functions
// would give 2 + 10 * 1 = 12.
constexpr const char *kProgram = R"(
#include <stdio.h>
int v1_func(void);
int v2_func(void);
int main(void) {
  printf("versions %d %d\n", v1_func(), v2_func());
  return v1_func() + 10 * v2_func();
}
)";

// The dynamic link of a C program against the cross C library.
std::vector<std::string> program_link(const fs::path &object, const std::vector<std::string> &more,
                                      const fs::path &output) {
  // The object comes first and the extra arguments, such as the library that resolves its
  // references, follow it.
  return ProgramLine()
      .inputs(std::vector<std::string>{object.string()} + more)
      .search({})
      .to(output);
}

// The fixture holds one compiled library object and one version script. Tests either link these
// through link_library() or write their own inputs beside them in dir_, which is new for each
// test.
class SymbolVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL("clang-19");
    REQUIRE_TOOL("llvm-readelf-19");
    write_file(dir_ / "lib.c", kLibrary);
    write_file(dir_ / "v.map", kScript);
    // Only the object is made here. Linking is left to the tests, since some of them give the same
    // object another script or no script at all.
    library_object_ = compile(dir_ / "lib.c", "powerpc-linux-gnu", {"-O1", "-fPIC"});
  }

  CommandResult link_library(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {"-m", "elf32ppclinux", "-shared", "-soname", "libv.so.1",
                                     "--version-script=" + (dir_ / "v.map").string(),
                                     library_object_.string(), "-o", library().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_qv(args);
  }
  // The file name must equal the -soname given in link_library(): a program records the soname,
  // and the loader looks for a file of that name in the -rpath directory.
  fs::path library() const { return dir_ / "libv.so.1"; }
  std::string readelf(const fs::path &file) {
    // -V prints the version sections, --dyn-syms the names with their versions, and -d the dynamic
    // tags. The static symbol table is not printed, so a hidden function does not appear in this
    // text.
    CommandResult r = run({"llvm-readelf-19", "-V", "--dyn-syms", "-d", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  TempDir dir_;
  fs::path library_object_;
};

TEST_F(SymbolVersions, SharedLibraryDefinesTwoChainedVersions) {
  CommandResult link = link_library();
  ASSERT_EQ(link.status, 0) << link.err;
  const std::string out = readelf(library());
  // The base version is the soname; V2 names V1 as its parent.
  EXPECT_TRUE(contains(out, "Flags: BASE  Index: 1  Cnt: 1  Name: libv.so.1")) << out;
  EXPECT_TRUE(contains(out, "Flags: none  Index: 2  Cnt: 1  Name: V1")) << out;
  // Cnt counts the version's own name and its parents: V1 has 1, V2 has 2 because it also lists
  // V1. Index 1 belongs to the base version, so the script's versions start at 2.
  EXPECT_TRUE(contains(out, "Flags: none  Index: 3  Cnt: 2  Name: V2")) << out;
  EXPECT_TRUE(contains(out, "Parent 1: V1")) << out;
  EXPECT_TRUE(contains(out, "(VERDEFNUM)")) << out;
  EXPECT_TRUE(contains(out, "(VERSYM)")) << out;
  // The library is linked from its one object and no shared library, so there is nothing it could
  // need a version from.
  EXPECT_FALSE(contains(out, "(VERNEED)")) << out;
  // Exported functions carry their versions; the catch-all hides the rest.
  EXPECT_TRUE(contains(out, "v1_func@@V1")) << out;
  EXPECT_TRUE(contains(out, "v2_func@@V2")) << out;
  EXPECT_FALSE(contains(out, "internal_helper")) << out;
  // Each version also stands as an absolute symbol of its own version.
  EXPECT_TRUE(contains(out, "ABS V1@@V1")) << out;
  EXPECT_TRUE(contains(out, "ABS V2@@V2")) << out;
}

TEST_F(SymbolVersions, ExecutableNeedsTheVersionsItUses) {
  REQUIRE_TOOL("qemu-ppc");
  // The library has to exist before the program is linked, because it is both an input of that
  // link and loaded again when the program runs.
  ASSERT_EQ(link_library().status, 0);
  write_file(dir_ / "main.c", kProgram);
  const fs::path object = compile(dir_ / "main.c", "powerpc-linux-gnu", {"-O1"});
  const fs::path program = dir_ / "prog";
  CommandResult link =
      run_qv(program_link(object, {library().string(), "-rpath", dir_.path().string()}, program));
  ASSERT_EQ(link.status, 0) << link.err;

  const std::string out = readelf(program);
  EXPECT_TRUE(contains(out, "(VERNEED)")) << out;
  // The C library may bring version needs of its own, so the VERNEED tag alone would not prove
  // that the entry for libv.so.1 is there.
  EXPECT_TRUE(contains(out, "File: libv.so.1")) << out;
  EXPECT_TRUE(contains(out, "Name: V1")) << out;
  EXPECT_TRUE(contains(out, "Name: V2")) << out;
  // A reference is printed with one @ and a default definition with two, so this text cannot match
  // a v1_func@@V1 defined in the program itself.
  EXPECT_TRUE(contains(out, "v1_func@V1")) << out;
  EXPECT_TRUE(contains(out, "v2_func@V2")) << out;
  EXPECT_FALSE(contains(out, "(VERDEF)")) << out;

  CommandResult ran = run_ppc(program);
  EXPECT_EQ(ran.status, 21) << ran.err;
  EXPECT_EQ(ran.out, "versions 1 2\n");
}

TEST_F(SymbolVersions, SharedLibraryWithUnknownVersionFailsWithoutOutput) {
  // The object asks for version VX, while v.map defines only V1 and V2.
  write_file(dir_ / "bad.s", R"(
    .text
    .globl impl
impl:
    blr
    .symver impl, impl@VX
)");
  const fs::path bad = compile(dir_ / "bad.s", "powerpc-linux-gnu", {"-fPIC"});
  const fs::path output = dir_ / "libbad.so";
  CommandResult link = run_qv({"-m", "elf32ppclinux", "-shared",
                               "--version-script=" + (dir_ / "v.map").string(), bad.string(), "-o",
                               output.string()});
  EXPECT_EQ(link.status, 1);
  EXPECT_TRUE(contains(link.err, "version node not found for symbol impl@VX")) << link.err;
  // The message must go to standard error alone, and the failed link must leave no output file
  // behind.
  EXPECT_TRUE(link.out.empty()) << link.out;
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(SymbolVersions, UndefinedVersionIsAnErrorOnlyWhenAsked) {
  // No input defines no_such_symbol, so its entry in V1 matches nothing. By default the link
  // accepts that.
  write_file(dir_ / "extra.map", "V1 { global: v1_func; no_such_symbol; local: *; };\n");
  const std::vector<std::string> args = {"-m", "elf32ppclinux", "-shared",
                                         "--version-script=" + (dir_ / "extra.map").string(),
                                         library_object_.string(), "-o",
                                         (dir_ / "libextra.so").string()};
  CommandResult allowed = run_qv(args);
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  // The strict run repeats the same arguments with one flag added, so the flag alone accounts for
  // the different result.
  std::vector<std::string> strict = args;
  strict.push_back("--no-undefined-version");
  CommandResult refused = run_qv(strict);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, "no_such_symbol: undefined version: V1")) << refused.err;
}


TEST_F(SymbolVersions, DefaultVersionAndVersionsMadeUpForAnExecutable) {
  // --default-symver: every export gets a version named after the output.
  const fs::path plain = dir_ / "libds.so";
  // There is no -soname here, so the output's file name, libds.so, serves both for the base
  // version and for the version given to the exports. That is why the name is expected at index 1
  // and again at index 2.
  CommandResult link = run_qv({"-m", "elf32ppclinux", "-shared", "--default-symver",
                               library_object_.string(), "-o", plain.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  std::string out = readelf(plain);
  EXPECT_TRUE(contains(out, "Flags: BASE  Index: 1  Cnt: 1  Name: libds.so")) << out;
  EXPECT_TRUE(contains(out, "Flags: none  Index: 2  Cnt: 1  Name: libds.so")) << out;
  EXPECT_TRUE(contains(out, "v1_func@@libds.so")) << out;

  // An executable's definition of a version no script names gets a node.
  write_file(dir_ / "new.s", R"(
    .text
    .globl impl2, _start
impl2:
    blr
_start:
    blr
    .symver impl2, impl@@VNEW
)");
  const fs::path object = compile(dir_ / "new.s", "powerpc-linux-gnu", {});
  const fs::path program = dir_ / "newver";
  // --export-dynamic puts the program's own definitions in its dynamic symbol table, where the
  // version of impl can be seen. The object brings its own _start, so no C startup files are
  // needed.
  link = run_qv({"-m", "elf32ppclinux", "-dynamic-linker", "/lib/ld.so.1", "--export-dynamic",
                 object.string(), plain.string(), "-o", program.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  out = readelf(program);
  EXPECT_TRUE(contains(out, "Flags: BASE  Index: 1  Cnt: 1  Name: newver")) << out;
  // No version script is given, so VNEW comes only from the .symver line. It takes index 2, after
  // the base version named after the program.
  EXPECT_TRUE(contains(out, "Flags: none  Index: 2  Cnt: 1  Name: VNEW")) << out;
  EXPECT_TRUE(contains(out, "impl@@VNEW")) << out;
}


TEST_F(SymbolVersions, CxxPatternsMatchDemangledNames) {
  write_file(dir_ / "c.cc", "namespace ns { int f(int x) { return x; } int g(int x) { return x + 1; } }\n"
                            "int other(int x) { return x; }\n");
  // The quoted pattern is taken literally and has to equal the whole demangled name, parameters
  // included. The unquoted ns::g* is a wildcard and matches ns::g(int).
  write_file(dir_ / "c.map", "V1 { global: extern \"C++\" { \"ns::f(int)\"; ns::g*; }; local: *; };\n");
  const fs::path object = compile(dir_ / "c.cc", "powerpc-linux-gnu", {"-O1", "-fPIC"});
  const fs::path output = dir_ / "libcxx.so";
  CommandResult link = run_qv({"-m", "elf32ppclinux", "-shared",
                               "--version-script=" + (dir_ / "c.map").string(), object.string(),
                               "-o", output.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  const std::string out = readelf(output);
  // Patterns are matched against demangled names, but the symbol table keeps the mangled ones, so
  // the checks look for those.
  EXPECT_TRUE(contains(out, "_ZN2ns1fEi@@V1")) << out;
  EXPECT_TRUE(contains(out, "_ZN2ns1gEi@@V1")) << out;
  EXPECT_FALSE(contains(out, "_Z5otheri")) << out;
}


TEST_F(SymbolVersions, OldVersionStaysHiddenAndProgramsBindToTheDefault) {
  // One @ makes foo@V1 an old version that new links do not pick; two make foo@@V2 the default.
  // The implementations return 1 and 2, so a caller can tell them apart.
  write_file(dir_ / "h.c", "int old_impl(void) { return 1; }\nint new_impl(void) { return 2; }\n"
                           "__asm__(\".symver old_impl, foo@V1\");\n"
                           "__asm__(\".symver new_impl, foo@@V2\");\n");
  // Both versions list foo, since each has a definition of it. The catch-all hides the plain names
  // old_impl and new_impl.
  write_file(dir_ / "h.map", "V1 { global: foo; };\nV2 { global: foo; local: *; } V1;\n");
  const fs::path object = compile(dir_ / "h.c", "powerpc-linux-gnu", {"-O1", "-fPIC"});
  const fs::path lib = dir_ / "libh.so";
  CommandResult link = run_qv({"-m", "elf32ppclinux", "-shared", "-soname", "libh.so",
                               "--version-script=" + (dir_ / "h.map").string(), object.string(),
                               "-o", lib.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  std::string out = readelf(lib);
  EXPECT_TRUE(contains(out, "foo@V1")) << out;
  EXPECT_TRUE(contains(out, "foo@@V2")) << out;
  // readelf prints an h after the version index when the hidden bit is set. V1 has index 2, after
  // the base version.
  EXPECT_TRUE(contains(out, "2h(V1)")) << out;
  EXPECT_FALSE(contains(out, "old_impl")) << out;

  write_file(dir_ / "use.c", "int foo(void);\nint main(void) { return foo(); }\n");
  const fs::path use = compile(dir_ / "use.c", "powerpc-linux-gnu", {"-O1"});
  const fs::path program = dir_ / "use";
  link = run_qv(program_link(use, {lib.string(), "-rpath", dir_.path().string()}, program));
  ASSERT_EQ(link.status, 0) << link.err;
  out = readelf(program);
  EXPECT_TRUE(contains(out, "foo@V2")) << out;
  EXPECT_FALSE(contains(out, "foo@V1")) << out;
  if (have_tool("qemu-ppc")) {
    // Status 2 comes from new_impl; binding to the old version would give 1.
    EXPECT_EQ(run_ppc(program).status, 2);
  }
}

// `.symver impl, impl@@VNEW` with `impl` itself global: the object holds one
// definition under two names, in either order. It is one definition, not
// two: the library exports impl@@VNEW once and a program binds to it.
TEST_F(SymbolVersions, PlainNameAtItsDefaultVersionIsOneDefinition) {
  // The object is written as YAML so that the test itself decides the order of the two symbols in
  // the table.
  const fs::path yaml2obj = "/usr/lib/llvm-19/bin/yaml2obj";
  if (!fs::exists(yaml2obj)) GTEST_SKIP() << "no yaml2obj";
  const std::string plain = "  - Name: impl\n    Type: STT_FUNC\n    Section: .text\n"
                            "    Binding: STB_GLOBAL\n";
  const std::string versioned = "  - Name: 'impl@@VNEW'\n    Type: STT_FUNC\n    Section: .text\n"
                                "    Binding: STB_GLOBAL\n";
  // Neither symbol entry gives a value, so both names stand at the start of the same .text
  // section, as two names for one function do.
  const std::string head = "--- !ELF\nFileHeader:\n  Class: ELFCLASS32\n  Data: ELFDATA2MSB\n"
                           "  Type: ET_REL\n  Machine: EM_PPC\nSections:\n  - Name: .text\n"
                           "    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
                           "    AddressAlign: 4\n    Content: '386000074E800020'\nSymbols:\n";
  // The wildcard exports every global name, so a plain impl left beside the versioned one would
  // show up in the count below.
  write_file(dir_ / "vnew.map", "VNEW { global: *; };\n");
  write_file(dir_ / "use.c", "int impl(void);\nint main(void) { return impl(); }\n");
  const fs::path use = compile(dir_ / "use.c", "powerpc-linux-gnu", {"-O1"});
  const std::pair<const char *, std::string> orders[] = {{"plain_first", plain + versioned},
                                                        {"versioned_first", versioned + plain}};
  // The label goes into each file name, which keeps the two rounds from reusing each other's
  // objects, libraries and programs.
  for (const auto &[label, symbols] : orders) {
    SCOPED_TRACE(label);
    const fs::path yaml = dir_ / (std::string(label) + ".yaml");
    const fs::path object = dir_ / (std::string(label) + ".o");
    write_file(yaml, head + symbols);
    ASSERT_EQ(run({yaml2obj.string(), yaml.string(), "-o", object.string()}).status,
              0);
    const fs::path lib = dir_ / ("lib" + std::string(label) + ".so");
    CommandResult link = run_qv({"-m", "elf32ppclinux", "-shared", "-soname", lib.filename().string(),
                                 "--version-script=" + (dir_ / "vnew.map").string(),
                                 object.string(), "-o", lib.string()});
    ASSERT_EQ(link.status, 0) << link.err;
    // A zero status is not enough here: a mere warning about a duplicate definition would fail
    // this check too.
    EXPECT_TRUE(link.err.empty()) << link.err;
    CommandResult syms = run({"llvm-readelf-19", "--dyn-syms", lib.string()});
    size_t count = 0;
    // The leading space ties the match to the start of a name in the listing, so impl and
    // impl@@VNEW each count once if both are exported.
    for (size_t at = syms.out.find(" impl"); at != std::string::npos;
         at = syms.out.find(" impl", at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << syms.out;
    EXPECT_TRUE(contains(syms.out, "impl@@VNEW")) << syms.out;

    const fs::path program = dir_ / ("use_" + std::string(label));
    link = run_qv(program_link(use, {lib.string(), "-rpath", dir_.path().string()}, program));
    ASSERT_EQ(link.status, 0) << link.err;
    // The program was compiled against plain impl, so the version in its reference can only come
    // from the library's default definition.
    EXPECT_TRUE(contains(readelf(program), "impl@VNEW"));
    if (have_tool("qemu-ppc")) {
      EXPECT_EQ(run_ppc(program).status, 7);
    }
  }
}

}  // namespace
