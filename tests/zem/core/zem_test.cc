/*
 * Covers small services of the library: printing and parsing addresses, the relocation calls, the
 * architecture width, the choice of format for relocated contents, and demangling. The tests share
 * no state but the library's current error. Several change a field of a file, such as its kind or
 * machine, and repeat a call to show that the answer follows the field.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "demangle/demangle.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/targets/target_list.h"
#include "zem_fixtures.h"

namespace {

using Handle = std::unique_ptr<zem_file, zemtest::HandleCloser>;

TEST(ZemMisc, AddressesPrintAsEightHexDigits) {
  // Eight digits and the terminating null.
  char buffer[9];
  zem_format_address(nullptr, buffer, 0x1a2b);
  EXPECT_STREQ(buffer, "00001a2b");
  char *text = nullptr;
  size_t length = 0;
  FILE *stream = open_memstream(&text, &length);
  // The top bit is set, so this also shows that the address is not sign-extended into more digits.
  zem_print_address(nullptr, stream, 0xfedcba98);
  fclose(stream);
  EXPECT_STREQ(text, "fedcba98");
  free(text);

  const char *end = nullptr;
  // Parsing stops at the first character that is no digit of the base, and end points at it. A
  // null end is allowed, as the octal case shows.
  EXPECT_EQ(zem_parse_address("1f0 rest", &end, 16), 0x1f0u);
  EXPECT_STREQ(end, " rest");
  EXPECT_EQ(zem_parse_address("0777", nullptr, 8), 0777u);
}

TEST(ZemMisc, RelocationSlotsOnlyForObjects) {
  Handle handle(zemtest::memory_output(&zem_srec_target));
  zem_section_record *section = zem_add_section(handle.get(), ".data");
  // Even with no relocations the array needs room for one pointer, the null that closes it.
  EXPECT_EQ(zem_reloc_array_bound(handle.get(), section), static_cast<int64_t>(sizeof(void *)));
  // The non-null start value shows that the read stores the closing null although it returns 0.
  zem_reloc_record *relocs[1] = {reinterpret_cast<zem_reloc_record *>(1)};
  EXPECT_EQ(zem_read_section_relocs(handle.get(), section, relocs, nullptr), 0);
  EXPECT_EQ(relocs[0], nullptr);
  handle->kind = ZEM_KIND_ARCHIVE;
  EXPECT_EQ(zem_reloc_array_bound(handle.get(), section), -1);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  EXPECT_EQ(zem_read_section_relocs(handle.get(), section, relocs, nullptr), -1);
  // Only the kind made the calls fail; it is restored before the checks that follow.
  handle->kind = ZEM_KIND_OBJECT;

  EXPECT_EQ(zem_arch_width_of(handle.get()), 32u);
  handle->machine = zem_find_arch_by_string("powerpc:common64");
  EXPECT_EQ(zem_arch_width_of(handle.get()), 64u);
}

// Relocated contents come from the format of the input section's owner.
uint8_t kFromInput[] = "input";
// The two arrays are told apart by address: the test compares the returned pointers, not the text.
uint8_t kFromOutput[] = "output";
// A copy of the binary target with one slot replaced, so the pointer that comes back tells which
// format was asked.
const zem_target_record kInputFormat = [] {
  zem_target_record r = zem_binary_target;
  r.relocated_section_contents = [](zem_file *, zem_link_params *, zem_link_order *, uint8_t *,
                                    bool, zem_symbol_record **) -> uint8_t * { return kFromInput; };
  return r;
}();
const zem_target_record kOutputFormat = [] {
  zem_target_record r = zem_binary_target;
  r.relocated_section_contents = [](zem_file *, zem_link_params *, zem_link_order *, uint8_t *,
                                    bool, zem_symbol_record **) -> uint8_t * { return kFromOutput; };
  return r;
}();

TEST(ZemMisc, RelocatedContentsUseTheInputsFormat) {
  Handle input(zemtest::memory_output(&kInputFormat));
  Handle output(zemtest::memory_output(&kOutputFormat));
  zem_section_record *section = zem_add_section(input.get(), ".text");
  zem_link_order order{};
  order.type = LINK_ORDER_INDIRECT;
  order.input_section = section;
  // The output file is passed in each call, yet an indirect order is answered by the format of the
  // file owning its input section. Without an owner the output's format is used.
  EXPECT_EQ(zem_fetch_relocated_contents(output.get(), nullptr, &order, nullptr, false, nullptr),
            kFromInput);
  order.input_section = &zem_abs_section;  // no owner
  EXPECT_EQ(zem_fetch_relocated_contents(output.get(), nullptr, &order, nullptr, false, nullptr),
            kFromOutput);
  order.type = LINK_ORDER_DATA;
  EXPECT_EQ(zem_fetch_relocated_contents(output.get(), nullptr, &order, nullptr, false, nullptr),
            kFromOutput);
}

TEST(ZemMisc, DemangleKeepsPrefixAndVersionAroundTheName) {
  const int32_t options = DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI | DEMANGLE_STYLE_AUTO;
  const struct {
    const char *name;
    const char *expected;
  } cases[] = {
      {"_Z1fv", "f()"},
      {"._Z1fv", ".f()"},
      {".$_Z1fi", ".$f(int)"},
      {"_Z1fv@@VERS_1", "f()@@VERS_1"},
      {"._Z1fv@VERS_1", ".f()@VERS_1"},
      {"plain_c_name", nullptr},
      {".plain@V1", nullptr},
  };
  // Leading '.' and '$' characters and everything from the '@' on are set aside, the middle is
  // demangled, and the parts are joined again: ._Z1fv@VERS_1 becomes .f()@VERS_1. If the middle is
  // not a mangled name the result is null, not a copy of the input.
  for (const auto &c : cases) {
    char *result = zem_demangle_symbol(nullptr, c.name, options);
    if (c.expected == nullptr) {
      EXPECT_EQ(result, nullptr) << c.name;
    } else {
      ASSERT_NE(result, nullptr) << c.name;
      EXPECT_STREQ(result, c.expected);
    }
    // The result is the caller's to free; freeing null does nothing, so both kinds of case end
    // here.
    free(result);
  }
  Handle handle(zemtest::memory_output(&zem_elf32_powerpc_target));
  char *result = zem_demangle_symbol(handle.get(), "_Z1gv", options);
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result, "g()");
  free(result);
}

}  // namespace
