// Reading Unix `ar` archives: magics, member headers and their name forms,
// long-name tables, the System V and BSD symbol maps, thin archives and
// archives nested in thin archives, the member cache and member iteration.
// An archive is a handle of kind archive; each member used becomes a member
// handle of its own, cached by the position of its header.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "zem/core/file.h"
#include "zem/core/member.h"
#include "zem/core/target.h"

struct oahash_table;

struct zem_archive_symbol {
  const char *name;
  int64_t member_pos;  // header position of the defining member
};

// The format-private data of an archive handle.
struct zem_archive_data {
  int64_t first_member_pos;
  oahash_table *member_cache;
  zem_archive_symbol *symbols;
  uint32_t symbol_count;
  // The hashes of the symbols' names (zem_hash_string), by symbol: worked
  // out at the first look through the map, which a link makes again and
  // again; null until then.
  uint32_t *symbol_hashes;
  char *long_names;
  uint32_t long_names_size;
  int32_t map_timestamp;
  int64_t map_date_pos;
  void *backend;
};

inline zem_archive_data *zem_archive_data_of(const zem_file *archive) {
  return static_cast<zem_archive_data *>(archive->format_data);
}

const zem_target_record *_zem_generic_identify_archive(zem_file *archive);
bool _zem_generic_prepare_archive(zem_file *archive);
bool _zem_load_archive_symbol_map(zem_file *archive);
bool _zem_read_bsd_symbol_map(zem_file *archive);
bool _zem_load_archive_long_names(zem_file *archive);
zem_member_data *_zem_generic_read_member_header(zem_file *archive);
// `alt_end_marker`: two characters accepted instead of "`\n", or null.
zem_member_data *_zem_read_member_header_mag(zem_file *archive, const char *alt_end_marker);
zem_file *_zem_archive_member_at_position(zem_file *archive, int64_t position);
zem_file *_zem_generic_next_archive_member(zem_file *archive, zem_file *previous);
zem_file *zem_archive_next_member(zem_file *archive, zem_file *previous);
zem_file *_zem_generic_member_at_index(zem_file *archive, uint32_t index);
// The next entry of the symbol map after `previous` (-1 for the first);
// -1 at the end.
int64_t zem_archive_next_map_entry(zem_file *archive, int64_t previous,
                                   const zem_archive_symbol **entry);
int _zem_generic_member_status(zem_file *member, struct stat *status);
zem_file *_zem_archive_cache_lookup(zem_file *archive, int64_t position);
bool _zem_archive_cache_add(zem_file *archive, int64_t position, zem_file *member);
zem_file *_zem_open_nested_file(const char *name, zem_file *archive);
std::string _zem_member_path_beside_archive(const zem_file *archive, const char *member_name);
bool _zem_archive_teardown(zem_file *handle);

// A format record with the generic archive-reading slots (and the tear-down
// that closes members and nested archives) filled in.
constexpr zem_target_record zem_with_archive_reading(zem_target_record r) {
  r.identify_archive = _zem_generic_identify_archive;
  r.prepare_archive = _zem_generic_prepare_archive;
  r.load_archive_symbol_map = _zem_load_archive_symbol_map;
  r.load_archive_long_names = _zem_load_archive_long_names;
  r.read_member_header = _zem_generic_read_member_header;
  r.next_archive_member = _zem_generic_next_archive_member;
  r.archive_member_at_index = _zem_generic_member_at_index;
  r.member_status = _zem_generic_member_status;
  r.release_format_data = _zem_archive_teardown;
  return r;
}

// One symbol-map entry of an archive being written: a symbol name (a copy
// in the archive's pool), the member that defines it and the name's offset
// among the map's names.
struct zem_archive_map_entry {
  const char *name;
  zem_file *member;
  uint32_t name_offset;
};

