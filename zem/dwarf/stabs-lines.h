// The stabs line finder: the source file, function and line of an address
// from an input's ".stab" section.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_symbol_record;


// Looks `offset` in `section` up in the handle's stabs. `cache` holds the
// handle's line-finder cache (a `void *` in the format's data), made from the
// handle's pool on the first call. False only on a read or allocation
// failure; `found` tells whether a place was found.
bool _zem_stabs_locate_line(zem_file *handle, zem_symbol_record **symbols,
                            zem_section_record *section, uint32_t offset, bool *found,
                            const char **file, const char **function, uint32_t *line,
                            void **cache);

// Frees the heap buffers of a line-finder cache.
void _zem_stabs_release_line_info(void **cache);
