// Incremental MD5 and SHA-1 digests, the standard ones byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct md5_ctx {
  std::uint32_t state[4];
  std::uint32_t count[2];  // bytes compressed so far, low word first
  std::uint32_t buffered;  // bytes waiting in buffer
  alignas(4) unsigned char buffer[128];
};

struct sha1_ctx {
  std::uint32_t state[5];
  std::uint32_t count[2];
  std::uint32_t buffered;
  alignas(4) unsigned char buffer[128];
};

inline constexpr std::size_t MD5_DIGEST_SIZE = 16;
inline constexpr std::size_t SHA1_DIGEST_SIZE = 20;

md5_ctx *md5_start(md5_ctx *ctx);
// Bytes of any length, from any address.
void md5_feed(const void *bytes, std::size_t length, md5_ctx *ctx);
// Whole 64-byte blocks only (length a multiple of 64).
void md5_feed_blocks(const void *bytes, std::size_t length, md5_ctx *ctx);
// Pads, compresses the rest and writes the 16-byte digest; restart before reuse.
void *md5_complete(md5_ctx *ctx, void *out);
// The current state in digest form, without padding.
void *md5_copy_digest(const md5_ctx *ctx, void *out);
void *md5_buffer_digest(const void *bytes, std::size_t length, void *out);
// 0, or 1 when reading the stream fails (out is then not written).
int md5_stream_digest(std::FILE *stream, void *out);

sha1_ctx *sha1_start(sha1_ctx *ctx);
void sha1_feed(const void *bytes, std::size_t length, sha1_ctx *ctx);
void sha1_feed_blocks(const void *bytes, std::size_t length, sha1_ctx *ctx);
void *sha1_complete(sha1_ctx *ctx, void *out);
void *sha1_copy_digest(const sha1_ctx *ctx, void *out);
void *sha1_buffer_digest(const void *bytes, std::size_t length, void *out);
int sha1_stream_digest(std::FILE *stream, void *out);
