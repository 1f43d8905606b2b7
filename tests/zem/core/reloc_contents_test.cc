// The generic relocated contents of an input section: relocations applied in
// memory, targets in discarded sections cleared (only inside the section),
// and problems reported through the link's report operations.
#include <gtest/gtest.h>

#include <cstdarg>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support/checked_alloc.h"
#include "zem/core/file.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"

namespace {

// The target's hooks and the report operations are plain functions without a pointer to the
// fixture, so what they read and record lives in globals that SetUp() clears for each test.
std::vector<zem_reloc_record *> relocations;
std::vector<std::string> reports;

int64_t relocs_size(zem_file *, zem_section_record *) {
  // One pointer more than there are relocations, for the null that read_relocs() stores at the
  // end. The count it returns leaves that null out.
  return static_cast<int64_t>((relocations.size() + 1) * sizeof(zem_reloc_record *));
}
int64_t read_relocs(zem_file *, zem_section_record *, zem_reloc_record **out, zem_symbol_record **) {
  std::copy(relocations.begin(), relocations.end(), out);
  out[relocations.size()] = nullptr;
  return static_cast<int64_t>(relocations.size());
}

constexpr zem_target_record reloc_record() {
  zem_target_record r = zem_with_generic_linker(zem_generic_target_record(
      "test-relocs", ZEM_FLAVOUR_UNKNOWN, ZEM_ENDIAN_BIG, ZEM_ENDIAN_BIG, 0, 0, ' ', 16, 0));
  r.section_relocs_size = relocs_size;
  r.read_section_relocs = read_relocs;
  return r;
}
constinit const zem_target_record kRelocTarget = reloc_record();

void message(const char *format, ...) {
  std::string text = format;
  va_list args;
  va_start(args, format);
  // Variable arguments can only be read in order, so the file and the section are taken off first
  // to reach the offset. That third argument is read only if the format has %V; reading it for
  // another message would take a value of the wrong type.
  va_arg(args, zem_file *);
  va_arg(args, zem_section_record *);
  if (text.find("%V") != std::string::npos) text += " @" + std::to_string(va_arg(args, uint32_t));
  va_end(args);
  reports.push_back(text);
}

// The entries are matched by position, so their order has to follow the members of the structure.
// A null entry must not be reached by the link code in these tests.
const zem_link_report_ops kReport = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    [](zem_link_params *, const char *name, zem_file *, zem_section_record *, uint32_t address,
       bool) {
      reports.push_back(std::string("undefined ") + name + " @" + std::to_string(address));
      return true;
    },
    [](zem_link_params *, zem_link_hash_entry *, const char *name, const char *, uint32_t,
       zem_file *, zem_section_record *, uint32_t) {
      reports.push_back(std::string("overflow ") + name);
      return true;
    },
    nullptr, nullptr, nullptr, message, message, message, nullptr, nullptr, nullptr, nullptr,
};

// Size code 2 stands for a four-byte field, and code 1 below for a two-byte one.
constexpr zem_howto_record kAbs32 = {1, 0, 2, 32, false, 0, OVERFLOW_BITFIELD, nullptr,
                                     "ABS32", false, 0, 0xffffffff, false};
constexpr zem_howto_record kAbs16 = {2, 0, 1, 16, false, 0, OVERFLOW_BITFIELD, nullptr,
                                     "ABS16", false, 0, 0xffff, false};

struct HandleDeleter {
  void operator()(zem_file *h) const { _zem_free_handle(h); }
};

class RelocatedContents : public ::testing::Test {
 protected:
  void SetUp() override {
    relocations.clear();
    reports.clear();
    input->target = &kRelocTarget;
    input->kind = ZEM_KIND_OBJECT;
    input->direction = ZEM_DIR_READ;
    input->file_name = checked_strdup("in.o");
    output->target = &kRelocTarget;
    output->kind = ZEM_KIND_OBJECT;
    output->file_name = checked_strdup("out");
    params.callbacks = &kReport;

    data = zem_add_section_with_flags(input.get(), ".data",
                                      ZEM_SEC_HAS_CONTENTS | ZEM_SEC_IN_MEMORY | ZEM_SEC_ALLOC);
    data->size = 8;
    data->contents = source;
    kept = zem_add_section_with_flags(input.get(), ".kept", ZEM_SEC_ALLOC);
    gone = zem_add_section_with_flags(input.get(), ".gone", ZEM_SEC_ALLOC);
    out_section.address = 0x1000;
    kept->output_section = &out_section;
    data->output_section = &out_section;
    // An output section equal to the absolute section is what makes .gone count as discarded, so
    // relocations against its symbols are cleared instead of applied.
    gone->output_section = &zem_abs_section;
    order.type = LINK_ORDER_INDIRECT;
    order.input_section = data;
    // Four bytes longer than the section. The 0xee bytes at 8 to 11 reveal a write past its end.
    buffer.assign(12, 0xee);
  }

  zem_reloc_record *reloc(zem_symbol_record *symbol, uint32_t address,
                          const zem_howto_record *howto = &kAbs32) {
    // A relocation refers to its symbol through a pointer to a pointer. Each slot is allocated on
    // its own so that its address holds while the vector grows, and the deque likewise keeps
    // earlier records in place, so the returned pointer stays valid.
    slots.push_back(std::make_unique<zem_symbol_record *>(symbol));
    records.push_back({slots.back().get(), address, 0, howto});
    return &records.back();
  }

  uint8_t *run() {
    // Pointers are appended, not replaced, so a test that calls run() twice has to clear both
    // `records` and `relocations` in between, or the old relocations would be applied again.
    for (zem_reloc_record &r : records) relocations.push_back(&r);
    return _zem_generic_relocated_section_contents(output.get(), &params, &order, buffer.data(),
                                                   false, nullptr);
  }

  std::unique_ptr<zem_file, HandleDeleter> input{_zem_new_handle()};
  std::unique_ptr<zem_file, HandleDeleter> output{_zem_new_handle()};
  zem_link_params params{};
  uint8_t source[8] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22};
  zem_section_record *data = nullptr, *kept = nullptr, *gone = nullptr;
  zem_section_record out_section{};
  zem_link_order order{};
  std::vector<uint8_t> buffer;
  std::vector<std::unique_ptr<zem_symbol_record *>> slots;
  std::deque<zem_reloc_record> records;
  // The sections are set by each test, since .kept and .gone do not exist until SetUp() has run.
  zem_symbol_record in_kept{nullptr, "kept_sym", 4, ZEM_SYM_GLOBAL, nullptr, nullptr};
  zem_symbol_record in_gone{nullptr, "gone_sym", 0, ZEM_SYM_GLOBAL, nullptr, nullptr};
  zem_symbol_record undefined{nullptr, "missing", 0, ZEM_SYM_GLOBAL, &zem_und_section, nullptr};
};

TEST_F(RelocatedContents, AppliesAndClearsInsideTheSection) {
  in_kept.section = kept;
  in_gone.section = gone;
  reloc(&in_kept, 0);
  zem_reloc_record *cleared = reloc(&in_gone, 4);
  ASSERT_EQ(run(), buffer.data());
  // The first field is the symbol value 4 plus the output address 0x1000, and the old 0x11 bytes
  // do not enter the sum. The second field goes from 0x22 bytes to zero, and the four guard bytes
  // are untouched.
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 0, 0x10, 0x04, 0, 0, 0, 0, 0xee, 0xee, 0xee, 0xee}));
  // Clearing also rewrites the relocation record itself: it now refers to the absolute section's
  // symbol and has a howto named "unused".
  EXPECT_EQ(cleared->symbol_slot, zem_abs_section.symbol_slot);
  EXPECT_STREQ(cleared->howto->name, "unused");
  EXPECT_TRUE(reports.empty());
}

TEST_F(RelocatedContents, DiscardedTargetOutsideTheSectionIsNotCleared) {
  in_gone.section = gone;
  // A four-byte field at 6 would end at 10, past the section's 8 bytes but still inside the
  // 12-byte buffer, so a wrong clear would show up in the comparison.
  reloc(&in_gone, 6);
  // The failure shows in the null result. The section's bytes had been copied into the buffer by
  // then, which is why it holds the source data below.
  EXPECT_EQ(run(), nullptr);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0xee,
                                          0xee, 0xee, 0xee}));
  EXPECT_EQ(reports, std::vector<std::string>{"%X%P: %B(%A): relocation \"%R\" goes out of range\n"});
}

TEST_F(RelocatedContents, ProblemsAreReported) {
  in_kept.section = kept;
  // 0x10000 plus the section's address needs 17 bits, one more than the 16-bit field has.
  in_kept.value = 0x10000;
  reloc(&undefined, 0);
  reloc(&in_kept, 4, &kAbs16);
  // An undefined symbol and an overflow are reported, but the run carries on and returns the
  // buffer. The relocation without a symbol further down ends it with null.
  ASSERT_NE(run(), nullptr);
  EXPECT_EQ(reports, (std::vector<std::string>{"undefined missing @0", "overflow kept_sym"}));

  reports.clear();
  records.clear();
  relocations.clear();
  reloc(nullptr, 2);
  EXPECT_EQ(run(), nullptr);
  EXPECT_EQ(reports, std::vector<std::string>{
                         "%X%P: %B(%A): error: relocation for offset %V has no value\n @2"});
}

}  // namespace
