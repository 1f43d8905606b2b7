// DWARF line-number programs: decoding, row order, sequences, file paths
// and the messages of malformed programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/zem/dwarf_units.h"
#include "zem/dwarf/dwarf2-internal.h"

using namespace dwarftest;

namespace {

// Decodes one line program at a time against a unit and state filled in by hand, without a
// .debug_info section. decode() puts the bytes into the object and keeps the table; at() turns a
// lookup in that table into a short string to compare.
class LineProgram : public ::testing::Test {
 protected:
  LineProgram() {
    state_.debug_handle = object_.handle();
    state_.section_names = dwarf2_section_names;
    unit_.owner = object_.handle();
    unit_.state = &state_;
    unit_.address_size = 4;
    unit_.comp_dir = "/w";
  }
  ~LineProgram() override {
    dwarf2_release_line_table(table_);
    free(state_.line.data);
  }
  // Overwrites table_ without releasing the earlier one, so a test that decodes twice must first
  // release the table, drop the loaded bytes and rename the old section.
  dwarf2_line_table *decode(const Bytes &section) {
    object_.add(".debug_line", section);
    table_ = dwarf2_decode_line_program(&unit_, &state_);
    return table_;
  }
  // "file:line" at an address, or "-" when nothing is found.
  std::string at(uint32_t address) {
    const char *file = nullptr;
    uint32_t line = 0;
    if (dwarf2_line_lookup(table_, address, &file, &line, nullptr) == 0) return "-";
    return std::string(file != nullptr ? file : "?") + ":" + std::to_string(line);
  }
  MemoryObject object_;
  dwarf2_debug_state state_{};
  dwarf2_unit unit_{};
  dwarf2_line_table *table_ = nullptr;
};

TEST_F(LineProgram, RowsAndSequences) {
  Program p(true);
  // Two rows at 0x100: the later one survives. Rows out of order are sorted.
  p.set_address(0x100).line(1).copy().line(1).copy();
  p.set_address(0x120).line(5).copy();
  p.set_address(0x110).line(-2).copy();
  p.set_address(0x140).end();
  // A sequence wholly inside the first is dropped; one overlapping its end
  // starts where the first ends.
  p.set_address(0x104).line(50).copy().set_address(0x108).end();
  p.set_address(0x130).line(60).copy().set_address(0x160).end();
  ASSERT_NE(decode(line_table(true, 3, p.b)), nullptr);
  EXPECT_EQ(at(0x100), "/w/t.c:3");
  EXPECT_EQ(at(0x104), "/w/t.c:3");
  EXPECT_EQ(at(0x110), "/w/t.c:6");
  EXPECT_EQ(at(0x11f), "/w/t.c:6");
  EXPECT_EQ(at(0x120), "/w/t.c:8");
  EXPECT_EQ(at(0x13f), "/w/t.c:8");
  // Registers start again for each sequence: line 1 + 60.
  EXPECT_EQ(at(0x140), "/w/t.c:61");
  EXPECT_EQ(at(0x15f), "/w/t.c:61");
  EXPECT_EQ(at(0x160), "-");
  EXPECT_EQ(at(0xff), "-");
  // Every sequence adds its span to the unit.
  EXPECT_TRUE(dwarf2_ranges_contain(&unit_.ranges, 0x150));
}

TEST_F(LineProgram, OperationIndexAndConstAddPc) {
  Program p(true);
  // Four operations per instruction of four bytes: index 3 + 2 = address +4, index 1.
  p.set_address(0x100).copy().pc(3).pc(2).line(1).copy();
  p.b.u8(8);  // const_add_pc: (255 - 13) / 14 = 17 operations
  p.line(1).copy().pc(40).end();
  // The last three arguments are opcode base 13, four operations per instruction and instruction
  // length four. Older headers than version 4 have no field for the operations.
  ASSERT_NE(decode(line_table(true, 4, p.b, {}, {{"t.c", 0}}, 13, 4, 4)), nullptr);
  EXPECT_EQ(at(0x103), "/w/t.c:1");
  EXPECT_EQ(at(0x104), "/w/t.c:2");
  // 1 + 17 = 18 operations: 4 instructions further, index 2.
  EXPECT_EQ(at(0x113), "/w/t.c:2");
  EXPECT_EQ(at(0x114), "/w/t.c:3");
}

TEST_F(LineProgram, ConstAddPcWithUnitInstructions) {
  Program p(true);
  p.set_address(0x100).copy();
  // With one-byte instructions and no operation index the same opcode adds 17 to the address:
  // 0x100 + 17 = 0x111.
  p.b.u8(8);
  p.line(1).copy().pc(1).end();
  ASSERT_NE(decode(line_table(true, 2, p.b)), nullptr);
  EXPECT_EQ(at(0x110), "/w/t.c:1");
  EXPECT_EQ(at(0x111), "/w/t.c:2");
}

TEST_F(LineProgram, OpcodeBaseDecidesWhichOpcodesAreSpecial) {
  {
    // Base 10: opcode 10 is special (adjusted 0: no advance, line - 5).
    Program p(true);
    p.set_address(0x100).line(9).copy();
    p.b.u8(0x20);  // special: adjusted 22 -> advance 1, line += -5 + 8
    p.pc(4).end();
    ASSERT_NE(decode(line_table(true, 2, p.b, {}, {{"t.c", 0}}, 10)), nullptr);
    EXPECT_EQ(at(0x101), "/w/t.c:13");
  }
  // The second decode needs a fresh start: table_ is about to be overwritten, the loaded bytes
  // belong to the old program, and the rename keeps a search for .debug_line from finding the old
  // section.
  dwarf2_release_line_table(table_);
  free(state_.line.data);
  state_.line = {};
  zem_section_record *old = zem_find_section(object_.handle(), ".debug_line");
  zem_change_section_name(object_.handle(), old, ".old_line");
  {
    // Base 14: opcode 13 has two listed LEB128 operands, skipped.
    Program p(true);
    p.set_address(0x100).line(9).copy();
    // 300 takes two LEB128 bytes, so skipping one byte per operand would leave a stray byte to run
    // as an opcode.
    p.b.u8(13).uleb(300).uleb(5);
    p.line(1).pc(2).copy().pc(2).end();
    ASSERT_NE(decode(line_table(true, 2, p.b, {}, {{"t.c", 0}}, 14)), nullptr);
    EXPECT_EQ(at(0x102), "/w/t.c:11");
  }
}

TEST_F(LineProgram, UnknownExtendedOpcodesAreSkippedByTheirLength) {
  Program p(true);
  p.set_address(0x100).line(4).copy();
  // The length 4 counts the sub-opcode 0x99 and its three bytes. Run as opcodes instead, 1 would
  // copy a row and 2 would advance the address by 3.
  p.b.u8(0).uleb(4).u8(0x99).u8(1).u8(2).u8(3);
  p.pc(8).line(1).copy().pc(8).end();
  MessageCapture capture;
  ASSERT_NE(decode(line_table(true, 2, p.b)), nullptr);
  EXPECT_EQ(at(0x108), "/w/t.c:6");
  EXPECT_TRUE(capture.messages().empty()) << capture.all();
}

TEST_F(LineProgram, FileNumbers) {
  Program p(true);
  // Files count from 1 in this version, so 0 names none, and 7 is a file the table does not have.
  // Both rows stay and answer <unknown>, with one message for the pair.
  p.set_address(0x100).file(0).copy().file(7).pc(4).copy().pc(4).end();
  MessageCapture capture;
  ASSERT_NE(decode(line_table(true, 2, p.b)), nullptr);
  EXPECT_EQ(at(0x100), "<unknown>:1");
  EXPECT_EQ(at(0x104), "<unknown>:1");
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0], "Dwarf Error: mangled line number section (bad file number).");
}

struct MalformedCase {
  const char *label;
  Bytes section;
  const char *message;
};

std::vector<MalformedCase> malformed_cases() {
  std::vector<MalformedCase> cases;
  Program good(true);
  good.set_address(0x100).copy().pc(4).end();
  Program unended(true);
  unended.set_address(0x100).copy().pc(4);
  cases.push_back({"no_end_sequence", line_table(true, 2, unended.b),
                   "Dwarf Error: mangled line number section."});
  // Bases 0 and 1 leave no standard opcodes, so the same bytes are read differently; running out
  // of data before an end of sequence must still be noticed.
  cases.push_back({"no_end_base0", line_table(true, 2, unended.b, {}, {{"t.c", 0}}, 0),
                   "Dwarf Error: mangled line number section."});
  cases.push_back({"no_end_base1", line_table(true, 2, unended.b, {}, {{"t.c", 0}}, 1),
                   "Dwarf Error: mangled line number section."});
  cases.push_back({"version5", line_table(true, 5, good.b),
                   "Dwarf Error: Unhandled .debug_line version 5."});
  cases.push_back({"max_ops0", line_table(true, 4, good.b, {}, {{"t.c", 0}}, 13, 0),
                   "Dwarf Error: Invalid maximum operations per instruction."});
  Bytes small(true);
  small.u32(4).u16(2).u32(0).u8(1).u8(1);
  cases.push_back({"too_small", small, "Dwarf Error: Line info section is too small (12)"});
  Bytes bigger = line_table(true, 2, good.b);
  // Only the length word changes, so the 0x31 in the message is the size of what line_table builds
  // for this program.
  bigger.set32(0, 0x1000);
  cases.push_back({"bigger", bigger,
                   "Dwarf Error: Line info data is bigger (0x1000) than the section (0x31)"});
  Bytes prologue(true);
  // Length 8 ends the unit after version, header length and two single bytes (2 + 4 + 1 + 1). The
  // eight zeros bring the section to 20 bytes, past the size check, but lie outside the unit.
  prologue.u32(8).u16(2).u32(0).u8(1).u8(1).raw(std::vector<uint8_t>(8, 0));
  cases.push_back({"prologue", prologue, "Dwarf Error: Ran out of room reading prologue"});
  return cases;
}

TEST_F(LineProgram, MalformedProgramsGiveNoTableAndOneMessage) {
  for (MalformedCase &c : malformed_cases()) {
    SCOPED_TRACE(c.label);
    // Object, state and capture are new for each case, so neither an earlier section nor an
    // earlier message can be mistaken for this one's.
    MemoryObject object;
    object.add(".debug_line", c.section);
    dwarf2_debug_state state{};
    state.debug_handle = object.handle();
    state.section_names = dwarf2_section_names;
    dwarf2_unit unit{};
    unit.owner = object.handle();
    unit.state = &state;
    unit.address_size = 4;
    MessageCapture capture;
    EXPECT_EQ(dwarf2_decode_line_program(&unit, &state), nullptr);
    ASSERT_EQ(capture.messages().size(), 1u) << capture.all();
    EXPECT_EQ(capture.messages()[0], c.message);
    free(state.line.data);
  }
}

TEST(LinePaths, FileNamesJoinDirectories) {
  struct Case {
    const char *comp_dir;
    const char *dir;
    const char *name;
    const char *expected;
  };
  // An absolute name drops both directories, an absolute directory drops comp_dir, and a missing
  // part adds no slash. A drive letter counts as absolute even without a slash after the colon.
  const Case cases[] = {
      {"/w", nullptr, "n", "/w/n"},   {"/w", "inc", "n", "/w/inc/n"},
      {"/w", "/abs", "n", "/abs/n"},  {nullptr, "inc", "n", "inc/n"},
      {nullptr, nullptr, "n", "n"},   {"/w", "inc", "c:x.c", "c:x.c"},
      {"/w", "inc", "/r/x.c", "/r/x.c"},
  };
  MemoryObject object;
  for (const Case &c : cases) {
    const char *dirs[] = {c.dir};
    // Directory numbers count from 1; 0 means that the name has no directory entry and joins
    // comp_dir directly.
    dwarf2_file_entry file{c.name, c.dir != nullptr ? 1u : 0u, 0, 0};
    dwarf2_line_table table{};
    table.owner = object.handle();
    table.comp_dir = c.comp_dir;
    table.directories = dirs;
    table.directory_count = c.dir != nullptr ? 1 : 0;
    table.files = &file;
    table.file_count = 1;
    EXPECT_STREQ(dwarf2_file_path(&table, 1, nullptr), c.expected) << c.name;
  }
}

}  // namespace
