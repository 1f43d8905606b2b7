// Merging the large groups of mergeable sections on workers while the main
// thread maps the input sections.
//
// Which sections merge together depends on their output sections, known
// only once they are mapped; but the sections of one name and one kind of
// merge nearly always go to one place. So before mapping, the sections that
// would merge are grouped by name as well, and each group large enough for
// the workers has its records made, its bytes read and its items merged on
// them: the merging pass's first step, which leaves the section records
// alone. Collection after mapping takes the records made ahead of sections
// that have not changed since, and a group merged ahead when the group it
// makes has the very same records in the same order; every other group it
// merges itself, so that the result is always that of the serial pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "support/work_pool.h"
#include "zem/core/merge.h"
#include "zem/elflink/elflink-merge-read-ahead.h"

struct zem_elf_link_table;

class elf_merge_ahead {
 public:
  // A section as it was when its record was made.
  struct section_state {
    uint32_t size;
    uint32_t flags;
    uint32_t entry_size;
    uint32_t alignment_power;
    bool operator==(const section_state &) const = default;
  };
  struct group {
    std::vector<zem_merge_section *> sections;
    bool merged = false;  // the first step ran to its end
    zem_merge_group merging{};
  };

  // Reads the bytes of `reads` and merges `groups` (of their records) on
  // the pool's workers; `states` are those of the reads' sections.
  elf_merge_ahead(work_pool &pool, std::vector<elf_merge_read> reads,
                  std::vector<section_state> states, std::vector<group> groups);
  ~elf_merge_ahead();
  elf_merge_ahead(const elf_merge_ahead &) = delete;
  elf_merge_ahead &operator=(const elf_merge_ahead &) = delete;

  // Returns once the workers are done.
  void wait() { running_.wait(); }
  // The record made ahead for `section`, when the section has not changed.
  const elf_merge_read *made_for(const zem_section_record *section) const;
  // Gives each group of the list that has the same records as a group
  // merged ahead that group's items; forgets the items of the others.
  void hand_over(zem_merge_group *groups);

 private:
  void run();
  void forget_unused();

  work_pool &pool_;
  std::vector<elf_merge_read> reads_;
  std::vector<section_state> states_;
  std::vector<group> groups_;
  std::unordered_map<const zem_section_record *, std::size_t> read_of_;
  std::unordered_map<const zem_merge_section *, std::size_t> group_led_by_;
  elf_merge_reads workers_reads_;
  // Last: its end waits for the workers.
  task_group running_;
};

// The section's state as the merge depends on it.
elf_merge_ahead::section_state elf_merge_state_of(const zem_section_record *section);
// Takes the merge begun ahead out of the table (null: none), its workers done.
std::unique_ptr<elf_merge_ahead> elf_take_merge_ahead(zem_elf_link_table *table);
// Drops a merge begun ahead that collection never took.
void elf_end_merge_ahead(zem_elf_link_table *table);
