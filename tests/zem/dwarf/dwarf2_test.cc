// The DWARF 2-4 reader on debug sections built in memory: place and symbol
// lookups, inlined callers, line programs, unit headers, forms, ranges,
// temporary placement of relocatable sections, and corrupt data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "tests/zem/dwarf_units.h"
#include "zem/dwarf/dwarf2-internal.h"
#include "zem/dwarf/dwarf2.h"

using namespace dwarftest;

namespace {

// One lookup result with its names copied out of the reader, so it stays valid whatever later
// lookups or the release of the state do to the reader's strings. A name left null is stored as
// "(none)".
struct Answer {
  bool found = false;
  std::string file, function;
  uint32_t line = 0;
};

std::string text(const char *s) { return s != nullptr ? s : "(none)"; }

// Nearest-line questions about one object, with the reader state released
// when the scope ends (before the object closes, so declare it after the
// object); the answers of the last question stay readable.
class Lookup {
 public:
  explicit Lookup(zem_file *handle) : handle_(handle) {}
  ~Lookup() { dwarf2_release_debug_state(handle_, &slot); }
  Lookup(const Lookup &) = delete;
  Lookup &operator=(const Lookup &) = delete;
  // Asks by section and offset, with no symbol. The reader state stays in slot from one call to
  // the next, and file and function are the reader's own pointers, not copies.
  bool at(zem_section_record *section, uint32_t offset) {
    return dwarf2_locate_nearest_line(handle_, nullptr, nullptr, section, offset, &file,
                                      &function, &line, nullptr, dwarf2_section_names, 0, &slot);
  }

  const char *file = nullptr;
  const char *function = nullptr;
  uint32_t line = 0;
  void *slot = nullptr;

 private:
  zem_file *handle_;
};

// An object with the standard unit and a lookup slot released before the
// object closes.
class Reader {
 public:
  explicit Reader(bool big = true, const UnitOptions &options = {})
      : object_(big), big_(big) {
    text_ = object_.code(".text", 0x200);
    object_.add(".debug_abbrev", standard_abbrevs(big));
    Bytes info(big);
    standard_unit(info, options);
    object_.add(".debug_info", info);
    // The line table follows the unit's version only up to 4, so a unit of version 5 would still
    // get a line table the reader accepts and fail on its own header.
    object_.add(".debug_line", line_table(big, options.version < 4 ? options.version : 4,
                                          standard_program(big)));
  }
  ~Reader() { dwarf2_release_debug_state(object_.handle(), &slot_); }

  Answer at(uint32_t address) { return at(text_, address); }
  Answer at(zem_section_record *section, uint32_t offset) {
    Answer a;
    const char *file = nullptr, *function = nullptr;
    a.found = dwarf2_locate_nearest_line(object_.handle(), nullptr, nullptr, section, offset,
                                         &file, &function, &a.line, nullptr,
                                         dwarf2_section_names, 0, &slot_);
    a.file = text(file);
    a.function = text(function);
    return a;
  }
  // Asks by symbol: the place is the symbol's value in its own section, so section and offset are
  // passed as null and 0, and no function name is requested.
  Answer symbol(const char *name, uint32_t value, uint32_t flags, zem_section_record *section) {
    zem_symbol_record sym{object_.handle(), name, value, flags, section, nullptr};
    Answer a;
    const char *file = nullptr;
    a.found = dwarf2_locate_nearest_line(object_.handle(), nullptr, &sym, nullptr, 0, &file,
                                         nullptr, &a.line, nullptr, dwarf2_section_names, 0,
                                         &slot_);
    a.file = text(file);
    return a;
  }
  // Steps outwards from the last at() on this reader, using the position kept in the state, and
  // moves that position; false means that no caller is left.
  bool caller(Answer *a) {
    const char *file = nullptr, *function = nullptr;
    const bool ok = dwarf2_next_inliner_level(object_.handle(), &file, &function, &a->line, &slot_);
    a->file = text(file);
    a->function = text(function);
    return ok;
  }
  MemoryObject &object() { return object_; }
  zem_section_record *text_section() { return text_; }
  void **slot() { return &slot_; }

 private:
  MemoryObject object_;
  bool big_;
  zem_section_record *text_ = nullptr;
  void *slot_ = nullptr;
};

class StandardUnit : public ::testing::TestWithParam<std::tuple<bool, unsigned>> {};

TEST_P(StandardUnit, PlaceLookupFollowsInlinedCallersOutwards) {
  UnitOptions options;
  options.version = std::get<1>(GetParam());
  Reader r(std::get<0>(GetParam()), options);

  // 0x135 lies in inner, inlined into middle, inlined into outer. Each step reports the calling
  // function and the line of the call: 30 in middle, 20 in outer. outer is not inlined, so the
  // third step finds nothing.
  Answer a = r.at(0x135);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.file, "/w/t.c");
  EXPECT_EQ(a.line, 30u);
  EXPECT_EQ(a.function, "inner");
  Answer c;
  ASSERT_TRUE(r.caller(&c));
  EXPECT_EQ(c.function, "middle");
  EXPECT_EQ(c.line, 30u);
  EXPECT_EQ(c.file, "/w/t.c");
  ASSERT_TRUE(r.caller(&c));
  EXPECT_EQ(c.function, "outer");
  EXPECT_EQ(c.line, 20u);
  EXPECT_FALSE(r.caller(&c));

  a = r.at(0x104);
  EXPECT_EQ(a.line, 10u);
  EXPECT_EQ(a.function, "outer");
  EXPECT_FALSE(r.caller(&c));  // every lookup resets the chain
  a = r.at(0x1ff);
  EXPECT_EQ(a.line, 21u);
  // The end of the sequence is not inside it.
  EXPECT_FALSE(r.at(0x200).found);
  EXPECT_FALSE(r.at(0x50).found);
}

TEST_P(StandardUnit, SymbolLookupGivesDeclarations) {
  UnitOptions options;
  options.version = std::get<1>(GetParam());
  Reader r(std::get<0>(GetParam()), options);
  // A symbol must agree in name and in address: below, the right name at 0x1004 and a wrong name
  // at 0x100 both fail. The line is that of the declaration.
  Answer a = r.symbol("outer", 0x100, ZEM_SYM_FUNCTION | ZEM_SYM_GLOBAL, r.text_section());
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.line, 10u);
  EXPECT_EQ(a.file, "/w/t.c");
  a = r.symbol("gvar", 0x1000, ZEM_SYM_GLOBAL, &zem_abs_section);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.line, 3u);
  EXPECT_FALSE(r.symbol("gvar", 0x1004, ZEM_SYM_GLOBAL, &zem_abs_section).found);
  EXPECT_FALSE(r.symbol("nothere", 0x100, ZEM_SYM_FUNCTION, r.text_section()).found);
}

INSTANTIATE_TEST_SUITE_P(OrdersAndVersions, StandardUnit,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(2u, 3u, 4u)));

TEST(Dwarf2Lookup, NameIndexesGiveTheSameAnswers) {
  Reader r;
  // Enough rounds for the reader to change over to its name indexes, which index_status 1 shows at
  // the end. Checking the answers in each round covers the lookups before and after the change,
  // and the missing name shows that an index does not invent a match.
  for (int i = 0; i < 105; ++i) {
    SCOPED_TRACE(i);
    Answer a = r.symbol("outer", 0x100, ZEM_SYM_FUNCTION, r.text_section());
    ASSERT_TRUE(a.found);
    ASSERT_EQ(a.line, 10u);
    Answer v = r.symbol("gvar", 0x1000, 0, &zem_abs_section);
    ASSERT_TRUE(v.found);
    ASSERT_EQ(v.line, 3u);
    ASSERT_FALSE(r.symbol("missing", 0x100, ZEM_SYM_FUNCTION, r.text_section()).found);
  }
  EXPECT_EQ(static_cast<dwarf2_debug_state *>(*r.slot())->index_status, 1);
}

TEST(Dwarf2Lookup, SeveralUnitsAreReadLazilyAndEachAnswersItsOwnRange) {
  const bool big = true;
  MemoryObject o(big);
  zem_section_record *text = o.code(".text", 0x1000);
  o.add(".debug_abbrev", standard_abbrevs(big));
  Bytes info(big);
  UnitOptions first;
  standard_unit(info, first);
  UnitOptions second;
  second.name = "u.c";
  second.low = 0x800;
  second.high = 0x900;
  second.stmt_list = 0;
  standard_unit(info, second);
  o.add(".debug_info", info);
  o.add(".debug_line", line_table(big, 4, standard_program(big)));
  Lookup look(o.handle());
  // The second unit claims 0x800-0x900 but its line table covers 0x100-0x200:
  // an address of the first unit is found in the first unit.
  ASSERT_TRUE(look.at(text, 0x130));
  // units and oldest_unit are the two ends of the list of units read so far, so they are equal
  // while it holds just one.
  auto *state = static_cast<dwarf2_debug_state *>(look.slot);
  EXPECT_EQ(state->units, state->oldest_unit);  // only one unit read so far
  // The first unit cannot answer, so the scan goes on and reads the second. Its range contains
  // 0x850 but no line row does, and without a row the lookup fails.
  EXPECT_FALSE(look.at(text, 0x850));
  EXPECT_NE(state->units, state->oldest_unit);
}

TEST(Dwarf2Lookup, NoDebugInformationFindsNothingQuietly) {
  MemoryObject o;
  zem_section_record *text = o.code(".text", 0x10);
  MessageCapture capture;
  Lookup look(o.handle());
  // Stale values, to show that a failed lookup clears its outputs instead of leaving them alone.
  look.file = "x";
  look.function = "y";
  look.line = 7;
  EXPECT_FALSE(look.at(text, 0));
  EXPECT_EQ(look.file, nullptr);
  EXPECT_EQ(look.function, nullptr);
  EXPECT_EQ(look.line, 0u);
  EXPECT_TRUE(capture.messages().empty());
}

// ---- unit headers -------------------------------------------------------

struct HeaderCase {
  const char *label;
  uint16_t version;
  uint8_t address_size;
  const char *message;  // null: no message
};

class UnitHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(UnitHeader, RejectedUnitsStopTheScanWithTheirMessageOnce) {
  const HeaderCase &c = GetParam();
  MemoryObject o;
  zem_section_record *text = o.code(".text", 0x200);
  o.add(".debug_abbrev", standard_abbrevs(true));
  Bytes info;
  UnitOptions bad;
  bad.version = c.version;
  bad.address_size = c.address_size;
  // The bad unit comes first: a scan that merely skipped it would find 0x130 in the good unit and
  // the lookup would succeed.
  standard_unit(info, bad);
  standard_unit(info);  // a good unit behind it is not read any more
  o.add(".debug_info", info);
  o.add(".debug_line", line_table(true, 4, standard_program(true)));
  MessageCapture capture;
  Lookup look(o.handle());
  // Three lookups but at most one message: the state has to remember that reading stopped and not
  // report the bad unit again.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(look.at(text, 0x130));
  if (c.message == nullptr) {
    EXPECT_TRUE(capture.messages().empty()) << capture.all();
  } else {
    ASSERT_EQ(capture.messages().size(), 1u) << capture.all();
    EXPECT_EQ(capture.messages()[0], c.message);
  }
}

// Sizes 8 and 3 fail with different texts: 8 is a valid address size but too large here, while 3
// is not one at all. The labels become part of the test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnitHeader,
    ::testing::Values(
        HeaderCase{"version0", 0, 4, nullptr},
        HeaderCase{"version5", 5, 4,
                   "Dwarf Error: found dwarf version '5', this reader only handles version 2, 3 "
                   "and 4 information."},
        HeaderCase{"address8", 4, 8,
                   "Dwarf Error: found address size '8', this reader can not handle sizes "
                   "greater than '4'."},
        HeaderCase{"address3", 4, 3,
                   "Dwarf Error: found address size '3', this reader can only handle address "
                   "sizes '2', '4' and '8'."}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Dwarf2Units, LengthBeyondTheDataStopsBeforeTheHeaderIsRead) {
  MemoryObject o;
  zem_section_record *text = o.code(".text", 0x200);
  o.add(".debug_abbrev", standard_abbrevs(true));
  Bytes info;
  standard_unit(info);
  // Replaces the unit length with one far beyond the section. The list of units stays empty
  // because the check comes before a unit is made.
  info.set32(0, 0x7ffffff0);
  o.add(".debug_info", info);
  o.add(".debug_line", line_table(true, 4, standard_program(true)));
  MessageCapture capture;
  Lookup look(o.handle());
  EXPECT_FALSE(look.at(text, 0x130));
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].rfind("Dwarf Error: ", 0), 0u);
  EXPECT_EQ(static_cast<dwarf2_debug_state *>(look.slot)->units, nullptr);
}

TEST(Dwarf2Units, SixtyFourBitLengthsAndEmptyUnits) {
  // Eight zero bytes are an empty unit; 0xffffffff starts a 64-bit unit.
  Bytes info;
  // The scan has to step over this and go on, not take it for the end of the data.
  info.u32(0).u32(0);
  UnitOptions options;
  // The length now takes 12 bytes, the marker and eight more, and section offsets are eight bytes
  // wide, so a reader that went on using four would misread the rest of the header.
  options.dwarf64 = true;
  standard_unit(info, options);
  MemoryObject o;
  zem_section_record *text = o.code(".text", 0x200);
  o.add(".debug_abbrev", standard_abbrevs(true));
  o.add(".debug_info", info);
  o.add(".debug_line", line_table(true, 4, standard_program(true)));
  MessageCapture capture;
  Lookup look(o.handle());
  ASSERT_TRUE(look.at(text, 0x135));
  EXPECT_EQ(look.line, 30u);
  EXPECT_STREQ(look.function, "inner");
  EXPECT_TRUE(capture.messages().empty()) << capture.all();
}

// ---- attribute forms -----------------------------------------------------

class Forms : public ::testing::Test {
 protected:
  Forms() : object_(true) {
    state_.debug_handle = object_.handle();
    state_.section_names = dwarf2_section_names;
    unit_.owner = object_.handle();
    unit_.state = &state_;
    unit_.version = 4;
    unit_.address_size = 4;
    unit_.offset_size = 4;
  }
  ~Forms() override { free(state_.str.data); }
  // Reads one value of the given form from b. The end passed in leaves out the 0xEE byte, so using
  // it would mean running over. data_ is replaced on each call, which ends the life of pointers
  // into it from an earlier read.
  const uint8_t *read(const Bytes &b, uint32_t form, dwarf2_attribute *a) {
    // One byte past the end, so that even empty data has an address.
    data_ = b.data();
    data_.push_back(0xEE);
    return dwarf2_read_form(a, form, &unit_, data_.data(), data_.data() + data_.size() - 1);
  }
  MemoryObject object_;
  dwarf2_debug_state state_{};
  dwarf2_unit unit_{};
  std::vector<uint8_t> data_;
};

TEST_F(Forms, IndirectReadsTheNamedFormAndIsBounded) {
  dwarf2_attribute a{};
  Bytes b;
  // The form is already indirect and the data names indirect once more, then 0x05, a two-byte
  // value: 1 + 1 + 2 = 4 bytes, all used.
  b.uleb(0x16).uleb(0x05).u16(0x1234);
  const uint8_t *end = read(b, 0x16, &a);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(a.form, 0x05u);
  EXPECT_EQ(a.value, 0x1234u);
  EXPECT_EQ(end, data_.data() + data_.size() - 1);

  MessageCapture capture;
  Bytes loop;
  // A chain of 10000 forms that does not reach a real one must be given up with a single message.
  for (int i = 0; i < 10000; ++i) loop.uleb(0x16);
  EXPECT_EQ(read(loop, 0x16, &a), nullptr);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0], "Dwarf Error: Invalid or unhandled FORM value: 0x16.");
}

TEST_F(Forms, EndsBlocksAndStrings) {
  dwarf2_attribute a{};
  Bytes none;
  // DW_FORM_flag_present needs no bytes, even at the very end.
  EXPECT_NE(read(none, 0x19, &a), nullptr);
  EXPECT_TRUE(a.present);
  EXPECT_EQ(a.value, 1u);
  {
    MessageCapture capture;
    read(none, 0x0b, &a);
    EXPECT_FALSE(a.present);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0], "Dwarf Error: Info pointer extends beyond end of attributes");
  }
  Bytes block;
  // Claims 200 bytes with two left. The block still exists but has no data, and reading resumes at
  // the end rather than 200 bytes on.
  block.u8(200).u8(1).u8(2);
  const uint8_t *end = read(block, 0x0a, &a);
  ASSERT_NE(a.block, nullptr);
  EXPECT_EQ(a.block->data, nullptr);  // runs past the end
  EXPECT_EQ(end, data_.data() + data_.size() - 1);

  Bytes empty_string;
  // The string is only its NUL, so one byte is consumed and the 7 is left for whatever follows; an
  // empty string is reported as none.
  empty_string.u8(0).u8(7);
  end = read(empty_string, 0x08, &a);
  EXPECT_EQ(a.string, nullptr);
  EXPECT_EQ(end, data_.data() + 1);
  Bytes unterminated;
  unterminated.u8('a').u8('b');
  end = read(unterminated, 0x08, &a);
  EXPECT_EQ(a.string, nullptr);
  EXPECT_EQ(end, data_.data() + 2);

  Bytes ref_addr;
  ref_addr.u32(0x11223344);
  // In DWARF 2 this form is as wide as an address; from version 3 on it is as wide as a section
  // offset.
  unit_.version = 2;
  read(ref_addr, 0x10, &a);
  EXPECT_EQ(a.value, 0x11223344u);
}

TEST_F(Forms, StrpOffsetsAreCheckedAgainstTheStringSection) {
  Bytes strings;
  // One NUL, then four letters and a NUL: 6 bytes, with "name" at offset 1. Offset 6, tried last,
  // is the first one outside.
  strings.str("").str("name");
  object_.add(".debug_str", strings);
  dwarf2_attribute a{};
  Bytes at1;
  at1.u32(1);
  read(at1, 0x0e, &a);
  EXPECT_STREQ(a.string, "name");
  Bytes at0;
  at0.u32(0);
  read(at0, 0x0e, &a);
  EXPECT_EQ(a.string, nullptr);  // empty string counts as none
  MessageCapture capture;
  Bytes at_size;
  at_size.u32(static_cast<uint32_t>(strings.size()));
  read(at_size, 0x0e, &a);
  EXPECT_EQ(a.string, nullptr);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0],
            "Dwarf Error: Offset (6) greater than or equal to .debug_str size (6).");
}

TEST_F(Forms, LastStringWithoutItsNulEndsAtTheSectionEnd) {
  // From offset 2 there is no NUL up to the end of the section, so the text can only end properly
  // if the loaded copy has one after its data.
  object_.add(".debug_str", std::vector<uint8_t>{'x', 0, 'a', 'b', 'c'});
  dwarf2_attribute a{};
  Bytes at2;
  at2.u32(2);
  read(at2, 0x0e, &a);
  EXPECT_STREQ(a.string, "abc");
}

// The DWARF2_ROW_ constants and the plain numbers index this table, so a row added in the middle
// would make them pick another section. The alternate string row is also called .debug_str, and
// row 23 has no name.
TEST(Dwarf2SectionNames, RowsUsedByPosition) {
  EXPECT_STREQ(dwarf2_section_names[DWARF2_ROW_ABBREV].name, ".debug_abbrev");
  EXPECT_STREQ(dwarf2_section_names[DWARF2_ROW_INFO].compressed_name, ".zdebug_info");
  EXPECT_STREQ(dwarf2_section_names[DWARF2_ROW_LINE].name, ".debug_line");
  EXPECT_STREQ(dwarf2_section_names[DWARF2_ROW_RANGES].name, ".debug_ranges");
  EXPECT_STREQ(dwarf2_section_names[DWARF2_ROW_ALT_STR].name, ".debug_str");
  EXPECT_STREQ(dwarf2_section_names[18].compressed_name, ".zdebug_srcinfo");
  EXPECT_EQ(dwarf2_section_names[23].name, nullptr);
}

// ---- ranges ----------------------------------------------------------------

TEST(Dwarf2Ranges, AddingTouchingRangesExtendsThem) {
  MemoryObject o;
  dwarf2_unit unit{};
  unit.owner = o.handle();
  // A zeroed head is an empty list. The first range is stored in the head itself, not linked
  // behind it.
  dwarf2_range head{};
  ASSERT_TRUE(dwarf2_add_range(&unit, &head, 0x10, 0x20));
  // Starts exactly where the head ends, so the head grows to 0x10-0x30; 0x08-0x10 below extends it
  // on the other side. 0x40-0x50 touches nothing and gets its own entry. The high end is
  // exclusive, so 0x30 and 0x50 are outside.
  ASSERT_TRUE(dwarf2_add_range(&unit, &head, 0x20, 0x30));
  EXPECT_EQ(head.low, 0x10u);
  EXPECT_EQ(head.high, 0x30u);
  EXPECT_EQ(head.next, nullptr);
  ASSERT_TRUE(dwarf2_add_range(&unit, &head, 0x08, 0x10));
  EXPECT_EQ(head.low, 0x08u);
  ASSERT_TRUE(dwarf2_add_range(&unit, &head, 0x40, 0x50));
  ASSERT_NE(head.next, nullptr);
  EXPECT_TRUE(dwarf2_ranges_contain(&head, 0x45));
  EXPECT_FALSE(dwarf2_ranges_contain(&head, 0x30));
  EXPECT_FALSE(dwarf2_ranges_contain(&head, 0x50));
}

TEST(Dwarf2Ranges, RangeListsSwitchBaseAndNeedTheirEnd) {
  MemoryObject o;
  Bytes ranges;
  // With base 0x100, 0x10-0x20 gives 0x110-0x120; the all-ones word makes 0x1000 the new base, so
  // 0x4-0x8 gives 0x1004-0x1008; two zeros end the list. These eight words are 32 bytes, hence the
  // offset of the second list.
  ranges.u32(0x10).u32(0x20).u32(0xffffffffu).u32(0x1000).u32(0x4).u32(0x8).u32(0).u32(0);
  ranges.u32(0x10).u32(0x20);  // a list at offset 32 without its end
  o.add(".debug_ranges", ranges);
  dwarf2_debug_state state{};
  state.debug_handle = o.handle();
  state.section_names = dwarf2_section_names;
  dwarf2_unit unit{};
  unit.owner = o.handle();
  unit.state = &state;
  unit.address_size = 4;
  unit.base_address = 0x100;
  dwarf2_range head{};
  ASSERT_TRUE(dwarf2_read_range_list(&unit, &head, 0));
  EXPECT_TRUE(dwarf2_ranges_contain(&head, 0x110));
  EXPECT_TRUE(dwarf2_ranges_contain(&head, 0x1004));
  EXPECT_FALSE(dwarf2_ranges_contain(&head, 0x1008));
  dwarf2_range other{};
  // Meeting the end of the section before the two zeros is a failure, and so is an offset outside
  // the section.
  EXPECT_FALSE(dwarf2_read_range_list(&unit, &other, 32));
  EXPECT_FALSE(dwarf2_read_range_list(&unit, &other, 0x7fffffff));
  free(state.ranges.data);
}

// ---- placement of relocatable sections -------------------------------------

TEST(Dwarf2Placement, SectionsGetTemporaryAddressesOnlyDuringALookup) {
  MemoryObject o;
  zem_section_record *a = o.code(".text.a", 6);
  a->alignment_power = 2;
  zem_section_record *b = o.code(".text.b", 8);
  // alignment_power is an exponent: .text.a takes 0 to 6, and .text.b, aligned to 2^4 = 16, moves
  // up to 16.
  b->alignment_power = 4;
  o.add(".debug_abbrev", standard_abbrevs(true));
  Bytes info;
  UnitOptions options;
  options.low = 16;
  options.high = 24;
  standard_unit(info, options);
  o.add(".debug_info", info);
  Program p(true);
  p.set_address(16).line(4).copy().pc(8).end();
  o.add(".debug_line", line_table(true, 4, p.b));
  Lookup look(o.handle());
  // .text.b sits at 16 while the reader works, so offset 2 is address 18.
  ASSERT_TRUE(look.at(b, 2));
  EXPECT_EQ(look.line, 5u);
  // The addresses were borrowed for the lookup and must be back at 0 in each section once it
  // returns.
  for (zem_section_record *s = o.handle()->first_section; s != nullptr; s = s->next)
    EXPECT_EQ(s->address, 0u) << s->name;
  // Again from the cached state, and on a path that finds nothing.
  ASSERT_TRUE(look.at(b, 3));
  EXPECT_FALSE(look.at(a, 0));
  for (zem_section_record *s = o.handle()->first_section; s != nullptr; s = s->next)
    EXPECT_EQ(s->address, 0u) << s->name;
}

TEST(Dwarf2Placement, ChangedSectionAddressesRebuildTheState) {
  Reader r;
  EXPECT_EQ(r.at(0x130).line, 30u);
  // The linker moves .text: the same offset is now another address.
  zem_section_record output{};
  output.address = 0x10000;
  r.text_section()->output_section = &output;
  r.text_section()->output_offset = 0;
  EXPECT_FALSE(r.at(0x130).found);
  output.address = 0;
  EXPECT_EQ(r.at(0x130).line, 30u);
  // output is destroyed before r, which was declared earlier; the link is cut so that releasing
  // the state cannot meet a dead section.
  r.text_section()->output_section = nullptr;
}

}  // namespace

namespace {

// A unit whose inlined function names its abstract origin by DW_FORM_ref_addr.
Bytes ref_addr_abbrevs() {
  Bytes a = standard_abbrevs(true);
  std::vector<uint8_t> bytes = a.data();
  bytes.pop_back();  // reopen the table
  Bytes b;
  b.raw(bytes);
  // Code 7 is an inlined function without children: origin as ref_addr, start as an address, and
  // the end as four bytes, which ref_addr_unit fills with a length. Two zeros end the attributes,
  // the third ends the table again.
  b.uleb(7).uleb(0x1d).u8(0).uleb(0x31).uleb(0x10).uleb(0x11).uleb(0x01).uleb(0x12).uleb(0x06);
  b.uleb(0).uleb(0).uleb(0);
  return b;
}

// A unit at [low, low + 0x100) whose function "f" inlines the function at
// `origin` (an offset from the start of its .debug_info section).
void ref_addr_unit(Bytes &info, uint32_t low, uint32_t stmt_list, uint32_t origin,
                   const char *unit_name, const char *abstract_name, uint32_t *abstract_offset) {
  // The length word is written as 0 and patched at the end, when the size is known; it does not
  // count its own four bytes.
  const size_t start = info.size();
  info.u32(0).u16(3).u32(0).u8(4);
  info.uleb(kAbbrevUnit).str(unit_name).u32(stmt_list).u32(low).u32(0x100).u8(0x0c).str("/r");
  *abstract_offset = static_cast<uint32_t>(info.size());
  info.uleb(kAbbrevAbstract).str(abstract_name).u8(1).u8(7);
  info.uleb(kAbbrevFunction).str("f").u32(low).u32(0x100).u8(1).u8(1);
  // The inlined call covers low + 0x10 up to low + 0x20, which is why the test asks at 0x114 and
  // 0x214.
  info.uleb(7).u32(origin).u32(low + 0x10).u32(0x10);
  info.uleb(0).uleb(0);
  info.set32(start, static_cast<uint32_t>(info.size() - start - 4));
}

TEST(Dwarf2Lookup, SeveralInfoSectionsAndReferencesBetweenUnits) {
  MemoryObject o;
  zem_section_record *text = o.code(".text", 0x300);
  o.add(".debug_abbrev", ref_addr_abbrevs());
  // First section: a unit holding the abstract function at 0x100.
  Bytes first;
  uint32_t abstract_offset = 0;
  // The offset of the abstract entry is known only after writing, so the unit is built twice. The
  // origin has a fixed width, so the second pass gives the same layout and the offset from the
  // first still holds.
  ref_addr_unit(first, 0x100, 0, 0, "r.c", "shared", &abstract_offset);
  // Its own inlined call refers to it by offset within the first section.
  first = Bytes();
  ref_addr_unit(first, 0x100, 0, abstract_offset, "r.c", "shared", &abstract_offset);
  o.add(".debug_info", first);
  // Second section: a unit at 0x200 whose reference counts from the start of
  // the second section, into a second abstract entry of its own.
  Bytes second;
  uint32_t second_abstract = 0;
  ref_addr_unit(second, 0x200, 0, 0, "second_unit.c", "other", &second_abstract);
  second = Bytes();
  ref_addr_unit(second, 0x200, 0, second_abstract, "second_unit.c", "other", &second_abstract);
  // The name is not .debug_info, yet the reader has to take this section as debug information as
  // well.
  o.add(".vok.linkonce.wi.r", second);
  Program p(true);
  p.set_address(0x100).copy().pc(0x100).end();
  p.set_address(0x200).copy().pc(0x100).end();
  o.add(".debug_line", line_table(true, 3, p.b));
  Lookup look(o.handle());
  // The later unit is asked for first, so both sections get read. "other" exists only in the
  // second, so a reference counted from the first could not give it.
  ASSERT_TRUE(look.at(text, 0x214));
  EXPECT_STREQ(look.function, "other");
  ASSERT_TRUE(look.at(text, 0x114));
  EXPECT_STREQ(look.function, "shared");
  auto *state = static_cast<dwarf2_debug_state *>(look.slot);
  ASSERT_NE(state->units, nullptr);
  EXPECT_NE(state->units->section_start, state->oldest_unit->section_start);
}

}  // namespace

namespace {

TEST(Dwarf2Lookup, CompressedDebugSectionsAreReadDecompressed) {
  MemoryObject o;
  zem_section_record *text = o.code(".text", 0x200);
  o.add(".debug_abbrev", standard_abbrevs(true));
  Bytes info;
  standard_unit(info);
  o.add(".debug_info", info);
  // ".zdebug_line": "ZLIB", the 8-byte big-endian size, the zlib stream.
  const std::vector<uint8_t> plain = line_table(true, 4, standard_program(true)).data();
  // compressBound gives room for the worst case; compress2 then sets packed_size to the bytes
  // really written, and only those are stored.
  uLongf packed_size = compressBound(plain.size());
  std::vector<uint8_t> packed(packed_size);
  ASSERT_EQ(compress2(packed.data(), &packed_size, plain.data(), plain.size(), 9), Z_OK);
  Bytes stored;
  stored.raw({'Z', 'L', 'I', 'B'}).u64(plain.size());
  stored.raw(std::vector<uint8_t>(packed.begin(), packed.begin() + packed_size));
  zem_section_record *line = o.add(".zdebug_line", stored);
  // As the format marks a compressed input section.
  line->compressed_size = line->size;
  line->size = static_cast<uint32_t>(plain.size());
  line->compress_status = ZEM_COMPRESS_STORED;
  Lookup look(o.handle());
  ASSERT_TRUE(look.at(text, 0x135));
  EXPECT_EQ(look.line, 30u);
}

}  // namespace

namespace {

// Functions and variables of one unit, for the naming and matching rules.
class UnitEntries : public ::testing::Test {
 protected:
  // Writes its own abbreviations and one unit from 0x100 to 0x400, whose entries each try a naming
  // or matching rule. The values in info must follow the order of the attributes declared for
  // their code, since nothing else tells the reader which is which.
  UnitEntries() {
    text_ = o_.code(".text", 0x400);
    Bytes a;
    auto spec = [&](uint32_t at, uint32_t form) { a.uleb(at).uleb(form); };
    a.uleb(1).uleb(0x11).u8(1);
    spec(0x03, 0x08), spec(0x10, 0x06), spec(0x11, 0x01), spec(0x12, 0x06), spec(0x13, 0x0b),
        spec(0, 0);
    a.uleb(2).uleb(0x2e).u8(0);  // plain function
    spec(0x03, 0x08), spec(0x11, 0x01), spec(0x12, 0x06), spec(0x3a, 0x0b), spec(0x3b, 0x0b),
        spec(0, 0);
    a.uleb(3).uleb(0x2e).u8(0);  // linkage name first, then a name
    spec(0x6e, 0x08), spec(0x03, 0x08), spec(0x11, 0x01), spec(0x12, 0x06), spec(0, 0);
    a.uleb(4).uleb(0x34).u8(0);  // variable with a location block
    spec(0x03, 0x08), spec(0x3a, 0x0b), spec(0x3b, 0x0b), spec(0x02, 0x0a), spec(0, 0);
    a.uleb(5).uleb(0x34).u8(0);  // external variable without location
    spec(0x03, 0x08), spec(0x3a, 0x0b), spec(0x3b, 0x0b), spec(0x3f, 0x0c), spec(0, 0);
    a.uleb(6).uleb(0x1d).u8(0);  // inlined directly in the unit
    spec(0x31, 0x13), spec(0x11, 0x01), spec(0x12, 0x06), spec(0, 0);
    a.uleb(0);
    o_.add(".debug_abbrev", a);

    Bytes info;
    info.u32(0).u16(4).u32(0).u8(4);
    info.uleb(1).str("e.c").u32(0).u32(0x100).u32(0x300).u8(0x0c);
    const uint32_t first_entry = static_cast<uint32_t>(info.size());  // from the unit's start
    info.uleb(2).str("first").u32(0x100).u32(0x100).u8(1).u8(11);
    info.uleb(2).str("second").u32(0x100).u32(0x100).u8(1).u8(12);
    info.uleb(3).str("linkage_x").str("name_y").u32(0x200).u32(0x40);
    info.uleb(4).str("at_addr").u8(1).u8(21).u8(5).u8(0x03).u32(0x2000);
    // Seven bytes: the address is followed by DW_OP_plus_uconst 4, so the block is no longer a
    // bare address.
    info.uleb(4).str("long_expr").u8(1).u8(22).u8(7).u8(0x03).u32(0x3000).u8(0x23).u8(4);
    // DW_OP_fbreg gives a place relative to the frame, so there is no fixed address to match.
    info.uleb(4).str("on_stack").u8(1).u8(23).u8(2).u8(0x91).u8(8);
    info.uleb(5).str("external").u8(1).u8(24).u8(1);
    // Has no name of its own and takes "first" from the entry it refers to. The reference counts
    // from the start of the unit, here also the start of the section.
    info.uleb(6).u32(first_entry).u32(0x280).u32(0x10);
    info.uleb(0);
    info.set32(0, static_cast<uint32_t>(info.size() - 4));
    o_.add(".debug_info", info);
    Program p(true);
    p.set_address(0x100).copy().pc(0x200).end();
    o_.add(".debug_line", line_table(true, 4, p.b));
  }
  ~UnitEntries() override { dwarf2_release_debug_state(o_.handle(), &slot_); }
  std::string function_at(uint32_t address) {
    const char *file, *function = nullptr;
    uint32_t line;
    dwarf2_locate_nearest_line(o_.handle(), nullptr, nullptr, text_, address, &file, &function,
                               &line, nullptr, dwarf2_section_names, 0, &slot_);
    return function != nullptr ? function : "-";
  }
  // Returns 0 for no match, which cannot be confused with an answer because the lines declared
  // here start at 11.
  uint32_t declared(const char *name, uint32_t value, uint32_t flags) {
    zem_symbol_record sym{o_.handle(), name, value, flags, &zem_abs_section, nullptr};
    const char *file;
    uint32_t line = 0;
    if (!dwarf2_locate_nearest_line(o_.handle(), nullptr, &sym, nullptr, 0, &file, nullptr, &line,
                                    nullptr, dwarf2_section_names, 0, &slot_))
      return 0;
    return line;
  }
  MemoryObject o_;
  zem_section_record *text_;
  void *slot_ = nullptr;
};

TEST_F(UnitEntries, NamesAndTies) {
  // Equal extents: the function later in the unit wins.
  EXPECT_EQ(function_at(0x104), "second");
  // A linkage name is kept over a later DW_AT_name.
  EXPECT_EQ(function_at(0x210), "linkage_x");
  // Inlined directly into the unit: no caller to step out to.
  EXPECT_EQ(function_at(0x284), "first");
  const char *file, *function;
  uint32_t line;
  // Depends on the lookup just before, at 0x284; another one in between would replace the chain.
  EXPECT_FALSE(dwarf2_next_inliner_level(o_.handle(), &file, &function, &line, &slot_));
}

TEST_F(UnitEntries, VariablesMatchByAddress) {
  EXPECT_EQ(declared("at_addr", 0x2000, 0), 21u);
  EXPECT_EQ(declared("at_addr", 0x2004, 0), 0u);
  // DW_OP_addr followed by more: not on the stack, but at address 0.
  EXPECT_EQ(declared("long_expr", 0x3000, 0), 0u);
  EXPECT_EQ(declared("long_expr", 0, 0), 22u);
  EXPECT_EQ(declared("on_stack", 0, 0), 0u);
  // This entry has no location, so its address stays 0 and the value 0 matches.
  EXPECT_EQ(declared("external", 0, 0), 24u);
  // Function symbols: the strictly shortest range; the newest among equals.
  EXPECT_EQ(declared("first", 0x180, ZEM_SYM_FUNCTION), 11u);
}

}  // namespace
