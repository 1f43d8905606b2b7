// The buffering shared by the MD5 and SHA-1 contexts: whole 64-byte blocks
// are compressed straight from the caller's memory (the compression functions
// read bytes, so any alignment will do); only partial blocks are buffered.
// Internal to the digest files.
#pragma once

#include <cstring>

#include "support/digest.h"

namespace digest_detail {

constexpr std::size_t kBlock = 64;

template <typename Ctx>
void add_count(Ctx *ctx, std::uint64_t bytes) {
  std::uint64_t total = (static_cast<std::uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + bytes;
  ctx->count[0] = static_cast<std::uint32_t>(total);
  ctx->count[1] = static_cast<std::uint32_t>(total >> 32);
}

// Compress(ctx, blocks, count) compresses count whole blocks.
template <typename Ctx, typename Compress>
void feed_blocks(const void *bytes, std::size_t length, Ctx *ctx, Compress compress) {
  compress(ctx, static_cast<const unsigned char *>(bytes), length / kBlock);
  add_count(ctx, length - length % kBlock);
}

template <typename Ctx, typename Compress>
void feed(const void *bytes, std::size_t length, Ctx *ctx, Compress compress) {
  const auto *p = static_cast<const unsigned char *>(bytes);
  if (ctx->buffered != 0) {
    std::size_t take = kBlock - ctx->buffered;
    if (take > length) take = length;
    std::memcpy(ctx->buffer + ctx->buffered, p, take);
    ctx->buffered += static_cast<std::uint32_t>(take);
    p += take;
    length -= take;
    if (ctx->buffered < kBlock) return;
    feed_blocks(ctx->buffer, kBlock, ctx, compress);
    ctx->buffered = 0;
  }
  std::size_t whole = length - length % kBlock;
  if (whole != 0) feed_blocks(p, whole, ctx, compress);
  std::memcpy(ctx->buffer, p + whole, length - whole);
  ctx->buffered = static_cast<std::uint32_t>(length - whole);
}

// Pads the buffered bytes with 0x80, zeros and the bit length (written by
// put_length into the last 8 bytes), and compresses the one or two blocks.
template <typename Ctx, typename Compress, typename PutLength>
void finish(Ctx *ctx, Compress compress, PutLength put_length) {
  add_count(ctx, ctx->buffered);
  std::uint64_t bits = (static_cast<std::uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) << 3;
  std::size_t size = ctx->buffered < 56 ? kBlock : 2 * kBlock;
  ctx->buffer[ctx->buffered] = 0x80;
  std::memset(ctx->buffer + ctx->buffered + 1, 0, size - 8 - ctx->buffered - 1);
  put_length(ctx->buffer + size - 8, bits);
  compress(ctx, ctx->buffer, size / kBlock);
  ctx->buffered = 0;
}

// Reads the stream in 4096-byte chunks and feeds them. False on a read error.
template <typename Ctx, typename Feed>
bool feed_stream(std::FILE *stream, Ctx *ctx, Feed feed_fn) {
  unsigned char chunk[4096];
  for (;;) {
    std::size_t have = 0;
    while (have < sizeof chunk) {
      std::size_t got = std::fread(chunk + have, 1, sizeof chunk - have, stream);
      have += got;
      if (got == 0) {
        if (std::ferror(stream)) return false;
        break;
      }
    }
    feed_fn(chunk, have, ctx);
    if (have < sizeof chunk) return true;
  }
}

}  // namespace digest_detail
