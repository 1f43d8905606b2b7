// A small DWARF 2-4 compilation unit for the reader tests: a C unit with an
// outer function, two levels of inlined functions, a global variable and its
// line program, written in either byte order.
#pragma once

#include <cstdint>
#include <string>

#include "tests/zem/dwarf_bytes.h"

namespace dwarftest {

enum : uint32_t {
  kAbbrevUnit = 1,
  kAbbrevFunction,
  kAbbrevInlined,
  kAbbrevAbstract,
  kAbbrevVariable,
  kAbbrevBlock,
};

inline Bytes standard_abbrevs(bool big) {
  Bytes a(big);
  auto spec = [&](uint32_t at, uint32_t form) { a.uleb(at).uleb(form); };
  a.uleb(kAbbrevUnit).uleb(0x11).u8(1);
  spec(0x03, 0x08), spec(0x10, 0x06), spec(0x11, 0x01), spec(0x12, 0x06), spec(0x13, 0x0b),
      spec(0x1b, 0x08), spec(0, 0);
  a.uleb(kAbbrevFunction).uleb(0x2e).u8(1);
  spec(0x03, 0x08), spec(0x11, 0x01), spec(0x12, 0x06), spec(0x3a, 0x0b), spec(0x3b, 0x0b),
      spec(0, 0);
  a.uleb(kAbbrevInlined).uleb(0x1d).u8(1);
  spec(0x31, 0x13), spec(0x11, 0x01), spec(0x12, 0x06), spec(0x58, 0x0b), spec(0x59, 0x0b),
      spec(0, 0);
  a.uleb(kAbbrevAbstract).uleb(0x2e).u8(0);
  spec(0x03, 0x08), spec(0x3a, 0x0b), spec(0x3b, 0x0b), spec(0, 0);
  a.uleb(kAbbrevVariable).uleb(0x34).u8(0);
  spec(0x03, 0x08), spec(0x3a, 0x0b), spec(0x3b, 0x0b), spec(0x3f, 0x19), spec(0x02, 0x18),
      spec(0, 0);
  a.uleb(kAbbrevBlock).uleb(0x0b).u8(1);
  spec(0x11, 0x01), spec(0x12, 0x06), spec(0, 0);
  a.uleb(0);
  return a;
}

// Line program header (versions 2-4) with one file "t.c"; `program` follows.
inline Bytes line_table(bool big, unsigned version, const Bytes &program,
                        const std::vector<std::string> &dirs = {},
                        const std::vector<std::pair<std::string, unsigned>> &files = {{"t.c", 0}},
                        uint8_t opcode_base = 13, uint8_t max_ops = 1, uint8_t min_length = 1,
                        uint8_t line_range = 14) {
  Bytes l(big);
  l.u32(0).u16(version).u32(0);
  const size_t header_start = l.size();
  l.u8(min_length);
  if (version >= 4) l.u8(max_ops);
  l.u8(1).u8(static_cast<uint8_t>(-5)).u8(line_range).u8(opcode_base);
  static const uint8_t lengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 2, 2, 2, 2};
  for (unsigned i = 1; i < opcode_base; ++i) l.u8(i < 16 ? lengths[i - 1] : 0);
  for (const std::string &d : dirs) l.str(d);
  l.u8(0);
  for (const auto &f : files) l.str(f.first).uleb(f.second).uleb(0).uleb(0);
  l.u8(0);
  l.set32(6, static_cast<uint32_t>(l.size() - header_start));
  l.raw(program.data());
  l.set32(0, static_cast<uint32_t>(l.size() - 4));
  return l;
}

// Opcodes of a line program.
struct Program {
  Bytes b;
  explicit Program(bool big) : b(big) {}
  Program &set_address(uint32_t a) {
    b.u8(0).uleb(5).u8(2).u32(a);
    return *this;
  }
  Program &line(int32_t delta) {
    b.u8(3).sleb(delta);
    return *this;
  }
  Program &pc(uint32_t delta) {
    b.u8(2).uleb(delta);
    return *this;
  }
  Program &copy() {
    b.u8(1);
    return *this;
  }
  Program &file(uint32_t n) {
    b.u8(4).uleb(n);
    return *this;
  }
  Program &end() {
    b.u8(0).uleb(1).u8(1);
    return *this;
  }
};

// The standard program: 0x100 line 10, 0x120 line 20, 0x130 line 30,
// 0x140 line 21, end at 0x200.
inline Bytes standard_program(bool big) {
  Program p(big);
  p.set_address(0x100).line(9).copy().pc(0x20).line(10).copy().pc(0x10).line(10).copy();
  p.pc(0x10).line(-9).copy().pc(0xc0).end();
  return p.b;
}

struct UnitOptions {
  unsigned version = 4;
  uint8_t address_size = 4;
  uint32_t language = 0x0c;  // C99
  const char *name = "t.c";
  const char *comp_dir = "/w";
  uint32_t stmt_list = 0;
  uint32_t abbrev_offset = 0;
  uint32_t low = 0x100;
  uint32_t high = 0x200;
  bool dwarf64 = false;  // 64-bit unit length and offsets
};

// One unit: outer [0x100,0x200) at line 10, middle inlined into it at
// [0x120,0x180) from line 20 (inside a lexical block), inner inlined into
// middle at [0x130,0x140) from line 30, and gvar at 0x1000.
inline void standard_unit(Bytes &info, const UnitOptions &o = {}) {
  const size_t start = info.size();
  if (o.dwarf64)
    info.u32(0xffffffffu).u64(0).u16(o.version).u64(o.abbrev_offset).u8(o.address_size);
  else
    info.u32(0).u16(o.version).u32(o.abbrev_offset).u8(o.address_size);
  auto offset = [&] { return static_cast<uint32_t>(info.size() - start); };
  info.uleb(kAbbrevUnit).str(o.name).u32(o.stmt_list).u32(o.low).u32(o.high - o.low);
  info.u8(o.language).str(o.comp_dir);
  const uint32_t inner = offset();
  info.uleb(kAbbrevAbstract).str("inner").u8(1).u8(40);
  const uint32_t middle = offset();
  info.uleb(kAbbrevAbstract).str("middle").u8(1).u8(50);
  info.uleb(kAbbrevFunction).str("outer").u32(0x100).u32(0x100).u8(1).u8(10);
  info.uleb(kAbbrevBlock).u32(0x110).u32(0x80);
  info.uleb(kAbbrevInlined).u32(middle).u32(0x120).u32(0x60).u8(1).u8(20);
  info.uleb(kAbbrevInlined).u32(inner).u32(0x130).u32(0x10).u8(1).u8(30);
  info.uleb(0).uleb(0).uleb(0).uleb(0);  // inner, middle, block, outer children
  info.uleb(kAbbrevVariable).str("gvar").u8(1).u8(3).uleb(5).u8(3).u32(0x1000);
  info.uleb(0);
  if (o.dwarf64)
    info.set32(start + (info.big() ? 8 : 4), static_cast<uint32_t>(info.size() - start - 12));
  else
    info.set32(start, static_cast<uint32_t>(info.size() - start - 4));
}

}  // namespace dwarftest
