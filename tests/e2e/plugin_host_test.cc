// The plugin host through qv, with the test plugin of tests/test_plugin.cc:
// claiming, the resolutions a plugin reads back, messages, options, files
// and libraries added late, and every way a plugin can fail.
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

const std::string kPlugin = QV_TEST_PLUGIN;

// Intermediate code: calls into the regular object and is called by it.
constexpr const char *kIrFile =
    "QVIR\n"
    "def ir_main\n"
    "def ir_only\n"
    "undef reg_func\n"
    "weakdef ir_weak\n"
    "common ir_common size=8\n"
    "weakundef maybe_missing\n"
    "def ir_hidden vis=hidden\n"
    "def ir_protected vis=protected\n"
    "def ir_internal vis=internal\n"
    "def ir_versioned version=V1\n"
    "def ir_comdat comdat=group1\n";

// The regular object refers to ir_main and defines ir_weak itself.
constexpr const char *kRegular =
    "extern int ir_main(void);\n"
    "int ir_weak = 5;\n"
    "int reg_func(void) { return ir_main() + ir_weak; }\n";

// What the plugin adds after all symbols are read: the real code.
constexpr const char *kImplementation =
    "int reg_func(void);\n"
    "int ir_main(void) { return 1; }\n"
    "int ir_only(void) { return 2; }\n"
    "void _start(void) { reg_func(); }\n";

class PluginHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("clang-19")) {
      if (std::getenv("CI") != nullptr) FAIL() << "missing tool: clang-19";
      GTEST_SKIP() << "missing tool: clang-19";
    }
    write_file(dir_ / "a.qvir", kIrFile);
    write_file(dir_ / "reg.c", kRegular);
    write_file(dir_ / "impl.c", kImplementation);
    regular_ = compile(dir_ / "reg.c", "powerpc-linux-gnu", {"-O2"}).string();
    implementation_ = compile(dir_ / "impl.c", "powerpc-linux-gnu", {"-O2"}).string();
  }

  // -m elf32ppc -plugin PLUGIN OPTIONS... INPUTS... -o out
  CommandResult link(const std::vector<std::string> &plugin_options,
                     const std::vector<std::string> &inputs,
                     const std::vector<std::string> &before = {}) {
    std::vector<std::string> args{"-m", "elf32ppc"};
    args.insert(args.end(), before.begin(), before.end());
    args.insert(args.end(), {"-plugin", kPlugin});
    for (const std::string &o : plugin_options) args.insert(args.end(), {"-plugin-opt", o});
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {"-o", "out"});
    return run_qv(args, dir_.path());
  }

  std::string p() const { return qv_binary().string(); }

  TempDir dir_;
  std::string regular_;
  std::string implementation_;
};

// The resolution lines the plugin prints, for the symbols of a.qvir in order.
std::string resolutions(const std::vector<int> &values) {
  static const char *const kNames[] = {"ir_main",     "ir_only",       "reg_func",  "ir_weak",
                                       "ir_common",   "maybe_missing", "ir_hidden", "ir_protected",
                                       "ir_internal", "ir_versioned",  "ir_comdat"};
  std::string text;
  for (size_t i = 0; i < values.size(); ++i)
    text += std::string("resolution a.qvir ") + kNames[i] + " " + std::to_string(values[i]) + "\n";
  return text;
}

TEST_F(PluginHost, ResolutionsOfClaimedSymbols) {
  struct Case {
    const char *what;
    std::vector<std::string> before;
    const char *query;
    std::vector<int> expected;
  } cases[] = {
      // ir_main: referenced by the regular object (2); ir_only: only by
      // intermediate code (3); reg_func: resolved to a regular object (7);
      // ir_weak: pre-empted by the regular definition (4); the weak
      // reference to nothing stays undefined (1).
      {"executable", {}, "report", {2, 3, 7, 4, 3, 1, 3, 3, 3, 3, 3}},
      // A shared object exports what is visible: 9 through the second query,
      // 2 through the first; hidden and internal names stay 3. A versioned
      // definition is looked up by its bare name, which no entry has.
      {"shared, exported query", {"-shared"}, "report-exported", {2, 9, 7, 4, 9, 1, 3, 9, 3, 3, 9}},
      {"shared, first query", {"-shared"}, "report", {2, 2, 7, 4, 2, 1, 3, 2, 3, 3, 2}},
      // -u keeps a name of an executable visible.
      {"executable, -u", {"-u", "ir_only"}, "report-exported", {2, 9, 7, 4, 3, 1, 3, 3, 3, 3, 3}},
  };
  for (const Case &c : cases) {
    CommandResult r = link({c.query, "obj=" + implementation_}, {regular_, "a.qvir"}, c.before);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, resolutions(c.expected)) << c.what;
  }
}

TEST_F(PluginHost, VerboseReportsEverySymbolQueried) {
  CommandResult r =
      link({"report", "obj=" + implementation_}, {regular_, "a.qvir"}, {"--verbose=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, p() +
                                  ": a.qvir (symbol from plugin): symbol `ir_main' definition: 0, "
                                  "visibility: 0, resolution: 2\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, p() + ": a.qvir (symbol from plugin): symbol `ir_hidden' definition: "
                                    "0, visibility: 3, resolution: 3\n"))
      << r.out;
}

TEST_F(PluginHost, AddedObjectReplacesThePlaceholders) {
  CommandResult r = link({"obj=" + implementation_}, {regular_, "a.qvir"});
  ASSERT_EQ(r.status, 0) << r.err;
  CommandResult symbols = run({"llvm-nm-19", (dir_ / "out").string()});
  for (const char *name : {" T ir_main\n", " T ir_only\n", " T reg_func\n", " D ir_weak\n"})
    EXPECT_TRUE(contains(symbols.out, name)) << name << "\n" << symbols.out;
}

TEST_F(PluginHost, AddedLibraryFoundThroughTheExtraPath) {
  std::filesystem::create_directory(dir_ / "sub");
  ASSERT_EQ(
      run({"llvm-ar-19", "rcs", (dir_ / "sub" / "libimpl.a").string(), implementation_}).status, 0);
  CommandResult r = link({"libpath=sub", "lib=impl"}, {regular_, "a.qvir"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(run({"llvm-nm-19", (dir_ / "out").string()}).out, " T ir_only\n"));
  // -nostdlib drops the directories that did not come from the command line.
  CommandResult without = link({"libpath=sub", "lib=impl"}, {regular_, "a.qvir"}, {"-nostdlib"});
  EXPECT_EQ(without.status, 1);
  EXPECT_TRUE(contains(without.err, p() + ": cannot find -limpl\n")) << without.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

TEST_F(PluginHost, ClaimedArchiveMembers) {
  write_file(dir_ / "b.qvir", "QVIR\ndef from_member\n");
  ASSERT_EQ(run({"llvm-ar-19", "rcs", (dir_ / "libir.a").string(), (dir_ / "b.qvir").string()},
                dir_.path())
                .status,
            0);
  CommandResult r = link({"report", "obj=" + implementation_},
                         {regular_, "a.qvir", "--whole-archive", "libir.a", "--no-whole-archive"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "resolution libir.a from_member 3\n")) << r.out;
}

TEST_F(PluginHost, FilesNotClaimedAreLinkedAsUsual) {
  CommandResult r = link({"report"}, {regular_, implementation_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(run({"llvm-nm-19", (dir_ / "out").string()}).out, " T reg_func\n"));
}

// Inputs after the first are read ahead while the plugin replaces one: the
// link reads the file that is in place when it opens it.
TEST_F(PluginHost, InputReplacedBeforeItIsOpenedIsReadFromItsNewContents) {
  write_file(dir_ / "old.c", "int old_value = 1;\n");
  write_file(dir_ / "new.c", "int new_value = 2;\n");
  const std::string old_object = compile(dir_ / "old.c", "powerpc-linux-gnu", {"-O2"}).string();
  const std::string new_object = compile(dir_ / "new.c", "powerpc-linux-gnu", {"-O2"}).string();
  CommandResult r = link({"replace=" + new_object + ":" + old_object},
                         {regular_, implementation_, old_object});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string symbols = run({"llvm-nm-19", (dir_ / "out").string()}).out;
  EXPECT_TRUE(contains(symbols, " D new_value\n")) << symbols;
  EXPECT_FALSE(contains(symbols, "old_value")) << symbols;
}

TEST_F(PluginHost, OptionsReachOnlyTheirOwnPluginInOrder) {
  std::filesystem::copy_file(kPlugin, dir_ / "second.so");
  CommandResult r = run_qv({"-m",          "elf32ppc",
                            "-plugin",     kPlugin,
                            "-plugin-opt", "echo",
                            "-plugin-opt", "-pass-through=-lgcc",
                            "-plugin-opt", "first",
                            "-plugin-opt", "--pass-through=-lc",
                            "-plugin",     (dir_ / "second.so").string(),
                            "-plugin-opt", "echo",
                            "-plugin-opt", "second",
                            regular_,      implementation_,
                            "-o",          "out"},
                           dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "option echo\noption first\noption echo\noption second\n");
}

TEST_F(PluginHost, DuplicatedPluginIsLoadedOnce) {
  CommandResult r =
      run_qv({"-m", "elf32ppc", "-plugin", kPlugin, "-plugin-opt", "echo", "-plugin", kPlugin,
              "-plugin-opt", "again", regular_, implementation_, "-o", "out"},
             dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, p() + ": " + kPlugin + ": duplicated plugin\n");
  // The option after the second -plugin goes to the plugin loaded first.
  EXPECT_EQ(r.out, "option echo\noption again\n");
}

TEST_F(PluginHost, MessagesAtEveryLevel) {
  CommandResult r = link({"messages", "obj=" + implementation_}, {regular_, "a.qvir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "plain information\n" + p() + ": warning: careful with this\n");
  EXPECT_EQ(r.err, p() + ": error: something is wrong in the inputs\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));

  CommandResult fatal = link({"fatal", "obj=" + implementation_}, {regular_, "a.qvir"});
  EXPECT_EQ(fatal.status, 1);
  EXPECT_EQ(fatal.err, p() + ": error: cannot go on\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

TEST_F(PluginHost, FailuresStopTheLinkWithoutOutput) {
  struct Case {
    std::vector<std::string> options;
    std::string plugin;
    std::string err;
  } cases[] = {
      {{"fail=onload"}, kPlugin, ": " + kPlugin + ": plugin error: 3\n"},
      {{"fail=claim"}, kPlugin, ": " + kPlugin + ": plugin reported error claiming file\n"},
      {{"fail=all-read"},
       kPlugin,
       ": " + kPlugin + ": plugin reported error after all symbols read\n"},
      {{},
       QV_TEST_PLUGIN_WITHOUT_ENTRY,
       std::string(": ") + QV_TEST_PLUGIN_WITHOUT_ENTRY + ": error loading plugin: \n"},
      {{},
       "/nonexistent/plugin.so",
       ": /nonexistent/plugin.so: error loading plugin: /nonexistent/plugin.so: cannot open shared "
       "object file: No such file or directory\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"-m", "elf32ppc", "-plugin", c.plugin};
    for (const std::string &o : c.options) args.insert(args.end(), {"-plugin-opt", o});
    args.insert(args.end(),
                {"-plugin-opt", "obj=" + implementation_, regular_, "a.qvir", "-o", "out"});
    CommandResult r = run_qv(args, dir_.path());
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, p() + c.err);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out")) << c.err;
  }
}

TEST_F(PluginHost, CleanupFailureIsOnlyReported) {
  CommandResult r =
      link({"fail=cleanup", "cleanup-note", "obj=" + implementation_}, {regular_, "a.qvir"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "cleaning up\n" + p() + ": " + kPlugin + ": error in plugin cleanup: 7 (ignored)\n");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "out"));
}

TEST_F(PluginHost, SymbolKindOutsideTheEnumerationIsRefused) {
  write_file(dir_ / "bad.qvir", "QVIR\n9 odd_symbol\n");
  CommandResult r = link({}, {regular_, "bad.qvir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, p() + ": " + kPlugin + ": plugin reported error claiming file\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

TEST_F(PluginHost, UnknownVisibilityIsFatal) {
  write_file(dir_ / "vis.qvir", "QVIR\ndef odd_visibility vis=7\n");
  CommandResult r = link({}, {regular_, implementation_, "vis.qvir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, p() + ": unknown ELF symbol visibility: 7!\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

// Whatever symbols a plugin hands over, the link ends with a status and
// never with a crash.
TEST_F(PluginHost, RandomSymbolTablesNeverCrashTheLink) {
  std::mt19937 random(19);
  const char *const kNames[] = {"ir_main", "reg_func", "ir_weak", "_start", "a", "b@V"};
  const char *const kKinds[] = {"def", "weakdef", "undef", "weakundef", "common", "-1", "6"};
  int linked = 0;
  for (int round = 0; round < 40; ++round) {
    // One round in four may hold kinds and visibilities outside the
    // enumerations; the others are valid tables.
    const bool wild = random() % 4 == 0;
    std::string text = "QVIR\n";
    const int lines = static_cast<int>(random() % 12);
    for (int i = 0; i < lines; ++i) {
      text += std::string(kKinds[random() % (wild ? 7 : 5)]) + " " + kNames[random() % 6];
      if (random() % 3 == 0)
        text += " vis=" + std::to_string(wild ? static_cast<int>(random() % 6) - 1
                                              : static_cast<int>(random() % 4));
      if (random() % 4 == 0) text += " size=" + std::to_string(random() % 100000);
      if (random() % 4 == 0) text += " comdat=" + std::string(kNames[random() % 6]);
      if (random() % 5 == 0) text += " version=V" + std::to_string(random() % 3);
      text += "\n";
    }
    write_file(dir_ / "f.qvir", text);
    const std::string query = random() % 2 ? "report" : "report-exported";
    CommandResult r =
        link({query, "obj=" + implementation_}, {regular_, "f.qvir"},
             random() % 2 ? std::vector<std::string>{"-shared"} : std::vector<std::string>{});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << text << r.err;
    linked += r.status == 0;
    if (r.status != 0) {
      EXPECT_FALSE(std::filesystem::exists(dir_ / "out")) << text << r.err;
    }
    std::filesystem::remove(dir_ / "out");
  }
  // Many rounds are links that succeed (others define a name twice, or hold
  // values outside the enumerations), not refusals at the first symbol.
  EXPECT_GT(linked, 10);
}

TEST_F(PluginHost, ViewOfAFileThatEndsEarlyIsAnError) {
  write_file(dir_ / "long.qvir", "QVIR\n" + std::string(64, '#') + "\n");
  CommandResult r = link({"shrink"}, {"long.qvir"});
  // The file was cut after it was described: no view of unwritten memory.
  EXPECT_TRUE(contains(r.out, "view of long.qvir: status 3\n")) << r.out;
}

}  // namespace
