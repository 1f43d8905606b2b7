// The operations a front end that drives an AIX-style link calls beside
// the sizing step: import and export lists, script relocations and
// assignments, symbol sizes, archive import paths and the run-time
// initialisation object. Each does nothing unless the output is XCOFF.
#include <string>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/xcoff/xcofflink-frontend.h"
#include "zem/xcoff/xcofflink.h"

namespace {

// Records what a linker front end asks for in the link hash table and the XCOFF link table. The
// symbol operations set flag bits, pair code symbols with their descriptors and mark symbols as
// kept; xcoff_write_global_symbol later reads those flags, partners and recorded sizes when it
// writes the globals. Where an operation tests is_xcoff, another output format yields true, so the
// caller sees false only for a failure. xcoff_generate_rtinit stands apart: it takes no link
// parameters and builds an object in memory.
constexpr const char *kSource = "zem/xcofflink-frontend.cc";

bool is_xcoff(const zem_file *output) { return output->target->flavour == ZEM_FLAVOUR_XCOFF; }

}  // namespace

// An undefined `.foo` imported without a value is redirected to its descriptor `foo`, which is
// looked up or created here. With a value, the symbol itself becomes an absolute definition.
// Whichever symbol h names at the end receives the flags and the import file.
bool xcoff_import_symbol(zem_file *output, zem_link_params *params, zem_link_hash_entry *entry,
                         uint32_t value, const char *path, const char *file, const char *member,
                         uint32_t syscall_flags) {
  if (!is_xcoff(output)) return true;
  xcoff_link_table *table = xcoff_table(params);
  xcoff_link_symbol *h = xcoff_symbol_of(entry);
  if (xcoff_name_of(h)[0] == '.' && xcoff_is_undefined(h) && value == kXcoffNoValue) {
    xcoff_link_symbol *descriptor = h->partner;
    if (descriptor == nullptr) {
      descriptor = xcoff_symbol_of(
          zem_link_hash_lookup(params->hash, xcoff_name_of(h) + 1, true, true, true));
      if (descriptor == nullptr) return false;
      // A fresh entry becomes undefined and takes over the owner of the reference, so the test
      // further down selects it. If `foo` is already defined, it is left alone and `.foo` is
      // imported.
      if (descriptor->root.type == ZEM_LINK_NEW) {
        descriptor->root.type = ZEM_LINK_UNDEFINED;
        descriptor->root.undef_owner = h->root.undef_owner;
      }
      // The pairing runs both ways, but only the name without the dot carries XCOFF_DESCRIPTOR, so
      // h must not be a descriptor itself.
      ZEM_ASSERT(kSource, !(h->flags & XCOFF_DESCRIPTOR));
      descriptor->flags |= XCOFF_DESCRIPTOR;
      descriptor->partner = h;
      h->partner = descriptor;
    }
    if (xcoff_is_undefined(descriptor)) h = descriptor;
  }
  h->flags |= XCOFF_IMPORT | (syscall_flags & (XCOFF_SYSCALL32 | XCOFF_SYSCALL64));
  if (value != kXcoffNoValue) {
    // Repeating an absolute import with the same value passes silently. Another section or value
    // is reported, and the new definition then replaces the old one.
    if (xcoff_is_defined(h) &&
        (!zem_is_abs_section(h->root.def_section) || h->root.def_value != value))
      params->callbacks->on_multiple_definition(params, &h->root, output, &zem_abs_section, value);
    h->root.type = ZEM_LINK_DEFINED;
    h->root.def_section = &zem_abs_section;
    h->root.def_value = value;
    h->storage_class = XMC_XO;
  }
  return xcoff_assign_import_file(table, output, h, path, file, member);
}

// Marking matters because xcoff_write_global_symbol skips unmarked symbols once the table is
// collected. An exported descriptor also marks its partner, the code its first word points to.
bool xcoff_export_symbol(zem_file *output, zem_link_params *params, zem_link_hash_entry *entry) {
  if (!is_xcoff(output)) return true;
  xcoff_link_symbol *h = xcoff_symbol_of(entry);
  h->flags |= XCOFF_EXPORT;
  if (!xcoff_mark_link_symbol(params, h)) return false;
  if ((h->flags & XCOFF_DESCRIPTOR) && h->partner != nullptr)
    return xcoff_mark_link_symbol(params, h->partner);
  return true;
}

bool xcoff_count_script_reloc(zem_file *output, zem_link_params *params, const char *name) {
  if (!is_xcoff(output)) return true;
  auto *h = xcoff_symbol_of(zem_link_hash_lookup_with_wrap(output, params, name, false, false, false));
  if (h == nullptr) {
    _zem_emit_message(zem_translate("%s: no such symbol"), name);
    zem_set_error(ZEM_ERR_NO_SYMBOLS);
    return false;
  }
  xcoff_link_table *table = xcoff_table(params);
  h->flags |= XCOFF_REF_REGULAR;
  // Without a loader section there is nothing to count. The count rises once per call, not once
  // per symbol, since two relocations against one name need two records.
  if (table->loader_section != nullptr) {
    h->flags |= XCOFF_LDREL;
    ++table->loader_reloc_count;
  }
  return xcoff_mark_link_symbol(params, h);
}

// The lookup may create the entry. Only the flag is set, so a new entry keeps its type until
// something defines it.
bool xcoff_record_assignment(zem_file *output, zem_link_params *params, const char *name) {
  if (!is_xcoff(output)) return true;
  auto *h = xcoff_symbol_of(zem_link_hash_lookup(params->hash, name, true, true, false));
  if (h == nullptr) return false;
  h->flags |= XCOFF_DEF_REGULAR;
  return true;
}

// Nodes come from the output's pool and go to the front of the list. A search from the head
// therefore finds the latest size recorded for a symbol first.
bool xcoff_record_symbol_size(zem_file *output, zem_link_params *params, zem_link_hash_entry *entry,
                              uint32_t size) {
  if (!is_xcoff(output)) return true;
  xcoff_link_table *table = xcoff_table(params);
  auto *node = static_cast<xcoff_symbol_size *>(zem_pool_zalloc(output, sizeof(xcoff_symbol_size)));
  if (node == nullptr) return false;
  node->symbol = xcoff_symbol_of(entry);
  node->size = size;
  node->next = table->sizes;
  table->sizes = node;
  node->symbol->flags |= XCOFF_HAS_SIZE;
  return true;
}

bool xcoff_record_archive_import_path(zem_link_params *params, zem_file *archive, const char *path) {
  if (!is_xcoff(params->output)) return true;
  xcoff_archive_info *info = xcoff_get_archive_info(xcoff_table(params), archive);
  return info != nullptr &&
         xcoff_split_file_name(archive, path, &info->import_path, &info->import_file);
}

bool xcoff_generate_rtinit(zem_file *handle, const char *init, const char *fini, bool run_time_linking) {
  if (!zem_use_memory_for_output(handle)) return false;
  handle->kind = ZEM_KIND_OBJECT;
  if (!xcoff_backend(handle)->generate_rtinit(handle, init, fini, run_time_linking)) return false;
  // The bytes are complete: the handle is read back like any input.
  handle->direction = ZEM_DIR_READ;
  // The kind set for writing is cleared and the position rewound, so that the finished object can
  // be recognised and read from its start.
  handle->kind = ZEM_KIND_UNKNOWN;
  handle->position = 0;
  return true;
}
