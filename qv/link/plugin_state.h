// What the plugin host's parts share: the records of loaded plugins and of
// offered inputs, and the plugin whose call is in progress.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zem/core/file.h"
#include "zem/formats/plugin.h"

inline constexpr const char *kPluginSource = "qv/plugin";

struct plugin_option {
  plugin_option *next;
  const char *text;
};

struct plugin_record {
  plugin_record *next;
  const char *file_name;
  void *module;
  plugin_option *options;
  int option_count;
  plugin_claim_file_hook claim_file;
  plugin_all_symbols_read_hook all_symbols_read;
  plugin_cleanup_hook cleanup;
  bool cleanup_done;
};

// One input offered to the plugins, kept in its dummy's memory.
struct plugin_input {
  zem_file *dummy;
  void *view_address;
  int64_t view_size;
  int64_t view_offset;
  int fd;
  int64_t offset;
  int64_t filesize;
  const char *name;
};

// The plugin whose code runs (null outside calls into plugins).
extern plugin_record *plugin_called;

// Marks the plugin whose code runs for the length of one call.
class PluginCall {
 public:
  explicit PluginCall(plugin_record *plugin) { plugin_called = plugin; }
  ~PluginCall() { plugin_called = nullptr; }
  PluginCall(const PluginCall &) = delete;
  PluginCall &operator=(const PluginCall &) = delete;
};

inline bool plugin_is_dummy(const zem_file *file) {
  return file != nullptr && (file->file_flags & ZEM_F_PLUGIN) != 0;
}

// The transfer vector's fixed entries, in the order plugins expect them.
inline constexpr std::size_t kPluginFixedEntries = 17;
void plugin_fill_fixed_entries(plugin_transfer_entry *vector);
