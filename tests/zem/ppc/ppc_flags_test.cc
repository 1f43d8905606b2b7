// Merging inputs' ELF header flags and object attributes into the output.
#include "ppc_fixtures.h"
#include "zem/core/link_params.h"
#include "zem/elf/elf-attrs.h"
#include "zem/targets/target_list.h"

namespace {

using ppctest::Handle;
using ppctest::memory_file;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The two bits mix differently: a kLib input can join either kRel or plain files, whereas kRel and
// plain files refuse each other.
constexpr uint32_t kRel = EF_PPC_RELOCATABLE;
constexpr uint32_t kLib = EF_PPC_RELOCATABLE_LIB;

// The return value of one merge, with whatever it printed to stderr.
struct MergeResult {
  bool ok;
  std::string messages;
};

// Holds an output and the link parameters that point to it. The inputs are in-memory files made by
// each test, so no object has to be built on disk.
class PpcMerge : public testing::Test {
 protected:
  void SetUp() override {
    out_ = memory_file("out");
    ASSERT_NE(out_, nullptr);
    params_.output = out_.get();
  }

  // Only the header flags and the target, which decides the byte order, matter to these merges.
  Handle input(const char *name, uint32_t flags,
               const zem_target_record *target = &zem_elf32_powerpc_target) {
    Handle handle = memory_file(name, target);
    zem_elf_data(handle.get())->file_header.e_flags = flags;
    return handle;
  }

  MergeResult merge(zem_file *in) {
    // Clearing the error first means that a code found afterwards comes from this merge and not
    // from an earlier one.
    zem_set_error(ZEM_ERR_NONE);
    CaptureStderr();
    // Called through the output's target record, as opposed to check_attribute, which calls the
    // PowerPC function directly.
    const bool ok = out_->target->merge_file_private_data(in, &params_);
    return {ok, GetCapturedStderr()};
  }

  uint32_t out_flags() const { return zem_elf_data(out_.get())->file_header.e_flags; }

  Handle out_;
  zem_link_params params_{};
};

// Each row merges a.o and then b.o into a new output; messages name b.o because the first input
// has nothing to disagree with.
TEST_F(PpcMerge, HeaderFlagsOfTwoInputs) {
  struct Case {
    uint32_t first, second;
    bool ok;
    uint32_t merged;
    const char *message;
  };
  // kLib survives only if both inputs have it: kLib then kRel gives kRel, kLib then 0 gives 0.
  // EF_PPC_EMB is kept once either input brings it. Other bits must agree, so 0x1 then 0x2 fails,
  // while 0x4 on both sides passes next to differing relocatable bits. A failed merge leaves the
  // flags of the first input.
  const Case cases[] = {
      {kLib, kRel, true, kRel, ""},
      {kRel, kLib, true, kRel, ""},
      {kLib, kLib, true, kLib, ""},
      {0, kLib, true, 0, ""},
      {kLib, 0, true, 0, ""},
      {0, kRel, false, 0,
       "ZEM: b.o: compiled with -mrelocatable and linked with modules compiled normally\n"},
      {kRel, 0, false, kRel,
       "ZEM: b.o: compiled normally and linked with modules compiled with -mrelocatable\n"},
      {0, EF_PPC_EMB, true, EF_PPC_EMB, ""},
      {EF_PPC_EMB, 0, true, EF_PPC_EMB, ""},
      {0x1, 0x1, true, 0x1, ""},
      {0x1, 0x2, false, 0x1,
       "ZEM: b.o: uses different e_flags (0x2) fields than previous modules (0x1)\n"},
      {kLib | 0x4, kRel | 0x4, true, kRel | 0x4, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
    // A new output for each row, since flags merged by the previous row would otherwise take part
    // in this one.
    SetUp();
    Handle a = input("a.o", c.first), b = input("b.o", c.second);
    EXPECT_TRUE(merge(a.get()).ok);
    // The first input's flags are taken over unchanged, even kLib on its own.
    EXPECT_EQ(out_flags(), c.first);
    const MergeResult result = merge(b.get());
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.messages, c.message);
    EXPECT_EQ(out_flags(), c.merged);
    if (!c.ok) {
      EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
    }
  }
}

// A PowerPC input of the wrong byte order is an error, while a file of another format is accepted
// and ignored.
TEST_F(PpcMerge, ByteOrderAndForeignFiles) {
  Handle little = input("le.o", 0, &zem_elf32_powerpcle_target);
  const MergeResult result = merge(little.get());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.messages,
            "ZEM: le.o: compiled for a little endian system and target is big endian\n");

  // Files that are not PowerPC ELF files are none of this merge's business.
  Handle image(_zem_new_handle());
  image->file_name = strdup("image.bin");
  image->target = &zem_binary_target;
  EXPECT_TRUE(merge(image.get()).ok);
  // Neither the refused file nor the ignored one has set the output's flags.
  EXPECT_EQ(zem_elf_data(out_.get())->output->flags_set, false);
}

// Setting the same value again is silent. A different value is reported, but the call still
// succeeds and the new value replaces the old one, kLib for kRel here.
TEST_F(PpcMerge, SettingFlagsTwiceDifferentlyIsAnAssertion) {
  EXPECT_TRUE(zem_elf32_powerpc_target.set_file_private_flags(out_.get(), kRel));
  EXPECT_EQ(out_flags(), kRel);
  EXPECT_TRUE(zem_elf_data(out_.get())->output->flags_set);
  CaptureStderr();
  EXPECT_TRUE(zem_elf32_powerpc_target.set_file_private_flags(out_.get(), kRel));
  EXPECT_EQ(GetCapturedStderr(), "");
  CaptureStderr();
  EXPECT_TRUE(zem_elf32_powerpc_target.set_file_private_flags(out_.get(), kLib));
  EXPECT_NE(GetCapturedStderr().find("assertion fail"), std::string::npos);
  EXPECT_EQ(out_flags(), kLib);
}

// One attribute merge: the output holds `out_value`, the input `in_value`.
struct AttrCase {
  // When the two values conflict, merged is the output's own value: the first file wins and the
  // merge only warns.
  uint32_t out_value, in_value, merged;
  const char *message;  // with "O" for the output and "I" for the input
};

// Builds the expected stderr text. An empty message stands for silence and gets no prefix. Only
// the first line gets "ZEM: " here, so a message of two lines carries the second prefix itself.
std::string expand(const char *message) {
  std::string text;
  if (*message == '\0') return text;
  text = std::string("ZEM: ") + message + "\n";
  // The loop ends because the replacement text contains no placeholder.
  for (size_t at; (at = text.find("{O}")) != std::string::npos;) text.replace(at, 3, "out");
  for (size_t at; (at = text.find("{I}")) != std::string::npos;) text.replace(at, 3, "in.o");
  return text;
}

// Runs each row on a new pair of files, with the attribute under test stored in both, so no value
// carries over between rows.
void check_attribute(uint32_t tag, const AttrCase *cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const AttrCase &c = cases[i];
    SCOPED_TRACE(testing::Message()
                 << "tag " << tag << ": output " << c.out_value << ", input " << c.in_value);
    Handle out = memory_file("out"), in = memory_file("in.o");
    zem_link_params params{};
    params.output = out.get();
    // Marks the output's flags as already set, so that this input is not the one that sets them.
    zem_elf_data(out.get())->output->flags_set = true;
    *zem_elf_known_attr_slot(out.get(), ZEM_OBJ_ATTR_GNU_VENDOR, tag) = {ZEM_ATTR_TYPE_INT,
                                                                          c.out_value, nullptr};
    *zem_elf_known_attr_slot(in.get(), ZEM_OBJ_ATTR_GNU_VENDOR, tag) = {ZEM_ATTR_TYPE_INT,
                                                                         c.in_value, nullptr};
    CaptureStderr();
    // Conflicting attributes are warnings only, so success is expected for all rows, including
    // those with a message.
    EXPECT_TRUE(ppc_elf_merge_file_private_data(in.get(), &params));
    EXPECT_EQ(GetCapturedStderr(), expand(c.message));
    const zem_elf_obj_attr &merged = zem_elf_known_attr(out.get(), ZEM_OBJ_ATTR_GNU_VENDOR, tag);
    EXPECT_EQ(merged.int_value, c.merged);
    EXPECT_EQ(merged.type, ZEM_ATTR_TYPE_INT);
  }
}

// The value packs two fields that merge separately: the low two bits describe the floating-point
// kind, the next two the long double. 1 then 5 fills the empty upper field and gives 5. 6 is 4 + 2
// and 9 is 8 + 1, so they differ in both fields and give two warnings.
TEST(PpcAttributes, FloatingPointAbi) {
  const AttrCase cases[] = {
      {0, 1, 1, ""},
      {0, 9, 9, ""},
      {1, 0, 1, ""},
      {1, 2, 1, "Warning: {O} uses hard float, {I} uses soft float"},
      {3, 2, 3, "Warning: {O} uses hard float, {I} uses soft float"},
      {2, 1, 2, "Warning: {I} uses hard float, {O} uses soft float"},
      {1, 3, 1,
       "Warning: {O} uses double-precision hard float, {I} uses single-precision hard float"},
      {3, 1, 3,
       "Warning: {I} uses double-precision hard float, {O} uses single-precision hard float"},
      {1, 5, 5, ""},
      {5, 9, 5, "Warning: {I} uses 64-bit long double, {O} uses 128-bit long double"},
      {9, 5, 9, "Warning: {O} uses 64-bit long double, {I} uses 128-bit long double"},
      {5, 13, 5, "Warning: {I} uses IBM long double, {O} uses IEEE long double"},
      {13, 5, 13, "Warning: {O} uses IBM long double, {I} uses IEEE long double"},
      {6, 9, 6,
       "Warning: {I} uses hard float, {O} uses soft float\n"
       "ZEM: Warning: {I} uses 64-bit long double, {O} uses 128-bit long double"},
  };
  check_attribute(4, cases, std::size(cases));
}

// 0 and 1 give way to a more specific value in silence, whichever side holds it; only 2 against 3
// is a conflict.
TEST(PpcAttributes, VectorAbi) {
  const AttrCase cases[] = {
      {0, 2, 2, ""},
      {1, 3, 3, ""},
      {2, 1, 2, ""},
      {2, 0, 2, ""},
      {2, 3, 2, "Warning: {O} uses Brimtel vector ABI, {I} uses WUJ vector ABI"},
      {3, 2, 3, "Warning: {I} uses Brimtel vector ABI, {O} uses WUJ vector ABI"},
  };
  check_attribute(8, cases, std::size(cases));
}

// An input value of 3 is ignored: it neither fills an output of 0 nor conflicts with 1. Only 1
// against 2 brings a warning.
TEST(PpcAttributes, SmallStructureReturns) {
  const AttrCase cases[] = {
      {0, 1, 1, ""},
      {0, 3, 0, ""},
      {1, 3, 1, ""},
      {1, 2, 1, "Warning: {O} uses r3/r4 for small structure returns, {I} uses memory"},
      {2, 1, 2, "Warning: {I} uses r3/r4 for small structure returns, {O} uses memory"},
  };
  check_attribute(12, cases, std::size(cases));
}

}  // namespace
