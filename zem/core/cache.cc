// The open-file cache: files opened by name stay in a ring of at most
// `zem_cache_limit` open streams, most recently used first; a file the cache
// closed is reopened on demand at the position where it was left.
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/host.h"
#include "support/filenames.h"
#include "support/work_pool.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/prefetched_file.h"
#include "zem/core/zemio.h"

unsigned zem_cache_limit = 0;

namespace {

constexpr unsigned kDefaultLimit = 10;
// Reads are split into pieces of at most this many bytes.
constexpr int64_t kReadPiece = 0x800000;

zem_file *cache_head = nullptr;
unsigned cache_open_count = 0;
// The closes of the files that outputs replaced, which workers make; set
// with the first.
task_group *replaced_file_closes = nullptr;

FILE *stream_of(const zem_file *handle) { return static_cast<FILE *>(handle->stream); }

// Readers take headers, table entries and small sections a few bytes at a
// time: a small read fills this window from the file and the reads after it
// are served from memory, one system call for many.
constexpr int64_t kWindowSize = 4096;
constexpr int64_t kSmallRead = 1024;
struct ReadWindow {
  const zem_file *owner = nullptr;
  uint64_t start = 0;
  int64_t length = 0;
  uint8_t bytes[kWindowSize];
};
ReadWindow read_window;

void forget_window(const zem_file *owner) {
  if (read_window.owner == owner) read_window.owner = nullptr;
}

// Writers put tables out an entry at a time (symbols, strings, headers), and
// a final link writes each input's piece of every output section in turn:
// writes that continue one another gather here, one run per place being
// written, and reach the file in few large system calls. The runs never
// overlap, so the order in which they go out does not matter. A read, a
// size query or a close of the file writes them out first; so does any
// write to another file. A refusal of gathered bytes fails whatever made
// them go out.
constexpr int64_t kGatherSize = 65536;
constexpr int kGatherRuns = 16;
struct GatherRun {
  uint64_t start = 0;
  int64_t length = 0;  // 0: unused
  uint64_t last_use = 0;
  std::unique_ptr<uint8_t[]> bytes;  // kGatherSize of them once used
};
struct WriteGather {
  zem_file *owner = nullptr;  // the file of every used run
  uint64_t uses = 0;
  GatherRun runs[kGatherRuns];
};
WriteGather write_gather;

bool write_run(GatherRun &run) {
  if (run.length == 0) return true;
  const int64_t length = run.length;
  run.length = 0;
  return host_write_at(stream_of(write_gather.owner), run.bytes.get(), length, run.start) == length;
}

// Writes out the gathered bytes when they belong to `owner` (to anyone when
// `owner` is null); false (the error set) when the file refuses them.
bool write_gathered(const zem_file *owner) {
  WriteGather &g = write_gather;
  if (g.owner == nullptr || (owner != nullptr && g.owner != owner)) return true;
  bool ok = true;
  for (GatherRun &run : g.runs) ok &= write_run(run);
  g.owner = nullptr;
  if (!ok) zem_set_error(ZEM_ERR_SYSTEM_CALL);
  return ok;
}

// Takes a write of `count` bytes at `at` into the gather of `owner`'s runs:
// false when the bytes are to be written at once (too many to gather) or
// when bytes written out to make room were refused (the error set,
// `*failed` true).
bool gather(zem_file *owner, const void *data, int64_t count, uint64_t at, bool *failed) {
  WriteGather &g = write_gather;
  if (g.owner != owner && !write_gathered(nullptr)) {
    *failed = true;
    return false;
  }
  g.owner = owner;
  const uint64_t end = at + static_cast<uint64_t>(count);
  GatherRun *continued = nullptr;
  GatherRun *full = nullptr;  // the run this write continues, without room for it
  GatherRun *free_run = nullptr;
  GatherRun *oldest = &g.runs[0];
  bool ok = true;
  for (GatherRun &run : g.runs) {
    const uint64_t run_end = run.start + static_cast<uint64_t>(run.length);
    if (run.length != 0 && run_end == at) {
      if (count <= kGatherSize - run.length) {
        continued = &run;
      } else {
        ok &= write_run(run);
        full = &run;
      }
    } else if (run.length != 0 && run.start < end && at < run_end) {
      ok &= write_run(run);  // overwritten: the older bytes go out first
    }
    if (run.length == 0 && free_run == nullptr) free_run = &run;
    if (run.last_use < oldest->last_use) oldest = &run;
  }
  if (ok && continued == nullptr && count < kGatherSize) {
    // A full run starts again where it ended, so that the runs of other
    // places keep gathering.
    continued = full != nullptr ? full : free_run != nullptr ? free_run : oldest;
    ok = write_run(*continued);
    continued->start = at;
  }
  if (!ok) {
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    *failed = true;
    return false;
  }
  if (continued == nullptr) return false;
  if (continued->bytes == nullptr) continued->bytes = std::make_unique_for_overwrite<uint8_t[]>(kGatherSize);
  std::memcpy(continued->bytes.get() + continued->length, data, static_cast<size_t>(count));
  continued->length += count;
  continued->last_use = ++g.uses;
  return true;
}

// A large read that overlaps the window at one end takes the overlapping
// bytes from it and only the rest from the file: readers often take a
// section's first bytes (a header) and then the whole section. The bytes
// read or -1.
int64_t read_large(zem_file *owner, void *buffer, int64_t count, uint64_t at) {
  const ReadWindow &w = read_window;
  const uint64_t end = at + static_cast<uint64_t>(count);
  const uint64_t w_end = w.start + static_cast<uint64_t>(w.length);
  FILE *stream = stream_of(owner);
  auto *to = static_cast<uint8_t *>(buffer);
  if (w.owner != owner || w.length == 0 || w_end <= at || w.start >= end)
    return host_read_at(stream, buffer, count, at);
  if (w.start <= at) {
    // The window holds the head; a short window means the file ends there.
    const int64_t head = static_cast<int64_t>(std::min(w_end, end) - at);
    std::memcpy(to, w.bytes + (at - w.start), static_cast<size_t>(head));
    if (head == count || w.length < kWindowSize) return head;
    const int64_t rest = host_read_at(stream, to + head, count - head, w_end);
    return rest < 0 ? -1 : head + rest;
  }
  if (w_end < end) return host_read_at(stream, buffer, count, at);
  // The window holds the tail.
  const int64_t front = static_cast<int64_t>(w.start - at);
  const int64_t got = host_read_at(stream, to, front, at);
  if (got < front) return got;
  std::memcpy(to + front, w.bytes, static_cast<size_t>(count - front));
  return count;
}

// Reads an input's bytes at its stream position: from what a worker read
// ahead when it holds them, else small reads through the window and others
// straight from the file. The bytes read or -1.
int64_t read_input(zem_file *owner, void *buffer, int64_t count) {
  const uint64_t at = owner->stream_offset;
  if (owner->prefetched != nullptr && owner->prefetched->copy(at, buffer, count)) return count;
  if (count >= kSmallRead) return read_large(owner, buffer, count, at);
  ReadWindow &w = read_window;
  if (w.owner != owner || at < w.start || at + static_cast<uint64_t>(count) > w.start + static_cast<uint64_t>(w.length)) {
    w.owner = nullptr;
    const int64_t got = host_read_at(stream_of(owner), w.bytes, kWindowSize, at);
    if (got < 0) return -1;
    w.owner = owner;
    w.start = at;
    w.length = got;
  }
  const int64_t available = std::min<int64_t>(count, static_cast<int64_t>(w.start + static_cast<uint64_t>(w.length) - at));
  if (available <= 0) return 0;
  std::memcpy(buffer, w.bytes + (at - w.start), static_cast<size_t>(available));
  return available;
}


void unlink_from_ring(zem_file *handle) {
  if (handle->cache_next == handle) {
    cache_head = nullptr;
  } else {
    handle->cache_prev->cache_next = handle->cache_next;
    handle->cache_next->cache_prev = handle->cache_prev;
    if (cache_head == handle) cache_head = handle->cache_next;
  }
  handle->cache_prev = handle->cache_next = nullptr;
  --cache_open_count;
}

void link_as_head(zem_file *handle) {
  if (cache_head == nullptr) {
    handle->cache_prev = handle->cache_next = handle;
  } else {
    handle->cache_next = cache_head;
    handle->cache_prev = cache_head->cache_prev;
    cache_head->cache_prev->cache_next = handle;
    cache_head->cache_prev = handle;
  }
  cache_head = handle;
}

// Closes a handle's stream and takes it off the ring; true when the close
// succeeded.
bool close_stream(zem_file *handle) {
  // An output closed leaves no descriptor of the file it replaced.
  if (replaced_file_closes != nullptr && zem_open_for_writing(handle)) replaced_file_closes->wait();
  forget_window(handle);
  bool ok = write_gathered(handle);
  ok &= fclose(stream_of(handle)) == 0;
  handle->stream = nullptr;
  unlink_from_ring(handle);
  return ok;
}

// Closes the least recently used file that can be reopened. Nothing to
// close counts as success.
bool evict_one() {
  if (cache_head == nullptr) return true;
  zem_file *victim = cache_head->cache_prev;
  while (!victim->reopenable) {
    if (victim == cache_head) return true;
    victim = victim->cache_prev;
  }
  victim->position = victim->stream_offset;
  if (!close_stream(victim)) {
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    return false;
  }
  return true;
}

bool make_room() {
  if (zem_cache_limit == 0) zem_cache_limit = kDefaultLimit;
  return cache_open_count < zem_cache_limit || evict_one();
}

void move_to_head(zem_file *handle) {
  if (handle == cache_head) return;
  // The ring keeps its head while another member leaves it.
  handle->cache_prev->cache_next = handle->cache_next;
  handle->cache_next->cache_prev = handle->cache_prev;
  link_as_head(handle);
}

// The mapping of a file that was replaced while it was linked: tables the
// link still uses may lie in it, so it is kept until the process ends.
void retire(zem_prefetched_file *replaced) {
  static std::mutex lock;
  static std::vector<std::shared_ptr<const zem_file_view>> kept;
  {
    const std::lock_guard<std::mutex> hold(lock);
    kept.push_back(replaced->view());
  }
  delete replaced;
}

// The handle that owns the stream behind a member: up through enclosing
// ordinary (not thin) archives.
zem_file *stream_owner(zem_file *handle) {
  while (handle->containing_archive != nullptr && !handle->containing_archive->is_thin_archive)
    handle = handle->containing_archive;
  return handle;
}

// The open stream of the file behind `handle`, reopened when the cache had
// closed it.
FILE *lookup_stream(zem_file *handle, int flags) {
  if (handle->file_flags & ZEM_F_IN_MEMORY) ZEM_ABORT("zem/cache", "zem_cache_lookup_worker");
  zem_file *owner = stream_owner(handle);
  if (owner->stream != nullptr) {
    move_to_head(owner);
    return stream_of(owner);
  }
  if (flags & ZEM_CACHE_NO_OPEN) return nullptr;
  FILE *stream = static_cast<FILE *>(zem_cache_open_stream(owner));
  if (stream != nullptr) {
    // Positional reads and writes make the return to the saved position a
    // matter of bookkeeping, which cannot fail.
    if (!(flags & ZEM_CACHE_NO_SEEK)) owner->stream_offset = owner->position;
    return stream;
  }
  _zem_emit_message(zem_translate("reopening %B: %s\n"), handle,
                    zem_error_text(zem_current_error()));
  return nullptr;
}

// The handle whose open stream serves `handle`: itself when it is the ring
// head (the common case costs no ring manipulation), else the owner found
// by the lookup, which reopens a closed file. Null when there is no stream.
zem_file *cached_owner(zem_file *handle, int flags) {
  if (handle == cache_head) return handle;
  if (lookup_stream(handle, flags) == nullptr) return nullptr;
  return stream_owner(handle);
}

int64_t cache_read(zem_file *handle, void *buffer, int64_t count) {
  if (count <= 0) return 0;
  zem_file *owner = cached_owner(handle, 0);
  if (owner == nullptr || !write_gathered(owner)) return 0;
  int64_t total = 0;
  while (total < count) {
    const int64_t piece = count - total < kReadPiece ? count - total : kReadPiece;
    char *to = static_cast<char *>(buffer) + total;
    const int64_t got = read_input(owner, to, piece);
    if (got > 0) {
      total += got;
      owner->stream_offset += static_cast<uint64_t>(got);
    }
    if (got < piece) {
      zem_set_error(got < 0 ? ZEM_ERR_SYSTEM_CALL : ZEM_ERR_FILE_TRUNCATED);
      break;
    }
  }
  return total;
}

int64_t cache_write(zem_file *handle, const void *data, int64_t count) {
  zem_file *owner = cached_owner(handle, 0);
  if (owner == nullptr) return 0;
  if (count <= 0) return 0;
  forget_window(owner);
  const uint64_t at = owner->stream_offset;
  bool failed = false;
  if (!gather(owner, data, count, at, &failed)) {
    if (failed) return -1;
    if (host_write_at(stream_of(owner), data, count, at) != count) {
      zem_set_error(ZEM_ERR_SYSTEM_CALL);
      return -1;
    }
  }
  owner->stream_offset += static_cast<uint64_t>(count);
  return count;
}

int64_t cache_tell(zem_file *handle) {
  zem_file *owner = cached_owner(handle, ZEM_CACHE_NO_OPEN);
  if (owner == nullptr) return static_cast<int64_t>(handle->position);
  return static_cast<int64_t>(owner->stream_offset);
}

int64_t open_file_length(zem_file *owner) {
  if (!write_gathered(owner)) return -1;
  struct stat status;
  return fstat(fileno(stream_of(owner)), &status) == 0 ? status.st_size : -1;
}

int cache_seek(zem_file *handle, int64_t offset, int whence) {
  zem_file *owner = cached_owner(handle, whence == 1 ? 0 : ZEM_CACHE_NO_SEEK);
  if (owner == nullptr) return -1;
  int64_t base = 0;
  switch (whence) {
    case 0:
      break;
    case 1:
      base = static_cast<int64_t>(owner->stream_offset);
      break;
    case 2:
      base = open_file_length(owner);
      if (base < 0) return -1;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  if (offset < -base) {
    errno = EINVAL;
    return -1;
  }
  owner->stream_offset = static_cast<uint64_t>(base + offset);
  return 0;
}

int cache_close(zem_file *handle) {
  if (handle->io_ops != &zem_cache_io_ops || handle->stream == nullptr) return 0;
  return close_stream(handle) ? 0 : -1;
}

int cache_flush(zem_file *handle) {
  zem_file *owner = cached_owner(handle, ZEM_CACHE_NO_OPEN);
  if (owner == nullptr) return 0;
  if (!write_gathered(owner)) return -1;
  const int result = fflush(stream_of(owner));
  if (result != 0) zem_set_error(ZEM_ERR_SYSTEM_CALL);
  return result;
}

int cache_stat(zem_file *handle, struct stat *status) {
  const zem_prefetched_file *mapped = stream_owner(handle)->prefetched;
  if (mapped != nullptr && mapped->opened_status() != nullptr) {
    *status = *mapped->opened_status();
    return 0;
  }
  zem_file *owner = cached_owner(handle, ZEM_CACHE_NO_SEEK_ERROR);
  if (owner == nullptr || !write_gathered(owner)) return -1;
  const int result = fstat(fileno(stream_of(owner)), status);
  if (result != 0) zem_set_error(ZEM_ERR_SYSTEM_CALL);
  return result;
}

void *cache_map(zem_file *handle, void *, uint64_t, int, int, int64_t, void **, uint64_t *) {
  if (handle->file_flags & ZEM_F_IN_MEMORY) ZEM_ABORT("zem/cache", "cache_bmmap");
  return zem_map_failed;
}

// Removing the last name of a file frees its pages in the page cache there
// and then: 7 to 18 ms for an output of 200 MB, the size of a large link's.
// Held open across the removal, the file is freed at its last close
// instead, which a worker makes while the link goes on.
void remove_replaced_file(const char *name) {
  const int held = host_open_regular_file_for_reading(name);
  path_unlink_regular(name);
  if (held < 0) return;
  work_pool &pool = work_pool::shared();
  static task_group closes;  // made after the pool, so it is gone before it
  replaced_file_closes = &closes;
  pool.run(closes, [held] { host_close_descriptor(held); });
}

}  // namespace

const zem_io_ops zem_cache_io_ops = {cache_read,  cache_write, cache_tell, cache_seek,
                                     cache_close, cache_flush, cache_stat, cache_map};

FILE *_zem_open_file(const char *name, const char *mode, struct stat *status_out) {
  FILE *stream = fopen(name, mode);
  if (stream == nullptr) return nullptr;
  // A directory is no file to read or write, whatever the host lets fopen do.
  struct stat own_status;
  struct stat &status = status_out != nullptr ? *status_out : own_status;
  if (fstat(fileno(stream), &status) != 0) {
    status = {};
  } else if (S_ISDIR(status.st_mode)) {
    fclose(stream);
    errno = EISDIR;
    return nullptr;
  }
  return stream;
}

FILE *_zem_open_file_descriptor(int descriptor, const char *mode) {
  return fdopen(descriptor, mode);
}

void _zem_map_opened_input(zem_file *handle, FILE *stream, const struct stat &status) {
  if (handle->prefetched == nullptr && S_ISREG(status.st_mode))
    handle->prefetched = zem_prefetched_file::map(fileno(stream), host_identity_of(status)).release();
  if (handle->prefetched != nullptr) handle->prefetched->set_opened_status(status);
}

std::shared_ptr<const zem_file_view> zem_cache_file_view(zem_file *handle) {
  if (handle->io_ops != &zem_cache_io_ops) return nullptr;
  const zem_file *owner = stream_owner(handle);
  return owner->prefetched != nullptr ? owner->prefetched->view() : nullptr;
}

void zem_cache_read_pages_ahead(zem_file *handle, uint64_t at, uint64_t count) {
  if (handle->io_ops != &zem_cache_io_ops) return;
  zem_prefetched_file *mapped = stream_owner(handle)->prefetched;
  // A range past the end of the file (from a corrupt archive map) is none.
  const uint64_t from = handle->origin + at;
  if (mapped != nullptr && from >= at && from + count >= from) mapped->read_pages_ahead(from, from + count);
}

const zem_prefetch_digest *zem_prefetched_digest(const zem_file *handle) {
  if (handle->containing_archive != nullptr || handle->prefetched == nullptr) return nullptr;
  return handle->prefetched->digest();
}

bool zem_cache_insert(zem_file *handle) {
  ZEM_ASSERT("zem/cache", handle->stream != nullptr);
  if (!make_room()) return false;
  handle->io_ops = &zem_cache_io_ops;
  link_as_head(handle);
  ++cache_open_count;
  return true;
}

bool zem_cache_detach(zem_file *handle) { return cache_close(handle) == 0; }

bool zem_cache_close_every_file() {
  bool ok = true;
  while (cache_head != nullptr) ok &= close_stream(cache_head);
  return ok;
}

unsigned zem_cache_open_files() { return cache_open_count; }

int zem_cache_duplicate_descriptor(zem_file *handle, int flags) {
  if (handle->io_ops != &zem_cache_io_ops || (handle->file_flags & ZEM_F_IN_MEMORY) != 0) return -1;
  auto *stream = static_cast<FILE *>(zem_cache_lookup_worker(handle, flags));
  return stream != nullptr ? host_duplicate_descriptor(stream) : -1;
}

void *zem_cache_open_stream(zem_file *handle) {
  handle->reopenable = 1;
  if (!make_room()) return nullptr;
  FILE *stream = nullptr;
  if (!zem_open_for_writing(handle)) {
    struct stat status;
    stream = _zem_open_file(handle->file_name, "rb", &status);
    // Bytes read ahead are of the file opened first: a file put in its place
    // since is read from itself.
    if (stream != nullptr && handle->prefetched != nullptr &&
        handle->prefetched->identity() != host_identity_of(status)) {
      retire(handle->prefetched);
      handle->prefetched = nullptr;
    }
    if (stream != nullptr) _zem_map_opened_input(handle, stream, status);
  } else if (handle->opened_before) {
    stream = _zem_open_file(handle->file_name, "r+b");
    if (stream == nullptr) stream = _zem_open_file(handle->file_name, "w+b");
  } else {
    // The file a new output replaces is removed, not overwritten: another
    // name of it keeps what it held.
    struct stat status;
    if (stat(handle->file_name, &status) == 0 && status.st_size != 0)
      remove_replaced_file(handle->file_name);
    stream = _zem_open_file(handle->file_name, "w+b");
    handle->opened_before = 1;
  }
  if (stream == nullptr) {
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    return nullptr;
  }
  handle->stream = stream;
  handle->stream_offset = 0;
  if (!zem_cache_insert(handle)) {
    fclose(stream);
    handle->stream = nullptr;
    return nullptr;
  }
  return stream;
}

void *zem_cache_lookup_worker(zem_file *handle, int flags) {
  FILE *stream = lookup_stream(handle, flags);
  // The caller uses the stream itself: what was written to it goes out first.
  if (stream == nullptr || !write_gathered(stream_owner(handle))) return nullptr;
  return stream;
}
