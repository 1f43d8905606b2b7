// Unwind tables of several inputs are merged into one .eh_frame with a
// sorted .eh_frame_hdr search table: through the qv binary.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

uint32_t be32(const std::string &bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + i));
  return v;
}

// One section of a big-endian ELF32 file: its address and contents.
struct Section {
  uint32_t address = 0;
  std::string bytes;
};

std::map<std::string, Section> read_sections(const fs::path &file) {
  const std::string elf = read_file(file);
  auto half = [&](size_t at) {
    return (static_cast<uint8_t>(elf.at(at)) << 8) | static_cast<uint8_t>(elf.at(at + 1));
  };
  const uint32_t shoff = be32(elf, 32);
  const unsigned shentsize = half(46), shnum = half(48), shstrndx = half(50);
  auto header = [&](unsigned i) { return shoff + i * shentsize; };
  const uint32_t names = be32(elf, header(shstrndx) + 16);
  std::map<std::string, Section> sections;
  for (unsigned i = 1; i < shnum; ++i) {
    const size_t h = header(i);
    Section s;
    s.address = be32(elf, h + 12);
    if (be32(elf, h + 4) != 8) s.bytes = elf.substr(be32(elf, h + 16), be32(elf, h + 20));
    sections[elf.c_str() + names + be32(elf, h)] = s;
  }
  return sections;
}

// The FDEs that llvm-dwarfdump reads from a file's `.eh_frame`: offset in
// the section, and the start address of the code it describes.
std::map<uint32_t, uint32_t> dwarfdump_fdes(const fs::path &file) {
  CommandResult r = run({"llvm-dwarfdump-19", "--eh-frame", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  static const std::regex fde(
      R"((?:^|\n)([0-9a-f]{8}) [0-9a-f]+ [0-9a-f]+ FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.\.)");
  std::map<uint32_t, uint32_t> fdes;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), fde);
       it != std::sregex_iterator(); ++it)
    fdes[std::stoul((*it)[1], nullptr, 16)] = std::stoul((*it)[2], nullptr, 16);
  return fdes;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two freestanding units with unwind tables: _start and sc1 in a.o, twice
// in b.o; the program exits with 42.
std::pair<fs::path, fs::path> two_units(const TempDir &dir) {
  write_file(dir / "a.cc",
             "int twice(int x);\n"
             "extern \"C\" long sc1(long n, long a) {\n"
             "  register long r0 __asm__(\"r0\") = n;\n"
             "  register long r3 __asm__(\"r3\") = a;\n"
             "  __asm__ volatile(\"sc\" : \"+r\"(r3) : \"r\"(r0) : \"memory\", \"cr0\");\n"
             "  return r3;\n"
             "}\n"
             "extern \"C\" void _start() { sc1(1, twice(21)); }\n");
  write_file(dir / "b.cc", "int twice(int x) { return 2 * x; }\n");
  const std::vector<std::string> flags{"-O1", "-fno-pic", "-ffreestanding", "-funwind-tables"};
  return {compile(dir / "a.cc", "powerpc-linux-gnu", flags),
          compile(dir / "b.cc", "powerpc-linux-gnu", flags)};
}

TEST(UnwindTables, MergedFramesAndTheirSearchTable) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-dwarfdump-19");
  REQUIRE_TOOL("llvm-readelf-19");
  REQUIRE_TOOL("qemu-ppc");
  TempDir dir;
  const auto [a, b] = two_units(dir);
  CommandResult link = run_qv({"--eh-frame-hdr", "-o", "prog", a.string(), b.string()}, dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(run_ppc(dir / "prog").status, 42);

  // One CIE serves both inputs; every function keeps its FDE.
  CommandResult frames = run({"llvm-dwarfdump-19", "--eh-frame", (dir / "prog").string()});
  EXPECT_EQ(frames.status, 0) << frames.err;
  size_t cies = 0, fdes = 0;
  for (size_t at = frames.out.find(" CIE"); at != std::string::npos;
       at = frames.out.find(" CIE", at + 1))
    ++cies;
  for (size_t at = frames.out.find(" FDE"); at != std::string::npos;
       at = frames.out.find(" FDE", at + 1))
    ++fdes;
  EXPECT_EQ(cies, 1u) << frames.out;
  EXPECT_EQ(fdes, 3u) << frames.out;

  CommandResult headers = run({"llvm-readelf-19", "-l", "-u", (dir / "prog").string()});
  EXPECT_EQ(headers.err, "");
  EXPECT_NE(headers.out.find("GNU_EH_FRAME"), std::string::npos) << headers.out;
  EXPECT_NE(headers.out.find("fde_count: 3"), std::string::npos) << headers.out;
}

TEST(UnwindTables, SearchTableIsSortedAndPointsAtEveryFrame) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-dwarfdump-19");
  REQUIRE_TOOL("qemu-ppc");
  TempDir dir;
  // The built-in script puts `.text.unlikely` before `.text`, so the code
  // of the second input's first function comes first while its frame comes
  // last: the table must be sorted by address, not by frame order.
  write_file(dir / "start.c",
             "int late(int), early(int);\n"
             "static long sc1(long n, long a) {\n"
             "  register long r0 __asm__(\"r0\") = n;\n"
             "  register long r3 __asm__(\"r3\") = a;\n"
             "  __asm__ volatile(\"sc\" : \"+r\"(r3) : \"r\"(r0) : \"memory\", \"cr0\");\n"
             "  return r3;\n"
             "}\n"
             "void _start(void) { sc1(1, late(early(20))); }\n");
  write_file(
      dir / "more.c",
      "__attribute__((noinline)) int early(int x) { return x + 1; }\n"
      "__attribute__((section(\".text.unlikely\"), noinline)) int late(int x) { return 2 * x; }\n");
  const std::vector<std::string> flags{"-O1", "-fno-pic", "-ffreestanding", "-funwind-tables"};
  const fs::path start = compile(dir / "start.c", "powerpc-linux-gnu", flags);
  const fs::path more = compile(dir / "more.c", "powerpc-linux-gnu", flags);
  CommandResult link =
      run_qv({"--eh-frame-hdr", "-o", "prog", start.string(), more.string()}, dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(run_ppc(dir / "prog").status, 42);

  const std::map<std::string, Section> sections = read_sections(dir / "prog");
  ASSERT_TRUE(sections.count(".eh_frame_hdr") && sections.count(".eh_frame"));
  const Section &hdr = sections.at(".eh_frame_hdr");
  const Section &frame = sections.at(".eh_frame");
  const std::map<uint32_t, uint32_t> fdes = dwarfdump_fdes(dir / "prog");
  ASSERT_EQ(fdes.size(), 3u);
  std::vector<uint32_t> in_frame_order;
  for (const auto &[offset, pc] : fdes) in_frame_order.push_back(pc);
  ASSERT_FALSE(std::is_sorted(in_frame_order.begin(), in_frame_order.end()));

  // Version 1; the frame pointer PC-relative signed 4 bytes; the count
  // unsigned 4 bytes; the table relative to the header, signed 4 bytes.
  ASSERT_EQ(hdr.bytes.size(), 12 + 8 * fdes.size());
  EXPECT_EQ(hdr.bytes.substr(0, 4), std::string("\x01\x1b\x03\x3b", 4));
  EXPECT_EQ(be32(hdr.bytes, 4), frame.address - (hdr.address + 4));
  EXPECT_EQ(be32(hdr.bytes, 8), fdes.size());
  uint32_t previous = 0;
  for (size_t i = 0; i < fdes.size(); ++i) {
    SCOPED_TRACE(i);
    const uint32_t location = hdr.address + be32(hdr.bytes, 12 + 8 * i);
    const uint32_t fde = hdr.address + be32(hdr.bytes, 16 + 8 * i);
    EXPECT_GT(location, previous);
    previous = location;
    ASSERT_TRUE(fdes.count(fde - frame.address)) << std::hex << fde;
    EXPECT_EQ(fdes.at(fde - frame.address), location);
  }
}

// Inputs' `.eh_frame` sections placed in another order than the inputs:
// an FDE counts back to its CIE, so the CIE its input shares must come
// before it in the output. Both orders give one CIE, placed first.
TEST(UnwindTables, ReorderedFramesShareTheCiePlacedFirst) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-dwarfdump-19");
  REQUIRE_TOOL("llvm-readelf-19");
  REQUIRE_TOOL("qemu-ppc");
  TempDir dir;
  const auto [a, b] = two_units(dir);
  for (const char *frames : {"KEEP(*b.o(.eh_frame)) KEEP(*(.eh_frame))", "KEEP(*(.eh_frame))"}) {
    SCOPED_TRACE(frames);
    write_file(dir / "s.ld", std::string("ENTRY(_start)\nSECTIONS {\n"
                                         "  .text 0x10000000 : { *(.text .text.*) }\n"
                                         "  .eh_frame : { ") +
                                 frames + " }\n}\n");
    CommandResult link =
        run_qv({"-T", "s.ld", "-o", "prog", a.string(), b.string()}, dir.path());
    ASSERT_EQ(link.status, 0) << link.err;
    EXPECT_EQ(run_ppc(dir / "prog").status, 42);
    CommandResult dump = run({"llvm-dwarfdump-19", "--eh-frame", (dir / "prog").string()});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.err, "");
    EXPECT_EQ(count_of(dump.out, " CIE\n"), 1u) << dump.out;
    EXPECT_NE(dump.out.find("00000000 00000010 00000000 CIE\n"), std::string::npos) << dump.out;
    EXPECT_EQ(count_of(dump.out, " FDE cie=00000000 "), 3u) << dump.out;
    CommandResult all = run({"llvm-readelf-19", "--all", (dir / "prog").string()});
    EXPECT_EQ(all.status, 0) << all.err;
  }
}

// A hand-written `.eh_frame` of one function whose CIE carries the given
// initial instructions after a DW_CFA_def_cfa r1, 0.
std::string frame_source(const std::string &function, const std::string &instructions) {
  return "  .section .text." + function + ",\"ax\",@progbits\n  .globl " + function + "\n" +
         function +
         ":\n  blr\n"
         "  .section .eh_frame,\"a\",@progbits\n"
         "cie:\n  .long cie_end - cie_start\ncie_start:\n"
         "  .long 0\n  .byte 1\n  .asciz \"zR\"\n  .uleb128 4\n  .sleb128 -4\n  .byte 65\n"
         "  .uleb128 1\n  .byte 0x1b\n  .byte 0x0c, 1, 0\n" +
         instructions +
         "  .balign 4\ncie_end:\n"
         "  .long fde_end - fde_start\nfde_start:\n"
         "  .long fde_start - cie\n  .long " +
         function +
         " - .\n  .long 4\n  .uleb128 0\n"
         "  .balign 4\nfde_end:\n";
}

TEST(UnwindTables, CiesMergeOnlyWhenAllTheirInstructionsAreEqual) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-dwarfdump-19");
  REQUIRE_TOOL("qemu-ppc");
  TempDir dir;
  // Thirty DW_CFA_undefined instructions (60 bytes). `same` repeats the
  // first CIE exactly; `late` differs only in its last instruction, past
  // the 50th byte; `longer` has 128 more instructions (256 more bytes), so
  // its length agrees with the first modulo 256.
  auto undefined = [](int count, int last_register) {
    std::string text = "  .rept " + std::to_string(count - 1) + "\n  .byte 0x07, 30\n  .endr\n";
    return text + "  .byte 0x07, " + std::to_string(last_register) + "\n";
  };
  const struct {
    const char *name;
    std::string instructions;
  } units[] = {{"first", undefined(30, 30)},
               {"same", undefined(30, 30)},
               {"late", undefined(30, 31)},
               {"longer", undefined(158, 30)}};
  std::vector<std::string> args = {"--eh-frame-hdr", "-o", "prog"};
  std::string calls;
  for (const auto &u : units) {
    write_file(dir / (std::string(u.name) + ".s"), frame_source(u.name, u.instructions));
    args.push_back(compile(dir / (std::string(u.name) + ".s"), "powerpc-linux-gnu").string());
    calls += std::string("  ") + u.name + "();\n";
  }
  write_file(dir / "start.c",
             "void first(void), same(void), late(void), longer(void);\n"
             "void _start(void) {\n" +
                 calls +
                 "  register long r0 __asm__(\"r0\") = 1;\n"
                 "  register long r3 __asm__(\"r3\") = 42;\n"
                 "  __asm__ volatile(\"sc\" : : \"r\"(r0), \"r\"(r3));\n"
                 "  for (;;) {}\n}\n");
  args.push_back(
      compile(dir / "start.c", "powerpc-linux-gnu", {"-O1", "-fno-pic", "-ffreestanding"})
          .string());
  CommandResult link = run_qv(args, dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(run_ppc(dir / "prog").status, 42);

  CommandResult frames = run({"llvm-dwarfdump-19", "--eh-frame", (dir / "prog").string()});
  ASSERT_EQ(frames.status, 0) << frames.err;
  EXPECT_EQ(count_of(frames.out, " CIE\n"), 3u) << frames.out;
  EXPECT_EQ(count_of(frames.out, " FDE cie="), 4u) << frames.out;
  // The FDEs of `first` and `same` share a CIE; the others have their own.
  std::map<std::string, int> users;
  static const std::regex fde(R"( FDE cie=([0-9a-f]+) )");
  for (auto it = std::sregex_iterator(frames.out.begin(), frames.out.end(), fde);
       it != std::sregex_iterator(); ++it)
    ++users[(*it)[1]];
  std::multiset<int> shares;
  for (const auto &[cie, n] : users) shares.insert(n);
  EXPECT_EQ(shares, (std::multiset<int>{1, 1, 2})) << frames.out;
}

// Frames with absolute code addresses in a shared library: a CIE whose 'R'
// encoding is absolute gets it PC-relative, a CIE without augmentation gets
// "zR" with a PC-relative encoding, and the addresses are written relative,
// so no dynamic relocation is left pointing into `.eh_frame`.
TEST(UnwindTables, SharedLibraryFramesBecomePcRelative) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-dwarfdump-19");
  REQUIRE_TOOL("llvm-readelf-19");
  TempDir dir;
  write_file(dir / "abs.s",
             "  .section .text.fa,\"ax\",@progbits\n  .globl fa\nfa:\n  blr\n"
             "  .section .text.fb,\"ax\",@progbits\n  .globl fb\nfb:\n  nop\n  blr\n"
             "  .section .eh_frame,\"a\",@progbits\n"
             "cie1:\n  .long cie1_end - cie1_start\ncie1_start:\n  .long 0\n  .byte 1\n"
             "  .asciz \"zR\"\n  .uleb128 4\n  .sleb128 -4\n  .byte 65\n  .uleb128 1\n"
             "  .byte 0x00\n  .byte 0x0c, 1, 0\n  .balign 4\ncie1_end:\n"
             "fde1:\n  .long fde1_end - fde1_start\nfde1_start:\n  .long fde1_start - cie1\n"
             "  .long fa\n  .long 4\n  .uleb128 0\n  .balign 4\nfde1_end:\n"
             "cie2:\n  .long cie2_end - cie2_start\ncie2_start:\n  .long 0\n  .byte 1\n"
             "  .asciz \"\"\n  .uleb128 4\n  .sleb128 -4\n  .byte 65\n"
             "  .byte 0x0c, 1, 0\n  .balign 4\ncie2_end:\n"
             "fde2:\n  .long fde2_end - fde2_start\nfde2_start:\n  .long fde2_start - cie2\n"
             "  .long fb\n  .long 8\n  .balign 4\nfde2_end:\n");
  const fs::path object = compile(dir / "abs.s", "powerpc-linux-gnu");
  CommandResult link = run_qv(
      {"-m", "elf32ppclinux", "-shared", "--eh-frame-hdr", "-o", "libabs.so", object.string()},
      dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  const fs::path library = dir / "libabs.so";

  CommandResult frames = run({"llvm-dwarfdump-19", "--eh-frame", library.string()});
  ASSERT_EQ(frames.status, 0) << frames.err;
  EXPECT_EQ(count_of(frames.out, "Augmentation:          \"zR\"\n"), 2u) << frames.out;
  EXPECT_EQ(count_of(frames.out, "Augmentation data:     1B\n"), 2u) << frames.out;
  CommandResult symbols = run({"llvm-nm-19", library.string()});
  std::vector<uint32_t> starts;
  for (const auto &[offset, pc] : dwarfdump_fdes(library)) {
    starts.push_back(pc);
    char line[32];
    std::snprintf(line, sizeof line, "%08x T f", pc);
    EXPECT_NE(symbols.out.find(line), std::string::npos) << symbols.out << std::hex << pc;
  }
  EXPECT_EQ(starts.size(), 2u);

  const std::map<std::string, Section> sections = read_sections(library);
  ASSERT_TRUE(sections.count(".eh_frame"));
  const Section &frame = sections.at(".eh_frame");
  CommandResult relocs = run({"llvm-readelf-19", "-r", library.string()});
  static const std::regex reloc(R"((?:^|\n)([0-9a-f]{8})  [0-9a-f]{8} R_PPC_)");
  for (auto it = std::sregex_iterator(relocs.out.begin(), relocs.out.end(), reloc);
       it != std::sregex_iterator(); ++it) {
    const uint32_t at = std::stoul((*it)[1], nullptr, 16);
    EXPECT_FALSE(at >= frame.address && at < frame.address + frame.bytes.size()) << relocs.out;
  }
  CommandResult header = run({"llvm-readelf-19", "-u", library.string()});
  EXPECT_NE(header.out.find("fde_count: 2\n"), std::string::npos) << header.out;
}

// A CIE of an unknown version: the link still succeeds, with a message,
// the input's frames copied as they are and a header without a table.
TEST(UnwindTables, MalformedFramesLeaveTheHeaderWithoutATable) {
  REQUIRE_TOOL("clang-19");
  TempDir dir;
  write_file(dir / "bad.s",
             "  .text\n  .globl _start\n_start:\n  blr\n"
             "  .section .eh_frame,\"a\",@progbits\n"
             "  .long 12\n  .long 0\n  .byte 7\n  .asciz \"zR\"\n  .byte 4, 0x7c, 65, 0, 0, 0\n"
             "  .long 16\n  .long 20\n  .long _start - .\n  .long 4\n  .long 0\n");
  const fs::path object = compile(dir / "bad.s", "powerpc-linux-gnu");
  CommandResult link = run_qv({"--eh-frame-hdr", "-o", "prog", object.string()}, dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_NE(link.err.find(": error in " + object.string() +
                          "(.eh_frame); no .eh_frame_hdr table will be created.\n"),
            std::string::npos)
      << link.err;
  const std::map<std::string, Section> sections = read_sections(dir / "prog");
  ASSERT_TRUE(sections.count(".eh_frame_hdr") && sections.count(".eh_frame"));
  const Section &hdr = sections.at(".eh_frame_hdr");
  const Section &frame = sections.at(".eh_frame");
  ASSERT_EQ(hdr.bytes.size(), 8u);
  EXPECT_EQ(hdr.bytes.substr(0, 4), std::string("\x01\x1b\xff\xff", 4));
  EXPECT_EQ(be32(hdr.bytes, 4), frame.address - (hdr.address + 4));
  EXPECT_EQ(frame.bytes.size(), 38u);  // all of the input section
}

}  // namespace

namespace {

// The address range of the first FDE whose code starts at `start`, read
// from llvm-dwarfdump's listing ("pc=START...END"); {0, 0} when none.
std::pair<uint32_t, uint32_t> fde_range_at(const std::string &listing, uint32_t start) {
  static const std::regex fde(R"(FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+))");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), fde);
       it != std::sregex_iterator(); ++it)
    if (std::stoul((*it)[1], nullptr, 16) == start)
      return {start, static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16))};
  return {0, 0};
}

uint32_t symbol_value(const fs::path &file, const std::string &name) {
  CommandResult nm = run({"llvm-nm-19", file.string()});
  static const std::regex line(R"(([0-9a-f]+) \S (\S+))");
  for (auto it = std::sregex_iterator(nm.out.begin(), nm.out.end(), line);
       it != std::sregex_iterator(); ++it)
    if ((*it)[2] == name) return static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16));
  return 0;
}

}  // namespace

// With the secure PLT the linker's glink stubs get an FDE of their own (in
// a shared library with the instructions that follow the resolver's use
// of r0); a C++ exception thrown in a library function that the program
// calls through the PLT is still caught.
TEST(UnwindTables, GlinkStubsHaveTheirOwnFrame) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("qemu-ppc");
  REQUIRE_TOOL("llvm-dwarfdump-19");
  REQUIRE_TOOL("llvm-nm-19");
  if (!fs::exists(kPpcSysroot / "lib" / "libc.so.6") || !fs::exists(kPpcGccLib / "libstdc++.so"))
    GTEST_SKIP() << "the shared cross C++ library is not installed";
  TempDir dir;
  write_file(dir / "lib.cc",
             "#include <stdexcept>\n"
             "int thrower(int v) { if (v > 1) throw std::runtime_error(\"boom\"); return v; }\n");
  write_file(dir / "main.cc",
             "#include <cstdio>\n#include <stdexcept>\nint thrower(int v);\n"
             "int main(int argc, char **) {\n"
             "  try { thrower(argc + 5); } catch (const std::exception &e) {\n"
             "    std::printf(\"caught %s\\n\", e.what()); return 3; }\n"
             "  return 0;\n}\n");
  const fs::path lib = compile(dir / "lib.cc", "powerpc-linux-gnu", {"-O1", "-fPIC", "-msecure-plt"});
  const fs::path main = compile(dir / "main.cc", "powerpc-linux-gnu", {"-O1", "-msecure-plt"});
  const std::string sysroot = "--sysroot=" + kPpcSysroot.string();
  const std::string libdir = (kPpcSysroot / "lib").string(), gcc = kPpcGccLib.string();
  const std::vector<std::string> libraries{"-L" + libdir, "-L" + gcc, "-lstdc++", "-lm",
                                           "-lc", "-lgcc_s", "-lgcc"};
  std::vector<std::string> shared{sysroot, "--eh-frame-hdr", "--emit-stub-syms", "-shared",
                                  "-o", (dir / "libt.so").string(), libdir + "/crti.o",
                                  gcc + "/crtbeginS.o", lib.string()};
  shared.insert(shared.end(), libraries.begin(), libraries.end());
  shared.insert(shared.end(), {gcc + "/crtendS.o", libdir + "/crtn.o"});
  CommandResult link = run_qv(shared);
  ASSERT_EQ(link.status, 0) << link.err;
  std::vector<std::string> program{sysroot, "--eh-frame-hdr", "--emit-stub-syms",
                                   "-dynamic-linker", "/lib/ld.so.1", "-o",
                                   (dir / "prog").string(), libdir + "/crt1.o",
                                   libdir + "/crti.o", gcc + "/crtbegin.o", main.string(),
                                   (dir / "libt.so").string()};
  program.insert(program.end(), libraries.begin(), libraries.end());
  program.insert(program.end(), {gcc + "/crtend.o", libdir + "/crtn.o"});
  link = run_qv(program);
  ASSERT_EQ(link.status, 0) << link.err;
  CommandResult r = run({"qemu-ppc", "-L", kPpcSysroot.string(), "-E",
                         "LD_LIBRARY_PATH=" + dir.path().string(), (dir / "prog").string()});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "caught boom\n");

  for (const char *file : {"prog", "libt.so"}) {
    SCOPED_TRACE(file);
    const fs::path path = dir / file;
    // The stubs run from the first call stub up to the end of the resolver.
    const uint32_t resolver = symbol_value(path, "__glink_PLTresolve");
    ASSERT_NE(resolver, 0u);
    CommandResult frames = run({"llvm-dwarfdump-19", "--eh-frame", path.string()});
    ASSERT_EQ(frames.status, 0) << frames.err;
    std::pair<uint32_t, uint32_t> range{0, 0};
    static const std::regex fde(R"(pc=([0-9a-f]+)\.\.\.([0-9a-f]+))");
    for (auto it = std::sregex_iterator(frames.out.begin(), frames.out.end(), fde);
         it != std::sregex_iterator(); ++it)
      if (std::stoul((*it)[2], nullptr, 16) == resolver + 64)
        range = fde_range_at(frames.out, static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)));
    ASSERT_NE(range.second, 0u) << frames.out;
    EXPECT_LT(range.first, resolver);
    // In the library the frame says where the return address is kept.
    const bool pic = std::string(file) == "libt.so";
    EXPECT_EQ(frames.out.find("DW_CFA_register: LR R0") != std::string::npos, pic) << frames.out;
    // The search table lists the stubs' frame with the others.
    CommandResult table = run({"llvm-readelf-19", "-u", path.string()});
    EXPECT_NE(table.out.find("fde_count: " + std::to_string(count_of(frames.out, " FDE "))),
              std::string::npos)
        << table.out;
  }
}

// Compact unwind entries are scanned once the inputs are open and sized by
// the discard edits; this target defines no compact header encoding, so
// the link refuses them cleanly and leaves no output behind.
TEST(UnwindTables, CompactEntriesAreRefusedWithoutAHeaderEncoding) {
  REQUIRE_TOOL("clang-19");
  TempDir dir;
  write_file(dir / "ce.s",
             ".text\n.globl _start\n_start:\n li 0, 1\n li 3, 42\n sc\n"
             ".section .eh_frame_entry,\"a\"\n.long _start\n.long 0\n");
  const fs::path object = compile(dir / "ce.s", "powerpc-unknown-eabi");
  // The entries ask for the compact header whether or not it was asked for.
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{"--eh-frame-hdr"}, std::vector<std::string>{}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-o", "prog", object.string()});
    CommandResult link = run_qv(args, dir.path());
    EXPECT_EQ(link.status, 1);
    EXPECT_NE(link.err.find("final link failed: Bad value"), std::string::npos) << link.err;
    EXPECT_FALSE(fs::exists(dir / "prog"));
  }
}

// Compact entries and DWARF frames may not meet in one link, whatever the
// entry sections are called; entries in a discarded copy of a group do not
// count, nor does a frame section of no more than 8 bytes.
TEST(UnwindTables, CompactEntriesAndDwarfFramesDoNotMix) {
  REQUIRE_TOOL("clang-19");
  TempDir dir;
  const std::string f_group = ".section .text.f,\"axG\",@progbits,f,comdat\n.globl f\nf:\n";
  write_file(dir / "dwarf.s",
             ".text\n.globl _start\n_start:\n.cfi_startproc\n bl f\n li 0, 1\n sc\n"
             ".cfi_endproc\n" +
                 f_group + " blr\n");
  write_file(dir / "entries.s",
             ".section .text.g,\"ax\"\n.globl g\ng:\n blr\n"
             ".section .eh_frame_entry.g,\"a\"\n.long g\n.long 0\n");
  write_file(dir / "copy.s", f_group + " blr\n"
                             ".section .eh_frame_entry.f,\"aG\",@progbits,f,comdat\n"
                             ".long f\n.long 0\n");
  write_file(dir / "short.s", ".section .eh_frame,\"a\"\n.long 0\n.long 0\n");
  std::map<std::string, fs::path> objects;
  for (const char *name : {"dwarf", "entries", "copy", "short"})
    objects[name] = compile(dir / (std::string(name) + ".s"), "powerpc-unknown-eabi");
  const struct {
    std::vector<std::string> inputs;
    const char *message;  // null: the link succeeds
  } cases[] = {
      {{"dwarf", "entries"},
       "compact frame descriptions incompatible with DWARF2 .eh_frame from dwarf.o\n"},
      {{"entries", "dwarf"},
       "compact frame descriptions incompatible with DWARF2 .eh_frame from dwarf.o\n"},
      {{"dwarf", "copy"}, nullptr},
      {{"short", "dwarf", "copy"}, nullptr},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"--eh-frame-hdr", "-o", "prog"};
    for (const std::string &input : c.inputs) args.push_back(objects[input].filename().string());
    SCOPED_TRACE(testing::PrintToString(args));
    CommandResult link = run_qv(args, dir.path());
    if (c.message == nullptr) {
      EXPECT_EQ(link.status, 0) << link.err;
      EXPECT_TRUE(fs::exists(dir / "prog"));
    } else {
      EXPECT_EQ(link.status, 1);
      EXPECT_NE(link.err.find(c.message), std::string::npos) << link.err;
      EXPECT_FALSE(fs::exists(dir / "prog"));
    }
    fs::remove(dir / "prog");
  }
}

// The compact entries must follow their header in its output section and
// be all it holds; a script that places them otherwise fails the link with
// the reason, before anything is written.
TEST(UnwindTables, CompactEntriesOutsideTheirHeaderFailTheLink) {
  REQUIRE_TOOL("clang-19");
  TempDir dir;
  write_file(dir / "a.s",
             ".text\n.globl _start\n_start:\n bl f\n li 0, 1\n sc\n"
             ".section .eh_frame_entry,\"a\"\n.long _start\n.long 0\n");
  write_file(dir / "b.s",
             ".section .text.f,\"ax\"\n.globl f\nf:\n blr\n"
             ".section .eh_frame_entry,\"a\"\n.long f\n.long 0\n");
  const fs::path a = compile(dir / "a.s", "powerpc-unknown-eabi");
  const fs::path b = compile(dir / "b.s", "powerpc-unknown-eabi");
  const struct {
    const char *placement;
    const char *message;
  } cases[] = {
      {".eh_frame_hdr : { *(.eh_frame_hdr) *a.o(.eh_frame_entry) }\n"
       "  .other : { *(.eh_frame_entry) }",
       "Invalid output section for .eh_frame_entry: .other\n"},
      {".eh_frame_hdr : { *(.eh_frame_hdr) *(.eh_frame_entry) LONG(0) }",
       "Invalid contents in .eh_frame_hdr section\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.placement);
    write_file(dir / "s.ld", std::string("SECTIONS {\n  .text 0x10000000 : { *(.text .text.*) }\n  ") +
                                 c.placement + "\n}\n");
    CommandResult link = run_qv({"-T", "s.ld", "-o", "prog", a.string(), b.string()}, dir.path());
    EXPECT_EQ(link.status, 1);
    EXPECT_NE(link.err.find(c.message), std::string::npos) << link.err;
    EXPECT_FALSE(fs::exists(dir / "prog"));
  }
}

// The glink frame of a little-endian library: its CIE merges with the
// input's, and the FDE still covers the stubs and the resolver.
TEST(UnwindTables, GlinkFrameOfALittleEndianLibrary) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-dwarfdump-19");
  REQUIRE_TOOL("llvm-nm-19");
  TempDir dir;
  write_file(dir / "le.c", "int ext(int);\nint f(int x) { return ext(x) + 1; }\n");
  const fs::path object =
      compile(dir / "le.c", "powerpcle-linux-gnu", {"-O1", "-fPIC", "-msecure-plt"});
  CommandResult link = run_qv({"-m", "elf32lppclinux", "-shared", "--emit-stub-syms", "-o",
                               "le.so", object.string()},
                              dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  const uint32_t resolver = symbol_value(dir / "le.so", "__glink_PLTresolve");
  ASSERT_NE(resolver, 0u);
  CommandResult frames = run({"llvm-dwarfdump-19", "--eh-frame", (dir / "le.so").string()});
  ASSERT_EQ(frames.status, 0) << frames.err;
  EXPECT_EQ(count_of(frames.out, " CIE"), 1u) << frames.out;
  char end[32];
  snprintf(end, sizeof end, "...%08x", resolver + 64);
  EXPECT_NE(frames.out.find(end), std::string::npos) << frames.out;
  EXPECT_NE(frames.out.find("DW_CFA_register: LR R0"), std::string::npos) << frames.out;
}
