// The inputs as workers read them: through the mapping where the input has
// one, which costs none of the descriptors spared for the workers.
#include "elflink_fixtures.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-relocate-ahead.h"

namespace elflinktest {
namespace {

using ElfInputSourceTest = ElfLinkTest;

TEST_F(ElfInputSourceTest, MappedInputsNeedNoSpareDescriptor) {
  std::vector<zem_file *> inputs;
  for (int i = 0; i < 3; ++i) {
    inputs.push_back(object("in" + std::to_string(i) + ".s",
                            "  .text\n  .long 0x11223344, " + std::to_string(i) + "\n"));
    ASSERT_NE(inputs.back(), nullptr);
  }
  for (std::size_t spare : {std::size_t{0}, std::size_t{1}}) {
    for (zem_file *input : inputs) {
      const std::size_t before = spare;
      const auto source = elf_open_spare_input_source(input, spare);
      ASSERT_NE(source, nullptr);
      ASSERT_NE(source->view, nullptr);
      EXPECT_LT(source->descriptor, 0);
      EXPECT_EQ(spare, before);
      // The bytes are read where the mapping holds them.
      const zem_section_record *text = zem_find_section(input, ".text");
      ASSERT_NE(text, nullptr);
      const uint8_t *bytes = source->window(8, static_cast<uint64_t>(text->file_position));
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(bytes[0], 0x11);
      EXPECT_EQ(bytes[3], 0x44);
      EXPECT_EQ(bytes[7], static_cast<uint8_t>(input == inputs[2] ? 2 : input == inputs[1]));
      EXPECT_EQ(source->window(8, static_cast<uint64_t>(-4)), nullptr);
    }
  }
}

}  // namespace
}  // namespace elflinktest
