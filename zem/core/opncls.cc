// Creating, opening and closing handles, and their memory pools.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/checked_alloc.h"
#include "support/chunkpool.h"
#include "support/tentative_work.h"
#include "zem/core/archures.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/format.h"
#include "zem/core/heap.h"
#include "zem/core/input_prefetch.h"
#include "zem/core/member.h"
#include "zem/core/recognition_ahead.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"

// Builds zem_file handles around a zeroed record with a chunk pool of its own, attaches a stream,
// memory buffer or callbacks to them, and takes them apart again. Openers given a target name go
// through new_named_handle, which numbers the handle and resolves its target before a stream is
// attached; when a later step fails they free the handle and return null. Closing runs in a fixed
// order: emit pending output, release the format's data, close the stream, then free the record
// with its pool. The unwritten close skips the emitting. The handle counters are shared by the
// whole process, and this variable is how many of the next handles take their id from the reserved
// range.
uint32_t zem_reserved_ids_wanted = 0;

namespace {

// Ordinary ids count up from 0 and reserved ones down from 0xFFFFFFFF, so the two ranges stay
// apart without any record of which ids are in use.
uint32_t next_handle_id = 0;
uint32_t next_reserved_id = 0xFFFFFFFF;

// Uses up one reservation per handle. With zem_reserved_ids_wanted at 2, the next two handles get
// 0xFFFFFFFF and 0xFFFFFFFE, and the third takes next_handle_id as if nothing had come between.
uint32_t take_handle_id() {
  tentative_work_checkpoint();  // ids follow the main thread's order of opening
  if (zem_reserved_ids_wanted != 0) {
    --zem_reserved_ids_wanted;
    return next_reserved_id--;
  }
  return next_handle_id++;
}

// The plus sign counts only right after the letter: "r+b" gives both directions, "rb" reading,
// "wb" and "ab" writing. An empty mode ends the first test at its terminator, so mode[1] is not
// read.
zem_io_direction direction_of_mode(const char *mode) {
  if ((mode[0] == 'a' || mode[0] == 'r' || mode[0] == 'w') && mode[1] == '+') return ZEM_DIR_BOTH;
  if (mode[0] == 'r') return ZEM_DIR_READ;
  return ZEM_DIR_WRITE;
}

// A new handle, named, with its target resolved; null on failure.
zem_file *new_named_handle(const char *name, const char *target_name) {
  zem_file *handle = _zem_new_handle();
  if (handle == nullptr) return nullptr;
  if (zem_resolve_target(target_name, handle) == nullptr) {
    _zem_free_handle(handle);
    return nullptr;
  }
  // The handle owns this string, which _zem_free_handle passes to free(). Until here file_name is
  // null, so the target is resolved on a handle without a name.
  handle->file_name = checked_strdup(name);
  return handle;
}

// Returns an untyped null so that an allocation failure can set the error and return in one
// statement; functions that return a handle cast it.
void *no_memory() {
  zem_set_error(ZEM_ERR_NO_MEMORY);
  return nullptr;
}

// Grants execute permission wherever the creation mask allows, for a
// written executable or shared object.
void make_executable(const zem_file *handle) {
  struct stat status;
  // Devices and other special files keep their mode, as does a name that no longer leads to a
  // file.
  if (stat(handle->file_name, &status) != 0 || !S_ISREG(status.st_mode)) return;
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  // With mode 0644 and mask 022 the result is 0755; with mask 077 only the owner's bit is added,
  // giving 0744. The final 0777 drops the file type and the set-id bits.
  chmod(handle->file_name, (status.st_mode | (0111 & ~mask)) & 0777);
}

// Frees the handle whether or not the close succeeded, so callers must not touch it afterwards.
// Permissions are changed first because make_executable needs file_name, and only after a
// successful close of a handle opened purely for writing.
bool close_and_free(zem_file *handle, bool closed) {
  if (closed && handle->direction == ZEM_DIR_WRITE &&
      (handle->file_flags & (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) != 0)
    make_executable(handle);
  _zem_free_handle(handle);
  return closed;
}

// What an object's format keeps outside the pool (debugging-line state, an
// output's section-name table) goes with a handle closed unwritten too. Its
// entry in its archive's member cache is left alone: the caller is walking
// that cache or never added the entry. A link output's table is its
// creator's to release.
void release_object_format_data(zem_file *handle) {
  if (handle->kind != ZEM_KIND_OBJECT || handle->format_data == nullptr ||
      handle->target == nullptr || handle->is_link_output)
    return;
  // Must come before the release call below, since this is what keeps the archive's member cache
  // out of it.
  if (handle->member_header != nullptr) handle->member_header->parent_cache = nullptr;
  handle->target->release_format_data(handle);
}

// The handle that reads the file: the one a worker made and recognised
// ahead, when it did, in place of the one just opened; with the file's
// mapping, the worker's or a new one.
zem_file *take_prefetched(zem_file *handle, FILE *stream, const struct stat &status) {
  std::unique_ptr<zem_prefetched_file> bytes = zem_prefetch_take(handle->file_name, host_identity_of(status));
  if (bytes != nullptr) {
    // The adopted handle may be another one than was passed in, so callers go on with the returned
    // pointer. The recognition still belongs to `bytes` during the call; ownership of the bytes
    // moves to the resulting handle only afterwards.
    if (zem_recognized_ahead *ahead = bytes->recognized()) handle = ahead->adopt(handle);
    handle->prefetched = bytes.release();
  }
  _zem_map_opened_input(handle, stream, status);
  return handle;
}

}  // namespace

// Each thread has its own copy, starting at null; constinit makes the compiler reject any
// initialiser that would have to run at startup.
constinit thread_local const zem_file *zem_handle_of_this_thread = nullptr;

// The id is taken only once the handle exists, so running out of memory here uses up no number. A
// failure later on, such as an unknown target, does use one up.
zem_file *_zem_new_handle() {
  zem_file *handle = _zem_new_unnumbered_handle();
  if (handle != nullptr) handle->id = take_handle_id();
  return handle;
}

// Zeroed memory gives each pointer, flag and count its empty value, and later code relies on that:
// a null stream, for example, means that none is attached.
zem_file *_zem_new_unnumbered_handle() {
  auto *handle = static_cast<zem_file *>(calloc(1, sizeof(zem_file)));
  if (handle == nullptr) return static_cast<zem_file *>(no_memory());
  handle->pool = chunkpool_new();
  if (handle->pool == nullptr) {
    free(handle);
    return static_cast<zem_file *>(no_memory());
  }
  handle->machine = &zem_unknown_arch;
  // Undone by hand, because _zem_free_handle would release a section table that was never set up
  // whenever the pool is present.
  if (!_zem_init_section_table(handle)) {
    chunkpool_destroy(handle->pool);
    free(handle);
    return nullptr;
  }
  return handle;
}

bool _zem_init_section_table(zem_file *handle) {
  // In the handle's own pool: a handle of a few dozen sections then fills
  // one pool's chunks, not two half-empty ones.
  return zem_hash_table_init_in_pool(&handle->section_table, handle->pool, _zem_section_new_entry,
                                     sizeof(zem_section_entry), 13);
}

// The member borrows the archive's target and I/O operations and points back to it, so the archive
// must outlive its members.
zem_file *_zem_new_member_handle(zem_file *archive) {
  zem_file *member = _zem_new_handle();
  if (member == nullptr) return nullptr;
  member->target = archive->target;
  member->io_ops = archive->io_ops;
  // Only callback streams are shared directly. For other I/O operations the member's own stream
  // stays null, and containing_archive leads to the one to use.
  if (archive->io_ops == &zem_callback_io_ops) member->stream = archive->stream;
  member->containing_archive = archive;
  member->direction = ZEM_DIR_READ;
  member->target_defaulted = archive->target_defaulted;
  member->symbols_not_exported = archive->symbols_not_exported;
  member->from_plugin = archive->from_plugin;
  return member;
}

// The section table lives in the pool, so it is released before the pool goes. A null pool means
// that _zem_free_cached_data has already done both. The stream is not closed here; that is up to
// the caller.
void _zem_free_handle(zem_file *handle) {
  if (handle->pool != nullptr) {
    zem_hash_table_release(&handle->section_table);
    chunkpool_destroy(handle->pool);
  }
  free(handle->file_name);
  free(handle->member_header);
  // This can block: the destructor waits for a worker that is still reading in pages of the file.
  delete handle->prefetched;
  free(handle);
}

namespace {

// Where a stream handed to the library stands: the cache reads and writes
// positionally from there.
uint64_t stream_start(FILE *stream) {
  // On a stream that cannot seek, such as a pipe, ftello returns -1, which counts as a start of 0.
  const int64_t position = ftello(stream);
  return position > 0 ? static_cast<uint64_t>(position) : 0;
}

}  // namespace

// A descriptor of -1 means open by name. Any other descriptor is taken over from the moment of the
// call, so each failure path closes it, directly or through its stream.
zem_file *zem_open_named_file(const char *name, const char *target_name, const char *mode,
                              int descriptor) {
  zem_file *handle = new_named_handle(name, target_name);
  if (handle == nullptr) {
    if (descriptor != -1) close(descriptor);
    return nullptr;
  }
  // Filled in only when the file is opened by name, which is why it is used below only under the
  // same condition.
  struct stat status;
  FILE *stream = descriptor != -1 ? _zem_open_file_descriptor(descriptor, mode)
                                  : _zem_open_file(name, mode, &status);
  if (stream == nullptr) {
    // Closing and freeing may change errno, so the value from the failed open is kept and restored
    // before the system-call error is set.
    const int saved = errno;
    if (descriptor != -1) close(descriptor);
    _zem_free_handle(handle);
    errno = saved;
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    return nullptr;
  }
  handle->stream = stream;
  if (descriptor != -1) handle->stream_offset = stream_start(stream);
  handle->direction = direction_of_mode(mode);
  // May replace the handle with one prepared by a worker, so the steps that record state in the
  // handle for good, from the cache insertion on, come after it.
  if (descriptor == -1 && handle->direction == ZEM_DIR_READ) handle = take_prefetched(handle, stream, status);
  if (!zem_cache_insert(handle)) {
    fclose(stream);
    _zem_free_handle(handle);
    return nullptr;
  }
  handle->opened_before = 1;
  // A descriptor need not lead to the file that the name leads to, so only files opened by name
  // may be opened again.
  if (descriptor == -1) handle->reopenable = 1;
  return handle;
}

zem_file *zem_open_read(const char *name, const char *target_name) {
  return zem_open_named_file(name, target_name, "rb", -1);
}

zem_file *zem_open_descriptor(const char *name, const char *target_name, int descriptor) {
  // This mode gives both directions, so the prefetched bytes are not looked up, and closing does
  // not add execute permission.
  return zem_open_named_file(name, target_name, "r+b", descriptor);
}

zem_file *zem_open_stream(const char *name, const char *target_name, void *stream) {
  zem_file *handle = new_named_handle(name, target_name);
  if (handle == nullptr) return nullptr;
  handle->stream = stream;
  handle->stream_offset = stream_start(static_cast<FILE *>(stream));
  handle->direction = ZEM_DIR_READ;
  if (!zem_cache_insert(handle)) {
    // On failure the stream stays open and remains the caller's, unlike in zem_open_named_file,
    // which closes what it opened or was given.
    handle->stream = nullptr;
    _zem_free_handle(handle);
    return nullptr;
  }
  return handle;
}

zem_file *zem_open_with_callbacks(const char *name, const char *target_name,
                                  zem_open_callback open_fn, void *open_arg,
                                  zem_pread_callback pread_fn, zem_close_callback close_fn,
                                  zem_stat_callback stat_fn) {
  zem_file *handle = new_named_handle(name, target_name);
  if (handle == nullptr) return nullptr;
  handle->direction = ZEM_DIR_READ;
  // The callback receives a handle that already has its name, target and direction.
  void *stream = open_fn(handle, open_arg);
  if (stream == nullptr || !_zem_install_callback_stream(handle, stream, pread_fn, close_fn, stat_fn)) {
    // A stream that was opened but could not be installed has no owner yet, so it is closed here,
    // provided the caller gave a close function.
    if (stream != nullptr && close_fn != nullptr) close_fn(handle, stream);
    _zem_free_handle(handle);
    return nullptr;
  }
  return handle;
}

zem_file *zem_open_write(const char *name, const char *target_name) {
  zem_file *handle = new_named_handle(name, target_name);
  if (handle == nullptr) return nullptr;
  handle->direction = ZEM_DIR_WRITE;
  if (zem_cache_open_stream(handle) == nullptr) {
    _zem_free_handle(handle);
    return nullptr;
  }
  return handle;
}

// Makes an object handle with no stream, taking its target from `templ` instead of resolving a
// name. Its direction of none is what zem_use_memory_for_output asks for.
zem_file *zem_create_handle(const char *name, const zem_file *templ) {
  zem_file *handle = _zem_new_handle();
  if (handle == nullptr) return nullptr;
  handle->file_name = checked_strdup(name);
  handle->target = templ->target;
  handle->direction = ZEM_DIR_NONE;
  if (!zem_assign_format(handle, ZEM_KIND_OBJECT)) {
    _zem_free_handle(handle);
    return nullptr;
  }
  return handle;
}

bool zem_use_memory_for_output(zem_file *handle) {
  if (handle->direction != ZEM_DIR_NONE) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  // Flags, positions and direction change only after the stream is installed, so a failure leaves
  // them as they were.
  if (!_zem_install_memory_stream(handle)) return false;
  handle->file_flags |= ZEM_F_IN_MEMORY;
  handle->origin = 0;
  handle->position = 0;
  handle->direction = ZEM_DIR_WRITE;
  return true;
}

// Turns a finished in-memory output into an input over the same bytes. True means that the switch
// was made, not that the contents were recognised; the handle's kind tells that.
bool zem_reopen_memory_for_input(zem_file *handle) {
  if ((handle->file_flags & ZEM_F_IN_MEMORY) == 0 || !zem_open_for_writing(handle)) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  const zem_target_record *target = handle->target;
  // Emitting comes first because it works from the format data that the second call releases; if
  // it fails, the release is skipped.
  if (!zem_emit_slot(target, handle->kind)(handle) || !target->release_format_data(handle))
    return false;
  handle->kind = ZEM_KIND_UNKNOWN;
  handle->machine = &zem_unknown_arch;
  handle->position = 0;
  handle->origin = 0;
  handle->containing_archive = nullptr;
  handle->reopenable = 0;
  handle->opened_before = 0;
  handle->has_modification_time = 0;
  handle->output_has_begun = 0;
  handle->target_defaulted = 1;
  handle->section_count = 0;
  handle->first_section = nullptr;
  handle->symbols = nullptr;
  handle->symbol_count = 0;
  handle->format_data = nullptr;
  handle->user_data = nullptr;
  // Changed only now, because emitting above required a handle open for writing.
  handle->direction = ZEM_DIR_READ;
  zem_reset_section_list(handle);
  // Whatever recognition read, the input is read from its start.
  zem_identify_format(handle, ZEM_KIND_OBJECT);
  zem_set_position(handle, 0, 0);
  return true;
}

bool zem_close_handle(zem_file *handle) {
  const zem_target_record *target = handle->target;
  if (zem_open_for_writing(handle) && !zem_emit_slot(target, handle->kind)(handle)) return false;
  if (!target->release_format_data(handle)) return false;
  // A handle without I/O operations has nothing to close and counts as closed.
  const bool closed = handle->io_ops == nullptr || handle->io_ops->close(handle) == 0;
  return close_and_free(handle, closed);
}

bool zem_close_handle_unwritten(zem_file *handle) {
  release_object_format_data(handle);
  bool closed = true;
  // Handles on the stream cache are detached from it; others are closed through their own
  // operations, and only when a stream is attached.
  if (handle->io_ops == &zem_cache_io_ops)
    closed = zem_cache_detach(handle);
  else if (handle->io_ops != nullptr && handle->stream != nullptr)
    closed = handle->io_ops->close(handle) == 0;
  return close_and_free(handle, closed);
}

// The limit catches 32-bit sizes that wrapped: 8 - 24 computed in uint32_t arrives as 4294967280,
// above 2147483647, and is refused as out of memory.
void *zem_pool_alloc(zem_file *handle, uint64_t size) {
  zem_handle_checkpoint(handle);  // a handle's pool is one thread's
  // Sizes that are negative as signed 32-bit numbers are callers' overflows.
  if (size > INT32_MAX) return no_memory();
  void *block = chunkpool_get(handle->pool, size);
  return block != nullptr ? block : no_memory();
}

void *zem_pool_zalloc(zem_file *handle, uint64_t size) {
  void *block = zem_pool_alloc(handle, size);
  if (block != nullptr) memset(block, 0, size);
  return block;
}

void *zem_pool_alloc_array(zem_file *handle, uint64_t count, uint64_t size) {
  // Checked before multiplying, since a wrapped product could pass the size limit: 2^33 items of
  // 2^31 bytes would come out as 0.
  if (zem_array_size_overflows(count, size)) return no_memory();
  return zem_pool_alloc(handle, count * size);
}

void *zem_pool_zalloc_array(zem_file *handle, uint64_t count, uint64_t size) {
  if (zem_array_size_overflows(count, size)) return no_memory();
  return zem_pool_zalloc(handle, count * size);
}

void zem_pool_release(zem_file *handle, void *block) { chunkpool_release_to(handle->pool, block); }

bool zem_pool_free_large(zem_file *handle, void *block) {
  return chunkpool_free_large(handle->pool, block);
}

bool zem_set_entry_address(zem_file *handle, uint32_t address) {
  handle->start_address = address;
  return true;
}

// Accepted only for object handles that are not open for reading, since an input's flags come from
// its contents. The target is checked against the flags as passed, before masking.
bool zem_assign_file_flags(zem_file *handle, uint32_t flags) {
  if (handle->kind != ZEM_KIND_OBJECT) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return false;
  }
  if (zem_open_for_reading(handle)) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  handle->file_flags = flags & ZEM_F_MASK;
  if ((flags & ~handle->target->object_flags) != 0) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  return true;
}

// Drops what lives in the pool but keeps the handle, its name and its stream. Pointers into the
// pool are cleared with it, and nothing may be allocated from the handle afterwards.
bool _zem_free_cached_data(zem_file *handle) {
  if (handle->pool != nullptr) {
    zem_hash_table_release(&handle->section_table);
    chunkpool_destroy(handle->pool);
    handle->first_section = nullptr;
    handle->last_section = nullptr;
    handle->symbols = nullptr;
    handle->format_data = nullptr;
    handle->user_data = nullptr;
    // The null pool makes a second call do nothing and tells _zem_free_handle to skip the table
    // and pool.
    handle->pool = nullptr;
  }
  return true;
}
