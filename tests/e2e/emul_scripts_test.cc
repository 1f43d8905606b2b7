// Every built-in script of the PowerPC emulations, end to end through the
// qv binary: --verbose names the script that each output kind and option
// set selects, and a program linked under it runs under qemu (big-endian)
// or has the segments, permissions, RELRO range and dynamic flags that the
// script and the options call for (little-endian). The sim emulations read
// the same kinds from script files beside the program.
#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ppc_programs.h"
#include "testkit.h"

using namespace testkit;
using namespace ppc_programs;

namespace {

constexpr uint32_t kMaxPage = 0x10000;

// The first line of each kind's script.
const std::map<std::string, std::string> kTitles = {
    {".xu", "/* Script for qv -Ur: link w/out relocation, do create constructors */"},
    {".xr", "/* Script for qv -r: link without relocation */"},
    {".xbn", "/* Script for -N: mix text and data on same page; don't align data */"},
    {".xn", "/* Script for -n: mix text and data on same page */"},
    {".xd", "/* Script for qv -pie: link position independent executable */"},
    {".xdw", "/* Script for -pie -z combreloc -z now -z relro: position independent executable, "
             "combine & sort relocs */"},
    {".xdc", "/* Script for -pie -z combreloc: position independent executable, combine & sort "
             "relocs */"},
    {".xs", "/* Script for qv --shared: link shared library */"},
    {".xsw", "/* Script for --shared -z combreloc -z now -z relro: shared library, combine & sort "
             "relocs */"},
    {".xsc", "/* Script for --shared -z combreloc: shared library, combine & sort relocs */"},
    {".x", "/* Default linker script, for normal executables */"},
    {".xw", "/* Script for -z combreloc -z now -z relro: combine and sort reloc sections */"},
    {".xc", "/* Script for -z combreloc: combine and sort reloc sections */"},
};

bool is_big_endian(const std::string &emulation) { return emulation.rfind("elf32l", 0) != 0; }
bool is_sim(const std::string &emulation) { return contains(emulation, "sim"); }
uint32_t executable_start(const std::string &emulation) {
  return contains(emulation, "linux") ? 0x10000000 : 0x01800000;
}

// What `--verbose` says about the script of a link.
struct ShownScript {
  bool external = false;
  std::string title;
};

ShownScript shown_script(const std::string &out) {
  const std::string separator = "\n" + std::string(50, '=') + "\n";
  ShownScript shown;
  size_t at = out.find("linker script:" + separator);
  if (at == std::string::npos) return shown;
  shown.external = at >= 9 && out.compare(at - 9, 9, "external ") == 0;
  at += std::string("linker script:").size() + separator.size();
  shown.title = out.substr(at, out.find('\n', at) - at);
  return shown;
}

// The parts of an ELF file that the tests look at, read with llvm-readelf.
struct Segment {
  std::string type;
  uint32_t offset = 0, vaddr = 0, filesz = 0, memsz = 0;
  std::string flags;  // "RE", "RW", "RWE", ...
};
struct Section {
  std::string name;
  uint32_t address = 0, size = 0;
  std::string flags;
};
struct Image {
  std::string text;  // the whole readelf output
  std::vector<Segment> segments;
  std::vector<Section> sections;

  std::vector<Segment> of_type(const std::string &type) const {
    std::vector<Segment> found;
    for (const Segment &s : segments)
      if (s.type == type) found.push_back(s);
    return found;
  }
  const Section *section(const std::string &name) const {
    for (const Section &s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
};

uint32_t hex(const std::string &text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 16)); }

Image read_image(const fs::path &file) {
  Image image;
  CommandResult r = run({"llvm-readelf-19", "-h", "-l", "-S", "-d", "-W", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  image.text = r.out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> words;
    const size_t bracket = line.find(']');
    std::istringstream split(line.substr(line.find('[') == std::string::npos ? 0 : bracket + 1));
    for (std::string w; split >> w;) words.push_back(w);
    if (line.find('[') != std::string::npos && bracket != std::string::npos) {
      // [Nr] Name Type Address Off Size ES [Flg] Lk Inf Al
      if ((words.size() == 10 || words.size() == 9) && words[2].size() == 8)
        image.sections.push_back({words[0], hex(words[2]), hex(words[4]),
                                  words.size() == 10 ? words[6] : ""});
    } else if (words.size() >= 8 && words[1].rfind("0x", 0) == 0 &&
               words[0].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos) {
      // Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align
      Segment s{words[0], hex(words[1]), hex(words[2]), hex(words[4]), hex(words[5]), ""};
      for (size_t i = 6; i + 1 < words.size(); ++i) s.flags += words[i];
      image.segments.push_back(s);
    }
  }
  return image;
}

bool inside(const Section &section, const Segment &segment) {
  return section.address >= segment.vaddr &&
         section.address + section.size <= segment.vaddr + segment.memsz;
}

// A file's offset and address agree modulo the page in every loaded segment,
// or the loader cannot map it.
void expect_mappable(const Image &image, uint32_t page) {
  for (const Segment &load : image.of_type("LOAD"))
    EXPECT_EQ((load.vaddr - load.offset) % page, 0u)
        << std::hex << "offset 0x" << load.offset << " address 0x" << load.vaddr;
}

// A library that calls the C library through its PLT, and its user.
constexpr const char *kLibrary = R"(#include <stdio.h>
int counter = 5;
int bump(int by) { counter += by; return counter; }
int twice(int by) { return bump(by) + bump(by); }
int shout(void) { return puts("library"); }
)";
constexpr const char *kLibraryUser = R"(#include <stdio.h>
extern int counter; int bump(int); int twice(int); int shout(void);
int main(void) { bump(1); int t = twice(2); shout(); printf("%d %d\n", t, counter); return 0; }
)";

// Little-endian stand-ins without a C library: a library that calls back
// into its program through the PLT, and a program with its own entry.
constexpr const char *kLeLibrary = R"(int hook(int);
int counter = 5;
int bump(int by) { counter += by; return hook(counter); }
int twice(int by) { return bump(by) + bump(by); }
)";
constexpr const char *kLeProgram = R"(extern int counter; int bump(int); int twice(int);
int hook(int v) { return v + 1; }
void _start(void) { bump(1); counter = twice(2); for (;;) {} }
)";

class EmulScriptsTest : public ::testing::Test {
 protected:
  fs::path object(const std::string &name, const char *source, std::string_view triple,
                  const std::vector<std::string> &flags) {
    write_file(dir_ / (name + ".c"), source);
    return compile(dir_ / (name + ".c"), triple, flags);
  }

  // The classic command line of a dynamic C program against the C library.
  static std::vector<std::string> c_program_line(const std::string &emulation,
                                                 const std::vector<std::string> &objects,
                                                 const fs::path &output, bool pie) {
    return ProgramLine()
        .kind(pie ? LinkKind::pie : LinkKind::executable)
        .emulation(emulation)
        .inputs(objects)
        .to(output);
  }

  TempDir dir_;
};

enum class Output { executable, pie, shared };

// Executables, PIEs and shared libraries under each of the nine final-link
// scripts of the paged kinds, in every emulation.
TEST_F(EmulScriptsTest, FinalLinkKindsLayOutAndRunAsTheirScriptSays) {
  REQUIRE_DYNAMIC_TOOLS();

  const std::string be = "powerpc-linux-gnu", le = "powerpcle-linux-gnu";
  const fs::path hello = object("hello", kHelloProgram, be, {"-O1", "-fno-pic"});
  const fs::path hello_pie =
      object("hello-pie", kHelloProgram, be, {"-O1", "-fPIE", "-msecure-plt"});
  const fs::path library = object("lib", kLibrary, be, {"-O1", "-fPIC", "-msecure-plt"});
  const fs::path user = object("user", kLibraryUser, be, {"-O1", "-fno-pic"});
  const fs::path le_library = object("le-lib", kLeLibrary, le, {"-O1", "-fPIC", "-msecure-plt"});
  const fs::path le_program = object("le-prog", kLeProgram, le, {"-O1", "-fno-pic"});
  const fs::path le_pie = object("le-pie", kLeProgram, le, {"-O1", "-fPIE", "-msecure-plt"});
  // The little-endian programs link against a library of default layout.
  const fs::path le_libdir = dir_ / "le-default";
  fs::create_directories(le_libdir);
  CommandResult le_lib = run_qv({"-m", "elf32lppc", "-shared", "-soname", "libbump.so",
                                 le_library.string(), "-o", (le_libdir / "libbump.so").string()});
  ASSERT_EQ(le_lib.status, 0) << le_lib.err;

  struct Case {
    const char *emulation;
    Output output;
    std::vector<std::string> options;
    const char *kind;
    bool relro, now, combreloc;
  } cases[] = {
      {"elf32ppclinux", Output::executable, {}, ".xc", false, false, true},
      {"elf32ppclinux", Output::executable, {"-z", "nocombreloc"}, ".x", false, false, false},
      {"elf32ppclinux", Output::executable, {"-z", "relro", "-z", "now"}, ".xw", true, true, true},
      {"elf32ppclinux", Output::executable, {"-z", "relro"}, ".xc", true, false, true},
      {"elf32ppc", Output::executable, {"-z", "now", "-z", "relro"}, ".xw", true, true, true},
      {"elf32ppcsim", Output::executable, {"-z", "nocombreloc", "-z", "relro", "-z", "now"}, ".x",
       true, true, false},
      // The old PLT: executable, in the second PLT and GOT places after the
      // RELRO end.
      {"elf32ppclinux", Output::executable, {"--bss-plt", "-z", "relro", "-z", "now"}, ".xw", true,
       true, true},
      {"elf32ppc", Output::pie, {}, ".xdc", false, false, true},
      {"elf32ppclinux", Output::pie, {"-z", "nocombreloc"}, ".xd", false, false, false},
      {"elf32ppclinux", Output::pie, {"-z", "relro", "-z", "now"}, ".xdw", true, true, true},
      {"elf32ppcsim", Output::pie, {"-z", "relro"}, ".xdc", true, false, true},
      {"elf32ppclinux", Output::shared, {}, ".xsc", false, false, true},
      {"elf32ppc", Output::shared, {"-z", "nocombreloc"}, ".xs", false, false, false},
      {"elf32ppclinux", Output::shared, {"-z", "relro", "-z", "now"}, ".xsw", true, true, true},
      {"elf32ppcsim", Output::shared, {"-z", "now", "-z", "relro", "-z", "lazy"}, ".xsc", true,
       false, true},
      {"elf32lppc", Output::executable, {}, ".xc", false, false, true},
      {"elf32lppclinux", Output::executable, {"-z", "relro", "-z", "now"}, ".xw", true, true, true},
      {"elf32lppcsim", Output::executable, {"-z", "nocombreloc"}, ".x", false, false, false},
      {"elf32lppc", Output::pie, {"-z", "nocombreloc"}, ".xd", false, false, false},
      {"elf32lppc", Output::pie, {"--bss-plt", "-z", "relro"}, ".xdc", true, false, true},
      {"elf32lppclinux", Output::pie, {"-z", "relro", "-z", "now"}, ".xdw", true, true, true},
      {"elf32lppcsim", Output::shared, {"-z", "relro", "-z", "now"}, ".xsw", true, true, true},
      {"elf32lppclinux", Output::shared, {"-z", "nocombreloc", "-z", "relro"}, ".xs", true, false,
       false},
  };
  int index = 0;
  // Each row in a function of its own, so that a failed assertion ends only
  // that row.
  for (const Case &c : cases) [&] {
    const std::string em = c.emulation;
    std::string trace = em + " " + c.kind;
    for (const std::string &o : c.options) trace += " " + o;
    SCOPED_TRACE(trace);
    const bool big = is_big_endian(em);
    const bool bss_plt = !c.options.empty() && c.options[0] == "--bss-plt";
    const fs::path out = dir_ / ("case" + std::to_string(index++));
    fs::create_directories(out);
    const fs::path output = out / (c.output == Output::shared ? "libbump.so" : "prog");

    std::vector<std::string> line;
    if (c.output == Output::shared) {
      line = big ? std::vector<std::string>{"-m", em, "--sysroot=" + kPpcSysroot.string(),
                                            "-shared", "-soname", "libbump.so", library.string(),
                                            "-L" + kPpcLibDir.string(), "-lc", "-o",
                                            output.string()}
                 : std::vector<std::string>{"-m", em, "-shared", "-soname", "libbump.so",
                                            le_library.string(), "-o", output.string()};
    } else if (big) {
      line = c_program_line(em, {(c.output == Output::pie ? hello_pie : hello).string()}, output,
                            c.output == Output::pie);
    } else {
      line = std::vector<std::string>{"-m", em, "--secure-plt", "-dynamic-linker", "/lib/ld.so.1"} +
             (c.output == Output::pie ? std::vector<std::string>{"-pie"}
                                      : std::vector<std::string>{}) +
             std::vector<std::string>{(c.output == Output::pie ? le_pie : le_program).string(),
                                      (le_libdir / "libbump.so").string(), "-o", output.string()};
    }
    CommandResult link = run_qv(std::vector<std::string>{"--verbose"} + line + c.options);
    ASSERT_EQ(link.status, 0) << link.err;
    const ShownScript shown = shown_script(link.out);
    EXPECT_EQ(shown.title, kTitles.at(c.kind));
    EXPECT_EQ(shown.external, is_sim(em));
    if (is_sim(em)) {
      EXPECT_TRUE(contains(link.out, "opened script file " +
                                         (qv_binary().parent_path() / "qvscripts" / (em + c.kind))
                                             .string()))
          << link.out;
    }

    const Image image = read_image(output);
    EXPECT_TRUE(contains(image.text, big ? "big endian" : "little endian"));
    EXPECT_TRUE(contains(image.text, c.output == Output::executable ? "EXEC (Executable file)"
                                                                    : "DYN (Shared object file)"));
    expect_mappable(image, kMaxPage);
    // Text, then data; only the old PLT's code makes the data executable.
    const std::vector<Segment> loads = image.of_type("LOAD");
    ASSERT_EQ(loads.size(), 2u) << image.text;
    EXPECT_EQ(loads[0].flags, "RE");
    EXPECT_EQ(loads[1].flags, bss_plt ? "RWE" : "RW");
    EXPECT_EQ(loads[0].offset, 0u);
    EXPECT_EQ(loads[0].vaddr, c.output == Output::executable ? executable_start(em) : 0u);
    EXPECT_EQ(image.of_type("INTERP").size(), c.output == Output::shared ? 0u : 1u);

    // RELRO: from the start of the data up to a page boundary; the GOT is
    // inside, the PLT only in the scripts for immediate binding (with
    // combreloc); the old PLT and its GOT stay outside.
    const bool now_kind = std::string_view(c.kind).back() == 'w';
    const std::vector<Segment> relro = image.of_type("GNU_RELRO");
    ASSERT_EQ(relro.size(), c.relro ? 1u : 0u) << image.text;
    const Section *got = image.section(".got");
    const Section *plt = image.section(".plt");
    ASSERT_NE(got, nullptr);
    ASSERT_NE(plt, nullptr);
    EXPECT_TRUE(inside(*got, loads[1]) && inside(*plt, loads[1]));
    if (c.relro) {
      EXPECT_EQ(relro[0].vaddr, loads[1].vaddr);
      EXPECT_EQ((relro[0].vaddr + relro[0].memsz) % kMaxPage, 0u);
      EXPECT_EQ(inside(*got, relro[0]), !bss_plt) << image.text;
      EXPECT_EQ(inside(*plt, relro[0]), now_kind && !bss_plt) << image.text;
    }

    EXPECT_EQ(contains(image.text, "(BIND_NOW)"), c.now);
    EXPECT_EQ(contains(image.text, "(FLAGS_1)") && contains(image.text, "PIE"),
              c.output == Output::pie);
    EXPECT_EQ(image.section(".rela.dyn") != nullptr, c.combreloc) << image.text;
    if (!c.combreloc) {
      // The dynamic relocations keep the names of the sections they apply to.
      bool split = false;
      for (const Section &s : image.sections)
        split |= s.name.rfind(".rela.", 0) == 0 && s.name != ".rela.plt";
      EXPECT_TRUE(split) << image.text;
    }

    if (!big) return;
    if (c.output == Output::shared) {
      // The library serves a program of default layout.
      const fs::path program = out / "user";
      CommandResult use =
          run_qv(c_program_line("elf32ppclinux", {user.string()}, program, false) +
                 std::vector<std::string>{"-L" + out.string(), "-lbump", "-rpath", out.string()});
      ASSERT_EQ(use.status, 0) << use.err;
      CommandResult r = run_ppc(program);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "library\n18 10\n");
    } else {
      CommandResult r = run_ppc(output);
      EXPECT_EQ(r.status, 3) << r.err;
      EXPECT_EQ(r.out, "hello 42\nshown 7\n");
    }
  }();
}

// Sections that no script rule names go after the statement of their
// kind, and warning sections become warnings, under the built-in scripts.
TEST_F(EmulScriptsTest, OrphansAndWarningSectionsUnderTheBuiltinScript) {
  REQUIRE_DYNAMIC_TOOLS();
  const fs::path hello =
      object("hello", kHelloProgram, "powerpc-linux-gnu", {"-O1", "-fno-pic"});
  write_file(dir_ / "orphans.s", R"(
  .section .note.mine,"a",@note
  .p2align 2
  .long 4, 4, 1
  .asciz "abc"
  .long 7
  .section .mycode,"ax",@progbits
  blr
  .section .myro,"a",@progbits
  .long 1
  .section .mytls,"awT",@progbits
  .long 3
  .section .myrw,"aw",@progbits
  .long 2
  .section .mycomment,"",@progbits
  .long 4
  .section .vok.warning.shown,"",@progbits
  .asciz "shown is watched"
  .section .vok.warning.nobody,"",@progbits
  .asciz "nobody uses this"
)");
  const fs::path orphans = compile(dir_ / "orphans.s", "powerpc-linux-gnu");
  for (const char *emulation : {"elf32ppclinux", "elf32ppc"}) {
    SCOPED_TRACE(emulation);
    const fs::path program = dir_ / emulation;
    CommandResult link =
        run_qv(c_program_line(emulation, {hello.string(), orphans.string()}, program, false) +
               std::vector<std::string>{"-z", "relro"});
    ASSERT_EQ(link.status, 0) << link.err;
    // Only the warning of a symbol that is used is given, where it is used.
    EXPECT_TRUE(contains(link.err, "warning: shown is watched")) << link.err;
    EXPECT_FALSE(contains(link.err, "nobody")) << link.err;

    const Image image = read_image(program);
    std::vector<std::string> names;
    for (const Section &section : image.sections) names.push_back(section.name);
    const auto position = [&](const std::string &name) {
      return std::find(names.begin(), names.end(), name) - names.begin();
    };
    for (const auto &[anchor, orphan] : std::vector<std::pair<std::string, std::string>>{
             {".text", ".mycode"}, {".rodata", ".myro"}, {".data", ".myrw"},
             {".comment", ".mycomment"}})
      EXPECT_EQ(position(orphan), position(anchor) + 1) << orphan << "\n" << image.text;
    // A note goes among the notes after .interp; thread-local data where
    // .tdata would be, first in the RELRO range.
    EXPECT_GT(position(".note.mine"), position(".interp"));
    EXPECT_LT(position(".note.mine"), position(".hash"));
    ASSERT_EQ(image.of_type("TLS").size(), 1u);
    EXPECT_EQ(image.of_type("TLS")[0].vaddr, image.section(".mytls")->address);
    ASSERT_EQ(image.of_type("GNU_RELRO").size(), 1u);
    EXPECT_EQ(image.of_type("GNU_RELRO")[0].vaddr, image.section(".mytls")->address);
    EXPECT_EQ(image.section(".vok.warning.shown"), nullptr);

    CommandResult r = run_ppc(program);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "hello 42\nshown 7\n");
  }
}

// -N, -n, -r and -Ur: the kinds that win over the output kind.
TEST_F(EmulScriptsTest, MixedAndRelocatableKinds) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-readelf-19");
  const fs::path be = object("start", kFreestandingProgram, "powerpc-unknown-eabi", {"-O1"});
  const fs::path le = object("start-le", kFreestandingProgram, "powerpcle-linux-gnu",
                             {"-O1", "-ffreestanding"});
  struct Case {
    const char *emulation;
    std::vector<std::string> options;
    const char *kind;
  } cases[] = {
      {"elf32ppc", {"-N"}, ".xbn"},
      {"elf32ppclinux", {"-n"}, ".xn"},
      {"elf32ppcsim", {"-N"}, ".xbn"},
      {"elf32lppclinux", {"-N"}, ".xbn"},
      {"elf32lppc", {"-n"}, ".xn"},
      // -N wins over -pie: the executable's text start and an interpreter.
      {"elf32ppclinux", {"-pie", "-N"}, ".xbn"},
      {"elf32ppc", {"-r", "-z", "now"}, ".xr"},
      {"elf32lppcsim", {"-Ur"}, ".xu"},
      {"elf32ppcsim", {"-r", "-z", "nocombreloc"}, ".xr"},
  };
  int index = 0;
  for (const Case &c : cases) [&] {
    const std::string em = c.emulation;
    std::string trace = em;
    for (const std::string &o : c.options) trace += " " + o;
    SCOPED_TRACE(trace);
    const bool big = is_big_endian(em);
    const bool relocatable = std::string(c.kind) == ".xr" || std::string(c.kind) == ".xu";
    const bool pie = c.options[0] == "-pie";
    const fs::path output = dir_ / ("out" + std::to_string(index++));
    CommandResult link = run_qv(std::vector<std::string>{"--verbose", "-m", em} + c.options +
                                std::vector<std::string>{(big ? be : le).string(), "-o",
                                                         output.string()});
    ASSERT_EQ(link.status, 0) << link.err;
    const ShownScript shown = shown_script(link.out);
    EXPECT_EQ(shown.title, kTitles.at(c.kind));
    EXPECT_EQ(shown.external, is_sim(em));

    const Image image = read_image(output);
    if (relocatable) {
      EXPECT_TRUE(contains(image.text, "REL (Relocatable file)"));
      EXPECT_TRUE(image.segments.empty());
      for (const Section &s : image.sections) {
        if (contains(s.flags, "A")) {
          EXPECT_EQ(s.address, 0u) << s.name;
        }
      }
      return;
    }
    // One segment for text and data, whose first section follows the
    // headers both in the file and in memory.
    EXPECT_TRUE(contains(image.text, "EXEC (Executable file)"));
    const std::vector<Segment> loads = image.of_type("LOAD");
    ASSERT_EQ(loads.size(), 1u) << image.text;
    EXPECT_EQ(loads[0].flags, "RWE");
    EXPECT_EQ(loads[0].vaddr - loads[0].offset, executable_start(em)) << image.text;
    EXPECT_EQ(image.of_type("INTERP").size(), pie ? 1u : 0u);
    if (big && !pie) {
      CommandResult r = run_ppc(output);
      EXPECT_EQ(r.status, 42) << r.err;
      EXPECT_EQ(r.out, "hello from ppc\n");
    }
  }();
}

// The sim emulations read their thirteen scripts from the "qvscripts"
// folder beside the program.
TEST_F(EmulScriptsTest, SimScriptFilesAreFoundBesideTheProgram) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-readelf-19");
  const fs::path built = qv_binary().parent_path() / "qvscripts";
  for (const char *em : {"elf32ppcsim", "elf32lppcsim"}) {
    for (const auto &[kind, title] : kTitles) {
      const fs::path file = built / (std::string(em) + kind);
      ASSERT_TRUE(fs::exists(file)) << file;
      const std::string text = read_file(file);
      EXPECT_EQ(text.substr(0, text.find('\n')), title) << file;
      EXPECT_TRUE(contains(text, is_big_endian(em) ? "\"elf32-powerpc\"" : "\"elf32-powerpcle\""))
          << file;
    }
  }

  // A copy of the program with a script of our own: the text moves.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin / "qvscripts");
  fs::copy_file(qv_binary(), bin / "qv");
  std::string script = read_file(built / "elf32ppcsim.xbn");
  for (size_t at; (at = script.find("0x01800000")) != std::string::npos;)
    script.replace(at, 10, "0x02000000");
  write_file(bin / "qvscripts" / "elf32ppcsim.xbn", script);
  const fs::path object =
      this->object("start", kFreestandingProgram, "powerpc-unknown-eabi", {"-O1"});
  const fs::path program = dir_ / "prog";
  CommandResult link =
      run({(bin / "qv").string(), "-m", "elf32ppcsim", "-N", object.string(), "-o", program.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  const Image image = read_image(program);
  ASSERT_EQ(image.of_type("LOAD").size(), 1u) << image.text;
  EXPECT_EQ(image.of_type("LOAD")[0].vaddr - image.of_type("LOAD")[0].offset, 0x02000000u);
  CommandResult r = run_ppc(program);
  EXPECT_EQ(r.status, 42) << r.err;

  // Started through PATH, the program finds its scripts where PATH found it.
  const fs::path through_path = dir_ / "through-path";
  link = run({"env", "PATH=" + bin.string() + ":" + std::getenv("PATH"), "qv", "-m", "elf32ppcsim",
              "-N", object.string(), "-o", through_path.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(read_file(through_path), read_file(program));

  // A kind whose file is missing stops the link.
  const fs::path missing = dir_ / "missing";
  link = run({(bin / "qv").string(), "-m", "elf32ppcsim", object.string(), "-o", missing.string()});
  EXPECT_EQ(link.status, 1);
  EXPECT_EQ(link.err, (bin / "qv").string() +
                          ": cannot open linker script file qvscripts/elf32ppcsim.xc: No such file "
                          "or directory\n");
  EXPECT_FALSE(fs::exists(missing));
}

// Option values that the emulation checks, beyond those of the options test.
TEST_F(EmulScriptsTest, OptionValuesAreCheckedOrIgnored) {
  const std::string p = qv_binary().string();
  const std::string no_inputs = p + ": no input files\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--ppc476-workaround=2048"}, p + ": invalid pagesize `2048'\n"},
      {{"--ppc476-workaround=0x1000x"}, p + ": invalid pagesize `0x1000x'\n"},
      {{"-z", "common-page-size=0x3000"}, p + ": invalid common page size `0x3000'\n"},
      {{"-z", "max-page-size=0x100000000"}, p + ": invalid maxium page size `0x100000000'\n"},
      {{"-z", "stack-size=-1"}, p + ": invalid stack size `-1'\n"},
      {{"-z", "stack-size=12k"}, p + ": invalid stack size `12k'\n"},
      {{"--hash-style="}, p + ": invalid hash style `'\n"},
      {{"--compress-debug-sections=zlib-gnu"},
       p + ": invalid --compress-debug-sections option: `zlib-gnu'\n"},
      // Accepted: octal, no value, an empty value, a name in capitals.
      {{"--ppc476-workaround=010000", "--ppc476-workaround"}, no_inputs},
      {{"-z", "max-page-size=", "-z", "common-page-size=0", "-z", "stack-size=0x7fffffff"},
       no_inputs},
      {{"--compress-debug-sections=Zlib-Gabi", "--build-id", "--build-id=none"}, no_inputs},
      // Keywords this emulation does not know are only warned about.
      {{"-z", "separate-code", "-z", "relro=1"},
       p + ": warning: -z separate-code ignored.\n" + p + ": warning: -z relro=1 ignored.\n" +
           no_inputs},
  };
  for (const Case &c : cases) {
    CommandResult r = run_qv(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// An ignored keyword does not stop a link, and a maximum page size given as
// empty or 0 keeps the target's page size for the layout.
TEST_F(EmulScriptsTest, LinksGoOnPastIgnoredKeywordsAndZeroPageSizes) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-readelf-19");
  const fs::path object =
      this->object("start", kFreestandingProgram, "powerpc-unknown-eabi", {"-O1"});
  for (const std::vector<std::string> &options : std::vector<std::vector<std::string>>{
           {"-z", "separate-code"}, {"-z", "max-page-size="}, {"-z", "max-page-size=0"}}) {
    SCOPED_TRACE(options[1]);
    const fs::path program = dir_ / "prog";
    fs::remove(program);
    CommandResult link = run_qv(options + std::vector<std::string>{object.string(), "-o",
                                                                    program.string()});
    ASSERT_EQ(link.status, 0) << link.err;
    EXPECT_EQ(link.err, options[1] == "separate-code"
                            ? qv_binary().string() + ": warning: -z separate-code ignored.\n"
                            : "");
    const Image image = read_image(program);
    ASSERT_EQ(image.of_type("LOAD").size(), 2u) << image.text;
    expect_mappable(image, kMaxPage);
    EXPECT_GE(image.of_type("LOAD")[1].vaddr - image.of_type("LOAD")[0].vaddr, kMaxPage);
    CommandResult r = run_ppc(program);
    EXPECT_EQ(r.status, 42) << r.err;
  }
}

}  // namespace

namespace {

// A zero-fill section in a segment of its own, far from the data before it
// (whose load address differs from its run address): the segment has no
// bytes in the file, yet its offset lies inside the file and agrees with its
// address modulo the page, so that loaders and image tools accept it.
TEST_F(EmulScriptsTest, SegmentWithoutFileBytesStaysInsideTheFile) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  REQUIRE_TOOL("llvm-objcopy-19");
  const fs::path input = object("zero", "int d = 5;\nint z[64];\nvoid _start(void) { z[1] = d; }\n",
                                "powerpc-linux-gnu", {"-O1"});
  for (const char *bss : {".bss 0x123400 : { *(.bss) }", ".bss 0x200000 : { *(.bss) }"}) {
    SCOPED_TRACE(bss);
    write_file(dir_ / "zero.ld", std::string("SECTIONS {\n  . = 0x10000;\n  .text : { *(.text) }\n"
                                             "  .data : AT(0x80000) { *(.data) }\n  ") +
                                     bss + "\n}\n");
    const fs::path output = dir_ / "zero";
    const CommandResult r =
        run_qv({"-T", (dir_ / "zero.ld").string(), input.string(), "-o", output.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image image = read_image(output);
    const std::vector<Segment> loads = image.of_type("LOAD");
    ASSERT_EQ(loads.size(), 3u) << image.text;
    EXPECT_EQ(loads[2].filesz, 0u);
    EXPECT_GT(loads[2].memsz, 0u);
    for (const Segment &load : loads)
      EXPECT_LE(uint64_t{load.offset} + load.filesz, fs::file_size(output))
          << std::hex << "offset 0x" << load.offset;
    expect_mappable(image, 0x10000);
    const CommandResult flat =
        run({"llvm-objcopy-19", "-O", "binary", output.string(), (dir_ / "zero.bin").string()});
    EXPECT_EQ(flat.status, 0) << flat.err;
  }
}

}  // namespace
