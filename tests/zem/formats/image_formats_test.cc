// The text image formats and ppcboot through the library: exact records
// written for chosen contents, files read into sections and symbols, the
// errors of each reader with their line numbers, and mutated files that
// never make a reader crash or read outside its buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testkit.h"
#include "zem/core/zem.h"

namespace {

using testkit::TempDir;

// One section to be written. The default flags make it loadable; a case that wants it left out
// passes its own. Since a vma of 0 stands for the LMA, a virtual address of 0 cannot be combined
// with another load address.
struct SectionBytes {
  const char *name;
  uint32_t lma;
  std::string bytes;
  uint32_t flags = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;
  uint32_t vma = 0;  // 0: the LMA
};

// Writes the contents as sections of an output in `format`, each written in
// one call, and returns the file's text.
std::string write_image(const char *format, const std::vector<SectionBytes> &contents_list,
                        uint32_t start = 0, const std::string &name = "out",
                        std::string *written_path = nullptr) {
  TempDir dir;
  const std::string path = (dir / name).string();
  // The path is handed out because some formats put the file name into their text, and the
  // directory differs from run to run.
  if (written_path != nullptr) *written_path = path;
  zem_file *out = zem_open_write(path.c_str(), format);
  EXPECT_NE(out, nullptr);
  EXPECT_TRUE(zem_assign_format(out, ZEM_KIND_OBJECT));
  std::vector<zem_section_record *> sections;
  // All sections get their addresses and sizes before the first contents are written, so a writer
  // that lays out the file from the whole set sees all of it. The writes then follow the order of
  // the list, which lets a case check that the writer sorts by address.
  for (const SectionBytes &p : contents_list) {
    zem_section_record *s = zem_add_section_with_flags(out, p.name, p.flags);
    EXPECT_NE(s, nullptr);
    s->load_address = p.lma;
    s->address = p.vma != 0 ? p.vma : p.lma;
    s->size = static_cast<uint32_t>(p.bytes.size());
    sections.push_back(s);
  }
  out->start_address = start;
  for (size_t i = 0; i < contents_list.size(); ++i)
    EXPECT_TRUE(zem_write_section_contents(out, sections[i], contents_list[i].bytes.data(), 0,
                                           contents_list[i].bytes.size()));
  // The result of the close counts as much as that of the writes: the text formats can accept
  // contents and report a failed write only here. The file is read after the close, when its text
  // is complete.
  EXPECT_TRUE(zem_close_handle(out));
  return testkit::read_file(path);
}

struct Closer {
  void operator()(zem_file *h) const { zem_close_handle(h); }
};
using Handle = std::unique_ptr<zem_file, Closer>;

// A file of `text` opened as `format`; null when it is not recognised, with
// the messages printed meanwhile in `messages`.
class Reader {
 public:
  Handle open(const char *format, const std::string &text, std::string *messages = nullptr) {
    // Both methods write to this one path, so a handle should be read out before the next call
    // replaces the file. The name "in" is also the prefix of the expected messages, as in "in:2:".
    const std::string path = (dir_ / "in").string();
    testkit::write_file(path, text);
    zem_file *h = zem_open_read(path.c_str(), format);
    if (h == nullptr) return nullptr;
    // The capture has to end before the next one starts, so the text is fetched at once, on
    // success and on refusal alike. This also keeps expected complaints out of the test output.
    testing::internal::CaptureStderr();
    const bool ok = zem_identify_format(h, ZEM_KIND_OBJECT);
    const std::string printed = testing::internal::GetCapturedStderr();
    if (messages != nullptr) *messages = printed;
    if (!ok) {
      zem_close_handle(h);
      return nullptr;
    }
    return Handle(h);
  }

  // The error a format's recognition leaves when it refuses `text`; the
  // messages printed meanwhile in `messages`.
  zem_error_code refusal(const char *format, const std::string &text, std::string *messages) {
    const std::string path = (dir_ / "in").string();
    testkit::write_file(path, text);
    zem_file *h = zem_open_read(path.c_str(), format);
    EXPECT_NE(h, nullptr);
    // The recogniser is called directly rather than through zem_identify_format, so the error seen
    // is its own. That means setting the kind by hand first and putting it back to unknown before
    // the close.
    h->kind = ZEM_KIND_OBJECT;
    testing::internal::CaptureStderr();
    // A recogniser that refuses without setting an error is thus reported as a wrong format, and a
    // case that expects another code proves that the reader set it.
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    const zem_target_record *found = h->target->identify_object(h);
    *messages = testing::internal::GetCapturedStderr();
    // The error is read before the handle is closed, since the close may change it. Text that is
    // accepted gives ZEM_ERR_NONE, which no expected refusal matches.
    const zem_error_code error = found == nullptr ? zem_current_error() : ZEM_ERR_NONE;
    h->kind = ZEM_KIND_UNKNOWN;
    zem_close_handle(h);
    return error;
  }

 private:
  TempDir dir_;
};

// Reads the whole section in one call. The section must not be null; one of size 0 gives an empty
// string and still has to read successfully.
std::string contents(zem_file *h, zem_section_record *s) {
  std::string bytes(s->size, '\0');
  EXPECT_TRUE(zem_read_section_contents(h, s, bytes.data(), 0, bytes.size()));
  return bytes;
}

// Gives consecutive byte values: counting(3, 7) is 7, 8, 9. Distinct neighbours make a lost,
// repeated or swapped byte visible in a comparison.
std::string counting(size_t count, int first = 0) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += static_cast<char>(first + i);
  return s;
}

TEST(IntelHex, RecordsWritten) {
  // In the first case 8 bytes fit from 0x1fff8 up to 0x1ffff, and the other 12 follow under the
  // next segment base. A start of 0x12345 is written as segment 0x1000 and offset 0x2345, as
  // 0x1000 * 16 + 0x2345 = 0x12345, while 0x12345678 needs the linear record of type 5. A start of
  // 0 writes no start record.
  const struct {
    std::vector<SectionBytes> sections;
    uint32_t start;
    std::string text;
  } cases[] = {
      // Crossing 64 KiB under a segment base, the record is cut at the boundary.
      {{{".a", 0x1fff8, counting(20, 1)}},
       0,
       ":020000021000EC\r\n:08FFF8000102030405060708DD\r\n:020000022000DC\r\n"
       ":0C000000090A0B0C0D0E0F101112131446\r\n:00000001FF\r\n"},
      {{{".a", 0x12345678, "A"}}, 0, ":020000041234B4\r\n:0156780041F0\r\n:00000001FF\r\n"},
      {{}, 0x12345, ":040000031000234581\r\n:00000001FF\r\n"},
      {{}, 0x12345678, ":0400000512345678E3\r\n:00000001FF\r\n"},
      // Sorted by address; sections that are not loaded give nothing.
      {{{".b", 0x20, "B"}, {".bss", 0x30, "Z", ZEM_SEC_ALLOC | ZEM_SEC_HAS_CONTENTS}, {".a", 0x10, "A"}},
       0,
       ":0100100041AE\r\n:01002000429D\r\n:00000001FF\r\n"},
  };
  // Whole files are compared, so the checksums and line ends count too. In the first record the
  // bytes 02, 02 and 10 add up to 0x14, and the checksum EC brings the sum to 0 modulo 256.
  for (const auto &c : cases) EXPECT_EQ(write_image("ihex", c.sections, c.start), c.text);
}

TEST(IntelHex, RecordsRead) {
  Reader reader;
  // Two contiguous records form .sec1; one further away starts .sec2; no
  // end record is needed, and what follows one is ignored.
  const std::string text = write_image("ihex", {{".a", 0x100, counting(32)}, {".b", 0x200, "xy"}});
  // The last colon opens the end record, so the second variant is the text without that record and
  // the third has stray characters after it. All three must read alike.
  for (const std::string &file : {text, text.substr(0, text.rfind(':')), text + "garbage"}) {
    Handle h = reader.open("ihex", file);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->section_count, 2u);
    zem_section_record *first = zem_find_section(h.get(), ".sec1");
    zem_section_record *second = zem_find_section(h.get(), ".sec2");
    ASSERT_TRUE(first != nullptr && second != nullptr);
    EXPECT_EQ(first->address, 0x100u);
    EXPECT_EQ(first->flags, ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS);
    EXPECT_EQ(contents(h.get(), first), counting(32));
    EXPECT_EQ(second->address, 0x200u);
    EXPECT_EQ(contents(h.get(), second), "xy");
  }
  // Start addresses of both kinds; a first record of type 6 is not Intel hex.
  Handle h = reader.open("ihex", ":040000031000234581\r\n:00000001FF\r\n");
  ASSERT_NE(h, nullptr);
  // The record holds segment 0x1000 and offset 0x2345, which combine to 0x1000 * 16 + 0x2345.
  EXPECT_EQ(h->start_address, 0x12345u);
  std::string messages;
  // The checksum FA is right for this record, so only its type can cause the refusal. As the first
  // record it means a wrong format, whereas an unknown type after a good record is a bad value.
  EXPECT_EQ(reader.refusal("ihex", ":00000006FA\n", &messages), ZEM_ERR_WRONG_FORMAT);
}

// The message is a part to be found in the printed text, not the whole of it; the error is the
// code left by the recogniser.
struct BadInput {
  const char *text;
  const char *message;
  zem_error_code error;
};

// Each input is read twice: open() shows that it is refused and what is printed, and refusal()
// shows the error code. The message has to be checked in between, because refusal() overwrites the
// same string.
void expect_errors(const char *format, const std::vector<BadInput> &cases) {
  Reader reader;
  for (const BadInput &c : cases) {
    std::string messages;
    EXPECT_EQ(reader.open(format, c.text, &messages), nullptr) << c.text;
    EXPECT_TRUE(testkit::contains(messages, c.message)) << c.text << "\n" << messages;
    EXPECT_EQ(reader.refusal(format, c.text, &messages), c.error) << c.text;
  }
}

TEST(IntelHex, ErrorsNameTheLine) {
  expect_errors(
      "ihex",
      {
          {":0100000041BE\n\n:0100010042BD\n",
           "in:3: bad checksum in Intel Hex file (expected 188, found 189)", ZEM_ERR_BAD_VALUE},
          {":0100000041BE\n:0100010042BC x", "in:2: unexpected character ` '", ZEM_ERR_BAD_VALUE},
          {":0100000041BE\n:01000100\00142BC", "in:2: unexpected character `\\001'",
           ZEM_ERR_BAD_VALUE},
          {":0100000041BE\n:0100", "in:2: truncated record", ZEM_ERR_FILE_TRUNCATED},
          {":0100000041BE\n:FF000000", "in:2: truncated record", ZEM_ERR_FILE_TRUNCATED},
          {":0100000041BE\n:00000007F9\n", "in:2: unrecognized ihex type 7", ZEM_ERR_BAD_VALUE},
          {":03000002000000FB\n", "in:1: bad extended address record length", ZEM_ERR_BAD_VALUE},
          {":0200000300FFFC\n", "in:1: bad extended start address length", ZEM_ERR_BAD_VALUE},
          {":0100000400FB\n", "in:1: bad extended linear address record length",
           ZEM_ERR_BAD_VALUE},
          {":0300000500000FE9\n", "in:1: bad extended linear start address length",
           ZEM_ERR_BAD_VALUE},
          {":02000004FFFFFC\n:02FFFF0041427D\n", "in:2: data past the end of the 32-bit address",
           ZEM_ERR_BAD_VALUE},
      });
}

TEST(SRecords, RecordsWritten) {
  // The record type follows the highest address of the whole file.
  const struct {
    // Addresses up to 0xffff fit the two address bytes of S1, those up to 0xffffff the three of
    // S2, and higher ones need S3. The end record matches: S9, S8 or S7. The checksum is the
    // complement of the low byte of the sum: 04 + FF + FF + 41 = 0x243, so 0x43 gives BC.
    uint32_t address;
    const char *data_record, *end_record;
  } types[] = {{0xffff, "S104FFFF41BC\r\n", "S9030000FC\r\n"},
               {0x10000, "S20501000041B8\r\n", "S804000000FB\r\n"},
               {0x1000000, "S3060100000041B7\r\n", "S70500000000FA\r\n"}};
  for (const auto &t : types) {
    const std::string text = write_image("srec", {{".a", t.address, "A"}});
    // The first line is skipped because it is the S0 header, which holds the path of the temporary
    // file.
    EXPECT_EQ(text.substr(text.find('\n') + 1), std::string(t.data_record) + t.end_record);
  }
  // 40 bytes in records of 16, 16 and 8; a long name cut to 40 characters.
  std::string path;
  const std::string text =
      write_image("srec", {{".a", 0x100, counting(40)}}, 0x104, std::string(50, 'n'), &path);
  // The count byte covers address, data and checksum: 2 + 40 + 1 = 0x2B for the header, 2 + 16 + 1
  // = 0x13 for a full record and 2 + 8 + 1 = 0x0B for the last one. The name in the header is the
  // path, cut at 40 characters; the 50-character file name makes sure there are that many.
  const std::vector<std::string> expected = {
      "S02B0000" + [&] {
        std::string hex;
        for (int i = 0; i < 40; ++i) {
          char digits[3];
          // Without the cast a negative char would be widened and print more than two digits,
          // which the three-byte buffer would cut to the wrong ones.
          snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(path[i]));
          hex += digits;
        }
        return hex;
      }(),
      "S1130100", "S1130110", "S10B0120", "S9030104"};
  size_t at = 0;
  for (const std::string &start : expected) {
    // Only the start of each line is compared, so data bytes and checksums are left to the other
    // cases. The search then moves to the character after the next line feed.
    EXPECT_EQ(text.compare(at, start.size(), start), 0) << text;
    at = text.find('\n', at) + 1;
  }
}

TEST(SRecords, SymbolListing) {
  TempDir dir;
  const std::string path = (dir / "sym").string();
  zem_file *out = zem_open_write(path.c_str(), "symbolsrec");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(zem_assign_format(out, ZEM_KIND_OBJECT));
  zem_section_record *s = zem_add_section_with_flags(
      out, ".text", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_CODE);
  s->address = s->load_address = 0x100;
  s->size = 1;
  s->output_section = s;
  // The symbol records are locals passed on by pointer, so they have to stay alive until the
  // close. The value is relative to the section: 0xf0 in a section at 0x100 is listed as $1f0.
  zem_symbol_record here{out, "here", 0xf0, ZEM_SYM_GLOBAL, s, nullptr};
  zem_symbol_record zero{out, "zero", 0, ZEM_SYM_GLOBAL, &zem_abs_section, nullptr};
  zem_symbol_record *symbols[] = {&here, &zero, nullptr};
  // The count is 2: the null pointer that ends the array is not included.
  ASSERT_TRUE(zem_install_symbol_table(out, symbols, 2));
  ASSERT_TRUE(zem_write_section_contents(out, s, "A", 0, 1));
  ASSERT_TRUE(zem_close_handle(out));
  const std::string text = testkit::read_file(path);
  // The listing has to come before the S-records, and a value of 0 still prints one digit. The
  // check stops at S0, where the header begins.
  EXPECT_TRUE(text.starts_with("$$ " + path + "\r\n  here $1f0\r\n  zero $0\r\n$$ \r\nS0")) << text;

  // Read back: the listed symbols are absolute and global.
  Reader reader;
  Handle h = reader.open("symbolsrec", text);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE((h->file_flags & ZEM_F_HAS_SYMBOLS) != 0);
  // The size is in bytes and has room for the closing null, so the vector gets one slot more than
  // the two symbols returned.
  std::vector<zem_symbol_record *> read(
      static_cast<size_t>(h->target->symbol_table_size(h.get())) / sizeof(zem_symbol_record *));
  ASSERT_EQ(h->target->read_symbol_table(h.get(), read.data()), 2);
  EXPECT_STREQ(read[0]->name, "here");
  // The listing does not name a section, so the full address 0x1f0 comes back, not the offset 0xf0
  // that was written.
  EXPECT_EQ(read[0]->value, 0x1f0u);
  EXPECT_EQ(read[0]->section, &zem_abs_section);
  EXPECT_EQ(read[0]->flags, ZEM_SYM_GLOBAL);
  EXPECT_STREQ(read[1]->name, "zero");
  EXPECT_EQ(read[1]->value, 0u);
}

// A symbol table the pool cannot hold is an error, never an empty table.
TEST(SRecords, ExhaustedPoolIsAnError) {
  Reader reader;
  Handle h = reader.open("symbolsrec", "$$ m\n  a $1\n$$ \nS104000041BA\n");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->symbol_count, 1u);
  // The count is forged after a good read, so that only the request for memory can fail. The call
  // has to give up before it stores anything, as the array below has just two slots: one symbol
  // and the closing null.
  h->symbol_count = 0x10000000;  // more records than a pool block can take
  zem_symbol_record *symbols[2];
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(h->target->read_symbol_table(h.get(), symbols), -1);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MEMORY);
  // With the true count back, the same handle must work again, which shows that the failed call
  // left nothing half done.
  h->symbol_count = 1;
  EXPECT_EQ(h->target->read_symbol_table(h.get(), symbols), 1);
}

TEST(SRecords, RecordsRead) {
  Reader reader;
  // Two records with adjoining addresses form one section, but a header, a symbol line or an S5
  // record between them starts a new one even though the addresses still adjoin. The last case has
  // no line feed at its end and must still give its byte.
  const struct {
    std::string text;
    std::vector<std::string> sections;  // contents, in order
  } cases[] = {
      {"S104000041BA\nS104000142B8\n", {"AB"}},
      {"S104000041BA\nS0030000FC\nS104000142B8\n", {"A", "B"}},
      {"S104000041BA\n  sym $10\nS104000142B8\n", {"A", "B"}},
      {"S104000041BA\nS5030001FB\nS104000142B8\n", {"A", "B"}},
      // Count records of types 4 and 6 are skipped by the scan and by the
      // decoder alike: the section goes on across them.
      {"S104000041BA\nS403000000\nS6030000FC\nS104000142B8\n", {"AB"}},
      // Data after a good termination record is ignored.
      {"S104000041BA\nS9030000FC\nS104000142B8\n", {"A"}},
      {"S104000041BA", {"A"}},
  };
  for (const auto &c : cases) {
    Handle h = reader.open("srec", c.text);
    ASSERT_NE(h, nullptr) << c.text;
    std::vector<std::string> got;
    for (zem_section_record *s = h->first_section; s != nullptr; s = s->next)
      got.push_back(contents(h.get(), s));
    // Comparing the whole list checks the number of sections and their order as well as their
    // bytes.
    EXPECT_EQ(got, c.sections) << c.text;
  }
}

TEST(SRecords, ErrorsNameTheLine) {
  // An S3 record needs at least 5 bytes, four of address and one of checksum, so a count of 2 is
  // too small. Blank lines count here too, which puts the third record-like line at 3. Two bytes
  // at 0xFFFFFFFF would run past the last address.
  expect_errors(
      "srec", {
                  {"S104000041BA\nS104000142FF\n", "in:2: Bad checksum in S-record file",
                   ZEM_ERR_BAD_VALUE},
                  {"S104000041BA\nS9030000FF\n", "in:2: Bad checksum", ZEM_ERR_BAD_VALUE},
                  {"S104000041BA\nS302000000\n", "in:2: byte count 2 too small", ZEM_ERR_BAD_VALUE},
                  {"S104000041BA\nS1040001G2B8\n", "in:2: Unexpected character `G'",
                   ZEM_ERR_BAD_VALUE},
                  {"S104000041BA\nS104000142B8x\n", "in:2: Unexpected character `x'",
                   ZEM_ERR_BAD_VALUE},
                  {"S104000041BA\nS10400", "in:2: truncated record", ZEM_ERR_FILE_TRUNCATED},
                  {"S104000041BA\r\n\r\nS1FF0000", "in:3: truncated record",
                   ZEM_ERR_FILE_TRUNCATED},
                  {"S307FFFFFFFF414279\n", "in:1: data past the end of the 32-bit address",
                   ZEM_ERR_BAD_VALUE},
              });
  expect_errors("symbolsrec", {{"$$ m\n  a $1 b $2x\n", "in:2: Unexpected character `x'",
                                ZEM_ERR_BAD_VALUE},
                               {"$$ m\n  a", "in:2: truncated record", ZEM_ERR_FILE_TRUNCATED}});
}

TEST(TektronixHex, RecordsWritten) {
  // One byte 0x41 at 0x105 makes the 32-byte span at 0x100; numbers carry
  // their digit count; a 20-character name is cut to 16.
  TempDir dir;
  const std::string path = (dir / "t").string();
  zem_file *out = zem_open_write(path.c_str(), "tekhex");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(zem_assign_format(out, ZEM_KIND_OBJECT));
  const uint32_t loaded = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;
  zem_section_record *text = zem_add_section_with_flags(out, ".text", loaded | ZEM_SEC_CODE);
  text->address = 0x100;
  text->size = 8;
  zem_section_record *zeros = zem_add_section_with_flags(out, ".zeros", loaded | ZEM_SEC_DATA);
  // This section holds only zero bytes, so the range record has to carry its address and size:
  // ".zeros" is followed by 1, then 15 and 19, for the start 5 and the end 5 + 4 = 9.
  zeros->address = 0x5;
  zeros->size = 4;
  zem_symbol_record name20{out, "abcdefghijklmnopqrst", 4, ZEM_SYM_GLOBAL, text, nullptr};
  zem_symbol_record local{out, "l", 0, ZEM_SYM_LOCAL, zeros, nullptr};
  zem_symbol_record *symbols[] = {&name20, &local, nullptr};
  ASSERT_TRUE(zem_install_symbol_table(out, symbols, 2));
  // The length is passed explicitly because the bytes contain NULs, which would end a C string at
  // once.
  ASSERT_TRUE(zem_write_section_contents(out, text, "\0\0\0\0\0A\0\0", 0, 8));
  ASSERT_TRUE(zem_write_section_contents(out, zeros, "\0\0\0\0", 0, 4));
  ASSERT_TRUE(zem_close_handle(out));
  std::string span = "3100";
  for (int i = 0; i < 32; ++i) span += i == 5 ? "41" : "00";
  const std::string written = testkit::read_file(path);
  const size_t first_end = written.find('\n');
  // The length 0x49 is 73: 4 characters for the address, 64 for the 32 bytes, and 5 for the
  // length, type and checksum. The 6 after it is the record type.
  EXPECT_EQ(written.substr(0, 4), "%496");  // 68 body characters + 5
  // The body starts at character 6, after the percent sign, two length digits, the type and two
  // checksum digits.
  EXPECT_EQ(written.substr(6, first_end - 6), span);
  EXPECT_TRUE(testkit::contains(written, ".text13100" "3108\n")) << written;
  EXPECT_TRUE(testkit::contains(written, ".zeros11519\n")) << written;
  // A name is preceded by one digit for its length, and 16 is written as 0, hence
  // "0abcdefghijklmnop". The 3 before it marks a global in a code section, and the value is the
  // full address 0x100 + 4. In the line below, 8 marks a local in a data section.
  EXPECT_TRUE(testkit::contains(written, "5.text30abcdefghijklmnop3104\n")) << written;
  EXPECT_TRUE(testkit::contains(written, "6.zeros81l15\n")) << written;
  // The last record is 7 characters long, of type 8, and ends in "10", the number 0 with its digit
  // count: no start address was set.
  EXPECT_TRUE(written.ends_with("%0781010\n"));

  // Read back: data, ranges and symbols with their kinds.
  Reader reader;
  Handle h = reader.open("tekhex", written);
  ASSERT_NE(h, nullptr);
  zem_section_record *t = zem_find_section(h.get(), ".text");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->address, 0x100u);
  EXPECT_EQ(contents(h.get(), t), std::string("\0\0\0\0\0A\0\0", 8));
  EXPECT_EQ(contents(h.get(), zem_find_section(h.get(), ".zeros")), std::string(4, '\0'));
  std::vector<zem_symbol_record *> read(3);
  ASSERT_EQ(h->target->read_symbol_table(h.get(), read.data()), 2);
  EXPECT_STREQ(read[0]->name, "abcdefghijklmnop");
  // The file holds 0x104; reading takes the section's address off again, which gives back the
  // original 4.
  EXPECT_EQ(read[0]->value, 4u);
  EXPECT_EQ(read[0]->flags, ZEM_SYM_GLOBAL);
  EXPECT_TRUE((read[0]->section->flags & ZEM_SEC_CODE) != 0);
  EXPECT_EQ(read[1]->flags, ZEM_SYM_LOCAL);
}

TEST(TektronixHex, CommonSymbolsCannotBeWritten) {
  TempDir dir;
  zem_file *out = zem_open_write((dir / "t").c_str(), "tekhex");
  ASSERT_TRUE(zem_assign_format(out, ZEM_KIND_OBJECT));
  zem_symbol_record common{out, "c", 4, ZEM_SYM_GLOBAL, &zem_com_section, nullptr};
  zem_symbol_record *symbols[] = {&common, nullptr};
  ASSERT_TRUE(zem_install_symbol_table(out, symbols, 1));
  // Installing the symbol is accepted, and the refusal comes only at the close, when the symbols
  // are turned into text.
  EXPECT_FALSE(zem_close_handle(out));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
}

TEST(TektronixHex, LenientReading) {
  Reader reader;
  // A wrong checksum is accepted; input after a length that is not hex is
  // ignored.
  Handle h = reader.open("tekhex", "%143005.data131003110\n%XX6\n%garbage");
  ASSERT_NE(h, nullptr);
  // The record gives only the range 0x100 to 0x110, so the size is 0x10 without any data record
  // behind it.
  EXPECT_EQ(zem_find_section(h.get(), ".data")->size, 0x10u);
  // The refused records are, in turn, one with data that is not hex, one cut short, one whose
  // length 3 is below the 5 characters every record needs, one with two bytes at 0xFFFFFFFF, and a
  // section said to run from 0 to 0x80000000.
  expect_errors("tekhex",
                {{"%0781010\n%0960011XY\n", "in:2: bad record", ZEM_ERR_BAD_VALUE},
                 {"%0781010\n\n%1A6", "in:3: truncated record", ZEM_ERR_FILE_TRUNCATED},
                 {"%0781010\n%0300000\n", "in:2: bad record", ZEM_ERR_BAD_VALUE},
                 {"%126008FFFFFFFF4142\n", "in:1: data past the end", ZEM_ERR_BAD_VALUE},
                 {"%173005.data110880000000\n", "in:1: bad record", ZEM_ERR_BAD_VALUE}});
}

TEST(Verilog, LinesWritten) {
  // A line holds at most 16 bytes, each followed by a space, so 20 bytes give lines of 16 and 4
  // under one address. The address is printed once for each write and not for each line.
  EXPECT_EQ(write_image("verilog", {{".a", 0x100, counting(20)}}),
            "@00000100\r\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \r\n"
            "10 11 12 13 \r\n");
  // Adjacent writes are not merged; unloaded sections give nothing.
  EXPECT_EQ(write_image("verilog", {{".b", 0x11, "B"},
                                    {".bss", 0x20, "Z", ZEM_SEC_ALLOC | ZEM_SEC_HAS_CONTENTS},
                                    {".a", 0x10, "A"}}),
            "@00000010\r\n41 \r\n@00000011\r\n42 \r\n");
  Reader reader;
  std::string messages;
  // The format can only be written: even text of the kind produced above is refused as a wrong
  // format.
  EXPECT_EQ(reader.refusal("verilog", "@00000010\r\n41 \r\n", &messages), ZEM_ERR_WRONG_FORMAT);
}

TEST(Ppcboot, ImagesReadAndWritten) {
  // The smallest header the reader accepts here: 1024 bytes, all zero but for the three set below.
  // Everything after it in the file belongs to .data.
  std::string header(1024, '\0');
  header[450] = 0x41;
  header[510] = 0x55;
  header[511] = static_cast<char>(0xAA);
  Reader reader;
  // With size 0 the file is the header alone, which must still give an empty .data section and the
  // three symbols.
  for (size_t size : {size_t{0}, size_t{3072}}) {
    Handle h = reader.open("ppcboot", header + std::string(size, 'x'));
    ASSERT_NE(h, nullptr);
    zem_section_record *data = zem_find_section(h.get(), ".data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size, size);
    EXPECT_EQ(data->file_position, 1024);
    EXPECT_EQ(contents(h.get(), data), std::string(size, 'x'));
    EXPECT_EQ(zem_architecture_of(h.get()), ZEM_ARCH_POWERPC);
    // The architecture is fixed by the format, so asking for another one has to fail.
    EXPECT_FALSE(h->target->set_architecture(h.get(), ZEM_ARCH_RS6000, 0));
    zem_symbol_record *symbols[4];
    ASSERT_EQ(h->target->read_symbol_table(h.get(), symbols), 3);
    EXPECT_TRUE(std::string(symbols[0]->name).ends_with("_start"));
    EXPECT_EQ(symbols[1]->value, size);
    EXPECT_EQ(symbols[2]->value, size);
    EXPECT_EQ(symbols[2]->section, &zem_abs_section);
  }
  // The header printed: entry offset, length, flags, name and the
  // partitions that are not empty.
  std::string printed = header;
  // Numbers in the header are little-endian: 0x10 in the first byte at 512 prints as 0x00000010,
  // and 0x20 at 516 as 0x00000020. The flag byte is at 520 and the name starts at 522.
  printed[512] = 0x10;
  printed[516] = 0x20;
  printed[520] = 0x3;
  printed.replace(522, 4, "boot");
  Handle h = reader.open("ppcboot", printed);
  ASSERT_NE(h, nullptr);
  FILE *stream = tmpfile();
  ASSERT_TRUE(h->target->print_file_private_data(h.get(), stream));
  // After printing, the stream stands at its end, so ftell gives the length of the text. It has to
  // be asked before rewind sets the position back to 0.
  std::string text(static_cast<size_t>(ftell(stream)), '\0');
  rewind(stream);
  ASSERT_EQ(fread(text.data(), 1, text.size(), stream), text.size());
  fclose(stream);
  // Partition 0 is printed although its sector and length are 0, because the byte 0x41 at 450 is
  // the first of its end field. The other partitions are all zero and left out.
  EXPECT_EQ(text,
            "\nppcboot header:\n"
            "Entry offset        = 0x00000010 (16)\n"
            "Length              = 0x00000020 (32)\n"
            "Flag field          = 0x03\n"
            "Partition name      = \"boot\"\n"
            "\nPartition[0] start  = { 0x00, 0x00, 0x00, 0x00 }\n"
            "Partition[0] end    = { 0x41, 0x00, 0x00, 0x00 }\n"
            "Partition[0] sector = 0x00000000 (0)\n"
            "Partition[0] length = 0x00000000 (0)\n"
            "\n");

  std::string bad = header;
  // One nonzero byte in the part that should be zero is enough to be refused, and so is a file one
  // byte shorter than the header.
  bad[100] = 1;
  EXPECT_EQ(reader.open("ppcboot", bad), nullptr);
  EXPECT_EQ(reader.open("ppcboot", header.substr(0, 1023)), nullptr);

  // Output: sections by virtual address from the lowest, no header.
  const std::string out =
      write_image("ppcboot", {{".a", 0, "AAAA", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS,
                               0x1000},
                              {".b", 0, "BB", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS,
                               0x1400}});
  // Both load addresses are 0, so the places can only come from the virtual ones: .b lands at
  // 0x1400 - 0x1000 = 0x400, and its two bytes end the file at 0x402.
  ASSERT_EQ(out.size(), 0x402u);
  EXPECT_EQ(out.substr(0, 4), "AAAA");
  EXPECT_EQ(out.substr(0x400), "BB");
}

// Rounds of the mutation loops: short for every check, longer with
// IMAGE_FUZZ_ROUNDS set.
uint32_t rounds(uint32_t normal) {
  // Text that does not start with a number is read as 0, so no mutated input is tried and only the
  // unchanged samples are opened.
  const char *text = std::getenv("IMAGE_FUZZ_ROUNDS");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : normal;
}

TEST(ImageFormatsFuzz, MutatedFilesNeverCrashTheReaders) {
  const std::string data = counting(200, 7);
  // The samples are chosen to reach many record kinds: the Intel hex data crosses a 64 KiB
  // boundary and has a start address, the S-record file needs four-byte addresses, and the
  // Tektronix one has a section range and a symbol placed before the written data.
  const struct {
    const char *format;
    std::string sample;
  } samples[] = {
      {"ihex", write_image("ihex", {{".a", 0x1fff0, data}, {".b", 0x12345678, "xyz"}}, 0x1234)},
      {"srec", write_image("srec", {{".a", 0xfff0, data}, {".b", 0x1000000, "xyz"}}, 0x10)},
      {"symbolsrec", "$$ m\r\n  a $10\r\n  bb $ffffffff c $3\r\n$$ \r\n" +
                         write_image("srec", {{".a", 0x100, data}})},
      {"tekhex", "%143005.data131003110\n%163005.data35start3100\n" +
                     write_image("tekhex", {{".a", 0x1000, data}})},
  };
  Reader reader;
  // The fixed seed repeats the same inputs on each run of a build, so a failure can be reproduced.
  // One generator serves all samples, so a change to an earlier sample or to the number of rounds
  // also changes the later inputs.
  std::mt19937 rng(18);
  // Mostly characters with a meaning in these formats, so that many edits get past the first
  // check, plus two bytes that are not printable. The index below leaves out the NUL that ends the
  // array.
  const char alphabet[] = ":S%$0123456789ABCDEFabcdefXY \t\r\n\x01\xff";
  for (const auto &s : samples) {
    SCOPED_TRACE(s.format);
    // The unchanged sample has to open; otherwise the mutations would start from a file that is
    // refused anyway and test very little.
    ASSERT_NE(reader.open(s.format, s.sample), nullptr);
    for (uint32_t round = 0; round < rounds(300); ++round) {
      std::string text = s.sample;
      // Makes one to four edits: replace a character, erase up to 8, insert up to 3 equal ones, or
      // cut the text off. The loop stops once the text is empty, because a remainder by a size of
      // 0 is undefined.
      for (unsigned edits = 1 + rng() % 4; edits > 0 && !text.empty(); --edits) {
        const size_t at = rng() % text.size();
        switch (rng() % 4) {
          case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
          case 1: text.erase(at, 1 + rng() % 8); break;
          case 2: text.insert(at, std::string(1 + rng() % 3, alphabet[rng() % (sizeof alphabet - 1)])); break;
          case 3: text.resize(at); break;
        }
      }
      std::string messages;
      Handle h = reader.open(s.format, text, &messages);
      // Refusing a damaged file is a proper outcome; the test is only about what happens to those
      // that are still accepted.
      if (h == nullptr) continue;
      for (zem_section_record *sec = h->first_section; sec != nullptr; sec = sec->next) {
        // A few changed digits can declare a range of many megabytes with hardly any data in the
        // file, so sections over 1 MiB are not read, to spare memory and time.
        if (sec->size > (1u << 20)) continue;  // sparse Tektronix ranges
        std::string bytes(sec->size, '\0');
        testing::internal::CaptureStderr();
        // The result is not checked, as damaged contents may fail to read. The call only has to
        // return without touching memory outside the buffer, whose size is exactly that of the
        // section.
        zem_read_section_contents(h.get(), sec, bytes.data(), 0, bytes.size());
        testing::internal::GetCapturedStderr();
      }
      if (h->target->symbol_table_size(h.get()) > 0) {
        std::vector<zem_symbol_record *> symbols(
            static_cast<size_t>(h->target->symbol_table_size(h.get())) /
            sizeof(zem_symbol_record *));
        // Once a file has been accepted, its symbols must be readable, so a negative count is a
        // failure here, unlike a failed read of contents above.
        EXPECT_GE(h->target->read_symbol_table(h.get(), symbols.data()), 0);
      }
    }
  }
}

}  // namespace

namespace {

// A full device fails the close of every text format, so that a failed
// link removes the output rather than leaving one that looks complete.
TEST(ImageFormats, WriteFailuresFailTheClose) {
  // On Linux every write to this device fails as if the disk were full. Systems without it skip
  // the test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const char *format : {"ihex", "srec", "symbolsrec", "tekhex", "verilog"}) {
    zem_file *out = zem_open_write("/dev/full", format);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(zem_assign_format(out, ZEM_KIND_OBJECT));
    zem_section_record *s =
        zem_add_section_with_flags(out, ".a", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS);
    s->address = s->load_address = 0x100;
    s->size = 64 * 1024;
    const std::string bytes(s->size, 'x');
    // The contents are accepted although the device can store nothing, so the failure has to be
    // noticed and returned by the close.
    ASSERT_TRUE(zem_write_section_contents(out, s, bytes.data(), 0, bytes.size()));
    EXPECT_FALSE(zem_close_handle(out)) << format;
    // A failed close keeps the handle; it is given up unwritten.
    EXPECT_TRUE(zem_close_handle_unwritten(out));
  }
}

}  // namespace
