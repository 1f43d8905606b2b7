// Build-id styles: which `--build-id` styles exist, how many bytes each
// gives, and how the bytes are made.
#pragma once

#include <cstddef>

struct zem_file;

// Adds bytes to a digest; the context is the digest's own.
using buildid_add_bytes = void (*)(const void *bytes, std::size_t length, void *context);
// Feeds the output's contents to a digest; false when that fails.
using buildid_feed_contents = bool (*)(zem_file *output, buildid_add_bytes add, void *context);

// True for "md5", "sha1", "uuid" and any text beginning with "0x".
bool buildid_style_valid(const char *style);
// The identifier's size in bytes; 0 for a style that is not recognised
// (including "0x" text that is not whole hexadecimal pairs).
unsigned buildid_style_size(const char *style);
// Writes the identifier of a recognised style into the buffer (which holds
// `size` bytes, the style's size). False when the digest's feeding or the
// identifier service fails.
bool buildid_compute(zem_file *output, const char *style, buildid_feed_contents feed,
                     unsigned char *buffer, unsigned size);
// The value of a hexadecimal digit; any other character ends the program.
unsigned buildid_hex_digit(char c);
