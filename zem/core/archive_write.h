// Writing Unix `ar` archives: the member headers synthesised for files,
// member names and the long-name table, the System V symbol map, thin
// archives, and the contents copied member by member on close.
#pragma once

#include <cstdint>

#include "zem/core/archive.h"
#include "zem/core/file.h"
#include "zem/core/target.h"

bool _zem_archive_write_contents(zem_file *archive);
// Collects the global, weak, indirect and common symbols of every object
// member (grouped by member, in member order) and hands them to the target's
// `emit_archive_symbol_map` slot.
bool _zem_archive_make_and_write_armap(zem_file *archive, uint32_t long_name_length);
bool _zem_write_sysv_symbol_map(zem_file *archive, uint32_t long_name_length,
                                zem_archive_map_entry *entries, uint32_t count, int string_size);
bool _zem_build_sysv_long_name_table(zem_file *archive, char **table, uint64_t *length,
                                     const char **member_name);
bool _zem_build_long_name_table(zem_file *archive, bool trailing_slash, char **table,
                                uint64_t *length);
void _zem_shorten_member_name(zem_file *archive, const char *path, char *header);
void _zem_bsd_shorten_member_name(zem_file *archive, const char *path, char *header);
bool _zem_generic_write_member_header(zem_file *archive, zem_file *member);
void _zem_ar_field_pad(char *field, unsigned width, const char *format, long number);
bool _zem_ar_size_pad(char *field, unsigned width, uint64_t size);
// The member path relative to the archive's directory, in a buffer shared
// by all calls (null when it cannot grow).
const char *_zem_relative_member_path(const char *member_path, const char *archive_path);
bool zem_set_archive_members(zem_file *archive, zem_file *first_member);

// A format record with the archive-writing slots filled in.
constexpr zem_target_record zem_with_archive_writing(zem_target_record r) {
  r.prepare_archive = _zem_generic_prepare_archive;
  r.emit_archive = _zem_archive_write_contents;
  r.build_archive_long_names = _zem_build_sysv_long_name_table;
  r.shorten_member_name = _zem_shorten_member_name;
  r.emit_archive_symbol_map = _zem_write_sysv_symbol_map;
  r.emit_member_header = _zem_generic_write_member_header;
  return r;
}
