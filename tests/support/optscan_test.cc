/*
 * Feeds short argument vectors to the option scanner and compares the returned codes, the
 * resulting argument order and the scanner's global variables with what is expected. The fixture
 * and the two collecting helpers share those globals: a helper calls the scanner until it returns
 * -1 and reads optscan_arg after each call, before the next one can change it. Setting
 * optscan_index to 0 makes the scanner start afresh, so a test that scans a second vector does
 * that first.
 */
#include "support/optscan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A mutable argument vector, as the scanner may reorder it.
class Args {
 public:
  // The strings are completely stored before a pointer is taken, because a growing vector moves
  // its strings and a short string may keep its characters inside the object. For the same reason
  // Args is passed by reference: a copy would point into the first object's strings.
  Args(std::initializer_list<const char *> words) {
    for (const char *w : words) storage_.emplace_back(w);
    for (std::string &s : storage_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  char **argv() { return pointers_.data(); }
  // Reads the pointers, not storage_, since permuting changes only the pointers. The program name
  // and the closing null are left out.
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (std::size_t i = 1; i + 1 < pointers_.size(); ++i) out.emplace_back(pointers_[i]);
    return out;
  }

 private:
  std::vector<std::string> storage_;
  std::vector<char *> pointers_;
};

class OptScan : public testing::Test {
 protected:
  // The globals and the environment outlive a test, so each one starts with a restart, messages
  // off and the default ordering.
  void SetUp() override {
    unsetenv("POSIXLY_CORRECT");
    optscan_index = 0;
    optscan_report_errors = 0;
  }
  void TearDown() override {
    unsetenv("POSIXLY_CORRECT");
    optscan_report_errors = 1;
  }

  // Every return code of a short scan until -1, with arguments as "c=arg".
  static std::vector<std::string> scan_all(Args &args, const char *options) {
    std::vector<std::string> seen;
    for (int c; (c = optscan_next_short(args.argc(), args.argv(), options)) != -1;) {
      // Code 1 marks a non-option and has no printable character, so it is written as the digit. A
      // null optscan_arg adds nothing, which keeps "d" distinct from "d=opt".
      std::string item = c == 1 ? "1" : std::string(1, static_cast<char>(c));
      if (optscan_arg != nullptr) item += std::string("=") + optscan_arg;
      seen.push_back(item);
    }
    return seen;
  }
};

// Operands keep their own order while the options move ahead of them. Index 3 is then the first
// operand, "a", after prog, -x and -y.
TEST_F(OptScan, PermuteMovesNonOptionsBehind) {
  Args args{"prog", "a", "-x", "b", "-y", "c"};
  EXPECT_EQ(scan_all(args, "xy"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(args.order(), (std::vector<std::string>{"-x", "-y", "a", "b", "c"}));
  EXPECT_EQ(optscan_index, 3);
}

TEST_F(OptScan, RequireOrderStopsAtTheFirstNonOption) {
  Args plus{"prog", "a", "-x", "b", "-y", "c"};
  // A leading '+' ends the scan at "a" in position 1, so -x is never reported.
  EXPECT_TRUE(scan_all(plus, "+xy").empty());
  EXPECT_EQ(optscan_index, 1);

  // The environment variable has the same effect without the '+': -x is taken, and "a" at index 2
  // ends the scan.
  setenv("POSIXLY_CORRECT", "", 1);
  optscan_index = 0;
  Args posix{"prog", "-x", "a", "-y"};
  EXPECT_EQ(scan_all(posix, "xy"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(optscan_index, 2);
}

// With a leading '-' nothing is passed over: each operand comes back in its place as code 1, with
// the word itself in optscan_arg.
TEST_F(OptScan, ReturnInOrderReportsNonOptionsWithCodeOne) {
  Args args{"prog", "a", "-x", "b", "-y", "c"};
  EXPECT_EQ(scan_all(args, "-xy"), (std::vector<std::string>{"1=a", "x", "1=b", "y", "1=c"}));
}

// The "--" is consumed and moved ahead with the options, while the -y after it counts as an
// operand although y is a known option.
TEST_F(OptScan, DashIsANonOptionAndDoubleDashEndsOptions) {
  Args args{"prog", "-", "-x", "--", "-y", "z"};
  EXPECT_EQ(scan_all(args, "xy"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(args.order(), (std::vector<std::string>{"-x", "--", "-", "-y", "z"}));
  EXPECT_EQ(optscan_index, 3);  // "-" comes first among the operands
}

TEST_F(OptScan, ClustersAndArguments) {
  // In -abc, c ends the cluster and takes the next element, "value"; in -cVALUE it takes the rest
  // of its own element. The d may only take attached text, so -d alone yields no argument.
  Args args{"prog", "-abc", "value", "-cVALUE", "-d", "-dopt", "-e", "next"};
  EXPECT_EQ(scan_all(args, "abc:d::e"),
            (std::vector<std::string>{"a", "b", "c=value", "c=VALUE", "d", "d=opt", "e"}));
  EXPECT_EQ(args.order().back(), "next");  // the optional argument never takes the next element
}

TEST_F(OptScan, ErrorsReportTheOptionAndContinue) {
  Args args{"prog", "-q", "-xc"};
  // An error does not end the scan: q is unknown, x still works, and c at the end lacks its
  // argument. The last error leaves 'c' behind.
  EXPECT_EQ(scan_all(args, "xc:"), (std::vector<std::string>{"?", "x", "?"}));
  EXPECT_EQ(optscan_bad_option, 'c');

  optscan_index = 0;
  Args colon{"prog", "-c"};
  // A leading ':' turns the missing-argument code from '?' into ':', also when it follows the
  // ordering character '+'.
  EXPECT_EQ(scan_all(colon, ":c:"), (std::vector<std::string>{":"}));
  optscan_index = 0;
  Args after_order{"prog", "-c"};
  EXPECT_EQ(scan_all(after_order, "+:c:"), (std::vector<std::string>{":"}));
  optscan_index = 0;
  Args literal_colon{"prog", "-:"};
  // The colon in "a:" only describes a, so it can't be matched as an option itself.
  EXPECT_EQ(scan_all(literal_colon, "a:"), (std::vector<std::string>{"?"}));
  EXPECT_EQ(optscan_bad_option, ':');
}

TEST_F(OptScan, ShortOptionMessages) {
  optscan_report_errors = 1;
  Args args{"prog", "-q", "-c"};
  testing::internal::CaptureStderr();
  scan_all(args, "c:");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: invalid option -- q\nprog: option requires an argument -- c\n");

  setenv("POSIXLY_CORRECT", "1", 1);
  // The restart is needed for the scanner to notice the variable, which changes "invalid" to
  // "illegal" in the message.
  optscan_index = 0;
  Args posix{"prog", "-q"};
  testing::internal::CaptureStderr();
  scan_all(posix, "c:");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: illegal option -- q\n");
}

TEST_F(OptScan, RestartReadsOrderingAndEnvironmentAgain) {
  Args args{"prog", "a", "-x"};
  EXPECT_TRUE(scan_all(args, "+x").empty());
  // Without a restart the first ordering stays in force.
  optscan_index = 1;
  EXPECT_TRUE(scan_all(args, "x").empty());
  // Now the '+' is forgotten, so "a" is passed over and -x is found.
  optscan_index = 0;
  EXPECT_EQ(scan_all(args, "x"), (std::vector<std::string>{"x"}));
}

// Long options.
enum { OUT = 300, OUTPUT, VERBOSE, VERSION, FILE_OPT, OPT, FLAG_OPT };
int flag_target = 0;
// The tests expect row numbers, so the order matters: output is 0, out is 1, and so on to fu at 9.
// Since output stands before out, "--out" shows that an exact name beats an earlier abbreviation.
const optscan_long_option kTable[] = {
    {"output", OPTSCAN_REQUIRED_ARG, nullptr, OUTPUT},
    {"out", OPTSCAN_NO_ARG, nullptr, OUT},
    {"verbose", OPTSCAN_NO_ARG, nullptr, VERBOSE},
    {"version", OPTSCAN_NO_ARG, nullptr, VERSION},
    {"file", OPTSCAN_REQUIRED_ARG, nullptr, FILE_OPT},
    {"opt", OPTSCAN_OPTIONAL_ARG, nullptr, OPT},
    {"flag", OPTSCAN_NO_ARG, &flag_target, FLAG_OPT},
    {"twin", OPTSCAN_NO_ARG, nullptr, 1},
    {"twin-a", OPTSCAN_NO_ARG, nullptr, 1},
    {"fu", OPTSCAN_NO_ARG, nullptr, 2},
    {nullptr, 0, nullptr, 0},
};

// One scanner result; row stays -1 when no table row was chosen, as for short options and errors.
struct LongResult {
  int code;
  int row;
  std::string arg;
  bool operator==(const LongResult &) const = default;
};

std::ostream &operator<<(std::ostream &os, const LongResult &r) {
  return os << "{" << r.code << ", row " << r.row << ", " << r.arg << "}";
}

std::vector<LongResult> scan_long(Args &args, const char *options, bool long_only) {
  std::vector<LongResult> seen;
  for (;;) {
    // Reset on each turn, so that an index from an earlier match can't pass for a new one.
    int row = -1;
    int c = long_only ? optscan_next_long_only(args.argc(), args.argv(), options, kTable, &row)
                      : optscan_next_long(args.argc(), args.argv(), options, kTable, &row);
    if (c == -1) return seen;
    // The placeholder separates no argument from an empty one, as "--file=" gives.
    seen.push_back({c, row, optscan_arg != nullptr ? optscan_arg : "(null)"});
  }
}

TEST_F(OptScan, LongOptionsExactAbbreviatedAndAmbiguous) {
  // "--ver" fits verbose and version. "--tw" is ambiguous too, although its two rows differ only
  // in name.
  Args args{"prog", "--out", "--outp", "f", "--verb", "--ver", "--tw", "--twin", "--output=x"};
  std::vector<LongResult> expected{{OUT, 1, "(null)"},  {OUTPUT, 0, "f"},     {VERBOSE, 2, "(null)"},
                                   {'?', -1, "(null)"}, {'?', -1, "(null)"}, {1, 7, "(null)"},
                                   {OUTPUT, 0, "x"}};
  EXPECT_EQ(scan_long(args, "", false), expected);
  EXPECT_EQ(optscan_bad_option, 0);
}

TEST_F(OptScan, LongOptionArguments) {
  flag_target = 0;
  // "--opt" takes an argument only after '='. "--flag" has a flag pointer, so the scanner stores
  // FLAG_OPT there and returns 0. The final "--file" has nothing left to take.
  Args args{"prog", "--file=", "--opt", "--opt=v", "--flag", "--out=x", "--file"};
  std::vector<LongResult> expected{{FILE_OPT, 4, ""}, {OPT, 5, "(null)"}, {OPT, 5, "v"},
                                   {0, 6, "(null)"},  {'?', -1, "(null)"}, {'?', -1, "(null)"}};
  EXPECT_EQ(scan_long(args, "", false), expected);
  EXPECT_EQ(flag_target, FLAG_OPT);
  EXPECT_EQ(optscan_bad_option, FILE_OPT);

  optscan_index = 0;
  Args bad{"prog", "--out=x"};
  scan_long(bad, "", false);
  EXPECT_EQ(optscan_bad_option, OUT);  // set also with messages off
  optscan_index = 0;
  Args missing{"prog", "--file"};
  EXPECT_EQ(scan_long(missing, ":", false), (std::vector<LongResult>{{':', -1, "(null)"}}));
}

TEST_F(OptScan, LongOnlyMode) {
  // f and u are short options; "fu", "file" and "flag" are rows.
  Args args{"prog", "-f", "-fi", "x", "-ou", "-fl"};
  // A lone f is a short option even though rows begin with it, whereas the longer "fi" and "fl"
  // abbreviate file and flag.
  std::vector<LongResult> expected{{'f', -1, "(null)"}, {FILE_OPT, 4, "x"}, {'?', -1, "(null)"},
                                   {0, 6, "(null)"}};
  EXPECT_EQ(scan_long(args, "fu", true), expected);  // -ou: "o" matches out, output: ambiguous

  optscan_index = 0;
  Args fu{"prog", "-fu"};
  // The exact row "fu" wins over reading the element as the cluster f, u.
  EXPECT_EQ(scan_long(fu, "fu", true), (std::vector<LongResult>{{2, 9, "(null)"}}));

  optscan_index = 0;
  Args split{"prog", "-ux"};  // no row begins with "ux" or "x": the short options u and x
  EXPECT_EQ(scan_long(split, "fux", true), (std::vector<LongResult>{{'u', -1, "(null)"}, {'x', -1, "(null)"}}));

  // The rest of a cluster is offered to the table again: "f" begins three rows.
  optscan_index = 0;
  Args rest{"prog", "-uf"};
  EXPECT_EQ(scan_long(rest, "fu", true), (std::vector<LongResult>{{'u', -1, "(null)"}, {'?', -1, "(null)"}}));

  optscan_index = 0;
  Args single{"prog", "-v"};  // v is no option character, but rows begin with it
  EXPECT_EQ(scan_long(single, "fu", true), (std::vector<LongResult>{{'?', -1, "(null)"}}));
  optscan_index = 0;
  Args unique{"prog", "-o", "-w"};  // "o" is ambiguous; "w" unknown
  EXPECT_EQ(scan_long(unique, "fu", true), (std::vector<LongResult>{{'?', -1, "(null)"}, {'?', -1, "(null)"}}));
}

TEST_F(OptScan, LongOptionMessages) {
  optscan_report_errors = 1;
  // Messages repeat the dashes as typed, one or two, so both spellings are tried.
  Args args{"prog", "--ver", "--out=1", "-out=2", "--nope", "-nope", "--file"};
  testing::internal::CaptureStderr();
  scan_long(args, "", true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: option `--ver' is ambiguous\n"
            "prog: option `--out' doesn't allow an argument\n"
            "prog: option `-out' doesn't allow an argument\n"
            "prog: unrecognized option `--nope'\n"
            "prog: unrecognized option `-nope'\n"
            "prog: option `--file' requires an argument\n");
}

TEST_F(OptScan, WFormReadsALongName) {
  // "W;" makes the word after -W a long name, attached or in the next element; "file" then takes
  // "arg" from the element after that. An unknown name such as zzz is no error: W itself is
  // returned with the word as its argument, and no message appears.
  Args args{"prog", "-Wverb", "-W", "file", "arg", "-Wout=1", "-W", "ver", "-Wzzz", "-Wopt"};
  std::vector<LongResult> expected{{VERBOSE, 2, "(null)"}, {FILE_OPT, 4, "arg"}, {'?', -1, "out=1"},
                                   {'?', -1, "ver"},        {'W', -1, "zzz"},      {OPT, 5, "(null)"}};
  optscan_report_errors = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan_long(args, "W;", false), expected);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: option `-W out' doesn't allow an argument\n"
            "prog: option `-W ver' is ambiguous\n");

  optscan_index = 0;
  Args missing{"prog", "-Wfile"};
  optscan_report_errors = 1;
  testing::internal::CaptureStderr();
  // On this failure optscan_arg still holds the name given to -W.
  EXPECT_EQ(scan_long(missing, "W;", false), (std::vector<LongResult>{{'?', -1, "file"}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: option `-Wfile' requires an argument\n");
  optscan_index = 0;
  optscan_report_errors = 0;
  Args bare{"prog", "-W"};
  EXPECT_EQ(scan_long(bare, ":W;", false), (std::vector<LongResult>{{':', -1, "(null)"}}));
}

TEST_F(OptScan, MovingTheIndexBackRescansAnElement) {
  // The linker's way: try one table, and on failure the same element again.
  Args args{"prog", "--nope", "-x"};
  int row = -1;
  EXPECT_EQ(optscan_next_long_only(args.argc(), args.argv(), "x", kTable, &row), '?');
  // Position 1 is "--nope" again. Being nonzero, it moves the scan back without restarting it, and
  // the later calls go on to -x.
  optscan_index = 1;
  const optscan_long_option other[] = {{"nope", OPTSCAN_NO_ARG, nullptr, 77}, {nullptr, 0, nullptr, 0}};
  EXPECT_EQ(optscan_next_long(args.argc(), args.argv(), "x", other, &row), 77);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(optscan_next_long_only(args.argc(), args.argv(), "x", kTable, &row), 'x');
  EXPECT_EQ(optscan_next_long_only(args.argc(), args.argv(), "x", kTable, &row), -1);
}

}  // namespace
