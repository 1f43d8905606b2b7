// Argument vectors (null-terminated arrays of strings from the checked
// allocators), response files, and concatenation of null-terminated lists
// of strings.
#pragma once

#include <cstddef>
#include <cstdio>

// Null for null; otherwise a new vector with a copy of every string.
char **argv_copy(char *const *vector);
// Frees every string, then the array; nothing for null.
void argv_release(char **vector);
// Strings before the terminating null; 0 for null.
int argv_length(char *const *vector);
// The words of a text, honouring quotes and backslashes; at least one
// (possibly empty) word. Null for null.
char **argv_split_words(const char *text);
// One argument per line, with white space, quotes and backslashes escaped so
// that argv_split_words gives them back. 0 on success, 1 on failure.
int argv_write_file(char *const *vector, std::FILE *stream);
// Replaces every argument that begins with '@' and names a readable file by
// the words of that file, recursively. The caller's vector and strings are
// never changed; *argv may be replaced by a new vector. A directory, or too
// many '@' arguments, ends the program with status 1.
void argv_expand_response_files(int *argc, char ***argv);

// The strings (a null ends the list) one after the other in a new checked block.
char *concat_strings(const char *first, ...);
// The same, then frees old (when not null).
char *concat_strings_replace(char *old, const char *first, ...);
// The sum of the lengths of the strings (a null ends the list).
std::size_t concat_strings_length(const char *first, ...);
// Copies the strings into the caller's buffer, adds the NUL, returns it.
char *concat_strings_into(char *destination, const char *first, ...);
// The buffer that concat_strings_into_static writes to; set by the caller.
extern char *concat_strings_static_buffer;
char *concat_strings_into_static(const char *first, ...);
