// The scanner: names, numbers and keywords per mode, comments, lines and
// the input stack.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qv/script/qvgram.h"
#include "qv/script/qvlex.h"
#include "script_fixture.h"

namespace {

// The tokens of `text` scanned in `mode`, each as "NAME:text", "INT:value"
// (with "/digits" when a 0x literal carried them), or the token code.
std::vector<std::string> scan(const char *text, void (*enter)()) {
  // The mode is entered after the input is pushed, and yylex() returning 0 marks the end of the
  // last input. The value of a token is copied out of yylval before the next call can overwrite
  // it.
  scripttest::reset();
  scan_push_string(text, "scan", 1);
  enter();
  std::vector<std::string> tokens;
  for (int token = yylex(); token != 0; token = yylex()) {
    switch (token) {
      case NAME: tokens.push_back("NAME:" + std::string(yylval.name)); break;
      case LNAME: tokens.push_back("LNAME:" + std::string(yylval.name)); break;
      case VERS_TAG: tokens.push_back("TAG:" + std::string(yylval.name)); break;
      case VERS_IDENTIFIER: tokens.push_back("ID:" + std::string(yylval.name)); break;
      case INT: {
        std::string t = "INT:" + std::to_string(yylval.big_int.integer);
        if (yylval.big_int.digits != nullptr) t += "/" + std::string(yylval.big_int.digits);
        tokens.push_back(t);
        break;
      }
      default:
        // Codes below 256 are the characters themselves. Keywords have larger codes and are given
        // in decimal, which the tests match with std::to_string(TOKEN).
        tokens.push_back(token < 256 ? std::string(1, static_cast<char>(token)) : std::to_string(token));
    }
  }
  return tokens;
}

using Tokens = std::vector<std::string>;

// The same text splits differently by mode: a-b is one name in scripts and expressions, but a
// subtraction in --defsym. A slash alone is an operator, while /DISCARD/ is one name. The prefix
// -l is removed from an LNAME, whereas a leading = stays in the name. In version scripts the
// opening brace comes first so that the words after it scan as identifiers and not as a tag.
TEST(ScriptScanner, NamesDependOnTheMode) {
  EXPECT_EQ(scan("a-b", scan_enter_script), (Tokens{"NAME:a-b"}));
  EXPECT_EQ(scan("a-b a,b", scan_enter_expression), (Tokens{"NAME:a-b", "NAME:a", ",", "NAME:b"}));
  EXPECT_EQ(scan("a-b", scan_enter_defsym), (Tokens{"NAME:a", "-", "NAME:b"}));
  EXPECT_EQ(scan("1.5 10K", scan_enter_script), (Tokens{"NAME:1.5", "INT:10240"}));
  EXPECT_EQ(scan("/DISCARD/ / x", scan_enter_expression), (Tokens{"NAME:/DISCARD/", "/", "NAME:x"}));
  EXPECT_EQ(scan("a ^ b", scan_enter_expression), (Tokens{"NAME:a", "^", "NAME:b"}));
  EXPECT_EQ(scan("-lfoo =x/y.o", scan_enter_input_list), (Tokens{"LNAME:foo", "NAME:=x/y.o"}));
  EXPECT_EQ(scan("\"a b\" *.o", scan_enter_script), (Tokens{"NAME:a b", "NAME:*.o"}));
  EXPECT_EQ(scan("{ foo::bar foo:bar", scan_enter_version_script),
            (Tokens{"{", "ID:foo::bar", "ID:foo", ":", "ID:bar"}));
}

// The digits are kept for a plain 0x literal and dropped once a suffix scales it: 0x10K is 16 *
// 1024 = 16384. A leading 0 means octal, $ or a final h hexadecimal, a final b binary, so 101b is
// 5. A value too large for 32 bits stops at 4294967295 and does not wrap.
TEST(ScriptScanner, Numbers) {
  struct Case {
    const char *text;
    void (*enter)();
    const char *expected;
  } cases[] = {
      {"0x10", scan_enter_expression, "INT:16/10"},
      {"0x10K", scan_enter_expression, "INT:16384"},
      {"010", scan_enter_expression, "INT:8"},
      {"$10", scan_enter_expression, "INT:16"},
      {"$10", scan_enter_combined, "INT:16"},
      {"2M", scan_enter_combined, "INT:2097152"},
      {"99999999999", scan_enter_expression, "INT:4294967295"},
      {"12d", scan_enter_expression, "INT:12"},
      {"101b", scan_enter_expression, "INT:5"},
      {"DEAD", scan_enter_expression, "INT:0"},
      {"DEADBEEFh", scan_enter_expression, "INT:3735928559"},
      {"1fh", scan_enter_mri, "INT:31"},
      {"DEADBEEFh", scan_enter_combined, "NAME:DEADBEEFh"},
  };
  for (const Case &c : cases) EXPECT_EQ(scan(c.text, c.enter), Tokens{c.expected}) << c.text;
  // In --defsym mode the dollar sign belongs to a name, so no number results.
  EXPECT_EQ(scan("$10", scan_enter_defsym), Tokens{"NAME:$10"});
}

// SORT is a second spelling of SORT_BY_NAME and shares its token. MRI keywords match in all upper
// or all lower case, but not mixed. LIST swallows the rest of its line, yet the NEWLINE that ends
// the command still arrives.
TEST(ScriptScanner, KeywordsDependOnTheMode) {
  EXPECT_EQ(scan("SORT SORT_BY_NAME sizeof_headers", scan_enter_combined),
            (Tokens{std::to_string(SORT_BY_NAME), std::to_string(SORT_BY_NAME), std::to_string(SIZEOF_HEADERS)}));
  EXPECT_EQ(scan("MAX", scan_enter_script), Tokens{"NAME:MAX"});
  EXPECT_EQ(scan("MAX", scan_enter_expression), Tokens{std::to_string(MAX_K)});
  EXPECT_EQ(scan("chip CHIP Chip INCLUDE", scan_enter_mri),
            (Tokens{std::to_string(CHIP), std::to_string(CHIP), "NAME:Chip", "NAME:INCLUDE"}));
  EXPECT_EQ(scan("LIST anything here\nSECT", scan_enter_mri),
            (Tokens{std::to_string(LIST), std::to_string(NEWLINE), std::to_string(SECT)}));
  EXPECT_EQ(scan("AS_NEEDED INPUT", scan_enter_input_list), (Tokens{std::to_string(AS_NEEDED), "NAME:INPUT"}));
}

TEST(ScriptScanner, CommentsAndLines) {
  EXPECT_EQ(scan("a /* x\n y */ b", scan_enter_expression), (Tokens{"NAME:a", "NAME:b"}));
  // A run of name characters that starts with a comment opener is a comment.
  EXPECT_EQ(scan("/*x*/.text", scan_enter_script), Tokens{"NAME:.text"});
  // In MRI mode *, ; and # each start a comment that runs to the end of the line. The line holding
  // nothing but a comment gives no NEWLINE of its own.
  EXPECT_EQ(scan("a * comment\nb ; more\n# hash\nc", scan_enter_mri),
            (Tokens{"NAME:a", std::to_string(NEWLINE), "NAME:b", std::to_string(NEWLINE), "NAME:c"}));

  scripttest::reset();
  scan_push_string("a\n/* two\nlines */\nb", "lines", 1);
  scan_enter_expression();
  ASSERT_EQ(yylex(), NAME);
  EXPECT_EQ(scan_line_number, 1u);
  ASSERT_EQ(yylex(), NAME);
  EXPECT_EQ(scan_line_number, 4u);
  EXPECT_EQ(yylex(), 0);
  EXPECT_EQ(scan_line_number, 0u);
}

// The same kind of word is a tag outside the braces and an identifier inside them. A quoted one is
// a NAME, which lets the grammar tell it from a pattern.
TEST(ScriptScanner, VersionNodeBraces) {
  EXPECT_EQ(scan("V { global: foo::bar*; \"q\"; }", scan_enter_version_script),
            (Tokens{"TAG:V", "{", std::to_string(GLOBAL), ":", "ID:foo::bar*", ";", "NAME:q", ";", "}"}));
}

// A pushed input suspends the one below it. Its end is reported as END, after which the outer name
// is back, whereas the end of the last input gives 0 and leaves the name in place.
TEST(ScriptScanner, NestedInputsEndWithEnd) {
  scripttest::reset();
  scan_push_string("outer", "outer.ld", 1);
  scan_enter_expression();
  ASSERT_EQ(yylex(), NAME);
  scan_push_string("inner", "inner.ld", 7);
  EXPECT_STREQ(scan_input_name(), "inner.ld");
  ASSERT_EQ(yylex(), NAME);
  EXPECT_EQ(scan_line_number, 7u);
  EXPECT_EQ(yylex(), END);
  EXPECT_STREQ(scan_input_name(), "outer.ld");
  EXPECT_EQ(yylex(), 0);
  EXPECT_STREQ(scan_input_name(), "outer.ld");
}

TEST(ScriptScanner, FileInputsKeepTheirLinesAndSysrootFlag) {
  scripttest::reset();
  // A script longer than one read of the scanner's buffer.
  std::string text = "SECTIONS\n";
  // Each line has at least ten characters, so the text exceeds 30000 bytes and has to be read in
  // several pieces.
  for (int i = 0; i < 3000; i++) text += "sym" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  std::fputs(text.c_str(), file);
  // Writing left the position at the end, and the scanner reads from wherever the file stands.
  std::rewind(file);
  scan_push_string("outer", "outer.ld", 5);
  scan_enter_combined();
  ASSERT_EQ(yylex(), NAME);
  // Cleared first so that the flag set by the push, and its return to 0 at END, can both be seen.
  lang_input_flags.sysrooted = 0;
  scan_push_file(file, "big.ld", true);
  EXPECT_TRUE(lang_input_flags.sysrooted);
  int names = 0;
  int token;
  while ((token = yylex()) != END) {
    // Stops the loop if the input ends without an END token, which would otherwise make it run on
    // forever.
    ASSERT_NE(token, 0);
    if (token == NAME) {
      names++;
        }
  }
  // SECTIONS is a keyword in this mode and does not count as a name, so the sum is exactly one
  // name per generated line.
  EXPECT_EQ(names, 3000);
  // The outer input resumes at the line it was pushed with.
  EXPECT_EQ(scan_line_number, 5u);
  EXPECT_FALSE(lang_input_flags.sysrooted);
  EXPECT_EQ(yylex(), 0);
  std::fclose(file);
}

// Each failure ends the process with status 1, so it runs in a child. The nesting case counts on
// the input stack refusing the eleventh input at the latest.
TEST(ScriptScannerDeath, FatalErrors) {
  EXPECT_EXIT(scan("a /* never closed", scan_enter_expression), testing::ExitedWithCode(1), "EOF in comment");
  EXPECT_EXIT(
      {
        scripttest::reset();
        for (int i = 0; i < 11; i++) scan_push_string("x", "deep", 1);
      },
      testing::ExitedWithCode(1), "macros nested too deeply");
  // A file read as a script because its format was not recognised ends at
  // its first invalid character.
  EXPECT_EXIT(
      {
        scripttest::reset();
        scan_push_string("a \x7f b", "scan", 1);
        scan_enter_script();
        scan_assumed_script = true;
        while (yylex() != 0) {
        }
      },
      testing::ExitedWithCode(1), "^scan: file not recognized: ");
}

// The counterpart of the assumed-script case above: in an ordinary script a bad character is
// reported with its line and mode, then scanning goes on with the next token.
TEST(ScriptScanner, InvalidCharactersAreSkipped) {
  testing::internal::CaptureStderr();
  Tokens tokens = scan("a @ b", scan_enter_expression);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tokens, (Tokens{"NAME:a", "NAME:b"}));
  EXPECT_NE(err.find("scan:1: ignoring invalid character `@' in expression"), std::string::npos) << err;

  // An unprintable character is shown as three octal digits, so that the message stays readable.
  testing::internal::CaptureStderr();
  scan("\x01", scan_enter_script);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ignoring invalid character `\\001' in script"), std::string::npos) << err;
}

}  // namespace
