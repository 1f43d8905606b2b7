// The library's accessors of values kept in a handle's ELF data: small-data
// limit and base, address sign extension, alternative machine codes.
#include <gtest/gtest.h>

#include <memory>

#include "ppc_fixtures.h"
#include "zem/elf/elf-private-values.h"
#include "zem/elf/elf.h"
#include "zem_fixtures.h"

namespace {

// Writes values through the library's setters and checks them through the matching getters and the
// fields of the ELF data itself. Three tests pair an ELF handle from ppctest::memory_file with a
// plain one from zemtest::memory_output, on which the same calls must keep nothing or report
// failure. The two others use no open handle: one expects the process to exit, the other reads the
// warnings captured from stderr.
TEST(ElfPrivateValues, SmallDataLimitAndBaseLiveInElfObjectsOnly) {
  ppctest::Handle elf = ppctest::memory_file("limits.o");
  ASSERT_NE(elf, nullptr);
  zem_set_small_data_size(elf.get(), 12);
  _zem_set_gp_value(elf.get(), 0x10008000);
  EXPECT_EQ(zem_small_data_size_of(elf.get()), 12u);
  EXPECT_EQ(zem_elf_data(elf.get())->gp_size, 12u);
  EXPECT_EQ(zem_gp_value_of(elf.get()), 0x10008000u);

  // A handle of another format keeps nothing and reads 0.
  std::unique_ptr<zem_file, zemtest::HandleCloser> plain(zemtest::memory_output());
  ASSERT_NE(plain, nullptr);
  zem_set_small_data_size(plain.get(), 12);
  _zem_set_gp_value(plain.get(), 4);
  EXPECT_EQ(zem_small_data_size_of(plain.get()), 0u);
  EXPECT_EQ(zem_gp_value_of(plain.get()), 0u);
  EXPECT_EQ(zem_small_data_size_of(nullptr), 0u);
}

TEST(ElfPrivateValuesDeathTest, SettingGpOfNoHandleAborts) {
  // The statement runs in a child process, so its exit with status 1 does not end the test run.
  // The pattern accepts whatever line number the message carries.
  EXPECT_EXIT(_zem_set_gp_value(nullptr, 1), testing::ExitedWithCode(1),
              "internal error, aborting at zem/zem:[0-9]+ in _zem_set_gp_value");
}

TEST(ElfPrivateValues, SignExtensionByFormat) {
  ppctest::Handle elf = ppctest::memory_file("sign.o");
  ASSERT_NE(elf, nullptr);
  EXPECT_EQ(zem_sign_extends_addresses(elf.get()), 0);  // PowerPC widens with zeros
  std::unique_ptr<zem_file, zemtest::HandleCloser> plain(zemtest::memory_output());
  ASSERT_NE(plain, nullptr);
  // Clearing the error first proves that the wrong-format error comes from the call below and not
  // from earlier work.
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(zem_sign_extends_addresses(plain.get()), -1);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
}

TEST(ElfPrivateValues, AlternativeMachineCodesAreStoredInTheHeader) {
  ppctest::Handle elf = ppctest::memory_file("machine.o");
  ASSERT_NE(elf, nullptr);
  const struct {
    int alternative;
    bool stored;
    uint16_t machine;
  } cases[] = {{1, true, 0x9025}, {2, true, 17}, {0, true, 20}, {3, false, 20}};
  // The rows share one handle, so their order counts: 0 puts back 20 after 1 and 2 have changed
  // it, and the refused 3 must leave that 20 in place.
  for (const auto &c : cases) {
    EXPECT_EQ(zem_use_alternative_machine_code(elf.get(), c.alternative), c.stored)
        << c.alternative;
    EXPECT_EQ(zem_elf_data(elf.get())->file_header.e_machine, c.machine) << c.alternative;
  }
  std::unique_ptr<zem_file, zemtest::HandleCloser> plain(zemtest::memory_output());
  EXPECT_FALSE(zem_use_alternative_machine_code(plain.get(), 0));
}

TEST(ElfPrivateValues, DeprecationWarnsOncePerCaller) {
  static const char first[] = "first_caller";
  static const char second[] = "second_caller";
  testing::internal::CaptureStderr();
  // The first two calls differ only in their line, 10 and 11, so the missing second warning shows
  // that the caller decides, not the place of the call.
  _zem_warn_deprecated("zem_old_call", "zem/old.cc", 10, first);
  _zem_warn_deprecated("zem_old_call", "zem/old.cc", 11, first);
  _zem_warn_deprecated("zem_other_call", "zem/old.cc", 12, second);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Deprecated zem_old_call called at zem/old.cc line 10 in first_caller\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("line 11"), std::string::npos) << err;
}

}  // namespace
