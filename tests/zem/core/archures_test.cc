/*
 * Checks the table of machine records: finding one by name or by architecture and machine number,
 * listing them all, and merging two into the one that suits both. Lookups hand back pointers to
 * shared records, so merge results are compared by address, and null means no match. A handle
 * refers to one of these records, set through its target, and merging two handles looks at the
 * target as well as the machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zem/targets/target_list.h"
#include "zem_fixtures.h"

namespace {

// Gives a failed lookup a printable name, so that it can stand in the tables of expected strings.
const char *name_of(const zem_machine_record *r) { return r ? r->printable_name : "(none)"; }

// Case does not matter, the colon may be left out, and a family name or a bare number such as 6000
// is enough. A wrong machine does not fall back to its family: powerpc:nosuch finds nothing.
TEST(ZemArchures, FindByString) {
  const struct {
    const char *text;
    const char *expected;
  } cases[] = {
      {"powerpc", "powerpc:common"},    {"POWERPC:COMMON", "powerpc:common"},
      {"powerpccommon", "powerpc:common"}, {"rs6000", "rs6000:6000"},
      {"6000", "rs6000:6000"},          {"rs6000:6000", "rs6000:6000"},
      {"powerpc:vle", "powerpc:vle"},   {"powerpc:common64", "powerpc:common64"},
      {"plugin", "plugin"},             {"mips", "(none)"},
      {"powerpc:603", "powerpc:603"},   {"powerpc:nosuch", "(none)"},
      {"powerpc:601", "powerpc:601"},   {"POWERPC601", "powerpc:601"},
      {"unknown", "(none)"},
  };
  for (const auto &c : cases) EXPECT_STREQ(name_of(zem_find_arch_by_string(c.text)), c.expected) << c.text;
}

// Machine 0 asks for the family's default record, while another number has to match: RS6000 has no
// machine 1, so that gives null. For the unknown architecture the display name and the octet count
// still have answers, UNKNOWN! and 1.
TEST(ZemArchures, FindByPair) {
  EXPECT_STREQ(name_of(zem_find_arch_record(ZEM_ARCH_POWERPC, 0)), "powerpc:common");
  EXPECT_STREQ(name_of(zem_find_arch_record(ZEM_ARCH_POWERPC, ZEM_MACH_PPC_VLE)), "powerpc:vle");
  EXPECT_STREQ(name_of(zem_find_arch_record(ZEM_ARCH_RS6000, 0)), "rs6000:6000");
  EXPECT_EQ(zem_find_arch_record(ZEM_ARCH_RS6000, 1), nullptr);
  // The machine of XCOFF objects for the 601 (CPU id 1).
  const zem_machine_record *p601 = zem_find_arch_record(ZEM_ARCH_POWERPC, 601);
  ASSERT_NE(p601, nullptr);
  EXPECT_STREQ(p601->printable_name, "powerpc:601");
  EXPECT_EQ(p601->bits_per_word, 32u);
  EXPECT_STREQ(zem_arch_machine_display_name(ZEM_ARCH_POWERPC, 601), "powerpc:601");
  EXPECT_STREQ(zem_arch_machine_display_name(ZEM_ARCH_UNKNOWN, 5), "UNKNOWN!");
  EXPECT_STREQ(zem_arch_machine_display_name(ZEM_ARCH_UNKNOWN, 0), "UNKNOWN!");
  EXPECT_EQ(zem_octets_per_byte_for(ZEM_ARCH_POWERPC, 0), 1u);
  EXPECT_EQ(zem_octets_per_byte_for(ZEM_ARCH_UNKNOWN, 7), 1u);
}

TEST(ZemArchures, ListHasEveryRecordInSearchOrder) {
  // The array ends with null. The caller frees the array itself but not the names in it.
  const char **names = zem_list_arch_names();
  ASSERT_NE(names, nullptr);
  int count = 0, vle_position = -1;
  for (; names[count] != nullptr; ++count)
    if (strcmp(names[count], "powerpc:vle") == 0) vle_position = count;
  // Four rs6000 records, 23 of PowerPC and the plugin one make 28, so the PowerPC block covers
  // indexes 4 to 26.
  EXPECT_EQ(count, 4 + 23 + 1);
  EXPECT_STREQ(names[0], "rs6000:6000");
  EXPECT_STREQ(names[4], "powerpc:common");
  EXPECT_STREQ(names[5], "powerpc:common64");
  EXPECT_EQ(vle_position, 4 + 19);  // the twentieth of its family
  EXPECT_STREQ(names[26], "powerpc:601");  // after the records it was added to
  EXPECT_STREQ(names[27], "plugin");
  free(names);

  int words32 = 0, words64 = 0;
  // This walk follows next from the default record and meets 13 + 9 = 22 records of these word
  // sizes, one fewer than the 23 listed for the family.
  for (const zem_machine_record *r = zem_find_arch_record(ZEM_ARCH_POWERPC, 0); r; r = r->next) {
    words32 += r->bits_per_word == 32;
    words64 += r->bits_per_word == 64;
    EXPECT_EQ(r->section_alignment_power, 3u);
  }
  EXPECT_EQ(words32, 13);
  EXPECT_EQ(words64, 9);
}

TEST(ZemArchures, CompatibilityTests) {
  const zem_machine_record *common = zem_find_arch_record(ZEM_ARCH_POWERPC, 0);
  const zem_machine_record *common64 = zem_find_arch_record(ZEM_ARCH_POWERPC, ZEM_MACH_PPC_COMMON64);
  const zem_machine_record *vle = zem_find_arch_record(ZEM_ARCH_POWERPC, ZEM_MACH_PPC_VLE);
  const zem_machine_record *p603 = zem_find_arch_by_string("powerpc:603");
  const zem_machine_record *rs = zem_find_arch_record(ZEM_ARCH_RS6000, 0);
  const zem_machine_record *rs1 = zem_find_arch_by_string("rs6000:rs1");
  const zem_machine_record *p601 = zem_find_arch_record(ZEM_ARCH_POWERPC, 601);
  const zem_machine_record *p620 = zem_find_arch_record(ZEM_ARCH_POWERPC, 620);
  ASSERT_NE(p601, nullptr);

  EXPECT_EQ(_zem_generic_arch_compatible(common, common64), nullptr);
  EXPECT_EQ(common->compatible(common, common64), nullptr);
  EXPECT_EQ(common->compatible(common, p603), p603);  // the higher machine number
  EXPECT_EQ(common->compatible(common, vle), vle);
  EXPECT_EQ(vle->compatible(vle, common), vle);
  EXPECT_EQ(vle->compatible(vle, common64), nullptr);
  // Of the two POWER records tried, the default one joins PowerPC, with the PowerPC record as the
  // result in either order; rs1 is refused in either order.
  EXPECT_EQ(common->compatible(common, rs), common);
  EXPECT_EQ(common->compatible(common, rs1), nullptr);
  EXPECT_EQ(rs->compatible(rs, common), common);
  EXPECT_EQ(rs1->compatible(rs1, common), nullptr);
  EXPECT_EQ(rs->compatible(rs, rs1), rs1);  // 6000 against 6001: the higher
  EXPECT_EQ(rs1->compatible(rs1, rs), rs1);
  // The 601 joins 32-bit PowerPC and POWER records, not 64-bit ones.
  struct Pair {
    const zem_machine_record *a, *b, *result;
  };
  // The 601 wins over the default POWER record in both orders, but yields to the higher 603 and to
  // VLE.
  for (const Pair &p : {Pair{common, p601, p601}, Pair{p601, p603, p603}, Pair{p601, rs, p601},
                        Pair{rs, p601, p601}, Pair{rs1, p601, nullptr}, Pair{p601, p620, nullptr},
                        Pair{p601, vle, vle}})
    EXPECT_EQ(p.a->compatible(p.a, p.b), p.result) << p.a->printable_name << " " << p.b->printable_name;
}

TEST(ZemArchures, HandleCompatibility) {
  std::unique_ptr<zem_file, zemtest::HandleCloser> raw(_zem_new_handle());
  std::unique_ptr<zem_file, zemtest::HandleCloser> ppc(_zem_new_handle());
  raw->target = &zem_binary_target;
  ppc->target = &zem_elf32_powerpc_target;
  EXPECT_STREQ(zem_arch_display_name(raw.get()), "unknown");
  ASSERT_TRUE(zem_elf32_powerpc_target.set_architecture(ppc.get(), ZEM_ARCH_POWERPC, 0));
  EXPECT_EQ(zem_architecture_of(ppc.get()), ZEM_ARCH_POWERPC);
  EXPECT_EQ(zem_machine_of(ppc.get()), ZEM_MACH_PPC_COMMON);
  EXPECT_EQ(zem_bits_per_address_of(ppc.get()), 32u);

  // A raw binary input goes with anything, even without accepting unknowns.
  EXPECT_EQ(zem_compatible_arch_record(raw.get(), ppc.get(), false), ppc->machine);
  // The same handle under another target, still with no machine set, is refused: the exception
  // hangs on the binary target, not on the unknown machine.
  raw->target = &zem_srec_target;
  EXPECT_EQ(zem_compatible_arch_record(raw.get(), ppc.get(), false), nullptr);
  EXPECT_EQ(zem_compatible_arch_record(ppc.get(), raw.get(), true), ppc->machine);

  // Clears any earlier error, so that the check below sees the one set by the failing call.
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_FALSE(_zem_generic_set_arch_and_machine(ppc.get(), ZEM_ARCH_RS6000, 1));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
  // A refused setting does not keep the PowerPC record from before: the handle falls back to the
  // unknown one.
  EXPECT_EQ(zem_arch_record_of(ppc.get()), &zem_unknown_arch);
}

TEST(ZemArchures, FillPatternIsZeros) {
  // The caller owns the buffer and releases it with free; the loop reads just the 16 bytes asked
  // for.
  uint8_t *fill = zem_unknown_arch.fill_pattern(16, true, true);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(fill[i], 0);
  free(fill);
}

}  // namespace
