// Separate debug files: an object names the file that holds its stripped
// debug information by a debug link (base name and CRC-32), by an alternate
// link (supplementary file and its build id) or by its build-id note.
#pragma once

#include <cstddef>
#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_build_id;

inline constexpr const char *ZEM_DEBUGLINK_SECTION = ".vok_debuglink";
inline constexpr const char *ZEM_DEBUGALTLINK_SECTION = ".vok_debugaltlink";
inline constexpr const char *ZEM_BUILD_ID_SECTION = ".note.vok.build-id";

// Reflected CRC-32 (zlib's); a whole-file CRC starts from 0.
uint32_t zem_crc32_update(uint32_t crc, const uint8_t *data, size_t length);

// Heap paths (free) of the debug files, or null. `debug_dir` null means ".".
char *zem_locate_debuglink_file(zem_file *handle, const char *debug_dir);
char *zem_locate_debugaltlink_file(zem_file *handle, const char *debug_dir);
char *zem_locate_build_id_debug_file(zem_file *handle, const char *debug_dir);

// The handle's build id from its note, cached in the handle; null when none.
zem_build_id *zem_get_build_id(zem_file *handle);

// Heap copies of the link sections (starting with the file name), or null.
char *zem_read_debuglink(zem_file *handle, uint32_t *crc);
char *zem_read_debugaltlink(zem_file *handle, uint32_t *id_length, uint8_t **id);

// Adding a debug link to an output.
zem_section_record *zem_add_debuglink_section(zem_file *handle, const char *file_name);
bool zem_fill_debuglink_section(zem_file *handle, zem_section_record *section,
                                const char *file_name);
