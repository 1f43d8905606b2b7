// Branch trampolines end to end: a freestanding program whose calls span
// more than a branch reaches runs through the stubs qv appends; a partial
// link keeps such a call as a stub with its relocations; a shared library
// calls through position-independent stubs; VLE code gets VLE stubs
// within its own, shorter reach and keeps its relocations where no VLE
// stub can be made.
#include "ppc_programs.h"
#include "testkit.h"

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

using namespace testkit;
using namespace ppc_programs;

namespace {

const char *const kYaml2obj = "/usr/lib/llvm-19/bin/yaml2obj";

// `_start` calls `far_twice` 64 MiB away, which calls `near_one` back in
// `.text`; the exit status is 2 * 20 + 1 = 41.
const std::string kProgram = std::string(kSystemCall) + R"(
__attribute__((noinline)) int near_one(int v) { return v + 1; }
int far_twice(int v);
void _start(void) {
  static const char msg[] = "far and back\n";
  sc(4, 1, (long)msg, sizeof msg - 1);
  sc(1, far_twice(20), 0, 0);
}
)";
constexpr const char *kFar = R"(
int near_one(int v);
__attribute__((section(".fartext"), noinline)) int far_twice(int v) { return near_one(v * 2); }
)";

// The far code lies 64 MiB above the rest; nothing fills the gap.
constexpr const char *kScript = R"(
ENTRY(_start)
SECTIONS {
  . = 0x10000000;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(0x10000);
  .data : { *(.data .data.* .sdata .sbss .bss) }
  . = 0x14000000;
  .fartext : { *(.fartext) }
}
)";

fs::path compile_c(const TempDir &dir, const std::string &name, std::string_view text,
                   std::string_view triple = "powerpc-linux-gnu") {
  write_file(dir / (name + ".c"), text);
  return compile(dir / (name + ".c"), triple, {"-O1", "-fno-pic", "-ffreestanding"});
}

// A program whose far code lies in its own object, and the script that
// places that code 64 MiB above the rest.
struct FarInputs {
  fs::path start;
  fs::path far;
  fs::path script;
};
FarInputs far_inputs(const TempDir &dir, std::string_view program, std::string_view far) {
  write_file(dir / "far.ld", kScript);
  return {compile_c(dir, "start", program), compile_c(dir, "far", far), dir / "far.ld"};
}

// The stub words: lis r12, addi r12, mtctr r12, bctr.
const std::regex kStub(R"(lis 12, [0-9]+\n[^\n]*addi 12, 12, -?[0-9]+\n[^\n]*mtctr 12\n[^\n]*bctr)");

TEST(Trampolines, FarCallsRunThroughStubs) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-objdump-19");
  REQUIRE_TOOL("llvm-readelf-19");
  TempDir dir;
  const auto [start, far, script] = far_inputs(dir, kProgram, kFar);
  const fs::path program = dir / "prog";
  // The emulation sees the code span more than 32 MiB and asks for
  // trampolines without being told.
  CommandResult link = run_qv({"-T", script.string(), "-o", program.string(),
                               start.string(), far.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_LT(fs::file_size(program), 1u << 20);

  CommandResult ran = run_ppc(program);
  EXPECT_EQ(ran.status, 41) << ran.err;
  EXPECT_EQ(ran.out, "far and back\n");

  // One stub in each direction: after the call from `.text` and after the
  // call back from `.fartext`.
  CommandResult dump = run({"llvm-objdump-19", "-d", "--no-show-raw-insn", program.string()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  const std::string text = dump.out;
  const size_t far_section = text.find("section .fartext");
  ASSERT_NE(far_section, std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text.substr(0, far_section), kStub)) << text;
  EXPECT_TRUE(std::regex_search(text.substr(far_section), kStub)) << text;
  EXPECT_NE(text.find("lis 12, 5120"), std::string::npos) << text;  // 0x14000000 >> 16

  // Little-endian code gets the same stubs (qemu runs big-endian only).
  const fs::path start_le = compile_c(dir, "start-le", kProgram, "powerpcle-linux-gnu");
  const fs::path far_le = compile_c(dir, "far-le", kFar, "powerpcle-linux-gnu");
  const fs::path program_le = dir / "prog-le";
  link = run_qv({"-m", "elf32lppc", "-T", script.string(), "-o", program_le.string(),
                 start_le.string(), far_le.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  dump = run({"llvm-objdump-19", "-d", "--no-show-raw-insn", program_le.string()});
  const size_t far_le_section = dump.out.find("section .fartext");
  ASSERT_NE(far_le_section, std::string::npos) << dump.out;
  EXPECT_TRUE(std::regex_search(dump.out.substr(0, far_le_section), kStub)) << dump.out;
  EXPECT_TRUE(std::regex_search(dump.out.substr(far_le_section), kStub)) << dump.out;

  // Kept relocations name each stub's target through its HA/LO pair.
  const fs::path kept = dir / "kept";
  link = run_qv({"--emit-relocs", "-T", script.string(), "-o", kept.string(),
                 start.string(), far.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(run_ppc(kept).status, 41);
  CommandResult relocs = run({"llvm-readelf-19", "-r", kept.string()});
  for (const char *target : {"far_twice", "near_one"})
    for (const char *type : {"R_PPC_ADDR16_HA", "R_PPC_ADDR16_LO"})
      EXPECT_TRUE(std::regex_search(
          relocs.out, std::regex(std::string(type) + R"(\s+[0-9a-f]+\s+)" + target + R"( \+ 0)")))
          << type << " " << target << "\n" << relocs.out;
}

// A branch that reaches its target until another section's stub pushes
// the target away: `edge` calls `target` from 8 bytes inside the reach, and
// the stub that `grow` gets for its far call moves the target. Only a later
// pass can see that `edge` needs a stub too.
constexpr const char *kEdgeProgram = R"(
  .section .text.start, "ax"
  .globl _start
_start:
  bl grow
  mr 31, 3
  bl edge
  add 3, 3, 31
  li 0, 1
  sc
  .section .text.edge, "ax"
edge:
  mflr 29
  bl target
  mtlr 29
  blr
  .section .text.grow, "ax"
grow:
  mflr 30
  bl far
  mtlr 30
  blr
  .section .fartext, "ax"
far:
  li 3, 5
  blr
)";
// The target is code that moves with the end of `.text`.
constexpr const char *kMovedCode = R"(
  .section .text.target, "ax"
target:
  li 3, 7
  blr
)";
// The target is a script symbol that moves with the end of `.text`, into
// code that does not move: 15 loads and a return.
constexpr const char *kSled = R"(
  .section .sled, "ax"
  .rept 15
  li 3, 7
  .endr
  blr
)";
// While `grow` has no stub, `target` lies 0x1fffff8 bytes after the call
// in `edge`.
constexpr const char *kMovedCodeScript = R"(
ENTRY(_start)
SECTIONS {
  . = 0x10000000;
  .text : { *(.text.start) *(.text.edge) *(.text.grow) }
  .target ADDR(.text) + SIZEOF(.text) + 0x1ffffdc : { *(.text.target) }
  .fartext 0x18000000 : { *(.fartext) }
}
)";
// Here nothing but the symbol moves when `grow` gets its stub.
constexpr const char *kSledScript = R"(
ENTRY(_start)
SECTIONS {
  . = 0x10000000;
  .text : { *(.text) *(.text.start) *(.text.edge) *(.text.grow) }
  .sled 0x12000000 : { *(.sled) }
  .fartext 0x18000000 : { *(.fartext) }
  /DISCARD/ : { *(*) }
  target = ADDR(.sled) + SIZEOF(.text) - 0x24;
}
)";

TEST(Trampolines, StubsThatPushABranchOutOfReachGiveItOneToo) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-nm-19");
  struct Case {
    const char *what;
    const char *target;
    const char *script;
    const char *target_symbol;  // where both stubs put it, 16 bytes each
  } cases[] = {
      {"code", kMovedCode, kMovedCodeScript, "12000034 t target"},
      {"script symbol", kSled, kSledScript, "12000034 A target"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "edge.s", std::string(kEdgeProgram) + c.target);
    const fs::path object = compile(dir / "edge.s", "powerpc-linux-gnu");
    write_file(dir / "edge.ld", c.script);
    const fs::path program = dir / "prog";
    CommandResult link =
        run_qv({"-T", (dir / "edge.ld").string(), "-o", program.string(), object.string()});
    ASSERT_EQ(link.status, 0) << link.err;
    CommandResult ran = run_ppc(program);
    EXPECT_EQ(ran.status, 12) << ran.err;
    CommandResult nm = run({"llvm-nm-19", program.string()});
    ASSERT_EQ(nm.status, 0) << nm.err;
    EXPECT_TRUE(std::regex_search(nm.out, std::regex("10000018 t edge"))) << nm.out;
    EXPECT_TRUE(std::regex_search(nm.out, std::regex(c.target_symbol))) << nm.out;
  }
}

// A partial link cannot know where an undefined callee will be: with
// relaxation on, the call goes through a stub whose target is carried by
// an R_PPC_ADDR16_HA/LO pair, and the final link fills it in.
TEST(Trampolines, PartialLinkKeepsStubsWithTheirRelocations) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-readelf-19");
  TempDir dir;
  const auto [start, far, script] = far_inputs(dir, kProgram, kFar);
  const fs::path part = dir / "part.o";
  CommandResult r = run_qv({"-r", "--relax", "-o", part.string(), start.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  CommandResult relocs = run({"llvm-readelf-19", "-r", part.string()});
  ASSERT_EQ(relocs.status, 0) << relocs.err;
  EXPECT_TRUE(std::regex_search(relocs.out, std::regex(R"(R_PPC_ADDR16_HA\s+0+\s+far_twice)")))
      << relocs.out;
  EXPECT_TRUE(std::regex_search(relocs.out, std::regex(R"(R_PPC_ADDR16_LO\s+0+\s+far_twice)")))
      << relocs.out;
  EXPECT_FALSE(std::regex_search(relocs.out, std::regex(R"(R_PPC_REL24\s+0+\s+far_twice)")))
      << relocs.out;

  const fs::path program = dir / "prog";
  r = run_qv({"-T", script.string(), "-o", program.string(), part.string(), far.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  CommandResult ran = run_ppc(program);
  EXPECT_EQ(ran.status, 41) << ran.err;
}

// One section with several far calls among other relocations: every call
// gets its own stub, and each stub's HA/LO pair sits where the call's
// relocation was, between the relocations before and after it. Checked
// after a final link that keeps its relocations, and after a partial link
// whose output is linked again.
const std::string kManyCallsProgram = std::string(kSystemCall) + R"(
__attribute__((noinline)) int near_one(int v) { return v + 1; }
int far_a(int v); int far_b(int v); int far_c(int v); int far_d(int v);
void _start(void) {
  static const char msg[] = "four far calls\n";
  sc(4, 1, (long)msg, sizeof msg - 1);
  int v = far_a(1);
  v = near_one(v);
  v = far_b(v);
  v = far_c(v);
  v = near_one(v);
  sc(1, far_d(v), 0, 0);
}
)";
constexpr const char *kManyCallsFar = R"(
__attribute__((section(".fartext"), noinline)) int far_a(int v) { return v + 1; }
__attribute__((section(".fartext"), noinline)) int far_b(int v) { return v * 3; }
__attribute__((section(".fartext"), noinline)) int far_c(int v) { return v + 10; }
__attribute__((section(".fartext"), noinline)) int far_d(int v) { return v * 2 + 1; }
)";

// The offsets of `type` relocations against `symbol` in a listing.
std::vector<uint32_t> reloc_offsets(const std::string &listing, const std::string &type,
                                    const std::string &symbol) {
  std::vector<uint32_t> offsets;
  const std::regex line("([0-9a-f]{8})\\s+[0-9a-f]+\\s+" + type + "\\s+[0-9a-f]+\\s+" + symbol + " ");
  for (std::sregex_iterator m(listing.begin(), listing.end(), line), end; m != end; ++m)
    offsets.push_back(static_cast<uint32_t>(std::stoul((*m)[1].str(), nullptr, 16)));
  return offsets;
}

TEST(Trampolines, ManyFarCallsInOneSectionEachKeepTheirPair) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-readelf-19");
  TempDir dir;
  const auto [start, far, script] = far_inputs(dir, kManyCallsProgram, kManyCallsFar);
  const fs::path part = dir / "part.o";
  CommandResult r = run_qv({"-r", "--relax", "-o", part.string(), start.string()});
  ASSERT_EQ(r.status, 0) << r.err;

  struct Case {
    const char *name;
    std::vector<std::string> inputs;
  };
  for (const Case &c : {Case{"final", {start.string()}}, Case{"partial then final", {part.string()}}}) {
    SCOPED_TRACE(c.name);
    const fs::path program = dir / "prog";
    std::vector<std::string> args = {"--emit-relocs", "-T", script.string(), "-o",
                                     program.string()};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    args.push_back(far.string());
    r = run_qv(args);
    ASSERT_EQ(r.status, 0) << r.err;
    CommandResult ran = run_ppc(program);
    EXPECT_EQ(ran.status, 41) << ran.err;  // ((1 + 1 + 1) * 3 + 10 + 1) * 2 + 1
    EXPECT_EQ(ran.out, "four far calls\n");

    CommandResult relocs = run({"llvm-readelf-19", "-r", program.string()});
    ASSERT_EQ(relocs.status, 0) << relocs.err;
    // Each stub's pair: the high part at the stub's first word, the low part
    // at its second, four bytes on; no call is left to reach the far code
    // directly.
    uint32_t last_stub = 0;
    for (const char *target : {"far_a", "far_b", "far_c", "far_d"}) {
      const std::vector<uint32_t> high = reloc_offsets(relocs.out, "R_PPC_ADDR16_HA", target);
      const std::vector<uint32_t> low = reloc_offsets(relocs.out, "R_PPC_ADDR16_LO", target);
      ASSERT_EQ(high.size(), 1u) << target << "\n" << relocs.out;
      ASSERT_EQ(low.size(), 1u) << target << "\n" << relocs.out;
      EXPECT_EQ(low[0], high[0] + 4) << target;
      EXPECT_GT(high[0], last_stub) << target;  // the stubs follow the calls' order
      last_stub = high[0];
      EXPECT_TRUE(reloc_offsets(relocs.out, "R_PPC_REL24", target).empty()) << relocs.out;
    }
    // The near calls keep their own relocations.
    EXPECT_EQ(reloc_offsets(relocs.out, "R_PPC_REL24", "near_one").size(), 2u) << relocs.out;
  }
}

// Position-independent code in a shared library: the call back from the
// far section goes through the PLT (or glink) by a position-independent
// stub; a program made by qv uses the library.
TEST(Trampolines, SharedLibraryCallsBackThroughPicStubs) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-objdump-19");
  TempDir dir;
  write_file(dir / "lib.c", R"(
__attribute__((noinline)) int lib_near(int v) { return v + 1; }
__attribute__((section(".fartext"), noinline)) int lib_far(int v) { return lib_near(v * 2); }
int lib_entry(int v) { return lib_far(v) + 100; }
)");
  write_file(dir / "main.c", R"(
#include <stdio.h>
int lib_entry(int v);
int main(void) { printf("%d\n", lib_entry(20)); return 0; }
)");
  const fs::path main_object =
      compile(dir / "main.c", "powerpc-linux-gnu", {"-O1", "-fno-pic"});
  const struct {
    const char *name;
    std::vector<std::string> cflags;
  } cases[] = {{"bss-plt", {"-O1", "-fPIC"}}, {"secure-plt", {"-O1", "-fPIC", "-msecure-plt"}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path libdir = dir / c.name;
    fs::create_directories(libdir);
    const fs::path object = compile(dir / "lib.c", "powerpc-linux-gnu", c.cflags);
    const fs::path library = libdir / "libfar.so";
    CommandResult r = run_qv({"-m", "elf32ppclinux", "-shared", "-soname", "libfar.so",
                              "--section-start=.fartext=0x4000000", "-o", library.string(),
                              object.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    CommandResult dump = run({"llvm-objdump-19", "-d", "--no-show-raw-insn", "-j", ".fartext",
                              library.string()});
    EXPECT_TRUE(std::regex_search(
        dump.out, std::regex(R"(mflr 0\n.*bcl 20, 31, .*\n.*mflr 12\n.*addis 12, 12, -?[0-9]+\n)"
                             R"(.*addi 12, 12, -?[0-9]+\n.*mtlr 0\n.*mtctr 12\n.*bctr)")))
        << dump.out;

    const fs::path program = libdir / "main";
    r = run_qv(ProgramLine()
                   .sysroot("/")
                   .inputs({main_object.string(), library.string(), "-rpath", libdir.string()})
                   .search({kPpcLibDir.string()})
                   .to(program));
    ASSERT_EQ(r.status, 0) << r.err;
    CommandResult ran = run_ppc(program);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "141\n");
  }
}

// VLE code (yaml2obj): `e_bl` to a target 20 MiB away is out of its 16 MiB
// reach and gets a VLE stub; so does a classic PLT call type in VLE code,
// which is applied with the VLE field; the VLE PLT call type in reach is
// relocated like its classic twin. In a partial link the calls keep their
// relocations.
constexpr const char *kVleObject = R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2MSB
  Type: ET_REL
  Machine: EM_PPC
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    ShFlags: 0x10000006
    AddressAlign: 4
    Content: "780000017800000178000001"
  - Name: .fartext
    Type: SHT_PROGBITS
    ShFlags: 0x10000006
    AddressAlign: 4
    Content: "0004000400040004"
  - Name: .neartext
    Type: SHT_PROGBITS
    ShFlags: 0x10000006
    AddressAlign: 4
    Content: "00040004"
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - { Offset: 0, Type: 218, Symbol: far_a }
      - { Offset: 4, Type: 18, Symbol: far_b }
      - { Offset: 8, Type: 53, Symbol: near_c }
Symbols:
  - { Name: _start, Type: STT_FUNC, Section: .text, Value: 0, Binding: STB_GLOBAL }
  - { Name: far_a, Type: STT_FUNC, Section: .fartext, Value: 0, Binding: STB_GLOBAL }
  - { Name: far_b, Type: STT_FUNC, Section: .fartext, Value: 4, Binding: STB_GLOBAL }
  - { Name: near_c, Type: STT_FUNC, Section: .neartext, Value: 0, Binding: STB_GLOBAL }
)";

constexpr const char *kVleScript = R"(
SECTIONS {
  . = 0x10000000;
  .text : { *(.text) }
  . = 0x10100000;
  .neartext : { *(.neartext) }
  . = 0x11400000;
  .fartext : { *(.fartext) }
}
)";

uint32_t be32(const std::string &bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + i));
  return v;
}

TEST(Trampolines, VleCallsUseVleStubsWithinTheVleReach) {
  REQUIRE_TOOL(kYaml2obj);
  REQUIRE_TOOL("llvm-objcopy-19");
  REQUIRE_TOOL("llvm-readelf-19");
  TempDir dir;
  write_file(dir / "vle.yaml", kVleObject);
  const fs::path object = dir / "vle.o";
  CommandResult r = run({kYaml2obj, (dir / "vle.yaml").string(), "-o", object.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(dir / "vle.ld", kVleScript);
  const fs::path program = dir / "vle";
  r = run_qv({"--relax", "-e", "_start", "-T", (dir / "vle.ld").string(), "-o", program.string(),
              object.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path text = dir / "text.bin";
  r = run({"llvm-objcopy-19", "-O", "binary", "-j", ".text", program.string(), text.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = read_file(text);
  ASSERT_EQ(bytes.size(), 12u + 2 * 16);

  const auto ha = [](uint32_t v) { return ((v + 0x8000) >> 16) & 0xffff; };
  const auto e_lis_r12 = [](uint32_t h) { return 0x7180e000 | (h & 0x7ff) | ((h & 0xf800) << 5); };
  EXPECT_EQ(be32(bytes, 0), 0x78000001u + 12);  // e_bl to the stub at 12
  EXPECT_EQ(be32(bytes, 4), 0x78000001u + 24);  // e_bl to the stub at 28
  EXPECT_EQ(be32(bytes, 8), 0x78000001u | ((0x10100000 - 0x10000008) & 0x1fffffe));
  const uint32_t targets[] = {0x11400000, 0x11400004};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const size_t stub = 12 + 16 * i;
    EXPECT_EQ(be32(bytes, stub), e_lis_r12(ha(targets[i])));
    EXPECT_EQ(be32(bytes, stub + 4), 0x1d8c0000 | (targets[i] & 0xffff));  // e_add16i
    EXPECT_EQ(be32(bytes, stub + 8), 0x7d8903a6u);                         // mtctr 12
    EXPECT_EQ(be32(bytes, stub + 12), 0x00064400u);                        // se_bctr; se_nop
  }

  // A partial link has no VLE stub to offer: the calls stay as they were.
  const fs::path part = dir / "part.o";
  r = run_qv({"-r", "--relax", "-o", part.string(), object.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  CommandResult relocs = run({"llvm-readelf-19", "-r", part.string()});
  ASSERT_EQ(relocs.status, 0) << relocs.err;
  // The reader has no names for VLE types: type 218 is the low byte of the
  // info word.
  EXPECT_TRUE(std::regex_search(relocs.out, std::regex(R"(^0+ +[0-9a-f]{6}da .* far_a \+ 0)",
                                                       std::regex::multiline)))
      << relocs.out;
  EXPECT_EQ(relocs.out.find("R_PPC_ADDR16_HA"), std::string::npos) << relocs.out;
}

// Relaxation rounds every code section up to whole words; the bytes it
// adds are zero, whatever the sections before held.
TEST(Trampolines, CodeSectionsRoundedToWordsArePaddedWithZeros) {
  REQUIRE_TOOL(kYaml2obj);
  REQUIRE_TOOL("llvm-objcopy-19");
  TempDir dir;
  write_file(dir / "odd.yaml", R"(--- !ELF
FileHeader: { Class: ELFCLASS32, Data: ELFDATA2MSB, Type: ET_REL, Machine: EM_PPC }
Sections:
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], AddressAlign: 4,
      Content: "1111111111111111" }
  - { Name: .text.b, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], AddressAlign: 1,
      Content: "222222222222" }
  - { Name: .text.c, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], AddressAlign: 1,
      Content: "33" }
Symbols:
  - { Name: _start, Type: STT_FUNC, Section: .text, Value: 0, Binding: STB_GLOBAL }
)");
  const fs::path object = dir / "odd.o";
  CommandResult r = run({kYaml2obj, (dir / "odd.yaml").string(), "-o", object.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path program = dir / "odd";
  r = run_qv({"--relax", "-e", "_start", "-Ttext=0x10000000", "-o", program.string(),
              object.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path text = dir / "text.bin";
  r = run({"llvm-objcopy-19", "-O", "binary", "-j", ".text", program.string(), text.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(text), std::string("\x11\x11\x11\x11\x11\x11\x11\x11\x22\x22\x22\x22\x22\x22", 14) +
                                 std::string(2, '\0') + "\x33");
}

}  // namespace
