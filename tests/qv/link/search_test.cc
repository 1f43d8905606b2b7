// File and library search: directories, library name forms, candidates
// refused for their OUTPUT_FORMAT, the sysroot, missing files and script
// files.
#include <cstring>
#include <string>

#include "driver_fixture.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvlex.h"

namespace {

using drivertest::stderr_of;
namespace fs = std::filesystem;

class SearchTest : public drivertest::EngineTest {
 protected:
  // The name goes in without its prefix or suffix, as after -l, so "foo" can match libfoo.a. A
  // leading colon asks for the rest of the name exactly as written.
  lang_input_node *library(const char *name) {
    return lang_new_input_statement(name, LANG_FILE_LIBRARY, nullptr, false);
  }
  // Walks the list from its head, so the names come back in the order in which the directories are
  // tried.
  std::vector<std::string> dirs() {
    std::vector<std::string> names;
    for (search_dir_entry *d = search_dirs_head; d != nullptr; d = d->next) names.push_back(d->name);
    return names;
  }
};

TEST_F(SearchTest, DirectoriesSysrootAndNostdlib) {
  qv_sysroot = "/opt/root";
  search_add_dir("=lib", true);
  search_add_dir("/usr/lib", false);
  // Set between the calls on purpose: directories already in the list stay, and from here on one
  // added with false as its second argument is dropped. So /usr/lib survives while /script/dir
  // does not.
  qv_settings.only_command_line_lib_dirs = true;  // -nostdlib
  search_add_dir("/script/dir", false);
  search_add_dir("cmdline", true);
  // The sysroot takes the place of the "=" with no separator added, so "=lib" under /opt/root
  // becomes /opt/rootlib.
  EXPECT_EQ(dirs(), (std::vector<std::string>{"/opt/rootlib", "/usr/lib", "cmdline"}));
}

TEST_F(SearchTest, LibraryFoundInLaterDirectoryAfterIncompatibleOne) {
  lang_output_format = "elf32-powerpc";
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  // Both candidates are text scripts despite the .a suffix, so OUTPUT_FORMAT alone decides whether
  // they fit. This one names a single format, which differs from lang_output_format.
  testkit::write_file(dir / "a/libfoo.a", "OUTPUT_FORMAT(elf32-powerpcle)\n");
  // The three arguments are the default, big-endian and little-endian formats. With no byte order
  // chosen the default applies, and it matches the output format.
  testkit::write_file(dir / "b/libfoo.a", "OUTPUT_FORMAT(\"elf32-powerpc\", \"elf32-powerpc\",\n  elf32-powerpcle)\n");
  search_add_dir("a", true);
  search_add_dir("b", true);
  lang_input_node *node = library("foo");
  std::string err = stderr_of([&] { search_find_library(node); });
  EXPECT_EQ(err, "qv: skipping incompatible a/libfoo.a when searching for -lfoo\n");
  ASSERT_NE(node->file, nullptr);
  EXPECT_STREQ(node->file_name, "b/libfoo.a");
  EXPECT_FALSE(node->search_dirs);
  EXPECT_FALSE(node->missing);

  // The byte order picks the format: with -EL the second file names the
  // little-endian one, so neither candidate fits.
  qv_run_options.endian = QV_ENDIAN_LITTLE;
  // With the mismatch warning off, the skipped candidates leave no text, and only the final error
  // is expected below.
  qv_run_options.warn_search_mismatch = false;
  lang_input_node *again = library("foo");
  err = stderr_of([&] { search_find_library(again); });
  EXPECT_EQ(err, "qv: cannot find -lfoo\n");
  EXPECT_TRUE(again->missing);
  // A failed search marks the node and also sets this link-wide flag.
  EXPECT_TRUE(lang_input_missing);
}

TEST_F(SearchTest, FullNameAndMissingFiles) {
  fs::create_directories(dir / "d");
  testkit::write_file(dir / "d/odd-name.lib", "INPUT()\n");
  search_add_dir("d", true);
  lang_input_node *full = library(":odd-name.lib");
  search_find_library(full);
  EXPECT_STREQ(full->file_name, "d/odd-name.lib");

  // A plain file is reported with the system's error text, unlike a library, which is reported by
  // its -l name.
  lang_input_node *plain = lang_new_input_statement("absent.o", LANG_FILE_PLAIN, nullptr, false);
  std::string err = stderr_of([&] { search_find_library(plain); });
  EXPECT_EQ(err, "qv: cannot find absent.o: No such file or directory\n");
  EXPECT_TRUE(plain->missing);

  qv_sysroot = "/nonexistent-root";
  lang_input_node *inside = lang_new_input_statement("/lib/x.a", LANG_FILE_SEARCHED, nullptr, false);
  // Marking the node as sysrooted makes the search look below qv_sysroot, and the message then
  // names that root.
  inside->sysrooted = 1;
  err = stderr_of([&] { search_find_library(inside); });
  EXPECT_EQ(err, "qv: cannot find /lib/x.a inside /nonexistent-root\n");
}

TEST_F(SearchTest, AbsoluteNameInsideSysroot) {
  fs::create_directories(dir / "root/lib");
  testkit::write_file(dir / "root/lib/crt.bin", "xyz");
  const std::string root = (dir / "root").string();
  qv_sysroot = root.c_str();
  // The binary format takes any bytes as input, so the three-byte file can be opened without a
  // real object header.
  lang_input_node *node = lang_new_input_statement("/lib/crt.bin", LANG_FILE_SEARCHED, "binary", false);
  node->sysrooted = 1;
  search_find_library(node);
  ASSERT_NE(node->file, nullptr);
  EXPECT_EQ(std::string(node->file_name), root + "/lib/crt.bin");

  // A script that already spells the sysroot out still finds its input.
  const std::string spelled = root + "/lib/crt.bin";
  // The root must not be prepended a second time here, or the path would start with root twice and
  // the file would not be found.
  lang_input_node *full = lang_new_input_statement(spelled.c_str(), LANG_FILE_SEARCHED, "binary", false);
  full->sysrooted = 1;
  search_find_library(full);
  ASSERT_NE(full->file, nullptr);
  EXPECT_EQ(std::string(full->file_name), spelled);
}

TEST_F(SearchTest, ScriptsAreFoundOverTheSearchDirectories) {
  fs::create_directories(dir / "scripts");
  testkit::write_file(dir / "scripts/inc.ld", "found = 7;\n");
  search_add_dir("scripts", true);
  // Opening only sets up the input. The kind must be chosen before script_parse, which then reads
  // the assignment; the dump prints its value 7 in hexadecimal.
  search_open_command_file("inc.ld");
  script_input_kind = SCRIPT_INPUT_SCRIPT;
  script_parse();
  EXPECT_NE(scripttest::dump().find("found = 0x7"), std::string::npos) << scripttest::dump();

  // The null device reads as an empty script.
  search_open_command_file("/dev/null");
  script_input_kind = SCRIPT_INPUT_SCRIPT;
  script_parse();

  // The failing open ends the process, so it runs in a child, and the exit status and message are
  // checked from outside.
  EXPECT_EXIT(search_open_command_file("nowhere.ld"), testing::ExitedWithCode(1),
              "qv: cannot open linker script file nowhere.ld: No such file or directory");
}

TEST_F(SearchTest, OutputArchitecture) {
  search_set_output_arch("powerpc:common", ZEM_ARCH_UNKNOWN);
  EXPECT_EQ(search_output_arch, ZEM_ARCH_POWERPC);
  EXPECT_STREQ(search_output_machine_name(), "powerpc:common");
  // An unknown name is accepted when the second argument gives an architecture to fall back on.
  // With ZEM_ARCH_UNKNOWN there is none, and the same name is a fatal error below.
  search_set_output_arch("no-such-machine", ZEM_ARCH_POWERPC);
  EXPECT_EQ(search_output_arch, ZEM_ARCH_POWERPC);
  EXPECT_EXIT(search_set_output_arch("no-such-machine", ZEM_ARCH_UNKNOWN),
              testing::ExitedWithCode(1), "cannot represent machine `no-such-machine'");
}

}  // namespace
