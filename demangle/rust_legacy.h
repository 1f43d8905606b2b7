// Rust legacy symbols: a current-ABI C++ mangling of a path whose last
// component is a hash ("h" and 16 hexadecimal digits) and whose components
// carry "$..$" escapes. The current-ABI text is recognised and rewritten here.
#pragma once

#include <cstdint>

// 1 when a current-ABI result is a Rust legacy path, else 0 (null gives 0).
int demangle_rust_has_hash_suffix(const char *text);

// Drops the hash component and replaces the escapes, in place; the text never
// grows. On a malformed escape the text is cut with a '?' where it went wrong.
// A null text is left alone.
void demangle_rust_unescape(char *text);

// The current-ABI demangling of the name when it is a Rust legacy symbol,
// rewritten as above; null otherwise. The caller frees the result.
char *demangle_rust_name(const char *mangled, std::int32_t options);

// When *input begins with the escape, writes the character at *output and
// advances *input past the escape and *output by one; returns 1, else 0.
int demangle_rust_take_escape(const char **input, char **output, const char *escape, char character);
