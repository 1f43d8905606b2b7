// File names and paths under the program's own file-name rules: names compare
// without regard to ASCII case, '/' and '\\' both separate directories, and a
// letter followed by ':' is a drive prefix. Also shell-style wildcard
// matching, install-directory relocation and a few process queries.
#pragma once

#include <cstddef>
#include <cstdint>

// Like a string comparison, with letters folded and '/' equal to '\\'.
int fname_compare(const char *a, const char *b);
// The same over at most n characters; 0 when n is 0.
int fname_compare_n(const char *a, const char *b, std::size_t n);
// 1 when the names are equal under fname_compare, else 0.
int fname_equal(const char *a, const char *b);
// A hash that agrees with fname_equal.
std::uint32_t fname_hash(const char *name);
// 1 when the canonical paths of the two names are equal.
int fname_same_canonical(const char *a, const char *b);

// Flags of wildcard_match.
enum : int {
  WILDCARD_PATHNAME = 1,    // '/' only matched by a literal '/'
  WILDCARD_NOESCAPE = 2,    // '\\' is an ordinary character
  WILDCARD_PERIOD = 4,      // a leading '.' only matched by a literal '.'
  WILDCARD_LEADING_DIR = 8, // the match may stop at a '/' of the string
  WILDCARD_CASEFOLD = 16,   // compare lower-cased
};
// 0 when the string matches the shell pattern, 1 when it does not.
int wildcard_match(const char *pattern, const char *string, int flags);

// Just after the last '/' or '\\' (or after a drive prefix); points into name.
const char *path_basename(const char *name);
inline char *path_basename(char *name) { return const_cast<char *>(path_basename(static_cast<const char *>(name))); }
// Just after the last '/' only.
const char *path_basename_slash(const char *name);
inline char *path_basename_slash(char *name) {
  return const_cast<char *>(path_basename_slash(static_cast<const char *>(name)));
}

// The absolute form of a name with "." and ".." removed, in a block from the
// host's malloc (free it with free); null only when memory runs out. The
// case of the name is kept, so the result can be opened; comparisons fold
// case themselves.
char *canonical_path(const char *name);

// The target directory re-expressed from the directory the program really
// runs from, given the program name as invoked and the bin directory it was
// configured for; a new checked string, or null when nothing needs to or can
// be said. The _nolinks form takes the program's path as it stands.
char *relocate_install_dir(const char *program, const char *bin_dir, const char *target_dir);
char *relocate_install_dir_nolinks(const char *program, const char *bin_dir, const char *target_dir);
char *relocate_install_dir_core(const char *program, const char *bin_dir, const char *target_dir, int canonicalise);

// The current directory, read once and cached; the caller must not free it.
// Null when the host cannot tell.
const char *path_current_dir();

// Processor time used by the process, in microseconds, wrapping as a signed
// 32-bit number (after about 35 minutes).
std::int32_t cpu_time_usec();

// Deletes the path only when it is a regular file: 1 when it cannot be
// examined or is no regular file, else 0 on success and -1 on failure.
int path_unlink_regular(const char *path);
