// An input object recognised by a worker ahead of the main thread, from the
// bytes read ahead of it: the handle the worker made, which the main thread
// adopts when it opens the file, and the outcome of the recognition, which
// it takes in place of recognising the object itself. The main thread asks
// for the archive kind first (and fails) and then for the object kind, as a
// link does with every input: those two answers, their error state, the
// handle's position and its sections (numbered when they are taken) come out
// as the serial recognition would have left them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"

struct zem_section_record;
struct zem_target_record;
class zem_prefetched_file;

// The target that a handle opened with no target name starts with.
struct zem_recognition_start {
  const zem_target_record *target;
  bool target_defaulted;
};

// The bytes at `at` of the file a worker is recognising as `handle`, where
// they lie in its mapping; null for any other handle, or when the file does
// not hold them all.
const uint8_t *zem_recognition_window(zem_file *handle, uint64_t at, uint64_t count);

class zem_recognized_ahead {
 public:
  // On a worker: recognises the object `name` from its mapped `bytes`, as
  // the main thread would after opening it from `start` for a link. Null when anything in the work could
  // not be done apart from the main thread (a message, an error on an input,
  // a read that fails or comes short, any other shared state), or when the
  // file is no object. `place` is the input's place in the order of reading
  // ahead: groups met before it may be left unmade (see copies_ahead.h).
  static std::unique_ptr<zem_recognized_ahead> recognize(const char *name, zem_recognition_start start,
                                                        const zem_prefetched_file &bytes,
                                                        uint64_t place);
  ~zem_recognized_ahead();
  zem_recognized_ahead(const zem_recognized_ahead &) = delete;
  zem_recognized_ahead &operator=(const zem_recognized_ahead &) = delete;

  // On the main thread: the handle made ahead, taking the place of `opened`
  // (just opened for the same file, not yet in the open-file cache), which
  // is freed; `opened` itself when the worker started otherwise.
  zem_file *adopt(zem_file *opened);

  // On the main thread, for the adopted handle, asked to be recognised as
  // `kind`: the answer the recognition would give, with its effects; none
  // when the handle must be recognised afresh.
  std::optional<bool> answer(zem_file *handle, unsigned kind);
  // Whether the main thread took the recognition over.
  bool taken_over() const { return taken_over_; }
  // Whether it is done with: taken over or given up.
  bool finished() const { return finished_; }

 private:
  zem_recognized_ahead() = default;
  bool still_as_started(const zem_file *handle) const;
  bool relied_on_groups_recorded() const;
  void install(zem_file *handle);
  void give_up();

  zem_file *handle_ = nullptr;  // owned until adopted
  bool adopted_ = false;
  bool archive_answered_ = false;
  bool finished_ = false;  // the object kind answered, or given up
  bool taken_over_ = false;
  zem_file start_{};       // the handle as the recognition found it
  zem_file recognized_{};  // and as it left it
  const zem_target_record *default_target_ = nullptr;
  std::optional<zem_error_code> archive_error_;
  uint64_t archive_position_ = 0;
  std::optional<zem_error_code> object_error_;
  // The recognised sections in the handle's order, to number: from an
  // array, the main thread's writes to them do not wait for one another.
  std::vector<zem_section_record *> sections_;
  uint32_t section_ids_taken_ = 0;
  // The signatures of the groups left unmade, each to be recorded by the
  // time the recognition is taken over.
  std::vector<const char *> relied_on_;
};
