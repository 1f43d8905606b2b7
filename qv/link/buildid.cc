// Build-id styles.
#include "qv/link/buildid.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/host.h"
#include "support/chars.h"
#include "support/digest.h"

namespace {

bool is_hex(char c) { return char_is_xdigit(static_cast<unsigned char>(c)); }

bool is_pair_separator(char c) { return c == '-' || c == ':'; }

// The number of hexadecimal pairs after "0x"; 0 when anything else is there.
unsigned hex_style_size(const char *digits) {
  // Separators may stand anywhere between pairs but not inside one: "12-ab" gives 2, while "1-2"
  // and "123" give 0. With an odd digit at the end, p[1] is the terminator, which is not a hex
  // digit, so the scan stops inside the string.
  unsigned pairs = 0;
  for (const char *p = digits; *p;) {
    if (is_pair_separator(*p)) {
      ++p;
    } else if (is_hex(p[0]) && is_hex(p[1])) {
      ++pairs;
      p += 2;
    } else {
      return 0;
    }
  }
  return pairs;
}

template <typename Ctx, Ctx *(*Start)(Ctx *), void (*Feed)(const void *, std::size_t, Ctx *),
          void *(*Complete)(Ctx *, void *)>
bool digest_contents(zem_file *output, buildid_feed_contents feed, unsigned char *buffer) {
  // The context lives on this stack frame and reaches the callback through the void pointer. Feed
  // is a template argument, so the lambda needs no capture. If feeding fails, buffer is left
  // untouched.
  Ctx context;
  Start(&context);
  auto add = [](const void *bytes, std::size_t length, void *ctx) {
    Feed(bytes, length, static_cast<Ctx *>(ctx));
  };
  if (!feed(output, add, &context)) return false;
  Complete(&context, buffer);
  return true;
}

}  // namespace

bool buildid_style_valid(const char *style) {
  // Only the "0x" prefix is checked here; malformed digits show up as size 0 from
  // buildid_style_size().
  return std::strcmp(style, "md5") == 0 || std::strcmp(style, "sha1") == 0 ||
         std::strcmp(style, "uuid") == 0 || std::strncmp(style, "0x", 2) == 0;
}

unsigned buildid_style_size(const char *style) {
  if (std::strcmp(style, "md5") == 0 || std::strcmp(style, "uuid") == 0) return 16;
  if (std::strcmp(style, "sha1") == 0) return 20;
  if (std::strncmp(style, "0x", 2) == 0) return hex_style_size(style + 2);
  return 0;
}

unsigned buildid_hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  // 'A' is 65, so 65 - 55 = 10; in the next line 'f' is 102, so 102 - 87 = 15.
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 55);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 87);
  std::abort();
}

bool buildid_compute(zem_file *output, const char *style, buildid_feed_contents feed,
                     unsigned char *buffer, unsigned size) {
  // The digest and hex branches write the full size of their style without consulting the size
  // argument, so buffer must hold buildid_style_size() bytes. Only the uuid branch cuts its result
  // to size.
  if (std::strcmp(style, "md5") == 0)
    return digest_contents<md5_ctx, md5_start, md5_feed, md5_complete>(output, feed, buffer);
  if (std::strcmp(style, "sha1") == 0)
    return digest_contents<sha1_ctx, sha1_start, sha1_feed, sha1_complete>(output, feed, buffer);
  if (std::strcmp(style, "uuid") == 0) {
    std::uint8_t uuid[16];
    if (!host_uuid_bytes(uuid)) return false;
    std::memcpy(buffer, uuid, std::min(size, 16u));
    return true;
  }
  if (std::strncmp(style, "0x", 2) == 0) {
    const char *p = style + 2;
    unsigned char *out = buffer;
    // Follows the same scanning rules as hex_style_size(), so the bytes written equal the pairs
    // counted: "0x1f-A0" stores 0x1F and 0xA0.
    while (*p) {
      if (is_pair_separator(*p)) {
        ++p;
      } else if (is_hex(p[0]) && is_hex(p[1])) {
        *out++ = static_cast<unsigned char>(buildid_hex_digit(p[0]) << 4 |
                                            buildid_hex_digit(p[1]));
        p += 2;
      } else {
        std::abort();  // callers pass only styles that buildid_style_size accepted
      }
    }
    return true;
  }
  std::abort();
}
