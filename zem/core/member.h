// The parsed header of an archive member, kept by the member's handle: one
// heap block with the record, a copy of the member header and the name,
// freed (with free) together with the handle.
#pragma once

#include <cstdint>

struct zem_member_data {
  char *header;          // the copy of the member header
  uint32_t parsed_size;  // contents size, without a name stored after the header
  uint32_t extra_size;   // length of a name stored right after the header
  const char *name;
  int64_t origin;  // thin archives: position inside a nested archive (0 when none)
  void *parent_cache;
  int64_t cache_key;
};
