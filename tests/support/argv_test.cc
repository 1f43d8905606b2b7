/*
 * Checks the handling of null-terminated argument vectors and the joining of strings. Splitting is
 * tested on quotes, escapes and blanks, and then against the writer: what argv_write_file puts out
 * must split back into the same arguments. Results of the splitting, copying and allocating
 * functions belong to the caller, so the helpers copy them into standard containers and release
 * them before anything is compared.
 */
#include "support/argv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Stops at the terminating null pointer and also accepts a null vector, which gives an empty
// result.
std::vector<std::string> to_strings(char **vector) {
  std::vector<std::string> out;
  for (; vector != nullptr && *vector != nullptr; ++vector) out.emplace_back(*vector);
  return out;
}

// The words are copied before the vector is released, because to_strings reads from it.
std::vector<std::string> split(const char *text) {
  char **words = argv_split_words(text);
  std::vector<std::string> out = to_strings(words);
  argv_release(words);
  return out;
}

using Words = std::vector<std::string>;

TEST(ArgvSplit, QuotesEscapesAndBlanks) {
  const std::pair<const char *, Words> cases[] = {
      {"", {""}},
      {"   ", {""}},
      {"a b\t\nc  ", {"a", "b", "c"}},
      {"  lead", {"lead"}},
      {"'a b' \"c d\" e\\ f", {"a b", "c d", "e f"}},
      {"'quoted'tail x\"y z\"", {"quotedtail", "xy z"}},
      {"'it\\'s here'", {"it's here"}},  // the escaped quote stays inside the quotes
      {"\"a 'b' c\"", {"a 'b' c"}},
      {"'a \"b\" c'", {"a \"b\" c"}},
      {"back\\\\slash \\\"", {"back\\slash", "\""}},
      {"'open quote", {"open quote"}},
      {"trailing\\", {"trailing"}},
      {"\xe9t\xe9 caf\xe9", {"\xe9t\xe9", "caf\xe9"}},  // high bytes are no white space
  };
  for (const auto &[text, words] : cases) EXPECT_EQ(split(text), words) << "text: " << text;
  // A null text gives a null vector, unlike an empty text, which gives one empty word.
  EXPECT_EQ(argv_split_words(nullptr), nullptr);
}

TEST(ArgvSplit, ManyWordsGrowTheVector) {
  std::string text;
  Words expected;
  // The text ends in a blank after w99, which must not produce an extra empty word.
  for (int i = 0; i < 100; ++i) {
    text += "w" + std::to_string(i) + " ";
    expected.push_back("w" + std::to_string(i));
  }
  EXPECT_EQ(split(text.c_str()), expected);
}

TEST(Argv, CopyLengthRelease) {
  EXPECT_EQ(argv_copy(nullptr), nullptr);
  EXPECT_EQ(argv_length(nullptr), 0);
  argv_release(nullptr);
  char a[] = "one", b[] = "";
  char *original[] = {a, b, nullptr};
  char **copy = argv_copy(original);
  EXPECT_EQ(argv_length(copy), 2);
  // The strings themselves are duplicated, not only the pointers, so the copy outlives the
  // original.
  EXPECT_NE(copy[0], a);
  EXPECT_EQ(to_strings(copy), (Words{"one", ""}));
  argv_release(copy);
}

TEST(Argv, WrittenVectorsSplitBack) {
  const Words args{"plain", "with space", "tab\there", "quote's", "dq\"x", "back\\slash", "", "nl\nx"};
  std::vector<char *> pointers;
  // The pointers refer to the strings in args, which therefore must stay alive and unchanged until
  // the last write.
  for (const std::string &s : args) pointers.push_back(const_cast<char *>(s.c_str()));
  pointers.push_back(nullptr);

  char *buffer = nullptr;
  std::size_t size = 0;
  std::FILE *stream = open_memstream(&buffer, &size);
  ASSERT_EQ(argv_write_file(pointers.data(), stream), 0);
  // Closing the stream flushes it; only then is the buffer complete and terminated.
  std::fclose(stream);
  EXPECT_TRUE(std::string(buffer).starts_with("plain\nwith\\ space\ntab\\\there\n")) << buffer;
  Words expected = args;
  // Splitting treats the empty line as mere white space, so index 6 does not survive the round
  // trip and seven of the eight arguments come back.
  expected.erase(expected.begin() + 6);  // the empty argument is an empty line
  EXPECT_EQ(split(buffer), expected);
  std::free(buffer);

  EXPECT_EQ(argv_write_file(pointers.data(), nullptr), 1);
  std::FILE *read_only = std::fopen("/dev/null", "r");
  // A stream opened for reading refuses the writes, which has to be reported as 1, just like a
  // null stream.
  EXPECT_EQ(argv_write_file(pointers.data(), read_only), 1);
  std::fclose(read_only);
}

TEST(Concat, Strings) {
  // Even without parts the result is an allocated empty string that the caller frees.
  char *empty = concat_strings(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  std::free(empty);

  char *path = concat_strings("/usr", "/", "lib", nullptr);
  EXPECT_STREQ(path, "/usr/lib");
  // The length leaves out the terminator: 4 + 1 + 3 = 8.
  EXPECT_EQ(concat_strings_length("/usr", "/", "lib", nullptr), 8u);
  // The old string is released by the call, so path must take the result, and a single free at the
  // end is enough.
  path = concat_strings_replace(path, path, "/x.o", nullptr);  // the old text may be a part
  EXPECT_STREQ(path, "/usr/lib/x.o");
  std::free(path);

  char buffer[16];
  // The list ends at the null pointer, not at an empty part, so cd after "" is still joined.
  EXPECT_EQ(concat_strings_into(buffer, "ab", "", "cd", nullptr), buffer);
  EXPECT_STREQ(buffer, "abcd");
  // The static variant writes to whatever this global points at, so it must be set before the
  // call.
  concat_strings_static_buffer = buffer;
  EXPECT_STREQ(concat_strings_into_static("x", "y", nullptr), "xy");
}

}  // namespace
