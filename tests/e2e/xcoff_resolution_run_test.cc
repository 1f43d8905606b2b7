// XCOFF links whose symbol resolution or TOC placement once went wrong,
// run under qemu-ppc: a definition followed by several references, a weak
// and a strong definition through a relocatable link, and a TOC too big
// for 16-bit displacements from its start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"
#include "xcoff_programs.h"

namespace {

namespace fs = std::filesystem;
using testkit::CommandResult;
using xcoff_programs::link_line;
using xcoff_programs::run_wrapped;

// Compiles C sources (name, text) for AIX into `dir`; returns the objects by name.
std::vector<std::string> compile_aix(const fs::path &dir,
                                     const std::vector<std::pair<std::string, std::string>> &sources,
                                     const std::vector<std::string> &flags = {"-O1"}) {
  std::vector<std::string> objects;
  std::vector<std::string> all = flags;
  all.push_back("-mcpu=ppc");
  for (const auto &[name, text] : sources) {
    testkit::write_file(dir / name, text);
    objects.push_back(testkit::compile(dir / name, "powerpc-ibm-aix", all).string());
  }
  return objects;
}

void big_archive(const fs::path &archive, const std::vector<std::string> &members) {
  std::vector<std::string> args = {"llvm-ar-19", "rc", "--format=bigarchive", archive.string()};
  args.insert(args.end(), members.begin(), members.end());
  const CommandResult r = testkit::run(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Links `inputs` into a program and runs it; with `through_r` the inputs
// are first linked with -r into one object.
int link_and_run(const fs::path &dir, const std::string &name, const std::vector<std::string> &inputs,
                 bool through_r) {
  std::vector<std::string> final_inputs = inputs;
  if (through_r) {
    const fs::path partial = dir / (name + "-part.o");
    const CommandResult r = testkit::run_qv(link_line(inputs, partial, {"-r"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (r.status != 0) return -1;
    final_inputs = {partial.string()};
  }
  const fs::path program = dir / name;
  const CommandResult r = testkit::run_qv(link_line(final_inputs, program));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  if (r.status != 0) return -1;
  return run_wrapped(dir, program);
}

class XcoffResolutionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *tool : {"clang-19", "llvm-ar-19", "llvm-nm-19", "qemu-ppc"}) REQUIRE_TOOL(tool);
  }
  testkit::TempDir dir_;
};

// f is defined once and called from three other objects: every reference
// after the definition leaves it alone, in any order and from archives.
TEST_F(XcoffResolutionRun, DefinitionBeforeItsReferencesLinksInAnyOrder) {
  const std::vector<std::string> o = compile_aix(dir_.path(), {
      {"a.c", "int f(int x) { return x + 1; }\n"},
      {"b.c", "int f(int);\nint b(int x) { return f(x) * 2; }\n"},
      {"c.c", "int f(int);\nint c(int x) { return f(x) * 3; }\n"},
      {"m.c", "int f(int), b(int), c(int);\nint main(void) { return f(3) + b(4) + c(5); }\n"},
  });
  const std::string a = o[0], b = o[1], c = o[2], m = o[3];
  const fs::path def_lib = dir_ / "libdef.a", ref_lib = dir_ / "librefs.a";
  big_archive(def_lib, {a});
  big_archive(ref_lib, {b, c});
  struct Case {
    const char *what;
    std::vector<std::string> inputs;
  };
  const Case cases[] = {
      {"definition first", {a, b, c, m}},
      {"definition first, main second", {a, m, c, b}},
      {"definition last", {m, c, b, a}},
      {"definition between references", {b, a, c, m}},
      {"references from an archive", {a, m, ref_lib.string()}},
      {"definition from an archive", {m, b, c, def_lib.string()}},
  };
  int n = 0;
  for (const Case &k : cases) {
    for (const bool through_r : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (through_r ? ", through -r" : ""));
      EXPECT_EQ(link_and_run(dir_.path(), "prog" + std::to_string(n++), k.inputs, through_r),
                4 + 10 + 18);
    }
  }

  // A second definition still clashes once something refers to it.
  const std::vector<std::string> twice =
      compile_aix(dir_.path(), {{"a2.c", "int f(int x) { return x + 2; }\n"}});
  for (const bool relocatable : {false, true}) {
    SCOPED_TRACE(relocatable ? "-r" : "final");
    const CommandResult r = testkit::run_qv(link_line(
        {a, twice[0], b, c, m}, dir_ / "dup", relocatable ? std::vector<std::string>{"-r"}
                                                          : std::vector<std::string>{"-e", "main"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(testkit::contains(r.err, "multiple definition of `.f'")) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "dup"));
  }
}

// The losing one of a weak and a strong definition keeps its csect in a
// relocatable output, under a local symbol, so the object links again.
TEST_F(XcoffResolutionRun, WeakAndStrongDefinitionThroughRelocatableLink) {
  const std::pair<std::string, std::string> weak = {
      "w1.c", "__attribute__((weak)) int wf(void) { return 1; }\nint main(void) { return wf(); }\n"};
  const std::pair<std::string, std::string> strong = {"w2.c", "int wf(void) { return 9; }\n"};
  int n = 0;
  for (const bool function_sections : {false, true}) {
    const fs::path sub = dir_ / (function_sections ? "split" : "whole");
    fs::create_directories(sub);
    std::vector<std::string> flags = {"-O1"};
    if (function_sections) flags.push_back("-ffunction-sections");
    const std::vector<std::string> o = compile_aix(sub, {weak, strong}, flags);
    for (const bool weak_first : {true, false}) {
      SCOPED_TRACE(std::string(function_sections ? "-ffunction-sections" : "one csect") +
                   (weak_first ? ", weak first" : ", strong first"));
      const std::vector<std::string> inputs =
          weak_first ? std::vector<std::string>{o[0], o[1]} : std::vector<std::string>{o[1], o[0]};
      EXPECT_EQ(link_and_run(sub, "prog" + std::to_string(n++), inputs, true), 9);
      // The strong descriptor is the global wf; the weak one stays local.
      const fs::path partial = sub / ("prog" + std::to_string(n - 1) + "-part.o");
      const CommandResult nm = testkit::run({"llvm-nm-19", partial.string()});
      ASSERT_EQ(nm.status, 0) << nm.err;
      EXPECT_TRUE(testkit::contains(nm.out, " D wf\n")) << nm.out;
      EXPECT_TRUE(testkit::contains(nm.out, " d wf\n")) << nm.out;
      EXPECT_FALSE(testkit::contains(nm.out, " W wf\n")) << nm.out;
    }
  }
}

// Two objects of 4200 TOC entries each: the TOC spans more than 0x8000
// bytes, so its anchor lies past its start, and every function descriptor
// must carry that anchor as its TOC.
TEST_F(XcoffResolutionRun, TocOverThirtyTwoKilobytesRuns) {
  constexpr int kEntries = 4200;
  std::vector<std::pair<std::string, std::string>> sources;
  for (int unit = 0; unit < 2; ++unit) {
    const std::string u = std::to_string(unit);
    std::string text;
    for (int i = 0; i < kEntries; ++i)
      text += "int v" + u + "_" + std::to_string(i) + " = " + std::to_string(i % 7) + ";\n";
    text += "int sum" + u + "(void) { int s = 0;\n";
    for (int i = 0; i < kEntries; ++i) text += "  s += v" + u + "_" + std::to_string(i) + ";\n";
    sources.emplace_back("t" + u + ".c", text + "  return s; }\n");
  }
  sources.emplace_back("main.c",
                       "int sum0(void), sum1(void);\nint main(void) { return (sum0() + sum1()) % 251; }\n");
  const std::vector<std::string> o = compile_aix(dir_.path(), sources);
  const std::vector<std::string> inputs = {o[2], o[0], o[1]};
  // sum of i % 7 over 4200 entries is 12600 per object.
  constexpr int kExpected = (12600 + 12600) % 251;
  EXPECT_EQ(link_and_run(dir_.path(), "prog", inputs, false), kExpected);
  const xcoff_programs::Image image = xcoff_programs::read_image(dir_ / "prog");
  const xcoff_programs::Section *data = image.find(".data");
  ASSERT_NE(data, nullptr);
  EXPECT_GT(image.toc, data->address);  // the anchor moved off the TOC start
  // The entry's descriptor: code address, then the TOC.
  const std::string bytes = testkit::read_file(dir_ / "prog");
  const size_t at = data->offset + (image.entry - data->address) + 4;
  ASSERT_LE(at + 4, bytes.size());
  const uint32_t descriptor_toc = uint32_t(uint8_t(bytes[at])) << 24 |
                                  uint32_t(uint8_t(bytes[at + 1])) << 16 |
                                  uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
  EXPECT_EQ(descriptor_toc, image.toc);
  EXPECT_EQ(link_and_run(dir_.path(), "prog-r", inputs, true), kExpected);
}

}  // namespace
