// PowerPC PLT, glink and GOT of dynamic links, and indirect functions of
// static links: programs linked by qv run under qemu against the cross C
// library, and shared libraries made by qv serve programs made by qv.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "ppc_programs.h"
#include "testkit.h"

using namespace testkit;
using namespace ppc_programs;

namespace {

// The command line of a C program: crt files around the objects, then the
// C library (found through its linker script).
std::vector<std::string> program_link(const std::vector<std::string> &objects,
                                      const fs::path &output, bool pie = false,
                                      const std::vector<std::string> &options = {}) {
  return ProgramLine()
      .kind(pie ? LinkKind::pie : LinkKind::executable)
      .sysroot("")
      .options(options)
      .inputs(objects)
      .search({kPpcLibDir.string()})
      .to(output);
}

// Runs a program that finds its own libraries in `library_dir`.
CommandResult run_with_libraries(const fs::path &program, const fs::path &library_dir,
                                 const std::vector<std::string> &environment = {}) {
  std::vector<std::string> argv = {"qemu-ppc", "-L", kPpcSysroot.string(), "-E",
                                   "LD_LIBRARY_PATH=" + library_dir.string()};
  for (const std::string &variable : environment) {
    argv.push_back("-E");
    argv.push_back(variable);
  }
  argv.push_back(program.string());
  return run(argv);
}

// A shared library of `inputs` whose soname is its file name.
CommandResult link_library(const fs::path &library, const std::vector<std::string> &inputs) {
  return run_qv(std::vector<std::string>{"-m", "elf32ppclinux", "-shared", "-soname",
                                         library.filename().string()} +
                inputs + std::vector<std::string>{"-o", library.string()});
}

// Links a program of `objects` and runs it against the libraries in
// `library_dir`: it must link, exit with 0 and print `expected`.
void expect_program_runs(const std::vector<std::string> &objects, const fs::path &program,
                         const fs::path &library_dir, const std::string &expected) {
  CommandResult link = run_qv(program_link(objects, program));
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult r = run_with_libraries(program, library_dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}

std::string readelf(const std::vector<std::string> &options, const fs::path &file) {
  std::vector<std::string> argv = {"llvm-readelf-19"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(file.string());
  return run(argv).out;
}

// The value of a `.dynamic` entry in a readelf -d listing, as printed
// (the last field of the entry's line); empty when there is none.
std::string dynamic_tag(const std::string &listing, const std::string &tag) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(" + tag + ")") == std::string::npos) continue;
    return line.substr(line.find_last_of(' ') + 1);
  }
  return {};
}

// The 32-bit big-endian words of a section and the address of the first,
// read through llvm-objdump.
struct section_dump {
  uint32_t address = 0;
  std::vector<uint32_t> words;
  uint32_t word_at(uint32_t at) const {
    const uint32_t index = (at - address) / 4;
    return index < words.size() ? words[index] : 0xdeadbeef;
  }
};

section_dump dump_section(const fs::path &file, const std::string &section) {
  CommandResult dump = run({"llvm-objdump-19", "-s", "-j", section, file.string()});
  section_dump result;
  std::istringstream lines(dump.out);
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 2 || line[0] != ' ') continue;
    std::istringstream fields(line.substr(0, 45));
    std::string address, word;
    fields >> address;
    if (first) result.address = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    first = false;
    while (fields >> word && word.size() == 8)
      result.words.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 16)));
  }
  return result;
}

// The value of a symbol of `.symtab`, or of a section's address, from the
// readelf listing (`-s` or `-S` lines).
uint32_t listed_value(const std::string &listing, const std::string &name, bool section) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (section) {
      for (size_t i = 0; i + 2 < f.size(); ++i)
        if (f[i] == name) return static_cast<uint32_t>(std::stoul(f[i + 2], nullptr, 16));
    } else if (f.size() >= 8 && f.back() == name) {
      return static_cast<uint32_t>(std::stoul(f[1], nullptr, 16));
    }
  }
  return 0;
}

// A global indirect function that is called and whose address is taken,
// and (from assembly) a local one that is called twice and whose address
// is stored in data: all are resolved when the program starts.
constexpr const char *kIfuncProgram = R"(
#include <stdio.h>
int choice = 1;
static int plus_one(int x) { return x + 1; }
static int plus_two(int x) { return x + 2; }
static void *resolve_add(void) { return choice ? (void *)plus_two : (void *)plus_one; }
int add(int) __attribute__((ifunc("resolve_add")));
int call_triple(int);
extern int (*triple_pointer)(int);
int main(void) {
  int (*volatile add_pointer)(int) = add;
  printf("ifunc %d %d %d %d %d\n", add(40), add_pointer(39), add_pointer == add, call_triple(2),
         triple_pointer(5));
  return 0;
}
)";

constexpr const char *kLocalIfunc = R"(
  .section .text.impl,"ax",@progbits
  .type local_impl,@function
local_impl:
  mulli 3,3,3
  blr
  .type triple,@gnu_indirect_function
triple:
  lis 3, local_impl@ha
  addi 3,3,local_impl@l
  blr
  .text
  .globl call_triple
  .type call_triple,@function
call_triple:
  mflr 0
  stwu 1,-16(1)
  stw 0,20(1)
  bl triple
  bl triple
  lwz 0,20(1)
  addi 1,1,16
  mtlr 0
  blr
  .data
  .globl triple_pointer
triple_pointer: .long triple
)";

TEST(PpcDynamic, StaticProgramCallsIndirectFunctionsThroughIplt) {
  REQUIRE_DYNAMIC_TOOLS();
  if (!fs::exists(kPpcLibDir / "libc.a") || !fs::exists(kPpcGccLib / "crtbeginT.o"))
    GTEST_SKIP() << "the static cross C library is not installed";
  TempDir dir;
  write_file(dir / "ifunc.c", kIfuncProgram);
  write_file(dir / "local.s", kLocalIfunc);
  const fs::path local = compile(dir / "local.s", "powerpc-linux-gnu");
  for (const char *model : {"-fno-pic", "-fPIC"}) {
    SCOPED_TRACE(model);
    const fs::path object = compile(dir / "ifunc.c", "powerpc-linux-gnu", {"-O1", model});
    const fs::path program = dir / "ifunc";
    CommandResult link =
        run_qv(ProgramLine()
                   .kind(LinkKind::static_executable)
                   .sysroot("")
                   .options({"-z", "max-page-size=0x10000", "-z", "common-page-size=0x1000"})
                   .inputs({object.string(), local.string()})
                   .libraries({"--start-group", "-lc", "-lgcc", "-lgcc_eh", "--end-group"})
                   .to(program));
    ASSERT_EQ(link.status, 0) << link.err;
    CommandResult r = run_ppc(program);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ifunc 42 41 1 18 15\n");

    // Two IRELATIVE relocations (global and local function) between the
    // bounds that the C library's start-up code walks.
    const std::string relocs = readelf({"-r", "-s"}, program);
    size_t irelative = 0;
    for (size_t at = relocs.find("R_PPC_IRELATIVE"); at != std::string::npos;
         at = relocs.find("R_PPC_IRELATIVE", at + 1))
      ++irelative;
    EXPECT_EQ(irelative, 2u) << relocs;
  }
}

TEST(PpcDynamic, DynamicProgramsResolveIndirectFunctionsAtStartUp) {
  REQUIRE_DYNAMIC_TOOLS();
  TempDir dir;
  write_file(dir / "ifunc.c", kIfuncProgram);
  write_file(dir / "local.s", kLocalIfunc);
  const fs::path local = compile(dir / "local.s", "powerpc-linux-gnu");
  write_file(dir / "pic.c",
             "static int times_three(int x) { return 3 * x; }\n"
             "int (*triple_pointer)(int) = times_three;\n"
             "int call_triple(int x) { return times_three(times_three(x)); }\n");
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    bool pie;
    bool links;
  } cases[] = {
      {"exe", {"-O1"}, false, true},
      {"pie-secure", {"-O1", "-fPIE", "-msecure-plt"}, true, true},
      // A position-independent call to an indirect function through the
      // BSS PLT has no stub to go through.
      {"pie-bss", {"-O1", "-fPIE"}, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path object = compile(dir / "ifunc.c", "powerpc-linux-gnu", c.flags);
    const fs::path program = dir / c.name;
    // The assembly's local indirect function is called from code that does
    // not set up a GOT pointer: it only goes into programs at fixed
    // addresses. Position-independent programs get a stand-in.
    const fs::path extra = c.pie ? compile(dir / "pic.c", "powerpc-linux-gnu", c.flags) : local;
    CommandResult link = run_qv(program_link({object.string(), extra.string()}, program, c.pie));
    if (!c.links) {
      EXPECT_EQ(link.status, 1);
      EXPECT_TRUE(contains(link.err, "unsupported bss-plt -fPIC ifunc add")) << link.err;
      EXPECT_FALSE(fs::exists(program));
      continue;
    }
    ASSERT_EQ(link.status, 0) << link.err;
    CommandResult r = run_ppc(program);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ifunc 42 41 1 18 15\n");
    EXPECT_TRUE(contains(readelf({"-r"}, program), "R_PPC_IRELATIVE"));
  }
}

TEST(PpcDynamic, ProgramsOfEveryCodeModelRunAgainstTheSharedCLibrary) {
  REQUIRE_DYNAMIC_TOOLS();
  // Calls made twice and more go through the lazy-binding path first and
  // through the bound PLT entry afterwards; `environ` is data of the C
  // library.
  constexpr const char *kSource = R"(
#include <stdio.h>
#include <string.h>
extern char **environ;
static int show(const char *s) { return printf("%s %d\n", s, (int)strlen(s)); }
int main(void) {
  show("one");
  show("three");
  printf("env %d\n", environ != 0 && environ[0] != 0);
  return 0;
}
)";
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    bool pie;
    bool bss_plt;  // the objects ask for the PLT that the dynamic linker writes
    std::vector<std::string> options;
  } cases[] = {
      // clang's non-PIC calls are PLTREL24 relocations, the mark of objects
      // made for the BSS PLT.
      {"nopic", {"-O1"}, false, true, {}},
      {"PIC", {"-O1", "-fPIC"}, false, true, {}},
      {"pic", {"-O1", "-fpic"}, false, true, {}},
      {"PIC-secure", {"-O1", "-fPIC", "-msecure-plt"}, false, false, {}},
      {"PIC-pie", {"-O1", "-fPIC"}, true, true, {}},
      {"PIE-pie", {"-O1", "-fPIE"}, true, true, {}},
      {"PIE-secure-pie", {"-O1", "-fPIE", "-msecure-plt"}, true, false, {}},
      // Stubs, branch table and resolver laid out for the ppc476.
      {"secure-ppc476", {"-O1", "-fPIC", "-msecure-plt"}, false, false, {"--ppc476-workaround"}},
      {"secure-ppc476-pie", {"-O1", "-fPIE", "-msecure-plt"}, true, false, {"--ppc476-workaround"}},
  };
  TempDir dir;
  write_file(dir / "prog.c", kSource);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path object = compile(dir / "prog.c", "powerpc-linux-gnu", c.flags);
    const fs::path program = dir / c.name;
    CommandResult link = run_qv(program_link({object.string()}, program, c.pie, c.options));
    ASSERT_EQ(link.status, 0) << link.err;
    // Lazily bound (with LD_BIND_NOT every call goes through the resolver
    // again), and bound at start-up.
    for (const char *binding : {"LD_BIND_NOT=1", "LD_BIND_NOW=1"}) {
      CommandResult r = run_with_libraries(program, dir.path(), {binding});
      EXPECT_EQ(r.status, 0) << binding << r.err;
      EXPECT_EQ(r.out, "one 3\nthree 5\nenv 1\n") << binding;
    }
    const std::string sections = readelf({"-S", "-d"}, program);
    if (c.bss_plt) {
      // The dynamic linker writes the PLT code: no contents, executable.
      EXPECT_TRUE(contains(sections, "NOBITS") && contains(sections, " WAX ")) << sections;
      EXPECT_FALSE(contains(sections, "PPC_GOT")) << sections;
    } else {
      EXPECT_TRUE(contains(sections, "PPC_GOT")) << sections;
    }
    EXPECT_TRUE(contains(sections, "(PLTGOT)")) << sections;
    EXPECT_TRUE(contains(sections, "(JMPREL)")) << sections;
  }
}

TEST(PpcDynamic, SecurePltWordsPointIntoTheGlinkBranchTable) {
  REQUIRE_DYNAMIC_TOOLS();
  REQUIRE_TOOL("llvm-objdump-19");
  TempDir dir;
  write_file(dir / "calls.c",
             "#include <stdio.h>\n#include <stdlib.h>\n"
             "int main(void) { puts(\"a\"); printf(\"%d\\n\", abs(-3)); return 0; }\n");
  const fs::path object =
      compile(dir / "calls.c", "powerpc-linux-gnu", {"-O1", "-fPIC", "-msecure-plt"});
  const fs::path program = dir / "calls";
  CommandResult link = run_qv(program_link({object.string()}, program));
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult r = run_ppc(program);
  EXPECT_EQ(r.out, "a\n3\n");

  // Until the dynamic linker binds them, the PLT words send each call to
  // its own slot of the glink branch table, one word apart.
  const section_dump plt = dump_section(program, ".plt");
  ASSERT_GE(plt.words.size(), 3u);
  for (size_t i = 1; i < plt.words.size(); ++i) EXPECT_EQ(plt.words[i], plt.words[0] + 4 * i) << i;
  // The slots lie in the glink code, and branch to the resolver or fall
  // through into it: the first slot is a branch forward or a nop.
  const section_dump text = dump_section(program, ".text");
  const uint32_t slot = text.word_at(plt.words[0]);
  EXPECT_TRUE((slot & 0xfc000003) == 0x48000000 || slot == 0x60000000) << std::hex << slot;

  // `_GLOBAL_OFFSET_TABLE_` points at a word that holds `.dynamic`'s
  // address, and the processor-specific tag gives that GOT pointer.
  const std::string listing = readelf({"-S", "-s", "-d"}, program);
  const uint32_t got_pointer = listed_value(listing, "_GLOBAL_OFFSET_TABLE_", false);
  const uint32_t dynamic = listed_value(listing, ".dynamic", true);
  ASSERT_NE(got_pointer, 0u) << listing;
  EXPECT_EQ(dump_section(program, ".got").word_at(got_pointer), dynamic);
  char pointer[16];
  snprintf(pointer, sizeof pointer, "0x%x", got_pointer);
  EXPECT_EQ(dynamic_tag(listing, "PPC_GOT"), pointer) << listing;
}

TEST(PpcDynamic, SecurePltRequestOnBssPltObjectsIsReported) {
  REQUIRE_DYNAMIC_TOOLS();
  TempDir dir;
  write_file(dir / "hi.c", "#include <stdio.h>\nint main(void) { puts(\"hi\"); return 0; }\n");
  const fs::path object = compile(dir / "hi.c", "powerpc-linux-gnu", {"-O1", "-fPIC"});
  const fs::path program = dir / "hi";
  CommandResult link = run_qv(program_link({object.string()}, program, false, {"--secure-plt"}));
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_TRUE(contains(link.err, "bss-plt forced due to ")) << link.err;
  EXPECT_TRUE(contains(link.err, "hi.o")) << link.err;
  EXPECT_EQ(run_ppc(program).out, "hi\n");
}

TEST(PpcDynamic, SharedLibrariesOfEveryCodeModelCallTheCLibrary) {
  REQUIRE_DYNAMIC_TOOLS();
  TempDir dir;
  write_file(dir / "lib.c",
             "#include <stdio.h>\n#include <string.h>\nstatic int count;\n"
             "int say(const char *s) { ++count;\n"
             "  return printf(\"lib %s %d %d\\n\", s, (int)strlen(s), count); }\n");
  write_file(
      dir / "main.c",
      "int say(const char *);\nint main(void) { say(\"one\"); say(\"three\"); return 0; }\n");
  const fs::path main_object = compile(dir / "main.c", "powerpc-linux-gnu", {"-O1", "-fPIE"});
  const std::vector<std::string> models[] = {
      {"-O1", "-fPIC"}, {"-O1", "-fpic"}, {"-O1", "-fPIC", "-msecure-plt"}};
  for (const std::vector<std::string> &flags : models) {
    SCOPED_TRACE(flags.back());
    const fs::path lib_object = compile(dir / "lib.c", "powerpc-linux-gnu", flags);
    const fs::path library = dir / "libsay.so";
    CommandResult lib = run_qv(ProgramLine()
                                   .kind(LinkKind::shared)
                                   .sysroot("")
                                   .options({"-soname", "libsay.so"})
                                   .inputs({lib_object.string()})
                                   .search({kPpcLibDir.string()})
                                   .to(library));
    ASSERT_EQ(lib.status, 0) << lib.err;
    const fs::path program = dir / "main";
    CommandResult link =
        run_qv(program_link({main_object.string(), library.string()}, program, true));
    ASSERT_EQ(link.status, 0) << link.err;
    for (const char *binding : {"LD_BIND_NOT=1", "LD_BIND_NOW=1"}) {
      CommandResult r = run_with_libraries(program, dir.path(), {binding});
      EXPECT_EQ(r.status, 0) << binding << r.err;
      EXPECT_EQ(r.out, "lib one 3 1\nlib three 5 2\n") << binding;
    }
  }
}

// General- and local-dynamic thread-local storage in a shared library made
// by qv; the program reaches the library's variable by initial exec.
constexpr const char *kTlsLibrary = R"(
__thread int gd_var = 40;
static __thread int ld_var = 2;
int lib_counter = 5;
int get_sum(void) { return gd_var + ld_var; }
int *gd_addr(void) { return &gd_var; }
void bump(void) { ++ld_var; ++lib_counter; }
)";
constexpr const char *kTlsProgram = R"(
#include <stdio.h>
extern __thread int gd_var;
extern int lib_counter;
int get_sum(void);
int *gd_addr(void);
void bump(void);
int main(void) {
  bump();
  printf("sum %d same %d var %d counter %d\n", get_sum(), gd_addr() == &gd_var, gd_var,
         lib_counter);
  return 0;
}
)";

TEST(PpcDynamic, ThreadLocalStorageOfASharedLibraryServesAProgram) {
  REQUIRE_DYNAMIC_TOOLS();
  TempDir dir;
  write_file(dir / "libt.c", kTlsLibrary);
  write_file(dir / "main.c", kTlsProgram);
  const fs::path main_object = compile(dir / "main.c", "powerpc-linux-gnu", {"-O1"});
  struct Case {
    const char *name;
    std::vector<std::string> flags;
  } cases[] = {{"PIC", {"-O1", "-fPIC"}},
               {"pic", {"-O1", "-fpic"}},
               {"secure", {"-O1", "-fPIC", "-msecure-plt"}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path lib_object = compile(dir / "libt.c", "powerpc-linux-gnu", c.flags);
    const fs::path library = dir / "libt.so";
    CommandResult lib = link_library(library, {lib_object.string()});
    ASSERT_EQ(lib.status, 0) << lib.err;
    const std::string relocs = readelf({"-r"}, library);
    // A module-id and offset pair for the global variable, and the
    // library's own module id for the local-dynamic access.
    EXPECT_TRUE(contains(relocs, "R_PPC_DTPMOD32         00000000   gd_var")) << relocs;
    EXPECT_TRUE(contains(relocs, "R_PPC_DTPREL32         00000000   gd_var")) << relocs;
    EXPECT_TRUE(contains(relocs, "R_PPC_JMP_SLOT         00000000   __tls_get_addr")) << relocs;

    const fs::path program = dir / (std::string("main-") + c.name);
    expect_program_runs({main_object.string(), library.string()}, program, dir.path(),
                        "sum 43 same 1 var 40 counter 6\n");
  }
}

TEST(PpcDynamic, InitialExecTlsOfASharedLibraryUsesTheStaticBlock) {
  REQUIRE_DYNAMIC_TOOLS();
  TempDir dir;
  // (clang-19 forgets to save the link register of a leaf function that
  // finds its GOT this way: `helper` keeps `get_ie` from being one.)
  write_file(dir / "libie.c",
             "__attribute__((noinline)) int helper(int x) { return x + 5; }\n"
             "__attribute__((tls_model(\"initial-exec\"))) __thread int ie_var = 7;\n"
             "int get_ie(void) { return helper(ie_var * 10); }\n");
  write_file(dir / "main.c",
             "#include <stdio.h>\nint get_ie(void);\nextern __thread int ie_var;\n"
             "int main(void) { ie_var = 9; printf(\"ie %d\\n\", get_ie()); return 0; }\n");
  const fs::path lib_object = compile(dir / "libie.c", "powerpc-linux-gnu", {"-O1", "-fPIC"});
  const fs::path library = dir / "libie.so";
  CommandResult lib = link_library(library, {lib_object.string()});
  ASSERT_EQ(lib.status, 0) << lib.err;
  const std::string dynamic = readelf({"-r", "-d"}, library);
  EXPECT_TRUE(contains(dynamic, "R_PPC_TPREL32          00000000   ie_var")) << dynamic;
  EXPECT_TRUE(contains(dynamic, "STATIC_TLS")) << dynamic;
  const fs::path main_object = compile(dir / "main.c", "powerpc-linux-gnu", {"-O1"});
  const fs::path program = dir / "main";
  expect_program_runs({main_object.string(), library.string()}, program, dir.path(), "ie 95\n");
}

TEST(PpcDynamic, TlsGetAddrCallsUseTheOptimisedEntryWhenTheDynamicLinkerHasOne) {
  REQUIRE_DYNAMIC_TOOLS();
  REQUIRE_TOOL("llvm-objdump-19");
  TempDir dir;
  write_file(dir / "libt.c", kTlsLibrary);
  write_file(dir / "main.c", kTlsProgram);
  const fs::path lib_object =
      compile(dir / "libt.c", "powerpc-linux-gnu", {"-O1", "-fPIC", "-msecure-plt"});
  const fs::path library = dir / "libt.so";
  // The dynamic linker, which defines `__tls_get_addr_opt`, is an input.
  CommandResult lib =
      link_library(library, {lib_object.string(), (kPpcLibDir / "ld.so.1").string()});
  ASSERT_EQ(lib.status, 0) << lib.err;
  const std::string dynamic = readelf({"-d", "-r", "-s"}, library);
  EXPECT_EQ(dynamic_tag(dynamic, "PPC_OPT"), "0x1") << dynamic;
  EXPECT_TRUE(contains(dynamic, "R_PPC_JMP_SLOT         00000000   __tls_get_addr_opt")) << dynamic;
  EXPECT_FALSE(contains(dynamic, "__tls_get_addr +")) << dynamic;

  // The stub begins with the fast path: load the module id and offset,
  // return at once for a module id of 0.
  const std::vector<uint32_t> text = dump_section(library, ".text").words;
  const uint32_t fast_path[] = {0x81630000, 0x81830004, 0x7c601b78, 0x2c0b0000,
                                0x7c6c1214, 0x4d820020, 0x7c030378, 0x60000000};
  bool found = false;
  for (size_t i = 0; i + 8 <= text.size() && !found; ++i)
    found = std::equal(std::begin(fast_path), std::end(fast_path), text.begin() + i);
  EXPECT_TRUE(found);

  const fs::path main_object = compile(dir / "main.c", "powerpc-linux-gnu", {"-O1"});
  const fs::path program = dir / "main";
  expect_program_runs({main_object.string(), library.string()}, program, dir.path(),
                      "sum 43 same 1 var 40 counter 6\n");
}

// Non-PIC accesses (lis/lwz, lis/stw) to data of a shared library: plain
// data is copied into the program, protected data never is (the library
// keeps using its own definition): its accesses load the address from the
// GOT, or with --no-pic-fixup keep their dynamic relocations.
constexpr const char *kDataProgram = R"(
  .section .rodata
fmt: .asciz "value %d %d\n"
  .text
  .globl main
  .type main,@function
main:
  stwu 1,-16(1)
  mflr 0
  stw 0,20(1)
  lis 9, shared_value@ha
  lwz 4, shared_value@l(9)
  addi 4, 4, 12
  stw 4, shared_value@l(9)
  stw 4, 8(1)
  bl read_value
  mr 5, 3
  lwz 4, 8(1)
  lis 3, fmt@ha
  addi 3, 3, fmt@l
  crxor 6,6,6
  bl printf
  li 3, 0
  lwz 0,20(1)
  mtlr 0
  addi 1,1,16
  blr
)";

TEST(PpcDynamic, SharedDataIsCopiedUnlessItIsProtected) {
  REQUIRE_DYNAMIC_TOOLS();
  TempDir dir;
  write_file(dir / "main.s", kDataProgram);
  const fs::path main_object = compile(dir / "main.s", "powerpc-linux-gnu");
  struct Case {
    const char *name;
    const char *visibility;
    std::vector<std::string> options;
    const char *expect_reloc;
    bool text_relocs;
  } cases[] = {
      {"copied", "default", {}, "R_PPC_COPY", false},
      {"protected", "protected", {}, "R_PPC_GLOB_DAT", false},
      {"protected-no-fixup", "protected", {"--no-pic-fixup"}, "R_PPC_ADDR16_HA", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / (std::string(c.name) + ".c");
    write_file(source, std::string("__attribute__((visibility(\"") + c.visibility +
                           "\"))) int shared_value = 30;\n"
                           "int read_value(void) { return shared_value; }\n");
    const fs::path lib_object = compile(source, "powerpc-linux-gnu", {"-O1", "-fPIC"});
    const fs::path library = dir / "libdata.so";
    CommandResult lib = link_library(library, {lib_object.string()});
    ASSERT_EQ(lib.status, 0) << lib.err;
    const fs::path program = dir / c.name;
    CommandResult link =
        run_qv(program_link({main_object.string(), library.string()}, program, false, c.options));
    ASSERT_EQ(link.status, 0) << link.err;
    const std::string relocs = readelf({"-r", "-d"}, program);
    EXPECT_TRUE(contains(relocs, c.expect_reloc)) << relocs;
    EXPECT_EQ(contains(relocs, "(TEXTREL)"), c.text_relocs) << relocs;
    if (std::string_view(c.visibility) == "protected") {
      EXPECT_FALSE(contains(relocs, "R_PPC_COPY")) << relocs;
    }
    // Program and library see one variable.
    CommandResult r = run_with_libraries(program, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "value 42 42\n");
  }
}

// Read-only data of a shared library read by non-PIC code: it is copied
// into the program unless the library's definition is protected, where a
// copy would break the address the library itself uses; then the link
// fails, unless copies are turned off and dynamic relocations reach the
// library's object.
TEST(PpcDynamic, ProtectedReadOnlyDataIsNeverCopied) {
  REQUIRE_DYNAMIC_TOOLS();
  TempDir dir;
  write_file(dir / "main.s", R"(
  .section .rodata
fmt: .asciz "value %d same %d\n"
  .text
  .globl main
  .type main,@function
main:
  stwu 1,-16(1)
  mflr 0
  stw 0,20(1)
  lis 9, shared_value@ha
  lwz 4, shared_value@l(9)
  stw 4, 8(1)
  bl lib_addr
  lis 9, shared_value@ha
  addi 9, 9, shared_value@l
  li 5, 0
  cmpw 3, 9
  bne 1f
  li 5, 1
1:
  lwz 4, 8(1)
  lis 3, fmt@ha
  addi 3, 3, fmt@l
  crxor 6,6,6
  bl printf
  li 3, 0
  lwz 0,20(1)
  mtlr 0
  addi 1,1,16
  blr
)");
  const fs::path main_object = compile(dir / "main.s", "powerpc-linux-gnu");
  struct Case {
    const char *name;
    const char *visibility;
    std::vector<std::string> options;
    bool links;
    bool copied;
  } cases[] = {
      {"default", "default", {}, true, true},
      {"protected", "protected", {}, false, false},
      {"protected-nocopyreloc", "protected", {"-z", "nocopyreloc"}, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / (std::string(c.name) + ".c");
    write_file(source, std::string("__attribute__((visibility(\"") + c.visibility +
                           "\"))) const int shared_value = 30;\n"
                           "const int *lib_addr(void) { return &shared_value; }\n");
    const fs::path lib_object = compile(source, "powerpc-linux-gnu", {"-O1", "-fPIC"});
    const fs::path library = dir / "libconst.so";
    CommandResult lib = link_library(library, {lib_object.string()});
    ASSERT_EQ(lib.status, 0) << lib.err;
    const fs::path program = dir / c.name;
    CommandResult link =
        run_qv(program_link({main_object.string(), library.string()}, program, false, c.options));
    if (!c.links) {
      EXPECT_EQ(link.status, 1);
      EXPECT_TRUE(contains(link.err, "copy reloc against protected `shared_value' is dangerous"))
          << link.err;
      EXPECT_FALSE(fs::exists(program));
      continue;
    }
    ASSERT_EQ(link.status, 0) << link.err;
    EXPECT_EQ(contains(readelf({"-r"}, program), "R_PPC_COPY"), c.copied);
    CommandResult r = run_with_libraries(program, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "value 30 same 1\n");
  }
}

// A program that takes the address of a C library function in its code
// (lis/addi: the PLT stub becomes the function's address everywhere) and in
// data (a dynamic relocation): the library sees the same address both ways.
TEST(PpcDynamic, FunctionAddressesAreTheSameInProgramAndLibrary) {
  REQUIRE_DYNAMIC_TOOLS();
  TempDir dir;
  write_file(dir / "lib.c",
             "#include <stdio.h>\nint same_puts(int (*p)(const char *)) { return p == puts; }\n");
  write_file(dir / "main.s", R"(
  .section .rodata
fmt: .asciz "eq %d %d\n"
  .data
ptr: .long puts
  .text
  .globl main
  .type main,@function
main:
  stwu 1,-16(1)
  mflr 0
  stw 0,20(1)
  lis 3, puts@ha
  addi 3, 3, puts@l
  bl same_puts
  stw 3, 8(1)
  lis 3, ptr@ha
  lwz 3, ptr@l(3)
  bl same_puts
  mr 5, 3
  lwz 4, 8(1)
  lis 3, fmt@ha
  addi 3, 3, fmt@l
  crxor 6,6,6
  bl printf
  li 3, 0
  lwz 0,20(1)
  mtlr 0
  addi 1,1,16
  blr
)");
  const fs::path lib_object = compile(dir / "lib.c", "powerpc-linux-gnu", {"-O1", "-fPIC"});
  const fs::path library = dir / "libeq.so";
  CommandResult lib =
      link_library(library, {lib_object.string(), "-L" + kPpcLibDir.string(), "-lc"});
  ASSERT_EQ(lib.status, 0) << lib.err;
  const fs::path main_object = compile(dir / "main.s", "powerpc-linux-gnu");
  const fs::path program = dir / "main";
  expect_program_runs({main_object.string(), library.string()}, program, dir.path(), "eq 1 1\n");
  // The program's dynamic `puts` carries the stub's address.
  const std::string symbols = readelf({"--dyn-syms"}, program);
  EXPECT_FALSE(contains(symbols, "00000000     0 FUNC    GLOBAL DEFAULT   UND puts")) << symbols;
}

// Calls through the PLT to functions that bind inside the library (hidden,
// or with -Bsymbolic) become direct calls: no PLT entry is made for them.
TEST(PpcDynamic, PltCallsToFunctionsBoundInsideALibraryAreDirect) {
  REQUIRE_DYNAMIC_TOOLS();
  TempDir dir;
  write_file(dir / "lib.s", R"(
  .text
  .globl hid
  .hidden hid
  .type hid,@function
hid:
  addi 3,3,1
  blr
  .globl twice
  .type twice,@function
twice:
  add 3,3,3
  blr
  .globl outer
  .type outer,@function
outer:
  mflr 0
  stwu 1,-16(1)
  stw 0,20(1)
  bl hid@plt
  bl twice@plt
  lwz 0,20(1)
  addi 1,1,16
  mtlr 0
  blr
)");
  write_file(dir / "main.c",
             "#include <stdio.h>\nint outer(int);\nint twice(int x) { return 100 * x; }\n"
             "int main(void) { printf(\"%d\\n\", outer(5)); return 0; }\n");
  const fs::path lib_object = compile(dir / "lib.s", "powerpc-linux-gnu");
  const fs::path main_object = compile(dir / "main.c", "powerpc-linux-gnu", {"-O1"});
  struct Case {
    const char *name;
    std::vector<std::string> options;
    const char *expect;  // the program's `twice` interposes unless -Bsymbolic
    size_t plt_entries;
  } cases[] = {{"default", {}, "600\n", 1}, {"symbolic", {"-Bsymbolic"}, "12\n", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path library = dir / "libout.so";
    CommandResult lib =
        link_library(library, c.options + std::vector<std::string>{lib_object.string()});
    ASSERT_EQ(lib.status, 0) << lib.err;
    const std::string relocs = readelf({"-r"}, library);
    size_t jmp_slots = 0;
    for (size_t at = relocs.find("R_PPC_JMP_SLOT"); at != std::string::npos;
         at = relocs.find("R_PPC_JMP_SLOT", at + 1))
      ++jmp_slots;
    EXPECT_EQ(jmp_slots, c.plt_entries) << relocs;
    EXPECT_FALSE(contains(relocs, "IRELATIVE")) << relocs;
    const fs::path program = dir / c.name;
    expect_program_runs({main_object.string(), library.string()}, program, dir.path(), c.expect);
  }
}

}  // namespace
