// Names of the symbols and loader symbols of a linked XCOFF output: short
// names inline, long ones in the string table or the loader string table.
#include <cstdlib>
#include <cstring>

#include "zem/core/endian.h"
#include "zem/core/hash.h"
#include "zem/core/heap.h"
#include "zem/core/link_params.h"
#include "zem/xcoff/xcoff.h"

// Stores a name inside the symbol entry when it has at most 8 characters, and otherwise in a
// growing table whose offset the entry carries. In both kinds of entry a zeroes field of 1 marks
// an inline name and 0 marks an offset. A false return means that a long name could not be stored.
bool xcoff_put_symbol_name(zem_link_params *params, zem_string_table *strings,
                           xcoff_symbol_entry *entry, const char *name) {
  const size_t length = strlen(name);
  if (length <= 8) {
    memset(entry->n_name, 0, 8);
    // A name of exactly 8 characters fills the field and has no terminating zero.
    memcpy(entry->n_name, name, length);
    entry->n_zeroes = 1;
    return true;
  }
  const bool merge = params == nullptr || !params->traditional_format;
  const int64_t index = zem_strtab_add_string(strings, name, merge, false);
  if (index < 0) return false;
  entry->n_zeroes = 0;
  // Offsets count from the start of the string table, whose first four bytes hold its length, so
  // index 0 becomes offset 4.
  entry->n_offset = static_cast<uint32_t>(index) + 4;
  return true;
}

bool xcoff_put_loader_symbol_name(zem_file *, xcoff_loader_strings *strings,
                                  xcoff_loader_symbol *symbol, const char *name) {
  const size_t length = strlen(name);
  if (length <= 8) {
    memset(symbol->l_name, 0, 8);
    memcpy(symbol->l_name, name, length);
    symbol->l_zeroes = 1;
    return true;
  }
  // The 3 extra bytes are a two-byte length and the terminating zero. The sum is 64-bit so that it
  // cannot wrap before the capacity test.
  const uint64_t needed = uint64_t{strings->used} + length + 3;
  if (needed > strings->capacity) {
    uint64_t capacity = strings->capacity != 0 ? uint64_t{strings->capacity} * 2 : 32;
    while (capacity < needed) capacity *= 2;
    char *grown = static_cast<char *>(
        capacity > UINT32_MAX ? nullptr : zem_heap_realloc(strings->buffer, static_cast<int64_t>(capacity)));
    // The old buffer pointer and capacity stay in place when growing fails.
    if (grown == nullptr) {
      strings->failed = true;
      return false;
    }
    strings->buffer = grown;
    strings->capacity = static_cast<uint32_t>(capacity);
  }
  char *at = strings->buffer + strings->used;
  zem_put_be16(static_cast<uint16_t>(length + 1), at);
  memcpy(at + 2, name, length + 1);
  symbol->l_zeroes = 0;
  // The offset points past the length prefix. In an empty table a 10-character name stores length
  // 11, gets offset 2 and leaves used at 13; the next name gets offset 15.
  symbol->l_offset = strings->used + 2;
  strings->used += static_cast<uint32_t>(length + 3);
  return true;
}
