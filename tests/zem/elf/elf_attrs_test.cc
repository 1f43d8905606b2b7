// Object attributes: reading the attributes section, writing it back,
// copying between files and the compatibility check.
#include "elf_fixtures.h"
#include "zem/core/link_params.h"

namespace {

using elftest::Handle;

// Attributes are added to handles in memory, turned into section bytes by a size call followed by
// a fill call, and compared with expected bytes or with a second pass. To test reading, such bytes
// are wrapped in a small ELF file in a temporary directory and opened again. The compatibility
// test needs no file: it sets the attributes of an input handle against those of the handle named
// as output in the link parameters. The deleter closes memory handles without writing them.
struct HandleDeleter {
  void operator()(zem_file *h) const { zem_close_handle_unwritten(h); }
};
using Owned = std::unique_ptr<zem_file, HandleDeleter>;

// Returns an ELF handle with its object data set up, ready for attributes. The check is an EXPECT
// because a fatal gtest assertion cannot be used in a function that returns a value.
Owned elf_memory_handle(bool big = true) {
  zem_file *h = zemtest::memory_output(elftest::record_for(big));
  EXPECT_TRUE(zem_elf_make_obj_data(h));
  return Owned(h);
}

// The size call fixes the buffer's length before the fill call writes into it. A handle with
// nothing to write gives an empty vector and the fill call is skipped.
std::vector<uint8_t> contents_of(zem_file *h) {
  std::vector<uint8_t> out(zem_elf_obj_attrs_section_size(h));
  if (!out.empty()) zem_elf_set_obj_attr_contents(h, out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

// An input object whose attributes section holds `contents`.
Handle object_with_attributes(const testkit::TempDir &dir, bool big,
                              const std::vector<uint8_t> &contents) {
  const auto bytes = elftest::build_elf(
      big, 3, {{.name = ".vok.attributes", .type = ZEM_SHT_OBJ_ATTRIBUTES, .contents = contents}});
  return elftest::open_elf(elftest::write_temp(dir, "attr.o", bytes), elftest::record_for(big));
}

TEST(ElfAttributes, OneIntegerAttributeIsSixteenBytes) {
  Owned h = elf_memory_handle();
  zem_elf_attr_add_int(h.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 4, 1);
  EXPECT_EQ(zem_elf_obj_attrs_section_size(h.get()), 16u);
  // After the 'A', the vendor block counts 15 bytes: 4 for its own length, 4 for "vok" with its
  // zero, and 7 for the file part. Those 7 are the part's tag, its 4-byte length, then tag 4 and
  // value 1. With the 'A' that makes 16.
  const std::vector<uint8_t> want = {'A', 0, 0, 0, 15, 'v', 'o', 'k', 0, 1, 0, 0, 0, 7, 4, 1};
  EXPECT_EQ(contents_of(h.get()), want);
}

TEST(ElfAttributes, DefaultsAreNotWritten) {
  Owned h = elf_memory_handle();
  // Zero and the empty string count as defaults, and when nothing else is set even the 'A' and the
  // vendor header are left out, so the size is 0 and not a bare header.
  zem_elf_attr_add_int(h.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 4, 0);
  zem_elf_attr_add_string(h.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 5, "");
  EXPECT_EQ(zem_elf_obj_attrs_section_size(h.get()), 0u);
}

TEST(ElfAttributes, ReadWriteRoundTripInBothByteOrders) {
  testkit::TempDir dir;
  for (bool big : {true, false}) {
    Owned source = elf_memory_handle(big);
    // 300 does not fit in seven bits, so this value also tests numbers of more than one byte.
    zem_elf_attr_add_int(source.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 4, 300);
    zem_elf_attr_add_string(source.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 5, "five");
    zem_elf_attr_add_int_string(source.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 32, 1, "vok");
    // Tag 72 is added twice with different values; the lookup after reading must give 9, the one
    // added first.
    zem_elf_attr_add_int(source.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 72, 9);
    zem_elf_attr_add_int(source.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 72, 10);
    zem_elf_attr_add_int(source.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 71 * 2, 7);
    const std::vector<uint8_t> image = contents_of(source.get());

    Handle read = object_with_attributes(dir, big, image);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(zem_elf_attr_get_int(read.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 4), 300u);
    EXPECT_STREQ(zem_elf_known_attr(read.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 5).str_value, "five");
    EXPECT_EQ(zem_elf_attr_get_int(read.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 72), 9u);
    EXPECT_EQ(zem_elf_attr_get_int(read.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 142), 7u);
    // Writing what was read must give the same bytes again, which covers the attributes that have
    // no lookup of their own here, such as tag 32.
    EXPECT_EQ(contents_of(read.get()), image);

    Owned copy = elf_memory_handle(big);
    _zem_elf_copy_obj_attributes(read.get(), copy.get());
    EXPECT_EQ(contents_of(copy.get()), image);
  }
}

TEST(ElfAttributes, OtherVendorsAndOtherPartsAreSkipped) {
  testkit::TempDir dir;
  // The lengths include their own four bytes: the "xyz" block is 4 + 4 + 7 = 15 and the "vok"
  // block 4 + 4 + 6 + 7 = 21. The last block claims 99 bytes where only five are left.
  const std::vector<uint8_t> contents = {
      'A',
      // vendor "xyz": skipped whole
      0, 0, 0, 15, 'x', 'y', 'z', 0, 1, 0, 0, 0, 7, 4, 9,
      // vendor "vok": a Tag_Section part (skipped), then Tag_File
      0, 0, 0, 21, 'v', 'o', 'k', 0,
      2, 0, 0, 0, 6, 4,  // Tag_Section part, 6 bytes: its contents are not read
      1, 0, 0, 0, 7, 6, 3,
      // truncated vendor: reading stops without harm
      0, 0, 0, 99, 'v'};
  Handle h = object_with_attributes(dir, true, contents);
  ASSERT_NE(h, nullptr);
  // Tag 4 occurs only in the "xyz" block, with value 9, so 0 shows that nothing leaked in from the
  // other vendor.
  EXPECT_EQ(zem_elf_attr_get_int(h.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 4), 0u);
  EXPECT_EQ(zem_elf_attr_get_int(h.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 6), 3u);
}

TEST(ElfAttributes, CompatibilityTagMustMatchTheOutput) {
  Owned input = elf_memory_handle();
  Owned output = elf_memory_handle();
  zem_link_params params{};
  params.output = output.get();
  zem_elf_attr_add_int_string(input.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 32, 1, "vok");
  zem_elf_attr_add_int_string(output.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 32, 1, "vok");
  EXPECT_TRUE(_zem_elf_check_attr_compatibility(input.get(), &params));

  // Adding tag 32 again replaces its value, as the '2, vok' in the message shows; the input still
  // holds 1.
  zem_elf_attr_add_int_string(output.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 32, 2, "vok");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(_zem_elf_check_attr_compatibility(input.get(), &params));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Object tag '1, vok' is incompatible with tag '2, vok'"),
            std::string::npos);

  // A foreign toolchain name in the input gives a different message, which names that toolchain
  // and not the pair of tags.
  zem_elf_attr_add_int_string(input.get(), ZEM_OBJ_ATTR_GNU_VENDOR, 32, 1, "acme");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(_zem_elf_check_attr_compatibility(input.get(), &params));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("processed by the 'acme' toolchain"),
            std::string::npos);
}

}  // namespace
