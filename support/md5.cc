// MD5 (RFC 1321).
#include "support/digest.h"
#include "support/digest_feed.h"

namespace {

using digest_detail::kBlock;

// n must stay within 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Building the word from single bytes makes the result independent of host byte order and
// alignment: 01 02 03 04 gives 0x04030201.
inline std::uint32_t load_le(const unsigned char *p) {
  return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

inline void store_le(unsigned char *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The row is the round, i / 16, and the column is i % 4, so each round cycles through four
// rotations.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Folds count whole blocks into ctx->state, each starting from the state the previous one left.
// Sums wrap modulo 2^32, as MD5 requires.
void compress(md5_ctx *ctx, const unsigned char *blocks, std::size_t count) {
  for (; count != 0; --count, blocks += kBlock) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le(blocks + 4 * i);
    std::uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t f;
      int g;
      switch (i / 16) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        // Each round reads all sixteen words in its own order; here i = 16, 17, 18 picks words 1,
        // 6, 11.
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
      }
      std::uint32_t next = b + rotl(a + f + kSine[i] + x[g], kShift[i / 16][i % 4]);
      a = d;
      d = c;
      c = b;
      b = next;
    }
    // The state from before the block is added back, so a to d must remain separate copies during
    // the steps.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
  }
}

// MD5 stores the bit count low word first, so 8 bits become the bytes 08 00 00 00 00 00 00 00.
void put_length(unsigned char *p, std::uint64_t bits) {
  store_le(p, static_cast<std::uint32_t>(bits));
  store_le(p + 4, static_cast<std::uint32_t>(bits >> 32));
}

}  // namespace

// Must run before the first feed. Returning ctx lets the one-shot functions start and pass it in
// one expression.
md5_ctx *md5_start(md5_ctx *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count[0] = ctx->count[1] = 0;
  ctx->buffered = 0;
  return ctx;
}

void md5_feed(const void *bytes, std::size_t length, md5_ctx *ctx) { digest_detail::feed(bytes, length, ctx, compress); }

void md5_feed_blocks(const void *bytes, std::size_t length, md5_ctx *ctx) {
  digest_detail::feed_blocks(bytes, length, ctx, compress);
}

// Writes 16 bytes, at any alignment, and leaves ctx as it was. Before md5_complete the bytes are
// only the running state, not the digest of the input.
void *md5_copy_digest(const md5_ctx *ctx, void *out) {
  for (int i = 0; i < 4; ++i) store_le(static_cast<unsigned char *>(out) + 4 * i, ctx->state[i]);
  return out;
}

// finish has to come first, because the digest is read from the state it leaves.
void *md5_complete(md5_ctx *ctx, void *out) {
  digest_detail::finish(ctx, compress, put_length);
  return md5_copy_digest(ctx, out);
}

void *md5_buffer_digest(const void *bytes, std::size_t length, void *out) {
  md5_ctx ctx;
  md5_feed(bytes, length, md5_start(&ctx));
  return md5_complete(&ctx, out);
}

int md5_stream_digest(std::FILE *stream, void *out) {
  md5_ctx ctx;
  // A failed read returns 1 before anything is written to out.
  if (!digest_detail::feed_stream(stream, md5_start(&ctx), md5_feed)) return 1;
  md5_complete(&ctx, out);
  return 0;
}
