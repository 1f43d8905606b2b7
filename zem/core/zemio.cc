// Handle-level reading and writing, the in-memory and caller-supplied I/O
// operations.
#include "zem/core/zemio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/tentative_work.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/member.h"
#include "zem/core/prefetched_file.h"
#include "zem/core/recognition_ahead.h"

namespace {

// The handle whose origin makes a member's positions absolute, up the chain
// of enclosing members of ordinary (not thin) archives.
uint64_t absolute_origin(const zem_file *handle) {
  // Each handle inside an ordinary archive adds its own origin: a member at 68 of an archive that
  // starts at 1000 in an outer one gives 1068. The outermost file adds nothing, and a member of a
  // thin archive ends the walk.
  uint64_t origin = 0;
  for (const zem_file *h = handle; h->containing_archive != nullptr && !h->containing_archive->is_thin_archive;
       h = h->containing_archive)
    origin += h->origin;
  return origin;
}

// ---- in-memory buffers ----

zem_memory_buffer *buffer_of(zem_file *handle) {
  return static_cast<zem_memory_buffer *>(handle->stream);
}

// Rounds up to a multiple of 128: 0 stays 0, 1 and 128 give 128, 129 gives 256.
uint64_t capacity_for(uint64_t size) { return (size + 127) & ~uint64_t{127}; }

// Grows the buffer to hold `new_size` bytes, zero-filling the new bytes. On
// failure the buffer and the data already in it stay as they were, errno is
// ENOMEM and the error is "Memory exhausted".
bool grow_buffer(zem_memory_buffer *buffer, uint64_t new_size) {
  if (new_size <= buffer->size) return true;
  // The capacity is not stored but worked out from the size, so the size must not change without
  // the allocation being adjusted as it is here.
  const uint64_t old_capacity = capacity_for(buffer->size);
  const uint64_t new_capacity = capacity_for(new_size);
  // `size` has 32 bits, so a larger request is refused before anything is reallocated.
  if (new_size > UINT32_MAX) {
    errno = ENOMEM;
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  if (new_capacity != old_capacity || buffer->data == nullptr) {
    auto *data = static_cast<uint8_t *>(zem_heap_realloc(buffer->data, static_cast<int64_t>(new_capacity)));
    if (data == nullptr) {
      errno = ENOMEM;
      return false;
    }
    // Clearing from the old capacity is enough: bytes between the size and that capacity are still
    // zero from the growth that added them, as writes stay within the size.
    memset(data + old_capacity, 0, new_capacity - old_capacity);
    buffer->data = data;
  }
  buffer->size = static_cast<uint32_t>(new_size);
  return true;
}

// Copies from the handle's position without moving it; zem_read_bytes does that from the count
// returned. A read across the end is shortened and also sets the truncation error: with 100 bytes
// and position 90, a request for 20 returns 10.
int64_t memory_read(zem_file *handle, void *out, int64_t count) {
  const zem_memory_buffer *buffer = buffer_of(handle);
  if (count <= 0) return 0;
  int64_t available = count;
  if (handle->position + static_cast<uint64_t>(count) > buffer->size) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    available = handle->position >= buffer->size ? 0 : buffer->size - handle->position;
  }
  if (available > 0) memcpy(out, buffer->data + handle->position, static_cast<size_t>(available));
  return available;
}

// The buffer grows before the copy, so a gap between the old end and the position reads as zeros.
// If it cannot grow, nothing is copied.
int64_t memory_write(zem_file *handle, const void *data, int64_t count) {
  zem_memory_buffer *buffer = buffer_of(handle);
  if (count <= 0) return 0;
  if (!grow_buffer(buffer, handle->position + static_cast<uint64_t>(count))) return -1;
  memcpy(buffer->data + handle->position, data, static_cast<size_t>(count));
  return count;
}

int64_t memory_tell(zem_file *handle) { return static_cast<int64_t>(handle->position); }

// On success the position is left to zem_set_position, which updates it once this returns 0. A
// `whence` other than 1 is taken as absolute.
int memory_seek(zem_file *handle, int64_t offset, int whence) {
  zem_memory_buffer *buffer = buffer_of(handle);
  const int64_t target = whence == 1 ? static_cast<int64_t>(handle->position) + offset : offset;
  if (target < 0) {
    handle->position = 0;
    errno = EINVAL;
    return -1;
  }
  if (static_cast<uint64_t>(target) <= buffer->size) return 0;
  // A handle open for writing may seek past its end: the buffer is extended to the target with
  // zeros.
  if (zem_open_for_writing(handle)) return grow_buffer(buffer, static_cast<uint64_t>(target)) ? 0 : -1;
  // A reader is left at the end of the data, and zem_set_position picks that position up again
  // through memory_tell.
  handle->position = buffer->size;
  errno = EINVAL;
  zem_set_error(ZEM_ERR_FILE_TRUNCATED);
  return -1;
}

int memory_close(zem_file *handle) {
  zem_memory_buffer *buffer = buffer_of(handle);
  // The bytes are heap memory and the record came from new, so each is released its own way. With
  // the stream cleared, a second close finds null and does nothing.
  if (buffer != nullptr) free(buffer->data);
  delete buffer;
  handle->stream = nullptr;
  return 0;
}

// Nothing is held back for writing; the callback table uses this slot too.
int memory_flush(zem_file *) { return 0; }

// Only the size is filled in, so a buffer's modification time reads as 0.
int memory_stat(zem_file *handle, struct stat *status) {
  *status = {};
  status->st_size = buffer_of(handle)->size;
  return 0;
}

void *no_map(zem_file *, void *, uint64_t, int, int, int64_t, void **, uint64_t *) {
  return zem_map_failed;
}

// ---- caller-supplied streams ----

struct CallbackStream {
  void *stream;
  zem_pread_callback pread_fn;
  zem_close_callback close_fn;
  zem_stat_callback stat_fn;
  // The place is kept here because pread_fn is handed an explicit offset on each call.
  int64_t position;
};

CallbackStream *callbacks_of(zem_file *handle) { return static_cast<CallbackStream *>(handle->stream); }

// The place moves by the bytes delivered; a negative result leaves it alone and is passed on.
int64_t callback_read(zem_file *handle, void *buffer, int64_t count) {
  CallbackStream *cb = callbacks_of(handle);
  const int64_t got = cb->pread_fn(handle, cb->stream, buffer, count, cb->position);
  if (got >= 0) cb->position += got;
  return got;
}

// These streams are read-only: zem_write_bytes turns the -1 into a full-device error.
int64_t callback_write(zem_file *, const void *, int64_t) { return -1; }

int64_t callback_tell(zem_file *handle) { return callbacks_of(handle)->position; }

// No bound is checked, so a place beyond the end matters only at the next read. Seeking from the
// end (2) is refused.
int callback_seek(zem_file *handle, int64_t offset, int whence) {
  CallbackStream *cb = callbacks_of(handle);
  if (whence == 0)
    cb->position = offset;
  else if (whence == 1)
    cb->position += offset;
  else if (whence == 2)
    return -1;
  return 0;
}

int callback_close(zem_file *handle) {
  CallbackStream *cb = callbacks_of(handle);
  int result = 0;
  // The record belongs to the handle's pool and is not freed here. Clearing the stream keeps
  // close_fn from being called twice.
  if (cb != nullptr && cb->close_fn != nullptr) result = cb->close_fn(handle, cb->stream);
  handle->stream = nullptr;
  return result;
}

int callback_stat(zem_file *handle, struct stat *status) {
  CallbackStream *cb = callbacks_of(handle);
  *status = {};
  // Without a stat callback this succeeds with a zero status; zem_file_size then gives 0, which
  // zem_range_in_file takes as unknown.
  return cb->stat_fn != nullptr ? cb->stat_fn(handle, cb->stream, status) : 0;
}

// A write that is not made whole and is not for want of memory is told as a
// full device, whatever the failed call said.
void report_refused_write() {
  errno = ENOSPC;
  zem_set_error(ZEM_ERR_SYSTEM_CALL);
}

}  // namespace

// Entries are positional and must follow the field order of zem_io_ops.
const zem_io_ops zem_memory_io_ops = {memory_read,  memory_write, memory_tell, memory_seek,
                                      memory_close, memory_flush, memory_stat, no_map};

const zem_io_ops zem_callback_io_ops = {callback_read,  callback_write, callback_tell,
                                        callback_seek,  callback_close, memory_flush,
                                        callback_stat,  no_map};

bool _zem_install_callback_stream(zem_file *handle, void *stream, zem_pread_callback pread_fn,
                                  zem_close_callback close_fn, zem_stat_callback stat_fn) {
  auto *cb = static_cast<CallbackStream *>(zem_pool_alloc(handle, sizeof(CallbackStream)));
  if (cb == nullptr) return false;
  *cb = CallbackStream{stream, pread_fn, close_fn, stat_fn, 0};
  handle->stream = cb;
  handle->io_ops = &zem_callback_io_ops;
  return true;
}

bool _zem_install_memory_stream(zem_file *handle) {
  // Size 0 with null data matches a capacity of 0, so the first growth allocates the bytes.
  auto *buffer = new (std::nothrow) zem_memory_buffer{0, nullptr};
  if (buffer == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  handle->stream = buffer;
  handle->io_ops = &zem_memory_io_ops;
  return true;
}

// Reads of a member are cut at the size in its header: at position 90 of 100, a request for 20
// asks the stream for 10, and at 100 the answer is 0 with no error.
int64_t zem_read_bytes(void *buffer, int64_t count, zem_file *handle) {
  zem_handle_checkpoint(handle);
  if (handle->member_header != nullptr) {
    const uint64_t size = handle->member_header->parsed_size;
    if (handle->position >= size) return 0;
    if (count > 0 && static_cast<uint64_t>(count) > size - handle->position)
      count = static_cast<int64_t>(size - handle->position);
  }
  if (handle->io_ops == nullptr) return -1;
  const int64_t got = handle->io_ops->read(handle, buffer, count);
  if (got > 0) handle->position += static_cast<uint64_t>(got);
  return got;
}

int64_t zem_write_bytes(const void *data, int64_t count, zem_file *handle) {
  tentative_work_checkpoint();
  if (handle->io_ops == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return -1;
  }
  // Cleared so that an ENOMEM left by an earlier call is not taken for a failure of this write.
  errno = 0;
  const int64_t written = handle->io_ops->write(handle, data, count);
  // A partial write still moves the position by what was written, before the error is reported.
  if (written > 0) handle->position += static_cast<uint64_t>(written);
  if (written < count) {
    // A buffer that could not grow reports exhaustion.
    if (written < 0 && errno == ENOMEM)
      zem_set_error(ZEM_ERR_NO_MEMORY);
    else
      report_refused_write();
  }
  return written;
}

int64_t zem_tell_position(zem_file *handle) {
  zem_handle_checkpoint(handle);
  if (handle->io_ops == nullptr) {
    handle->position = 0;
    return 0;
  }
  // The stream counts from the start of the outermost file, the handle from the start of its
  // member. Storing the difference brings the position back in line with the stream.
  const int64_t position = handle->io_ops->tell(handle) - static_cast<int64_t>(absolute_origin(handle));
  handle->position = static_cast<uint64_t>(position);
  return position;
}

int zem_set_position(zem_file *handle, int64_t offset, int whence) {
  zem_handle_checkpoint(handle);
  ZEM_ASSERT("zem/zemio", whence == 0 || whence == 1);
  if (whence == 1 && offset == 0) return 0;
  const zem_file *archive = handle->containing_archive;
  int64_t file_offset = offset;
  // A member's equal position does not prove where the archive's stream stands, so its absolute
  // seeks are made: offset 10 at origin 68 seeks to 78. A relative move needs no origin. Other
  // handles skip a seek to where they already are.
  if (archive != nullptr && !archive->is_thin_archive) {
    if (whence == 0) file_offset += static_cast<int64_t>(absolute_origin(handle));
  } else if (whence == 0 && static_cast<uint64_t>(offset) == handle->position && offset >= 0) {
    return 0;
  }
  errno = 0;
  const int result = handle->io_ops ? handle->io_ops->seek(handle, file_offset, whence) : -1;
  if (result == 0) {
    if (whence == 0)
      handle->position = static_cast<uint64_t>(offset);
    else
      handle->position += static_cast<uint64_t>(offset);
    return 0;
  }
  // Saved because zem_tell_position may change errno. That call is needed since a failed seek can
  // leave the position changed. A handle without operations is reported like EINVAL, as
  // truncation.
  const int saved = handle->io_ops ? errno : EINVAL;
  zem_tell_position(handle);
  if (saved == ENOMEM) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
  } else if (saved == EINVAL) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
  } else {
    errno = saved;
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
  }
  return result == 0 ? -1 : result;
}

std::shared_ptr<const zem_file_view> zem_file_view_at(zem_file *handle, uint64_t *origin) {
  *origin = absolute_origin(handle);
  return zem_cache_file_view(handle);
}

const uint8_t *zem_mapped_bytes(zem_file *handle, int64_t offset, uint64_t count) {
  if (offset < 0 || handle->direction != ZEM_DIR_READ) return nullptr;
  uint64_t origin;
  const std::shared_ptr<const zem_file_view> view = zem_file_view_at(handle, &origin);
  // Views are addressed from the start of the outermost file: offset 16 at origin 68 is looked up
  // at 84, in the view or, without one, in the recognition window.
  const uint64_t at = static_cast<uint64_t>(offset) + origin;
  return view != nullptr ? view->window(at, count) : zem_recognition_window(handle, at, count);
}

int zem_duplicate_descriptor_at(zem_file *handle, uint64_t *origin, int flags) {
  *origin = absolute_origin(handle);
  return zem_cache_duplicate_descriptor(handle, flags);
}

int zem_flush_file(zem_file *handle) {
  return handle->io_ops ? handle->io_ops->flush(handle) : 0;
}

int zem_stat(zem_file *handle, struct stat *status) {
  zem_handle_checkpoint(handle);
  if (handle->io_ops == nullptr || handle->io_ops->stat(handle, status) != 0) {
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    return -1;
  }
  return 0;
}

int64_t zem_file_size(zem_file *handle) {
  // An input file does not change while it is linked, and its size is asked
  // for at every range check of its headers (hundreds per object with many
  // section groups): it is learnt once.
  const bool input = handle->direction == ZEM_DIR_READ && handle->io_ops == &zem_cache_io_ops;
  // A known size of 0 is not relied on, so an input that gave 0 is asked again.
  if (input && handle->known_size > 0) return handle->known_size;
  // An output read back while it is written (its own symbols for an import
  // library) has buffered bytes that the file's status does not count yet.
  if (zem_open_for_writing(handle)) zem_flush_file(handle);
  struct stat status;
  if (zem_stat(handle, &status) != 0) return 0;
  if (input) handle->known_size = status.st_size;
  return status.st_size;
}

bool zem_range_in_file(zem_file *handle, int64_t offset, uint64_t size) {
  if (offset < 0) return false;
  // A member of an ordinary archive ends where its header says.
  const zem_error_code error = zem_current_error();
  const int64_t file_size = handle->member_header != nullptr && !handle->is_thin_archive
                                ? static_cast<int64_t>(handle->member_header->parsed_size)
                                : zem_file_size(handle);
  // A size that cannot be learnt (a stream without status) is not held
  // against the range, and the failed query leaves no error behind.
  if (file_size <= 0) {
    zem_set_error(error);
    return true;
  }
  // Subtracting avoids the wrap that offset + size could have. In 100 bytes, offset 90 with size
  // 20 fails because 20 > 10, while an empty range at 100 passes.
  return static_cast<uint64_t>(offset) <= static_cast<uint64_t>(file_size) &&
         size <= static_cast<uint64_t>(file_size) - static_cast<uint64_t>(offset);
}

int32_t zem_modification_time(zem_file *handle) {
  // A time marked as known needs no query. The one read below is stored without the mark, so the
  // next call asks again.
  if (handle->has_modification_time) return handle->modification_time;
  struct stat status;
  if (zem_stat(handle, &status) != 0) return 0;
  handle->modification_time = static_cast<int32_t>(status.st_mtime);
  return handle->modification_time;
}

void *zem_map_file_window(zem_file *handle, void *address, uint64_t length, int protection,
                          int flags, int64_t offset, void **base, uint64_t *size) {
  if (handle->io_ops == nullptr) return zem_map_failed;
  return handle->io_ops->map(handle, address, length, protection, flags, offset, base, size);
}

bool zem_same_file(const struct stat &a, const struct stat &b) {
  // Serial numbers are unique only within one device, so both fields must agree.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
