#include "zem/elf/elf-prefetch-plan.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/host.h"
#include "zem/core/endian.h"
#include "zem/elf/elfcode.h"

namespace {

constexpr uint64_t kHeaderSize = 52;
constexpr uint64_t kSectionHeaderSize = 40;
// Enough of a debugging section for the look at its compression header.
constexpr uint64_t kDebugHeadSize = 64;
// A section read whole in one large read costs the main thread little more
// than a copy would: larger ones are left to it, which also bounds what a
// worker holds of a file with large sections.
constexpr uint64_t kMostSectionSize = 64 * 1024;

struct section_header {
  uint32_t name;
  uint32_t type;
  uint32_t offset;
  uint32_t size;
  uint32_t info;
};

bool is_debugging(std::string_view name) { return name.starts_with(".debug") || name.starts_with(".zdebug"); }

bool read_exactly(int descriptor, void *buffer, uint64_t count, uint64_t at) {
  return host_descriptor_read_at(descriptor, buffer, static_cast<int64_t>(count), at) ==
         static_cast<int64_t>(count);
}

}  // namespace

std::vector<zem_byte_range> zem_elf32_prefetch_plan(int descriptor, uint64_t file_size) {
  uint8_t header[kHeaderSize];
  if (file_size < kHeaderSize || !read_exactly(descriptor, header, kHeaderSize, 0)) return {};
  // Class 1: 32-bit; data 1 and 2: least and most significant byte first.
  const uint8_t data = header[ZEM_EI_DATA];
  if (std::memcmp(header, "\177ELF", 4) != 0 || header[ZEM_EI_CLASS] != 1 ||
      (data != 1 && data != 2))
    return {};
  const bool big = data == 2;
  auto u16 = [big](const uint8_t *p) { return big ? zem_get_be16(p) : zem_get_le16(p); };
  auto u32 = [big](const uint8_t *p) { return big ? zem_get_be32(p) : zem_get_le32(p); };
  const uint64_t table_at = u32(header + 32);
  const uint16_t count = u16(header + 48);
  const uint16_t names_index = u16(header + 50);
  if (u16(header + 16) != ZEM_ET_REL || u16(header + 46) != kSectionHeaderSize || count == 0 ||
      names_index >= count || table_at > file_size || count * kSectionHeaderSize > file_size - table_at)
    return {};

  std::vector<uint8_t> table(count * kSectionHeaderSize);
  if (!read_exactly(descriptor, table.data(), table.size(), table_at)) return {};
  std::vector<section_header> sections(count);
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t *raw = table.data() + i * kSectionHeaderSize;
    sections[i] = {u32(raw), u32(raw + 4), u32(raw + 16), u32(raw + 20), u32(raw + 28)};
  }
  const section_header &names_section = sections[names_index];
  if (names_section.offset > file_size || names_section.size > file_size - names_section.offset) return {};
  std::string names(names_section.size, '\0');
  if (!read_exactly(descriptor, names.data(), names.size(), names_section.offset)) return {};
  auto debugging = [&](const section_header &s) {
    return s.name < names.size() && is_debugging(std::string_view(names.c_str() + s.name));
  };

  std::vector<zem_byte_range> plan = {{0, kHeaderSize}, {table_at, table.size()}};
  for (const section_header &s : sections) {
    if (s.type == ZEM_SHT_NOBITS || s.size == 0) continue;
    if (debugging(s))
      plan.push_back({s.offset, std::min<uint64_t>(s.size, kDebugHeadSize)});
    else if (s.size <= kMostSectionSize)
      plan.push_back({s.offset, s.size});
  }
  return plan;
}
