// Reading the bytes of the mergeable input sections on worker threads.
//
// Every mergeable section's bytes are copied into its merge record before
// the merge (a C++ link has a `.debug_str` of its own in every object):
// many reads, each into fresh memory. The main thread makes the records in
// the serial order; workers then read, through descriptors of their own,
// the sections whose bytes lie plainly in an input file the cache holds
// open; the main thread reads the others itself, and redoes any read a
// worker could not finish, so that errors are those of the serial link.
#pragma once

#include <vector>

class work_pool;
struct zem_file;
struct zem_section_record;
struct zem_merge_section;

struct elf_merge_read {
  zem_file *input;
  zem_section_record *section;
  zem_merge_section *record;  // null: the section stays unmerged
  bool failed;                // no record for want of memory
  bool done;                  // the record holds the section's bytes
};

// The reads that workers can make, through descriptors opened (on the
// thread that owns the I/O layer's cache) when made; run on any thread,
// each read marks its record done.
class elf_merge_reads {
 public:
  explicit elf_merge_reads(std::vector<elf_merge_read> &reads);
  elf_merge_reads(const elf_merge_reads &) = delete;
  elf_merge_reads &operator=(const elf_merge_reads &) = delete;
  ~elf_merge_reads();
  void run(work_pool &pool);

 private:
  struct worker_read;
  std::vector<worker_read> work_;
};

// Reads the bytes of the records that workers can read, marking them done.
void elf_read_merge_contents_ahead(std::vector<elf_merge_read> &reads);
