/*
 * Fills merge records with section bytes on the pool's workers, for those sections a plain file
 * read can serve. Constructing elf_merge_reads selects the reads and opens the sources, and run()
 * then performs them and sets each read's done flag. Reads it passes over or that fail keep done
 * false, which tells the caller to fetch the bytes another way.
 */
#include "zem/elflink/elflink-merge-read-ahead.h"

#include <memory>

#include "support/work_pool.h"
#include "zem/core/compress.h"
#include "zem/core/file.h"
#include "zem/core/generic_slots.h"
#include "zem/core/merge.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"
#include "zem/elflink/elflink-relocate-ahead.h"

namespace {

// A section whose bytes the serial read takes straight from the input file.
bool plain_file_bytes(const zem_file *input, const zem_section_record *s) {
  // Compressed, in-memory, constructor and plugin sections are refused, as is a target with its
  // own section reader: their bytes may differ from those at the file position.
  return s->compress_status == ZEM_COMPRESS_NONE && (input->file_flags & ZEM_F_PLUGIN) == 0 &&
         (s->flags & (ZEM_SEC_CONSTRUCTOR | ZEM_SEC_IN_MEMORY | ZEM_SEC_HAS_CONTENTS)) ==
             ZEM_SEC_HAS_CONTENTS &&
         input->target->read_section_bytes == _zem_generic_read_section_bytes;
}

}  // namespace

struct elf_merge_reads::worker_read {
  elf_merge_read *read;
  std::shared_ptr<const elf_input_source> source;
};

elf_merge_reads::elf_merge_reads(std::vector<elf_merge_read> &reads) {
  std::size_t spare = elf_spare_descriptor_count();
  zem_file *input = nullptr;
  std::shared_ptr<const elf_input_source> source;
  for (elf_merge_read &r : reads) {
    if (r.record == nullptr || r.done || !plain_file_bytes(r.input, r.section)) continue;
    // Consecutive reads of one input share a source, so the list should keep each input's sections
    // together.
    if (r.input != input) {
      input = r.input;
      source = elf_open_spare_input_source(input, spare);
    }
    if (source != nullptr) work_.push_back({&r, source});
  }
}

elf_merge_reads::~elf_merge_reads() = default;

void elf_merge_reads::run(work_pool &pool) {
  run_each(pool, work_.size(), [this](std::size_t i) {
    worker_read &w = work_[i];
    const zem_section_record *s = w.read->section;
    w.read->done = w.source->read(w.read->record->contents, s->size,
                                  static_cast<uint64_t>(s->file_position));
    // Dropping the reference here lets a source go once its last read is finished, instead of when
    // the whole batch ends. It also means run() can be called only once.
    w.source.reset();
  });
}

void elf_read_merge_contents_ahead(std::vector<elf_merge_read> &reads) {
  work_pool &pool = work_pool::shared();
  if (pool.workers() == 0) return;
  elf_merge_reads(reads).run(pool);
}
