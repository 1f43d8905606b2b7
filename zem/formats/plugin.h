// The "plugin" format record: input files that a linker plugin claims. The
// library cannot read such files itself; the linker's plugin host registers
// a recognition hook, and the symbols of a claimed file come from the plugin.
#pragma once

#include <cstdint>

#include "zem/formats/plugin_api.h"

struct zem_file;
struct zem_target_record;

// The per-handle data of a handle whose symbols a plugin supplied.
struct plugin_format_data {
  int64_t symbol_count;
  const plugin_symbol *symbols;
};

extern const zem_target_record zem_plugin_target;

using plugin_recognition_hook = const zem_target_record *(*)(zem_file *handle);

void plugin_target_set_recognition_hook(plugin_recognition_hook hook);
bool plugin_target_hook_accepts(zem_file *handle);
bool plugin_target_is_this_target(const zem_target_record *record);
// Fills name, fd, offset and filesize; false when the file cannot be opened
// or its size learnt. The descriptor stays the cache's: the caller must not
// close it and must put the position back if it moves it.
bool plugin_target_fill_file_description(zem_file *handle, plugin_input_file *file);
