// Failed XCOFF links: the message, status 1 and no output.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testkit.h"
#include "xcoff_fields.h"
#include "xcoff_programs.h"
#include "zem/xcoff_build.h"

namespace {

namespace fs = std::filesystem;
using testkit::CommandResult;
using xcoff_programs::link_line;

// Enough distinct globals, each with its own TOC entry, to pass 64K of TOC.
std::string many_globals() {
  // On 32-bit AIX a TOC entry takes 4 bytes, so 16500 of them need 66000 bytes, 0x101d0, just over
  // the 0x10000 that a signed 16-bit offset can span. The TOC overflow case expects this very
  // figure, so changing kCount means changing the message too.
  std::string text;
  constexpr int kCount = 16500;
  for (int i = 0; i < kCount; ++i) text += "int v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  text += "int main(void) { int s = 0;\n";
  for (int i = 0; i < kCount; ++i) text += "s += v" + std::to_string(i) + ";\n";
  return text + "return s; }\n";
}

TEST(XcoffErrors, FailedLinksSayWhyAndLeaveNoOutput) {
  REQUIRE_TOOL("clang-19");
  testkit::TempDir dir;
  // Returns the bare file name because the linker runs inside dir: the messages then start with
  // calls.o and not with a temporary path.
  auto compile = [&](const std::string &name, const std::string &text, const char *triple,
                     const std::vector<std::string> &flags = {"-O2"}) {
    testkit::write_file(dir / name, text);
    return testkit::compile(dir / name, triple, flags).filename().string();
  };
  // Both callees are left undefined here. Each case settles with --defsym which of them stays
  // missing and how far away the other lies; the symbols carry a leading dot because a call refers
  // to the code, not to the function's descriptor.
  const std::string calls = compile("calls.c", R"(
extern int missing(int);
extern int far(int);
int main(void) { return missing(1); }
int calls_far(void) { return far(2); }
)", "powerpc-ibm-aix");
  const std::string plain = compile("plain.c", "int main(void) { return 0; }\n", "powerpc-ibm-aix");
  const std::string elf = compile("elf.c", "int elf_value = 1;\n", "powerpc-linux-gnu");
  const std::string big = compile("big.c", many_globals(), "powerpc-ibm-aix", {"-O0"});
  testkit::write_file(dir / "libshared.so", xcoff_build::shared_object());
  // Read-only data placed outside .text, .data and .bss.
  testkit::write_file(dir / "mismatched.x", R"(OUTPUT_FORMAT("aixcoff-rs6000")
SECTIONS { .text 0x10000000 : { *(.pr) *(.gl) } .rodata : { *(.ro) }
           .data 0x20000000 : { *(.rw) *(.ds) *(.tc0) *(.tc) } .loader : { *(.loader) } }
)");
  // The pointer greeting is writable data holding the address of a read-only string, so a final
  // link has to emit a loader relocation for it. Where a script places the string (.ro) or the
  // pointer (.rw) decides which complaint appears.
  const std::string strings = compile("strings.c", R"(
const char *greeting = "hello";
int main(void) { return greeting[0]; }
)", "powerpc-ibm-aix");
  // Descriptors and data kept in the read-only text section.
  testkit::write_file(dir / "writable-text.x", R"(OUTPUT_FORMAT("aixcoff-rs6000")
SECTIONS { .text 0x10000000 : { *(.pr) *(.gl) *(.ro) *(.rw) *(.ds) }
           .data 0x20000000 : { *(.tc0) *(.tc) *(.td) } .loader : { *(.loader) } }
)");
  // The large code model addresses TOC entries with high and low halves.
  const std::string large = compile("large.c", "int a = 42;\nint main(void) { return a; }\n",
                                    "powerpc-ibm-aix", {"-O1", "-mcmodel=large"});
  // A 16-bit address difference against no symbol (index -1) that cannot
  // reach the code's final address.
  {
    constexpr uint8_t kExt = 2, kHidext = 107, kSd = 1, kLd = 2, kPr = 0, kRel = 2;
    xcoff_build::Section text;
    text.name = ".text";
    text.data = std::string("\x38\x60\x00\x00", 4);
    // The field is the second halfword of the section, at offset 2. XCOFF stores the width as bits
    // less one, so 0x0f means 16 bits.
    text.relocs = xcoff_build::reloc(2, -1, 0x0f, kRel);
    xcoff_build::Object object;
    object.sections.push_back(text);
    // Each symbol is followed by its csect entry, which takes an index of its own: .text is 0 and
    // main is 2. For the section definition the first csect argument is the length, 4 bytes, and 2
    // << 3 sets an alignment of 2^2; for the label main it is the index of the containing csect,
    // 0.
    object.symbols = xcoff_build::symbol(".text", 0, 1, 0, kHidext, 1) +
                     xcoff_build::csect(4, kSd | (2 << 3), kPr) +
                     xcoff_build::symbol("main", 0, 1, 0, kExt, 1) + xcoff_build::csect(0, kLd, kPr);
    testkit::write_file(dir / "absrel.o", object.bytes());
  }

  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> messages;
  };
  // The first two cases link the same object. With .far at 0x1000 only .missing is undefined; with
  // both defined the link gets as far as relocation, where 0x70000000 doesn't fit the 26-bit
  // branch field, which spans 32 MB either way. large.o has to give the same two messages in a
  // final link and with -r.
  const Case cases[] = {
      {"undefined symbol", link_line({calls}, "out", {"-e", "main", "--defsym", ".far=0x1000"}),
       {"calls.o:", "calls.c:(.pr+0x", "): undefined reference to `.missing'\n"}},
      {"relocation overflow", link_line({calls}, "out", {"-e", "main", "--defsym", ".far=0x70000000", "--defsym", ".missing=0x1000"}),
       {"relocation truncated to fit: R_RBR_26 against symbol `.far' defined in *ABS* section in out\n"}},
      {"TOC overflow", link_line({big}, "out"),
       {"qv: TOC overflow: 0x101d0 > 0x10000; try -mminimal-toc when compiling\n",
        "qv: final link failed: File too big\n"}},
      {"ELF input, XCOFF output", link_line({plain, elf}, "out"),
       {"qv: elf.o: elf32-powerpc input in a link to XCOFF output\n"}},
      {"mismatched script", {"-b", "aixcoff-rs6000", "--oformat", "aixcoff-rs6000", "-T", "mismatched.x", strings, "-o", "out"},
       {"qv: strings.o: loader reloc in unrecognized section `.rodata'\n",
        "qv: final link failed: Nonrepresentable section on output\n"}},
      {"no script", {"-b", "aixcoff-rs6000", "--oformat", "aixcoff-rs6000", strings, "-o", "out"},
       {"qv: strings.o: loader reloc in unrecognized section `"}},
      {"loader relocation in read-only text", {"-b", "aixcoff-rs6000", "--oformat", "aixcoff-rs6000", "-T", "writable-text.x", "-e", "main", strings, "-o", "out"},
       {"qv: strings.o: loader reloc in read-only section .text\n"}},
      {"overflow against no symbol", link_line({"absrel.o"}, "out"),
       {"relocation truncated to fit: R_REL against `*ABS*'"}},
      {"large code model, final", link_line({large}, "out"),
       {"qv: large.o: unsupported relocation type 0x30\n", "qv: final link failed: Bad value\n"}},
      {"large code model, -r", link_line({large}, "out", {"-r"}),
       {"qv: large.o: unsupported relocation type 0x30\n", "qv: final link failed: Bad value\n"}},
      {"XCOFF input, ELF output", {"-b", "aixcoff-rs6000", plain, "--oformat", "elf32-powerpc", "-o", "out"},
       {"qv: plain.o: XCOFF input when not producing XCOFF output\n",
        "plain.o: error adding symbols: Invalid operation\n"}},
      {"XCOFF shared object, ELF output", {"elf.o", "-b", "aixcoff-rs6000", "libshared.so", "--oformat", "elf32-powerpc", "-o", "out"},
       {"qv: libshared.so: XCOFF shared object when not producing XCOFF output\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const CommandResult r = testkit::run_qv(c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    for (const std::string &message : c.messages)
      EXPECT_TRUE(testkit::contains(r.err, message)) << r.err;
    // The cases share one output name and nothing removes it in between, so a file left by one
    // case also fails those after it.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

// Valid objects damaged in a few bytes: each is refused where it is read,
// naming the file and the fault, with status 1 and no output; none of them
// reaches an output that a reader rejects.
TEST(XcoffErrors, DamagedObjectsAreRefused) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-readobj-19");
  using namespace xcoff_fields;
  testkit::TempDir dir;
  testkit::write_file(dir / "main.c", "extern int util(int);\nint main(void) { return util(3); }\n");
  testkit::write_file(dir / "util.c", "int util(int x) { return x * 2; }\n");
  // -g supplies the .dwline section and its relocations, which several cases damage; the bytes are
  // kept in memory so that each case starts from an intact object.
  const std::string main_bytes = testkit::read_file(testkit::compile(dir / "main.c", "powerpc-ibm-aix", {"-O2", "-g"}));
  const std::string util_bytes = testkit::read_file(testkit::compile(dir / "util.c", "powerpc-ibm-aix", {"-O2", "-g"}));
  // Offsets are taken once from the intact objects and stay valid because the damage overwrites
  // bytes in place. The pointers and the reference below point into these layouts, so the layouts
  // must outlive the table of cases.
  const Layout main_layout = layout_of(main_bytes), util_layout = layout_of(util_bytes);
  const SectionHeader *dwline = main_layout.section(".dwline");
  const SymbolEntry *label = util_layout.symbol(".util");
  ASSERT_TRUE(dwline != nullptr && label != nullptr && !util_layout.symbols.empty());
  // The CPU id sits in the type field of the leading C_FILE entry, so the 620 case depends on this
  // being the first symbol.
  ASSERT_EQ(main_layout.symbols.at(0).sclass, kFileClass);
  const SymbolEntry &last = util_layout.symbols.back();
  const std::string dwline_at = [&] {
    char text[16];
    snprintf(text, sizeof text, "0x%x", get32(main_bytes, dwline->at + kScnptr));
    return std::string(text);
  }();

  struct Case {
    const char *what;
    bool damage_main;  // else util.o
    std::function<void(std::string &)> damage;
    std::vector<std::string> inputs;
    std::string message;
    bool alone = false;  // nothing follows the message
  };
  // 0xff01 read as a signed 16-bit number is 0xff01 - 0x10000 = -255, the number in the message.
  // For the misplaced relocation, the section header leads to the first table entry, whose first
  // word is the address being relocated. The CPU id is the low byte of a big-endian 16-bit type,
  // hence kType + 1.
  const Case cases[] = {
      {"section number of a label", false, [&](std::string &d) { put16(d, label->at + kScnum, 0xff01); },
       {"main.o", "util.o"},
       "qv: util.o: symbol `.util' (index " + std::to_string(label->index) +
           ") has section number -255, which names no section\n"},
      {"auxiliary entries past the table", false, [&](std::string &d) { d[last.at + kNumaux] = char(251); },
       {"main.o", "util.o"},
       "qv: util.o: symbol `" + last.name + "' (index " + std::to_string(last.index) +
           ") has 251 auxiliary entries, past the end of the symbol table\n"},
      {"DWARF section size", true, [&](std::string &d) { put32(d, dwline->at + kSize, 0xff000038); },
       {"main.o", "util.o"},
       "qv: main.o: section .dwline (0xff000038 bytes at " + dwline_at + ") lies outside the file\n"},
      {"relocations without contents", true, [&](std::string &d) { put32(d, dwline->at + kScnptr, 0); },
       {"main.o", "util.o"},
       "qv: main.o: section .dwline has relocations but no contents\n"},
      {"relocation outside its section", true,
       [&](std::string &d) { put32(d, get32(d, dwline->at + kRelptr), 0x1000); },
       {"main.o", "util.o"},
       "qv: main.o: relocation at 0x1000 lies outside the contents of section .dwline\n"},
      // An input of the 64-bit 620 is named and the link ends there: no
      // relocation of it is tried (here one would report `.util').
      {"CPU id of the 620", true, [&](std::string &d) { d[main_layout.symbols[0].at + kType + 1] = 2; },
       {"main.o"},
       "qv: powerpc:620 architecture of input file `main.o' is incompatible with powerpc:common output\n",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both objects are written anew in each pass, so damage from the previous case can't carry
    // over.
    std::string damaged = c.damage_main ? main_bytes : util_bytes;
    c.damage(damaged);
    testkit::write_file(dir / "main.o", c.damage_main ? damaged : main_bytes);
    testkit::write_file(dir / "util.o", c.damage_main ? util_bytes : damaged);
    const CommandResult r = testkit::run_qv(link_line(c.inputs, "out"), dir.path());
    EXPECT_EQ(r.status, 1);
    // The fault is named first; at most the note on the failed step follows.
    const size_t first_line = r.err.find('\n') + 1;
    // With no newline in stderr, find gives npos and adding 1 wraps to 0; the first line is then
    // empty and this check fails.
    EXPECT_TRUE(testkit::contains(r.err.substr(0, first_line), c.message)) << r.err;
    if (c.alone) {
      EXPECT_EQ(first_line, r.err.size()) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
  }

  // Told not to mind the mismatch, the link relocates the 620 input as a
  // 32-bit one, and what it writes reads back.
  std::string cpu620 = main_bytes;
  cpu620[main_layout.symbols[0].at + kType + 1] = 2;
  testkit::write_file(dir / "main.o", cpu620);
  testkit::write_file(dir / "util.o", util_bytes);
  const CommandResult r =
      testkit::run_qv(link_line({"main.o", "util.o"}, "out", {"-e", "main", "--no-warn-mismatch"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const CommandResult read = testkit::run({"llvm-readobj-19", "--all", (dir / "out").string()});
  EXPECT_EQ(read.status, 0) << read.err;
  // The reader can warn and still exit with 0, so its text is checked besides its status.
  EXPECT_FALSE(testkit::contains(read.err, "warning")) << read.err;
}

}  // namespace
