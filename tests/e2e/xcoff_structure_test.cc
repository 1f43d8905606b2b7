// The structure of XCOFF outputs linked by qv, read by the LLVM tools and
// byte by byte: TOC anchor, descriptors, TOC entries, global-linkage code
// for calls into a shared object, the loader section, collection.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "testkit.h"
#include "xcoff_programs.h"
#include "zem/xcoff_build.h"

namespace {

// The storage class of an external symbol, which other objects can refer to; the hand-made object
// below gives it to `.f`.
constexpr uint8_t C_EXT_CLASS = 2;

namespace fs = std::filesystem;
using testkit::CommandResult;
using xcoff_programs::link_line;
using xcoff_programs::read_image;

// Reads a big-endian word: the bytes 4e 80 00 20 give 0x4e800020. The casts through uint8_t keep a
// byte of 0x80 or more from being sign-extended where char is signed. Nothing checks the range, so
// the caller must make sure that at + 3 lies inside `d`.
uint32_t read32(const std::string &d, size_t at) {
  return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 |
         uint32_t(uint8_t(d[at + 2])) << 8 | uint8_t(d[at + 3]);
}

// Cuts the section out of the file by its file offset, not its address. A missing section fails
// the test but returns an empty string, so the caller goes on running.
std::string section_bytes(const fs::path &file, const std::string &name) {
  const xcoff_programs::Image image = read_image(file);
  const xcoff_programs::Section *s = image.find(name);
  EXPECT_NE(s, nullptr) << name;
  if (s == nullptr) return {};
  return testkit::read_file(file).substr(s->offset, s->size);
}

// The LLVM tools read the whole file without a warning.
void expect_clean_reads(const fs::path &file) {
  // Output and error text are searched together, so the word "warning" in a symbol or path name
  // would fail the check as well.
  for (const std::vector<std::string> &tool :
       {std::vector<std::string>{"llvm-readobj-19", "--all", file.string()},
        std::vector<std::string>{"llvm-objdump-19", "-d", "-r", file.string()}}) {
    const CommandResult r = testkit::run(tool);
    EXPECT_EQ(r.status, 0) << tool[0] << r.err;
    EXPECT_FALSE(testkit::contains(r.out + r.err, "warning")) << tool[0] << r.err;
  }
}

// A shared object exporting the function descriptor `ext` from .data.
std::string shared_object_exporting_ext() {
  using namespace xcoff_build;
  std::string loader;
  // The loader header counts one symbol, no relocations and one import file id of 3 bytes. The id
  // starts at 56: 32 bytes of header and 24 of the single symbol. Adding a symbol means changing
  // both the count and this offset.
  for (uint32_t v : {1u, 1u, 0u, 3u, 1u, 56u, 0u, 0u}) be32(loader, v);
  loader += name8("ext");
  // The value 0x20 and section number 2 place `ext` at the first byte of .data, so they must agree
  // with data.address and the order of the sections below.
  be32(loader, 0x20);
  be16(loader, 2);
  loader += char(0x10 | 1);  // L_EXPORT, XTY_SD
  loader += char(10);        // XMC_DS
  be32(loader, 0);
  be32(loader, 0);
  // The one import file id: its path, file and member names are all empty, leaving just their
  // three terminators.
  loader += std::string(3, '\0');
  Object o;
  o.flags = 0x2000 | 0x2;
  Section text, data, ld;
  text.name = ".text";
  text.data = std::string(0x20, '\0');
  data.name = ".data";
  data.flags = 0x40;
  // .data follows directly on the 0x20 bytes of .text.
  data.address = 0x20;
  data.data = std::string(0x10, '\0');
  ld.name = ".loader";
  ld.flags = 0x1000;
  ld.data = loader;
  o.sections = {text, data, ld};
  return o.bytes();
}

// Gives each test its own directory and a way to compile C for AIX into it. There is no need for
// qemu-ppc, since these tests read the outputs and never run them.
class XcoffStructure : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *tool : {"clang-19", "llvm-readobj-19", "llvm-objdump-19", "llvm-ar-19"})
      if (!testkit::have_tool(tool)) {
        if (std::getenv("CI") != nullptr) FAIL() << "missing tool: " << tool;
        GTEST_SKIP() << "missing tool: " << tool;
      }
  }
  fs::path compile(const std::string &name, const std::string &text,
                   const std::vector<std::string> &flags = {"-O2"}) {
    testkit::write_file(dir_ / name, text);
    return testkit::compile(dir_ / name, "powerpc-ibm-aix", flags);
  }
  testkit::TempDir dir_;
};

// `fp` holds the address of helper's descriptor, which is defined only in the archive, so the link
// has to pull in that member, and b.o alone. The checks then follow the entry from the headers
// into the bytes of .data.
TEST_F(XcoffStructure, ExecutableFromObjectsAndArchive) {
  const fs::path a = compile("a.c", R"(
extern int helper(int);
int counter = 7;
int (*fp)(int) = helper;
const char *msg = "hello";
int main(void) { return fp(counter) + msg[1]; }
)");
  const fs::path b = compile("b.c", "int helper(int x) { return x * 3; }\n");
  const fs::path c = compile("c.c", "int unused_member(int x) { return x; }\n");
  CommandResult r = testkit::run({"llvm-ar-19", "rc", "--format=bigarchive",
                                  (dir_ / "libh.a").string(), b.string(), c.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path out = dir_ / "prog";
  r = testkit::run_qv(link_line({a.string(), (dir_ / "libh.a").string()}, out));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_clean_reads(out);

  const xcoff_programs::Image image = read_image(out);
  const std::string symbols = testkit::run({"llvm-readobj-19", "--syms", out.string()}).out;
  // The single TOC anchor at the auxiliary header's TOC address.
  char toc[32];
  // readobj prints this value in upper-case hex without leading zeros, and the text is matched as
  // it stands.
  snprintf(toc, sizeof toc, "0x%X", image.toc);
  EXPECT_TRUE(testkit::contains(symbols, std::string("Name: TOC\n    Value (RelocatableAddress): ") + toc)) << symbols;
  // The entry is main's function descriptor: a .text address, then the TOC.
  const std::string data = section_bytes(out, ".data");
  const xcoff_programs::Section *text = image.find(".text");
  const xcoff_programs::Section *dat = image.find(".data");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(dat, nullptr);
  // Turns the entry's address into an offset in the section's bytes. The assertion that follows
  // keeps both words read below inside .data.
  const uint32_t at = image.entry - dat->address;
  ASSERT_LT(at + 8, data.size());
  EXPECT_GE(read32(data, at), text->address);
  EXPECT_LT(read32(data, at), text->address + text->size);
  EXPECT_EQ(read32(data, at + 4), image.toc);
  // The archive member nothing needs stays out.
  EXPECT_FALSE(testkit::contains(symbols, "unused_member"));
  EXPECT_TRUE(testkit::contains(symbols, "Name: .helper"));
  // Every address in .data gets a loader relocation.
  const std::string loader =
      testkit::run({"llvm-readobj-19", "--loader-section-header", "--loader-section-symbols", out.string()}).out;
  // The relocation count in .data's section header must equal the number of entries in the loader
  // section.
  EXPECT_TRUE(testkit::contains(loader, "NumberOfRelocationEntries: " + std::to_string(dat->relocs))) << loader;
  EXPECT_TRUE(testkit::contains(loader, "Name: main")) << loader;
  EXPECT_TRUE(testkit::contains(loader, "SymbolType: 0x21")) << loader;  // L_ENTRY | XTY_SD
}

TEST_F(XcoffStructure, CallIntoSharedObjectGoesThroughGlueAndTocEntry) {
  testkit::write_file(dir_ / "libext.so", shared_object_exporting_ext());
  const fs::path g = compile("g.c", "extern int ext(int);\nint main(void) { return ext(5) + 1; }\n");
  // Runs in the test's directory with bare file names, because the name given for the shared
  // object ends up in the import file ids, which are compared byte for byte below.
  const CommandResult r =
      testkit::run_qv(link_line({g.filename().string(), "libext.so"}, "prog"), dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path out = dir_ / "prog";
  expect_clean_reads(out);
  const xcoff_programs::Image image = read_image(out);

  // The glue code: the descriptor's address from the TOC, save the TOC,
  // load entry and TOC from the descriptor, branch.
  const std::string disassembly = testkit::run({"llvm-objdump-19", "-d", out.string()}).out;
  const size_t glue = disassembly.find("<.ext>:");
  ASSERT_NE(glue, std::string::npos) << disassembly;
  // Steps back from the label to the start of its line, where objdump prints the address as eight
  // hex digits.
  const uint32_t glue_address = std::stoul(disassembly.substr(disassembly.rfind('\n', glue) + 1, 8), nullptr, 16);
  const xcoff_programs::Section *text = image.find(".text");
  ASSERT_NE(text, nullptr);
  const std::string code = section_bytes(out, ".text");
  const uint32_t g0 = glue_address - text->address;
  const uint32_t expected[9] = {0x81820000, 0x90410014, 0x800c0000, 0x804c0004, 0x7c0903a6,
                                0x4e800420, 0x00000000, 0x000c8000, 0x00000000};
  // The low half of the first word is the displacement of ext's TOC entry. It is taken from the
  // code rather than predicted, and used again below to find the address that must carry the
  // relocation to `ext`. Adding it to the anchor unsigned holds only for displacements below
  // 0x8000, which a TOC this small keeps to.
  const uint32_t toc_offset = read32(code, g0) & 0xffff;
  for (unsigned i = 0; i < 9; ++i)
    EXPECT_EQ(read32(code, g0 + 4 * i), expected[i] | (i == 0 ? toc_offset : 0)) << i;

  // The loader section byte for byte: header, the imported descriptor and
  // the entry, three relocations (main's descriptor words and the TOC
  // entry of ext), and the import file ids.
  const std::string loader = section_bytes(out, ".loader");
  std::string want;
  using xcoff_build::be16;
  using xcoff_build::be32;
  // Two symbols, three relocations, and 15 bytes holding two import file ids. They start at 0x74 =
  // 116: 32 bytes of header, 2 * 24 of symbols and 3 * 12 of relocations.
  for (uint32_t v : {1u, 2u, 3u, 15u, 2u, 0x74u, 0u, 0u}) be32(want, v);
  want += xcoff_build::name8("ext");
  be32(want, 0);
  be16(want, 0);
  want += char(0x40);  // L_IMPORT, XTY_ER
  want += char(10);    // XMC_DS
  // The import file: id 1 is libext.so, id 0 the entry with empty names before it.
  be32(want, 1);
  be32(want, 0);
  want += xcoff_build::name8("main");
  be32(want, image.entry);
  be16(want, 2);
  want += char(0x21);  // L_ENTRY, XTY_SD
  want += char(10);
  be32(want, 0);
  be32(want, 0);
  // Pairs of address and symbol index. Indexes 0 and 1 stand for .text and .data, and the loader's
  // own symbols count from 3, so 3 is `ext`, the first one. The descriptor's first word points
  // into .text, its second at the TOC in .data.
  const uint32_t relocs[3][2] = {{image.entry, 0}, {image.entry + 4, 1}, {image.toc + toc_offset, 3}};
  for (const auto &rel : relocs) {
    be32(want, rel[0]);
    be32(want, rel[1]);
    be16(want, 0x1f00);
    be16(want, 2);
  }
  // The explicit length keeps the embedded NULs. The first id is three empty names; the second has
  // an empty path, libext.so and an empty member: 3 + 1 + 10 + 1 = 15 bytes.
  want += std::string("\0\0\0\0libext.so\0\0", 15);
  // The section is padded to its alignment.
  EXPECT_EQ(loader.substr(0, want.size()), want);
  // Whatever follows the expected bytes may only be zero padding.
  EXPECT_EQ(loader.find_first_not_of('\0', want.size()), std::string::npos);
  // The TOC entry of ext is written as a symbol of class XMC_TC.
  const std::string symbols = testkit::run({"llvm-readobj-19", "--syms", out.string()}).out;
  EXPECT_TRUE(testkit::contains(symbols, "Name: ext\n")) << symbols;
  EXPECT_TRUE(testkit::contains(symbols, "StorageMappingClass: XMC_TC (0x3)")) << symbols;
}

// With a csect per function and variable, main reaches `.kept` and through it kept_data, while
// nothing reaches the dropped pair. noinline matters: if `kept` were folded into main, no
// reference to it would be left. The link without collection shows that the dropped names are
// there to begin with.
TEST_F(XcoffStructure, CollectionDropsUnreachedCsectsAndKeepsRoots) {
  const fs::path a = compile("gc.c", R"(
int kept_data = 3;
int dropped_data = 4;
__attribute__((noinline)) int kept(int x) { return x + kept_data; }
__attribute__((noinline)) int dropped(int x) { return x * dropped_data; }
int main(void) { return kept(1); }
)", {"-O2", "-ffunction-sections", "-fdata-sections"});
  for (const bool gc : {false, true}) {
    SCOPED_TRACE(gc);
    const fs::path out = dir_ / (gc ? "gc" : "all");
    std::vector<std::string> options = {"-e", "main"};
    if (gc) options.push_back("--gc-sections");
    const CommandResult r = testkit::run_qv(link_line({a.string()}, out, options));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_clean_reads(out);
    const std::string symbols = testkit::run({"llvm-nm-19", out.string()}).out;
    // The leading space and the newline make each match a whole name, so " main" is not satisfied
    // by ".main".
    for (const char *name : {" main\n", " .main\n", " .kept\n", " kept_data\n"})
      EXPECT_TRUE(testkit::contains(symbols, name)) << name << symbols;
    for (const char *name : {" .dropped\n", " dropped_data\n"})
      EXPECT_EQ(testkit::contains(symbols, name), !gc) << name << symbols;
  }
}

// The loader symbols of a module, one line each: name, type, class, file.
std::string loader_symbols(const fs::path &file) {
  const std::string text =
      testkit::run({"llvm-readobj-19", "--loader-section-symbols", file.string()}).out;
  std::string out;
  // Each "Name: " starts an entry, and a field is the rest of the line after the first match of
  // its key from there on. An entry that lacked a field would take it from the next entry.
  for (size_t at = text.find("Name: "); at != std::string::npos; at = text.find("Name: ", at + 1)) {
    auto field = [&](const char *key) {
      const size_t k = text.find(key, at);
      return text.substr(k + strlen(key), text.find('\n', k) - k - strlen(key));
    };
    // The class is cut down to its number in brackets, so "XMC_DS (0xA)" becomes "(0xA)".
    out += field("Name: ") + " " + field("SymbolType: ") + " " +
           field("StorageClass: ").substr(field("StorageClass: ").find('(')) + " " +
           field("ImportFileID: ") + "\n";
  }
  return out;
}

// Links a module from one object, then a program against that module, and compares both loader
// symbol tables as whole strings, so an extra, missing or reordered symbol fails too. Relative
// names keep the recorded import name to "libmod.so".
TEST_F(XcoffStructure, SharedModuleExportsMatchTheImportsOfAnExecutable) {
  const fs::path lib = compile("lib.c", "int shared_value = 4;\nint helper(int x) { return x + shared_value; }\n");
  const fs::path user = compile("user.c", R"(
extern int helper(int);
extern int shared_value;
int main(void) { return helper(2) + shared_value; }
)");
  CommandResult r = testkit::run_qv(
      link_line({lib.filename().string()}, "libmod.so", {"-shared", "--export-dynamic"}), dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  r = testkit::run_qv(link_line({user.filename().string(), "libmod.so"}, "prog"), dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *file : {"libmod.so", "prog"}) expect_clean_reads(dir_ / file);
  const std::string header = testkit::read_file(dir_ / "libmod.so");
  // The file header's flags are 16 bits at byte 18, high byte first, so the flag 0x2000 shows as
  // 0x20 in this byte.
  EXPECT_EQ(uint8_t(header[18]) & 0x20, 0x20);  // F_SHROBJ
  // Exports: the descriptor and the variable, L_EXPORT | XTY_SD.
  EXPECT_EQ(loader_symbols(dir_ / "libmod.so"),
            "helper 0x11 (0xA) 0x0\nshared_value 0x11 (0x5) 0x0\n");
  // Imports from import file 1, L_IMPORT | XTY_ER; the variable keeps the
  // class of the object that refers to it, the descriptor its own.
  EXPECT_EQ(loader_symbols(dir_ / "prog"),
            "helper 0x40 (0xA) 0x1\nmain 0x21 (0xA) 0x0\nshared_value 0x40 (0x4) 0x1\n");
  const std::string loader = section_bytes(dir_ / "prog", ".loader");
  EXPECT_TRUE(testkit::contains(loader, std::string("\0\0\0\0libmod.so\0\0", 14)));
}

// An object that defines only the code `.f` (one `blr`), no descriptor.
std::string object_with_code_only() {
  using namespace xcoff_build;
  Object o;
  Section text;
  text.name = ".text";
  // The length is given because the instruction contains a zero byte, at which the string would
  // otherwise end.
  text.data = std::string("\x4e\x80\x00\x20", 4);
  o.sections = {text};
  // The csect is as long as its one instruction, 4 bytes. 1 | (2 << 3) = 0x11 packs the type
  // XTY_SD into the low three bits and the alignment above them as a power of two: 2 means 4
  // bytes.
  o.symbols = symbol(".f", 0, 1, 0, C_EXT_CLASS, 1) + csect(4, 1 | (2 << 3), 0);
  return o.bytes();
}

// `p` needs the address of the descriptor `f`, but the inputs define only the code `.f`. The
// linker has to make the descriptor itself, and the test finds both symbols with llvm-nm and
// compares the descriptor's words with them.
TEST_F(XcoffStructure, DescriptorOfDefinedCodeIsMadeInDs) {
  testkit::write_file(dir_ / "code.o", object_with_code_only());
  const fs::path user = compile("user.c", "extern int f(int);\nint (*p)(int) = f;\nint main(void) { return p(1); }\n");
  const fs::path out = dir_ / "prog";
  const CommandResult r =
      testkit::run_qv(link_line({user.string(), (dir_ / "code.o").string()}, out));
  ASSERT_EQ(r.status, 0) << r.err;
  expect_clean_reads(out);
  const xcoff_programs::Image image = read_image(out);
  const std::string symbols = testkit::run({"llvm-nm-19", out.string()}).out;
  // f is defined by the linker: its descriptor holds .f's address, the TOC
  // anchor and 0, with two loader relocations.
  const size_t line = symbols.find(" D f\n");
  ASSERT_NE(line, std::string::npos) << symbols;
  // nm starts the line with the address as eight hex digits.
  const uint32_t f = std::stoul(symbols.substr(symbols.rfind('\n', line) + 1, 8), nullptr, 16);
  const size_t code_line = symbols.find(" .f\n");
  ASSERT_NE(code_line, std::string::npos) << symbols;
  const uint32_t code = std::stoul(symbols.substr(symbols.rfind('\n', code_line) + 1, 8), nullptr, 16);
  const xcoff_programs::Section *dat = image.find(".data");
  ASSERT_NE(dat, nullptr);
  const std::string data = section_bytes(out, ".data");
  // The subtraction turns the descriptor's address into an offset in .data's bytes.
  EXPECT_EQ(read32(data, f - dat->address), code);
  EXPECT_EQ(read32(data, f - dat->address + 4), image.toc);
  EXPECT_EQ(read32(data, f - dat->address + 8), 0u);
  const std::string relocations =
      testkit::run({"llvm-readobj-19", "--loader-section-relocations", out.string()}).out;
  char first[16], second[16];
  snprintf(first, sizeof first, "0x%08x", f);
  snprintf(second, sizeof second, "0x%08x", f + 4);
  // Matches readobj's table row with its exact spacing. The code address must be relocated against
  // .text and the TOC word, 4 bytes on, against .data, so that both follow their sections when the
  // loader moves them.
  EXPECT_TRUE(testkit::contains(relocations, std::string(first) + " 0x1f00 (R_POS)       2    .text (0)")) << relocations;
  EXPECT_TRUE(testkit::contains(relocations, std::string(second) + " 0x1f00 (R_POS)       2    .data (1)")) << relocations;
}

}  // namespace
