/*
 * Parses .eh_frame sections of the inputs on worker threads, so that the serial parse can pick up
 * finished results. The start function selects sections, records how the main thread saw each one
 * and hands them to a pool. An atomic stage lets either a worker or take() claim a section, never
 * both. take() gives out a result only if section, settings and relocations still match the
 * record; otherwise its result is empty and the serial parse does the work. Ending the parse drops
 * the object, whose destructor waits for the workers.
 */
#include "zem/elflink/elf-eh-frame-ahead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/tentative_work.h"
#include "zem/core/compress.h"
#include "zem/core/link_params.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/elflink/elflink-relocate-ahead.h"
#include "zem/elflink/elflink-sections.h"

namespace {

constexpr unsigned kCompactEhFrameHdr = 2;

work_pool *chosen_pool = nullptr;

// A task moves from waiting to claimed to done. One that take() claims stays claimed, and no
// worker touches it.
enum stage : uint8_t { kWaiting, kClaimed, kDone };

bool by_offset(const zem_elf_reloc_record &a, const zem_elf_reloc_record &b) {
  return a.r_offset < b.r_offset;
}

// Compares the settings that shape the parse. The relocations are part of the environment too, but
// take() checks those by itself.
bool same_settings(const elf_eh_parse_env &a, const elf_eh_parse_env &b) {
  return a.big_endian == b.big_endian && a.address_size == b.address_size && a.pic == b.pic &&
         a.relocatable == b.relocatable && a.can_make_relative == b.can_make_relative &&
         a.linker_made == b.linker_made;
}

// A section whose bytes the serial parse reads straight from the input file.
bool read_from_file(const zem_section_record *s) {
  // Asked twice: when a section is selected, and again in take(), because its contents may have
  // been loaded or its size changed in between.
  return s->size != 0 && s->size_before_relax == 0 && s->contents == nullptr &&
         s->compress_status == ZEM_COMPRESS_NONE && s->info_type == 0 &&
         (s->flags & (ZEM_SEC_CONSTRUCTOR | ZEM_SEC_IN_MEMORY | ZEM_SEC_LINKER_CREATED)) == 0 &&
         (s->flags & ZEM_SEC_HAS_CONTENTS) != 0;
}

}  // namespace

// A section as the main thread saw it when it was handed on, and the
// worker's parse of it.
struct elf_eh_frame_parse_ahead::candidate {
  zem_file *input;
  zem_section_record *section;
  // Shared by the sections of one input. Each task lets go of it after its parse, so the source
  // can close before the whole link is done.
  std::shared_ptr<const elf_input_source> source;
  const zem_elf_reloc_record *cached_relocs;
  elf_eh_parse_env env;
  uint32_t size;
  int64_t file_position;
  uint64_t reloc_records;  // in the converted array
};

struct elf_eh_frame_parse_ahead::task {
  candidate seen;
  std::atomic<uint8_t> stage{kWaiting};
  // Written by whoever claimed the task, read once it is done.
  bool parsed = false;
  bool terminator_only = false;
  std::unique_ptr<zem_elf_reloc_record, decltype(&free)> relocs{nullptr, free};  // sorted
  std::unique_ptr<elf_eh_frame_section_info> info;
};

elf_eh_frame_parse_ahead::elf_eh_frame_parse_ahead(work_pool &pool,
                                                   std::vector<candidate> sections) {
  tasks_.reserve(sections.size());
  by_section_.reserve(sections.size());
  for (candidate &c : sections) {
    // Tasks are held by pointer, so the addresses kept in by_section_ stay valid while the vector
    // grows.
    tasks_.push_back(std::make_unique<task>());
    tasks_.back()->seen = std::move(c);
    by_section_.emplace(tasks_.back()->seen.section, tasks_.back().get());
  }
  // The workers take the sections in input order, the order the discard
  // pass wants them in.
  auto take_turns = [this] {
    // The counter gives each worker a different index. Relaxed order is enough, since the stage
    // exchange decides who owns the task.
    for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < tasks_.size();) {
      task &t = *tasks_[i];
      uint8_t waiting = kWaiting;
      // Fails when take() was faster and the main thread is parsing this section itself.
      if (!t.stage.compare_exchange_strong(waiting, kClaimed)) continue;
      run(t);
      // The results are written before this store, and take() reads them only after seeing it.
      t.stage.store(kDone);
      t.stage.notify_all();
    }
  };
  // More helpers than sections would find nothing to do: 8 workers and 3 sections start 3.
  const std::size_t helpers = std::min<std::size_t>(pool.workers(), tasks_.size());
  for (std::size_t h = 0; h < helpers; ++h) pool.run(workers_, take_turns);
}

elf_eh_frame_parse_ahead::~elf_eh_frame_parse_ahead() {
  // Moving the counter to the end stops workers from starting another section; each finishes the
  // one it has. The wait is needed because they use this object's members.
  next_.store(tasks_.size());
  workers_.wait();
}

void elf_eh_frame_parse_ahead::run(task &t) {
  candidate &c = t.seen;
  // Giving up or running out of memory leaves parsed false, so the section falls back to the
  // serial parse instead of failing the link.
  try {
    tentative_work_scope tentatively;
    // A mapped input is parsed where it lies; only a descriptor's bytes
    // need a copy.
    std::unique_ptr<uint8_t[]> copy;
    const uint8_t *contents = c.source->window(c.size, static_cast<uint64_t>(c.file_position));
    if (contents == nullptr) {
      copy = std::make_unique_for_overwrite<uint8_t[]>(c.size);
      if (!c.source->read(copy.get(), c.size, static_cast<uint64_t>(c.file_position)))
        throw tentative_work_abandoned{};
      contents = copy.get();
    }
    if (c.reloc_records != 0) {
      t.relocs.reset(elf_read_relocations_ahead(c.input, c.section, *c.source, c.cached_relocs));
      // A stable sort keeps relocations at equal offsets in their file order, so the array can
      // match the caller's byte for byte in take().
      std::stable_sort(t.relocs.get(), t.relocs.get() + c.reloc_records, by_offset);
    }
    // A leading length word of zero ends the table, so with no relocations there are no entries to
    // parse.
    t.terminator_only = c.size >= 4 && c.reloc_records == 0 &&
                        elf_read_eh_value(contents, 4, false, c.env.big_endian) == 0;
    if (!t.terminator_only) {
      c.env.relocs = t.relocs.get();
      c.env.reloc_count = static_cast<uint32_t>(c.reloc_records);
      t.info = elf_parse_eh_frame_bytes(contents, c.size, c.env);
    }
    // A malformed section is reported by the serial parse.
    t.parsed = t.terminator_only || t.info != nullptr;
  } catch (const tentative_work_abandoned &) {
  } catch (const std::bad_alloc &) {
  }
  c.source.reset();
}

// Answers once per section, since the entry is erased on the first call. An empty result is the
// normal way of telling the caller to parse the section itself.
elf_eh_frame_parsed_ahead elf_eh_frame_parse_ahead::take(const zem_section_record *section,
                                                         const elf_eh_parse_env &env) {
  elf_eh_frame_parsed_ahead result;
  const auto found = by_section_.find(section);
  if (found == by_section_.end()) return result;
  task &t = *found->second;
  by_section_.erase(found);
  uint8_t waiting = kWaiting;
  // No worker has begun, so the section is claimed here to keep them off it, and the caller parses
  // it now instead of waiting.
  if (t.stage.compare_exchange_strong(waiting, kClaimed)) return result;
  // Blocks while a worker is still parsing and returns at once if it is done.
  t.stage.wait(kClaimed);
  const candidate &c = t.seen;
  // The parse is usable only if nothing it depended on has changed. The counts are compared first,
  // so the memcmp stays within both arrays.
  if (!t.parsed || !read_from_file(section) || section->size != c.size ||
      section->file_position != c.file_position || !same_settings(env, c.env) ||
      env.reloc_count != c.reloc_records ||
      (env.reloc_count != 0 &&
       std::memcmp(env.relocs, t.relocs.get(), env.reloc_count * sizeof *env.relocs) != 0))
    return result;
  result.taken = true;
  result.terminator_only = t.terminator_only;
  result.info = std::move(t.info);
  t.relocs.reset();
  return result;
}

// The pool is not owned and stays in use until another is set, so it must outlive the links that
// use it; null goes back to the shared pool.
void elf_use_eh_frame_pool_for_testing(work_pool *pool) { chosen_pool = pool; }

void elf_start_eh_frame_parse_ahead(zem_file *output, zem_link_params *params) {
  work_pool &pool = chosen_pool != nullptr ? *chosen_pool : work_pool::shared();
  // Without workers there would be nobody to run the tasks, so everything stays with the serial
  // parse.
  if (pool.workers() == 0 || params->traditional_format ||
      params->eh_frame_hdr_kind == kCompactEhFrameHdr)
    return;
  elf_eh_frame_hdr_state *state = elf_eh_state(params);
  zem_section_record *out = zem_find_section(output, ".eh_frame");
  // An earlier parse still held in the state is left running rather than replaced.
  if (state == nullptr || out == nullptr || state->parse_ahead != nullptr) return;
  std::size_t spare = elf_spare_descriptor_count();
  std::vector<elf_eh_frame_parse_ahead::candidate> sections;
  for (zem_file *input = params->input_files; input != nullptr;
       input = static_cast<zem_file *>(input->link_next_or_table)) {
    if (!zem_elf_is_elf_handle(input) || (input->file_flags & ZEM_F_PLUGIN) != 0) continue;
    std::shared_ptr<const elf_input_source> source;
    // Found by name rather than by a walk over every section of every input
    // (the discard pass's walk leaves sections placed there under other
    // names to the serial parse).
    for (zem_section_record *s = zem_find_section(input, ".eh_frame"); s != nullptr;
         s = zem_find_next_section_same_name(nullptr, s)) {
      const zem_elf_section_extra *extra = zem_elf_section_data(s);
      // Only sections bound for the output .eh_frame that have no edit data yet are worth parsing
      // ahead.
      if (s->output_section != out || !read_from_file(s) || extra == nullptr ||
          extra->edit_info != nullptr)
        continue;
      // The source is opened at the first suitable section and reused for the rest of the input.
      // If that fails, this input is left to the serial parse and the loop goes on to the next.
      if (source == nullptr && (source = elf_open_spare_input_source(input, spare)) == nullptr)
        break;
      const uint64_t reloc_records =
          (s->flags & ZEM_SEC_RELOC) != 0
              ? uint64_t{s->reloc_count} * zem_elf_layout_of(input)->relocs_per_external
              : 0;
      sections.push_back({input, s, source, extra->relocs, elf_eh_parse_env_of(input, params, s),
                          s->size, s->file_position, reloc_records});
    }
  }
  if (sections.empty()) return;
  state->parse_ahead = std::make_shared<elf_eh_frame_parse_ahead>(pool, std::move(sections));
}

// Call this before the inputs and sections go away, as workers may still be reading them; dropping
// the last reference waits for them.
void elf_end_eh_frame_parse_ahead(zem_link_params *params) {
  if (zem_elf_table(params) == nullptr) return;
  if (elf_eh_frame_hdr_state *state = elf_eh_state(params)) state->parse_ahead.reset();
}
