// Format recognition: each candidate record's identify slot is asked in
// turn; the state a successful identify built is kept aside while the others
// are tried, and the winner's state is put back.
#include "zem/core/format.h"

#include <cstdlib>
#include <optional>

#include "support/chunkpool.h"
#include "zem/core/archures.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/prefetched_file.h"
#include "zem/core/recognition_ahead.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"

namespace {

// Full matches fill the first half of the candidate array, archive-only
// matches (no symbol map, or members of another format) the second.
constexpr unsigned kArchiveSlots = zem_target_list_entries;
constexpr unsigned kCandidateSlots = 2 * zem_target_list_entries;

// File flags that survive from one identify attempt to the next.
constexpr uint32_t kKeptFlags = ZEM_F_IN_MEMORY | ZEM_F_COMPRESS | ZEM_F_DECOMPRESS | ZEM_F_PLUGIN |
                                ZEM_F_COMPRESS_ELF_HEADER | 0x40000 | 0x80000;

// What a successful identify built, kept aside while other records are tried.
struct PreservedState {
  bool valid = false;
  const zem_target_record *tried = nullptr;     // the record whose identify succeeded
  const zem_target_record *returned = nullptr;  // the record it returned
  void *format_data = nullptr;
  const zem_machine_record *machine = nullptr;
  uint32_t file_flags = 0;
  zem_hash_table section_table{};
  zem_section_record *first_section = nullptr;
  zem_section_record *last_section = nullptr;
  uint32_t section_count = 0;
  zem_build_id *build_id = nullptr;
  // The first pool block allocated after the state was built. Releasing the pool to it frees what
  // later attempts allocated and leaves this state's own memory alone.
  void *marker = nullptr;
};

// Clears what an identify attempt left, so that the next record starts with no sections or private
// data. The target, kind and build_id are not touched here.
void reset_handle(zem_file *handle) {
  handle->file_flags &= kKeptFlags;
  handle->format_data = nullptr;
  handle->machine = &zem_unknown_arch;
  zem_reset_section_list(handle);
}

// Moves the handle's state into `state` and gives the handle an empty section table and list. The
// old table is copied by value, so `state` owns it from then on; on failure it goes back to the
// handle and `state` stays as it was.
bool preserve(zem_file *handle, PreservedState &state, const zem_target_record *tried,
              const zem_target_record *returned) {
  void *marker = zem_pool_alloc(handle, 1);
  if (marker == nullptr) return false;
  zem_hash_table saved_table = handle->section_table;
  // Made after the marker: restoring the state releases it with the rest.
  if (!_zem_init_section_table(handle)) {
    handle->section_table = saved_table;
    zem_pool_release(handle, marker);
    return false;
  }
  state.valid = true;
  state.tried = tried;
  state.returned = returned;
  state.format_data = handle->format_data;
  state.machine = handle->machine;
  state.file_flags = handle->file_flags;
  state.section_table = saved_table;
  state.first_section = handle->first_section;
  state.last_section = handle->last_section;
  state.section_count = handle->section_count;
  state.build_id = handle->build_id;
  state.marker = marker;
  handle->first_section = handle->last_section = nullptr;
  handle->section_count = 0;
  return true;
}

// Forgets a state that a better match replaces; its memory stays in the pool.
void drop(PreservedState &state) {
  if (!state.valid) return;
  zem_hash_table_release(&state.section_table);
  state.valid = false;
}

// Puts a preserved state back, freeing what later attempts allocated.
void restore(zem_file *handle, PreservedState &state) {
  if (!state.valid) return;
  // The current table is released first, while the pool memory that its buckets lie in still
  // exists; the release to the marker at the end takes that memory away.
  zem_hash_table_release(&handle->section_table);
  handle->section_table = state.section_table;
  handle->format_data = state.format_data;
  handle->machine = state.machine;
  handle->file_flags = state.file_flags;
  handle->first_section = state.first_section;
  handle->last_section = state.last_section;
  handle->section_count = state.section_count;
  handle->build_id = state.build_id;
  zem_pool_release(handle, state.marker);
  state.valid = false;
}

// Lower numbers win. The plugin record counts as 255 whatever its own field says, so an ordinary
// match with a lower number beats it.
unsigned priority_of(const zem_target_record *record) {
  return record == zem_targets.plugin ? 255 : record->match_priority;
}

// One recognition run; the members hold what the steps share.
class Recognition {
 public:
  Recognition(zem_file *handle, unsigned kind, const char ***names)
      : handle_(handle),
        kind_(kind),
        names_(names),
        start_(handle->target),
        start_format_data_(handle->format_data),
        start_machine_(handle->machine),
        start_flags_(handle->file_flags) {}

  bool run() {
    if (names_ != nullptr) {
      candidates_ = static_cast<const zem_target_record **>(
          zem_heap_zalloc_array(kCandidateSlots, sizeof(*candidates_)));
      if (candidates_ == nullptr) return false;
    }
    handle_->kind = kind_;
    const zem_target_record *named = nullptr;
    // A target that was not defaulted wins outright when it identifies the file: no other record
    // is asked, so no ambiguity can arise. If it refuses, the search goes on without it.
    if (!handle_->target_defaulted) {
      if (zem_set_position(handle_, 0, 0) != 0) return fail();
      if (zem_identify_slot(start_, kind_)(handle_) != nullptr) return succeed();
      if (start_ == zem_targets.binary && kind_ == ZEM_KIND_ARCHIVE) {
        zem_set_error(ZEM_ERR_FILE_NOT_RECOGNIZED);
        return fail();
      }
      named = start_;
    }
    for (unsigned i = 0; zem_targets.list[i] != nullptr; ++i) {
      const zem_target_record *target = zem_targets.list[i];
      // The binary record is passed over here, so it can match only as the starting target above.
      // Priorities equal to the best are still tried so that ties are counted: with a best of 1, a
      // record of 1 is asked and one of 2 is skipped.
      if (target == zem_targets.binary || target == named || target->match_priority > best_priority_)
        continue;
      reset_handle(handle_);
      handle_->target = target;
      if (zem_set_position(handle_, 0, 0) != 0) return fail();
      // Set beforehand so that a slot returning null without an error of its own counts as a plain
      // mismatch. Any other error ends the whole search.
      zem_set_error(ZEM_ERR_WRONG_FORMAT);
      const zem_target_record *returned = zem_identify_slot(target, kind_)(handle_);
      if (returned == nullptr) {
        if (zem_current_error() != ZEM_ERR_WRONG_FORMAT) return fail();
        continue;
      }
      // Only the latest success is kept aside. The handle already holds the new state in its own
      // table, so the older one can go; an earlier winner has to be identified anew in decide().
      drop(preserved_);
      if (kind_ == ZEM_KIND_ARCHIVE &&
          (!handle_->has_archive_map || zem_current_error() == ZEM_ERR_WRONG_OBJECT_FORMAT)) {
        if (archive_candidate_ != zem_default_target()) archive_candidate_ = target;
        if (candidates_ != nullptr && archive_index_ < kCandidateSlots)
          candidates_[archive_index_] = target;
        // Counts even without an array, because decide() derives the number of archive-only
        // matches from it.
        ++archive_index_;
      } else {
        if (returned == zem_default_target()) {
          handle_->target = returned;
          return succeed();
        }
        if (candidates_ != nullptr && match_count_ < kArchiveSlots) candidates_[match_count_] = returned;
        ++match_count_;
        last_match_ = returned;
        const unsigned priority = target == zem_targets.plugin ? 255 : returned->match_priority;
        // A better rank restarts the count: matches ranked 2, 1, 1 in list order end with
        // best_priority_ 1, best_count_ 2 and match_count_ 3.
        if (priority < best_priority_) {
          best_priority_ = priority;
          best_count_ = 1;
        } else {
          ++best_count_;
        }
      }
      if (!preserve(handle_, preserved_, target, returned)) return fail();
    }
    return decide();
  }

  ~Recognition() { free(candidates_); }

 private:
  bool decide() {
    const zem_target_record *match = nullptr;
    unsigned matches = match_count_;
    // A match that does not improve the rank raises best_count_ to at least 2, so a count of 1
    // means that the last match is the one that set the best priority.
    if (best_count_ == 1) {
      matches = 1;
      match = last_match_;
    } else if (match_count_ == 0) {
      if (archive_candidate_ != nullptr && archive_candidate_ == zem_default_target()) {
        matches = 1;
        match = archive_candidate_;
      } else {
        // archive_index_ starts at kArchiveSlots: two archive-only matches leave it at
        // kArchiveSlots + 2, so matches is 2 and both entries move to the front, where the code
        // below reads them.
        matches = archive_index_ - kArchiveSlots;
        if (matches == 1) match = archive_candidate_;
        if (matches >= 2 && candidates_ != nullptr)
          for (unsigned i = 0; i < matches && kArchiveSlots + i < kCandidateSlots; ++i)
            candidates_[i] = candidates_[kArchiveSlots + i];
      }
    }
    if (matches > 1 && candidates_ != nullptr) {
      const unsigned listed = matches < kArchiveSlots ? matches : kArchiveSlots;
      bool all_best = true;
      for (unsigned i = 0; i < listed; ++i) all_best &= priority_of(candidates_[i]) == best_priority_;
      // With ranks 2, 1, 1 the first entry of rank 1, at index 1, is taken. With ranks 1, 1 no
      // entry stands out and the result stays ambiguous.
      if (!all_best) {
        for (unsigned i = 0; i < listed; ++i) {
          if (priority_of(candidates_[i]) <= best_priority_) {
            match = candidates_[i];
            matches = 1;
            break;
          }
        }
      }
    }

    const zem_target_record *restored_tried = preserved_.tried;
    const zem_target_record *restored_returned = preserved_.returned;
    // Read before restore(), which clears the flag.
    const bool had_state = preserved_.valid;
    restore(handle_, preserved_);
    if (matches == 1) {
      handle_->target = match;
      // The restored state serves if the winner made it, either as the record asked or as the one
      // returned. Otherwise, as when index 1 of three matches wins, the state belongs to the last
      // match, and the winner must identify the file again from position 0.
      if (had_state && (match == restored_tried || match == restored_returned)) return succeed();
      reset_handle(handle_);
      const bool identified = zem_set_position(handle_, 0, 0) == 0 &&
                              zem_identify_slot(match, kind_)(handle_) != nullptr;
      ZEM_ASSERT("zem/format", identified);
      return succeed();
    }
    if (matches > 1) {
      handle_->kind = ZEM_KIND_UNKNOWN;
      handle_->target = start_;
      zem_set_error(ZEM_ERR_FILE_AMBIGUOUSLY_RECOGNIZED);
      if (names_ != nullptr) {
        const unsigned listed = matches < kArchiveSlots ? matches : kArchiveSlots;
        // The array is reused in place: each record pointer is read before its slot takes the
        // name. At most kArchiveSlots names are listed, so the null still fits in the second half.
        // The caller then owns the array, and clearing candidates_ keeps the destructor from
        // freeing it.
        auto **names = reinterpret_cast<const char **>(candidates_);
        for (unsigned i = 0; i < listed; ++i) names[i] = candidates_[i]->name;
        names[listed] = nullptr;
        *names_ = names;
        candidates_ = nullptr;
      }
      return false;
    }
    zem_set_error(ZEM_ERR_FILE_NOT_RECOGNIZED);
    return fail();
  }

  bool succeed() {
    if (handle_->direction == ZEM_DIR_BOTH) handle_->output_has_begun = 1;
    return true;
  }

  // A failed search leaves the handle as the last successful identify left
  // it, or else as it was before the search: sections and private data that
  // a refused attempt made are not kept.
  bool fail() {
    handle_->kind = ZEM_KIND_UNKNOWN;
    handle_->target = start_;
    if (preserved_.valid) {
      restore(handle_, preserved_);
    } else {
      handle_->format_data = start_format_data_;
      handle_->machine = start_machine_;
      handle_->file_flags = start_flags_;
      zem_reset_section_list(handle_);
    }
    return false;
  }

  zem_file *handle_;
  unsigned kind_;
  const char ***names_;
  const zem_target_record *start_;
  void *start_format_data_;
  const zem_machine_record *start_machine_;
  uint32_t start_flags_;
  const zem_target_record **candidates_ = nullptr;
  PreservedState preserved_;
  // One above the plugin's rank of 255, so that the first full match always becomes the best.
  unsigned best_priority_ = 256;
  unsigned match_count_ = 0;
  unsigned best_count_ = 0;
  unsigned archive_index_ = kArchiveSlots;
  const zem_target_record *archive_candidate_ = nullptr;
  const zem_target_record *last_match_ = nullptr;
};

}  // namespace

bool zem_identify_format_candidates(zem_file *handle, unsigned kind, const char ***names) {
  if (names != nullptr) *names = nullptr;
  if (!zem_open_for_reading(handle) || handle->kind > ZEM_KIND_CORE || kind > ZEM_KIND_CORE) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  // A kind once settled is not searched again; asking for a different one gives false without
  // setting an error here.
  if (handle->kind != ZEM_KIND_UNKNOWN) return handle->kind == kind;
  if (handle->prefetched != nullptr && handle->prefetched->recognized() != nullptr) {
    // An answer worked out ahead is used if there is one for this kind; an empty optional leads to
    // the full search below. The answer is taken before the finished recognition is released.
    const std::optional<bool> known = handle->prefetched->recognized()->answer(handle, kind);
    handle->prefetched->release_finished_recognition();
    if (known) return *known;
  }
  return Recognition(handle, kind, names).run();
}

bool zem_identify_format(zem_file *handle, unsigned kind) {
  return zem_identify_format_candidates(handle, kind, nullptr);
}

bool zem_assign_format(zem_file *handle, unsigned kind) {
  if (zem_open_for_reading(handle) || handle->kind > ZEM_KIND_CORE || kind > ZEM_KIND_CORE) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  if (handle->kind != ZEM_KIND_UNKNOWN) return handle->kind == kind;
  handle->kind = kind;
  // The kind is in place while the prepare slot runs and returns to unknown if the slot refuses,
  // so a later call can try again.
  if (!zem_prepare_slot(handle->target, kind)(handle)) {
    handle->kind = ZEM_KIND_UNKNOWN;
    return false;
  }
  return true;
}

const char *zem_format_kind_name(unsigned kind) {
  static constexpr const char *kNames[] = {"unknown", "object", "archive", "core"};
  return kind <= ZEM_KIND_CORE ? kNames[kind] : "invalid";
}
