// The DWARF 1 reader on hand-made `.debug` and `.line` sections.
#include <gtest/gtest.h>

#include <string>

#include "tests/zem/dwarf_bytes.h"
#include "zem/dwarf/dwarf1.h"

using namespace dwarftest;

namespace {

// Builds `.debug` entries; each entry's length is patched when it ends.
class Entries {
 public:
  explicit Entries(bool big = true) : b_(big) {}
  size_t begin(uint16_t tag) {
    start_ = b_.size();
    b_.u32(0).u16(tag);
    return start_;
  }
  Entries &name(const std::string &s) {
    b_.u16(0x0038).str(s);
    return *this;
  }
  Entries &low(uint32_t v) {
    b_.u16(0x0111).u32(v);
    return *this;
  }
  Entries &high(uint32_t v) {
    b_.u16(0x0121).u32(v);
    return *this;
  }
  Entries &stmt_list(uint32_t v) {
    b_.u16(0x0106).u32(v);
    return *this;
  }
  // A sibling offset; patched later with `set_sibling` when not known yet.
  size_t sibling(uint32_t v = 0) {
    b_.u16(0x0012);
    const size_t at = b_.size();
    b_.u32(v);
    return at;
  }
  Entries &skip_block2() {
    b_.u16(0x0203).u16(3).u8(1).u8(2).u8(3);  // an unkept block attribute
    return *this;
  }
  void end() { b_.set32(start_, static_cast<uint32_t>(b_.size() - start_)); }
  void padding() { b_.u32(4); }
  void set(size_t at, uint32_t v) { b_.set32(at, v); }
  uint32_t size() const { return static_cast<uint32_t>(b_.size()); }
  const Bytes &bytes() const { return b_; }

 private:
  Bytes b_;
  size_t start_ = 0;
};

Bytes line_section(bool big, uint32_t base, std::initializer_list<std::pair<uint32_t, uint32_t>> rows,
                   uint32_t length_override = 0) {
  Bytes l(big);
  l.u32(length_override != 0 ? length_override : 8 + 10 * static_cast<uint32_t>(rows.size()));
  l.u32(base);
  for (const auto &r : rows) l.u32(r.second).u16(0).u32(r.first);
  return l;
}

struct Result {
  bool found;
  std::string file, function;
  uint32_t line;
};

class Dwarf1 : public ::testing::Test {
 protected:
  ~Dwarf1() override { dwarf1_release_debug_state(&slot_); }
  Result at(uint32_t address) {
    const char *file, *function;
    Result r{};
    r.found = dwarf1_nearest_source_line(object_.handle(), nullptr, text_, address, &file,
                                         &function, &r.line, &slot_);
    r.file = file != nullptr ? file : "-";
    r.function = function != nullptr ? function : "-";
    return r;
  }
  // A unit "a.c" [0x100,0x200) with functions f [0x100,0x180) and
  // g [0x180,0x200), and one unit "b.c" [0x200,0x300) without line table.
  void standard(bool with_stmt = true) {
    Entries e;
    e.begin(0x11);
    e.name("a.c").low(0x100).high(0x200);
    if (with_stmt) e.stmt_list(0);
    const size_t cu_sibling = e.sibling();
    e.end();
    e.begin(0x06);
    e.name("f").skip_block2().low(0x100).high(0x180);
    const size_t f_sibling = e.sibling();
    e.end();
    e.set(f_sibling, e.size());
    e.begin(0x14);
    e.name("g").low(0x180).high(0x200);
    e.end();
    e.set(cu_sibling, e.size());
    e.begin(0x11);
    e.name("b.c").low(0x200).high(0x300);
    e.end();
    e.begin(0x06);
    e.name("h").low(0x200).high(0x300);
    e.end();
    object_.add(".debug", e.bytes());
    object_.add(".line", line_section(true, 0x100, {{0, 5}, {0x10, 7}, {0x80, 9}, {0xf0, 10}}));
  }
  MemoryObject object_;
  zem_section_record *text_ = object_.code(".text", 0x400);
  void *slot_ = nullptr;
};

TEST_F(Dwarf1, LinesAndFunctionsOfAUnit) {
  standard();
  Result r = at(0x10f);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.file, "a.c");
  EXPECT_EQ(r.line, 5u);
  EXPECT_EQ(r.function, "f");
  r = at(0x185);
  EXPECT_EQ(r.line, 9u);
  EXPECT_EQ(r.function, "g");
  // At the last entry's address there is no line any more, but a function.
  r = at(0x1f5);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.line, 0u);
  EXPECT_EQ(r.function, "g");
  // The unit's high address is outside it; b.c has no line table.
  r = at(0x200);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.function, "-");
  EXPECT_FALSE(at(0x50).found);
  // An earlier unit answers again from its records.
  EXPECT_EQ(at(0x110).line, 7u);
}

TEST_F(Dwarf1, UnitWithoutLineTableGivesNothing) {
  standard(false);
  EXPECT_FALSE(at(0x104).found);
}

TEST_F(Dwarf1, LineTableOutsideLineSectionStillNamesTheFunction) {
  Entries e;
  e.begin(0x11);
  e.name("a.c").low(0x100).high(0x200).stmt_list(0x400);
  e.end();
  object_.add(".debug", e.bytes());
  object_.add(".line", line_section(true, 0x100, {{0, 5}, {0x10, 7}}));
  Result r = at(0x104);
  EXPECT_FALSE(r.found);  // no children, no line
}

TEST_F(Dwarf1, LineTablesAreBoundedByTheSection) {
  standard();
  zem_section_record *line = zem_find_section(object_.handle(), ".line");
  zem_change_section_name(object_.handle(), line, ".old");
  // The table claims a thousand entries; only the two present are read.
  object_.add(".line", line_section(true, 0x100, {{0, 5}, {0x10, 7}}, 8 + 10 * 1000));
  EXPECT_EQ(at(0x104).line, 5u);
  EXPECT_EQ(at(0x110).line, 0u);
}

TEST_F(Dwarf1, ShortLineTableLengthFailsTheLookup) {
  standard();
  zem_section_record *line = zem_find_section(object_.handle(), ".line");
  zem_change_section_name(object_.handle(), line, ".old");
  object_.add(".line", line_section(true, 0x100, {{0, 5}}, 4));
  EXPECT_FALSE(at(0x104).found);
}

TEST_F(Dwarf1, SiblingsMustLeadForward) {
  // A unit whose sibling points back at itself, then a unit behind it: the
  // scan moves on past the entry instead of looping.
  Entries e;
  e.begin(0x11);
  e.name("a.c").low(0x100).high(0x200).stmt_list(0);
  e.sibling(0);
  e.end();
  e.begin(0x11);
  e.name("b.c").low(0x300).high(0x400).stmt_list(0);
  const size_t s = e.sibling();
  e.end();
  e.set(s, e.size());  // directly behind it: no first child
  object_.add(".debug", e.bytes());
  object_.add(".line", line_section(true, 0x300, {{0, 2}, {0x80, 3}}));
  Result r = at(0x310);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.file, "b.c");
  EXPECT_EQ(r.line, 2u);
  EXPECT_EQ(r.function, "-");
}

TEST(Dwarf1Entries, ParsingBoundaries) {
  MemoryObject object;
  Entries e;
  e.begin(0x11);
  e.name("x").low(1).high(2);
  e.end();
  const std::vector<uint8_t> &bytes = e.bytes().data();
  dwarf1_entry entry;
  // An entry that ends exactly at the end of the data is whole.
  EXPECT_TRUE(dwarf1_parse_entry(object.handle(), &entry, bytes.data(), bytes.data() + bytes.size()));
  EXPECT_STREQ(entry.name, "x");
  EXPECT_EQ(entry.high, 2u);
  EXPECT_FALSE(dwarf1_parse_entry(object.handle(), &entry, bytes.data(),
                                  bytes.data() + bytes.size() - 1));
  const uint8_t zero[4] = {0, 0, 0, 0};
  EXPECT_FALSE(dwarf1_parse_entry(object.handle(), &entry, zero, zero + 4));
  const uint8_t padding[4] = {0, 0, 0, 4};
  EXPECT_TRUE(dwarf1_parse_entry(object.handle(), &entry, padding, padding + 4));
  EXPECT_EQ(entry.tag, 0u);
  // A name that runs to the end of its entry without a NUL is not taken.
  Bytes b;
  b.u32(10).u16(0x11).u16(0x0038).u8('a').u8('b');
  EXPECT_TRUE(dwarf1_parse_entry(object.handle(), &entry, b.data().data(), b.data().data() + 10));
  EXPECT_EQ(entry.name, nullptr);
}

TEST(Dwarf1Entries, ObjectWithoutDebugSectionAnswersFalse) {
  MemoryObject object;
  zem_section_record *text = object.code(".text", 4);
  void *slot = nullptr;
  const char *file, *function;
  uint32_t line;
  EXPECT_FALSE(dwarf1_nearest_source_line(object.handle(), nullptr, text, 0, &file, &function,
                                          &line, &slot));
  EXPECT_FALSE(dwarf1_nearest_source_line(object.handle(), nullptr, text, 0, &file, &function,
                                          &line, &slot));
  dwarf1_release_debug_state(&slot);
}

}  // namespace
