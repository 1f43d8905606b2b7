// Input files: loading objects, scripts read in place of inputs, groups
// searched until nothing new comes in, whole archives, excluded libraries
// and the failures of loading.
#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "qv/script/qvlang_builders.h"

namespace {

using drivertest::stderr_of;
using drivertest::stdout_of;

class InputsTest : public drivertest::EngineTest {
 protected:
  // Loads the inputs of the script parsed so far. Parsing only records statements, so each test
  // parses first, then calls this and looks at the result.
  void load_root() { lang_open_input_files(lang_root_list.head, LANG_OPEN_NORMAL); }

  // File names in the order in which the files joined the link. For an archive this gives the
  // members that were taken, not the archive itself.
  std::vector<std::string> loaded() {
    std::vector<std::string> names;
    for (lang_input_node *n = lang_loaded_chain; n != nullptr; n = n->next_loaded)
      names.push_back(n->file->file_name);
    return names;
  }

  // The lookup does not create an entry, so asking about a name leaves the table as it was. A
  // symbol that is merely referred to has an entry but counts as not defined.
  bool defined(const char *name) {
    zem_link_hash_entry *h = zem_link_hash_lookup(qv_link_params.hash, name, false, false, true);
    return h != nullptr && h->type == ZEM_LINK_DEFINED;
  }

  // An archive made by llvm-ar-19 from the given members.
  void archive(const std::string &name, const std::vector<std::string> &members) {
    std::vector<std::string> argv{"llvm-ar-19", "rc", name};
    argv.insert(argv.end(), members.begin(), members.end());
    testkit::CommandResult r = testkit::run(argv, dir.path());
    // A fatal assertion returns only from this helper, which therefore has to be void; the calling
    // test goes on.
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Compiles a C source in the test's directory for PowerPC and returns the object's name relative
  // to that directory, ready for archive() or an INPUT command.
  std::string object(const std::string &name, const std::string &source) {
    testkit::write_file(dir / (name + ".c"), source);
    testkit::compile(dir / (name + ".c"), "powerpc-unknown-eabi", {"-O1"});
    return name + ".o";
  }

  // Archive members here are PowerPC ELF objects; until the library reads
  // ELF objects these tests have nothing to load.
  bool elf_objects_readable() {
    // Tries a real object and does not assume support: both the open and the format check must
    // succeed. The handle is closed whatever the check says.
    const std::string probe = object("probe", "int probe_symbol;");
    zem_file *file = zem_open_read(probe.c_str(), nullptr);
    const bool readable = file != nullptr && zem_identify_format(file, ZEM_KIND_OBJECT);
    if (file != nullptr) zem_close_handle(file);
    return readable;
  }
};

// An entry matches the file name without its directory, either exactly or with .a added: libfoo
// covers libfoo and dir/libfoo.a but not libfoo.so or libfoobar.a. The trailing comma must not add
// an empty entry that matches something.
TEST_F(InputsTest, ExcludedLibraries) {
  lang_note_excluded_libs("libfoo:libbar.a,");
  struct Case {
    const char *archive;
    bool excluded;
  } cases[] = {{"dir/libfoo.a", true},  {"libfoo", true},    {"libfoo.so", false},
               {"libfoobar.a", false}, {"x/libbar.a", true}, {"libbar.ab", false}};
  for (const Case &c : cases) EXPECT_EQ(lang_is_excluded_library(c.archive), c.excluded) << c.archive;
  // Comes last because from here on every library is excluded, which would hide the negative cases
  // above.
  lang_note_excluded_libs("ALL");
  EXPECT_TRUE(lang_is_excluded_library("anything.a"));
}

TEST_F(InputsTest, BinaryObjectsJoinTheLinkInOrder) {
  make_output();
  binary_input("one.bin", 4);
  binary_input("two.bin", 8);
  scripttest::parse("TARGET(binary) INPUT(one.bin two.bin)");
  // Tracing is on only while the files load, so the captured text is exactly one line per file.
  qv_trace_files = true;
  const std::string out = stdout_of([&] { load_root(); });
  qv_trace_files = false;
  EXPECT_EQ(out, "one.bin\ntwo.bin\n");
  EXPECT_EQ(loaded(), (std::vector<std::string>{"one.bin", "two.bin"}));
  zem_file *first = qv_link_params.input_files;
  ASSERT_NE(first, nullptr);
  // Two chains run in step: the statements linked by next_loaded and the files linked by
  // link_next_or_table. The first file also points back to its statement through user_data.
  EXPECT_EQ(static_cast<lang_input_node *>(first->user_data), lang_loaded_chain);
  EXPECT_EQ(static_cast<zem_file *>(first->link_next_or_table), lang_loaded_chain->next_loaded->file);
  EXPECT_TRUE(defined("_binary_one_bin_start"));
  EXPECT_TRUE(defined("_binary_two_bin_end"));
}

// libc.so is no object, so it is read as a script. Its statements go directly behind its own INPUT
// entry and not at the end, and the same holds for extra.ld inside it, giving the order libc.so,
// group, from_extra, after.
TEST_F(InputsTest, ScriptInPlaceOfAnInputIsInsertedAfterIt) {
  make_output();
  testkit::write_file(dir / "libc.so", "/* a script */ GROUP ( extra.ld )\n");
  testkit::write_file(dir / "extra.ld", "from_extra = 1;\n");
  scripttest::parse("INPUT(libc.so)\nafter = 2;");
  load_root();
  const std::string tree = scripttest::dump();
  const size_t libc = tree.find("libc.so"), group = tree.find("group"),
               extra = tree.find("from_extra = 0x1"), after = tree.find("after = 0x2");
  ASSERT_NE(extra, std::string::npos) << tree;
  EXPECT_LT(libc, group) << tree;
  EXPECT_LT(group, extra) << tree;
  EXPECT_LT(extra, after) << tree;
}

// The contents of second.ld are inserted behind the last statement of the list, so the list's tail
// has to move with them. With the old tail, the next append would overwrite the link to b = 2 and
// lose it.
TEST_F(InputsTest, StatementsInsertedAtTheEndMoveTheListsTail) {
  make_output();
  testkit::write_file(dir / "first.ld", "a = 1;\n");
  testkit::write_file(dir / "second.ld", "b = 2;\n");
  scripttest::parse("INPUT(first.ld second.ld)");
  load_root();
  scripttest::parse("c = 3;");  // appended after everything the scripts added
  const std::string tree = scripttest::dump();
  const size_t a = tree.find("a = 0x1"), second = tree.find("second.ld"),
               b = tree.find("b = 0x2"), c = tree.find("c = 0x3");
  ASSERT_NE(c, std::string::npos) << tree;
  EXPECT_LT(a, second) << tree;
  EXPECT_LT(second, b) << tree;
  EXPECT_LT(b, c) << tree;
}

// Output sections cannot be spliced in at the place of an input, so unlike the scripts above this
// one is added after everything already parsed, here after last = 3.
TEST_F(InputsTest, ScriptWithSectionsGoesToTheEndWithAWarning) {
  make_output();
  testkit::write_file(dir / "sections.ld", "SECTIONS { .x : { *(.x) } }\n");
  scripttest::parse("INPUT(sections.ld)\nlast = 3;");
  const std::string err = stderr_of([&] { load_root(); });
  EXPECT_EQ(err, "qv: warning: sections.ld contains output sections; did you forget -T?\n");
  const std::string tree = scripttest::dump();
  EXPECT_LT(tree.find("last = 0x3"), tree.find(".x")) << tree;
}

TEST_F(InputsTest, EveryMissingFileIsReportedBeforeTheLinkStops) {
  make_output();
  scripttest::parse("INPUT(gone1.o gone2.o)");
  // The pattern needs both names in one run, so the first missing file is only noted and the exit
  // comes after the second has been tried.
  EXPECT_EXIT(load_root(), testing::ExitedWithCode(1),
              "cannot find gone1.o.*\n.*cannot find gone2.o");
}

TEST_F(InputsTest, UnrecognisedFileNamedBySectionPattern) {
  make_output();
  // Begins with control bytes, so that it passes neither for an object nor for a script.
  testkit::write_file(dir / "junk.dat", std::string("\x01\x02\x03 not a script {", 18));
  EXPECT_EXIT(lang_find_input_by_name("junk.dat"), testing::ExitedWithCode(1),
              "junk.dat: file not recognized: File format not recognized");
}

// main.o needs a_fn, which brings a1.o; that needs b_fn, which brings b1.o from libb.a; that needs
// a2_data, which only a second look at liba.a can supply. Nothing asks for never_wanted, so
// unused.o stays out.
TEST_F(InputsTest, GroupIsSearchedUntilNothingNewComesIn) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-ar-19");
  if (!elf_objects_readable()) GTEST_SKIP() << "the library does not read ELF objects yet";
  const std::string main_o = object("main", "int a_fn(void); int main(void) { return a_fn(); }");
  const std::string a1 = object("a1", "int b_fn(void); int a_fn(void) { return b_fn(); }");
  const std::string a2 = object("a2", "int a2_data = 5;");
  const std::string b1 = object("b1", "extern int a2_data; int b_fn(void) { return a2_data; }");
  const std::string unused = object("unused", "int never_wanted(void) { return 1; }");
  archive("liba.a", {a1, a2, unused});
  archive("libb.a", {b1});
  make_output();

  scripttest::parse("INPUT(main.o) GROUP(liba.a libb.a)");
  load_root();
  EXPECT_EQ(loaded(), (std::vector<std::string>{"main.o", "a1.o", "b1.o", "a2.o"}));
  EXPECT_TRUE(defined("a2_data"));
  EXPECT_FALSE(defined("never_wanted"));
}

// The same objects without GROUP. liba.a has been passed by the time b1.o asks for a2_data, so
// a2.o is not loaded. Loading does not complain about the symbol left undefined.
TEST_F(InputsTest, ArchiveOutsideAGroupIsSearchedOnce) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-ar-19");
  if (!elf_objects_readable()) GTEST_SKIP() << "the library does not read ELF objects yet";
  object("main", "int a_fn(void); int main(void) { return a_fn(); }");
  const std::string a1 = object("a1", "int b_fn(void); int a_fn(void) { return b_fn(); }");
  const std::string a2 = object("a2", "int a2_data = 5;");
  const std::string b1 = object("b1", "extern int a2_data; int b_fn(void) { return a2_data; }");
  archive("liba.a", {a1, a2});
  archive("libb.a", {b1});
  make_output();
  scripttest::parse("INPUT(main.o liba.a libb.a)");
  load_root();
  EXPECT_EQ(loaded(), (std::vector<std::string>{"main.o", "a1.o", "b1.o"}));
  EXPECT_FALSE(defined("a2_data"));
}

// A library found by search is accepted only when its objects suit the
// output's architecture. The raw binary output has none: a PowerPC object
// joins it, while an object of a machine the library has no records for
// (its architecture undetermined too) is skipped for the next directory.
TEST_F(InputsTest, LibraryFoundBySearchMustSuitTheOutputArchitecture) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-ar-19");
  if (!elf_objects_readable()) GTEST_SKIP() << "the library does not read ELF objects yet";
  testkit::write_file(dir / "other.c", "int other_machine = 1;");
  testkit::compile(dir / "other.c", "i386-unknown-elf", {"-O1"});
  const std::string ppc = object("ppc", "int powerpc_code = 2;");
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  // Both directories hold a libfoo.a, and the unsuitable one is in the directory searched first,
  // so b/libfoo.a can only be chosen if the first is opened and turned down.
  archive("a/libfoo.a", {"other.o"});
  archive("b/libfoo.a", {ppc});
  make_output();
  search_add_dir("a", true);
  search_add_dir("b", true);

  lang_input_node *node = lang_new_input_statement("foo", LANG_FILE_LIBRARY, nullptr, false);
  EXPECT_EQ(stderr_of([&] { search_find_library(node); }),
            "qv: skipping incompatible a/libfoo.a when searching for -lfoo\n");
  ASSERT_NE(node->file, nullptr);
  EXPECT_STREQ(node->file_name, "b/libfoo.a");
  EXPECT_FALSE(node->missing);

  // Without the warning the skip is silent; accepting unknown
  // architectures takes the first candidate.
  qv_run_options.warn_search_mismatch = false;
  lang_input_node *quiet = lang_new_input_statement("foo", LANG_FILE_LIBRARY, nullptr, false);
  EXPECT_EQ(stderr_of([&] { search_find_library(quiet); }), "");
  EXPECT_STREQ(quiet->file_name, "b/libfoo.a");
  qv_run_options.accept_unknown_input_arch = true;
  lang_input_node *any = lang_new_input_statement("foo", LANG_FILE_LIBRARY, nullptr, false);
  search_find_library(any);
  EXPECT_STREQ(any->file_name, "a/libfoo.a");
}

TEST_F(InputsTest, WholeArchive) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-ar-19");
  if (!elf_objects_readable()) GTEST_SKIP() << "the library does not read ELF objects yet";
  const std::string a1 = object("a1", "int one = 1;");
  const std::string a2 = object("a2", "int two = 2;");
  archive("libw.a", {a1, a2});
  testkit::write_file(dir / "notes.txt", "plain text\n");
  archive("libbad.a", {a1, "notes.txt"});
  make_output();

  // Set before parsing, so that it is in force when the INPUT statement is created.
  lang_input_flags.whole_archive = 1;
  scripttest::parse("INPUT(libw.a)");
  load_root();
  // No file refers to either symbol, so an ordinary search would have taken neither member.
  EXPECT_EQ(loaded(), (std::vector<std::string>{"a1.o", "a2.o"}));
  EXPECT_TRUE(defined("one"));
  EXPECT_TRUE(defined("two"));

  lang_input_node *bad = lang_new_input_statement("libbad.a", LANG_FILE_PLAIN, nullptr, false);
  // The flag is set on this statement alone, which goes straight to load_symbols without passing
  // through the script. Taking every member means that the text file is reached too, and it stops
  // the link because it is not an object.
  bad->whole_archive = 1;
  EXPECT_EXIT(load_symbols(bad, nullptr), testing::ExitedWithCode(1),
              "libbad.a: member libbad.a\\(notes.txt\\) in archive is not an object");
}

}  // namespace
