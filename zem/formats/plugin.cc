// The "plugin" format record and the description of inputs for plugins.
#include "zem/formats/plugin.h"

#include <sys/stat.h>

#include <cstdio>

#include "zem/core/archive.h"
#include "zem/core/archive_write.h"
#include "zem/core/core_queries.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/generic_slots.h"
#include "zem/core/member.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"

namespace {

// Lets a hook registered from outside decide whether an input is recognised, and turns the symbol
// list attached to a handle into the library's own symbol records. The target record sends
// recognition to the hook and symbol requests to a sizing step and then a filling step, both of
// which read the handle's plugin_format_data. The hook is a single process-wide pointer, so it has
// to be set before recognition runs for anything to match. Describing an input is separate from
// the symbols: it needs only the open-file cache and, for an archive member, the archive around
// it.
constexpr const char *kSource = "zem/plugin";

// Null until a hook is set, and identify then matches nothing. One hook serves all handles, and
// setting another replaces it.
plugin_recognition_hook recognition_hook;

// The sections that every plugin handle's symbols point at.
zem_section_record text_section = [] {
  zem_section_record s{};
  s.name = ".text";
  return s;
}();
// The flag tells common symbols from definitions: both get only ZEM_SYM_GLOBAL, so the section is
// what sets them apart.
zem_section_record common_section = [] {
  zem_section_record s{};
  s.name = "COMMON";
  s.flags = ZEM_SEC_IS_COMMON;
  return s;
}();

const zem_target_record *identify(zem_file *handle) {
  return recognition_hook != nullptr ? recognition_hook(handle) : nullptr;
}

// Null for a handle without attached symbols; both callers take that as a count of 0.
const plugin_format_data *plugin_data(zem_file *handle) {
  return static_cast<const plugin_format_data *>(handle->format_data);
}

// The memory is zeroed, so fields a caller leaves alone read as zero. On a null result
// read_symbol_table sets the error.
zem_symbol_record *new_symbol(zem_file *handle) {
  auto *symbol =
      static_cast<zem_symbol_record *>(zem_pool_zalloc(handle, sizeof(zem_symbol_record)));
  if (symbol != nullptr) symbol->owner = handle;
  return symbol;
}

// Bytes for the pointer array that read_symbol_table fills, including its closing null: 3 symbols
// need 4 pointers, 32 bytes where a pointer takes 8. A negative count is asserted and answered
// with 0.
int64_t symbol_table_size(zem_file *handle) {
  const plugin_format_data *data = plugin_data(handle);
  const int64_t count = data != nullptr ? data->symbol_count : 0;
  ZEM_ASSERT(kSource, count >= 0);
  if (count < 0) return 0;
  return (count + 1) * static_cast<int64_t>(sizeof(zem_symbol_record *));
}

// `out` must have room for one pointer more than there are symbols. Names and user_data point into
// the plugin's array, which therefore has to outlive the symbols. Each call makes new records.
int64_t read_symbol_table(zem_file *handle, zem_symbol_record **out) {
  const plugin_format_data *data = plugin_data(handle);
  const int64_t count = data != nullptr && data->symbol_count > 0 ? data->symbol_count : 0;
  for (int64_t i = 0; i < count; ++i) {
    const plugin_symbol &from = data->symbols[i];
    // Made through the handle's target, so a handle with another target record gets that target's
    // kind of symbol.
    zem_symbol_record *symbol = handle->target->new_symbol(handle);
    if (symbol == nullptr) {
      out[i] = nullptr;
      zem_set_error(ZEM_ERR_NO_MEMORY);
      return -1;
    }
    symbol->name = from.name;
    // The plugin gives no address. Its size, visibility and resolution are not copied but stay
    // reachable through user_data.
    symbol->value = 0;
    symbol->user_data = const_cast<plugin_symbol *>(&from);
    switch (from.def) {
      case PLUGIN_SYM_DEF:
        symbol->flags = ZEM_SYM_GLOBAL;
        symbol->section = &text_section;
        break;
      case PLUGIN_SYM_WEAKDEF:
        symbol->flags = ZEM_SYM_GLOBAL | ZEM_SYM_WEAK;
        symbol->section = &text_section;
        break;
      case PLUGIN_SYM_UNDEF:
        symbol->flags = ZEM_SYM_GLOBAL;
        symbol->section = &zem_und_section;
        break;
      case PLUGIN_SYM_WEAKUNDEF:
        symbol->flags = ZEM_SYM_GLOBAL | ZEM_SYM_WEAK;
        symbol->section = &zem_und_section;
        break;
      case PLUGIN_SYM_COMMON:
        symbol->flags = ZEM_SYM_GLOBAL;
        symbol->section = &common_section;
        break;
      default:
        // A kind outside the enumeration: reported, never used as an index.
        _zem_report_assertion(kSource, __LINE__);
        symbol->flags = 0;
        break;
    }
    out[i] = symbol;
  }
  out[count] = nullptr;
  return count;
}

void symbol_summary(zem_file *, zem_symbol_record *symbol, zem_symbol_brief *brief) {
  zem_fill_symbol_info(symbol, brief);
}

// Slots that mean nothing for a plugin's file: an assertion report and a
// neutral answer.
template <typename R, typename... A>
R not_meaningful(A...) {
  _zem_report_assertion(kSource, __LINE__);
  return R{};
}
template <typename... A>
bool not_meaningful_true(A...) {
  _zem_report_assertion(kSource, __LINE__);
  return true;
}
template <typename... A>
void not_meaningful_void(A...) {
  _zem_report_assertion(kSource, __LINE__);
}

constexpr zem_target_record plugin_record() {
  zem_target_record r = zem_generic_target_record("plugin", ZEM_FLAVOUR_UNKNOWN, ZEM_ENDIAN_LITTLE,
                                                  ZEM_ENDIAN_LITTLE, 0x1FF, 0x177, '/', 15, 255);
  r = zem_with_archive_writing(zem_with_archive_reading(r));
  r.refresh_map_timestamp = _zem_always_true;
  r.is_local_label = _zem_invalid_false;
  r.identify_object = identify;
  r.new_symbol = new_symbol;
  r.symbol_table_size = symbol_table_size;
  r.read_symbol_table = read_symbol_table;
  r.symbol_summary = symbol_summary;
  r.core_matches_program = zem_generic_core_matches_program;
  r.headers_size = not_meaningful<int>;
  r.print_symbol = not_meaningful_void;
  r.core_failing_command = not_meaningful<const char *>;
  r.core_failing_signal = not_meaningful<int>;
  r.core_process_id = not_meaningful<int>;
  r.copy_file_private_data = not_meaningful_true;
  r.copy_section_private_data = not_meaningful_true;
  r.copy_symbol_private_data = not_meaningful_true;
  r.print_file_private_data = not_meaningful_true;
  return r;
}

// The file that holds an input: its own, or the normal archive it is in.
bool describe_own_file(zem_file *handle, plugin_input_file *file) {
  FILE *stream = static_cast<FILE *>(zem_cache_lookup_worker(handle, 0));
  if (stream == nullptr) return false;
  struct stat status;
  if (fstat(fileno(stream), &status) != 0) {
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    return false;
  }
  file->name = handle->file_name;
  file->fd = fileno(stream);
  file->offset = 0;
  file->filesize = status.st_size;
  return true;
}

}  // namespace

// constinit demands compile-time construction, so the record is complete before any dynamic
// initialiser could use it.
constinit const zem_target_record zem_plugin_target = plugin_record();

void plugin_target_set_recognition_hook(plugin_recognition_hook hook) { recognition_hook = hook; }

// Runs the hook anew on each call and leaves the handle's target unassigned here.
bool plugin_target_hook_accepts(zem_file *handle) {
  return recognition_hook != nullptr && recognition_hook(handle) != nullptr;
}

// Compares addresses, so a copy of the record does not count as this target.
bool plugin_target_is_this_target(const zem_target_record *record) {
  return record == &zem_plugin_target;
}

// The `handle` member of `*file` is not touched here.
bool plugin_target_fill_file_description(zem_file *handle, plugin_input_file *file) {
  // Only files read through the open-file cache have a descriptor to give.
  if (handle->io_ops != &zem_cache_io_ops) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  // A member of a normal archive lies inside the archive's file, so it gets the archive's name and
  // descriptor with its own start and size: origin 4096 and parsed size 700 give offset 4096 and
  // filesize 700. Members of a thin archive are files of their own and are described like plain
  // files.
  zem_file *archive = handle->containing_archive;
  if (archive == nullptr || archive->is_thin_archive || handle->member_header == nullptr)
    return describe_own_file(handle, file);
  FILE *stream = static_cast<FILE *>(zem_cache_lookup_worker(archive, 0));
  if (stream == nullptr) return false;
  file->name = archive->file_name;
  file->fd = fileno(stream);
  file->offset = static_cast<int64_t>(handle->origin);
  file->filesize = handle->member_header->parsed_size;
  return true;
}
