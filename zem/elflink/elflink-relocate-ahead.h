// Relocating the input sections of a final link on worker threads.
//
// Most of a final link's time goes into reading, relocating and writing the
// input sections, loaded or not (`.text`, `.data`, `.debug_info`, ...), and
// their relocation mostly reads link state that is final by the time the
// inputs are written. The main thread settles a section's references into
// discarded sections as it always does (reading its relocations for that
// only when the input has any such reference at all) and hands the rest
// (reading the section, the backend's relocation, the write into the
// output) to a worker, which writes with its own descriptors at the
// section's place in the output: no other write reaches that place. The
// worker works tentatively: any effect beyond its own buffers (a message,
// the error state, shared I/O, a GOT word or dynamic relocation that the
// backend makes on first use) gives the work up, and the main thread
// redoes the section in order before anything it reports itself, so
// messages, failures and bytes are those of the serial link whatever the
// number of workers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/work_pool.h"
#include "zem/core/errors.h"
#include "zem/core/link_params.h"
#include "zem/elflink/elflink.h"
#include "zem/elflink/elflink-reloc-tables-ahead.h"

class zem_file_view;

// An input's file as workers read it: its mapping, or else a descriptor of
// their own (the I/O layer's cache may close and reopen its streams
// meanwhile), and the offset where the input starts in it.
struct elf_input_source {
  std::shared_ptr<const zem_file_view> view;
  int descriptor = -1;
  uint64_t origin = 0;
  elf_input_source() = default;
  elf_input_source(const elf_input_source &) = delete;
  elf_input_source &operator=(const elf_input_source &) = delete;
  ~elf_input_source();
  // The `count` bytes at `offset` in the input; false on a short read.
  bool read(void *bytes, uint64_t count, uint64_t offset) const;
  // Those bytes where the mapping holds them; null without a mapping or
  // past its end.
  const uint8_t *window(uint64_t count, uint64_t offset) const;
};
// Null when the input is not a file the workers can read; with
// ZEM_CACHE_NO_OPEN in `flags`, also when the cache holds it closed.
std::shared_ptr<const elf_input_source> elf_open_input_source(zem_file *input, int flags = 0);
// How many inputs workers may hold a descriptor of at once besides the
// cache's streams: half of the room the cache has left, so that its own
// opens never lack one.
std::size_t elf_spare_descriptor_count();
// A source of a stream the cache holds open (opening one here could report
// a failure the serial link makes later, or never). A mapped input costs
// no descriptor; one read through a descriptor takes one of `spare`, and
// none is made once they are gone.
std::shared_ptr<const elf_input_source> elf_open_spare_input_source(zem_file *input,
                                                                    std::size_t &spare);
// The section's relocations in an array of the caller's (to free), read on
// a worker: copied from `cached` (the section's kept array as the main
// thread saw it) or read through `source`; gives the work up on anything
// the serial read would complain about.
zem_elf_reloc_record *elf_read_relocations_ahead(zem_file *input, zem_section_record *section,
                                                 const elf_input_source &source,
                                                 const zem_elf_reloc_record *cached);

// An input's local symbols and their sections as relocation saw them when
// the section was handed on: the final link's own arrays move on to later
// sections and inputs meanwhile.
struct elf_local_symbols_view {
  std::vector<zem_elf_raw_symbol> symbols;
  std::vector<zem_section_record *> sections;
  std::vector<int32_t> indices;
};

// Relocates and writes a section through the final link's serial code,
// from buffers of its own and the local symbols it was handed on with.
bool elf_relocate_and_write_section(elf_final_link_state *state, zem_file *input,
                                    zem_section_record *section, uint8_t *contents,
                                    zem_elf_reloc_record *relocations,
                                    elf_local_symbols_view &locals);
// The section's relocations in an array of the caller's (to free).
zem_elf_reloc_record *elf_load_private_relocs(zem_file *input, zem_section_record *section);

class elf_relocation_ahead {
 public:
  // Takes over the link's message handler and callbacks when the link can
  // relocate ahead (a pool with workers, a final link without kept
  // relocations, an output in a file); otherwise stays inactive.
  elf_relocation_ahead(zem_file *output, zem_link_params *params);
  ~elf_relocation_ahead();
  elf_relocation_ahead(const elf_relocation_ahead &) = delete;
  elf_relocation_ahead &operator=(const elf_relocation_ahead &) = delete;

  bool active() const { return output_descriptor_ >= 0; }
  void attach(elf_final_link_state *state) { state_ = state; }

  // Whether the section of an ordinary ELF input can be relocated ahead.
  bool takes(zem_file *input, zem_section_record *section) const;

  // Hands a section on, with its relocations when they are read already
  // (the worker reads them otherwise); false when waiting for room found
  // an earlier section failing.
  bool hand_on(zem_file *input, zem_section_record *section,
               std::shared_ptr<const elf_input_source> source, zem_elf_reloc_record *relocations,
               std::shared_ptr<elf_local_symbols_view> locals);

  // The inputs in the order the final link will come to them: the
  // relocation tables of the next few are read ahead.
  void expect_inputs(std::vector<zem_file *> order);
  // The tables of `input` read ahead; null when there are none.
  std::shared_ptr<elf_reloc_tables_ahead> tables_of(const zem_file *input) const;
  // The kept member of the discarded copy `section` of an input read
  // ahead, when a worker matched it (null: none matches).
  std::optional<zem_section_record *> kept_member(const zem_section_record *section) const;

  // Ends the input: asks for the tables of the inputs after it, and starts
  // the sections handed on and the tables asked for since the last start as
  // one piece of work once they are worth waking a worker for, or the
  // tables are needed soon.
  void end_input(const zem_file *input);

  // Waits for every section handed on and redoes, in order, those given up;
  // false (once and after) when a redo failed.
  bool settle();

  // The link's result after every section is settled: a failed redo fails
  // the link with its own error, as the serial link would have.
  bool finish(bool linked);

 private:
  struct task;
  struct batch;
  void submit();
  void read_tables_ahead(std::size_t position);
  bool collect_oldest();
  bool redo(task &t);
  bool relocate(task &t, uint8_t *contents);
  void run(const std::vector<task *> &tasks);
  friend struct elf_relocation_gate;
  bool before_report();

  zem_file *output_;
  zem_link_params *params_;
  elf_final_link_state *state_ = nullptr;
  work_pool *pool_ = nullptr;
  int output_descriptor_ = -1;
  bool dynamic_sections_made_ = false;
  const zem_link_report_ops *callbacks_ = nullptr;
  zem_link_report_ops gated_callbacks_{};
  zem_error_handler handler_ = nullptr;
  std::deque<std::unique_ptr<task>> tasks_;
  std::vector<task *> unsubmitted_;
  uint64_t unsubmitted_bytes_ = 0;
  uint64_t bytes_in_flight_ = 0;
  std::vector<zem_file *> expected_;
  std::unordered_map<const zem_file *, std::size_t> position_of_;  // in expected_
  std::size_t next_to_read_ = 0;  // the first expected input whose tables are not asked for
  // The tables of the inputs after the current one, by their positions.
  std::deque<std::pair<std::size_t, std::shared_ptr<elf_reloc_tables_ahead>>> tables_ahead_;
  std::vector<std::shared_ptr<elf_reloc_tables_ahead>> unsubmitted_tables_;
  std::size_t first_unsubmitted_table_ = 0;  // the position of unsubmitted_tables_'s first
  elf_noted_group_symbols noted_group_symbols_;
  // Collecting in order (settling, or redoing the oldest section): a report
  // then waits for no other section.
  bool settling_ = false;
  bool failed_ = false;
  zem_error_state failure_{};
  // Last: its end waits for the pool's last calls into this object.
  task_group workers_;
};

// The pool that relocates ahead: the shared pool unless a test chose one.
work_pool &elf_relocation_pool();
void elf_use_relocation_pool_for_testing(work_pool *pool);
// How the workers write relocated sections to the output: whole ranges or
// failure. A test may choose its own (null: the file's own writes).
using elf_output_write_fn = bool (*)(int descriptor, const uint8_t *bytes, uint64_t count,
                                     uint64_t at);
void elf_use_output_write_for_testing(elf_output_write_fn write);
