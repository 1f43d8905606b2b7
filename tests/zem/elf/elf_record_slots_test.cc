#include <gtest/gtest.h>

#include "zem/core/archive.h"
#include "zem/core/target.h"
#include "zem/elf/elf.h"
#include "zem/ppc/elf32-ppc.h"
#include "zem/targets/target_list.h"

namespace {

// Every ELF record reads archives too, and releasing one of its handles
// must free the ELF private data (debug-line state, section-name table)
// before the archive teardown, not only tear down archive state.
TEST(ElfRecordSlots, EveryElfRecordReleasesItsPrivateDataAndReadsArchives) {
  const zem_target_record *records[] = {
      &zem_elf32_powerpc_target,         &zem_elf32_powerpcle_target,
      &ppc_elf32_powerpc_vxworks_target, &ppc_elf32_powerpc_freebsd_target,
      &zem_elf32_little_target,          &zem_elf32_big_target,
  };
  for (const zem_target_record *r : records) {
    SCOPED_TRACE(r->name);
    EXPECT_EQ(r->release_format_data, &zem_elf_release_private_data);
    EXPECT_EQ(r->identify_archive, &_zem_generic_identify_archive);
    EXPECT_EQ(r->drop_cached_data, &_zem_free_cached_data);
  }
}

}  // namespace
