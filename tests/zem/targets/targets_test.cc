/*
 * Checks the table of target records and the functions that search it: listing, lookup by name or
 * configuration, default selection and a few calls made through the records' own function
 * pointers. Expected records are compared by address, so a lookup has to return the listed record
 * itself and not an equal copy. The tests share process-wide state, namely the last error, the
 * default target and the VOKTARGET variable. They therefore reset the error before relying on it,
 * guard the variable, and put the default back to elf32-powerpc after changing it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zem/targets/target_list.h"
#include "zem_fixtures.h"

namespace {

TEST(ZemTargets, ListNamesTheThirteenRecordsInOrder) {
  const char **names = zem_list_target_names();
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got;
  for (const char **n = names; *n != nullptr; ++n) got.emplace_back(*n);
  // Only the array is released, not the strings it points to; the names were copied into `got`
  // beforehand, so the comparison below doesn't touch freed memory. Comparing whole vectors checks
  // the count as well as the order.
  free(names);
  const std::vector<std::string> expected = {
      "elf32-powerpc", "aixcoff-rs6000", "elf32-powerpcle", "ppcboot", "elf32-little",
      "elf32-big",     "plugin",         "srec",            "symbolsrec", "verilog",
      "tekhex",        "binary",         "ihex"};
  EXPECT_EQ(got, expected);
}

TEST(ZemTargets, RecordConstants) {
  const zem_target_record &be = zem_elf32_powerpc_target;
  const zem_target_record &le = zem_elf32_powerpcle_target;
  EXPECT_EQ(be.flavour, ZEM_FLAVOUR_ELF);
  EXPECT_EQ(be.object_flags, 0xEC1FFu);
  EXPECT_EQ(be.section_flags, 0x3C1A13Fu);
  EXPECT_EQ(be.opposite_endian_target, &le);
  EXPECT_EQ(le.opposite_endian_target, &be);
  EXPECT_EQ(zem_elf32_big_target.opposite_endian_target, &zem_elf32_little_target);
  EXPECT_EQ(zem_aixcoff_rs6000_target.opposite_endian_target, nullptr);
  EXPECT_EQ(zem_plugin_target.match_priority, 255);
  EXPECT_EQ(zem_binary_target.match_priority, 255);
  EXPECT_EQ(zem_elf32_little_target.match_priority, 2);
  EXPECT_EQ(zem_ppcboot_target.archive_pad_char, ' ');
  EXPECT_EQ(zem_ppcboot_target.archive_max_name_length, 16);

  // The accessors follow the byte orders; "none" reads big-endian.
  const uint8_t bytes[] = {1, 2, 3, 4};
  EXPECT_EQ(be.read_data_u32(bytes), 0x01020304u);
  EXPECT_EQ(le.read_data_u32(bytes), 0x04030201u);
  EXPECT_EQ(zem_srec_target.read_data_u32(bytes), 0x01020304u);
  EXPECT_EQ(zem_ppcboot_target.read_data_u16(bytes), 0x0102u);
  // Header and data accessors can differ within one record: bytes 1, 2 read as 0x0102 through the
  // data accessor above but as 0x0201 here.
  EXPECT_EQ(zem_ppcboot_target.read_header_u16(bytes), 0x0201u);

  // No slot of a listed record is null.
  for (unsigned i = 0; zem_target_list[i] != nullptr; ++i) {
    // The walk treats the record from `read_data_u64` up to, but not including,
    // `opposite_endian_target` as a run of function pointers. A field of another kind or size
    // placed between those two would be misread as a slot. The end is excluded because that
    // pointer may be null, as it is for aixcoff-rs6000.
    const auto *first = reinterpret_cast<const char *>(&zem_target_list[i]->read_data_u64);
    const auto *last = reinterpret_cast<const char *>(&zem_target_list[i]->opposite_endian_target);
    for (const char *p = first; p < last; p += sizeof(void (*)())) {
      void (*slot)();
      // Copying the bytes reads the slot without accessing it through a pointer of the wrong
      // function type.
      memcpy(&slot, p, sizeof slot);
      EXPECT_NE(slot, nullptr) << zem_target_list[i]->name << " slot at " << (p - first);
    }
  }
}

// A name may be a record's own name or a configuration triplet, and several triplets can lead to
// one record, as both AIX versions do. Matching is case-sensitive: "elf32-big" is found,
// "ELF32-BIG" is not.
TEST(ZemTargets, LookupByNameAndConfiguration) {
  const struct {
    const char *name;
    const zem_target_record *expected;
  } cases[] = {
      {"elf32-big", &zem_elf32_big_target},
      {"ihex", &zem_ihex_target},
      {"powerpc-ibm-aix5.1", &zem_aixcoff_rs6000_target},
      {"powerpc-ibm-aix7.2", &zem_aixcoff_rs6000_target},
      {"rs6000-ibm-aix", &zem_aixcoff_rs6000_target},
      {"powerpc-unknown-eabivle", &zem_elf32_powerpc_target},
      {"powerpc-unknown-linux-gnu", &zem_elf32_powerpc_target},
      {"powerpc-unknown-freebsd13", &zem_elf32_powerpc_target},
      {"powerpcle-wrs-vxworks", &zem_elf32_powerpcle_target},
      {"powerpcle-unknown-linux-gnu", &zem_elf32_powerpcle_target},
      {"powerpcle-qnx-nto", &zem_elf32_powerpcle_target},
      {"powerpc-qnx-nto", &zem_elf32_powerpc_target},
      {"i386-pc-linux", nullptr},
      {"ELF32-BIG", nullptr},
  };
  for (const auto &c : cases) {
    // Cleared for each case, since the last two both fail: without this, the error left by
    // "i386-pc-linux" would satisfy the check for "ELF32-BIG".
    zem_set_error(ZEM_ERR_NONE);
    EXPECT_EQ(zem_lookup_target(c.name), c.expected) << c.name;
    if (c.expected == nullptr) {
      EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_TARGET);
    }
  }
}

TEST(ZemTargets, ResolveDefaultEnvironmentAndName) {
  std::unique_ptr<zem_file, zemtest::HandleCloser> handle(_zem_new_handle());
  {
    zemtest::EnvGuard env("VOKTARGET", nullptr);
    EXPECT_EQ(zem_resolve_target(nullptr, handle.get()), &zem_elf32_powerpc_target);
    EXPECT_TRUE(handle->target_defaulted);
    // Cleared by hand so that the next check shows "default" setting the flag itself, rather than
    // finding it left over from the null name.
    handle->target_defaulted = 0;
    EXPECT_EQ(zem_resolve_target("default", handle.get()), &zem_elf32_powerpc_target);
    EXPECT_TRUE(handle->target_defaulted);
  }
  {
    zemtest::EnvGuard env("VOKTARGET", "srec");
    EXPECT_EQ(zem_resolve_target(nullptr, handle.get()), &zem_srec_target);
    EXPECT_EQ(handle->target, &zem_srec_target);
    // The flag was still set from the block above, so this shows that resolving through the
    // environment clears it.
    EXPECT_FALSE(handle->target_defaulted);
    // A named target wins over the environment.
    EXPECT_EQ(zem_resolve_target("ihex", handle.get()), &zem_ihex_target);
    // A failed lookup leaves the handle's target alone.
    EXPECT_EQ(zem_resolve_target("nonesuch", handle.get()), nullptr);
    // Still ihex from the successful lookup just before, not srec from the environment.
    EXPECT_EQ(handle->target, &zem_ihex_target);
    EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_TARGET);
  }
}

TEST(ZemTargets, SelectDefaultTarget) {
  EXPECT_TRUE(zem_select_default_target("elf32-powerpc"));
  EXPECT_TRUE(zem_select_default_target("powerpcle-unknown-eabi"));
  EXPECT_EQ(zem_default_target(), &zem_elf32_powerpcle_target);
  // A null handle is accepted here; only the returned record matters.
  EXPECT_EQ(zem_resolve_target("default", nullptr), &zem_elf32_powerpcle_target);
  EXPECT_FALSE(zem_select_default_target("nonesuch"));
  // A failed selection keeps the earlier default, here the little-endian record chosen by the
  // triplet.
  EXPECT_EQ(zem_default_target(), &zem_elf32_powerpcle_target);
  // Restores the process-wide default, which ResolveDefaultEnvironmentAndName expects to be
  // elf32-powerpc when it runs in the same process.
  EXPECT_TRUE(zem_select_default_target("elf32-powerpc"));
  EXPECT_EQ(zem_default_target(), &zem_elf32_powerpc_target);
}

TEST(ZemTargets, FindFirstAndTraits) {
  const zem_target_record *xcoff = zem_find_first_target(
      [](const zem_target_record *r, void *) { return r->flavour == ZEM_FLAVOUR_XCOFF; }, nullptr);
  EXPECT_EQ(xcoff, &zem_aixcoff_rs6000_target);

  bool big = false;
  // Starts as a non-zero character so that the zero expected below must have been written by the
  // call.
  char leading = 'x';
  const char *arch = nullptr;
  EXPECT_EQ(zem_find_target_traits("elf32-powerpcle", nullptr, &big, &leading, &arch),
            &zem_elf32_powerpcle_target);
  EXPECT_FALSE(big);
  EXPECT_EQ(leading, 0);
  EXPECT_EQ(arch, nullptr);  // "powerpcle" names no architecture record
  EXPECT_EQ(zem_find_target_traits("aixcoff-rs6000", nullptr, &big, nullptr, &arch),
            &zem_aixcoff_rs6000_target);
  EXPECT_TRUE(big);
  EXPECT_EQ(arch, nullptr);
  // Each result pointer may be null on its own; the caller then simply doesn't receive that trait.
  EXPECT_EQ(zem_find_target_traits("plugin", nullptr, nullptr, nullptr, &arch), &zem_plugin_target);
  EXPECT_EQ(arch, nullptr);
}

TEST(ZemTargets, FlavourNames) {
  EXPECT_STREQ(zem_flavour_name(0), "unknown file format");
  EXPECT_STREQ(zem_flavour_name(5), "ELF");
  EXPECT_STREQ(zem_flavour_name(23), "SYM");
  // 23 is the last value with a name, and 24 ends the process with status 1. The check runs in a
  // child process and matches "zem/targets" against its error output.
  EXPECT_EXIT(zem_flavour_name(24), testing::ExitedWithCode(1), "zem/targets");
}

TEST(ZemTargets, GenericLocalLabelsAndFillers) {
  std::unique_ptr<zem_file, zemtest::HandleCloser> handle(_zem_new_handle());
  handle->target = &zem_srec_target;
  EXPECT_TRUE(zem_srec_target.is_local_label(handle.get(), ".L1"));
  EXPECT_FALSE(zem_srec_target.is_local_label(handle.get(), "L1"));
  zem_set_error(ZEM_ERR_NONE);
  // The call goes through the ihex record although the handle's target is srec. The same label
  // that srec accepts is refused here, with an error set as well as false returned.
  EXPECT_FALSE(zem_ihex_target.is_local_label(handle.get(), ".L1"));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  EXPECT_EQ(zem_ihex_target.symbol_table_size(handle.get()), 0);
  EXPECT_EQ(zem_verilog_target.symbol_table_size(handle.get()), -1);
  // Room for one pointer is reported even though the section is null.
  EXPECT_EQ(zem_srec_target.section_relocs_size(handle.get(), nullptr),
            static_cast<int64_t>(sizeof(void *)));
  EXPECT_EXIT(zem_srec_target.read_section_window(handle.get(), nullptr, nullptr, 0, 0),
              testing::ExitedWithCode(1), "zem/libzem");
}

}  // namespace
