// Reading mergeable sections' bytes on workers: what they read is what the
// serial read gives, and sections whose bytes are not plainly in the file
// are left to the serial read.
#include <cstring>
#include <vector>

#include "elflink_fixtures.h"
#include "support/work_pool.h"
#include "zem/core/compress.h"
#include "zem/core/merge.h"
#include "zem/elflink/elflink-merge-read-ahead.h"

namespace elflinktest {
namespace {

using ElfMergeReadAheadTest = ElfLinkTest;

TEST_F(ElfMergeReadAheadTest, WorkersReadWhatTheSerialReadGives) {
  if (work_pool::shared().workers() == 0) GTEST_SKIP() << "no workers to read ahead";
  std::vector<elf_merge_read> reads;
  for (int i = 0; i < 3; ++i) {
    zem_file *f = object("in" + std::to_string(i) + ".s",
                         "  .text\n  nop\n"
                         "  .section .rodata.str1.1,\"aMS\",@progbits,1\n"
                         "  .asciz \"first " + std::to_string(i) + "\"\n  .asciz \"second\"\n"
                         "  .section .rodata.cst4,\"aM\",@progbits,4\n  .long 7, " +
                             std::to_string(i) + "\n");
    ASSERT_NE(f, nullptr);
    for (zem_section_record *s = f->first_section; s != nullptr; s = s->next) {
      if ((s->flags & ZEM_SEC_MERGE) == 0) continue;
      elf_merge_read &r = reads.emplace_back(elf_merge_read{f, s, nullptr, false, false});
      r.record = _zem_new_merge_record(f, s, &r.failed);
      ASSERT_NE(r.record, nullptr);
    }
  }
  ASSERT_EQ(reads.size(), 6u);
  // Bytes kept in memory are the serial read's to copy.
  zem_section_record *kept = reads[2].section;
  static uint8_t held[8] = {0, 0, 0, 7, 0, 0, 0, 1};
  kept->contents = held;
  kept->flags |= ZEM_SEC_IN_MEMORY;

  elf_read_merge_contents_ahead(reads);
  for (const elf_merge_read &r : reads) {
    SCOPED_TRACE(r.section->name);
    if (r.section == kept) {
      EXPECT_FALSE(r.done);
      continue;
    }
    ASSERT_TRUE(r.done);
    std::vector<uint8_t> serial(r.section->size);
    uint8_t *into = serial.data();
    ASSERT_TRUE(zem_get_full_section_contents(r.input, r.section, &into));
    EXPECT_EQ(std::memcmp(r.record->contents, serial.data(), serial.size()), 0);
  }
}

}  // namespace
}  // namespace elflinktest
