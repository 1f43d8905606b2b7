// Script errors as a user meets them: exact messages with the script's name
// and line, and the exit status.
#include <string>
#include <vector>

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

// A character that cannot be part of a version script or dynamic list ends
// the link at once: a file of such characters once printed a message for
// every one of them, and linked.
TEST(ScriptErrors, InvalidCharacterInAVersionScriptEndsTheLink) {
  TempDir dir;
  const std::string nodes = "VERS_1.0 { global: helper; local: *; };\n";
  struct Case {
    std::vector<std::string> options;
    std::string text, err;
  } cases[] = {
      {{"--version-script", "v.map"}, std::string(100000, '[') + " " + nodes,
       prog() + ":v.map:1: invalid character `[' in VERSION script\n"},
      {{"--version-script", "v.map"}, nodes + "VERS_2.0 { global: \x01x; };\n",
       prog() + ":v.map:2: invalid character `\\001' in VERSION script\n"},
      {{"--dynamic-list", "v.map"}, "{ helper; @ };\n",
       prog() + ":v.map:1: invalid character `@' in dynamic list\n"},
  };
  for (const Case &c : cases) {
    write_file(dir / "v.map", c.text);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-shared", "-o", "out", "x.o"});
    CommandResult r = run_qv(args, dir.path());
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(dir / "out")) << c.err;
  }
}

TEST(ScriptErrors, DivisionByZeroInAScript) {
  TempDir dir;
  write_file(dir / "div.ld", "\nx = 1 / 0;\n");
  CommandResult r = run_qv({"-T", "div.ld", "x.o"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "div.ld:2 / by zero\n");
}

}  // namespace
