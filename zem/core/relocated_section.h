// Section contents for the debug readers: whole sections read into heap
// buffers, and debug sections of relocatable objects with their relocations
// applied as if the object were linked alone at address 0.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_symbol_record;

// The bytes the section holds for a reader: its size before relaxation when
// set, else its size.
uint32_t zem_debug_section_size(const zem_section_record *section);

// The whole section in a new heap buffer with one NUL byte after its end
// (free), or null on failure. An empty section gives a buffer of one NUL.
uint8_t *zem_read_whole_section(zem_file *handle, zem_section_record *section);

// The contents with relocations applied, or null. `buffer` may be null (a
// heap buffer of the larger of the two sizes plus one NUL byte is then
// allocated); a caller's buffer is never freed. `symbols` may be null (the
// handle's symbols are then read).
uint8_t *zem_read_relocated_section(zem_file *handle, zem_section_record *section,
                                    uint8_t *buffer, zem_symbol_record **symbols);
