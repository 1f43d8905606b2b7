// The APUinfo note of a link's output: the inputs' records merged into one
// list, corrupt inputs reported, and the note rewritten from the list.
#include <vector>

#include "ppc_fixtures.h"
#include "zem/core/link_params.h"
#include "zem/targets/target_list.h"

namespace {

using ppctest::Handle;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Three distinct record words. kR changes when its bytes are reversed, while kP reads the same
// both ways, which is why the little-endian test uses kR.
constexpr uint32_t kP = 0x01000001, kQ = 0x01010001, kR = 0x01040002;

// Zero padding gives eight digits for each value, so a word fills exactly four bytes of the
// section; the ninth char is the terminator.
std::string hex_word(uint32_t value) {
  char text[9];
  snprintf(text, sizeof text, "%08x", value);
  return text;
}

// A note with the given records; `descriptor_size` overrides the true size.
std::string note_hex(const std::vector<uint32_t> &records, int64_t descriptor_size = -1) {
  // The three header words are the name size, the descriptor size and the note type, followed by
  // the eight bytes of "APUinfo" with its terminator. Records therefore start at byte 20. A
  // negative descriptor_size selects the true size, four bytes per record; an override changes the
  // header word only, not the records written.
  std::string hex = "00000008" +
                    hex_word(descriptor_size >= 0 ? static_cast<uint32_t>(descriptor_size)
                                                  : 4 * static_cast<uint32_t>(records.size())) +
                    "00000002415055696e666f00";
  for (uint32_t record : records) hex += hex_word(record);
  return hex;
}

// Plays the part of the linker: out_ is the output with an empty note section, and inputs_ owns
// the input files, which are also chained through borrowed pointers in the order they were added.
class PpcApuinfo : public testing::Test {
 protected:
  void SetUp() override {
    out_ = ppctest::memory_file("out");
    ASSERT_NE(out_, nullptr);
    params_.output = out_.get();
    note_ = zem_add_section_with_flags(out_.get(), kApuinfoSectionName, ZEM_SEC_HAS_CONTENTS);
    ASSERT_NE(note_, nullptr);
    // The size covers the whole of contents_. A successful merge replaces it with the size of the
    // merged note, so a size still at 64 shows that no merge took effect.
    note_->size = 64;
    memset(contents_, 0, sizeof contents_);
    // The section borrows the fixture's array, so what ppc_elf_finish_write produces can be read
    // straight from contents_.
    note_->contents = contents_;
  }

  void TearDown() override {
    // The links are cut while all handles are still alive, so that none is closed while pointing
    // at a neighbour that inputs_ destroys separately.
    for (Handle &input : inputs_) input->link_next_or_table = nullptr;
  }

  // Adds an input whose note has these contents (hex) to the link.
  void add_input(const char *name, const std::string &contents_hex,
                 const std::string &extra_fields = "") {
    // The note is given as raw bytes, which lets a test supply a malformed one. extra_fields lands
    // after Content in the same section entry, so its lines need the same indentation.
    const auto object = ppctest::yaml_object(
        dir_, name, "  Data: ELFDATA2MSB\n  Machine: EM_PPC\n",
        "Sections:\n  - Name: .PPC.EMB.apuinfo\n    Type: SHT_NOTE\n    Content: \"" +
            contents_hex + "\"\n" + extra_fields);
    Handle input = ppctest::open_as(object, &zem_elf32_powerpc_target);
    ASSERT_NE(input, nullptr);
    // The first input becomes the head of the list and later ones hang on their predecessor. An
    // emptied inputs_ thus starts a new list and overwrites the old head.
    if (inputs_.empty())
      params_.input_files = input.get();
    else
      inputs_.back()->link_next_or_table = input.get();
    inputs_.push_back(std::move(input));
  }

  // Returns what was printed. The call is expected to succeed even for a corrupt input, so the
  // text is how a test tells the outcomes apart.
  std::string begin_write() {
    CaptureStderr();
    EXPECT_TRUE(ppc_elf_begin_write(out_.get(), &params_));
    return GetCapturedStderr();
  }

  // Reads with the output's own byte order; offset counts bytes, not words.
  uint32_t word(uint32_t offset) const { return out_->target->read_data_u32(contents_ + offset); }

  testkit::TempDir dir_;
  Handle out_;
  zem_link_params params_{};
  std::vector<Handle> inputs_;
  zem_section_record *note_ = nullptr;
  uint8_t contents_[64] = {};
};

// kQ occurs in both inputs but is kept once, leaving three records: 20 + 3 * 4 = 32 bytes. New
// records go to the front, so the order is kR, kQ, kP.
TEST_F(PpcApuinfo, RecordsOfAllInputsAreMergedNewestFirst) {
  REQUIRE_TOOL(ppctest::kYaml2obj);
  add_input("a.o", note_hex({kP, kQ}));
  add_input("b.o", note_hex({kQ, kR}));
  EXPECT_EQ(begin_write(), "");
  EXPECT_EQ(note_->size, 32u);
  // After a merge the backend claims the note section and no other, as the .text section below
  // shows.
  EXPECT_TRUE(ppc_elf_section_written_by_backend(out_.get(), &params_, note_, nullptr));
  zem_section_record text{};
  text.name = ".text";
  EXPECT_FALSE(ppc_elf_section_written_by_backend(out_.get(), &params_, &text, nullptr));

  CaptureStderr();
  EXPECT_TRUE(ppc_elf_finish_write(out_.get(), true));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(word(0), 8u);
  EXPECT_EQ(word(4), 12u);
  EXPECT_EQ(word(8), 2u);
  EXPECT_EQ(memcmp(contents_ + 12, "APUinfo", 8), 0);
  EXPECT_EQ(word(20), kR);
  EXPECT_EQ(word(24), kQ);
  EXPECT_EQ(word(28), kP);
}

// The bad input stands between two good ones: kP from a.o has already been read when b.o fails,
// yet nothing of it may reach the output.
TEST_F(PpcApuinfo, CorruptInputStopsTheMergeAndLeavesTheOutputAlone) {
  REQUIRE_TOOL(ppctest::kYaml2obj);
  struct Case {
    const char *name;
    std::string contents;
    const char *message;
    std::string extra_fields = "";
  };
  // In "descriptor" the header promises 8 bytes where 12 follow, so 20 + 8 does not match the 32
  // present. "short" has 11 bytes, one less than the three header words need.
  const Case cases[] = {
      {"descriptor", note_hex({kQ, kR, kQ}, 8), "corrupt .PPC.EMB.apuinfo section in "},
      {"short", "0000000800000004000000", "corrupt .PPC.EMB.apuinfo section in "},
      // Name "APUinfoX", then note type 3.
      {"name", "00000008" "00000004" "00000002" "415055696e666f58" "01040002",
       "corrupt .PPC.EMB.apuinfo section in "},
      {"type", "00000008" "00000004" "00000003" "415055696e666f00" "01040002",
       "corrupt .PPC.EMB.apuinfo section in "},
      // A header size far past the end of the file.
      {"beyond", note_hex({kQ}), "unable to read in .PPC.EMB.apuinfo section from ",
       "    ShSize: 0xfffffff0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: unlink the inputs, close them, then build a fresh output with zeroed
    // contents_. Otherwise one case would see the state of the one before.
    TearDown();
    inputs_.clear();
    SetUp();
    add_input("a.o", note_hex({kP}));
    add_input("b.o", c.contents, c.extra_fields);
    add_input("c.o", note_hex({kR}));
    EXPECT_EQ(begin_write(), std::string("ZEM: ") + c.message + (dir_ / "b.o").string() + "\n");
    // Size, ownership and bytes are all as SetUp left them, and finishing the write still
    // succeeds.
    EXPECT_EQ(note_->size, 64u);
    EXPECT_FALSE(ppc_elf_section_written_by_backend(out_.get(), &params_, note_, nullptr));
    EXPECT_TRUE(ppc_elf_finish_write(out_.get(), true));
    for (uint8_t byte : contents_) ASSERT_EQ(byte, 0);
  }
}

TEST_F(PpcApuinfo, LittleEndianOutputGetsLittleEndianWords) {
  REQUIRE_TOOL(ppctest::kYaml2obj);
  // Replacing the output also ends the life of the section note_ pointed to, so params_ and note_
  // must be set again before they are used.
  out_ = ppctest::memory_file("out", &zem_elf32_powerpcle_target);
  params_.output = out_.get();
  note_ = zem_add_section_with_flags(out_.get(), kApuinfoSectionName, ZEM_SEC_HAS_CONTENTS);
  note_->contents = contents_;
  add_input("a.o", note_hex({kR}));
  EXPECT_EQ(begin_write(), "");
  ASSERT_EQ(note_->size, 24u);
  EXPECT_TRUE(ppc_elf_finish_write(out_.get(), true));
  EXPECT_EQ(contents_[0], 8);
  EXPECT_EQ(contents_[4], 4);
  EXPECT_EQ(contents_[8], 2);
  // The input is big-endian, so the record is converted: 0x01040002 is stored as 02 00 04 01 from
  // byte 20.
  EXPECT_EQ(contents_[20], 0x02);
  EXPECT_EQ(contents_[22], 0x04);
  EXPECT_EQ(contents_[23], 0x01);
}

// With an empty input list there are no records, and the backend must not claim the section.
TEST_F(PpcApuinfo, InputsWithoutNotesLeaveTheOutputToTheGenericWriter) {
  EXPECT_EQ(begin_write(), "");
  EXPECT_EQ(note_->size, 64u);
  EXPECT_FALSE(ppc_elf_section_written_by_backend(out_.get(), &params_, note_, nullptr));
  EXPECT_TRUE(ppc_elf_finish_write(out_.get(), true));
  for (uint8_t byte : contents_) ASSERT_EQ(byte, 0);
}

}  // namespace

namespace {

// Damaged copies of an object with an APUinfo note and VLE code: recognition
// and the note merge report or ignore the damage, and never read or write
// out of bounds.
TEST_F(PpcApuinfo, DamagedInputsAreSurvived) {
  REQUIRE_TOOL(ppctest::kYaml2obj);
  const auto original = ppctest::yaml_object(
      dir_, "seed.o", "  Data: ELFDATA2MSB\n  Machine: EM_PPC\n",
      "Sections:\n"
      "  - Name: .text.vle\n    Type: SHT_PROGBITS\n    ShFlags: 0x10000006\n"
      "    Content: \"44004400\"\n"
      "  - Name: .PPC.EMB.apuinfo\n    Type: SHT_NOTE\n    Content: \"" +
          note_hex({kP, kQ, kR}) + "\"\n");
  const std::string bytes = testkit::read_file(original);
  ASSERT_GT(bytes.size(), 64u);
  // A fixed seed makes all 300 rounds repeatable.
  uint32_t seed = 12345;
  // The unsigned product wraps by design. The shift drops the low bits, which repeat after short
  // periods in such a generator.
  const auto next = [&seed] { return seed = seed * 1103515245 + 12345, seed >> 8; };
  for (int round = 0; round < 300; ++round) {
    std::string damaged = bytes;
    // One to four hits a round, which may fall on the same byte. About a third write 0xff, to
    // favour huge sizes and offsets.
    for (int hits = 1 + next() % 4; hits > 0; --hits) {
      const size_t at = next() % damaged.size();
      damaged[at] = static_cast<char>(next() % 3 == 0 ? 0xff : next());
    }
    const auto path = dir_ / "damaged.o";
    testkit::write_file(path, damaged);
    testing::internal::CaptureStderr();
    Handle input = ppctest::open_as(path, &zem_elf32_powerpc_target);
    // Refusing the file is a valid outcome; only accepted files go on to the merge.
    if (input != nullptr) {
      zem_link_params params{};
      params.output = out_.get();
      params.input_files = input.get();
      EXPECT_TRUE(ppc_elf_begin_write(out_.get(), &params));
      // The note is written into the 64 bytes of contents_, so a larger size would mean a write
      // past its end.
      EXPECT_LE(note_->size, 64u);
      EXPECT_TRUE(ppc_elf_finish_write(out_.get(), true));
      // out_ serves all rounds, so the size set by a merge is undone here.
      note_->size = 64;
    }
    // The messages are dropped, but the capture has to end: Google Test allows one stderr capture
    // at a time.
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
