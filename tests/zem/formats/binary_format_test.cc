// The raw binary format: reading any file as a data section with three
// symbols, and writing loadable contents as a flat image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"
#include "zem/core/format.h"
#include "zem/core/zemio.h"
#include "zem/formats/binary.h"
#include "zem_fixtures.h"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Handles keep a pointer to this record, so it needs static storage that outlives them. constinit
// makes the build fail if the record could not be set up at compile time.
constinit const zem_target_record kBinary = zem_binary_record();

struct Closer {
  void operator()(zem_file *h) const { zem_close_handle(h); }
};
using Handle = std::unique_ptr<zem_file, Closer>;

Handle open_binary(const fs::path &path) {
  zem_file *h = zem_open_read(path.c_str(), "binary");
  if (h == nullptr) return nullptr;
  // The handle is pointed at this file's record before recognition, so the identification and the
  // later calls through h->target go to kBinary.
  h->target = &kBinary;
  if (!zem_identify_format(h, ZEM_KIND_OBJECT)) {
    // No Handle owns the file yet, so a refusal has to close it by hand.
    zem_close_handle(h);
    return nullptr;
  }
  return Handle(h);
}

// Every character that is not a letter or digit becomes an underscore, so "a-b.c" gives "a_b_c".
// The cast matters because isalnum is undefined for negative char values.
std::string mangled(const std::string &name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

TEST(BinaryFormat, AnyFileIsOneDataSectionWithThreeSymbols) {
  TempDir dir;
  // The second round is an empty file: it must still give a .data section, of size 0, and all
  // three symbols.
  for (const std::string &contents : {std::string("hello, world"), std::string()}) {
    const fs::path path = dir / "a-b.c";
    testkit::write_file(path, contents);
    Handle h = open_binary(path);
    ASSERT_NE(h, nullptr);
    zem_section_record *data = zem_find_section(h.get(), ".data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size, contents.size());
    EXPECT_EQ(data->flags, ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_DATA | ZEM_SEC_HAS_CONTENTS);

    // Three symbols and the closing null pointer need four slots, and the size in bytes reported
    // by the target counts that null slot as well.
    std::vector<zem_symbol_record *> symbols(4);
    ASSERT_EQ(h->target->symbol_table_size(h.get()),
              static_cast<int64_t>(4 * sizeof(zem_symbol_record *)));
    ASSERT_EQ(h->target->read_symbol_table(h.get(), symbols.data()), 3);
    EXPECT_EQ(symbols[3], nullptr);
    const std::string stem = "_binary_" + mangled(path.string()) + "_";
    // This checks the expected stem against a literal, so that a mistake in mangled() cannot slip
    // into the expectations below.
    ASSERT_TRUE(stem.ends_with("_a_b_c_"));
    // For "hello, world", 12 bytes long, start is 0 and end is 12 within .data, while size is 12
    // in the absolute section because it is a number and not a place. For the empty file all three
    // values are 0.
    const struct {
      std::string name;
      zem_section_record *section;
      uint32_t value;
    } expected[] = {{stem + "start", data, 0},
                    {stem + "end", data, static_cast<uint32_t>(contents.size())},
                    {stem + "size", &zem_abs_section, static_cast<uint32_t>(contents.size())}};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(symbols[i]->name, expected[i].name);
      EXPECT_EQ(symbols[i]->section, expected[i].section);
      EXPECT_EQ(symbols[i]->value, expected[i].value);
      EXPECT_EQ(symbols[i]->flags, ZEM_SYM_GLOBAL);
    }

    std::string read(contents.size(), '\0');
    ASSERT_TRUE(zem_read_section_contents(h.get(), data, read.data(), 0, read.size()));
    EXPECT_EQ(read, contents);
  }
}

TEST(BinaryFormat, IsNeverGuessed) {
  TempDir dir;
  testkit::write_file(dir / "x.bin", "xx");
  zem_file *h = zem_open_read((dir / "x.bin").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(h->target_defaulted);
  // The error is cleared first, so the code checked below must come from the recogniser itself. It
  // is called directly because the handle was opened without a format name, the case it has to
  // refuse.
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(_zem_binary_identify_object(h), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
  zem_close_handle(h);
}

TEST(BinaryFormat, OutputIsAnImageFromTheLowestLoadAddress) {
  std::unique_ptr<zem_file, zemtest::HandleCloser> out(zemtest::memory_output(&kBinary));
  ASSERT_NE(out, nullptr);
  constexpr uint32_t kLoaded = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;
  // The sections are made out of address order. .bss has no contents and .note is not loaded, yet
  // both lie below .low: if either counted, the image would start at 0x100 or 0 instead of 0x1000.
  zem_section_record *bss = zem_add_section_with_flags(out.get(), ".bss", ZEM_SEC_ALLOC);
  zem_section_record *high = zem_add_section_with_flags(out.get(), ".high", kLoaded);
  zem_section_record *low = zem_add_section_with_flags(out.get(), ".low", kLoaded);
  zem_section_record *note = zem_add_section_with_flags(out.get(), ".note", ZEM_SEC_HAS_CONTENTS);
  bss->load_address = 0x100;
  bss->size = 0x40;
  high->load_address = 0x2000;
  high->size = 4;
  low->load_address = 0x1000;
  low->size = 0x10;
  note->load_address = 0;
  note->size = 2;

  // The higher section is written first, so its position has to come from the addresses and not
  // from the order of the writes.
  ASSERT_TRUE(zem_write_section_contents(out.get(), high, "HIGH", 0, 4));
  ASSERT_TRUE(zem_write_section_contents(out.get(), low, "0123456789abcdef", 0, 16));
  ASSERT_TRUE(zem_write_section_contents(out.get(), note, "nn", 0, 2));
  // A position is the load address less the lowest loaded one: 0x1000 - 0x1000 = 0 for .low and
  // 0x2000 - 0x1000 = 0x1000 for .high.
  EXPECT_EQ(low->file_position, 0);
  EXPECT_EQ(high->file_position, 0x1000);

  const auto *buffer = static_cast<const zem_memory_buffer *>(out->stream);
  // The image ends after the 4 bytes at 0x1000, so its size is 0x1004; the two bytes of .note add
  // nothing. The 4080 bytes between the sections must read as zeros.
  ASSERT_EQ(buffer->size, 0x1004u);
  const std::string image(reinterpret_cast<const char *>(buffer->data), buffer->size);
  EXPECT_EQ(image.substr(0, 16), "0123456789abcdef");
  EXPECT_EQ(image.substr(16, 0x1000 - 16), std::string(0x1000 - 16, '\0'));
  EXPECT_EQ(image.substr(0x1000), "HIGH");
}

}  // namespace
