// Constructor sets: named link-time tables whose elements the library reports
// while inputs load; built into aligned data (count, one address or
// relocation per element, a zero) where the script says CONSTRUCTORS.
#pragma once

#include <cstdint>

struct zem_link_hash_entry;
struct zem_section_record;

// Adds an element to the set whose link-hash entry is `set`.
void ctor_set_add(zem_link_hash_entry *set, int reloc_code, const char *name,
                  zem_section_record *section, uint32_t value);
// Builds the statements of every set into `lang_constructor_list`; only the
// first call does anything.
void ctor_set_build();
// The priority of an element name under SORT(CONSTRUCTORS), -1 for none.
int ctor_set_priority(const char *name);
// Forgets every set (a new link in the same process, and tests).
void ctor_set_reset();
