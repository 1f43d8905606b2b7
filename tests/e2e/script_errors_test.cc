// Script errors as a user meets them: exact messages with the script's name
// and line, and the exit status.
#include <string>

#include "testkit.h"

using namespace testkit;

namespace {

std::string prog() { return qv_binary().string(); }

TEST(ScriptErrors, DefsymMessages) {
  // A --defsym text knows only "+" and "-"; a blank is an invalid character.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"x=1=2", prog() + ":--defsym:1: syntax error\n"},
      {"x=1 2", prog() + ":--defsym:1: ignoring invalid character ` ' in expression\n" + prog() +
                    ":--defsym:1: syntax error\n"},
      {"x=", prog() + ":--defsym:0: syntax error\n"},
  };
  for (const Case &c : cases) {
    CommandResult r = run_qv({"--defsym", c.text, "x.o"});
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.err, c.err) << c.text;
  }
  // The second --defsym counts as line 2.
  CommandResult r = run_qv({"--defsym", "a=1", "--defsym", "b=c=1", "x.o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prog() + ":--defsym:2: syntax error\n");
}

TEST(ScriptErrors, InvalidCharacterInDefsym) {
  CommandResult r = run_qv({"--defsym", "a=1@"});
  EXPECT_NE(r.err.find(prog() + ":--defsym:1: ignoring invalid character `@' in expression\n"), std::string::npos)
      << r.err;
}

TEST(ScriptErrors, LinkerScriptSyntaxError) {
  TempDir dir;
  write_file(dir / "bad.ld", "SECTIONS\n{\n  .text : { *(.text) }\n  .data : { *(.data) } > > ram\n}\n");
  CommandResult r = run_qv({"-T", "bad.ld", "x.o"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prog() + ":bad.ld:4: syntax error\n");
}

TEST(ScriptErrors, UnterminatedComment) {
  TempDir dir;
  write_file(dir / "open.ld", "SECTIONS { }\n/* never closed\n");
  CommandResult r = run_qv({"-T", "open.ld", "x.o"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prog() + ": EOF in comment\n");
}

TEST(ScriptErrors, VersionScriptNamesItsContext) {
  TempDir dir;
  write_file(dir / "v.map", "V1 {\n  global: a;\n};\nV2 { local: *; } }\n");
  CommandResult r = run_qv({"--version-script", "v.map", "x.o"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prog() + ":v.map:4: syntax error in VERSION script\n");
}

TEST(ScriptErrors, DivisionByZeroInAScript) {
  TempDir dir;
  write_file(dir / "div.ld", "\nx = 1 / 0;\n");
  CommandResult r = run_qv({"-T", "div.ld", "x.o"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "div.ld:2 / by zero\n");
}

}  // namespace
