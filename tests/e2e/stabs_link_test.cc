// Stabs debugging information of two objects that share a header file: the
// link gives them one unit header and one string table, the repeated
// header-file block becomes an exclusion entry, function values are
// relocated (and in a relocatable output the relocations follow the
// compacted entries); --traditional-format and -S leave the merger out.
#include <cstdint>
#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

const fs::path kYaml2obj = "/usr/lib/llvm-19/bin/yaml2obj";

struct Stab {
  uint32_t strx;
  uint8_t type;
  uint32_t value;
};

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void put32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

// An object defining `function`, compiled from `source`, that includes
// "h.h" (one type) and describes `function`; the N_FUN value is relocated.
std::string object_yaml(const std::string &function, const std::string &source) {
  std::string strings(1, '\0');
  auto add = [&](const std::string &s) {
    const uint32_t at = static_cast<uint32_t>(strings.size());
    strings += s;
    strings += '\0';
    return at;
  };
  const std::vector<Stab> entries = {{add(source), 0x64, 0},  // N_SO
                                     {add("h.h"), 0x82, 0},   // N_BINCL
                                     {add("int:t1=r1;0;-1;"), 0x80, 0},
                                     {0, 0xa2, 0},            // N_EINCL
                                     {add(function + ":F1"), 0x24, 0}};  // N_FUN
  std::string stab;
  // The unit header: the entry count in the description, the strings' size.
  put32(stab, 0);
  stab += '\0';
  stab += '\0';
  stab += '\0';
  stab += static_cast<char>(entries.size());
  put32(stab, static_cast<uint32_t>(strings.size()));
  for (const Stab &e : entries) {
    put32(stab, e.strx);
    stab += static_cast<char>(e.type);
    stab += std::string(3, '\0');
    put32(stab, e.value);
  }
  return "--- !ELF\nFileHeader:\n  Class: ELFCLASS32\n  Data: ELFDATA2MSB\n  Type: ET_REL\n"
         "  Machine: EM_PPC\nSections:\n"
         "  - Name: .text\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
         "    AddressAlign: 4\n    Content: '4E800020'\n"
         "  - Name: .stab\n    Type: SHT_PROGBITS\n    AddressAlign: 4\n    EntSize: 12\n"
         "    Link: .stabstr\n    Content: '" + hex(stab) + "'\n"
         "  - Name: .rela.stab\n    Type: SHT_RELA\n    Link: .symtab\n    Info: .stab\n"
         "    Relocations:\n      - Offset: 68\n        Symbol: " + function + "\n"
         "        Type: R_PPC_ADDR32\n"
         "  - Name: .stabstr\n    Type: SHT_STRTAB\n    Content: '" + hex(strings) + "'\n"
         "Symbols:\n  - Name: " + function + "\n    Type: STT_FUNC\n    Section: .text\n"
         "    Binding: STB_GLOBAL\n";
}

uint32_t word(const std::string &bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

class StabsLink : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL("llvm-objcopy-19");
    REQUIRE_TOOL("llvm-readelf-19");
    if (!fs::exists(kYaml2obj)) GTEST_SKIP() << "no yaml2obj";
    for (const auto &[function, source] :
         {std::pair<std::string, std::string>{"_start", "a.c"}, {"other", "b.c"}}) {
      const fs::path yaml = dir_ / (function + ".yaml");
      write_file(yaml, object_yaml(function, source));
      objects_.push_back((dir_ / (function + ".o")).string());
      ASSERT_EQ(run({kYaml2obj.string(), yaml.string(), "-o", objects_.back()}).status, 0);
    }
  }
  // The bytes of `section` of `file`.
  std::string section(const fs::path &file, const char *name) {
    const fs::path out = dir_ / (file.filename().string() + name);
    CommandResult r = run({"llvm-objcopy-19", "--dump-section", std::string(name) + "=" + out.string(),
                           file.string(), (dir_ / "scratch").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(out);
  }
  CommandResult link(const std::vector<std::string> &extra, const fs::path &output) {
    std::vector<std::string> args = {"-m", "elf32ppc", "-Ttext", "0x10000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), objects_.begin(), objects_.end());
    args.push_back("-o");
    args.push_back(output.string());
    return run_qv(args);
  }

  TempDir dir_;
  std::vector<std::string> objects_;
};

TEST_F(StabsLink, TwoObjectsShareOneUnitAndOneStringTable) {
  const fs::path program = dir_ / "program";
  CommandResult r = link({}, program);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string stab = section(program, ".stab");
  const std::string strings = section(program, ".stabstr");
  ASSERT_EQ(stab.size(), 9u * 12) << "one header, five entries, then four of the second object";
  // The header counts the entries after it and names the merged strings.
  EXPECT_EQ(static_cast<unsigned char>(stab[7]), 8u);
  EXPECT_EQ(word(stab, 8), strings.size());
  // "h.h" and its type are stored once.
  constexpr char kMerged[] = "\0a.c\0h.h\0int:t1=r1;0;-1;\0_start:F1\0b.c\0other:F1";
  EXPECT_EQ(strings, std::string(kMerged, sizeof kMerged));
  // The second inclusion of "h.h" is an exclusion carrying the first one's sum.
  EXPECT_EQ(static_cast<unsigned char>(stab[2 * 12 + 4]), 0x82);
  EXPECT_EQ(static_cast<unsigned char>(stab[7 * 12 + 4]), 0xc2);
  EXPECT_EQ(word(stab, 7 * 12 + 8), word(stab, 2 * 12 + 8));
  EXPECT_NE(word(stab, 2 * 12 + 8), 0u);
  // The functions' values are their addresses.
  EXPECT_EQ(word(stab, 5 * 12 + 8), 0x10000000u);
  EXPECT_EQ(word(stab, 8 * 12 + 8), 0x10000004u);
}

TEST_F(StabsLink, RelocatableOutputRelocationsFollowTheCompactedEntries) {
  const fs::path object = dir_ / "both.o";
  CommandResult r = link({"-r"}, object);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(section(object, ".stab").size(), 9u * 12);
  CommandResult relocs = run({"llvm-readelf-19", "-r", object.string()});
  EXPECT_NE(relocs.out.find("00000044  "), std::string::npos) << relocs.out;
  EXPECT_NE(relocs.out.find("00000068  "), std::string::npos) << relocs.out;
}

TEST_F(StabsLink, TraditionalFormatKeepsEachObjectsStabs) {
  const fs::path program = dir_ / "traditional";
  CommandResult r = link({"--traditional-format"}, program);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(section(program, ".stab").size(), 12u * 12);
  const fs::path stripped = dir_ / "stripped";
  r = link({"-S"}, stripped);
  ASSERT_EQ(r.status, 0) << r.err;
  CommandResult sections = run({"llvm-readelf-19", "-S", stripped.string()});
  EXPECT_EQ(sections.out.find(".stab"), std::string::npos) << sections.out;
}

}  // namespace
