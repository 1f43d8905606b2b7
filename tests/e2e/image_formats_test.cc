// Links written as Intel hex, S-records, Tektronix hex, Verilog and ppcboot
// images, and such images read back as inputs: against llvm-objcopy's
// images of qv's own ELF output and against srec_cat's reading of them;
// corrupt hex inputs end the link with the file and line named.
#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

// A program with code, read-only data and initialised data; the data is
// loaded in ROM after a gap and copied to RAM.
constexpr char kProgram[] = R"(
int counter = 5;
const char message[] = "hello, image";
int add(int a, int b) { return a + b + counter; }
void _start(void) { counter = add(1, 2); for (;;); }
)";

// ROM starts 16 bytes below 0x20000, so the code runs over a 64 KiB boundary and the record
// formats have to switch address base. .data runs at 0x20000000 but is loaded in ROM, which makes
// run and load addresses differ. .rom2 begins 0x40 bytes after the end of .data's load image, so
// each format also has to represent a hole.
constexpr char kScript[] = R"(
MEMORY { ROM : ORIGIN = 0x1fff0, LENGTH = 0x10000  RAM : ORIGIN = 0x20000000, LENGTH = 0x1000 }
SECTIONS {
  .text : { *(.text*) } > ROM
  .rodata : { *(.rodata*) } > ROM
  .data : ALIGN(0x100) { *(.data*) *(.sdata*) } > RAM AT> ROM
  /* the next image in ROM, after a gap */
  .rom2 (LOADADDR(.data) + SIZEOF(.data) + 0x40) : AT(LOADADDR(.data) + SIZEOF(.data) + 0x40) { LONG(0x11223344) } > ROM
  .bss : { *(.bss*) *(.sbss*) } > RAM
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) }
}
)";

// Same layout without load addresses, for the formats that place bytes by
// their virtual address.
constexpr char kFlatScript[] = R"(
SECTIONS {
  .text 0x1000 : { *(.text*) }
  .rodata : { *(.rodata*) }
  .data 0x2000 : { *(.data*) *(.sdata*) }
  .bss : { *(.bss*) *(.sbss*) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) }
}
)";

// Commands run with dir_ as their working directory, so tests pass bare file names and read the
// results back through file(). The scripts and the source are written before each test, and a test
// adds its own inputs beside them.
class ImageFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "prog.c", kProgram);
    write_file(dir_ / "img.ld", kScript);
    write_file(dir_ / "flat.ld", kFlatScript);
  }

  // Returns the bare name because qv() and tool() resolve names inside dir_. The triple is part of
  // the name, so objects for both byte orders can exist side by side in one test.
  std::string object(const std::string &triple) {
    const std::string name = triple + ".o";
    compile(dir_ / "prog.c", triple, {"-O1", "-ffreestanding", "-o", (dir_ / name).string()});
    return name;
  }

  CommandResult qv(const std::vector<std::string> &args) { return run_qv(args, dir_.path()); }
  CommandResult tool(const std::vector<std::string> &args) { return run(args, dir_.path()); }
  std::string file(const std::string &name) { return read_file(dir_ / name); }
  bool exists(const std::string &name) { return fs::exists(dir_ / name); }

  TempDir dir_;
};

// Drops the S0 header record, which carries the output's own file name.
std::string without_header(const std::string &srec) {
  // With no newline, find gives npos and adding 1 wraps to 0, so the text comes back whole.
  return srec.substr(srec.find('\n') + 1);
}

// Each format is checked twice: against objcopy's conversion of the ELF link, and by decoding it
// to raw bytes. In the Intel hex record looked for below, the segment value 0x1000 stands for base
// 0x10000, and the checksum is the negated byte sum: 02+00+00+02+10+00 is 0x14, giving EC.
TEST_F(ImageFormats, IntelHexAndSRecordsMatchObjcopyAndReadBack) {
  REQUIRE_TOOL("llvm-objcopy-19");
  REQUIRE_TOOL("srec_cat");
  for (const std::string triple : {"powerpc-linux-gnu", "powerpcle-linux-gnu"}) {
    SCOPED_TRACE(triple);
    const std::string input = object(triple);
    const std::string emulation = triple == "powerpc-linux-gnu" ? "elf32ppc" : "elf32lppc";
    const std::vector<std::string> base = {"-m", emulation, "-T", "img.ld", input};
    // An empty format leaves out --oformat and yields the ELF file. That link has to come first,
    // since objcopy makes both reference files from it.
    auto link = [&](const std::string &format, const std::string &out) {
      std::vector<std::string> args = base;
      if (!format.empty()) args.insert(args.end(), {"--oformat", format});
      args.insert(args.end(), {"-o", out});
      const CommandResult r = qv(args);
      EXPECT_EQ(r.status, 0) << r.err;
    };
    link("", "prog.elf");
    link("binary", "prog.bin");
    link("ihex", "prog.hex");
    link("srec", "prog.srec");
    ASSERT_EQ(tool({"llvm-objcopy-19", "-O", "ihex", "prog.elf", "ref.hex"}).status, 0);
    ASSERT_EQ(tool({"llvm-objcopy-19", "-O", "srec", "prog.elf", "ref.srec"}).status, 0);
    EXPECT_EQ(file("prog.hex"), file("ref.hex"));
    EXPECT_EQ(without_header(file("prog.srec")), without_header(file("ref.srec")));
    // The text crosses a 64 KiB boundary, so the load addresses need 24 bits.
    EXPECT_TRUE(contains(file("prog.hex"), ":020000021000EC"));
    EXPECT_TRUE(file("prog.srec").starts_with("S0"));
    // S2 records carry 24-bit addresses and S8 is the terminator that goes with them. 16-bit S1
    // records could not reach 0x1fff0.
    EXPECT_TRUE(contains(file("prog.srec"), "\nS2"));
    EXPECT_TRUE(contains(file("prog.srec"), "\nS8"));

    // srec_cat reads both back to the flat image from the lowest address.
    for (const auto &[name, flag] : {std::pair{"prog.hex", "-Intel"}, {"prog.srec", "-Motorola"}}) {
      // The offset moves the lowest load address to 0. Without it srec_cat would write the binary
      // from address 0, with 0x1fff0 bytes of padding that prog.bin does not have.
      const CommandResult r = tool({"srec_cat", name, flag, "-offset", "-0x1fff0", "-o",
                                    "back.bin", "-binary"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(file("back.bin") == file("prog.bin")) << name;
    }
  }
}

TEST_F(ImageFormats, HexInputsGiveSectionsOfTheSourceBytes) {
  REQUIRE_TOOL("srec_cat");
  std::string bytes;
  // The step 37 is odd, so the sequence (11, 48, 85 and so on) runs through all 256 byte values
  // before it repeats. Neighbouring bytes differ, and a lost or shifted record changes the
  // comparison.
  for (int i = 0; i < 700; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xff);
  write_file(dir_ / "src.bin", bytes);
  // The hex readers name the section they make .sec1, and the script must ask for that name. It is
  // placed at the address the records themselves carry.
  write_file(dir_ / "in.ld", "SECTIONS { .data 0x12340 : { *(.sec1) } }\n");
  const struct {
    const char *flag, *name, *format;
  } cases[] = {{"-Intel", "in.hex", "ihex"}, {"-Motorola", "in.srec", "srec"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    ASSERT_EQ(tool({"srec_cat", "src.bin", "-binary", "-offset", "0x12340", "-o", c.name, c.flag})
                  .status,
              0);
    // Hex files name no architecture, hence --accept-unknown-input-arch. The raw output starts at
    // its lowest section, so out.bin should equal the source with no padding for 0x12340.
    const CommandResult r = qv({"--accept-unknown-input-arch", "-b", c.format, c.name, "-T",
                                "in.ld", "--oformat", "binary", "-o", "out.bin", "-Map", "out.map"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file("out.bin") == bytes);
    // 0x2bc is 700, the full source length, so the records were joined into a single section.
    EXPECT_TRUE(contains(file("out.map"), ".sec1          0x00012340      0x2bc " + std::string(c.name)));
  }
}

TEST_F(ImageFormats, TektronixHexKeepsBytesAndSymbols) {
  REQUIRE_TOOL("srec_cat");
  const std::string input = object("powerpc-linux-gnu");
  CommandResult r = qv({"-T", "flat.ld", input, "--oformat", "tekhex", "-o", "prog.tek"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = qv({"-T", "flat.ld", input, "--oformat", "binary", "-o", "prog.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = file("prog.tek");
  // The termination record checks by hand: 07 counts the characters after '%', 8 is the record
  // type, and the checksum 10 is the hex sum of the other digits, 0+7+8+1+0 = 16. The last two
  // digits give a one-digit address, 0.
  EXPECT_TRUE(text.ends_with("%0781010\n"));
  // srec_cat takes data records only: drop the section and symbol records.
  std::string data_only;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at) + 1;
    // The type digit follows '%' and the two length digits, so it is at offset 3. Type 3 holds
    // sections and symbols; data and termination records are kept.
    if (text.compare(at + 3, 1, "3") != 0) data_only += text.substr(at, end - at);
    at = end;
  }
  write_file(dir_ / "data.tek", data_only);
  const std::string image = file("prog.bin");
  // The crop's upper bound is exclusive: .text starts at 0x1000, so an image of 0x1004 bytes gives
  // 0x2004.
  const std::string top = "0x" + [&] {
    char t[16];
    snprintf(t, sizeof t, "%zx", 0x1000 + image.size());
    return std::string(t);
  }();
  // srec_cat applies its filters from left to right, so the crop sees the original addresses and
  // the offset then moves 0x1000 to 0.
  r = tool({"srec_cat", "data.tek", "-Tektronix_Extended", "-crop", "0x1000", top, "-offset",
            "-0x1000", "-o", "back.bin", "-binary"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file("back.bin") == image);

  // Read back as an input, its symbols land where the ELF link put them.
  REQUIRE_TOOL("llvm-nm-19");
  // The ELF link supplies the reference addresses. The Tektronix file is then linked with the same
  // script, so its sections should return to the same places.
  r = qv({"-T", "flat.ld", input, "-o", "prog.elf"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = qv({"--accept-unknown-input-arch", "-b", "tekhex", "prog.tek", "-T", "flat.ld", "-o",
          "again.elf", "-Map", "again.map"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string map = file("again.map");
  const std::string symbols = tool({"llvm-nm-19", "prog.elf"}).out;
  for (const std::string name : {"add", "_start", "message", "counter"}) {
    const size_t at = symbols.find(" " + name + "\n");
    ASSERT_NE(at, std::string::npos) << symbols;
    // An nm line reads "00001000 T name". The match begins at the blank before the name, and the
    // 10 characters before it are eight digits, a blank and the type letter. The blank and newline
    // in the search keep a name from matching inside a longer one.
    const std::string address = symbols.substr(at - 10, 8);
    EXPECT_TRUE(contains(map, "0x" + address + "                " + name)) << name << map;
  }
}

TEST_F(ImageFormats, VerilogLinesHoldTheLoadedBytes) {
  const std::string input = object("powerpc-linux-gnu");
  CommandResult r = qv({"-T", "img.ld", input, "--oformat", "verilog", "-o", "prog.v"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = qv({"-T", "img.ld", input, "-o", "prog.elf"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Rebuild the image from the lines: '@' addresses, then up to 16 bytes,
  // each followed by a blank, every line ended by CR LF.
  const std::string text = file("prog.v");
  std::string rebuilt;
  uint32_t lowest = 0, address = 0;
  bool first = true;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    if (line[0] == '@') {
      // '@' and eight hex digits.
      ASSERT_EQ(line.size(), 9u);
      address = static_cast<uint32_t>(std::stoul(line.substr(1), nullptr, 16));
      if (first) lowest = address;
      first = false;
      continue;
    }
    // Each byte takes three characters, two digits and a blank, so a full line of 16 bytes is 48
    // long.
    ASSERT_EQ(line.size() % 3, 0u);
    ASSERT_LE(line.size(), 48u);
    for (size_t i = 0; i < line.size(); i += 3) {
      ASSERT_EQ(line[i + 2], ' ');
      // Upper-casing leaves decimal digits alone, so this fails only for lower-case hex letters.
      ASSERT_EQ(line.substr(i, 2), [&] {
        std::string up = line.substr(i, 2);
        for (char &c : up) c = static_cast<char>(toupper(c));
        return up;
      }());
      const size_t offset = address++ - lowest;
      // A jump in address, such as the one before .rom2, is filled with zeros, as in the raw
      // image. Offsets count from the first '@' address, which must therefore be the lowest.
      if (rebuilt.size() <= offset) rebuilt.resize(offset + 1, '\0');
      rebuilt[offset] = static_cast<char>(std::stoul(line.substr(i, 2), nullptr, 16));
    }
  }
  // The lines carry load addresses. With run addresses, .data would lie near 0x20000000 and the
  // rebuilt image could not match.
  EXPECT_EQ(lowest, 0x1fff0u);
  r = qv({"-T", "img.ld", input, "--oformat", "binary", "-o", "prog.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(rebuilt == file("prog.bin"));
}

TEST_F(ImageFormats, PpcbootImagesInAndOut) {
  // A header: empty code area, the PowerPC boot partition, the boot marker.
  std::string header(1024, '\0');
  // The partition table starts at offset 446, and the type byte is 4 bytes into its first entry.
  header[450] = 0x41;
  header[510] = 0x55;
  header[511] = static_cast<char>(0xAA);
  const std::string payload(3072, 'P');
  write_file(dir_ / "boot.img", header + payload);
  write_file(dir_ / "boot.ld", R"(SECTIONS {
  .text 0x1000 : { *(.data) LONG(_ppcboot_boot_img_end) LONG(_ppcboot_boot_img_size) }
})");
  CommandResult r = qv({"-b", "ppcboot", "boot.img", "-T", "boot.ld", "--oformat", "ppcboot",
                        "-o", "out.img", "-Map", "out.map"});
  ASSERT_EQ(r.status, 0) << r.err;
  // No header on output: the image starts with the lowest section.
  const std::string out = file("out.img");
  ASSERT_EQ(out.size(), 3072u + 8);
  EXPECT_TRUE(out.substr(0, 3072) == payload);
  // Both words are big-endian. The end symbol is 0x1000 + 3072 = 0x1c00, and the size is 3072 =
  // 0xc00. The explicit length 8 is needed because the literal contains zero bytes.
  EXPECT_EQ(out.substr(3072), std::string("\0\0\x1c\0\0\0\x0c\0", 8));
  EXPECT_TRUE(contains(file("out.map"), "_ppcboot_boot_img_start"));

  // One stray byte in the code area and it is not a boot image.
  header[0] = 1;
  write_file(dir_ / "bad.img", header + payload);
  r = qv({"-b", "ppcboot", "bad.img", "-T", "boot.ld", "--oformat", "ppcboot", "-o", "bad.out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("bad.out"));
}

TEST_F(ImageFormats, CorruptHexInputNamesFileAndLine) {
  // Valid lines come before the faulty one, so the reported line number has to be counted. In
  // bad.hex the third record sums to 01+00+02+00+43 = 0x46, so its checksum should be 0xBA (186)
  // but is 0xBB (187). In wrap.hex the base 0xFFFF0000 plus 0xFFFF leaves room for one byte, and
  // the record has two.
  const struct {
    const char *format, *name, *text, *message;
  } cases[] = {
      {"ihex", "bad.hex", ":0100000041BE\r\n:0100010042BC\r\n:0100020043BB\r\n",
       "bad.hex:3: bad checksum in Intel Hex file (expected 186, found 187)"},
      {"ihex", "odd.hex", ":0100000041BE\n:01000100G2BD\n", "odd.hex:2: unexpected character `G'"},
      {"ihex", "cut.hex", ":0100000041BE\n:04000000414243", "cut.hex:2: truncated record"},
      {"ihex", "wrap.hex", ":02000004FFFFFC\n:02FFFF0041427D\n", "wrap.hex:2: data past the end"},
      {"srec", "bad.srec", "S104000041BA\nS104000142FF\n", "bad.srec:2: Bad checksum in S-record file"},
      {"srec", "long.srec", "S104000041BA\nS104000142B877\n", "long.srec:2: Unexpected character `7'"},
      {"symbolsrec", "sym.srec", "$$ m\n  a $1\n  b $zz\n", "sym.srec:3: Unexpected character `z'"},
      {"tekhex", "bad.tek", "%0781010\n%0960011XY\n", "bad.tek:2: bad record in Tektronix hex file"},
  };
  // The script accepts any section name, so a refusal comes from the input and not from placement.
  write_file(dir_ / "any.ld", "SECTIONS { .data 0 : { *(*) } }\n");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / c.name, c.text);
    const CommandResult r = qv({"--accept-unknown-input-arch", "-b", c.format, c.name, "-T",
                                "any.ld", "--oformat", "binary", "-o", "never.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(exists("never.bin"));
  }
  // Recognised without -b, the file is refused with the same message.
  const CommandResult r = qv({"--accept-unknown-input-arch", "bad.hex", "-T", "any.ld", "-o",
                              "never.bin"});
  // This reuses bad.hex, which the loop's first case wrote.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "bad.hex:3: bad checksum in Intel Hex file")) << r.err;
  EXPECT_TRUE(contains(r.err, "bad.hex: file not recognized: Bad value")) << r.err;
  EXPECT_FALSE(exists("never.bin"));
}

TEST_F(ImageFormats, SymbolListingGivesTheLinkedAddresses) {
  REQUIRE_TOOL("llvm-nm-19");
  const std::string input = object("powerpc-linux-gnu");
  CommandResult r = qv({"-T", "img.ld", input, "--oformat", "symbolsrec", "-o", "prog.ssrec"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = qv({"-T", "img.ld", input, "-o", "prog.elf"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = qv({"-T", "img.ld", input, "--oformat", "srec", "-o", "prog.ssrec2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = file("prog.ssrec");
  ASSERT_TRUE(text.starts_with("$$ prog.ssrec\r\n")) << text;
  const std::string symbols = tool({"llvm-nm-19", "prog.elf"}).out;
  // These three live in ROM, where run and load addresses agree, so nm's values can be compared
  // directly. counter is checked separately below.
  for (const std::string name : {"add", "_start", "message"}) {
    const size_t at = symbols.find(" " + name + "\n");
    ASSERT_NE(at, std::string::npos) << symbols;
    std::string value = symbols.substr(at - 10, 8);
    // The listing has no leading zeros: 0001fff0 becomes 1fff0. The bound of size - 1 keeps one
    // digit when the value is all zeros.
    value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));
    EXPECT_TRUE(contains(text, "\r\n  " + name + " $" + value + "\r\n")) << name << text;
  }
  // Symbols are listed at their load addresses: counter where its initial
  // value lies in ROM, not at its place in RAM.
  r = qv({"-T", "img.ld", input, "--oformat", "binary", "-o", "prog.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t at = text.find("  counter $");
  ASSERT_NE(at, std::string::npos);
  // The search text is 11 characters long, so the digits start at at + 11, and stoul stops at the
  // carriage return.
  const size_t load = std::stoul(text.substr(at + 11), nullptr, 16);
  // A smaller value would wrap in the unsigned subtraction below.
  ASSERT_GE(load, 0x1fff0u);
  EXPECT_EQ(file("prog.bin").substr(load - 0x1fff0, 4), std::string("\0\0\0\x05", 4));
  // After the listing, the same records as the plain S-record output.
  const size_t records = text.find("$$ \r\n") + 5;
  EXPECT_EQ(without_header(text.substr(records)), without_header(file("prog.ssrec2")));
}

// NOLOAD sections take their place in memory whatever the output format:
// .bss, .noinit and a stack made by moving dot follow one another in RAM as
// in the ELF link, so the pointers to them in the loaded data, the image
// bytes and the memory-usage table are those of the ELF link.
TEST_F(ImageFormats, NoloadSectionsAreLaidOutAsInTheElfLink) {
  REQUIRE_TOOL("llvm-objcopy-19");
  REQUIRE_TOOL("srec_cat");
  // The initialised pointers hold addresses from .bss, .noinit and the end of the stack, so a
  // misplaced NOLOAD section changes loaded bytes as well as the map.
  write_file(dir_ / "noload.c", R"(
int zeroed[16];
__attribute__((section(".noinit"))) int kept;
extern char __stack_top[];
int *const places[] = {zeroed, &kept};
char *stack_top = __stack_top;
void _start(void) { zeroed[0] = *places[1]; for (;;); }
)");
  write_file(dir_ / "noload.ld", R"(
MEMORY { ROM : ORIGIN = 0x10000, LENGTH = 0x1000  RAM : ORIGIN = 0x20000, LENGTH = 0x1000 }
SECTIONS {
  .text : { *(.text*) } > ROM
  .rodata : { *(.rodata*) } > ROM
  .data : { *(.data*) *(.sdata*) } > RAM AT> ROM
  .bss (NOLOAD) : { *(.bss*) *(.sbss*) } > RAM
  .noinit (NOLOAD) : { *(.noinit) } > RAM
  .stack (NOLOAD) : ALIGN(16) { . += 0x100; } > RAM
  __stack_top = .;
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) }
}
)");
  compile(dir_ / "noload.c", "powerpc-linux-gnu",
          {"-O1", "-fno-pic", "-ffreestanding", "-o", (dir_ / "noload.o").string()});
  // Returns standard output, which holds the usage table. Each link writes a map named after its
  // output, so the ELF map stays available for comparison.
  auto link = [&](const std::vector<std::string> &format, const std::string &out) {
    std::vector<std::string> args = {"-T", "noload.ld", "noload.o", "-o", out, "-Map",
                                     out + ".map", "--print-memory-usage"};
    args.insert(args.end(), format.begin(), format.end());
    const CommandResult r = qv(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string usage = link({}, "prog.elf");
  // RAM is used from 0x20000 to the end of the stack: .bss at 0x2000c plus 0x40, .noinit 4 more to
  // 0x20050, already a multiple of 16, then 0x100 to 0x20150. That is 0x150, or 336 bytes.
  ASSERT_TRUE(contains(usage, "RAM:         336 B")) << usage;
  const std::string elf_map = file("prog.elf.map");
  for (const std::string line :
       {"\n.bss            0x0002000c       0x40 load address 0x00010020\n",
        "\n.noinit         0x0002004c        0x4 load address 0x00010060\n",
        "\n.stack          0x00020050      0x100 load address 0x00010064\n"})
    ASSERT_TRUE(contains(elf_map, line)) << elf_map;
  ASSERT_EQ(tool({"llvm-objcopy-19", "-O", "binary", "prog.elf", "ref.bin"}).status, 0);
  for (const std::string format : {"binary", "ihex", "srec"}) {
    SCOPED_TRACE(format);
    const std::string out = "prog." + format;
    EXPECT_EQ(link({"--oformat", format}, out), usage);
    std::string image = out;
    // The record formats carry absolute addresses, so they are decoded first and shifted down by
    // the ROM origin. The raw image is compared as it is.
    if (format != "binary") {
      image = "back.bin";
      ASSERT_EQ(tool({"srec_cat", out, format == "ihex" ? "-Intel" : "-Motorola", "-offset",
                      "-0x10000", "-o", image, "-binary"})
                    .status,
                0);
    }
    EXPECT_TRUE(file(image) == file("ref.bin"));
    const std::string map = file(out + ".map");
    for (const std::string name : {"\n.bss ", "\n.noinit ", "\n.stack "}) {
      const size_t at = elf_map.find(name);
      // The name begins with the newline before its line, so the search for the line's end starts
      // one character later. Keeping that newline ties the match to the start of a line in the
      // other map.
      const std::string line = elf_map.substr(at, elf_map.find('\n', at + 1) - at);
      EXPECT_TRUE(contains(map, line)) << line << map;
    }
  }
}

}  // namespace
