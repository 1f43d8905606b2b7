// The open-file cache: files opened by name stay in a ring of at most
// `zem_cache_limit` open streams, most recently used first; a file the cache
// closed is reopened on demand at the position where it was left.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/host.h"
#include "support/filenames.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/zemio.h"

unsigned zem_cache_limit = 0;

namespace {

constexpr unsigned kDefaultLimit = 10;
// Reads are split into pieces of at most this many bytes.
constexpr int64_t kReadPiece = 0x800000;

zem_file *cache_head = nullptr;
unsigned cache_open_count = 0;

FILE *stream_of(const zem_file *handle) { return static_cast<FILE *>(handle->stream); }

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
  const bool ok = fclose(stream_of(handle)) == 0;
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
  const int64_t position = ftello(stream_of(victim));
  if (position >= 0) victim->position = static_cast<uint64_t>(position);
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

// The stream behind a handle: its own when it is the ring head (the common
// case costs no ring manipulation), else through the lookup.
FILE *cached_stream(zem_file *handle, int flags) {
  if (handle == cache_head) return stream_of(handle);
  return static_cast<FILE *>(zem_cache_lookup_worker(handle, flags));
}

// An output is opened for writing only (see zem_cache_open_stream); the
// first read of it reopens it for update at the same position. Null (and
// the error set) when that fails.
FILE *readable_stream(zem_file *handle, FILE *stream) {
  if (handle->direction != ZEM_DIR_WRITE || !host_stream_is_write_only(stream)) return stream;
  const int64_t position = ftello(stream);
  FILE *update = position >= 0 && fflush(stream) == 0
                     ? _zem_open_file(handle->file_name, "r+b")
                     : nullptr;
  if (update == nullptr || fseeko(update, position, SEEK_SET) != 0) {
    if (update != nullptr) fclose(update);
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    return nullptr;
  }
  // The new stream takes the old one's place in the ring.
  fclose(stream);
  handle->stream = update;
  return update;
}

int64_t cache_read(zem_file *handle, void *buffer, int64_t count) {
  if (count <= 0) return 0;
  FILE *stream = cached_stream(handle, 0);
  if (stream != nullptr) stream = readable_stream(handle, stream);
  if (stream == nullptr) return 0;
  int64_t total = 0;
  while (total < count) {
    const int64_t piece = count - total < kReadPiece ? count - total : kReadPiece;
    const size_t got = fread(static_cast<char *>(buffer) + total, 1, static_cast<size_t>(piece), stream);
    total += static_cast<int64_t>(got);
    if (static_cast<int64_t>(got) < piece) {
      zem_set_error(ferror(stream) ? ZEM_ERR_SYSTEM_CALL : ZEM_ERR_FILE_TRUNCATED);
      break;
    }
  }
  return total;
}

int64_t cache_write(zem_file *handle, const void *data, int64_t count) {
  FILE *stream = cached_stream(handle, 0);
  if (stream == nullptr) return 0;
  if (count <= 0) return 0;
  const size_t written = fwrite(data, 1, static_cast<size_t>(count), stream);
  if (static_cast<int64_t>(written) < count && ferror(stream)) {
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    return -1;
  }
  return static_cast<int64_t>(written);
}

int64_t cache_tell(zem_file *handle) {
  FILE *stream = cached_stream(handle, ZEM_CACHE_NO_OPEN);
  if (stream == nullptr) return static_cast<int64_t>(handle->position);
  return ftello(stream);
}

int cache_seek(zem_file *handle, int64_t offset, int whence) {
  FILE *stream = cached_stream(handle, whence == 1 ? 0 : ZEM_CACHE_NO_SEEK);
  if (stream == nullptr) return -1;
  switch (whence) {
    case 0:
      return fseeko(stream, offset, SEEK_SET);
    case 1:
      return fseeko(stream, offset, SEEK_CUR);
    case 2:
      fflush(stream);
      return fseeko(stream, offset, SEEK_END);
    default:
      errno = EINVAL;
      return -1;
  }
}

int cache_close(zem_file *handle) {
  if (handle->io_ops != &zem_cache_io_ops || handle->stream == nullptr) return 0;
  return close_stream(handle) ? 0 : -1;
}

int cache_flush(zem_file *handle) {
  FILE *stream = cached_stream(handle, ZEM_CACHE_NO_OPEN);
  if (stream == nullptr) return 0;
  const int result = fflush(stream);
  if (result != 0) zem_set_error(ZEM_ERR_SYSTEM_CALL);
  return result;
}

int cache_stat(zem_file *handle, struct stat *status) {
  FILE *stream = cached_stream(handle, ZEM_CACHE_NO_SEEK_ERROR);
  if (stream == nullptr) return -1;
  const int result = fstat(fileno(stream), status);
  if (result != 0) zem_set_error(ZEM_ERR_SYSTEM_CALL);
  return result;
}

void *cache_map(zem_file *handle, void *, uint64_t, int, int, int64_t, void **, uint64_t *) {
  if (handle->file_flags & ZEM_F_IN_MEMORY) ZEM_ABORT("zem/cache", "cache_bmmap");
  return zem_map_failed;
}

// Reopens an output written before, for writing only and without truncating
// it; one that has vanished is made anew.
FILE *open_for_writing(const char *name) {
  FILE *stream = host_open_existing_for_writing(name);
  return stream != nullptr ? stream : _zem_open_file(name, "wb");
}

}  // namespace

const zem_io_ops zem_cache_io_ops = {cache_read,  cache_write, cache_tell, cache_seek,
                                     cache_close, cache_flush, cache_stat, cache_map};

FILE *_zem_open_file(const char *name, const char *mode) {
  FILE *stream = fopen(name, mode);
  if (stream == nullptr) return nullptr;
  // A directory is no file to read or write, whatever the host lets fopen do.
  struct stat status;
  if (fstat(fileno(stream), &status) == 0 && S_ISDIR(status.st_mode)) {
    fclose(stream);
    errno = EISDIR;
    return nullptr;
  }
  return stream;
}

FILE *_zem_open_file_descriptor(int descriptor, const char *mode) {
  return fdopen(descriptor, mode);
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

void *zem_cache_open_stream(zem_file *handle) {
  handle->reopenable = 1;
  if (!make_room()) return nullptr;
  FILE *stream = nullptr;
  if (!zem_open_for_writing(handle)) {
    stream = _zem_open_file(handle->file_name, "rb");
  } else {
    // An output is opened for writing only: on a stream that may also read,
    // the host's seek reads a buffer ahead at every unaligned position, and
    // an output is written in many pieces at scattered places. A read
    // reopens it (readable_stream).
    const bool write_only = handle->direction == ZEM_DIR_WRITE;
    if (handle->opened_before) {
      stream = write_only ? open_for_writing(handle->file_name)
                          : _zem_open_file(handle->file_name, "r+b");
      if (stream == nullptr && !write_only) stream = _zem_open_file(handle->file_name, "w+b");
    } else {
      struct stat status;
      if (stat(handle->file_name, &status) == 0 && status.st_size != 0)
        path_unlink_regular(handle->file_name);
      stream = _zem_open_file(handle->file_name, write_only ? "wb" : "w+b");
      handle->opened_before = 1;
    }
  }
  if (stream == nullptr) {
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    return nullptr;
  }
  handle->stream = stream;
  if (!zem_cache_insert(handle)) {
    fclose(stream);
    handle->stream = nullptr;
    return nullptr;
  }
  return stream;
}

void *zem_cache_lookup_worker(zem_file *handle, int flags) {
  if (handle->file_flags & ZEM_F_IN_MEMORY) ZEM_ABORT("zem/cache", "zem_cache_lookup_worker");
  zem_file *owner = handle;
  while (owner->containing_archive != nullptr && !owner->containing_archive->is_thin_archive)
    owner = owner->containing_archive;
  if (owner->stream != nullptr) {
    move_to_head(owner);
    return owner->stream;
  }
  if (flags & ZEM_CACHE_NO_OPEN) return nullptr;
  FILE *stream = static_cast<FILE *>(zem_cache_open_stream(owner));
  if (stream != nullptr) {
    if (flags & ZEM_CACHE_NO_SEEK) return stream;
    if (fseeko(stream, static_cast<off_t>(owner->position), SEEK_SET) == 0 ||
        (flags & ZEM_CACHE_NO_SEEK_ERROR))
      return stream;
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
  }
  _zem_emit_message(zem_translate("reopening %B: %s\n"), handle,
                    zem_error_text(zem_current_error()));
  return nullptr;
}
