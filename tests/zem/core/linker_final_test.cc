// Link orders and the generic final link, driven the way the linker core
// drives them: raw binary inputs added to a generic link hash table, pieces
// for each output section, then the output format's final link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

// Runs the raw binary format's final link into an output kept in memory and checks the bytes and
// the symbol array it leaves there. A test adds inputs with `add_input`, describes each output
// section with `output_section`, gives it pieces with `place` and `fill`, and then calls
// run_final_link. `image` and `output_symbol_names` read the output handle, so they tell something
// only after that call. All of them share `params`, which ties together the output, the hash table
// and the chain of inputs.
constinit const zem_target_record kBinary = zem_binary_record();

std::vector<std::string> messages;
// Keeps the format text as it stands and leaves the arguments unread.
void record(const char *format, ...) { messages.emplace_back(format); }

// Entries go by position: the eleven nulls in front put `record` into the three slots meant for
// it.
const zem_link_report_ops kReport = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, record, record, record, nullptr, nullptr, nullptr, nullptr,
};

struct Closer {
  void operator()(zem_file *h) const { zem_close_handle(h); }
};

class GenericLink : public ::testing::Test {
 protected:
  // The output has to exist before the hash table that is made from it.
  void SetUp() override {
    messages.clear();
    output.reset(zemtest::memory_output(&kBinary));
    ASSERT_NE(output, nullptr);
    params.output = output.get();
    params.callbacks = &kReport;
    params.hash = kBinary.new_link_hash_table(output.get());
    ASSERT_NE(params.hash, nullptr);
    params.input_files = nullptr;
    // With the tail pointing at the head, the first input is appended by the same store as later
    // ones and no empty case is needed.
    params.input_files_tail = &params.input_files;
  }

  // Recognition has to come before the symbols are added, since it is what sets up the input's
  // sections and symbols. The fixture keeps ownership of the returned handle.
  zem_file *add_input(const std::string &name, const std::string &contents) {
    const fs::path path = dir / name;
    testkit::write_file(path, contents);
    zem_file *input = zem_open_read(path.c_str(), "binary");
    input->target = &kBinary;
    EXPECT_TRUE(zem_identify_format(input, ZEM_KIND_OBJECT));
    EXPECT_TRUE(input->target->add_file_symbols(input, &params));
    *params.input_files_tail = input;
    // The tail moves on to the link field of the file just added. The cast treats that field as a
    // plain file pointer, which is how the chain is followed.
    params.input_files_tail = reinterpret_cast<zem_file **>(&input->link_next_or_table);
    inputs.emplace_back(input);
    return input;
  }

  // `size` must cover all the pieces laid into the section later; nothing here adds them up.
  zem_section_record *output_section(const char *name, uint32_t lma, uint32_t size) {
    zem_section_record *s = zem_add_section_with_flags(
        output.get(), name, ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS);
    s->address = s->load_address = lma;
    s->size = size;
    return s;
  }

  // Takes the input's .data section, which holds the whole raw file. `offset` counts from the
  // start of `out`.
  void place(zem_section_record *out, zem_file *input, uint32_t offset) {
    zemtest::place_section(output.get(), out, zem_find_section(input, ".data"), offset);
  }

  // The order stores the pattern pointer without copying, so the pattern must outlive the final
  // link, as string literals do. The pattern is repeated to fill `size` bytes and cut off where
  // they end.
  void fill(zem_section_record *out, uint32_t offset, uint32_t size, const char *pattern,
            uint32_t pattern_size) {
    zem_link_order *order = zem_new_link_order(output.get(), out);
    order->type = LINK_ORDER_DATA;
    order->offset = offset;
    order->size = size;
    order->data.fill = reinterpret_cast<const uint8_t *>(pattern);
    order->data.fill_size = pattern_size;
  }

  // The length is passed explicitly because the image may contain NUL bytes.
  std::string image() const {
    const auto *buffer = static_cast<const zem_memory_buffer *>(output->stream);
    return std::string(reinterpret_cast<const char *>(buffer->data), buffer->size);
  }

  // Also checks the null entry after the last symbol, so the array must exist even when there are
  // no symbols.
  std::vector<std::string> output_symbol_names() const {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < output->symbol_count; ++i) names.push_back(output->symbols[i]->name);
    EXPECT_EQ(output->symbols[output->symbol_count], nullptr);
    return names;
  }

  void TearDown() override {
    // The inputs go first: the output owns the link hash table.
    inputs.clear();
    // Must precede the reset below, as the release is handed the live output.
    params.hash->release(output.get());
    output.reset();
  }

  TempDir dir;
  std::unique_ptr<zem_file, zemtest::HandleCloser> output;
  std::vector<std::unique_ptr<zem_file, Closer>> inputs;
  zem_link_params params{};
};

TEST_F(GenericLink, PiecesAreWrittenWhereTheyWereLaidOut) {
  zem_file *a = add_input("a.bin", "AAAA");
  zem_file *b = add_input("b.bin", "BBB");
  // Twelve bytes in three pieces: a.bin at 0 to 3, five bytes of fill at 4 to 8, b.bin at 9 to 11.
  zem_section_record *text = output_section(".text", 0x100, 4 + 5 + 3);
  place(text, a, 0);
  fill(text, 4, 5, "xy", 2);
  place(text, b, 9);
  zem_section_record *tail = output_section(".tail", 0x110, 3);
  fill(tail, 0, 3, "\x7f", 1);

  ASSERT_TRUE(kBinary.run_final_link(output.get(), &params));
  // The image starts at the lowest load address, so .tail begins at 0x110 - 0x100 = 16. The gap at
  // 12 to 15 reads as zeros, and "xy" is cut in its third round to give five bytes.
  EXPECT_EQ(image(), std::string("AAAAxyxyxBBB\0\0\0\0\x7f\x7f\x7f", 19));
  EXPECT_TRUE(zem_find_section(a, ".data")->linker_mark);

  // Every global of the inputs is written once, by the walk.
  std::vector<std::string> names = output_symbol_names();
  std::sort(names.begin(), names.end());
  // Three symbols for each of the two inputs. Sorting beforehand keeps the test independent of the
  // hash table's order.
  ASSERT_EQ(names.size(), 6u);
  for (const std::string &n : names) EXPECT_TRUE(n.starts_with("_binary_")) << n;
  // Found by its ending, because the middle of the name comes from the input's path, which
  // includes the temporary directory.
  zem_link_hash_entry *end = nullptr;
  for (const std::string &n : names)
    if (n.ends_with("_b_bin_end")) end = zem_link_hash_lookup(params.hash, n.c_str(), false, false, false);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->type, ZEM_LINK_DEFINED);
  // The value is relative to the input's section, so it equals the length of "BBB" wherever the
  // piece was placed.
  EXPECT_EQ(end->def_value, 3u);
}

TEST_F(GenericLink, StripAllKeepsOnlyTheTerminator) {
  zem_file *a = add_input("a.bin", "A");
  zem_section_record *text = output_section(".text", 0, 1);
  place(text, a, 0);
  params.strip = 3;
  ASSERT_TRUE(kBinary.run_final_link(output.get(), &params));
  // Even with no symbols the array is allocated, so code that walks it up to the null entry still
  // works.
  EXPECT_EQ(output->symbol_count, 0u);
  ASSERT_NE(output->symbols, nullptr);
  EXPECT_EQ(output->symbols[0], nullptr);
  // The walk still marks every entry written.
  auto *entry = reinterpret_cast<zem_generic_link_hash_entry *>(
      zem_link_hash_lookup(params.hash, a->symbols[0]->name, false, false, false));
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->written);
}

TEST_F(GenericLink, ArchitectureFillWhenNoPatternIsGiven) {
  zem_section_record *text = output_section(".text", 0, 6);
  // With no pattern the filling is left to the architecture, which gives zeros here.
  fill(text, 0, 6, nullptr, 0);
  ASSERT_TRUE(kBinary.run_final_link(output.get(), &params));
  EXPECT_EQ(image(), std::string(6, '\0'));
}

TEST_F(GenericLink, SymbolRelocationPiecesNeedRelocatableOutputAndADescription) {
  // With relocatable output chosen, the missing relocation description is what remains to make the
  // link fail.
  params.output_kind = ZEM_OUTPUT_RELOCATABLE;
  zem_section_record *data = output_section(".data", 0, 4);
  zem_link_order *order = zem_new_link_order(output.get(), data);
  order->type = LINK_ORDER_SYMBOL_RELOC;
  order->size = 4;
  zem_link_order_reloc_info info{ZEM_RELOC_32, {}, 0};
  info.target.name = "nowhere";
  // The order points at a local, which has to stay in scope until the final link has returned.
  order->reloc = &info;
  // Cleared first, so that an error seen afterwards comes from this link.
  zem_set_error(ZEM_ERR_NONE);
  // The raw format describes no relocation codes.
  EXPECT_FALSE(kBinary.run_final_link(output.get(), &params));
  EXPECT_NE(zem_current_error(), ZEM_ERR_NONE);
  EXPECT_EQ(zem_count_reloc_link_orders(static_cast<zem_link_order *>(data->map_head)), 1u);
}

// Not a timed test: run with --gtest_also_run_disabled_tests to see how the
// final link scales with 100,000 pieces in 1,000 output sections.
TEST_F(GenericLink, DISABLED_BenchmarkHundredThousandPieces) {
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kSections = 1000, kPieces = 100;
  for (uint32_t s = 0; s < kSections; ++s) {
    const std::string name = ".s" + std::to_string(s);
    // The name is copied into the output's pool because the local string dies at the end of each
    // round.
    zem_section_record *out = output_section(
        static_cast<const char *>(memcpy(zem_pool_alloc(output.get(), name.size() + 1),
                                         name.c_str(), name.size() + 1)),
        s * kPieces * 4, kPieces * 4);
    for (uint32_t p = 0; p < kPieces; ++p) fill(out, p * 4, 4, "abcd", 4);
  }
  const auto t0 = Clock::now();
  ASSERT_TRUE(kBinary.run_final_link(output.get(), &params));
  const auto t1 = Clock::now();
  // Sections follow each other without gaps, section s starting at s * 400, so the image has 1000
  // * 100 * 4 = 400,000 bytes.
  EXPECT_EQ(image().size(), size_t{kSections} * kPieces * 4);
  printf("final link of %u pieces: %.1f ms\n", kSections * kPieces,
         std::chrono::duration<double, std::milli>(t1 - t0).count());
}

}  // namespace
