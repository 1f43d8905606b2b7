// PowerPC relocations through the qv binary, word by word: classic types
// against the peer on the same input and script, the types the peer does
// not define against their formulas, and the embedded and VLE types on
// objects made with yaml2obj.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

const char *const kYaml2obj = "/usr/lib/llvm-19/bin/yaml2obj";

// The big-endian words of one section of a linked file.
std::vector<uint32_t> section_words(const fs::path &file, const std::string &section) {
  const fs::path bytes = file.string() + section + ".bin";
  CommandResult r = run({"llvm-objcopy-19", "-O", "binary", "--only-section=" + section,
                         file.string(), bytes.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string data = read_file(bytes);
  std::vector<uint32_t> words;
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    uint32_t w = 0;
    for (size_t k = 0; k < 4; ++k) w = (w << 8) | static_cast<uint8_t>(data[i + k]);
    words.push_back(w);
  }
  return words;
}

std::string hex(uint32_t word) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", word);
  return text;
}

// ---- classic types ----

constexpr const char *kClassicScript = R"(
ENTRY(_start)
SECTIONS {
  .text 0x10000000 : { *(.text) }
  .text.far 0x10400000 : { *(.text.far) }
  .data 0x10018000 : { *(.data) }
}
)";

// Links `object` under the linker script `script` into `output`.
CommandResult link_under(const fs::path &script, const fs::path &object, const fs::path &output) {
  return run_qv({"-T", script.string(), object.string(), "-o", output.string()});
}

// Assembles `source` as `name`.s, with the classic script beside it as
// `name`.ld; answers the object.
fs::path classic_object(const TempDir &dir, const std::string &name, const char *source) {
  write_file(dir / (name + ".s"), source);
  write_file(dir / (name + ".ld"), kClassicScript);
  return compile(dir / (name + ".s"), "powerpc-linux-gnu");
}

// Types that both linkers define.
constexpr const char *kShared = R"(
    .text
    .globl _start
_start:
    lis 3, d@ha
    addi 3, 3, d@l
    lis 4, d@h
    ori 4, 4, d@l
    li 5, small@l
    bl far
    bc 12, 2, near
    b near
near:
    addis 6, 3, (d - near)@ha
    addi 6, 6, (d - near)@l
    .reloc .+2, R_PPC_REL16_HA, d+0x9000
    addis 7, 3, 0
    .reloc ., R_PPC_ADDR24, abs
    .long 0x48000002
    blr
    .section .text.far,"ax",@progbits
far: blr
    .data
d:  .long 1
    .long d + 8
    .long far - .
    .reloc ., R_PPC_ADDR16_HA, d + 0x8000
    .short 0
    .set small, 0x1234
    .set abs, 0x100
)";

TEST(PpcRelocs, ClassicTypesMatchThePeer) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("ld.lld-19");
  REQUIRE_TOOL("llvm-objcopy-19");
  TempDir dir;
  const fs::path object = classic_object(dir, "classic", kShared);
  const fs::path ours = dir / "qv.out";
  const fs::path peer = dir / "lld.out";
  CommandResult link = link_under(dir / "classic.ld", object, ours);
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult peer_link = run({"ld.lld-19", "-T", (dir / "classic.ld").string(),
                                 object.string(), "-o", peer.string()});
  ASSERT_EQ(peer_link.status, 0) << peer_link.err;
  for (const char *section : {".text", ".text.far", ".data"}) {
    SCOPED_TRACE(section);
    const std::vector<uint32_t> expected = section_words(peer, section);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(section_words(ours, section), expected);
  }
}

// Types the peer does not define, each in its own word: branch-prediction
// bits, absolute branches, the signed 16-bit field and unaligned data.
constexpr const char *kOwn = R"(
    .text
    .globl _start
_start:
    .reloc ., R_PPC_ADDR14, abs
    .long 0x41820002
    .reloc ., R_PPC_ADDR14_BRTAKEN, abs
    .long 0x41820002
    .reloc ., R_PPC_ADDR14_BRNTAKEN, abs
    .long 0x41a20002
back:
    .reloc ., R_PPC_REL14_BRTAKEN, fwd
    .long 0x41820000
    .reloc ., R_PPC_REL14_BRTAKEN, back
    .long 0x41820000
    .reloc ., R_PPC_REL14_BRNTAKEN, back
    .long 0x41820000
    .reloc ., R_PPC_REL14_BRNTAKEN, fwd
    .long 0x41a20000
fwd:
    .reloc .+2, R_PPC_ADDR16, minus
    li 8, 0
    .reloc ., R_PPC_UADDR32, _start + 0x10
    .long 0
    .reloc ., R_PPC_UADDR16, abs
    .short 0
    .reloc ., R_PPC_UADDR16, minus
    .short 0
    .set abs, 0x100
    .set minus, -0x10
)";

TEST(PpcRelocs, ClassicTypesWithoutPeerFollowTheirFormulas) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-objcopy-19");
  TempDir dir;
  const fs::path object = classic_object(dir, "own", kOwn);
  const fs::path program = dir / "own";
  CommandResult link = link_under(dir / "own.ld", object, program);
  ASSERT_EQ(link.status, 0) << link.err;
  // The prediction bit 0x200000: taken sets it, untaken clears it, and a
  // target below the branch inverts it (0x100 lies below the code).
  const std::vector<uint32_t> expected = {
      0x41820102,  // ADDR14: the target's bits 2-15
      0x41820102,  // ADDR14_BRTAKEN to 0x100: set, then inverted
      0x41a20102,  // ADDR14_BRNTAKEN to 0x100: cleared, then inverted
      0x41a20010,  // REL14_BRTAKEN forward 0x10
      0x4182fffc,  // REL14_BRTAKEN backward -4: inverted
      0x41a2fff8,  // REL14_BRNTAKEN backward -8: inverted
      0x41820004,  // REL14_BRNTAKEN forward 4: cleared
      0x3900fff0,  // ADDR16: signed -0x10
      0x10000010,  // UADDR32
      0x0100fff0,  // UADDR16 twice
  };
  EXPECT_EQ(section_words(program, ".text"), expected);
}

// ---- embedded and VLE types on hand-made objects ----

struct Word {
  uint32_t insn;      // the word before relocation
  uint32_t type;      // the relocation (none when 0)
  uint32_t at;        // its offset within the word
  const char *symbol;
  int32_t addend;
  uint32_t expected;  // the word after the link
};

constexpr const char *kEmbeddedScript = R"(
ENTRY(_start)
SECTIONS {
  .PPC.EMB.sdata0 0x100 : { *(.PPC.EMB.sdata0) }
  .text 0x10000000 : { *(.text) }
  .data 0x10010000 : { *(.data) }
  .sdata2 0x10020000 : { *(.sdata2) }
  .sdata 0x10030000 : { *(.sdata) }
  .near 0x10031000 : { *(.near) }
}
)";

// An object whose .text (VLE code when `vle`) holds the words, with one
// relocation per word; each area holds 32 bytes with a symbol at 0x10:
// d = 0x10010010, s2 = 0x10020010, s = 0x10030010, z = 0x110, and n =
// 0x10031010 in a section near .sdata but not of it. The bases
// lie 0x8000 into their areas; the pointer words follow the inputs' 32 bytes.
fs::path words_object(const TempDir &dir, const std::string &name, const std::vector<Word> &words,
                      bool vle) {
  std::string content, relocs;
  for (size_t i = 0; i < words.size(); ++i) {
    content += hex(words[i].insn);
    if (words[i].type == 0) continue;
    relocs += "      - { Offset: " + std::to_string(4 * i + words[i].at) +
              ", Type: " + std::to_string(words[i].type) + ", Symbol: " + words[i].symbol +
              ", Addend: " + std::to_string(words[i].addend) + " }\n";
  }
  std::string yaml =
      "--- !ELF\nFileHeader:\n  Class: ELFCLASS32\n  Data: ELFDATA2MSB\n  Type: ET_REL\n"
      "  Machine: EM_PPC\nSections:\n"
      "  - Name: .text\n    Type: SHT_PROGBITS\n    " +
      std::string(vle ? "ShFlags: 0x10000006" : "Flags: [ SHF_ALLOC, SHF_EXECINSTR ]") +
      "\n    AddressAlign: 4\n    Content: \"" + content + "\"\n";
  for (const char *area : {".data", ".sdata", ".sdata2", ".PPC.EMB.sdata0", ".near"})
    yaml += std::string("  - Name: ") + area +
            "\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_WRITE ]\n"
            "    AddressAlign: 4\n    Size: 32\n";
  yaml += "  - Name: .rela.text\n    Type: SHT_RELA\n    Link: .symtab\n    Info: .text\n"
          "    Relocations:\n" + relocs +
          "Symbols:\n"
          "  - { Name: _start, Section: .text, Value: 0, Binding: STB_GLOBAL }\n"
          "  - { Name: d, Section: .data, Value: 0x10, Binding: STB_GLOBAL }\n"
          "  - { Name: s, Section: .sdata, Value: 0x10, Binding: STB_GLOBAL }\n"
          "  - { Name: s2, Section: .sdata2, Value: 0x10, Binding: STB_GLOBAL }\n"
          "  - { Name: z, Section: .PPC.EMB.sdata0, Value: 0x10, Binding: STB_GLOBAL }\n"
          "  - { Name: n, Section: .near, Value: 0x10, Binding: STB_GLOBAL }\n";
  write_file(dir / (name + ".yaml"), yaml);
  const fs::path object = dir / (name + ".o");
  CommandResult made = run({kYaml2obj, (dir / (name + ".yaml")).string(), "-o", object.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  return object;
}

CommandResult link_words(const TempDir &dir, const std::string &name, const fs::path &object) {
  write_file(dir / "embedded.ld", kEmbeddedScript);
  return link_under(dir / "embedded.ld", object, dir / name);
}

void expect_words(const fs::path &program, const std::vector<Word> &words) {
  const std::vector<uint32_t> got = section_words(program, ".text");
  ASSERT_EQ(got.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(hex(got[i]), hex(words[i].expected))
        << "word " << i << ": type " << words[i].type << " against " << words[i].symbol;
}

#define REQUIRE_YAML2OBJ() \
  if (!fs::exists(kYaml2obj)) GTEST_SKIP() << "no yaml2obj"

TEST(PpcRelocs, EmbeddedTypesFollowTheirFormulas) {
  REQUIRE_YAML2OBJ();
  REQUIRE_TOOL("llvm-objcopy-19");
  REQUIRE_TOOL("llvm-readelf-19");
  const std::vector<Word> words = {
      // SDA21: the target's area picks the base register (bits 11-15 of
      // the word) and the base; the zero area is absolute with r0.
      {0x807f0000, 109, 0, "s", 0, 0x806d8010},
      {0x807f0000, 109, 0, "s2", 0, 0x80628010},
      {0x807f0000, 109, 0, "z", 4, 0x80600114},
      // Offsets from one base.
      {0x80620000, 108, 2, "s2", 4, 0x80628014},  // EMB_SDA2REL
      {0x806d0000, 32, 2, "s", 8, 0x806d8018},    // SDAREL16
      {0x38600000, 116, 2, "s", 0, 0x38608010},   // EMB_RELSDA: the half-word only
      // Indirect pointers: the words the linker adds after each area's
      // input; one word for each (symbol, addend), written once.
      {0x806d0000, 106, 2, "d", 0, 0x806d8020},  // EMB_SDAI16
      {0x80ad0000, 106, 2, "d", 0, 0x80ad8020},
      {0x80620000, 107, 2, "d", 4, 0x80628020},  // EMB_SDA2I16
      // Negated addresses: the field gets addend - address.
      {0x00000000, 101, 0, "d", 0x100, 0xefff00f0},  // EMB_NADDR32
      {0x38600000, 102, 2, "z", 0x1000, 0x38600ef0},  // EMB_NADDR16
      {0x38600000, 103, 2, "d", 0, 0x3860fff0},       // EMB_NADDR16_LO
      {0x3c600000, 104, 2, "d", 0, 0x3c60effe},       // EMB_NADDR16_HI
      {0x3c600000, 105, 2, "d", 0, 0x3c60efff},       // EMB_NADDR16_HA
  };
  TempDir dir;
  const fs::path object = words_object(dir, "embedded", words, false);
  CommandResult link = link_words(dir, "embedded", object);
  ASSERT_EQ(link.status, 0) << link.err;
  expect_words(dir / "embedded", words);
  CommandResult areas =
      run({"llvm-readelf-19", "-x", ".sdata", "-x", ".sdata2", (dir / "embedded").string()});
  EXPECT_NE(areas.out.find("0x10030020 10010010"), std::string::npos) << areas.out;
  EXPECT_NE(areas.out.find("0x10020020 10010014"), std::string::npos) << areas.out;
  EXPECT_NE(areas.out.find("'.sdata':\n0x10030000 00000000 00000000 00000000 00000000 "
                           "................\n0x10030010 00000000 00000000 00000000 00000000 "
                           "................\n0x10030020 10010010                            "),
            std::string::npos)
      << areas.out;
}

TEST(PpcRelocs, VleTypesFollowTheirFormulas) {
  REQUIRE_YAML2OBJ();
  REQUIRE_TOOL("llvm-objcopy-19");
  // Form A (e_add2i. style) keeps bits 11-15 of the value in bits 16-20;
  // form D (e_or2i style) in bits 21-25.
  const std::vector<Word> words = {
      {0x7060c000, 219, 0, "d", 0, 0x7060c010},       // LO16A: 0x0010
      {0x7060a000, 222, 0, "d", 0, 0x7040a001},       // HI16D: 0x1001
      {0x7060c000, 223, 0, "d", 0x7ff0, 0x7062c002},  // HA16A: 0x1002 with the carry
      {0x7060a000, 220, 0, "d", 0, 0x7000a010},       // LO16D
      {0x7060c000, 221, 0, "s", 0x8000, 0x7062c003},  // HI16A: 0x1003
      {0x7060a000, 224, 0, "s", 0x8000, 0x7040a004},  // HA16D: 0x1004
      // ADDR20 (e_li): the 20-bit value ors into its three fields.
      {0x70600000, 233, 0, "z", 0x12000, 0x70640910},
      // SDA21 into the zero area becomes an e_li of the value; against
      // .sdata the register field becomes r13 and the offset is applied.
      {0x70600000, 225, 0, "z", 4, 0x70600114},
      {0x70600000, 226, 0, "s", 0, 0x706d8010},
      // Small-data split fields: s - _SDA_BASE_ = -0x7ff0.
      {0x7060c000, 227, 0, "s", 0, 0x7070c010},        // SDAREL_LO16A: 0x8010
      {0x7060a000, 232, 0, "s", 0x18000, 0x7000a001},  // SDAREL_HA16D: 0x0001
      // Branches in half-words, relative to the word's place.
      {0x78000000, 218, 0, "_start", 0x200, 0x780001d4},  // VLE_REL24 at 0x2c
      {0x7a000000, 217, 0, "_start", 0x200, 0x7a0001d0},  // VLE_REL15 at 0x30
      {0xe8000000, 216, 0, "_start", 0x80, 0xe8260000},   // VLE_REL8 at 0x34
  };
  TempDir dir;
  const fs::path object = words_object(dir, "vle", words, true);
  CommandResult link = link_words(dir, "vle", object);
  ASSERT_EQ(link.status, 0) << link.err;
  expect_words(dir / "vle", words);
}

TEST(PpcRelocs, RelocationProblemsNameTheirPlace) {
  REQUIRE_YAML2OBJ();
  struct Case {
    const char *name;
    Word word;
    bool vle;
    int status;
    const char *message;
  } cases[] = {
      // Types without a description here.
      {"relst", {0x38600000, 112, 2, "d", 0, 0}, false, 1,
       ": unknown relocation type 112 for symbol d\n"},
      {"addr30", {0, 37, 0, "d", 0, 0}, false, 1, ": unknown relocation type 37 for symbol d\n"},
      // SDA21 needs a small-data area; a plain offset from a base only warns.
      {"sda21", {0x807f0000, 109, 0, "d", 0, 0}, false, 1,
       "the target (d) of a R_PPC_EMB_SDA21 relocation is in the wrong output section (.data)\n"},
      {"sdarel", {0x806d0000, 32, 2, "n", 0, 0}, false, 0,
       "the target (n) of a R_PPC_SDAREL16 relocation is in the wrong output section (.near)\n"},
      // The zero area's e_li holds 20 signed bits.
      {"sda21-fits", {0x70600000, 225, 0, "z", 0x7ffff - 0x110, 0}, true, 0, nullptr},
      {"sda21-overflow", {0x70600000, 225, 0, "z", 0x80000 - 0x110, 0}, true, 1,
       "(.text+0x0): relocation truncated to fit: R_PPC_VLE_SDA21 against symbol `z'"},
      // A 16-bit field that cannot hold its value names the place.
      {"overflow", {0x38600000, 3, 2, "d", 0, 0}, false, 1,
       "(.text+0x2): relocation truncated to fit: R_PPC_ADDR16 against symbol `d'"},
      // A form-D value in a form-A instruction warns and keeps the form asked for.
      {"form", {0x7060c000, 220, 0, "d", 0, 0}, true, 0,
       "(.text+0x0): expected 16A style relocation on 0x7000c000 insn"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path object = words_object(dir, c.name, {c.word}, c.vle);
    CommandResult link = link_words(dir, c.name, object);
    EXPECT_EQ(link.status, c.status) << link.err;
    if (c.message != nullptr) {
      EXPECT_NE(link.err.find(c.message), std::string::npos) << link.err;
    }
    EXPECT_EQ(fs::exists(dir / c.name), c.status == 0);
  }
}

}  // namespace
