// A small generator of XCOFF object bytes for the forms no compiler makes:
// odd magics and headers, overflow headers, line-number tables, corrupt
// names and indexes. Positions are computed; every field can be overridden.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace xcoff_build {

inline void be16(std::string &out, uint32_t v) {
  out += char(v >> 8);
  out += char(v);
}
inline void be32(std::string &out, uint32_t v) {
  be16(out, v >> 16);
  be16(out, v & 0xffff);
}
inline std::string name8(const std::string &name) {
  std::string n = name;
  n.resize(8, '\0');
  return n;
}

struct Section {
  std::string name;
  uint32_t flags = 0x20;
  std::string data;
  std::string relocs;  // raw 10-byte entries
  std::string lines;   // raw 6-byte entries
  uint32_t address = 0;
  uint32_t nreloc = 0xffffffff;  // default: relocs.size() / 10
  uint32_t nlnno = 0xffffffff;   // default: lines.size() / 6
  uint32_t paddr = 0xffffffff;   // default: address
};

struct Object {
  uint16_t magic = 0x1DF;
  uint16_t opthdr = 0;
  std::string aux;  // `opthdr` bytes of auxiliary header
  uint16_t flags = 0;
  std::vector<Section> sections;
  std::string symbols;  // raw 18-byte entries
  std::string strings;  // after the length word
  bool string_table = true;
  uint32_t nsyms = 0xffffffff;  // default: symbols.size() / 18

  // File positions of every section's contents, relocations and line
  // numbers (0 when it has none), and of the symbol table.
  struct Layout {
    std::vector<uint32_t> data_at, reloc_at, line_at;
    uint32_t symbols_at = 0;
  };
  Layout layout() const {
    Layout l;
    uint32_t at = 20 + opthdr + 40 * static_cast<uint32_t>(sections.size());
    for (const Section &s : sections) {
      l.data_at.push_back(s.data.empty() ? 0 : at);
      at += static_cast<uint32_t>(s.data.size());
    }
    for (const Section &s : sections) {
      l.reloc_at.push_back(s.relocs.empty() ? 0 : at);
      at += static_cast<uint32_t>(s.relocs.size());
    }
    for (const Section &s : sections) {
      l.line_at.push_back(s.lines.empty() ? 0 : at);
      at += static_cast<uint32_t>(s.lines.size());
    }
    l.symbols_at = at;
    return l;
  }

  std::string bytes() const {
    std::string head, body;
    const Layout l = layout();
    const std::vector<uint32_t> &data_at = l.data_at, &reloc_at = l.reloc_at, &line_at = l.line_at;
    const uint32_t at = l.symbols_at;
    be16(head, magic);
    be16(head, static_cast<uint32_t>(sections.size()));
    be32(head, 0);
    be32(head, symbols.empty() ? 0 : at);
    be32(head, nsyms != 0xffffffff ? nsyms : static_cast<uint32_t>(symbols.size() / 18));
    be16(head, opthdr);
    be16(head, flags);
    std::string a = aux;
    a.resize(opthdr, '\0');
    head += a;
    for (size_t i = 0; i < sections.size(); ++i) {
      const Section &s = sections[i];
      head += name8(s.name);
      be32(head, s.paddr != 0xffffffff ? s.paddr : s.address);
      be32(head, s.address);
      be32(head, static_cast<uint32_t>(s.data.size()));
      be32(head, data_at[i]);
      be32(head, reloc_at[i]);
      be32(head, line_at[i]);
      be16(head, s.nreloc != 0xffffffff ? s.nreloc : static_cast<uint32_t>(s.relocs.size() / 10));
      be16(head, s.nlnno != 0xffffffff ? s.nlnno : static_cast<uint32_t>(s.lines.size() / 6));
      be32(head, s.flags);
    }
    for (const Section &s : sections) body += s.data;
    for (const Section &s : sections) body += s.relocs;
    for (const Section &s : sections) body += s.lines;
    body += symbols;
    if (string_table && !symbols.empty()) {
      be32(body, static_cast<uint32_t>(strings.size()) + 4);
      body += strings;
    }
    return head + body;
  }
};

// One symbol-table entry; a name of 9 or more characters must be given as
// its string-table offset through `offset`.
inline std::string symbol(const std::string &name, uint32_t value, int16_t scnum, uint16_t type,
                          uint8_t sclass, uint8_t numaux, uint32_t offset = 0) {
  std::string out = offset != 0 ? std::string(4, '\0') : name8(name);
  if (offset != 0) be32(out, offset);
  be32(out, value);
  be16(out, static_cast<uint16_t>(scnum));
  be16(out, type);
  out += char(sclass);
  out += char(numaux);
  return out;
}
// A csect auxiliary entry.
inline std::string csect(uint32_t length, uint8_t smtyp, uint8_t smclas) {
  std::string out;
  be32(out, length);
  be32(out, 0);
  be16(out, 0);
  out += char(smtyp);
  out += char(smclas);
  be32(out, 0);
  be16(out, 0);
  return out;
}
// A general auxiliary entry of a function: size, line-number position, end index.
inline std::string function_aux(uint32_t size, uint32_t lnnoptr, uint32_t endndx) {
  std::string out;
  be32(out, 0);
  be32(out, size);
  be32(out, lnnoptr);
  be32(out, endndx);
  be16(out, 0);
  return out;
}
// A block or function-begin auxiliary entry with its line number.
inline std::string lnno_aux(uint16_t line) {
  std::string out;
  be32(out, 0);
  be16(out, line);
  out += std::string(12, '\0');
  return out;
}
inline std::string file_aux(const std::string &name) {
  std::string out = name;
  out.resize(18, '\0');
  return out;
}
inline std::string reloc(uint32_t address, int32_t symbol, uint8_t rsize, uint8_t type) {
  std::string out;
  be32(out, address);
  be32(out, static_cast<uint32_t>(symbol));
  out += char(rsize);
  out += char(type);
  return out;
}
inline std::string line(uint32_t address_or_index, uint16_t number) {
  std::string out;
  be32(out, address_or_index);
  be16(out, number);
  return out;
}


// A shared object with .text, .data and a .loader section holding a weak
// export named in the loader string table and an inline name without
// export, and relocations against .data and the export. Loader header
// fields can be overridden.
struct Loader {
  uint32_t nsyms = 2, nreloc = 2, stlen = 21, stoff = 104;
  uint32_t name_offset = 2;
};

inline std::string shared_object(const Loader &l = Loader{}) {
  std::string loader;
  for (uint32_t v : {1u, l.nsyms, l.nreloc, 0u, 0u, 0u, l.stlen, l.stoff}) be32(loader, v);
  // A weak export named in the string table, then an inline name without export.
  loader += std::string(4, '\0');
  be32(loader, l.name_offset);
  be32(loader, 0x24);  // .data is at 0x20
  be16(loader, 2);
  loader += char(0x10 | 0x08 | 1);
  loader += char(5);
  be32(loader, 0);
  be32(loader, 0);
  loader += name8("plain");
  be32(loader, 0x4);
  be16(loader, 1);
  loader += char(1);
  loader += char(0);
  be32(loader, 0);
  be32(loader, 0);
  for (uint32_t index : {1u, 3u}) {
    be32(loader, 0x20 + 4 * index);
    be32(loader, index);
    be16(loader, 0x1f00);
    be16(loader, 2);
  }
  be16(loader, 19);
  loader += std::string("exported_weak_name\0", 19);
  Object o;
  o.flags = 0x2000 | 0x2;
  Section text, data, ld;
  text.name = ".text";
  text.data = std::string(0x20, '\0');
  data.name = ".data";
  data.flags = 0x40;
  data.address = 0x20;
  data.data = std::string(0x10, '\0');
  ld.name = ".loader";
  ld.flags = 0x1000;
  ld.data = loader;
  o.sections = {text, data, ld};
  return o.bytes();
}


}  // namespace xcoff_build
