// Parsing the inputs' `.eh_frame` sections on worker threads while the main
// thread lays the output out.
//
// The parse of a section reads its bytes and relocations, both as they are
// in the input file, and a few settings of the link: nothing that layout
// changes. Workers parse every section of the output's `.eh_frame` ahead,
// each through a descriptor of its own, and keep the result. When the
// discard pass comes to a section it takes that result only when the
// section, its relocations and the settings are still those the worker
// parsed; otherwise (and when the worker gave up, met a malformed section,
// or had not started yet) it parses serially, so that messages and output
// are those of the serial link.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "support/work_pool.h"
#include "zem/elflink/elf-eh-frame.h"

struct elf_input_source;
struct zem_elf_reloc_record;

// What the discard pass gets for a section.
struct elf_eh_frame_parsed_ahead {
  bool taken = false;             // false: parse serially
  bool terminator_only = false;   // nothing to parse: a lone zero terminator
  std::unique_ptr<elf_eh_frame_section_info> info;
};

class elf_eh_frame_parse_ahead {
 public:
  struct candidate;
  explicit elf_eh_frame_parse_ahead(work_pool &pool, std::vector<candidate> sections);
  ~elf_eh_frame_parse_ahead();
  elf_eh_frame_parse_ahead(const elf_eh_frame_parse_ahead &) = delete;
  elf_eh_frame_parse_ahead &operator=(const elf_eh_frame_parse_ahead &) = delete;

  // The parse of `section` made ahead, when made from the same settings
  // (`env`, its relocations sorted as the serial parse sorts them) and the
  // same section; a section not started yet is left to the caller. Each
  // section is taken at most once.
  elf_eh_frame_parsed_ahead take(const zem_section_record *section, const elf_eh_parse_env &env);

 private:
  struct task;
  void run(task &t);

  std::vector<std::unique_ptr<task>> tasks_;
  std::unordered_map<const zem_section_record *, task *> by_section_;
  std::atomic<std::size_t> next_{0};
  // Last: its end waits for the workers' last calls into this object.
  task_group workers_;
};

// Starts parsing ahead the `.eh_frame` sections that the discard pass will
// edit, when the link has workers and the sections can be read by them.
void elf_start_eh_frame_parse_ahead(zem_file *output, zem_link_params *params);
// Ends parsing ahead, once the discard pass has taken what it needs.
void elf_end_eh_frame_parse_ahead(zem_link_params *params);

// The pool that parses ahead: the shared pool unless a test chose one.
void elf_use_eh_frame_pool_for_testing(work_pool *pool);
