// Path queries: base names, canonical paths, the current directory, the
// processor time and deletion of regular files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/host.h"
#include "support/chars.h"
#include "support/checked_alloc.h"
#include "support/filenames.h"

const char *path_basename(const char *name) {
  // Skips a drive prefix, so c:file.c gives file.c. Testing name[0] first keeps an empty name from
  // being read past its end.
  if (char_is_alpha(static_cast<unsigned char>(name[0])) && name[1] == ':') name += 2;
  const char *base = name;
  for (; *name != '\0'; ++name)
    if (*name == '/' || *name == '\\') base = name + 1;
  return base;
}

// Unlike path_basename, this splits at '/' alone and keeps drive prefixes and backslashes.
const char *path_basename_slash(const char *name) {
  const char *slash = std::strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

char *canonical_path(const char *name) {
  std::optional<std::string> full = host_full_path(name);
  const char *text = full ? full->c_str() : name;
  std::size_t length = std::strlen(text) + 1;
  // Plain malloc lets a failure reach the caller as null; the copy is the caller's to free.
  char *copy = static_cast<char *>(std::malloc(length));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

const char *path_current_dir() {
  static char *cached = nullptr;
  if (cached == nullptr) {
    std::optional<std::string> dir = host_current_dir();
    // A failed lookup is not cached, so the next call tries again. Once set, the result ignores
    // later directory changes.
    if (dir) cached = checked_strdup(dir->c_str());
  }
  return cached;
}

std::int32_t cpu_time_usec() {
  // Computed in 64 bits; only the final value wraps, as documented.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(host_cpu_time_usec()));
}

int path_unlink_regular(const char *path) {
  struct stat info;
  // stat follows symbolic links, so a link to a regular file passes, and unlink then removes the
  // link itself.
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return 1;
  return unlink(path) == 0 ? 0 : -1;
}
