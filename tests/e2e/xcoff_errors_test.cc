// Failed XCOFF links: the message, status 1 and no output.
#include <gtest/gtest.h>

#include <string>

#include "testkit.h"
#include "xcoff_programs.h"
#include "zem/xcoff_build.h"

namespace {

namespace fs = std::filesystem;
using testkit::CommandResult;
using xcoff_programs::link_line;

// Enough distinct globals, each with its own TOC entry, to pass 64K of TOC.
std::string many_globals() {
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
  auto compile = [&](const std::string &name, const std::string &text, const char *triple,
                     const std::vector<std::string> &flags = {"-O2"}) {
    testkit::write_file(dir / name, text);
    return testkit::compile(dir / name, triple, flags).filename().string();
  };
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
    text.relocs = xcoff_build::reloc(2, -1, 0x0f, kRel);
    xcoff_build::Object object;
    object.sections.push_back(text);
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
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

}  // namespace
