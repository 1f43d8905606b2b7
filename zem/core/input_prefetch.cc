#include "zem/core/input_prefetch.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "support/work_pool.h"
#include "zem/core/copies_ahead.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/recognition_ahead.h"
#include "zem/core/target.h"

namespace {

// How far ahead the workers may run: files being looked at, and files
// looked at and not yet taken. Enough for the workers to stay ahead of the
// main thread's loading (a worker maps and recognises a file in about the
// time the main thread takes to load one, so most workers take part)
// without holding much of the inputs at once.
constexpr std::size_t kMostFilesReading = 48;
// Files are sent to the workers a few at a time, in one task: waking a
// worker costs the main thread more than reading one small file costs it.
constexpr std::size_t kFilesPerTask = 8;
constexpr std::size_t kMostFilesWaiting = 256;

class input_prefetcher {
 public:
  ~input_prefetcher() { stop(); }

  void start(std::vector<std::string> names, zem_prefetch_planner plan,
             zem_prefetch_digester digest, std::optional<zem_recognition_start> recognize) {
    {
      std::lock_guard hold(lock_);
      plan_ = plan;
      digest_ = digest;
      recognize_ = recognize;
      for (std::string &name : names) {
        // A file named twice is read for its first opening.
        if (!sequence_of_.emplace(name, next_sequence_).second) continue;
        unsent_.push_back({next_sequence_++, std::move(name)});
      }
    }
    send_more();
  }

  std::unique_ptr<zem_prefetched_file> take(const char *name, const host_file_identity &opened) {
    std::unique_ptr<zem_prefetched_file> file;
    {
      std::unique_lock hold(lock_);
      const auto named = sequence_of_.find(name);
      if (named == sequence_of_.end()) return nullptr;
      const uint64_t sequence = named->second;
      sequence_of_.erase(named);
      while (!unsent_.empty() && unsent_.front().sequence <= sequence) unsent_.pop_front();
      const auto found = entries_.find(sequence);
      if (found != entries_.end()) {
        entry &e = found->second;
        if (e.state == entry_state::reading) done_.wait(hold, [&] { return e.state == entry_state::read; });
        file = forget(found);
      }
      give_up_before(sequence);
    }
    send_more();
    if (file == nullptr || file->identity() != opened) return nullptr;
    return file;
  }

  void stop() {
    {
      std::lock_guard hold(lock_);
      unsent_.clear();
      sequence_of_.clear();
      give_up_before(UINT64_MAX);
    }
    group_.wait();
    std::lock_guard hold(lock_);
    entries_.clear();
    waiting_files_ = 0;
  }

 private:
  enum class entry_state { queued, reading, read };
  struct entry {
    entry_state state = entry_state::queued;
    std::unique_ptr<zem_prefetched_file> file;
  };
  struct unsent_name {
    uint64_t sequence;
    std::string name;
  };
  using entry_map = std::map<uint64_t, entry>;  // by sequence

  // Takes an entry out of the map with what was read of it.
  std::unique_ptr<zem_prefetched_file> forget(entry_map::iterator found) {
    std::unique_ptr<zem_prefetched_file> file = std::move(found->second.file);
    if (found->second.state == entry_state::read) --waiting_files_;
    entries_.erase(found);
    return file;
  }

  // Loading goes through the inputs in order: a file named before the one
  // taken and not taken itself was opened under another name, or not at
  // all. What was read of it goes; a queued read of it will not start; a
  // read under way finishes and is dropped at a later taking.
  void give_up_before(uint64_t sequence) {
    for (auto it = entries_.begin(); it != entries_.end() && it->first < sequence;) {
      if (it->second.state != entry_state::reading)
        forget(it++);
      else
        ++it;
    }
  }

  // Queues reads of the next files while the workers are not too far ahead.
  void send_more() {
    std::vector<std::vector<unsent_name>> tasks;
    {
      std::lock_guard hold(lock_);
      while (!unsent_.empty() && reading_ + kFilesPerTask <= kMostFilesReading &&
             waiting_files_ < kMostFilesWaiting) {
        std::vector<unsent_name> &task = tasks.emplace_back();
        while (!unsent_.empty() && task.size() < kFilesPerTask) {
          entries_.emplace(unsent_.front().sequence, entry{});
          task.push_back(std::move(unsent_.front()));
          unsent_.pop_front();
          ++reading_;
        }
      }
    }
    for (std::vector<unsent_name> &task : tasks)
      work_pool::shared().run(group_, [this, task = std::move(task)] {
        for (const unsent_name &next : task) read_ahead(next);
      });
  }

  // On a worker: reads the file unless the main thread has given it up, by
  // a descriptor of its own.
  void read_ahead(const unsent_name &next) {
    zem_prefetch_planner plan;
    zem_prefetch_digester digest;
    std::optional<zem_recognition_start> recognize;
    {
      std::lock_guard hold(lock_);
      const auto found = entries_.find(next.sequence);
      if (found == entries_.end() || found->second.state != entry_state::queued) {
        --reading_;
        return;
      }
      found->second.state = entry_state::reading;
      plan = plan_;
      digest = digest_;
      recognize = recognize_;
    }
    std::unique_ptr<zem_prefetched_file> file;
    const int descriptor = host_open_regular_file_for_reading(next.name.c_str());
    if (descriptor >= 0) {
      file = zem_prefetched_file::read(descriptor, plan, digest);
      if (file != nullptr && recognize)
        file->set_recognized(
            zem_recognized_ahead::recognize(next.name.c_str(), *recognize, *file, next.sequence));
      host_close_descriptor(descriptor);
    }
    {
      std::lock_guard hold(lock_);
      entry &e = entries_.at(next.sequence);  // an entry being read stays
      e.state = entry_state::read;
      e.file = std::move(file);
      ++waiting_files_;
      --reading_;
    }
    done_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable done_;
  std::unordered_map<std::string, uint64_t> sequence_of_;  // the names not taken yet
  std::deque<unsent_name> unsent_;
  entry_map entries_;  // the files sent to the workers
  zem_prefetch_planner plan_ = nullptr;
  zem_prefetch_digester digest_ = nullptr;
  std::optional<zem_recognition_start> recognize_;
  uint64_t next_sequence_ = 0;
  std::size_t reading_ = 0;  // queued or being read
  std::size_t waiting_files_ = 0;
  task_group group_;
};

input_prefetcher &prefetcher() {
  // The pool is made first, so it outlives the reads queued on it.
  work_pool::shared();
  static input_prefetcher instance;
  return instance;
}

}  // namespace

void zem_prefetch_inputs(std::vector<std::string> names, zem_prefetch_planner plan,
                         zem_prefetch_digester digest, bool recognize, bool leave_known_copies) {
  if (work_pool::shared().workers() == 0) return;
  zem_copies_ahead_start(recognize && leave_known_copies);
  std::optional<zem_recognition_start> start;
  if (recognize) {
    // A target named in the environment that does not exist fails each
    // opening, on the main thread, with its own error: no worker starts
    // from it, and looking it up here leaves the error state as it was.
    const zem_error_state before = zem_save_error();
    zem_file opened{};
    if (zem_resolve_target(nullptr, &opened) != nullptr)
      start = zem_recognition_start{opened.target, opened.target_defaulted != 0};
    zem_restore_error(before);
  }
  prefetcher().start(std::move(names), plan, digest, start);
}

std::unique_ptr<zem_prefetched_file> zem_prefetch_take(const char *name, const host_file_identity &opened) {
  return prefetcher().take(name, opened);
}

void zem_prefetch_stop() {
  prefetcher().stop();
  zem_copies_ahead_start(false);
}
