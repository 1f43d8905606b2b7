// The stabs line finder on hand-made ".stab" and ".stabstr" sections.
#include <gtest/gtest.h>

#include <string>

#include "tests/zem/dwarf_bytes.h"
#include "zem/core/stabs.h"
#include "zem/dwarf/stabs-lines.h"

using namespace dwarftest;

namespace {

class Stabs {
 public:
  // The leading NUL makes index 0 the empty string, which is what string() returns for none.
  explicit Stabs(bool big = true) : stabs_(big) { strings_.push_back('\0'); }
  // Adds a string to the current unit's strings; 0 for none.
  uint32_t string(const std::string &s) {
    if (s.empty()) return 0;
    // The index is where the string will start: after the leading NUL "/src/" gets 1, and "a.c"
    // then gets 7.
    const uint32_t at = static_cast<uint32_t>(strings_.size() - unit_base_);
    strings_.insert(strings_.end(), s.begin(), s.end());
    strings_.push_back('\0');
    return at;
  }
  Stabs &stab(uint8_t type, const std::string &s, uint16_t desc, uint32_t value) {
    // One 12-byte record: string index, type, an unused byte, the description (the line number in
    // line stabs) and the value.
    stabs_.u32(string(s)).u8(type).u8(0).u16(desc).u32(value);
    return *this;
  }
  const Bytes &stabs() const { return stabs_; }
  std::vector<uint8_t> strings() const { return strings_; }

 private:
  Bytes stabs_;
  std::vector<uint8_t> strings_;
  size_t unit_base_ = 0;
};

struct Place {
  bool found;
  std::string file, function;
  uint32_t line;
};

class StabsLookup : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the cache is released while the object still exists.
  ~StabsLookup() override { _zem_stabs_release_line_info(&cache_); }
  void load(const Stabs &s) {
    object_.add(".stab", s.stabs());
    object_.add(".stabstr", s.strings());
  }
  Place at(uint32_t address) {
    Place p{};
    const char *file, *function;
    // The return value reports success, not a hit: a lookup that finds nothing still returns true
    // and clears found.
    EXPECT_TRUE(_zem_stabs_locate_line(object_.handle(), nullptr, text_, address, &p.found, &file,
                                       &function, &p.line, &cache_));
    p.file = file != nullptr ? file : "-";
    p.function = function != nullptr ? function : "-";
    return p;
  }
  MemoryObject object_{true, "obj.o"};
  // Uses object_, so it must stay declared after it.
  zem_section_record *text_ = object_.code(".text", 0x1000);
  void *cache_ = nullptr;
};

TEST_F(StabsLookup, DirectoryFileFunctionAndLine) {
  Stabs s;
  s.stab(ZEM_STAB_SOURCE, "/src/", 0, 0).stab(ZEM_STAB_SOURCE, "a.c", 0, 0);
  s.stab(ZEM_STAB_FUNCTION, "main:F1", 0, 0x100).stab(ZEM_STAB_TEXT_LINE, "", 5, 0);
  // A function stab without a name ends the function; its value is the size, so main stops at
  // 0x120.
  s.stab(ZEM_STAB_TEXT_LINE, "", 6, 0x10).stab(ZEM_STAB_FUNCTION, "", 0, 0x20);
  s.stab(ZEM_STAB_FUNCTION, "other:f1", 0, 0x200).stab(ZEM_STAB_TEXT_LINE, "", 40, 0);
  s.stab(ZEM_STAB_INCLUDED_SOURCE, "inc.h", 0, 0x208).stab(ZEM_STAB_TEXT_LINE, "", 41, 0x8);
  s.stab(ZEM_STAB_SOURCE, "", 0, 0x300);
  load(s);
  Place p = at(0x100);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.file, "/src/a.c");
  EXPECT_EQ(p.function, "main");
  EXPECT_EQ(p.line, 5u);
  p = at(0x114);
  EXPECT_EQ(p.line, 6u);
  // Again through the cached line.
  EXPECT_EQ(at(0x118).line, 6u);
  p = at(0x204);
  EXPECT_EQ(p.function, "other");
  EXPECT_EQ(p.line, 40u);
  EXPECT_EQ(p.file, "/src/a.c");
  p = at(0x20c);
  EXPECT_EQ(p.file, "/src/inc.h");
  EXPECT_EQ(p.line, 41u);
  // Below the first function, so there is nothing to find.
  EXPECT_FALSE(at(0x50).found);
}

TEST_F(StabsLookup, ObjectWithoutStabsFindsNothing) {
  Place p = at(0x10);
  EXPECT_FALSE(p.found);
  // Even without a hit the file is filled in with the object's own name.
  EXPECT_EQ(p.file, "obj.o");
  EXPECT_FALSE(at(0x20).found);
}

TEST_F(StabsLookup, StringsOutsideTheTableAndUnterminatedStrings) {
  Stabs s;
  s.stab(ZEM_STAB_SOURCE, "a.c", 0, 0);
  s.stab(ZEM_STAB_FUNCTION, "f:F1", 0, 0x10).stab(ZEM_STAB_TEXT_LINE, "", 3, 0);
  // A function whose string index lies far outside the strings.
  s.stabs();
  // Continued by hand on a copy, because stab() can only write indexes of strings it has added.
  Bytes extra = s.stabs();
  extra.u32(0x7fff0000).u8(ZEM_STAB_FUNCTION).u8(0).u16(0).u32(0x40);
  extra.u32(0).u8(ZEM_STAB_TEXT_LINE).u8(0).u16(9).u32(0);
  std::vector<uint8_t> strings = s.strings();
  // The name is the table's last byte, so reading it must stop at the end of the section.
  strings.push_back('z');  // the last string has no NUL
  const uint32_t unterminated = static_cast<uint32_t>(strings.size() - 1);
  extra.u32(unterminated).u8(ZEM_STAB_FUNCTION).u8(0).u16(0).u32(0x80);
  extra.u32(0).u8(ZEM_STAB_TEXT_LINE).u8(0).u16(11).u32(0);
  object_.add(".stab", extra);
  object_.add(".stabstr", strings);
  Place p = at(0x44);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.function, "-");
  EXPECT_EQ(p.line, 9u);
  p = at(0x84);
  EXPECT_EQ(p.function, "z");
  EXPECT_EQ(p.line, 11u);
}

}  // namespace
