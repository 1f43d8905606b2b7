// Where the fields of an XCOFF object lie, for tests that damage a valid
// object in a few bytes: its section headers and its symbol entries, and a
// damage by meaning for fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace xcoff_fields {

inline uint32_t get16(const std::string &d, size_t at) {
  return at + 2 <= d.size() ? uint32_t(uint8_t(d[at])) << 8 | uint8_t(d[at + 1]) : 0;
}
inline uint32_t get32(const std::string &d, size_t at) { return get16(d, at) << 16 | get16(d, at + 2); }
inline void put16(std::string &d, size_t at, uint32_t v) {
  if (at + 2 > d.size()) return;
  d[at] = static_cast<char>(v >> 8);
  d[at + 1] = static_cast<char>(v);
}
inline void put32(std::string &d, size_t at, uint32_t v) {
  put16(d, at, v >> 16);
  put16(d, at + 2, v);
}

// Offsets inside a 40-byte section header and an 18-byte symbol entry.
enum : size_t { kSize = 16, kScnptr = 20, kRelptr = 24, kNreloc = 32 };
enum : size_t { kScnum = 12, kType = 14, kSclass = 16, kNumaux = 17 };
inline constexpr uint8_t kFileClass = 103;  // C_FILE

struct SectionHeader {
  std::string name;
  size_t at;  // file offset of the header
};
struct SymbolEntry {
  std::string name;
  size_t at;  // file offset of the entry
  uint32_t index;
  uint8_t sclass, numaux;
};

struct Layout {
  std::vector<SectionHeader> sections;
  std::vector<SymbolEntry> symbols;  // symbol entries, auxiliary entries skipped
  const SectionHeader *section(const std::string &name) const {
    for (const SectionHeader &s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
  const SymbolEntry *symbol(const std::string &name) const {
    for (const SymbolEntry &s : symbols)
      if (s.name == name) return &s;
    return nullptr;
  }
};

inline Layout layout_of(const std::string &d) {
  Layout layout;
  const uint32_t sections = get16(d, 2), opthdr = get16(d, 16);
  for (uint32_t i = 0; i < sections; ++i) {
    const size_t at = 20 + opthdr + 40 * size_t{i};
    if (at + 40 > d.size()) break;
    layout.sections.push_back({d.substr(at, 8).c_str(), at});
  }
  const uint32_t symptr = get32(d, 8), nsyms = get32(d, 12);
  const size_t strings = symptr + 18 * size_t{nsyms};
  for (uint32_t i = 0; i < nsyms && symptr + 18 * size_t{i} + 18 <= d.size();) {
    const size_t at = symptr + 18 * size_t{i};
    std::string name = get32(d, at) != 0 ? d.substr(at, 8).c_str()
                       : strings + get32(d, at + 4) < d.size() ? d.c_str() + strings + get32(d, at + 4)
                                                                : "";
    const uint8_t numaux = static_cast<uint8_t>(d[at + kNumaux]);
    layout.symbols.push_back({name, at, i, static_cast<uint8_t>(d[at + kSclass]), numaux});
    i += 1 + numaux;
  }
  return layout;
}

// One field that the reader interprets, given a value near its edges: a
// symbol's section number or auxiliary count, a section's size, contents,
// relocation position or count, or the CPU id of the first C_FILE entry.
inline void damage_field(std::string &m, size_t base, const Layout &layout, std::mt19937 &random) {
  const uint32_t file_size = static_cast<uint32_t>(m.size() - base);
  const uint32_t words[] = {0, 1, 4, file_size - 1, file_size, file_size + 1, 0xff000038u,
                            0x7fffffffu, 0xffffffffu, static_cast<uint32_t>(random())};
  const uint32_t word = words[random() % std::size(words)];
  switch (random() % 4) {
    case 0:
    case 1: {
      if (layout.symbols.empty()) return;
      const SymbolEntry &sym = layout.symbols[random() % layout.symbols.size()];
      const uint32_t sections = static_cast<uint32_t>(layout.sections.size());
      if (random() % 2) {
        const uint32_t numbers[] = {0xff01, 0xfffd, 0xfffe, 0xffff, 0, sections, sections + 1, 0x7fff,
                                    static_cast<uint32_t>(random())};
        put16(m, base + sym.at + kScnum, numbers[random() % std::size(numbers)]);
      } else {
        const uint32_t rest = static_cast<uint32_t>(layout.symbols.back().index + layout.symbols.back().numaux - sym.index);
        const uint32_t counts[] = {0, 1, 2, 251, 255, rest, rest + 1, static_cast<uint32_t>(random())};
        m[base + sym.at + kNumaux] = static_cast<char>(counts[random() % std::size(counts)]);
      }
      return;
    }
    case 2: {
      if (layout.sections.empty()) return;
      const SectionHeader &h = layout.sections[random() % layout.sections.size()];
      const size_t fields[] = {kSize, kScnptr, kRelptr};
      if (random() % 4 == 0)
        put16(m, base + h.at + kNreloc, word);
      else
        put32(m, base + h.at + fields[random() % std::size(fields)], word);
      return;
    }
    default:
      for (const SymbolEntry &sym : layout.symbols)
        if (sym.sclass == kFileClass) {
          m[base + sym.at + kType + 1] = static_cast<char>(random() % 3 == 0 ? random() : 1 + random() % 4);
          return;
        }
  }
}

}  // namespace xcoff_fields
