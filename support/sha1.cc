// SHA-1 (FIPS 180-1).
#include "support/digest.h"
#include "support/digest_feed.h"

namespace {

using digest_detail::kBlock;

// Needs n from 1 to 31: with 0 the right shift would be by 32, which is undefined.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t load_be(const unsigned char *p) {
  // Widened before shifting because a byte promotes to int, where 0x80 << 24 does not fit. Bytes
  // 01 02 03 04 give 0x01020304.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

inline void store_be(unsigned char *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

void compress(sha1_ctx *ctx, const unsigned char *blocks, std::size_t count) {
  for (; count != 0; --count, blocks += kBlock) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be(blocks + 4 * i);
    // Builds on earlier words, w[16] on w[13], w[8], w[2] and w[0], so the loop must run upwards.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3], e = ctx->state[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        // Takes c's bit where b has a 1 and d's bit where b has a 0.
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        // Bitwise majority of the three words.
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      // Computed before the shuffle below, which overwrites e first and a last so that each old
      // value is read in time.
      std::uint32_t next = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = next;
    }
    // The result is added to the incoming state, not stored over it, and the next block starts
    // from the sum.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
  }
}

void put_length(unsigned char *p, std::uint64_t bits) {
  store_be(p, static_cast<std::uint32_t>(bits >> 32));
  store_be(p + 4, static_cast<std::uint32_t>(bits));
}

}  // namespace

sha1_ctx *sha1_start(sha1_ctx *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
  ctx->count[0] = ctx->count[1] = 0;
  ctx->buffered = 0;
  return ctx;
}

void sha1_feed(const void *bytes, std::size_t length, sha1_ctx *ctx) {
  digest_detail::feed(bytes, length, ctx, compress);
}

void sha1_feed_blocks(const void *bytes, std::size_t length, sha1_ctx *ctx) {
  digest_detail::feed_blocks(bytes, length, ctx, compress);
}

void *sha1_copy_digest(const sha1_ctx *ctx, void *out) {
  // Writes 20 bytes, high byte of each word first. Nothing is padded here, so sha1_complete must
  // finish the message before copying.
  for (int i = 0; i < 5; ++i) store_be(static_cast<unsigned char *>(out) + 4 * i, ctx->state[i]);
  return out;
}

void *sha1_complete(sha1_ctx *ctx, void *out) {
  digest_detail::finish(ctx, compress, put_length);
  return sha1_copy_digest(ctx, out);
}

void *sha1_buffer_digest(const void *bytes, std::size_t length, void *out) {
  sha1_ctx ctx;
  sha1_feed(bytes, length, sha1_start(&ctx));
  return sha1_complete(&ctx, out);
}

int sha1_stream_digest(std::FILE *stream, void *out) {
  sha1_ctx ctx;
  // When feeding the stream fails, out is left untouched.
  if (!digest_detail::feed_stream(stream, sha1_start(&ctx), sha1_feed)) return 1;
  sha1_complete(&ctx, out);
  return 0;
}
