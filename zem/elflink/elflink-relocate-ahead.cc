#include "zem/elflink/elflink-relocate-ahead.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/host.h"
#include "support/tentative_work.h"
#include "support/work_pool.h"
#include "zem/core/archures.h"
#include "zem/core/compress.h"
#include "zem/core/prefetched_file.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"

namespace {

// Sections in flight are bounded by their bytes, so that memory stays near
// that of the serial link however far the main thread runs ahead.
constexpr uint64_t kBytesInFlight = uint64_t{32} << 20;
// The least a worker is woken for while there is room in flight: each
// wake-up costs the main thread a system call.
constexpr uint64_t kBytesPerBatch = uint64_t{1} << 20;
// The relocation tables of the next few inputs are read ahead; those asked
// for go to a worker with the sections waiting, at the latest when the
// first of them is this near.
constexpr std::size_t kInputsAhead = 6;
constexpr std::size_t kInputsBeforeSending = 5;

work_pool *chosen_pool = nullptr;

// The link whose reports pass through the gate (one final link at a time).
elf_relocation_ahead *gated_link = nullptr;

// Whole ranges only: a short write counts as a failure.
bool write_fully(int descriptor, const uint8_t *bytes, uint64_t count, uint64_t at) {
  return host_descriptor_write_at(descriptor, bytes, static_cast<int64_t>(count), at) ==
         static_cast<int64_t>(count);
}
elf_output_write_fn output_write = write_fully;

}  // namespace

// Every report of the link first settles the sections handed on before it
// (on a worker it gives the work up instead); after a failed redo
// the link is over, and later reports are dropped as the serial link would
// never have made them.
struct elf_relocation_gate {
  static bool open() { return gated_link->before_report(); }
  static const zem_link_report_ops &original() { return *gated_link->callbacks_; }
  static void handler(const char *format, va_list args) {
    if (open()) gated_link->handler_(format, args);
  }
  // A variadic entry passes its arguments on through its va_list twin.
  template <void (*zem_link_report_ops::*Twin)(const char *, va_list)>
  static void forward_variadic(const char *format, ...) {
    if (!open()) return;
    va_list args;
    va_start(args, format);
    (original().*Twin)(format, args);
    va_end(args);
  }
  template <auto Entry>
  struct forward;
  template <typename R, typename... A, R (*zem_link_report_ops::*Entry)(A...)>
  struct forward<Entry> {
    static R call(A... args) {
      if (!open()) return R{};
      return (original().*Entry)(args...);
    }
  };
  // The gate's table for `original`: an entry the original lacks stays
  // absent, for the callers that look before they call.
  template <auto... Entries>
  static zem_link_report_ops mirroring(const zem_link_report_ops &original) {
    zem_link_report_ops gated = table;
    ((original.*Entries == nullptr ? void(gated.*Entries = nullptr) : void()), ...);
    return gated;
  }
  static zem_link_report_ops in_front_of(const zem_link_report_ops &original) {
    using ops = zem_link_report_ops;
    return mirroring<&ops::on_archive_member, &ops::on_multiple_definition, &ops::on_common_symbol,
                     &ops::on_set_element, &ops::on_constructor, &ops::on_warning,
                     &ops::on_undefined_symbol, &ops::on_reloc_overflow, &ops::on_dangerous_reloc,
                     &ops::on_unattached_reloc, &ops::on_notice, &ops::on_error_message,
                     &ops::on_info_message, &ops::on_map_message, &ops::on_segment_override>(
        original);
  }
  static const zem_link_report_ops table;
};

const zem_link_report_ops elf_relocation_gate::table = {
    forward<&zem_link_report_ops::on_archive_member>::call,
    forward<&zem_link_report_ops::on_multiple_definition>::call,
    forward<&zem_link_report_ops::on_common_symbol>::call,
    forward<&zem_link_report_ops::on_set_element>::call,
    forward<&zem_link_report_ops::on_constructor>::call,
    forward<&zem_link_report_ops::on_warning>::call,
    forward<&zem_link_report_ops::on_undefined_symbol>::call,
    forward<&zem_link_report_ops::on_reloc_overflow>::call,
    forward<&zem_link_report_ops::on_dangerous_reloc>::call,
    forward<&zem_link_report_ops::on_unattached_reloc>::call,
    forward<&zem_link_report_ops::on_notice>::call,
    forward_variadic<&zem_link_report_ops::on_error_vmessage>,
    forward_variadic<&zem_link_report_ops::on_info_vmessage>,
    forward_variadic<&zem_link_report_ops::on_map_vmessage>,
    forward<&zem_link_report_ops::on_segment_override>::call,
    forward<&zem_link_report_ops::on_error_vmessage>::call,
    forward<&zem_link_report_ops::on_info_vmessage>::call,
    forward<&zem_link_report_ops::on_map_vmessage>::call,
};

// Sections submitted together, after the tables of later inputs to read.
// Whoever claims the batch first runs it: a worker, or the main thread when
// it needs the batch done before any worker got to it (a busy machine
// leaves the workers waiting for a core); the main thread leaves the tables
// to the sections that take them.
struct elf_relocation_ahead::batch {
  std::vector<std::shared_ptr<elf_reloc_tables_ahead>> tables;
  std::vector<task *> tasks;
  std::atomic<bool> claimed{false};
  std::atomic<bool> done{false};

  void run_unless_claimed(elf_relocation_ahead &ahead, bool on_worker) {
    if (claimed.exchange(true)) return;
    // The copies first: matching them takes little, and the main thread
    // comes to them at the latest in an input's debugging sections, while
    // it takes the tables from the input's first sections on.
    if (on_worker) {
      for (const auto &t : tables) t->match_kept_copies();
      for (const auto &t : tables) t->read_all();
    }
    tables.clear();
    ahead.run(tasks);
    done.store(true);
    done.notify_all();
  }
};

struct elf_relocation_ahead::task {
  zem_file *input;
  zem_section_record *section;
  std::shared_ptr<const elf_input_source> source;
  std::unique_ptr<zem_elf_reloc_record, decltype(&free)> relocations{nullptr, free};
  std::shared_ptr<elf_local_symbols_view> locals;
  uint64_t bytes = 0;
  std::shared_ptr<batch> submitted_with;
  bool written = false;  // by the worker: relocated and in the output
};

elf_input_source::~elf_input_source() {
  if (descriptor >= 0) host_close_descriptor(descriptor);
}

bool elf_input_source::read(void *bytes, uint64_t count, uint64_t offset) const {
  if (view != nullptr) return view->copy(origin + offset, bytes, static_cast<int64_t>(count));
  return host_descriptor_read_exactly(descriptor, bytes, count, origin + offset);
}

const uint8_t *elf_input_source::window(uint64_t count, uint64_t offset) const {
  return view != nullptr ? view->window(origin + offset, count) : nullptr;
}

namespace {

std::shared_ptr<const elf_input_source> open_source(zem_file *input, int flags, std::size_t *spare) {
  auto source = std::make_shared<elf_input_source>();
  source->view = zem_file_view_at(input, &source->origin);
  if (source->view != nullptr) return source;
  if (spare != nullptr && *spare == 0) return nullptr;
  source->descriptor = zem_duplicate_descriptor_at(input, &source->origin, flags);
  if (source->descriptor < 0) return nullptr;
  if (spare != nullptr) --*spare;
  return source;
}

}  // namespace

std::shared_ptr<const elf_input_source> elf_open_input_source(zem_file *input, int flags) {
  return open_source(input, flags, nullptr);
}

std::size_t elf_spare_descriptor_count() {
  const unsigned open = zem_cache_open_files();
  return zem_cache_limit > open ? (zem_cache_limit - open) / 2 : 0;
}

std::shared_ptr<const elf_input_source> elf_open_spare_input_source(zem_file *input,
                                                                    std::size_t &spare) {
  return open_source(input, ZEM_CACHE_NO_OPEN, &spare);
}

work_pool &elf_relocation_pool() {
  return chosen_pool != nullptr ? *chosen_pool : work_pool::shared();
}

void elf_use_relocation_pool_for_testing(work_pool *pool) { chosen_pool = pool; }

void elf_use_output_write_for_testing(elf_output_write_fn write) {
  output_write = write != nullptr ? write : write_fully;
}

elf_relocation_ahead::elf_relocation_ahead(zem_file *output, zem_link_params *params)
    : output_(output), params_(params) {
  work_pool &pool = elf_relocation_pool();
  const zem_link_report_ops *callbacks = params->callbacks;
  if (pool.workers() == 0 || gated_link != nullptr || callbacks == nullptr ||
      callbacks->on_error_vmessage == nullptr || callbacks->on_info_vmessage == nullptr ||
      callbacks->on_map_vmessage == nullptr ||
      params->output_kind == ZEM_OUTPUT_RELOCATABLE || params->emit_relocs ||
      zem_elf_hooks_of(output)->relocate_section == nullptr)
    return;
  output_descriptor_ = zem_cache_duplicate_descriptor(output);
  if (output_descriptor_ < 0) return;
  pool_ = &pool;
  const zem_elf_link_table *table = zem_elf_table(params);
  dynamic_sections_made_ = table != nullptr && table->dynamic_sections_made;
  gated_link = this;
  callbacks_ = callbacks;
  gated_callbacks_ = elf_relocation_gate::in_front_of(*callbacks);
  params->callbacks = &gated_callbacks_;
  handler_ = zem_install_error_handler(elf_relocation_gate::handler);
}

elf_relocation_ahead::~elf_relocation_ahead() {
  if (!active()) return;
  settle();
  for (const auto &[position, tables] : tables_ahead_) tables->give_up();
  params_->callbacks = callbacks_;
  zem_install_error_handler(handler_);
  gated_link = nullptr;
  host_close_descriptor(output_descriptor_);
}

bool elf_relocation_ahead::takes(zem_file *input, zem_section_record *s) const {
  if (!active() || (input->file_flags & ZEM_F_PLUGIN) != 0) return false;
  const zem_section_record *out = s->output_section;
  if (out == nullptr || zem_is_abs_section(out)) return false;
  const zem_elf_section_extra *out_extra = zem_elf_section_data(out);
  const zem_elf_section_extra *extra = zem_elf_section_data(s);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output_);
  // A section that is not edited, whose bytes go straight from the input
  // to the output. Its relocation reads state final by now; what the
  // backend makes while relocating (GOT and PLT words, dynamic relocations,
  // stubs) gives the work up at the backend's checkpoints. A section for
  // which the scan counted dynamic relocations stays here when the link
  // has dynamic sections: its relocation appends to them, in link order,
  // and a worker would only give it up.
  return (s->flags & (ZEM_SEC_EXCLUDE | ZEM_SEC_REVERSE_COPY | ZEM_SEC_IN_MEMORY |
                     ZEM_SEC_CONSTRUCTOR)) == 0 &&
         ((s->flags & ZEM_SEC_RELOC) == 0 || s->reloc_count != 0) && s->size != 0 &&
         s->info_type == 0 && s->size_before_relax == 0 && s->contents == nullptr &&
         s->compress_status == ZEM_COMPRESS_NONE &&
         (out->flags & ZEM_SEC_COMPRESS_ON_OUTPUT) == 0 && out->contents == nullptr &&
         (out->flags & ZEM_SEC_HAS_CONTENTS) != 0 &&
         uint64_t{s->output_offset} + s->size <= out->size &&
         out_extra != nullptr && out_extra->header.sh_offset != -1 &&
         (extra == nullptr || extra->dynamic_reloc_section == nullptr ||
          !dynamic_sections_made_) &&
         zem_octets_per_byte_of(output_) == 1 &&
         (hooks->section_written_by_backend == nullptr ||
          !zem_elf_hook<zem_elf_section_written_fn>(hooks->section_written_by_backend)(
              output_, params_, s, nullptr));
}

bool elf_relocation_ahead::hand_on(zem_file *input, zem_section_record *section,
                                   std::shared_ptr<const elf_input_source> source,
                                   zem_elf_reloc_record *relocations,
                                   std::shared_ptr<elf_local_symbols_view> locals) {
  auto t = std::make_unique<task>();
  t->input = input;
  t->section = section;
  t->source = std::move(source);
  t->relocations.reset(relocations);
  t->locals = std::move(locals);
  t->bytes = section->size + uint64_t{section->reloc_count} * sizeof(zem_elf_reloc_record);
  while (!tasks_.empty() && bytes_in_flight_ + t->bytes > kBytesInFlight)
    if (!collect_oldest()) return false;
  bytes_in_flight_ += t->bytes;
  unsubmitted_.push_back(t.get());
  unsubmitted_bytes_ += t->bytes;
  tasks_.push_back(std::move(t));
  return true;
}

void elf_relocation_ahead::expect_inputs(std::vector<zem_file *> order) {
  expected_ = std::move(order);
  position_of_.clear();
  position_of_.reserve(expected_.size());
  for (std::size_t i = 0; i < expected_.size(); ++i) position_of_.emplace(expected_[i], i);
  next_to_read_ = 0;
  tables_ahead_.clear();
  read_tables_ahead(0);
  submit();
}

std::shared_ptr<elf_reloc_tables_ahead> elf_relocation_ahead::tables_of(const zem_file *input) const {
  for (const auto &[position, tables] : tables_ahead_)
    if (tables->input() == input) return tables;
  return nullptr;
}

std::optional<zem_section_record *> elf_relocation_ahead::kept_member(
    const zem_section_record *section) const {
  const std::shared_ptr<elf_reloc_tables_ahead> tables =
      section->owner != nullptr ? tables_of(section->owner) : nullptr;
  return tables != nullptr ? tables->kept_member(section) : std::nullopt;
}

// Asks for the tables of the expected inputs from `first` on, a few of
// them, so that they are read before the main thread gets there.
void elf_relocation_ahead::read_tables_ahead(std::size_t first) {
  next_to_read_ = std::max(next_to_read_, first);
  for (; next_to_read_ < expected_.size() && next_to_read_ < first + kInputsAhead; ++next_to_read_) {
    zem_file *input = expected_[next_to_read_];
    // Without section groups an input has, as a rule, no discarded section
    // to settle references into: the main thread reads none of its tables,
    // and the worker relocating a section reads the section's table itself.
    if ((input->file_flags & ZEM_F_PLUGIN) != 0 || zem_elf_data(input)->group_count <= 0) continue;
    // Without the matcher's caches the link keeps no symbols between
    // matches, and the workers note none either.
    auto tables = std::make_shared<elf_reloc_tables_ahead>(
        input, params_->reduce_memory_overheads ? nullptr : &noted_group_symbols_);
    if (tables->empty()) continue;
    tables_ahead_.emplace_back(next_to_read_, tables);
    if (unsubmitted_tables_.empty()) first_unsubmitted_table_ = next_to_read_;
    unsubmitted_tables_.push_back(std::move(tables));
  }
}

void elf_relocation_ahead::end_input(const zem_file *input) {
  const auto found = position_of_.find(input);
  if (found != position_of_.end()) {
    const std::size_t position = found->second;
    while (!tables_ahead_.empty() && tables_ahead_.front().first <= position) {
      tables_ahead_.front().second->give_up();
      tables_ahead_.pop_front();
    }
    read_tables_ahead(position + 1);
    if (!unsubmitted_tables_.empty() && first_unsubmitted_table_ <= position + kInputsBeforeSending) {
      submit();
      return;
    }
  }
  if (unsubmitted_bytes_ >= kBytesPerBatch) submit();
}

void elf_relocation_ahead::submit() {
  if (unsubmitted_.empty() && unsubmitted_tables_.empty()) return;
  auto submitted = std::make_shared<batch>();
  submitted->tables = std::move(unsubmitted_tables_);
  unsubmitted_tables_.clear();
  submitted->tasks = std::move(unsubmitted_);
  unsubmitted_.clear();
  unsubmitted_bytes_ = 0;
  for (task *t : submitted->tasks) t->submitted_with = submitted;
  pool_->run(workers_, [this, submitted] { submitted->run_unless_claimed(*this, true); });
}

// The section's relocations read as the serial link reads them; anything
// it would complain about is left to the serial redo.
zem_elf_reloc_record *elf_read_relocations_ahead(zem_file *input, zem_section_record *s,
                                                 const elf_input_source &source,
                                                 const zem_elf_reloc_record *cached) {
  const zem_elf_section_extra *extra = zem_elf_section_data(s);
  const zem_elf_class_layout *layout = zem_elf_layout_of(input);
  const uint64_t bytes = elf_reloc_array_bytes(input, s);
  std::unique_ptr<zem_elf_reloc_record, decltype(&free)> memory(
      static_cast<zem_elf_reloc_record *>(malloc(bytes)), free);
  if (memory == nullptr) throw tentative_work_abandoned{};
  if (cached != nullptr) {
    memcpy(memory.get(), cached, bytes);
    return memory.release();
  }
  const uint32_t symbol_count = elf_input_symbol_count(input);
  std::vector<uint8_t> external;
  zem_elf_reloc_record *next = memory.get();
  uint64_t entries = 0;
  for (const zem_elf_section_header *h : {extra->rel.header, extra->rela.header}) {
    if (h == nullptr) continue;
    if (h->sh_entsize != layout->rel_size && h->sh_entsize != layout->rela_size)
      throw tentative_work_abandoned{};
    const uint32_t count = h->sh_size / h->sh_entsize;
    entries += count;
    if (entries > s->reloc_count) throw tentative_work_abandoned{};
    external.resize(h->sh_size);
    if (!source.read(external.data(), h->sh_size, static_cast<uint64_t>(h->sh_offset)))
      throw tentative_work_abandoned{};
    const uint32_t highest =
        layout->swap_reloc_table_in(input, external.data(), h->sh_entsize, count, next);
    if (highest >= symbol_count && highest != 0) throw tentative_work_abandoned{};
    next += uint64_t{count} * layout->relocs_per_external;
  }
  if (entries != s->reloc_count) throw tentative_work_abandoned{};
  return memory.release();
}

// Relocates a section into `contents` (room for its bytes): false when
// the work is given up, to be redone serially.
bool elf_relocation_ahead::relocate(task &t, uint8_t *contents) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output_);
  zem_section_record *s = t.section;
  elf_local_symbols_view &locals = *t.locals;
  bool relocated = false;
  try {
    tentative_work_scope tentatively;
    if (!t.source->read(contents, s->size, static_cast<uint64_t>(s->file_position)))
      throw tentative_work_abandoned{};
    if ((s->flags & ZEM_SEC_RELOC) != 0) {
      if (t.relocations == nullptr)
        t.relocations.reset(
            elf_read_relocations_ahead(t.input, s, *t.source, zem_elf_section_data(s)->relocs));
      relocated = zem_elf_hook<zem_elf_relocate_section_fn>(hooks->relocate_section)(
                      output_, params_, t.input, s, contents, t.relocations.get(),
                      locals.symbols.empty() ? nullptr : locals.symbols.data(),
                      locals.sections.data()) == 1;
    } else {
      relocated = true;
    }
  } catch (const tentative_work_abandoned &) {
  } catch (const std::bad_alloc &) {  // the serial redo reports it
  }
  t.relocations.reset();
  return relocated;
}

// The sections of a batch are relocated into one buffer laid out as they
// lie in the output, and written a run of adjacent sections at a time: the
// tasks of a batch are consecutive inputs' pieces of a few output sections,
// so a batch takes a few writes instead of one a section. A run the file
// refuses leaves its sections to the serial redo, which reports the error.
void elf_relocation_ahead::run(const std::vector<task *> &tasks) {
  if (tasks.empty()) return;
  struct placed {
    uint64_t at;  // in the output file
    uint64_t slot;  // in the buffer
    bool relocated;
  };
  std::vector<placed> places(tasks.size());
  std::vector<std::size_t> in_file_order(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const zem_section_record *s = tasks[i]->section;
    places[i].at = static_cast<uint64_t>(zem_elf_section_data(s->output_section)->header.sh_offset) +
                   s->output_offset;
    in_file_order[i] = i;
  }
  std::sort(in_file_order.begin(), in_file_order.end(),
            [&](std::size_t a, std::size_t b) { return places[a].at < places[b].at; });
  uint64_t total = 0;
  for (std::size_t i : in_file_order) {
    places[i].slot = total;
    total += tasks[i]->section->size;
  }
  std::unique_ptr<uint8_t, decltype(&free)> buffer(static_cast<uint8_t *>(malloc(total)), free);
  if (buffer == nullptr) return;
  // Relocated in the order handed on, the serial link's.
  for (std::size_t i = 0; i < tasks.size(); ++i)
    places[i].relocated = relocate(*tasks[i], buffer.get() + places[i].slot);
  for (std::size_t first = 0; first < in_file_order.size();) {
    const placed &start = places[in_file_order[first]];
    std::size_t end = first + 1;
    uint64_t length = tasks[in_file_order[first]]->section->size;
    if (start.relocated)
      for (; end < in_file_order.size(); ++end) {
        const std::size_t next = in_file_order[end];
        if (!places[next].relocated || places[next].at != start.at + length) break;
        length += tasks[next]->section->size;
      }
    if (start.relocated && output_write(output_descriptor_, buffer.get() + start.slot, length, start.at))
      for (std::size_t i = first; i < end; ++i) tasks[in_file_order[i]]->written = true;
    first = end;
  }
}

bool elf_relocation_ahead::collect_oldest() {
  if (tasks_.front()->submitted_with == nullptr) submit();
  std::unique_ptr<task> t = std::move(tasks_.front());
  tasks_.pop_front();
  batch &b = *t->submitted_with;
  b.run_unless_claimed(*this, false);
  b.done.wait(false);
  bytes_in_flight_ -= t->bytes;
  if (failed_ || t->written) return !failed_;
  // Every earlier section is settled: the redo's reports come now, before
  // any later section's, and the work done here since the section was
  // handed on saw the error state without the redo's traces.
  const bool settling = settling_;
  settling_ = true;
  const zem_error_state error = zem_save_error();
  const bool redone = redo(*t);
  settling_ = settling;
  if (redone) {
    zem_restore_error(error);
    return true;
  }
  failed_ = true;
  failure_ = zem_save_error();
  return false;
}

// The serial relocation of a section given up, from a fresh read of its
// contents and relocations (the worker's copies are half worked on).
bool elf_relocation_ahead::redo(task &t) {
  zem_section_record *s = t.section;
  uint8_t *contents = nullptr;
  if (!zem_get_full_section_contents(t.input, s, &contents)) return false;
  std::unique_ptr<uint8_t, decltype(&free)> owned(contents, free);
  zem_elf_reloc_record *relocations = nullptr;
  if ((s->flags & ZEM_SEC_RELOC) != 0 &&
      (relocations = elf_load_private_relocs(t.input, s)) == nullptr)
    return false;
  std::unique_ptr<zem_elf_reloc_record, decltype(&free)> owned_relocations(relocations, free);
  return elf_relocate_and_write_section(state_, t.input, s, contents, relocations, *t.locals);
}

bool elf_relocation_ahead::settle() {
  if (settling_) return !failed_;
  settling_ = true;
  while (!tasks_.empty()) collect_oldest();
  settling_ = false;
  return !failed_;
}

bool elf_relocation_ahead::before_report() {
  tentative_work_checkpoint();
  if (!settling_) settle();
  return !failed_;
}

bool elf_relocation_ahead::finish(bool linked) {
  if (!active() || settle()) return linked;
  zem_restore_error(failure_);
  return false;
}
