// Expansion of "@FILE" arguments into the words of the files they name.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "support/argv.h"
#include "support/chars.h"
#include "support/checked_alloc.h"

namespace {

// At most this many '@' arguments are examined in one expansion, so a
// response file that names itself cannot recurse without end.
constexpr int kResponseFileLimit = 2000;

struct file_closer {
  void operator()(std::FILE *file) const { std::fclose(file); }
};

// The whole text of a file, NUL-terminated, in a checked block; null when
// the file cannot be opened, measured or read.
char *read_text_file(const char *name) {
  std::unique_ptr<std::FILE, file_closer> file(std::fopen(name, "r"));
  if (!file) return nullptr;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return nullptr;
  long size = std::ftell(file.get());
  if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return nullptr;
  char *text = static_cast<char *>(checked_malloc(static_cast<std::size_t>(size) + 1));
  std::size_t got = std::fread(text, 1, static_cast<std::size_t>(size), file.get());
  if (got < static_cast<std::size_t>(size) && std::ferror(file.get())) {
    std::free(text);
    return nullptr;
  }
  text[got] = '\0';
  return text;
}

bool only_space(const char *text) {
  for (; *text != '\0'; ++text)
    if (!char_is_space(static_cast<unsigned char>(*text))) return false;
  return true;
}

[[noreturn]] void fail(const char *format, const char *program) {
  std::fprintf(stderr, format, program);
  exitlist_exit(1);
}

}  // namespace

void argv_expand_response_files(int *argc, char ***argv) {
  int limit = kResponseFileLimit;
  bool own_copy = false;  // whether *argv is our own vector yet
  for (int i = 1; i < *argc; ++i) {
    const char *argument = (*argv)[i];
    if (argument[0] != '@') continue;
    if (--limit == 0) fail("%s: error: too many @-files encountered\n", (*argv)[0]);

    const char *name = argument + 1;
    struct stat info;
    if (stat(name, &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) fail("%s: error: @-file refers to a directory\n", (*argv)[0]);

    char *text = read_text_file(name);
    if (text == nullptr) continue;
    char **words = only_space(text) ? nullptr : argv_split_words(text);
    std::free(text);
    int word_count = argv_length(words);

    if (!own_copy) {
      *argv = argv_copy(*argv);
      own_copy = true;
    }
    char **vector = *argv;
    std::free(vector[i]);
    vector = static_cast<char **>(
        checked_realloc(vector, (static_cast<std::size_t>(*argc) + word_count + 1) * sizeof(char *)));
    // Move the arguments after this one, and the terminating null, into place.
    std::memmove(vector + i + word_count, vector + i + 1, static_cast<std::size_t>(*argc - i) * sizeof(char *));
    if (word_count != 0) std::memcpy(vector + i, words, static_cast<std::size_t>(word_count) * sizeof(char *));
    std::free(words);  // the strings now belong to the vector
    *argv = vector;
    *argc += word_count - 1;
    --i;  // examine the first inserted word next
  }
}
