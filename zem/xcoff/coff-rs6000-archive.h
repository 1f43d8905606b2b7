// The AIX small and big archive layouts shared by their reader and writer.
#pragma once

#include <cstdint>

#include "zem/core/archive.h"

inline constexpr unsigned AIX_SMALL_FIXED_SIZE = 68;
inline constexpr unsigned AIX_BIG_FIXED_SIZE = 128;
inline constexpr unsigned AIX_SMALL_MEMBER_SIZE = 88;
inline constexpr unsigned AIX_BIG_MEMBER_SIZE = 112;

// Where a field sits in a fixed or member header of either layout.
struct aix_field {
  unsigned offset, width;
};

struct aix_layout {
  unsigned fixed_size, member_size;
  aix_field fl_memoff, fl_gstoff, fl_fstmoff, fl_lstmoff, fl_freeoff;
  aix_field ar_size, ar_nxtmem, ar_prvmem, ar_date, ar_uid, ar_gid, ar_mode, ar_namlen;
};

inline constexpr aix_layout aix_small_layout = {
    AIX_SMALL_FIXED_SIZE, AIX_SMALL_MEMBER_SIZE, {8, 12},  {20, 12}, {32, 12}, {44, 12}, {56, 12},
    {0, 12},              {12, 12},              {24, 12}, {36, 12}, {48, 12}, {60, 12}, {72, 12},
    {84, 4}};
inline constexpr aix_layout aix_big_layout = {
    AIX_BIG_FIXED_SIZE, AIX_BIG_MEMBER_SIZE, {8, 20},  {28, 20}, {68, 20}, {88, 20}, {108, 20},
    {0, 20},            {20, 20},            {40, 20}, {60, 12}, {72, 12}, {84, 12}, {96, 12},
    {108, 4}};
inline constexpr aix_field aix_fl_gst64off = {48, 20};

// The XCOFF part of an archive handle's data.
struct aix_archive_data {
  char fixed[AIX_BIG_FIXED_SIZE];  // copy of the fixed header
  bool has_fixed;
  uint64_t walk_steps;  // members given out since the walk began
};

inline aix_archive_data *aix_data_of(const zem_file *archive) {
  const zem_archive_data *data = zem_archive_data_of(archive);
  return data == nullptr ? nullptr : static_cast<aix_archive_data *>(data->backend);
}

// The layout of an archive handle: small without archive data or with a
// copy whose second byte is not 'b'; big for a new archive (no copy yet).
const aix_layout &aix_layout_of(const zem_file *archive);

// The number at the start of a field: an optional '-', then digits in `base`
// up to the first other character; 0 when there is none.
int64_t aix_field_number(const char *header, aix_field field, unsigned base = 10);
