// The object-file handle: one open file, archive or archive member, with the
// format record that interprets it, the I/O operations that reach its bytes,
// its sections and symbols, and the memory pool that everything belonging to
// it is allocated from.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "support/tentative_work.h"
#include "zem/core/hash.h"

struct chunkpool;
struct zem_target_record;
struct zem_io_ops;
struct zem_section_record;
struct zem_symbol_record;
struct zem_machine_record;
struct zem_member_data;
class zem_prefetched_file;

enum zem_file_kind : unsigned {
  ZEM_KIND_UNKNOWN = 0,
  ZEM_KIND_OBJECT = 1,
  ZEM_KIND_ARCHIVE = 2,
  ZEM_KIND_CORE = 3,
};

enum zem_io_direction : unsigned {
  ZEM_DIR_NONE = 0,
  ZEM_DIR_READ = 1,
  ZEM_DIR_WRITE = 2,
  ZEM_DIR_BOTH = 3,
};

// Format-independent file flags (20 bits).
inline constexpr uint32_t ZEM_F_HAS_RELOCS = 0x1;
inline constexpr uint32_t ZEM_F_EXECUTABLE = 0x2;
inline constexpr uint32_t ZEM_F_HAS_LINE_NUMBERS = 0x4;
inline constexpr uint32_t ZEM_F_HAS_SYMBOLS = 0x10;
inline constexpr uint32_t ZEM_F_HAS_LOCALS = 0x20;
inline constexpr uint32_t ZEM_F_DYNAMIC = 0x40;
inline constexpr uint32_t ZEM_F_PAGED = 0x100;
inline constexpr uint32_t ZEM_F_TRADITIONAL = 0x400;
inline constexpr uint32_t ZEM_F_IN_MEMORY = 0x800;
inline constexpr uint32_t ZEM_F_LINKER_CREATED = 0x1000;
inline constexpr uint32_t ZEM_F_DETERMINISTIC = 0x2000;
inline constexpr uint32_t ZEM_F_COMPRESS = 0x4000;
inline constexpr uint32_t ZEM_F_DECOMPRESS = 0x8000;
inline constexpr uint32_t ZEM_F_PLUGIN = 0x10000;
inline constexpr uint32_t ZEM_F_COMPRESS_ELF_HEADER = 0x20000;
inline constexpr uint32_t ZEM_F_MASK = 0xFFFFF;

struct zem_build_id {
  uint32_t length;
  uint8_t data[1];  // `length` bytes
};

struct zem_file {
  char *file_name;
  const zem_target_record *target;
  void *stream;
  const zem_io_ops *io_ops;
  zem_file *cache_prev;
  zem_file *cache_next;
  uint64_t position;
  int32_t modification_time;
  uint32_t id;

  unsigned kind : 3;
  unsigned direction : 2;
  unsigned file_flags : 20;
  unsigned reopenable : 1;
  unsigned target_defaulted : 1;
  unsigned opened_before : 1;
  unsigned has_modification_time : 1;
  unsigned symbols_not_exported : 1;
  unsigned output_has_begun : 1;
  unsigned has_archive_map : 1;

  unsigned is_thin_archive : 1;
  unsigned is_link_output : 1;
  unsigned is_link_input : 1;
  unsigned plugin_claim : 2;
  unsigned from_plugin : 1;

  zem_file *plugin_dummy;
  uint64_t origin;
  uint64_t listed_origin;
  zem_hash_table section_table;
  zem_section_record *first_section;
  zem_section_record *last_section;
  uint32_t section_count;
  int32_t archive_pass;
  uint32_t start_address;
  zem_symbol_record **symbols;
  uint32_t symbol_count;
  uint32_t dynamic_symbol_count;
  const zem_machine_record *machine;
  zem_member_data *member_header;
  zem_file *containing_archive;
  zem_file *next_member;
  zem_file *first_member;
  zem_file *nested_archives;
  void *link_next_or_table;
  void *format_data;
  void *user_data;
  chunkpool *pool;
  zem_build_id *build_id;
  int64_t known_size;  // an input file's size once asked for (0: not yet)
  // The file position of the stream the cache holds open for this handle:
  // reads and writes are positional, so the stream's own position is unused.
  uint64_t stream_offset;
  // Bytes of the file that a worker read before the handle opened it (null
  // when none): reads they cover are copies from here. The handle owns them.
  zem_prefetched_file *prefetched;
};

// The handle that the calling thread fills ahead of the main thread, if
// any: the one handle its tentative work may read and allocate for.
extern constinit thread_local const zem_file *zem_handle_of_this_thread;

// Called before an effect on a handle: only the thread that the handle
// belongs to goes on (see tentative_work_checkpoint).
inline void zem_handle_checkpoint(const zem_file *handle) {
  if (handle != zem_handle_of_this_thread) tentative_work_checkpoint();
}

inline bool zem_open_for_reading(const zem_file *handle) { return (handle->direction & 1) != 0; }
inline bool zem_open_for_writing(const zem_file *handle) { return (handle->direction & 2) != 0; }

// Handle ids: ordinary ids count up from 0; while `zem_reserved_ids_wanted`
// is non-zero new handles take ids counting down from 0xFFFFFFFF instead.
extern uint32_t zem_reserved_ids_wanted;

zem_file *_zem_new_handle();
// A new handle without its id yet, for a handle made ahead of its turn.
zem_file *_zem_new_unnumbered_handle();
// Gives the handle an empty section table, made in the handle's pool: a
// release of the pool to a point before the table was made or grew takes
// the table's buckets with it.
bool _zem_init_section_table(zem_file *handle);
zem_file *_zem_new_member_handle(zem_file *archive);
// Frees a handle that is not (or no longer) attached to a file: its pool,
// section table, name, member header and the record.
void _zem_free_handle(zem_file *handle);

zem_file *zem_open_named_file(const char *name, const char *target_name, const char *mode,
                              int descriptor);
zem_file *zem_open_read(const char *name, const char *target_name);
zem_file *zem_open_descriptor(const char *name, const char *target_name, int descriptor);
zem_file *zem_open_stream(const char *name, const char *target_name, void *stream);
zem_file *zem_open_write(const char *name, const char *target_name);

// Caller-supplied I/O: the library reads through these functions.
using zem_open_callback = void *(*)(zem_file *handle, void *open_arg);
using zem_pread_callback = int64_t (*)(zem_file *handle, void *stream, void *buffer,
                                       int64_t count, int64_t position);
using zem_close_callback = int (*)(zem_file *handle, void *stream);
using zem_stat_callback = int (*)(zem_file *handle, void *stream, struct stat *status);
zem_file *zem_open_with_callbacks(const char *name, const char *target_name,
                                  zem_open_callback open_fn, void *open_arg,
                                  zem_pread_callback pread_fn, zem_close_callback close_fn,
                                  zem_stat_callback stat_fn);

zem_file *zem_create_handle(const char *name, const zem_file *templ);
bool zem_use_memory_for_output(zem_file *handle);
bool zem_reopen_memory_for_input(zem_file *handle);

bool zem_close_handle(zem_file *handle);
bool zem_close_handle_unwritten(zem_file *handle);

void *zem_pool_alloc(zem_file *handle, uint64_t size);
void *zem_pool_zalloc(zem_file *handle, uint64_t size);
void *zem_pool_alloc_array(zem_file *handle, uint64_t count, uint64_t size);
void *zem_pool_zalloc_array(zem_file *handle, uint64_t count, uint64_t size);
void zem_pool_release(zem_file *handle, void *block);
// Frees a block of a size that gave it a chunk of its own, and nothing
// else; false for any other block, which stays.
bool zem_pool_free_large(zem_file *handle, void *block);

bool zem_set_entry_address(zem_file *handle, uint32_t address);
bool zem_assign_file_flags(zem_file *handle, uint32_t flags);
bool _zem_free_cached_data(zem_file *handle);
