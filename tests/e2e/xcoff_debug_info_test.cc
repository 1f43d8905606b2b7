// Line numbers and .debug names of XCOFF inputs through qv's links: each
// function's line numbers move to the output's line-number area with output
// addresses and symbol indexes, the include-file markers follow them, debug
// names are gathered into the output's .debug, and -S and -s drop them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testkit.h"
#include "xcoff_programs.h"
#include "zem/xcoff_build.h"

namespace {

namespace fs = std::filesystem;
namespace xb = xcoff_build;
using testkit::CommandResult;
using xcoff_programs::link_line;

constexpr uint8_t kExt = 2, kFcn = 101, kFile = 103, kHidext = 107, kBincl = 108, kEincl = 109;
constexpr uint8_t kDecl = 140, kStsym = 133, kTypeFunction = 0x20;
constexpr uint8_t kSd = 1, kLd = 2, kCm = 3, kPr = 0, kRw = 5;

uint32_t read16(const std::string &d, size_t at) {
  return at + 2 <= d.size() ? uint32_t(uint8_t(d[at])) << 8 | uint8_t(d[at + 1]) : 0;
}
uint32_t read32(const std::string &d, size_t at) { return read16(d, at) << 16 | read16(d, at + 2); }

// The debug names of the fixture, as .debug holds them.
std::string debug_entry(const std::string &name) {
  std::string out;
  xb::be16(out, static_cast<uint32_t>(name.size() + 1));
  return out + name + '\0';
}
const std::string kTypeName = "int:t1=-1", kStaticName = "s:S1";

// Two functions `.f<suffix>` (returns 5) and `.g<suffix>` (returns 7) in one
// .text csect with 3 and 2 line-number entries; an include-file begin before
// them in the symbol table that points into .f's lines and an end after them
// that points into .g's; a type (no section) and a static (in .text) whose
// names live in .debug.
std::string lines_object(const std::string &suffix) {
  xb::Object o;
  xb::Section text, debug;
  text.name = ".text";
  for (uint32_t word : {0x38600005u, 0x60000000u, 0x60000000u, 0x4e800020u, 0x38600007u,
                        0x60000000u, 0x60000000u, 0x4e800020u})
    xb::be32(text.data, word);
  text.lines = xb::line(5, 0) + xb::line(0x4, 2) + xb::line(0x8, 3) +  // .f
               xb::line(10, 0) + xb::line(0x14, 7);                     // .g
  debug.name = ".debug";
  debug.flags = 0x2000;
  debug.data = debug_entry(kTypeName) + debug_entry(kStaticName);
  o.sections = {text, debug};
  const uint32_t lines = o.layout().line_at[0];
  const uint32_t static_name = 2 + static_cast<uint32_t>(kTypeName.size()) + 1 + 2;
  o.symbols = xb::symbol(".file", 0, -2, 0, kFile, 1) + xb::file_aux("lines.c") +      // 0
              xb::symbol(".text", 0, 1, 0, kHidext, 1) + xb::csect(0x20, kSd | 2 << 3, kPr) +
              xb::symbol("inc.h", lines + 6, -2, 0, kBincl, 0) +                    // 4
              xb::symbol(".f" + suffix, 0, 1, kTypeFunction, kExt, 2) +             // 5
              xb::function_aux(0x10, lines, 10) + xb::csect(2, kLd, kPr) +
              xb::symbol(".bf", 0, 1, 0, kFcn, 1) + xb::lnno_aux(10) +              // 8
              xb::symbol(".g" + suffix, 0x10, 1, kTypeFunction, kExt, 2) +          // 10
              xb::function_aux(0x10, lines + 18, 13) + xb::csect(2, kLd, kPr) +
              xb::symbol("inc.h", lines + 24, -2, 0, kEincl, 0) +                   // 13
              xb::symbol("", 0, -2, 0, kDecl, 0, 2) +                               // 14
              xb::symbol("", 0x8, 1, 0, kStsym, 0, static_name);                    // 15
  return o.bytes();
}

// What the tests read of a linked XCOFF file.
struct Output {
  std::string bytes;
  struct Symbol {
    uint32_t index, value, offset;
    std::string name;
    int16_t scnum;
    uint8_t sclass;
    std::string aux;  // the first auxiliary entry
  };
  std::vector<Symbol> symbols;
  uint32_t text_lines_at = 0, text_lines = 0, debug_at = 0, debug_size = 0;
  bool has_debug = false;

  explicit Output(const fs::path &file) : bytes(testkit::read_file(file)) {
    const uint32_t opthdr = read16(bytes, 16);
    for (uint32_t i = 0; i < read16(bytes, 2); ++i) {
      const size_t h = 20 + opthdr + 40 * size_t{i};
      const std::string name = bytes.substr(h, 8).c_str();
      // The first of each name: a relocatable output also keeps the
      // inputs' emptied sections.
      if (name == ".text" && text_lines_at == 0) {
        text_lines_at = read32(bytes, h + 28);
        text_lines = read16(bytes, h + 34);
      } else if (name == ".debug" && !has_debug) {
        has_debug = true;
        debug_size = read32(bytes, h + 16);
        debug_at = read32(bytes, h + 20);
      }
    }
    const uint32_t at = read32(bytes, 8), count = read32(bytes, 12);
    for (uint32_t i = 0; i < count;) {
      const size_t e = at + 18 * size_t{i};
      Symbol s{i, read32(bytes, e + 8), read32(bytes, e) == 0 ? read32(bytes, e + 4) : 0,
               read32(bytes, e) == 0 ? "" : bytes.substr(e, 8).c_str(),
               static_cast<int16_t>(read16(bytes, e + 12)), uint8_t(bytes[e + 16]),
               uint8_t(bytes[e + 17]) > 0 ? bytes.substr(e + 18, 18) : ""};
      symbols.push_back(s);
      i += 1 + uint8_t(bytes[e + 17]);
    }
  }
  std::vector<const Symbol *> of_class(uint8_t sclass) const {
    std::vector<const Symbol *> out;
    for (const Symbol &s : symbols)
      if (s.sclass == sclass) out.push_back(&s);
    return out;
  }
  const Symbol *named(const std::string &name) const {
    for (const Symbol &s : symbols)
      if (s.name == name) return &s;
    return nullptr;
  }
  // The debug name at an offset of the output's .debug.
  std::string debug_name(uint32_t offset) const {
    if (!has_debug || offset < 2 || offset >= debug_size) return "<outside .debug>";
    const std::string text = bytes.substr(debug_at + offset).c_str();
    if (read16(bytes, debug_at + offset - 2) != text.size() + 1) return "<bad length>";
    return text;
  }
};

class XcoffDebugInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL("clang-19");
    REQUIRE_TOOL("llvm-readobj-19");
    testkit::write_file(dir_ / "a.o", lines_object("a"));
    testkit::write_file(dir_ / "b.o", lines_object("b"));
    testkit::write_file(dir_ / "main.c",
                        "extern int fa(void), ga(void), fb(void), gb(void);\n"
                        "int main(void) { return fa() + ga() + 2 * fb() + 3 * gb(); }\n");
    main_ = testkit::compile(dir_ / "main.c", "powerpc-ibm-aix", {"-O2", "-mcpu=ppc"}).string();
  }
  fs::path link(const std::string &name, const std::vector<std::string> &options) {
    const fs::path out = dir_ / name;
    const CommandResult r = testkit::run_qv(
        link_line({main_, (dir_ / "a.o").string(), (dir_ / "b.o").string()}, out, options));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return out;
  }
  testkit::TempDir dir_;
  std::string main_;
};

// Final and relocatable links keep every function's line numbers: moved to
// output addresses, the function entries naming the output symbols, the
// function's line-number pointer and the include-file markers pointing at
// their new places; both inputs' debug names are in the output's .debug
// once each.
TEST_F(XcoffDebugInfo, LineNumbersAndDebugNamesReachTheOutput) {
  for (const bool relocatable : {false, true}) {
    SCOPED_TRACE(relocatable ? "-r" : "final");
    const fs::path file = link(relocatable ? "lines.r" : "lines",
                               relocatable ? std::vector<std::string>{"-r"}
                                           : std::vector<std::string>{"-e", "main"});
    const Output out(file);
    ASSERT_EQ(out.text_lines, 10u);
    ASSERT_NE(out.text_lines_at, 0u);
    const std::string headers = testkit::run({"llvm-readobj-19", "--section-headers", file.string()}).out;
    EXPECT_TRUE(testkit::contains(headers, "NumberOfLineNumbers: 10")) << headers;
    EXPECT_EQ(uint32_t(read16(out.bytes, 18)) & 0x4, 0u);  // F_LNNO clear

    const auto bincls = out.of_class(kBincl), eincls = out.of_class(kEincl);
    ASSERT_EQ(bincls.size(), 2u);
    ASSERT_EQ(eincls.size(), 2u);
    for (int k = 0; k < 2; ++k) {
      const std::string suffix = k == 0 ? "a" : "b";
      SCOPED_TRACE(suffix);
      const Output::Symbol *f = out.named(".f" + suffix), *g = out.named(".g" + suffix);
      ASSERT_NE(f, nullptr);
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->value, f->value + 0x10);
      const uint32_t at = out.text_lines_at + 30 * k;
      const uint32_t want[5][2] = {{f->index, 0}, {f->value + 4, 2}, {f->value + 8, 3},
                                   {g->index, 0}, {g->value + 4, 7}};
      for (int e = 0; e < 5; ++e) {
        EXPECT_EQ(read32(out.bytes, at + 6 * e), want[e][0]) << "entry " << e;
        EXPECT_EQ(read16(out.bytes, at + 6 * e + 4), want[e][1]) << "entry " << e;
      }
      EXPECT_EQ(read32(f->aux, 8), at);
      EXPECT_EQ(read32(g->aux, 8), at + 18);
      EXPECT_EQ(bincls[k]->value, at + 6);
      EXPECT_EQ(eincls[k]->value, at + 24);
    }

    const auto types = out.of_class(kDecl), statics = out.of_class(kStsym);
    ASSERT_EQ(types.size(), 2u);
    ASSERT_EQ(statics.size(), 2u);
    // The names once each, the section padded to its alignment.
    const std::string names = debug_entry(kTypeName) + debug_entry(kStaticName);
    ASSERT_GE(out.debug_size, names.size());
    EXPECT_LT(out.debug_size, names.size() + 8);
    EXPECT_EQ(out.bytes.substr(out.debug_at, out.debug_size), names + std::string(out.debug_size - names.size(), '\0'));
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(out.debug_name(types[k]->offset), kTypeName);
      EXPECT_EQ(out.debug_name(statics[k]->offset), kStaticName);
      EXPECT_EQ(statics[k]->value, out.named(k == 0 ? ".fa" : ".fb")->value + 8);
    }
  }
}

// -S drops line numbers and debugging symbols and leaves no input .debug
// bytes behind; -s drops every symbol of the inputs; the code still runs.
TEST_F(XcoffDebugInfo, StrippingDropsLineNumbersAndDebugNames) {
  REQUIRE_TOOL("qemu-ppc");
  for (const char *strip : {"-S", "-s"}) {
    SCOPED_TRACE(strip);
    const fs::path file = link(std::string("prog") + strip, {"-e", "main", strip});
    const Output out(file);
    EXPECT_EQ(out.text_lines, 0u);
    EXPECT_EQ(out.text_lines_at, 0u);
    EXPECT_EQ(uint32_t(read16(out.bytes, 18)) & 0x4, 0x4u);  // F_LNNO
    EXPECT_EQ(out.debug_size, 0u);
    for (uint8_t sclass : {kBincl, kEincl, kDecl, kStsym}) EXPECT_TRUE(out.of_class(sclass).empty());
    if (std::string(strip) == "-S") {
      const Output::Symbol *f = out.named(".fa");
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(read32(f->aux, 8), 0u);
    } else {
      // Only the TOC anchor, which the final link always writes.
      ASSERT_EQ(out.symbols.size(), 1u);
      EXPECT_EQ(out.symbols[0].name, "TOC");
    }
    EXPECT_EQ(xcoff_programs::run_wrapped(dir_.path(), file), 5 + 7 + 2 * 5 + 3 * 7);
  }
}

// Listed symbols are chosen by their names, debug names included.
TEST_F(XcoffDebugInfo, RetainedSymbolsAreChosenByTheirDebugNames) {
  testkit::write_file(dir_ / "keep.txt", kTypeName + "\nmain\n");
  const Output out(link("kept", {"-e", "main", "--retain-symbols-file", (dir_ / "keep.txt").string()}));
  const auto types = out.of_class(kDecl);
  ASSERT_EQ(types.size(), 2u);
  for (const Output::Symbol *type : types) EXPECT_EQ(out.debug_name(type->offset), kTypeName);
  EXPECT_TRUE(out.of_class(kStsym).empty());
}

// A function whose line numbers have no section to come from.
TEST(XcoffDebugInfoErrors, LineNumbersWithoutEnclosingSection) {
  testkit::TempDir dir;
  xb::Object o;
  o.symbols = xb::symbol("cm", 0, 0, 0, kExt, 1) + xb::csect(4, kCm | 2 << 3, kRw) +
              xb::symbol(".c", 0, 0, kTypeFunction, kExt, 2) + xb::function_aux(4, 0x40, 0) +
              xb::csect(4, kCm | 2 << 3, kRw);
  testkit::write_file(dir / "bad.o", o.bytes());
  const CommandResult r =
      testkit::run_qv(link_line({"bad.o"}, "out", {"-e", "cm"}), dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(testkit::contains(r.err, "qv: bad.o: `.c' has line numbers but no enclosing section\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
