// The interface between a linker and its plugins: the records they exchange,
// the tags of the transfer vector, and the numbers of every enumeration.
// Stand-alone (a plugin built outside the linker includes it alone); the
// records use this host's native layout.
#pragma once

#include <cstdint>

// The description of an input file handed to a plugin.
struct plugin_input_file {
  const char *name;  // the file (for a member of a normal archive, the archive)
  int fd;            // an open descriptor of that file, owned by the linker
  int64_t offset;    // where the input's contents start in the file
  int64_t filesize;  // the size of the input's contents
  void *handle;      // the linker's handle for the input
};

// A symbol as a plugin describes it.
struct plugin_symbol {
  char *name;
  char *version;
  int def;         // plugin_symbol_kind
  int visibility;  // plugin_visibility
  uint64_t size;
  char *comdat_key;
  int resolution;  // plugin_resolution
};

enum plugin_status : int { PLUGIN_OK = 0, PLUGIN_ERR = 3 };

enum plugin_symbol_kind : int {
  PLUGIN_SYM_DEF = 0,
  PLUGIN_SYM_WEAKDEF = 1,
  PLUGIN_SYM_UNDEF = 2,
  PLUGIN_SYM_WEAKUNDEF = 3,
  PLUGIN_SYM_COMMON = 4,
};

enum plugin_visibility : int {
  PLUGIN_VIS_DEFAULT = 0,
  PLUGIN_VIS_PROTECTED = 1,
  PLUGIN_VIS_INTERNAL = 2,
  PLUGIN_VIS_HIDDEN = 3,
};

enum plugin_resolution : int {
  PLUGIN_RES_NONE = 0,
  PLUGIN_RES_UNDEF = 1,
  PLUGIN_RES_PREVAILING_DEF = 2,
  PLUGIN_RES_PREVAILING_DEF_IRONLY = 3,
  PLUGIN_RES_PREEMPTED_REG = 4,
  PLUGIN_RES_PREEMPTED_IR = 5,
  PLUGIN_RES_RESOLVED_IR = 6,
  PLUGIN_RES_RESOLVED_EXEC = 7,
  PLUGIN_RES_RESOLVED_DYN = 8,
  PLUGIN_RES_PREVAILING_DEF_IRONLY_EXP = 9,
};

enum plugin_level : int { PLUGIN_INFO = 0, PLUGIN_WARNING = 1, PLUGIN_ERROR = 2, PLUGIN_FATAL = 3 };

enum plugin_output_kind : int {
  PLUGIN_OUTPUT_RELOCATABLE = 0,
  PLUGIN_OUTPUT_EXECUTABLE = 1,
  PLUGIN_OUTPUT_SHARED = 2,
  PLUGIN_OUTPUT_PIE = 3,
};

enum plugin_tag : int {
  PLUGIN_TAG_NULL = 0,
  PLUGIN_TAG_API_VERSION = 1,
  PLUGIN_TAG_OUTPUT_KIND = 3,
  PLUGIN_TAG_OPTION = 4,
  PLUGIN_TAG_REGISTER_CLAIM_FILE = 5,
  PLUGIN_TAG_REGISTER_ALL_SYMBOLS_READ = 6,
  PLUGIN_TAG_REGISTER_CLEANUP = 7,
  PLUGIN_TAG_ADD_SYMBOLS = 8,
  PLUGIN_TAG_GET_SYMBOLS_PREVAILING = 9,
  PLUGIN_TAG_ADD_INPUT_FILE = 10,
  PLUGIN_TAG_MESSAGE = 11,
  PLUGIN_TAG_GET_INPUT_FILE = 12,
  PLUGIN_TAG_RELEASE_INPUT_FILE = 13,
  PLUGIN_TAG_ADD_INPUT_LIBRARY = 14,
  PLUGIN_TAG_OUTPUT_NAME = 15,
  PLUGIN_TAG_SET_EXTRA_LIBRARY_PATH = 16,
  PLUGIN_TAG_LINKER_VERSION = 17,
  PLUGIN_TAG_GET_VIEW = 18,
  PLUGIN_TAG_GET_SYMBOLS_EXPORTED = 25,
};

// The operations a plugin registers and the linker offers.
using plugin_claim_file_hook = int (*)(const plugin_input_file *file, int *claimed);
using plugin_all_symbols_read_hook = int (*)();
using plugin_cleanup_hook = int (*)();
using plugin_register_claim_file_fn = int (*)(plugin_claim_file_hook hook);
using plugin_register_all_symbols_read_fn = int (*)(plugin_all_symbols_read_hook hook);
using plugin_register_cleanup_fn = int (*)(plugin_cleanup_hook hook);
using plugin_add_symbols_fn = int (*)(void *handle, int count, const plugin_symbol *symbols);
using plugin_get_input_file_fn = int (*)(const void *handle, plugin_input_file *file);
using plugin_get_view_fn = int (*)(const void *handle, const void **view);
using plugin_release_input_file_fn = int (*)(const void *handle);
using plugin_get_symbols_fn = int (*)(const void *handle, int count, plugin_symbol *symbols);
using plugin_add_input_file_fn = int (*)(const char *path);
using plugin_add_input_library_fn = int (*)(const char *name);
using plugin_set_extra_library_path_fn = int (*)(const char *path);
using plugin_message_fn = int (*)(int level, const char *format, ...);

// One entry of the transfer vector; the vector ends with tag 0.
struct plugin_transfer_entry {
  int tag;  // plugin_tag
  union {
    int value;
    const char *string;
    plugin_register_claim_file_fn register_claim_file;
    plugin_register_all_symbols_read_fn register_all_symbols_read;
    plugin_register_cleanup_fn register_cleanup;
    plugin_add_symbols_fn add_symbols;
    plugin_get_input_file_fn get_input_file;
    plugin_get_view_fn get_view;
    plugin_release_input_file_fn release_input_file;
    plugin_get_symbols_fn get_symbols;
    plugin_add_input_file_fn add_input_file;
    plugin_add_input_library_fn add_input_library;
    plugin_set_extra_library_path_fn set_extra_library_path;
    plugin_message_fn message;
  } u;
};

// The entry point a plugin exports as "onload" (or "_onload").
using plugin_onload_fn = int (*)(plugin_transfer_entry *vector);
