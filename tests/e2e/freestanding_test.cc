// Freestanding programs, run under qemu: data reached
// through the small-data areas of the embedded ABI (offsets from
// `_SDA_BASE_` in r13 and `_SDA2_BASE_` in r2, the SDA21 form that picks
// the base register, an indirect pointer word the linker makes), the
// ppc476 patch of page-end words, the branch over trampolines appended to
// an `.init` piece; and inputs whose flags or attributes do not mix.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

const char *const kObj2yaml = "/usr/lib/llvm-19/bin/obj2yaml";
const char *const kYaml2obj = "/usr/lib/llvm-19/bin/yaml2obj";

// The assembler knows no names for the embedded relocation types: the
// source writes them with stand-in types (section-relative ones, which
// the program uses nowhere else) that are renumbered in the object.
const std::vector<std::pair<std::string, int>> kStandIns = {
    {"R_PPC_SECTOFF", 109},     // R_PPC_EMB_SDA21
    {"R_PPC_SECTOFF_LO", 108},  // R_PPC_EMB_SDA2REL
    {"R_PPC_SECTOFF_HI", 106},  // R_PPC_EMB_SDAI16
};

constexpr const char *kProgram = R"(
    .text
    .globl _start
_start:
    lis 13, _SDA_BASE_@ha
    addi 13, 13, _SDA_BASE_@l
    lis 2, _SDA2_BASE_@ha
    addi 2, 2, _SDA2_BASE_@l
    .reloc ., R_PPC_SECTOFF, counter      # lwz 3, counter@sda21
    lwz 3, 0(0)
    .reloc .+2, R_PPC_SDAREL16, step
    lwz 4, 0(13)
    add 3, 3, 4
    .reloc ., R_PPC_SECTOFF, result       # stw 3, result@sda21 (.sbss)
    stw 3, 0(0)
    .reloc .+2, R_PPC_SECTOFF_LO, limit   # lwz 5, limit@sda2rel(2)
    lwz 5, 0(2)
    .reloc ., R_PPC_SECTOFF, limit        # lwz 6, limit@sda21: r2 this time
    lwz 6, 0(0)
    sub 5, 5, 6
    add 3, 3, 5
    .reloc .+2, R_PPC_SECTOFF_HI, counter # lwz 7, counter@sdai16(13)
    lwz 7, 0(13)
    lwz 8, 0(7)
    cmpw 8, 3
    beq 1f
    li 3, 1
1:  .reloc ., R_PPC_SECTOFF, result
    lwz 3, 0(0)
    li 0, 1
    sc
    .section .sdata,"aw"
counter: .long 40
step: .long 2
    .section .sdata2,"a"
limit: .long 99
    .section .sbss,"aw",@nobits
result: .space 4
)";

// Each area in a page of its own, as qemu maps whole pages.
constexpr const char *kScript = R"(
ENTRY(_start)
SECTIONS {
  . = 0x10000000;
  .text : { *(.text) }
  . = ALIGN(0x10000);
  .sdata2 : { *(.sdata2) }
  . = ALIGN(0x10000);
  .sdata : { *(.sdata) }
  .sbss : { *(.sbss) }
}
)";

fs::path embedded_object(const TempDir &dir) {
  write_file(dir / "sda.s", kProgram);
  const fs::path assembled = compile(dir / "sda.s", "powerpc-unknown-eabi");
  CommandResult yaml = run({kObj2yaml, assembled.string()});
  EXPECT_EQ(yaml.status, 0) << yaml.err;
  std::string text = yaml.out;
  for (const auto &[name, type] : kStandIns) {
    const std::string stand_in = " " + name + "\n";
    for (size_t at = text.find(stand_in); at != std::string::npos; at = text.find(stand_in, at))
      text.replace(at, stand_in.size(), " " + std::to_string(type) + "\n");
  }
  write_file(dir / "sda.yaml", text);
  const fs::path object = dir / "sda.o";
  CommandResult made = run({kYaml2obj, (dir / "sda.yaml").string(), "-o", object.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  return object;
}

TEST(Freestanding, SmallDataProgramRuns) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-readelf-19");
  if (!fs::exists(kObj2yaml) || !fs::exists(kYaml2obj)) GTEST_SKIP() << "no obj2yaml/yaml2obj";
  TempDir dir;
  const fs::path object = embedded_object(dir);
  CommandResult relocs = run({"llvm-readelf-19", "-r", object.string()});
  ASSERT_NE(relocs.out.find("0000056d"), std::string::npos) << relocs.out;  // .sdata, SDA21

  write_file(dir / "sda.ld", kScript);
  const fs::path program = dir / "sda";
  CommandResult link = run_qv({"-T", (dir / "sda.ld").string(), object.string(), "-o",
                               program.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  // 40 + 2 from the two areas of r13, 99 - 99 from the two forms of r2,
  // checked against the word reached through the linker's pointer.
  EXPECT_EQ(run_ppc(program).status, 42);

  // The bases lie 32 KB into their areas; the pointer word follows the
  // input's .sdata and holds counter's address.
  CommandResult out = run({"llvm-readelf-19", "-s", "-x", ".sdata", program.string()});
  EXPECT_NE(out.out.find("10028000     0 OBJECT  LOCAL  DEFAULT     3 _SDA_BASE_"),
            std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("10018000     0 OBJECT  LOCAL  DEFAULT     2 _SDA2_BASE_"),
            std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("0x10020000 00000028 00000002 10020000"), std::string::npos) << out.out;
}

// A common symbol reached from r13: -G decides whether it is small enough
// for .sbss (where the offset from _SDA_BASE_ is valid) or goes to .bss.
constexpr const char *kSmallCommon = R"(
    .text
    .globl _start
_start:
    lis 13, _SDA_BASE_@ha
    addi 13, 13, _SDA_BASE_@l
    li 3, 42
    .reloc .+2, R_PPC_SDAREL16, small
    stw 3, 0(13)
    .reloc .+2, R_PPC_SDAREL16, small
    lwz 3, 0(13)
    li 0, 1
    sc
    .comm small, 4, 4
)";

TEST(Freestanding, GpsizeDecidesWhereSmallCommonsGo) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-objdump-19");
  TempDir dir;
  write_file(dir / "common.s", kSmallCommon);
  const fs::path object = compile(dir / "common.s", "powerpc-unknown-eabi");
  struct Case {
    std::vector<std::string> option;
    const char *section;
    bool in_small_data;
  };
  const Case cases[] = {
      {{"-G", "8"}, ".sbss", true},
      {{"--gpsize=4"}, ".sbss", true},
      {{}, ".sbss", true},  // the default limit is 8
      {{"-G", "0"}, ".bss", false},
      {{"-G", "3"}, ".bss", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option.empty() ? "default" : c.option[0]);
    const fs::path program = dir / "common";
    std::vector<std::string> args = c.option;
    for (const std::string &a : {object.string(), std::string("-o"), program.string()})
      args.push_back(a);
    CommandResult link = run_qv(args);
    ASSERT_EQ(link.status, 0) << link.err;
    // The symbol table names the output section the symbol landed in.
    CommandResult table = run({"llvm-objdump-19", "-t", program.string()});
    EXPECT_NE(table.out.find(std::string(" O ") + c.section + "\t00000004 small"),
              std::string::npos)
        << table.out;
    if (c.in_small_data) {
      EXPECT_EQ(link.err, "");
      EXPECT_EQ(run_ppc(program).status, 42);
    } else {
      EXPECT_NE(link.err.find("the target (small) of a R_PPC_SDAREL16 relocation is in the "
                              "wrong output section (.bss)"),
                std::string::npos)
          << link.err;
    }
  }
}

// Code whose words at page ends are of each kind: data (an address), an
// unconditional branch, a conditional branch and a plain instruction.
constexpr const char *kPageEnds = R"(
    .text
    .p2align 12
    .globl _start
_start:
    li 3, 0
    b a1
    .org 0xff4
a1: addi 3, 3, 1
    b a2
    .long data_word
    .org 0x1ff8
a2: addi 3, 3, 2
    b a3
    .org 0x2ff4
a3: addi 3, 3, 3
    cmpwi 3, 6
    beq a4
    li 3, 99
    b out
    .org 0x3ff8
    .globl a4             # a global target keeps the branch's relocation
a4: addi 3, 3, 30
    addi 3, 3, 6
out:
    li 0, 1
    sc
    .data
data_word: .long 0
)";

std::vector<uint32_t> text_words(const fs::path &program) {
  const fs::path bytes = program.string() + ".text";
  CommandResult r = run({"llvm-objcopy-19", "-O", "binary", "--only-section=.text",
                         program.string(), bytes.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string data = read_file(bytes);
  std::vector<uint32_t> words(data.size() / 4);
  for (size_t i = 0; i < words.size(); ++i)
    for (size_t k = 0; k < 4; ++k)
      words[i] = (words[i] << 8) | static_cast<uint8_t>(data[4 * i + k]);
  return words;
}

TEST(Freestanding, Ppc476WorkaroundMovesTheLastWordOfEachPage) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-objcopy-19");
  REQUIRE_TOOL("llvm-nm-19");
  REQUIRE_TOOL("llvm-readelf-19");
  TempDir dir;
  write_file(dir / "pages.s", kPageEnds);
  const fs::path object = compile(dir / "pages.s", "powerpc-linux-gnu");
  const fs::path program = dir / "pages";
  // A common page size below 4 KB never makes the workaround's pages smaller.
  CommandResult link =
      run_qv({"-m", "elf32ppclinux", "-static", "--ppc476-workaround", "-z",
              "common-page-size=0x400", "--emit-relocs", object.string(), "-o", program.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(run_ppc(program).status, 42);

  const std::vector<uint32_t> w = text_words(program);
  // The code ends at 0x4008: four page ends crossed, 16 bytes each and 8
  // to align the end, filled with branches that are never taken.
  ASSERT_EQ(w.size(), 0x4050u / 4);
  EXPECT_EQ(w[0x3fc / 4], 0u);  // no patch at a 1 KB page end
  CommandResult nm = run({"llvm-nm-19", program.string()});
  const size_t at = nm.out.find(" d data_word");
  ASSERT_NE(at, std::string::npos) << nm.out;
  EXPECT_EQ(w[0xffc / 4], std::stoul(nm.out.substr(at - 8, 8), nullptr, 16));  // data stays
  EXPECT_EQ(w[0x1ffc / 4], 0x48000ff8u);  // b a3 stays
  EXPECT_EQ(w[0x2ffc / 4], 0x48001014u);  // beq a4 moved to 0x4010
  EXPECT_EQ(w[0x3ffc / 4], 0x48000024u);  // addi moved to 0x4020
  const std::vector<uint32_t> area(w.begin() + 0x4008 / 4, w.end());
  EXPECT_EQ(area, (std::vector<uint32_t>{
                      0x48000002, 0x48000002,
                      0x4182ffe8, 0x4bffefec,  // beq a4 from its new place, b back to 0x3000
                      0x48000002, 0x48000002,
                      0x38630006, 0x4bffffdc,  // the addi, b back to 0x4000
                      0x48000002, 0x48000002, 0x48000002, 0x48000002,
                      0x48000002, 0x48000002, 0x48000002, 0x48000002, 0x48000002, 0x48000002}));
  // The moved branch's relocation moved with it; the data word's stayed.
  CommandResult relocs = run({"llvm-readelf-19", "-r", program.string()});
  EXPECT_NE(relocs.out.find("10005010  0000"), std::string::npos) << relocs.out;
  EXPECT_NE(relocs.out.find("R_PPC_REL14            10004ff8   a4 + 0"), std::string::npos)
      << relocs.out;
  EXPECT_NE(relocs.out.find("10001ffc  0000"), std::string::npos) << relocs.out;
}

// Two pieces of .init: the first calls a function 64 MB away, which needs a
// trampoline appended to that piece; running into the next piece must
// skip over it.
TEST(Freestanding, InitPieceBranchesOverItsTrampoline) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-objcopy-19");
  TempDir dir;
  write_file(dir / "first.s",
             "    .section .init,\"ax\",@progbits\n    .globl _start\n_start:\n"
             "    li 3, 40\n    bl far\n");
  write_file(dir / "second.s",
             "    .section .init,\"ax\",@progbits\n    li 0, 1\n    sc\n"
             "    .section .text.far,\"ax\",@progbits\n    .globl far\nfar:\n"
             "    addi 3, 3, 2\n    blr\n");
  write_file(dir / "init.ld",
             "ENTRY(_start)\nSECTIONS {\n  .init 0x10000000 : { *(.init) }\n"
             "  .text.far 0x14000000 : { *(.text.far) }\n}\n");
  const fs::path first = compile(dir / "first.s", "powerpc-linux-gnu");
  const fs::path second = compile(dir / "second.s", "powerpc-linux-gnu");
  const fs::path program = dir / "init";
  CommandResult link = run_qv({"-T", (dir / "init.ld").string(), first.string(), second.string(),
                               "-o", program.string()});
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(run_ppc(program).status, 42);
  const fs::path bytes = dir / "init.bin";
  ASSERT_EQ(run({"llvm-objcopy-19", "-O", "binary", "--only-section=.init", program.string(),
                 bytes.string()})
                .status,
            0);
  // li, bl to the trampoline, b over its 16 bytes, the trampoline, li, sc.
  const std::string init = read_file(bytes);
  ASSERT_EQ(init.size(), 36u);
  EXPECT_EQ(init.substr(8, 4), std::string("\x48\x00\x00\x14", 4));
}

// An object with one function and the given header flags and float ABI
// attribute (0: none).
fs::path flagged_object(const TempDir &dir, const std::string &name, uint32_t flags,
                        int float_abi) {
  std::string yaml = "--- !ELF\nFileHeader:\n  Class: ELFCLASS32\n  Data: ELFDATA2MSB\n"
                     "  Type: ET_REL\n  Machine: EM_PPC\n"
                     "Sections:\n  - Name: .text\n    Type: SHT_PROGBITS\n"
                     "    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n    AddressAlign: 4\n"
                     "    Content: \"4e800020\"\n";
  if (float_abi != 0) {
    // Vendor "vok", file attributes: Tag_GNU_Power_ABI_FP (4).
    char content[64];
    std::snprintf(content, sizeof content, "410000000f766f6b00010000000704%02x", float_abi);
    yaml += std::string("  - Name: .vok.attributes\n    Type: SHT_GNU_ATTRIBUTES\n    Content: \"") +
            content + "\"\n";
  }
  yaml += "Symbols:\n  - { Name: " + name + ", Section: .text, Binding: STB_GLOBAL }\n";
  write_file(dir / (name + ".yaml"), yaml);
  const fs::path object = dir / (name + ".o");
  CommandResult made = run({kYaml2obj, (dir / (name + ".yaml")).string(), "-o", object.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  // yaml2obj names no PowerPC header flags: e_flags is put in by hand.
  std::string bytes = read_file(object);
  constexpr size_t kFlagsAt = 36;
  if (bytes.size() >= kFlagsAt + 4)
    for (size_t i = 0; i < 4; ++i) bytes[kFlagsAt + i] = static_cast<char>(flags >> (24 - 8 * i));
  write_file(object, bytes);
  return object;
}

TEST(Freestanding, InputsThatDoNotMixAreReported) {
  if (!fs::exists(kYaml2obj)) GTEST_SKIP() << "no yaml2obj";
  struct Case {
    const char *name;
    uint32_t flags_a, flags_b;
    int float_a, float_b;
    int status;
    const char *message;  // after the second input's name
  } cases[] = {
      // Attributes only warn.
      {"float", 0, 0, 1, 2, 0, " uses soft float\n"},
      {"precision", 0, 0, 1, 3, 0, " uses single-precision hard float\n"},
      // Header flags fail the link.
      {"relocatable", 0x10000, 0, 0, 0, 1,
       ": compiled normally and linked with modules compiled with -mrelocatable\n"},
      {"flags", 0x1, 0x2, 0, 0, 1,
       ": uses different e_flags (0x2) fields than previous modules (0x1)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path a = flagged_object(dir, "_start", c.flags_a, c.float_a);
    const fs::path b = flagged_object(dir, "second", c.flags_b, c.float_b);
    const fs::path out = dir / "out";
    CommandResult link = run_qv({a.string(), b.string(), "-o", out.string()});
    EXPECT_EQ(link.status, c.status) << link.err;
    EXPECT_NE(link.err.find(b.string() + c.message), std::string::npos) << link.err;
    if (c.status != 0) {
      EXPECT_NE(link.err.find("failed to merge target specific data of file " + b.string()),
                std::string::npos)
          << link.err;
    }
    EXPECT_EQ(fs::exists(out), c.status == 0);
  }
}

}  // namespace
