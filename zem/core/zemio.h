// Reading and writing a handle's bytes: the table of eight I/O operations
// behind every handle (files through the open-file cache, memory buffers,
// caller-supplied streams) and the handle-level operations that make archive
// members look like files of their own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

#include "zem/core/file.h"

class zem_file_view;

struct zem_io_ops {
  int64_t (*read)(zem_file *handle, void *buffer, int64_t count);
  int64_t (*write)(zem_file *handle, const void *data, int64_t count);
  int64_t (*tell)(zem_file *handle);
  int (*seek)(zem_file *handle, int64_t offset, int whence);
  int (*close)(zem_file *handle);
  int (*flush)(zem_file *handle);
  int (*stat)(zem_file *handle, struct stat *status);
  void *(*map)(zem_file *handle, void *address, uint64_t length, int protection, int flags,
               int64_t offset, void **base, uint64_t *size);
};

// The stream of an in-memory handle. The buffer's capacity is always `size`
// raised to a multiple of 128.
struct zem_memory_buffer {
  uint32_t size;
  uint8_t *data;
};

extern const zem_io_ops zem_memory_io_ops;
extern const zem_io_ops zem_cache_io_ops;
extern const zem_io_ops zem_callback_io_ops;

// A map request refused by every implementation.
inline void *const zem_map_failed = reinterpret_cast<void *>(-1);

int64_t zem_read_bytes(void *buffer, int64_t count, zem_file *handle);
int64_t zem_write_bytes(const void *data, int64_t count, zem_file *handle);
int64_t zem_tell_position(zem_file *handle);
int zem_set_position(zem_file *handle, int64_t offset, int whence);
int zem_flush_file(zem_file *handle);
int zem_stat(zem_file *handle, struct stat *status);
int64_t zem_file_size(zem_file *handle);
// Whether [offset, offset + size) lies within the file, or within the
// archive member the handle reads: every table sized from file fields is
// checked with this before it is allocated or read.
bool zem_range_in_file(zem_file *handle, int64_t offset, uint64_t size);
int32_t zem_modification_time(zem_file *handle);
void *zem_map_file_window(zem_file *handle, void *address, uint64_t length, int protection,
                          int flags, int64_t offset, void **base, uint64_t *size);

// True when two status records describe the same file: the full device and
// file serial numbers are compared.
bool zem_same_file(const struct stat &a, const struct stat &b);

// The open-file cache: at most `zem_cache_limit` files open at a time; the
// others are reopened on demand at the position where they were left.
enum : int {
  ZEM_CACHE_NO_OPEN = 1,
  ZEM_CACHE_NO_SEEK = 2,
  ZEM_CACHE_NO_SEEK_ERROR = 4,
};
bool zem_cache_insert(zem_file *handle);
bool zem_cache_detach(zem_file *handle);
bool zem_cache_close_every_file();
void *zem_cache_open_stream(zem_file *handle);
void *zem_cache_lookup_worker(zem_file *handle, int flags);
// Number of files the cache holds open, and its limit (0: not yet set).
unsigned zem_cache_open_files();
// A descriptor of its own for a cached file (opened again if the cache had
// closed it, unless `flags` has ZEM_CACHE_NO_OPEN), which stays valid
// whatever the cache does later; -1 when the handle is not a cached file or
// the file is not or cannot be opened.
int zem_cache_duplicate_descriptor(zem_file *handle, int flags = 0);
// The same for the file that holds a handle (an archive member's archive),
// with the offset in it where the handle's positions start.
int zem_duplicate_descriptor_at(zem_file *handle, uint64_t *origin, int flags = 0);
extern unsigned zem_cache_limit;
// Maps a regular file that the cache has just opened for reading as
// `handle`, unless it is mapped already: every read of it is then a copy
// from memory.
void _zem_map_opened_input(zem_file *handle, std::FILE *stream, const struct stat &status);
// The mapping of the file behind a cached handle (an archive member's
// archive), which stays valid whatever becomes of the handle; null when it
// is not mapped.
std::shared_ptr<const zem_file_view> zem_cache_file_view(zem_file *handle);
// Has a worker read in the pages of the `count` bytes at `at` in the mapped
// file behind a cached handle (an archive), ahead of the reads to come; see
// zem_prefetched_file::read_pages_ahead.
void zem_cache_read_pages_ahead(zem_file *handle, uint64_t at, uint64_t count);
// The same with the offset in it where the handle's positions start.
std::shared_ptr<const zem_file_view> zem_file_view_at(zem_file *handle, uint64_t *origin);
// The `count` bytes at `offset` of an input read from a mapping of its file,
// where they lie in that mapping, which lasts as long as the handle; null
// when the handle is read otherwise or the file does not hold them all.
const uint8_t *zem_mapped_bytes(zem_file *handle, int64_t offset, uint64_t count);
// What a worker learnt of the file when it read it ahead, for a handle on
// the whole file (not an archive member); null when nothing was read ahead.
const class zem_prefetch_digest *zem_prefetched_digest(const zem_file *handle);

// Installs the caller-supplied operations with a stream record from the
// handle's pool, or an empty memory buffer; false on allocation failure.
bool _zem_install_callback_stream(zem_file *handle, void *stream, zem_pread_callback pread_fn,
                                  zem_close_callback close_fn, zem_stat_callback stat_fn);
bool _zem_install_memory_stream(zem_file *handle);
// Opens a file with the run-time library, refusing directories (errno EISDIR);
// the status of the file opened goes to `status` when given.
FILE *_zem_open_file(const char *name, const char *mode, struct stat *status = nullptr);
FILE *_zem_open_file_descriptor(int descriptor, const char *mode);
