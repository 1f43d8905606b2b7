// The PowerPC emulations as a user meets them through the qv binary: the
// built-in script that --verbose shows for each emulation and option set,
// the option checks with their messages and exit statuses, and the help.
#include "testkit.h"

using namespace testkit;

namespace {

// Runs the qv binary with emulation options and compares what it prints with exact expected text.
// No test here produces an output file: the script tests ask for `--verbose` without inputs, and
// the option tests stop either at a refused value or at the missing input files. Since qv begins
// its messages with the path it was started by, the expected errors are built at run time from
// that path. Script checks go through a helper that cuts the script out of the verbose output,
// after which its first line identifies the kind and an optional fragment identifies the emulation
// or layout.
std::string prog() { return qv_binary().string(); }

// The script text that --verbose prints between the two separators.
std::string shown_script(const std::vector<std::string> &args) {
  std::vector<std::string> all = {"--verbose"};
  all.insert(all.end(), args.begin(), args.end());
  CommandResult r = run_qv(all);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string separator = "\n" + std::string(50, '=') + "\n";
  // Searching for the heading together with its separator avoids stopping at the same words
  // elsewhere in the output.
  size_t start = r.out.find("linker script:" + separator);
  // An empty result makes the caller's title comparison fail, as every expected title has text.
  if (start == std::string::npos) return "";
  // Steps over the 14 characters of the heading and the 52 of the separator, to the first
  // character of the script.
  start += std::string("linker script:").size() + separator.size();
  size_t end = r.out.find(separator, start);
  // The result ends before the newline that opens the closing separator; without a closing
  // separator it runs to the end of the output.
  return r.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// The rows also fix how options combine. `-z now -z lazy -z relro` gives the plain combreloc
// title, because the later `lazy` undoes `now` and `relro` alone does not change the script; `-pie
// -N` gives the `-N` script.
TEST(PpcEmulationScripts, VerboseShowsTheChosenBuiltinScript) {
  struct Case {
    std::vector<std::string> args;
    std::string title;
    // An empty string is found in any text, so such a row checks the title only.
    std::string holds;
  } cases[] = {
      {{}, "/* Script for -z combreloc: combine and sort reloc sections */",
       "SEGMENT_START(\"text-segment\", 0x01800000)"},
      {{"-m", "elf32ppclinux"}, "/* Script for -z combreloc: combine and sort reloc sections */",
       "SEGMENT_START(\"text-segment\", 0x10000000)"},
      {{"-z", "nocombreloc"}, "/* Default linker script, for normal executables */", ".rela.text"},
      {{"-z", "now", "-z", "relro"},
       "/* Script for -z combreloc -z now -z relro: combine and sort reloc sections */", ""},
      {{"-z", "now", "-z", "lazy", "-z", "relro"},
       "/* Script for -z combreloc: combine and sort reloc sections */", ""},
      {{"-m", "elf32lppc", "-shared", "-z", "relro", "-z", "now"},
       "/* Script for --shared -z combreloc -z now -z relro: shared library, combine & sort "
       "relocs */",
       "\"elf32-powerpcle\""},
      {{"-pie"}, "/* Script for -pie -z combreloc: position independent executable, combine & "
                 "sort relocs */",
       ""},
      {{"-pie", "-N"}, "/* Script for -N: mix text and data on same page; don't align data */",
       ".interp"},
      {{"-r", "-z", "now"}, "/* Script for qv -r: link without relocation */", ".text 0 :"},
      {{"-Ur"}, "/* Script for qv -Ur: link w/out relocation, do create constructors */", ""},
      {{"-m", "elf32ppcsim"}, "/* Script for -z combreloc: combine and sort reloc sections */", ""},
      {{"-m", "elf32lppcsim", "-r"}, "/* Script for qv -r: link without relocation */",
       "\"elf32-powerpcle\""},
  };
  for (const Case &c : cases) {
    const std::string script = shown_script(c.args);
    std::string trace;
    for (const std::string &a : c.args) trace += a + " ";
    EXPECT_EQ(first_line(script), c.title) << trace;
    EXPECT_NE(script.find(c.holds), std::string::npos) << trace;
  }
}

// The whole of stderr is compared, so the spelling in these messages, `maxium` included, is part
// of what is tested. The page size 65537 is one more than the 0x10000 accepted in the next test,
// and `SYSV` shows that hash style names are case-sensitive, unlike the compression names.
TEST(PpcEmulationOptions, InvalidValuesStopWithTheirMessage) {
  const std::string p = prog();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-z", "max-page-size=65537"}, p + ": invalid maxium page size `65537'\n"},
      {{"-z", "common-page-size=64k"}, p + ": invalid common page size `64k'\n"},
      {{"-z", "stack-size=0x80000000"}, p + ": invalid stack size `0x80000000'\n"},
      {{"--ppc476-workaround=3000"}, p + ": invalid pagesize `3000'\n"},
      {{"--hash-style=SYSV"}, p + ": invalid hash style `SYSV'\n"},
      {{"--compress-debug-sections=lzma"},
       p + ": invalid --compress-debug-sections option: `lzma'\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    // No test here creates `a.o`. An error about the option alone therefore shows that the value
    // is refused before the input is looked for.
    args.push_back("a.o");
    CommandResult r = run_qv(args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST(PpcEmulationOptions, AcceptedOptionsAndIgnoredKeywords) {
  // Valid values pass the option checks: the link stops only for want of
  // input files.
  const std::string no_inputs = prog() + ": no input files\n";
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"-z", "max-page-size=0x10000", "-z", "stack-size=0"},
           {"--ppc476-workaround=0x10000", "--secure-plt", "--no-j700m913-rel-error"},
           {"--hash-style=both", "--compress-debug-sections=ZLIB", "--build-id=md4"},
           {"-P", "dep.so", "--audit", "a.so", "--Bgroup", "--emit-stub-syms"}}) {
    // Stderr must hold nothing but the missing-input message, so a refusal or a warning from any
    // option in the row fails it.
    CommandResult r = run_qv(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, no_inputs) << args[0];
  }
  // An unknown `-z` keyword is not an error: the warning comes first, then the link goes on until
  // it finds no inputs.
  CommandResult r = run_qv({"-z", "foo"});
  EXPECT_EQ(r.err, prog() + ": warning: -z foo ignored.\n" + no_inputs);
}

TEST(PpcEmulationOptions, HelpListsThePowerPcOptions) {
  CommandResult r = run_qv({"--help"});
  EXPECT_EQ(r.status, 0);
  // The match spans the line break, which ties the option to the `elf32ppc` heading as the first
  // one under it.
  EXPECT_NE(r.out.find("elf32ppc: \n  --emit-stub-syms            Label linker stubs with a symbol.\n"),
            std::string::npos);
  // Descriptions start at column 30. This option's text takes 33 characters, so its description
  // moves to a line of its own, indented by 30 spaces.
  EXPECT_NE(r.out.find("  --ppc476-workaround [=pagesize]\n"
                       "                              Avoid a cache bug on ppc476.\n"),
            std::string::npos);
}

}  // namespace
