// Small-data limit and base, sign extension and alternative machine codes
// of a handle, read from and stored into its ELF data.
#pragma once

#include <cstdint>

#include "zem/core/file.h"

// The small-data size limit of an ELF object handle; 0 for other handles.
uint32_t zem_small_data_size_of(const zem_file *handle);
// Stores the limit into an ELF object handle; no effect on other handles.
void zem_set_small_data_size(zem_file *handle, uint32_t size);
// The same for the small-data base (gp) value. A null handle is an
// internal abort for the setter.
uint32_t zem_gp_value_of(const zem_file *handle);
void _zem_set_gp_value(zem_file *handle, uint32_t value);
// 1 when the handle's format sign-extends addresses that it widens, 0 when
// not, -1 with "File in wrong format" when the format is unknown here.
int zem_sign_extends_addresses(const zem_file *handle);
// Stores machine code `alternative` (0 the backend's own, 1 and 2 its two
// alternatives) into an ELF handle's header; false when that code is 0 or
// the handle is not ELF.
bool zem_use_alternative_machine_code(zem_file *handle, int alternative);
