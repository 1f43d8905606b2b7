// PowerPC links checked end to end: partial (-r) links that must run like the
// direct link, static C programs with globals, function pointers and switch
// tables, and little-endian programs compared with the peer's layout.
#include "ppc_programs.h"
#include "testkit.h"

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

using namespace testkit;
using ppc_programs::kSystemCall;

namespace {

// Both sizes are passed explicitly, so the static links do not depend on a linker's defaults:
// 0x10000 is 64 KiB and 0x1000 is 4 KiB. Each -z must stay directly before its own value.
const std::vector<std::string> kPageSizes = {"-z", "max-page-size=0x10000", "-z",
                                             "common-page-size=0x1000"};

// Takes `args` by value, so a caller can pass a braced list or a vector it goes on using. `more`
// follows in unchanged order, which matters because a linker reads objects and archives from left
// to right.
std::vector<std::string> cat(std::vector<std::string> args, const std::vector<std::string> &more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> strings(const std::vector<fs::path> &paths) {
  std::vector<std::string> out;
  for (const fs::path &p : paths) out.push_back(p.string());
  return out;
}

// A freestanding program split over three objects: `_start` writes a line and
// exits with scale(add(counter, 2)) = 7 * 5 = 35; `scale` reads `counter`
// back across objects.
const std::string kStart = std::string(kSystemCall) + R"(
int add(int, int); int scale(int);
int counter = 5;
void _start(void) {
  static const char msg[] = "partial\n";
  sc(4, 1, (long)msg, sizeof msg - 1);
  sc(1, scale(add(counter, 2)), 0, 0);
}
)";

// Needs no C library, since `_start` makes its own system calls. The exit status depends on calls
// and data that cross objects, and the output on the address of the message, so both are checked.
TEST(PpcLinks, PartialLinkOfFreestandingObjectsRunsLikeTheDirectLink) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  TempDir dir;
  // The loop below merges a prefix of this list, so the order matters. With two merged, `scale`
  // stays outside and references cross the boundary both ways: `_start` calls `scale`, and `scale`
  // reads `counter`.
  const std::pair<const char *, const char *> sources[] = {
      {"start", kStart.c_str()},
      {"add", "int add(int a, int b) { return a + b; }\n"},
      {"scale", "extern int counter; int scale(int v) { return v * counter; }\n"}};
  std::vector<fs::path> objects;
  for (const auto &[name, text] : sources) {
    write_file(dir / (std::string(name) + ".c"), text);
    objects.push_back(compile(dir / (std::string(name) + ".c"), "powerpc-linux-gnu",
                              {"-O1", "-fno-pic", "-ffreestanding"}));
  }
  // Combine the first two, and separately all three.
  for (size_t combined : {2u, 3u}) {
    SCOPED_TRACE(combined);
    const fs::path part = dir / ("part" + std::to_string(combined) + ".o");
    std::vector<fs::path> head(objects.begin(), objects.begin() + combined);
    CommandResult r = run_qv(cat({"-r", "-o", part.string()}, strings(head)));
    ASSERT_EQ(r.status, 0) << r.err;
    // The merged object replaces its members; passing those again beside it would define their
    // symbols twice. With three merged nothing is left to append, and the final link has a single
    // input.
    std::vector<fs::path> rest = {part};
    rest.insert(rest.end(), objects.begin() + combined, objects.end());
    const fs::path program = dir / ("via-part" + std::to_string(combined));
    r = run_qv(cat({"-o", program.string()}, strings(rest)));
    ASSERT_EQ(r.status, 0) << r.err;
    CommandResult ran = run_ppc(program);
    EXPECT_EQ(ran.status, 35) << ran.err;
    EXPECT_EQ(ran.out, "partial\n");
  }
  // The baseline: the same objects without -r must give the same status and output.
  const fs::path direct = dir / "direct";
  CommandResult r = run_qv(cat({"-o", direct.string()}, strings(objects)));
  ASSERT_EQ(r.status, 0) << r.err;
  CommandResult ran = run_ppc(direct);
  EXPECT_EQ(ran.status, 35);
  EXPECT_EQ(ran.out, "partial\n");
}

// Globals updated through a table of function pointers, and a dense switch
// that -O2 turns into a table in read-only data.
constexpr const char *kMain = R"(
#include <stdio.h>
int total = 3;
static int twice(int v) { return 2 * v; }
static int square(int v) { return v * v; }
int (*ops[])(int) = {twice, square};
const char *name(int k);
int pick(int k);
int main(void) {
  for (int i = 0; i < 8; i++) total += ops[i & 1](i);
  printf("%d", total);
  for (int k = 0; k < 9; k++) printf(" %s", name(k));
  for (int k = 0; k < 10; k++) printf(" %d", pick(k));
  printf("\n");
  return 0;
}
)";
// `name` returns string addresses, while `pick` does different arithmetic in each case and reads
// `total` from the other object. The loops in `main` run past 7, so the default branches are
// reached too.
constexpr const char *kSwitch = R"(
const char *name(int k) {
  switch (k) {
    case 0: return "zero"; case 1: return "one"; case 2: return "two";
    case 3: return "three"; case 4: return "four"; case 5: return "five";
    case 6: return "six"; case 7: return "seven";
    default: return "many";
  }
}
extern int total;
int pick(int k) {
  switch (k) {
    case 0: return total + 1; case 1: return k * 7; case 2: return total - k;
    case 3: return total << 1; case 4: return total ^ 5; case 5: return -k;
    case 6: return total / 3; case 7: return k + 100;
    default: return 0;
  }
}
)";
// `total` starts at 3 and gains 0+4+8+12 from `twice` on even i and 1+9+25+49 from `square` on odd
// i, giving 111. `pick` then works on that: 111+1 = 112, 1*7 = 7, 111-2 = 109, 111<<1 = 222, 111^5
// = 106, -5, 111/3 = 37, 7+100 = 107, and 0 for 8 and 9.
constexpr const char *kExpected =
    "111 zero one two three four five six seven many 112 7 109 222 106 -5 37 107 0 0\n";

TEST(PpcLinks, StaticCProgramsRunWithAndWithoutAPartialLink) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  const fs::path lib = kPpcSysroot / "lib";
  if (!fs::exists(lib / "libc.a") || !fs::exists(kPpcGccLib / "crtbeginT.o"))
    GTEST_SKIP() << "the static cross C library is not installed";
  TempDir dir;
  write_file(dir / "main.c", kMain);
  write_file(dir / "switch.c", kSwitch);
  // The first two cases differ only in `partial`, so a failure of the second alone points at the
  // -r step. The expected output is the same for every case.
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    bool partial;
  } cases[] = {
      {"o2", {"-O2"}, false},
      {"o2-partial", {"-O2"}, true},
      {"o2-nopic", {"-O2", "-fno-pic"}, false},
      {"o1-pic-partial", {"-O1", "-fPIC"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case keeps its part.o and prog apart from those built with other flags.
    const fs::path sub = dir / c.name;
    fs::create_directories(sub);
    fs::copy_file(dir / "main.c", sub / "main.c");
    fs::copy_file(dir / "switch.c", sub / "switch.c");
    std::vector<std::string> own = {compile(sub / "main.c", "powerpc-linux-gnu", c.flags).string(),
                                    compile(sub / "switch.c", "powerpc-linux-gnu", c.flags).string()};
    if (c.partial) {
      const fs::path part = sub / "part.o";
      CommandResult r = run_qv(cat({"-r", "-o", part.string()}, own));
      ASSERT_EQ(r.status, 0) << r.err;
      own = {part.string()};
    }
    const fs::path program = sub / "prog";
    // Start files come first: crti.o opens the .init and .fini code that crtn.o closes, so the
    // program and libraries must sit between them.
    std::vector<std::string> args = {"-m", "elf32ppclinux", "--sysroot=" + kPpcSysroot.string(),
                                     "-static", (lib / "crt1.o").string(),
                                     (lib / "crti.o").string(),
                                     (kPpcGccLib / "crtbeginT.o").string()};
    args = cat(args, own);
    // The C library and the compiler's support archives can need members of one another, so the
    // group is searched again until no new member is pulled in.
    args = cat(args, {"-L" + lib.string(), "-L" + kPpcGccLib.string(), "--start-group", "-lc",
                      "-lgcc", "-lgcc_eh", "--end-group", (kPpcGccLib / "crtend.o").string(),
                      (lib / "crtn.o").string(), "-o", program.string()});
    CommandResult link = run_qv(cat(args, kPageSizes));
    ASSERT_EQ(link.status, 0) << link.err;
    CommandResult ran = run_ppc(program);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, kExpected);
  }
}

// Section names in header order, and the values of the named symbols.
struct Layout {
  std::vector<std::string> sections;
  // Values stay as the hex text that was printed. Keying by name makes a comparison independent of
  // symbol table order.
  std::map<std::string, std::string> symbols;
};

// Uses EXPECT checks because the fatal ASSERT ones need a function returning void; after a failure
// it still returns whatever it could parse.
Layout read_layout(const fs::path &file, const std::vector<std::string> &names) {
  CommandResult r = run({"llvm-readelf-19", "-h", "-S", "-s", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("little endian"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Machine:                           PowerPC"), std::string::npos);
  Layout layout;
  // Accepts only names that begin with a dot, which passes over the unnamed null section.
  static const std::regex section(R"(^\s+\[\s*\d+\] (\.\S+))");
  // The eight hex digits are a 32-bit symbol value; size, type, binding, visibility and section
  // index are skipped to reach the name at the end of the line.
  static const std::regex symbol(R"(^\s+\d+: ([0-9a-f]{8})\s+\d+ \S+\s+\S+\s+\S+\s+\S+ (\S+)$)");
  std::istringstream lines(r.out);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, section)) layout.sections.push_back(m[1]);
    else if (std::regex_match(line, m, symbol))
      for (const std::string &n : names)
        if (m[2] == n) layout.symbols[n] = m[1];
  }
  return layout;
}

// The program is linked and inspected but never run, so its endless loop does no harm.
TEST(PpcLinks, LittleEndianProgramsMatchThePeerUnderTheSameScript) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  REQUIRE_TOOL("ld.lld-19");
  TempDir dir;
  write_file(dir / "le.c", R"(
int counter = 7;
const int table[3] = {1, 2, 3};
int bump(int v) { return v + counter; }
void _start(void) { counter = bump(table[2]); for (;;) {} }
)");
  // Fixed start addresses take the linkers' own address choices out of the comparison. Data starts
  // at 0x10010000, 0x10000 bytes after the text, and .rodata follows .text directly.
  write_file(dir / "le.ld", R"(
SECTIONS {
  . = 0x10000000;
  .text : { *(.text*) }
  .rodata : { *(.rodata*) }
  . = 0x10010000;
  .data : { *(.data*) }
  .bss : { *(.bss*) }
}
)");
  const fs::path object =
      compile(dir / "le.c", "powerpcle-linux-gnu", {"-O1", "-fno-pic", "-ffreestanding"});
  const std::vector<std::string> names = {"_start", "bump", "counter", "table"};
  const std::vector<std::string> own = {".text", ".rodata", ".data"};
  // Keeps the header order but drops sections outside `own`, such as symbol and string tables, so
  // that the result can be compared with `own` directly.
  auto ordered = [&](const Layout &l) {
    std::vector<std::string> kept;
    for (const std::string &s : l.sections)
      if (std::find(own.begin(), own.end(), s) != own.end()) kept.push_back(s);
    return kept;
  };

  // Under the built-in script only the structure is compared: the two lay
  // out the address space differently.
  const fs::path builtin = dir / "builtin";
  CommandResult r = run_qv({"-m", "elf32lppc", "-o", builtin.string(), object.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  Layout b = read_layout(builtin, names);
  EXPECT_EQ(ordered(b), own);
  EXPECT_EQ(b.symbols.size(), names.size());

  const fs::path ours = dir / "ours", peer = dir / "peer";
  const std::string script = (dir / "le.ld").string();
  r = run_qv({"-m", "elf32lppc", "-T", script, "-o", ours.string(), object.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"ld.lld-19", "-T", script, "-o", peer.string(), object.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  Layout q = read_layout(ours, names), l = read_layout(peer, names);
  EXPECT_EQ(ordered(q), own);
  EXPECT_EQ(ordered(l), own);
  // Here the complete lists must hold the same names, but not in the same order; the order of the
  // three program sections was checked above.
  std::vector<std::string> q_sorted = q.sections, l_sorted = l.sections;
  std::sort(q_sorted.begin(), q_sorted.end());
  std::sort(l_sorted.begin(), l_sorted.end());
  EXPECT_EQ(q_sorted, l_sorted);
  // Two empty maps would also compare equal, so this first makes sure that all four symbols were
  // found.
  EXPECT_EQ(q.symbols.size(), names.size());
  EXPECT_EQ(q.symbols, l.symbols);
}

}  // namespace
