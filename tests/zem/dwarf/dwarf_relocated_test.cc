// Debug sections of relocatable objects read with their relocations applied
// in a private link, and plain contents for every other input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/zem/dwarf_bytes.h"
#include "zem/core/reloc.h"
#include "zem/core/relocated_section.h"

using namespace dwarftest;

namespace {

// The mask 0xffffffff covers the whole word, so the relocated value replaces the old contents
// instead of being added to them.
constexpr zem_howto_record kAbs32 = {1,       0,       2,     32,         false,      0,    OVERFLOW_NONE,
                                     nullptr, "ABS32", false, 0, 0xffffffff, false};

// One relocation at offset 4 of any section: .text's symbol plus 0x10.
zem_symbol_record *g_text_symbol = nullptr;
// Static storage, since read_relocs hands out its address and the caller uses it after the hook
// returns.
zem_reloc_record g_reloc;
bool g_fail_relocs = false;

// Room for two pointers: the single entry and the null that ends the list.
int64_t relocs_size(zem_file *, zem_section_record *) { return 2 * sizeof(zem_reloc_record *); }
int64_t read_relocs(zem_file *, zem_section_record *, zem_reloc_record **out,
                    zem_symbol_record **) {
  // A negative count is how the hook reports failure; the last test switches this on.
  if (g_fail_relocs) return -1;
  // Filled in afresh on each read, so nothing a former read changed carries over. The entry points
  // at the global symbol pointer, which must be set first.
  g_reloc = {&g_text_symbol, 4, 0x10, &kAbs32};
  out[0] = &g_reloc;
  out[1] = nullptr;
  return 1;
}
int64_t symbols_size(zem_file *) { return 2 * sizeof(zem_symbol_record *); }
int64_t read_symbols(zem_file *, zem_symbol_record **out) {
  out[0] = g_text_symbol;
  out[1] = nullptr;
  return 1;
}

const zem_target_record *relocating_target() {
  // The handle keeps a pointer to this record, so it is static; it copies the big-endian memory
  // target and replaces only the four hooks.
  static zem_target_record record = *memory_target(true);
  record.section_relocs_size = relocs_size;
  record.read_section_relocs = read_relocs;
  record.symbol_table_size = symbols_size;
  record.read_symbol_table = read_symbols;
  return &record;
}

class RelocatedSection : public ::testing::Test {
 protected:
  RelocatedSection() {
    object_.handle()->target = relocating_target();
    object_.handle()->file_flags = ZEM_F_HAS_RELOCS;
    text_ = object_.code(".text", 0x40);
    // Three words of filler: the relocation patches bytes 4 to 7, and the words on either side
    // show whether it strayed.
    info_ = object_.add(".debug_info", std::vector<uint8_t>(12, 0xAA));
    info_->flags |= ZEM_SEC_RELOC;
    symbol_ = {object_.handle(), ".text", 0, ZEM_SYM_SECTION | ZEM_SYM_LOCAL, text_, nullptr};
    // The global points into the fixture, so it is set again for each test, as is the failure
    // switch.
    g_text_symbol = &symbol_;
    g_fail_relocs = false;
  }
  MemoryObject object_;
  zem_section_record *text_;
  zem_section_record *info_;
  zem_symbol_record symbol_;
};

TEST_F(RelocatedSection, RelocatableObjectsGetTheirRelocationsApplied) {
  // Placed by the linker, .text is relocated against its output address;
  // the debug section itself sits at its own address, and everything is
  // restored afterwards.
  zem_section_record output{};
  output.address = 0x5000;
  text_->output_section = &output;
  text_->output_offset = 0x40;
  zem_symbol_record *symbols[] = {&symbol_, nullptr};
  uint8_t *data = zem_read_relocated_section(object_.handle(), info_, nullptr, symbols);
  ASSERT_NE(data, nullptr);
  // Output address 0x5000, plus offset 0x40, plus symbol value 0, plus addend 0x10 makes 0x5050.
  EXPECT_EQ(zem_get_be32(data + 4), 0x5050u);
  EXPECT_EQ(zem_get_be32(data), 0xAAAAAAAAu);
  EXPECT_EQ(data[12], 0);  // the NUL after the end
  // With no buffer passed in, the result is allocated and belongs to the caller.
  free(data);
  EXPECT_EQ(text_->output_section, &output);
  EXPECT_EQ(text_->output_offset, 0x40u);
  EXPECT_EQ(info_->output_section, nullptr);
  // No link to a next input and no output mark may remain from the private link.
  EXPECT_EQ(object_.handle()->link_next_or_table, nullptr);
  EXPECT_FALSE(object_.handle()->is_link_output);

  // Unplaced, .text sits at its own address 0. Without symbols the
  // handle's own are read.
  text_->output_section = nullptr;
  text_->output_offset = 0;
  data = zem_read_relocated_section(object_.handle(), info_, nullptr, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(zem_get_be32(data + 4), 0x10u);
  free(data);
}

TEST_F(RelocatedSection, ExecutablesAndSectionsWithoutRelocationsArePlain) {
  // The executable flag wins although the section still has its relocation flag, so the filler
  // comes back unpatched.
  object_.handle()->file_flags = ZEM_F_HAS_RELOCS | ZEM_F_EXECUTABLE;
  uint8_t *data = zem_read_relocated_section(object_.handle(), info_, nullptr, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(zem_get_be32(data + 4), 0xAAAAAAAAu);
  free(data);
  object_.handle()->file_flags = ZEM_F_HAS_RELOCS;
  // Now the object is relocatable but the section itself has no relocations.
  info_->flags &= ~ZEM_SEC_RELOC;
  data = zem_read_relocated_section(object_.handle(), info_, nullptr, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(zem_get_be32(data + 4), 0xAAAAAAAAu);
  free(data);
}

TEST_F(RelocatedSection, ACallersBufferIsNeverFreed) {
  uint8_t buffer[16];
  memset(buffer, 0, sizeof buffer);
  zem_symbol_record *symbols[] = {&symbol_, nullptr};
  g_fail_relocs = true;
  // The buffer is on the stack, so freeing it on this failure path would corrupt the heap or
  // abort.
  EXPECT_EQ(zem_read_relocated_section(object_.handle(), info_, buffer, symbols), nullptr);
  buffer[0] = 1;  // still ours
  g_fail_relocs = false;
  // On success the caller's own pointer comes back, and .text being unplaced, the word is just the
  // addend 0x10.
  EXPECT_EQ(zem_read_relocated_section(object_.handle(), info_, buffer, symbols), buffer);
  EXPECT_EQ(zem_get_be32(buffer + 4), 0x10u);
  EXPECT_EQ(object_.handle()->link_next_or_table, nullptr);
}

}  // namespace
