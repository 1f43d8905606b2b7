/*
 * Replaces "@file" arguments by the words in the file and compares the resulting command line with
 * the expected one. The tests write their files into a temporary directory and go through one
 * helper, which also checks the ownership rules. Cases that end the program run in a child
 * process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/argv.h"
#include "testkit.h"

namespace {

using testkit::TempDir;
using Words = std::vector<std::string>;

// Expands a command line and checks that the caller's own vector is untouched.
Words expand(const Words &args) {
  std::vector<std::string> storage = args;
  std::vector<char *> original;
  for (std::string &s : storage) original.push_back(s.data());
  original.push_back(nullptr);
  std::vector<char *> saved = original;

  int argc = static_cast<int>(args.size());
  char **argv = original.data();
  argv_expand_response_files(&argc, &argv);
  // Neither the pointers nor the characters of the caller may change; an expansion delivers a new
  // vector through argv.
  EXPECT_EQ(original, saved);
  EXPECT_EQ(storage, args);
  EXPECT_EQ(argv_length(argv), argc);

  Words out(argv, argv + argc);
  // Only a replaced vector is released, as the original belongs to the local vectors here. The
  // words are copied out first.
  if (argv != original.data()) argv_release(argv);
  return out;
}

TEST(ResponseFiles, WordsReplaceTheArgument) {
  TempDir dir;
  // Quotes and a backslash keep a space inside a word, while other spaces and newlines separate
  // words.
  testkit::write_file(dir / "opts", "-o 'out file'\n  -L\\ x\n");
  testkit::write_file(dir / "blank", " \n\t\n");
  testkit::write_file(dir / "outer", "a @" + (dir / "inner").string() + " b");
  testkit::write_file(dir / "inner", "nested");
  const std::string at = "@" + dir.path().string() + "/";
  EXPECT_EQ(expand({"qv", "x", at + "opts", "y"}), (Words{"qv", "x", "-o", "out file", "-L x", "y"}));
  // A file without words makes its argument vanish.
  EXPECT_EQ(expand({"qv", at + "blank", "y"}), (Words{"qv", "y"}));
  EXPECT_EQ(expand({"qv", at + "outer", at + "outer"}), (Words{"qv", "a", "nested", "b", "a", "nested", "b"}));
  // The program name is never examined.
  EXPECT_EQ(expand({at + "opts"}), (Words{at + "opts"}));
}

TEST(ResponseFiles, MissingFilesStayAsTheyAre) {
  TempDir dir;
  const std::string missing = "@" + (dir / "missing").string();
  EXPECT_EQ(expand({"qv", missing, "@", "x"}), (Words{"qv", missing, "@", "x"}));
}

TEST(ResponseFilesDeathTest, DirectoryEndsTheProgram) {
  TempDir dir;
  Words args{"prog", "@" + dir.path().string()};
  EXPECT_EXIT(expand(args), testing::ExitedWithCode(1), "^prog: error: @-file refers to a directory\n$");
}

TEST(ResponseFilesDeathTest, SelfReferenceEndsAtTheLimit) {
  TempDir dir;
  const std::string self = "@" + (dir / "self").string();
  // Each expansion produces the same argument again, so only the count of examined arguments ends
  // it.
  testkit::write_file(dir / "self", self + "\n");
  EXPECT_EXIT(expand({"prog", self}), testing::ExitedWithCode(1),
              "^prog: error: too many @-files encountered\n$");
}

TEST(ResponseFiles, NineteenHundredNinetyNineAtArgumentsAreFine) {
  // The limit counts every '@' argument examined, files or not.
  Words args{"qv"};
  for (int i = 0; i < 1999; ++i) args.push_back("@/nonexistent/" + std::to_string(i));
  // The program name and 1999 arguments make 2000 words; one more '@' argument reaches the limit.
  EXPECT_EQ(expand(args).size(), 2000u);
  args.push_back("@/nonexistent/last");
  EXPECT_EXIT(expand(args), testing::ExitedWithCode(1), "too many @-files encountered");
}

}  // namespace
