/*
 * Checks file name comparison and hashing, wildcard matching, path helpers, the CPU clock and the
 * moving of install directories to where a program really is. Comparison and hash are tested as a
 * pair because names that compare equal must hash alike. Tests that need files or a known working
 * directory share a fixture that enters a temporary directory and leaves it again; since the
 * working directory and PATH belong to the whole process, both are put back.
 */
#include "support/filenames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/host.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

TEST(FileNames, ComparisonFoldsCaseAndSeparators) {
  EXPECT_EQ(fname_compare("Dir/File.o", "dir\\file.O"), 0);
  EXPECT_LT(fname_compare("a", "b"), 0);
  EXPECT_GT(fname_compare("b", "a"), 0);
  EXPECT_LT(fname_compare("ab", "abc"), 0);
  // In Latin-1 these two bytes are the upper and lower case of one accented letter.
  EXPECT_NE(fname_compare("\xc9", "\xe9"), 0);  // only ASCII letters fold
  EXPECT_EQ(fname_compare_n("abcX", "ABCy", 3), 0);
  EXPECT_NE(fname_compare_n("abcX", "ABCy", 4), 0);
  EXPECT_EQ(fname_compare_n("x", "y", 0), 0);
  EXPECT_EQ(fname_compare_n("ab", "ab", 10), 0);  // stops at the common end
  EXPECT_EQ(fname_equal("LIB/X.A", "lib\\x.a"), 1);
  EXPECT_EQ(fname_equal("lib/x.a", "lib/y.a"), 0);
}

// Equal names with different hashes would be missed by a hash table, so case and separators must
// fold the same way in both functions.
TEST(FileNames, HashAgreesWithEquality) {
  EXPECT_EQ(fname_hash("Dir\\Sub/File.O"), fname_hash("dir/sub\\file.o"));
  EXPECT_EQ(fname_hash(""), 0u);
  // The subtraction is negative, 47 - 113 = -66, and wraps to 4294967230 in the unsigned hash.
  EXPECT_EQ(fname_hash("/"), static_cast<std::uint32_t>('/' - 113));
  EXPECT_NE(fname_hash("a.o"), fname_hash("b.o"));
}

TEST(Wildcard, MatchesWithoutFlags) {
  struct Row {
    const char *pattern, *string;
    // As with fnmatch, 0 means a match and 1 means none.
    int result;
  };
  // Among the edge cases, a bracket that is never closed matches nothing, a ']' directly after '['
  // or '[!' is an ordinary member, and a '?' after a star still needs a character. Without flags a
  // star crosses '/'.
  const Row rows[] = {
      {"*.o", "dir/x.o", 0},   {".text.*", ".text.hot", 0}, {"[!a]*", "abc", 1},   {"[a-c]x", "bx", 0},
      {"*", "", 0},            {"[abc", "a", 1},            {"\\*", "*", 0},       {"\\*", "x", 1},
      {"?", "", 1},            {"a?c", "a/c", 0},           {"[^a]", "b", 0},      {"[]x]", "]", 0},
      {"[!]x]", "]", 1},       {"[a-]", "-", 0},            {"[\\]]", "]", 0},     {"*.[ch]", "x.h", 0},
      {"*?x", "x", 1},         {"*?x", "ax", 0},            {"**a", "bba", 0},     {"a*b*c", "axxbyyc", 0},
      {"a*b*c", "axxbyy", 1},  {"*[0-9]", "sec12", 0},      {".data", ".DATA", 1}, {"*[", "x[", 1},
      {"x\\", "x", 1},         {"[a-c", "b", 1},            {"", "", 0},           {"", "a", 1},
  };
  for (const Row &row : rows)
    EXPECT_EQ(wildcard_match(row.pattern, row.string, 0), row.result) << row.pattern << " vs " << row.string;
}

TEST(Wildcard, Flags) {
  EXPECT_EQ(wildcard_match("a?c", "a/c", WILDCARD_PATHNAME), 1);
  EXPECT_EQ(wildcard_match("a[/]c", "a/c", WILDCARD_PATHNAME), 1);
  EXPECT_EQ(wildcard_match("a/*", "a/b", WILDCARD_PATHNAME), 0);
  EXPECT_EQ(wildcard_match("*/c", "a/b/c", WILDCARD_PATHNAME), 0);  // the star can still span a '/'
  // If the star took the '/' first, '?' could take the x. The expected mismatch shows that '?' is
  // tried where the star begins, and there it may not match '/'.
  EXPECT_EQ(wildcard_match("*?", "/x", WILDCARD_PATHNAME), 1);
  EXPECT_EQ(wildcard_match("\\*", "*", WILDCARD_NOESCAPE), 1);  // the backslash is literal
  EXPECT_EQ(wildcard_match("\\*", "\\x", WILDCARD_NOESCAPE), 0);
  EXPECT_EQ(wildcard_match("[\\]", "\\", WILDCARD_NOESCAPE), 0);
  // A leading dot has to be written out in the pattern; a star, '?' or bracket does not cover it.
  // Later dots are ordinary, but together with WILDCARD_PATHNAME a dot after '/' counts as leading
  // too.
  EXPECT_EQ(wildcard_match("*", ".hidden", WILDCARD_PERIOD), 1);
  EXPECT_EQ(wildcard_match("?hidden", ".hidden", WILDCARD_PERIOD), 1);
  EXPECT_EQ(wildcard_match(".*", ".hidden", WILDCARD_PERIOD), 0);
  EXPECT_EQ(wildcard_match("x*", "x.y", WILDCARD_PERIOD), 0);
  EXPECT_EQ(wildcard_match("d/*", "d/.h", WILDCARD_PERIOD | WILDCARD_PATHNAME), 1);
  // The pattern may match just the front of the string, provided a '/' follows, which is why "dx"
  // fails.
  EXPECT_EQ(wildcard_match("d", "d/sub/x", WILDCARD_LEADING_DIR), 0);
  EXPECT_EQ(wildcard_match("d", "dx", WILDCARD_LEADING_DIR), 1);
  EXPECT_EQ(wildcard_match(".TEXT.[A-C]*", ".text.bss", WILDCARD_CASEFOLD), 0);
}

TEST(Paths, BaseNames) {
  const char *name = "c:foo";
  EXPECT_STREQ(path_basename(name), "foo");
  EXPECT_STREQ(path_basename("a/b\\c"), "c");
  const char *dir = "dir/";
  // The result points into the argument: after a trailing separator it is the terminator, offset 4
  // of "dir/".
  EXPECT_EQ(path_basename(dir), dir + 4);
  EXPECT_STREQ(path_basename("plain"), "plain");
  EXPECT_STREQ(path_basename("1:x"), "1:x");  // no drive: the letter must be a letter
  EXPECT_STREQ(path_basename_slash("a/b\\c"), "b\\c");
  EXPECT_STREQ(path_basename_slash("c:x"), "c:x");
}

// Runs a test inside its own temporary directory. TearDown leaves the directory before the
// destructor of dir_ runs, so it is not the working directory when it is cleaned up.
class InDirectory : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = *host_current_dir();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_.c_str()), 0); }
  TempDir dir_;
  std::string saved_;
};

TEST_F(InDirectory, CanonicalPathsAreAbsoluteAndKeepTheirCase) {
  std::string here = *host_current_dir();
  // Neither Sub nor the file exists, so the path is resolved from its text alone: "." is dropped
  // and ".." removes "Deeper". The caller frees the result.
  char *canonical = canonical_path("Sub/./Deeper/../File.O");
  EXPECT_EQ(std::string(canonical), here + "/Sub/File.O");
  std::free(canonical);
  EXPECT_EQ(fname_same_canonical("x/../Lib.a", (here + "/lib.A").c_str()), 1);
  EXPECT_EQ(fname_same_canonical("x/../lib.a", "lib.b"), 0);
}

TEST_F(InDirectory, UnlinkOnlyRegularFiles) {
  testkit::write_file(dir_ / "out", "data");
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
  // A directory is refused and left in place, with the same result 1 as a missing file.
  EXPECT_EQ(path_unlink_regular("sub"), 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "sub"));
  EXPECT_EQ(path_unlink_regular("missing"), 1);
  EXPECT_EQ(path_unlink_regular("out"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

TEST(Paths, CurrentDirectoryIsCached) {
  const char *first = path_current_dir();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first), *host_current_dir());
  // Comparing pointers, not text, shows that the stored string is handed out again.
  EXPECT_EQ(path_current_dir(), first);
}

TEST(Paths, CpuTimeAdvances) {
  std::int32_t start = cpu_time_usec();
  // The volatile sink keeps the compiler from removing the loop that uses up the time.
  volatile std::uint64_t sink = 0;
  for (std::uint64_t i = 0; i < 50000000; ++i) sink = sink + i;
  // Unsigned subtraction gives the right difference even if the 32-bit microsecond count wraps
  // between the two readings.
  std::int32_t elapsed = static_cast<std::int32_t>(static_cast<std::uint32_t>(cpu_time_usec()) -
                                                   static_cast<std::uint32_t>(start));
  EXPECT_GT(elapsed, 0);
  EXPECT_LT(elapsed, 60 * 1000 * 1000);
}

// Copies the result into a string and frees it, with "(null)" standing for no answer; std::free
// accepts null.
std::string relocated(const char *program, const char *bin, const char *target, bool canonicalise) {
  char *result = relocate_install_dir_core(program, bin, target, canonicalise ? 1 : 0);
  std::string text = result != nullptr ? result : "(null)";
  std::free(result);
  return text;
}

TEST(Relocate, ReexpressesTheTargetFromTheProgramsDirectory) {
  // /opt/x is common to both configured directories. What is left of the bin directory, "bin",
  // becomes one "..", and the rest of the target, share/locale, follows it after the program's own
  // directory.
  EXPECT_EQ(relocated("c:/tools/bin/prog.exe", "/opt/x/bin", "/opt/x/share/locale", false),
            "c:/tools/bin/../share/locale");
  EXPECT_EQ(relocated("/home/u/qv/bin/qv", "/usr/local/bin", "/usr/local/powerpc/sysroot", true),
            "/home/u/qv/bin/../powerpc/sysroot");
  EXPECT_EQ(relocated("/a/b/c/qv", "/usr/bin", "/usr/lib/x", true), "/a/b/c/../lib/x");
  // Where it was configured to be: nothing to say. Components keep their
  // separators, so a bin directory without one only gives an equivalent path.
  EXPECT_EQ(relocated("/usr/local/bin/qv", "/usr/local/bin/", "/usr/local/share", true), "(null)");
  EXPECT_EQ(relocated("/usr/local/bin/qv", "/usr/local/bin", "/usr/local/share", true), "/usr/local/bin/../share");
  EXPECT_EQ(relocated("c:/x//bin/qv", "c:\\x/bin\\", "c:\\x/lib", false), "c:/x//bin/../lib");
  // Components compare case-sensitively.
  EXPECT_EQ(relocated("/usr/Local/bin/qv", "/usr/local/bin", "/usr/local/share", true),
            "/usr/Local/bin/../share");
  // No shared leading component between bin and target directories.
  EXPECT_EQ(relocated("/a/qv", "/usr/bin", "opt/share", true), "(null)");
  // Without a program name there is no directory to start from, so the result is null.
  EXPECT_EQ(relocated(nullptr, "/usr/bin", "/usr/share", true), "(null)");
  EXPECT_EQ(relocated("", "", "", false), "(null)");
}

TEST_F(InDirectory, RelocateFindsABareProgramNameInPath) {
  std::string here = *host_current_dir();
  ASSERT_EQ(mkdir("bin", 0700), 0);
  testkit::write_file(dir_ / "bin" / "myprog", "");
  const char *old_path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer from getenv.
  std::string saved = old_path != nullptr ? old_path : "";
  setenv("PATH", ("/nonexistent:" + here + "/bin").c_str(), 1);
  // Both lookups run while the changed PATH is in force; the results are checked once it has been
  // put back.
  std::string found = relocated("myprog", "/usr/bin", "/usr/lib", true);
  std::string unchanged = relocated("otherprog", "/usr/bin", "/usr/lib", false);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(found, here + "/bin/../lib");
  EXPECT_EQ(unchanged, "../lib");  // not found: taken relative to here
  char *plain = relocate_install_dir("/p/bin/x", "/usr/bin", "/usr/lib");
  EXPECT_STREQ(plain, "/p/bin/../lib");
  std::free(plain);
}

}  // namespace
