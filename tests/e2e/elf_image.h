// A big-endian 32-bit ELF file held in memory, for tests that damage a few
// fields of a valid file: reads and writes of words, and the places of
// section headers (by type or by name), dynamic symbols and dynamic tags.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>
#include <string>
#include <string_view>

namespace elf_image {

struct Image {
  static constexpr uint32_t kSymtabType = 2, kDynamicType = 6, kDynsymType = 11;

  std::string bytes;

  uint32_t u32(size_t at) const {
    if (at + 4 > bytes.size()) return 0;
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  uint16_t u16(size_t at) const {
    if (at + 2 > bytes.size()) return 0;
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
  }
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>(v >> (24 - 8 * i));
  }
  void put16(size_t at, uint16_t v) {
    bytes.at(at) = static_cast<char>(v >> 8);
    bytes.at(at + 1) = static_cast<char>(v);
  }

  uint32_t shoff() const { return u32(32); }
  uint32_t shnum() const { return u16(48); }
  // Offset of the section header of the first section of this type.
  size_t header_of(uint32_t type) const {
    for (uint32_t i = 0; i < shnum(); ++i)
      if (u32(shoff() + 40 * i + 4) == type) return shoff() + 40 * i;
    ADD_FAILURE() << "no section of type " << std::hex << type;
    return 0;
  }
  uint32_t offset_of(uint32_t type) const { return u32(header_of(type) + 16); }
  uint32_t size_of(uint32_t type) const { return u32(header_of(type) + 20); }
  // Offset of the section header of the first section with this name.
  size_t header_named(std::string_view name) const {
    const uint32_t names = u32(shoff() + 40 * u16(50) + 16);
    for (uint32_t i = 0; i < shnum(); ++i) {
      const size_t text = names + u32(shoff() + 40 * i);
      if (text < bytes.size() && bytes.compare(text, name.size() + 1, std::string(name) + '\0') == 0)
        return shoff() + 40 * i;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  // Index of the section header of the first section with this name.
  uint32_t index_named(std::string_view name) const {
    return static_cast<uint32_t>((header_named(name) - shoff()) / 40);
  }
  // Offset of the entry named `name` in the first symbol table of this type.
  size_t symbol_entry(uint32_t table_type, std::string_view name) const {
    const size_t header = header_of(table_type);
    const uint32_t strings = u32(shoff() + 40 * u32(header + 24) + 16);
    for (uint32_t at = 0; at < size_of(table_type); at += 16) {
      const size_t text = strings + u32(offset_of(table_type) + at);
      if (text < bytes.size() && bytes.compare(text, name.size() + 1,
                                               std::string(name) + '\0') == 0)
        return offset_of(table_type) + at;
    }
    ADD_FAILURE() << "no symbol " << name << " in a table of type " << table_type;
    return 0;
  }
  // Offset of the `.dynsym` entry named `name`.
  size_t dynsym_entry(std::string_view name) const { return symbol_entry(kDynsymType, name); }
  // Offset of the value of the first `.dynamic` entry with this tag.
  size_t dynamic_value(uint32_t tag) const {
    for (uint32_t at = 0; at < size_of(kDynamicType); at += 8)
      if (u32(offset_of(kDynamicType) + at) == tag) return offset_of(kDynamicType) + at + 4;
    ADD_FAILURE() << "no dynamic tag " << tag;
    return 0;
  }
};

struct Region {
  size_t offset, size;
};

// Where an object's reader finds what matters: the file header, the section
// header table and the bytes of every section that has any (at most `cap`
// bytes of each), for an object that starts `base` bytes into the file.
inline std::vector<Region> section_regions(const Image &object, size_t base, size_t cap) {
  std::vector<Region> regions = {{base, 52}, {base + object.shoff(), size_t{object.shnum()} * 40}};
  for (uint32_t i = 1; i < object.shnum(); ++i) {
    const size_t h = object.shoff() + 40 * i;
    if (object.u32(h + 4) == 8) continue;  // no bytes
    const size_t size = std::min<size_t>(object.u32(h + 20), cap);
    if (size != 0 && object.u32(h + 16) + size <= object.bytes.size())
      regions.push_back({base + object.u32(h + 16), size});
  }
  return regions;
}

// One to four edits inside the regions: a random byte, a flipped bit, 0 or
// 0xff, a whole word set to a boundary value or nudged, or the file cut.
inline std::string mutate(const std::string &seed, const std::vector<Region> &regions, std::mt19937 &random) {
  static constexpr uint32_t kWords[] = {0,      1,          0xffffffff, 0x7fffffff, 0x80000000,
                                        0xfff0, 0x10,       0x1000,     0xffff,     0x7ffffff0};
  Image m{seed};
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int e = 0; e < edits; ++e) {
    const Region &r = regions[random() % regions.size()];
    const size_t at = r.offset + random() % r.size;
    if (at >= m.bytes.size()) continue;
    switch (random() % 6) {
      case 0: m.bytes[at] = static_cast<char>(random()); break;
      case 1: m.bytes[at] ^= static_cast<char>(1u << (random() % 8)); break;
      case 2: m.bytes[at] = static_cast<char>(random() % 2 ? 0xff : 0); break;
      case 3: {
        const size_t word = at & ~size_t{3};
        if (word + 4 <= m.bytes.size()) m.put32(word, kWords[random() % std::size(kWords)]);
        break;
      }
      case 4: {
        const size_t word = at & ~size_t{3};
        static constexpr int32_t kSteps[] = {-16, -4, -1, 1, 4, 16};
        if (word + 4 <= m.bytes.size())
          m.put32(word, m.u32(word) + static_cast<uint32_t>(kSteps[random() % std::size(kSteps)]));
        break;
      }
      default:
        if (random() % 3 == 0) m.bytes.resize(at);
        break;
    }
  }
  return m.bytes;
}

}  // namespace elf_image
