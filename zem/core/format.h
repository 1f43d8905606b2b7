// Format recognition: finding the format record that reads an opened file in
// the wanted kind, ranked by match priority, with the default target first.
#pragma once

struct zem_file;

// True when the handle now has that kind and a target. On "File format is
// ambiguous" `names` (optional) receives a heap array (free) of the candidate
// record names, ended by a null.
bool zem_identify_format_candidates(zem_file *handle, unsigned kind, const char ***names);
bool zem_identify_format(zem_file *handle, unsigned kind);
// Gives a handle that is not open for reading its kind.
bool zem_assign_format(zem_file *handle, unsigned kind);
const char *zem_format_kind_name(unsigned kind);
