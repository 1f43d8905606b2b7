// ELF output through the qv binary: relocatable and executable files made
// from raw binary input, read back by an independent reader.
#include <sstream>
#include <string>

#include "testkit.h"

using namespace testkit;

namespace {

class ElfOutput : public testing::Test {
 protected:
  void SetUp() override { write_file(dir / "a.bin", "hello world!"); }

  CommandResult qv(const std::vector<std::string> &args) { return run_qv(args, dir.path()); }
  CommandResult readelf(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"llvm-readelf-19"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, dir.path());
  }

  TempDir dir;
};

TEST_F(ElfOutput, RelocatableFromBinaryInputCarriesTheBinarySymbols) {
  REQUIRE_TOOL("llvm-readelf-19");
  CommandResult link = qv({"-b", "binary", "a.bin", "--oformat", "elf32-big", "-r", "-o", "a.o"});
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult r = readelf({"-a", "a.o"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("REL (Relocatable file)"), std::string::npos);
  for (const char *line : {"0000000c     0 NOTYPE  GLOBAL DEFAULT   ABS _binary_a_bin_size",
                           "0000000c     0 NOTYPE  GLOBAL DEFAULT     1 _binary_a_bin_end",
                           "00000000     0 NOTYPE  GLOBAL DEFAULT     1 _binary_a_bin_start"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// With and without PHDRS, the executable's segments are laid out in pages,
// and its loadable bytes are the raw image qv writes directly.
TEST_F(ElfOutput, ExecutableSegmentsAndTheirBytes) {
  REQUIRE_TOOL("llvm-readelf-19");
  REQUIRE_TOOL("llvm-objcopy-19");
  const std::string body =
      "SECTIONS { . = 0x10100; .data : { *(.data) } %s\n"
      " . = ALIGN(0x1000); .more : { LONG(0x11223344) BYTE(7) } %s }\n";
  // The PowerPC emulation's 64 KiB pages: with PHDRS two segments as the
  // script asks; without, one segment covers both sections.
  struct Case {
    const char *name, *phdrs, *first, *second;
    std::vector<std::string> segments;
  } cases[] = {
      {"phdrs.ld", "PHDRS { text PT_LOAD FILEHDR PHDRS; data PT_LOAD; }\n", ":text", ":data",
       {"LOAD           0x000000 0x00010000 0x00010000 0x0010c 0x0010c RW  0x10000",
        "LOAD           0x001000 0x00011000 0x00011000 0x00005 0x00005 RW  0x10000"}},
      {"auto.ld", "", "", "", {"LOAD           0x000000 0x00010000 0x00010000 0x01005 0x01005 RW  0x10000"}},
  };
  for (const Case &c : cases) {
    char script[512];
    std::snprintf(script, sizeof script, body.c_str(), c.first, c.second);
    write_file(dir / c.name, std::string(c.phdrs) + script);
    CommandResult link = qv({"-b", "binary", "a.bin", "--oformat", "elf32-big", "-T", c.name, "-o", "x.elf"});
    ASSERT_EQ(link.status, 0) << c.name << ": " << link.err;
    CommandResult segments = readelf({"-l", "x.elf"});
    EXPECT_EQ(segments.err, "") << c.name;
    for (const std::string &segment : c.segments)
      EXPECT_NE(segments.out.find(segment), std::string::npos) << c.name << "\n" << segments.out;
    EXPECT_EQ(segments.out.find("LOAD", segments.out.find(c.segments.back()) + 4), std::string::npos)
        << c.name << ": more segments than asked for\n" << segments.out;

    ASSERT_EQ(run({"llvm-objcopy-19", "-O", "binary", "x.elf", "copied.bin"}, dir.path()).status, 0);
    CommandResult image = qv({"-b", "binary", "a.bin", "--oformat", "binary", "-T", c.name, "-o", "direct.bin"});
    ASSERT_EQ(image.status, 0) << image.err;
    EXPECT_EQ(read_file(dir / "copied.bin"), read_file(dir / "direct.bin")) << c.name;
  }
}

TEST_F(ElfOutput, ObjectOfAnotherMachineIsRefusedAndLeavesNoOutput) {
  REQUIRE_TOOL("clang-19");
  write_file(dir / "i.c", "int f(void) { return 1; }\n");
  fs::path object = compile(dir / "i.c", "i386-linux-gnu");
  CommandResult link = qv({object.string(), "-o", "i.out"});
  EXPECT_EQ(link.status, 1);
  EXPECT_NE(link.err.find(": Relocations in generic ELF (EM: 3)\n"), std::string::npos) << link.err;
  EXPECT_NE(link.err.find("i.o: error adding symbols: File in wrong format\n"), std::string::npos) << link.err;
  EXPECT_FALSE(fs::exists(dir / "i.out"));
}

// Compressed debugging sections, merged strings among them, hold the bytes
// of the uncompressed link.
TEST_F(ElfOutput, CompressedDebugSectionsHoldTheUncompressedBytes) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  std::string source = "struct point { int x, y; };\n";
  for (int i = 0; i < 200; ++i)
    source += "int a_global_variable_with_a_long_name_" + std::to_string(i) + ";\n";
  source += "int pick(struct point *p) { return p->x + p->y; }\n";
  write_file(dir / "d.c", source);
  const fs::path object = compile(dir / "d.c", "powerpc-linux-gnu", {"-g", "-O1"});
  for (const char *out : {"plain.out", "zlib.out"}) {
    std::vector<std::string> args{"-e", "pick", object.string(), "-o", out};
    if (std::string(out) == "zlib.out") args.push_back("--compress-debug-sections=zlib");
    CommandResult link = qv(args);
    ASSERT_EQ(link.status, 0) << out << "\n" << link.err;
    EXPECT_EQ(link.err, "");
  }
  CommandResult sections = readelf({"-S", "zlib.out"});
  for (const char *name : {".debug_info", ".debug_str"}) {
    const size_t at = sections.out.find(std::string(name) + " ");
    ASSERT_NE(at, std::string::npos) << sections.out;
    const std::string line = sections.out.substr(at, sections.out.find('\n', at) - at);
    EXPECT_NE(line.find("C  0"), std::string::npos) << line;
    CommandResult plain = readelf({"-x", name, "plain.out"});
    CommandResult unpacked = readelf({"-z", "-x", name, "zlib.out"});
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(unpacked.status, 0);
    auto bytes = [](const std::string &dump) { return dump.substr(dump.find("0x00000000")); };
    EXPECT_EQ(bytes(unpacked.out), bytes(plain.out)) << name;
  }
}

// Zero-fill sections that follow a section loaded elsewhere (AT>) in the same
// run region keep its VMA-to-LMA distance, so that all of them, the aligned
// stack too, lie in the one segment the script gives them, without adjusted
// load addresses; and they take no room in the load region, where the next
// loaded section follows the copied data at once.
TEST_F(ElfOutput, ZeroFillSectionsAfterALoadRegionStayInTheirSegment) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  write_file(dir / "a.c",
             "int zeroed[16];\n"
             "__attribute__((section(\".noinit\"))) int kept;\n"
             "int value = 5;\n"
             "void _start(void) { zeroed[1] = value + kept; for (;;); }\n");
  compile(dir / "a.c", "powerpc-linux-gnu",
          {"-O2", "-fno-pic", "-fno-unwind-tables", "-fno-asynchronous-unwind-tables", "-o",
           (dir / "a.o").string()});
  write_file(dir / "a.ld", R"(
MEMORY { ROM : ORIGIN = 0x10000000, LENGTH = 64K  RAM : ORIGIN = 0x10100000, LENGTH = 64K }
PHDRS { rom PT_LOAD; ram PT_LOAD; tail PT_LOAD; }
SECTIONS {
  .text : { *(.text .text.*) } > ROM :rom
  .data : { *(.data .data.*) } > RAM AT> ROM :ram
  .bss (NOLOAD) : { *(.bss .bss.*) } > RAM :ram
  .noinit (NOLOAD) : { *(.noinit) } > RAM :ram
  .stack (NOLOAD) : ALIGN(16) { . += 0x100; } > RAM :ram
  .tail : { LONG(0x11223344) } > ROM :tail
}
)");
  CommandResult link = qv({"-T", "a.ld", "-o", "a.elf", "a.o"});
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(link.err, "");
  CommandResult segments = readelf({"-lW", "a.elf"});
  for (const char *line :
       {"LOAD           0x020000 0x10100000 0x10000024 0x00004 0x00150 RW  0x10000",
        "LOAD           0x020028 0x10000028 0x10000028 0x00004 0x00004 RW  0x10000",
        "   01     .data .bss .noinit .stack \n", "   02     .tail \n"})
    EXPECT_NE(segments.out.find(line), std::string::npos) << line << "\n" << segments.out;
}

// --split-by-file and --split-by-reloc number the pieces split off a section
// from its own name (.text.0, .text.1, ...); in an executable the pieces stay
// in the segment of the section they were split from, and the program runs.
TEST_F(ElfOutput, SplitSectionsAreNumberedFromTheirNameAndStayLoaded) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  REQUIRE_TOOL("qemu-ppc");
  write_file(dir / "s.c",
             "__attribute__((noinline)) int f1(int x) { return x + 1; }\n"
             "__attribute__((noinline)) int f2(int x) { return x * 3; }\n"
             "void _start(void) {\n"
             "  register long r0 __asm__(\"r0\") = 1;\n"
             "  register long r3 __asm__(\"r3\") = f1(f2(4));\n"
             "  __asm__ volatile(\"sc\" : : \"r\"(r0), \"r\"(r3));\n"
             "  for (;;) {}\n"
             "}\n");
  compile(dir / "s.c", "powerpc-linux-gnu",
          {"-O1", "-fno-pic", "-ffreestanding", "-ffunction-sections", "-o", (dir / "s.o").string()});
  CommandResult link = qv({"--split-by-file=8", "-o", "prog", "s.o"});
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(link.err, "");
  CommandResult sections = readelf({"-SlW", "prog"});
  for (const char *name : {" .text.0 ", " .text.1 ", " .text.2 "})
    EXPECT_NE(sections.out.find(name), std::string::npos) << name << "\n" << sections.out;
  EXPECT_EQ(sections.out.find("%d"), std::string::npos) << sections.out;
  EXPECT_NE(sections.out.find("   00     .text .text.0 .text.1 .text.2 \n"), std::string::npos)
      << sections.out;
  EXPECT_EQ(run_ppc(dir / "prog").status, 13);

  write_file(dir / "r.ld", "SECTIONS { .text : { *(.text .text.*) } }\n");
  link = qv({"-r", "--split-by-reloc=1", "-T", "r.ld", "-o", "r.o", "s.o"});
  ASSERT_EQ(link.status, 0) << link.err;
  sections = readelf({"-SW", "r.o"});
  EXPECT_NE(sections.out.find(" .text.0 "), std::string::npos) << sections.out;
  EXPECT_EQ(sections.out.find("%d"), std::string::npos) << sections.out;
}

}  // namespace

// Past 65,280 sections the symbols' section numbers go to `.symtab_shndx`:
// each symbol of the relocatable output must still name its own section.
TEST_F(ElfOutput, RelocatableWithMoreSectionsThanTheHeaderFieldHolds) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readelf-19");
  constexpr int kFunctions = 66000;
  std::string source;
  for (int i = 0; i < kFunctions; ++i)
    source += "int f" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n";
  write_file(dir / "many.c", source);
  const fs::path object = compile(dir / "many.c", "powerpc-linux-gnu", {"-ffunction-sections"});
  CommandResult link = qv({"-r", object.string(), "-o", "out.o"});
  ASSERT_EQ(link.status, 0) << link.err;

  CommandResult sections = readelf({"-S", "-W", "out.o"});
  ASSERT_EQ(sections.status, 0) << sections.err;
  EXPECT_NE(sections.out.find(".symtab_shndx"), std::string::npos);
  CommandResult symbols = readelf({"-s", "-W", "out.o"});
  ASSERT_EQ(symbols.status, 0) << symbols.err;
  EXPECT_EQ(symbols.err, "");
  // The section number of a symbol, and the number of the section named.
  auto section_of_symbol = [&](const std::string &name) {
    const size_t at = symbols.out.find(" " + name + "\n");
    const size_t line = symbols.out.rfind('\n', at) + 1;
    std::istringstream fields(symbols.out.substr(line, at - line));
    std::string field, index;
    for (int i = 0; i < 7 && fields >> field; ++i) index = field;
    return index;
  };
  auto number_of_section = [&](const std::string &name) {
    const size_t at = sections.out.find(" " + name + " ");
    const size_t open = sections.out.rfind('[', at);
    return std::to_string(std::stoi(sections.out.substr(open + 1)));
  };
  for (int i : {0, 40000, kFunctions - 1}) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(section_of_symbol(name), number_of_section(".text." + name)) << name;
  }
}
