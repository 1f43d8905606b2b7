// The qv binary's start-up and command line as a user meets them: exit
// statuses and exact messages for the version options and for misuse.
#include "testkit.h"

using namespace testkit;

namespace {

// Besides being the command to run, this path is the prefix of qv's own diagnostics, so the tests
// build their expected messages from it.
std::string prog() { return qv_binary().string(); }

// Goes through the env utility, which takes leading NAME=value words as variables and the next
// word as the command. The assignments must therefore come before the program path, and they reach
// just the child, not the test process or later tests.
CommandResult run_qv_env(const std::vector<std::string> &env, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(prog());
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

TEST(Startup, NoArgumentsMeansNoInputFiles) {
  CommandResult r = run_qv({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, prog() + ": no input files\n");
}

TEST(Startup, VersionOptions) {
  const std::string version = "VOK qv (VOK Orvakit) 1.0\n";
  const std::string emulations =
      "  Supported emulations:\n   elf32ppc\n   elf32ppclinux\n   elf32ppcsim\n"
      "   elf32lppc\n   elf32lppclinux\n   elf32lppcsim\n";
  // A line break, 50 equals signs and another line break: 52 characters, used below as both the
  // opening and the closing frame of the script.
  const std::string separator = "\n" + std::string(50, '=') + "\n";
  // The last row has a "kqv" prefix on the emulation name and is still accepted; compare "-mkqv"
  // in Misuse, where the reported name is empty.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-v"}, version},
      {{"--version"}, version},
      {{"--version", "--frobnicate", "a.o"}, version},  // prints and exits at once
      {{"-V"}, version + emulations},
      {{"-v", "-m", "kqvelf32ppc"}, version},
  };
  for (const Case &c : cases) {
    CommandResult r = run_qv(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }

  // --verbose also shows the linker script in use, between separators.
  CommandResult r = run_qv({"--verbose"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the very start, so this is a prefix test. The script's
  // own text is not compared.
  EXPECT_EQ(r.out.rfind(version + emulations + "using internal linker script:" + separator, 0), 0u)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - separator.size()), separator);
}

TEST(Startup, Misuse) {
  const std::string p = prog();
  // This hint follows unrecognized options and long options without their argument. A bare -m and
  // the errors about values go without it, so rows add it one by one.
  const std::string usage = p + ": use the --help option for usage information\n";
  // Whole standard error text, so an extra or missing line fails. The --hash-size=0 row expects
  // two messages: reading goes on after the bad number and then ends at the lack of inputs.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--frobnicate"}, p + ": unrecognized option '--frobnicate'\n" + usage},
      {{"a.o", "--output"}, p + ": --output: missing argument\n" + usage},
      {{"-T"}, p + ": unrecognized option '-T'\n" + usage},
      {{"a.o", "-m"}, p + ": missing argument to -m\n"},
      {{"--end-group"}, p + ": group ended before it began (--help for usage)\n"},
      {{"--hash-size=0"}, p + ": --hash-size needs a numeric argument\n" + p + ": no input files\n"},
      {{"-plugin-opt", "x"}, p + ": bad -plugin-opt option\n"},
      {{"-m", "elf64ppc"},
       p + ": unrecognised emulation mode: elf64ppc\nSupported emulations: elf32ppc elf32ppclinux "
           "elf32ppcsim elf32lppc elf32lppclinux elf32lppcsim\n"},
      {{"-mkqv"}, p + ": unrecognised emulation mode: \nSupported emulations: elf32ppc "
                      "elf32ppclinux elf32ppcsim elf32lppc elf32lppclinux elf32lppcsim\n"},
      // -omagic is -o with the name "magic", --omagic the layout option:
      // both are accepted, and without inputs there is nothing to link.
      {{"-omagic"}, p + ": no input files\n"},
      {{"--omagic"}, p + ": no input files\n"},
      {{"-mri-script"}, p + ": unrecognized option '-mri-script'\n" + usage},
      {{"--mri-script"}, p + ": --mri-script: missing argument\n" + usage},
      {{"-Map", "/nonexistent/dir/x.map", "a.o"},
       p + ": cannot open map file /nonexistent/dir/x.map: No such file or directory\n"},
  };
  for (const Case &c : cases) {
    CommandResult r = run_qv(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(Startup, EmulationFromTheEnvironment) {
  const std::string p = prog();
  // With a valid emulation -v exits with 0, as VersionOptions shows; a bad name in the environment
  // turns that into status 1.
  CommandResult r = run_qv_env({"QVEMULATION=elf32ppcx"}, {"-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, p + ": unrecognised emulation mode: elf32ppcx\nSupported emulations: elf32ppc "
                       "elf32ppclinux elf32ppcsim elf32lppc elf32lppclinux elf32lppcsim\n");

  // The chosen emulation is named by --trace once the command line is read;
  // -m overrides the environment.
  r = run_qv_env({"QVEMULATION=elf32lppc"}, {"-t", "a.o"});
  // The link still fails, as the test creates no a.o, but the mode line must already have been
  // printed by then.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind(p + ": mode elf32lppc\n", 0), 0u) << r.out;
  r = run_qv_env({"QVEMULATION=elf32lppc"}, {"-m", "elf32ppcsim", "-t", "a.o"});
  EXPECT_EQ(r.out.rfind(p + ": mode elf32ppcsim\n", 0), 0u) << r.out;
}

TEST(Startup, PrintSysroot) {
  // The option prints the value known at its own position: /opt/ppc was read before it, /other
  // would come after it.
  CommandResult r = run_qv({"--sysroot=/opt/ppc", "--print-sysroot", "--sysroot=/other"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "/opt/ppc\n");
  // An empty sysroot prints nothing at all, not even a line break.
  r = run_qv({"--sysroot=", "--print-sysroot"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(Startup, HelpPrintsAndExitsAtOnce) {
  CommandResult r = run_qv({"--help", "--frobnicate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Usage: " + prog() + " [options] file...\nOptions:\n", 0), 0u);
  EXPECT_NE(r.out.find("\n  @FILE                       Read options from FILE\n"), std::string::npos);
  // The space after elf32ppc ends the name, so elf32ppclinux alone could not satisfy the search.
  EXPECT_NE(r.out.find("\n" + prog() + ": supported emulations: elf32ppc "), std::string::npos);
}

// Unlike a plain run without inputs, which ends with status 1, these succeed. The option that
// selects the format comes before the one that prints it.
TEST(Startup, PrintOutputFormatWithoutInputs) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--print-output-format"}, "elf32-powerpc\n"},
      {{"-m", "elf32lppc", "--print-output-format"}, "elf32-powerpcle\n"},
      {{"--oformat", "binary", "--print-output-format"}, "binary\n"},
  };
  for (const Case &c : cases) {
    CommandResult r = run_qv(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Startup, TargetHelp) {
  CommandResult r = run_qv({"--target-help"});
  EXPECT_EQ(r.status, 0);
  // Each emulation lists its own options under its name.
  EXPECT_EQ(r.out.rfind("elf32ppc: \n", 0), 0u) << r.out;
  // The line breaks on both sides tie the match to a heading line of its own.
  EXPECT_NE(r.out.find("\nelf32lppcsim: \n"), std::string::npos);
  EXPECT_NE(r.out.find("--no-j700m913-rel-error"), std::string::npos);
}

TEST(Startup, ResponseFileOptions) {
  TempDir dir;
  // The quotes around the second option must be stripped for it to be recognized, and the file's
  // order must be kept, since --print-sysroot reports what was set before it.
  write_file(dir / "opts", "--sysroot=/from/file\n'--print-sysroot'\n");
  CommandResult r = run_qv({"@" + (dir / "opts").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/from/file\n");
}

}  // namespace
