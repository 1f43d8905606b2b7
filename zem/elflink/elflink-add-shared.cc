// A shared library entering an ELF link: its `.dynamic` entries (soname,
// DT_NEEDED names, run paths, audit string), its RELRO part, the DT_NEEDED
// entry it gives the output, and the version names of its dynamic symbols.
#include "zem/elflink/elflink-add-shared.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "zem/core/errors.h"
#include "zem/core/heap.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"

namespace {

constexpr const char *kSource = "elflink-add-shared.cc";

// The copy, with its final zero, lives in the pool of `file`, so nobody here frees it. Null means
// the allocation failed.
char *pool_copy(zem_file *file, const char *text) {
  const size_t length = strlen(text) + 1;
  auto *copy = static_cast<char *>(zem_pool_alloc(file, length));
  if (copy != nullptr) memcpy(copy, text, length);
  return copy;
}

// The zeroed allocation leaves `next` null, which the list code needs to find the end of a chain.
// If copying the name fails, the node simply stays in the pool.
zem_needed_entry *new_needed_entry(zem_file *file, const char *text) {
  auto *node = static_cast<zem_needed_entry *>(zem_pool_zalloc(file, sizeof(zem_needed_entry)));
  if (node == nullptr) return nullptr;
  node->by = file;
  node->name = pool_copy(file, text);
  return node->name != nullptr ? node : nullptr;
}

// Appends a chain (none is fine) to the end of a list.
void append_list(zem_needed_entry **list, zem_needed_entry *chain) {
  if (chain == nullptr) return;
  while (*list != nullptr) list = &(*list)->next;
  *list = chain;
}

// The entries of the library's `.dynamic` with their string section; an
// absent or empty section gives none.
struct DynamicEntries {
  std::vector<zem_elf_dyn_record> entries;
  // The section index of the string table, taken from sh_link of `.dynamic`; the d_val of a string
  // entry is an offset into it.
  uint32_t strings = 0;
};

// The library's ".dynamic", found through the section headers so that it
// is still found once the library's sections have left its section list.
zem_section_record *dynamic_section_of(const zem_file *file) {
  const zem_elf_file_data *data = zem_elf_data(file);
  if (data->section_headers == nullptr) return nullptr;
  // ELF reserves header 0, so the search starts at 1. A header may have no section made from it,
  // hence the null test below.
  for (uint32_t i = 1; i < data->section_count; ++i) {
    zem_section_record *s = data->section_headers[i]->made_section;
    if (s != nullptr && strcmp(s->name, ".dynamic") == 0) return s;
  }
  return nullptr;
}

// True with no entries is a normal result, for a library without a usable `.dynamic`. False means
// the section lies beyond the file or could not be read.
bool read_dynamic(zem_file *file, DynamicEntries *out) {
  zem_section_record *dynamic = dynamic_section_of(file);
  if (dynamic == nullptr || dynamic->size == 0) return true;
  const zem_elf_section_extra *extra = zem_elf_section_data(dynamic);
  if (extra == nullptr) return true;
  out->strings = extra->header.sh_link;
  // A size beyond the file is corrupt; nothing is allocated for it.
  if (!zem_range_in_file(file, extra->header.sh_offset, dynamic->size)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return false;
  }
  const zem_elf_class_layout *layout = zem_elf_layout_of(file);
  const uint32_t entry_size = layout->dyn_size;
  std::vector<uint8_t> bytes(dynamic->size);
  if (!zem_read_section_contents(file, dynamic, bytes.data(), 0, dynamic->size)) return false;
  // Whole entries only: 20 bytes with 8-byte entries give 2, and the last 4 bytes are ignored.
  const uint32_t count = dynamic->size / entry_size;
  out->entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    layout->swap_dyn_in(file, bytes.data() + uint64_t{i} * entry_size, &out->entries[i]);
    // DT_NULL ends the table, so the terminator and the spare slots after it are cut off and
    // callers never meet them.
    if (out->entries[i].d_tag == DT_NULL) {
      out->entries.resize(i);
      break;
    }
  }
  return true;
}

// The string of one entry; a bad offset is reported and gives "Bad value".
const char *dynamic_string(zem_file *file, const DynamicEntries &dynamic,
                           const zem_elf_dyn_record &entry) {
  return elf_input_string(file, dynamic.strings, entry.d_val);
}

// Sections of the library that lie wholly inside its RELRO segment are
// read-only once relocated.
void mark_relro_sections(zem_file *file) {
  const zem_elf_file_data *data = zem_elf_data(file);
  if (data->program_headers == nullptr) return;
  // Walks from the last program header down and stops after the first RELRO one it meets. Testing
  // before the decrement lets the unsigned index end cleanly at 0, also when there are no headers.
  for (uint32_t i = data->file_header.e_phnum; i-- > 0;) {
    const zem_elf_program_header &p = data->program_headers[i];
    if (p.p_type != ZEM_PT_VOK_RELRO) continue;
    // The sums are done in 64 bits because a segment may end at the top of a 32-bit address space:
    // 0xfffff000 + 0x1000 is 0x100000000 here rather than 0.
    const uint64_t start = p.p_vaddr;
    const uint64_t end = start + p.p_memsz;
    for (zem_section_record *s = file->first_section; s != nullptr; s = s->next) {
      if ((s->flags & ZEM_SEC_ALLOC) != 0 && s->address >= start &&
          uint64_t{s->address} + s->size <= end)
        s->flags |= ZEM_SEC_READONLY;
    }
    return;
  }
}

zem_section_record *linker_made_dynamic(const zem_elf_link_table *table) {
  return table->dynamic_owner != nullptr
             ? zem_find_linker_created_section(table->dynamic_owner, ".dynamic")
             : nullptr;
}

// Whether the output's `.dynamic` already has a DT_NEEDED entry with this
// string index.
bool has_needed_entry(const zem_elf_link_table *table, uint32_t index) {
  // Entries are compared by string index, not by text, so `index` must come from the output's
  // dynamic string table. They are decoded with the layout of the file that owns the section, not
  // that of the library being added.
  const zem_section_record *dynamic = linker_made_dynamic(table);
  if (dynamic == nullptr || dynamic->contents == nullptr) return false;
  const zem_elf_class_layout *layout = zem_elf_layout_of(table->dynamic_owner);
  const uint32_t count = dynamic->size / layout->dyn_size;
  for (uint32_t i = 0; i < count; ++i) {
    zem_elf_dyn_record entry;
    layout->swap_dyn_in(table->dynamic_owner, dynamic->contents + uint64_t{i} * layout->dyn_size,
                        &entry);
    if (entry.d_tag == DT_NEEDED && entry.d_val == index) return true;
  }
  return false;
}

// Any one of the three flags makes this false, and the prelude then only looks for a DT_NEEDED
// entry instead of adding one.
bool is_directly_needed(const zem_file *file) {
  return (zem_elf_library_class(file) &
          (ZEM_ELF_CLASS_AS_NEEDED | ZEM_ELF_CLASS_FROM_NEEDED | ZEM_ELF_CLASS_NO_NEEDED_ENTRY)) ==
         0;
}

}  // namespace

// The error is cleared first so that an old one is not taken for the cause of this failure. A null
// result thus comes with an error set, either the reader's own or "Bad value".
const char *elf_input_string(zem_file *file, uint32_t section_index, uint32_t offset) {
  zem_set_error(ZEM_ERR_NONE);
  const char *text = zem_elf_string_or_empty(file, section_index, offset);
  if (text == nullptr && zem_current_error() == ZEM_ERR_NONE) zem_set_error(ZEM_ERR_BAD_VALUE);
  return text;
}

// Returns 1 when the output already has the entry, 0 when it was added (or, without `add`, is
// absent), and -1 on failure. Inserting the string takes a reference, which a new entry keeps and
// the other two successful outcomes give back.
int elf_add_needed_tag(zem_file *file, zem_link_params *params, const char *name, bool add) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return -1;
  if (!_zem_elf_make_dynstr(file, table, params->input_files)) return -1;
  const uint32_t index = zem_elf_strtab_insert(table->dynstr, name, false);
  if (index == static_cast<uint32_t>(-1)) return -1;
  // A count of 1 means that the insertion above made the only reference, so no entry can use the
  // string and the scan is skipped. A higher count proves nothing by itself, since something else
  // may share the string, so the entries are searched.
  if (zem_elf_strtab_ref_count(table->dynstr, index) != 1 && has_needed_entry(table, index)) {
    zem_elf_strtab_unref(table->dynstr, index);
    return 1;
  }
  if (!add) {
    zem_elf_strtab_unref(table->dynstr, index);
    return 0;
  }
  // The first library that needs an entry may come before the dynamic sections exist, and the tag
  // can only be appended once they do.
  if (!table->dynamic_sections_made && !zem_elf_make_dynamic_sections(file, params)) return -1;
  return _zem_elf_append_dynamic_tag(params, DT_NEEDED, index) ? 0 : -1;
}

// Nodes are put in front, so the list runs opposite to the file: entries a, b give b, a. A file
// that is not an ELF object gives an empty list and success. After a failure the list may hold the
// nodes made so far.
bool zem_elf_get_zem_needed_list(zem_file *file, zem_needed_entry **list) {
  *list = nullptr;
  if (!zem_elf_is_elf_handle(file) || file->kind != ZEM_KIND_OBJECT) return true;
  DynamicEntries dynamic;
  if (!read_dynamic(file, &dynamic)) return false;
  for (const zem_elf_dyn_record &entry : dynamic.entries) {
    if (entry.d_tag != DT_NEEDED) continue;
    const char *text = dynamic_string(file, dynamic, entry);
    if (text == nullptr) return false;
    zem_needed_entry *node = new_needed_entry(file, text);
    if (node == nullptr) return false;
    node->next = *list;
    *list = node;
  }
  return true;
}

// Gathers the strings first, then hands the name lists to the link, detaches the sections and
// settles the DT_NEEDED name. `already_in_link` is set when the output already names this library.
bool elf_add_shared_prelude(zem_file *file, zem_link_params *params, bool *already_in_link) {
  *already_in_link = false;
  zem_elf_link_table *table = zem_elf_table(params);
  zem_elf_file_data *data = zem_elf_data(file);

  DynamicEntries dynamic;
  if (!read_dynamic(file, &dynamic)) return false;
  const char *soname = nullptr;
  const char *audit = nullptr;
  zem_needed_entry *needed_names = nullptr;
  zem_needed_entry *runpaths = nullptr;
  zem_needed_entry *rpaths = nullptr;
  // The tail of each of the three lists, for appends in order.
  zem_needed_entry **needed_tail = &needed_names;
  zem_needed_entry **runpath_tail = &runpaths;
  zem_needed_entry **rpath_tail = &rpaths;
  for (const zem_elf_dyn_record &entry : dynamic.entries) {
    const uint32_t tag = entry.d_tag;
    if (tag != DT_SONAME && tag != DT_NEEDED && tag != DT_RUNPATH &&
        tag != DT_RPATH && tag != DT_AUDIT)
      continue;
    const char *text = dynamic_string(file, dynamic, entry);
    if (text == nullptr) return false;
    if (tag == DT_SONAME || tag == DT_AUDIT) {
      // Soname and audit string are copied into the file's pool because they outlive this
      // function. If a tag occurs twice, the later one wins.
      const char *copy = pool_copy(file, text);
      if (copy == nullptr) return false;
      (tag == DT_SONAME ? soname : audit) = copy;
      continue;
    }
    // An rpath counts only until a run path is seen.
    if (tag == DT_RPATH && runpaths != nullptr) continue;
    zem_needed_entry *node = new_needed_entry(file, text);
    if (node == nullptr) return false;
    // `tail` refers to one of the three tail pointers, so moving it on below advances that list
    // alone and keeps its file order.
    zem_needed_entry **&tail =
        tag == DT_NEEDED ? needed_tail : tag == DT_RUNPATH ? runpath_tail : rpath_tail;
    *tail = node;
    tail = &node->next;
  }
  append_list(&table->needed_list, needed_names);
  // Run paths replace rpaths altogether, whatever their order. With DT_RPATH /a followed by
  // DT_RUNPATH /b, /a was collected but only /b reaches the link.
  append_list(&table->runpath_list, runpaths != nullptr ? runpaths : rpaths);

  // Must come before the section list is reset, because it walks that list.
  mark_relro_sections(file);
  // None of a library's sections goes to the output.
  zem_reset_section_list(file);

  // An empty name counts as missing. The choice falls from the soname to a name set earlier and
  // last to the file name, and is stored because elf_note_late_needed uses it again.
  const char *needed = soname;
  if (needed == nullptr || *needed == '\0') needed = data->needed_name;
  if (needed == nullptr || *needed == '\0') needed = file->file_name;
  data->needed_name = needed;

  switch (elf_add_needed_tag(file, params, needed, is_directly_needed(file))) {
    case -1:
      return false;
    case 1:
      *already_in_link = true;
      return true;
    default:
      break;
  }
  data->audit_names = audit;
  return true;
}

// The array comes from the heap allocator, not from a pool or `new`, so the struct owns it and
// releases it with free.
elf_shared_versions::~elf_shared_versions() { free(versym); }

// Success with a null `versym` means that the library has no version table, a case
// elf_symbol_version_value handles apart.
bool elf_read_shared_versions(zem_file *file, zem_link_params *params,
                              elf_shared_versions *versions) {
  if (!zem_elf_load_version_tables(file, params->default_imported_symver)) return false;
  zem_elf_file_data *data = zem_elf_data(file);
  if (data->versym_index == 0) return true;
  const zem_elf_section_header &h = data->versym_header;
  const uint32_t count = h.sh_size / 2;
  if (count == 0) return true;
  // Checked before the buffer is allocated, so a corrupt size fails here and does not cause a huge
  // allocation.
  if (!zem_range_in_file(file, h.sh_offset, h.sh_size)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return false;
  }
  std::vector<uint8_t> bytes(uint64_t{count} * 2);
  if (zem_set_position(file, h.sh_offset, SEEK_SET) != 0 ||
      zem_read_bytes(bytes.data(), bytes.size(), file) != static_cast<int64_t>(bytes.size()))
    return false;
  versions->versym = static_cast<uint16_t *>(zem_heap_alloc_array(count, sizeof(uint16_t)));
  if (versions->versym == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i)
    zem_elf_swap_versym_in(file, bytes.data() + uint64_t{i} * 2, &versions->versym[i]);
  versions->versym_count = count;
  return true;
}

// An index past the table gives 0, which means no version. Without a table,
// default_imported_symver selects the last definition: with three definitions the result is 3,
// which is later looked up as verdefs[2].
uint32_t elf_symbol_version_value(const zem_file *file, const zem_link_params *params,
                                  const elf_shared_versions &versions, uint32_t index) {
  if (versions.versym != nullptr) return index < versions.versym_count ? versions.versym[index] : 0;
  return params->default_imported_symver ? zem_elf_data(file)->verdef_count : 0;
}

// Returns `name` itself when no suffix is due, a new string when one is, and null with "Bad value"
// set for a version that cannot be found.
const char *elf_versioned_symbol_name(zem_file *file, zem_link_params *params, const char *name,
                                      const zem_elf_raw_symbol &symbol,
                                      const zem_section_record *section, uint32_t version) {
  // The top bit marks a hidden version and the low 15 bits are its number, so 0x8003 is hidden
  // version 3.
  const bool hidden = (version & 0x8000) != 0;
  const uint32_t number = version & 0x7fff;
  // Numbers 0 and 1 name no particular version, so a visible symbol with them stays plain, as does
  // an absolute symbol that is not a function. A hidden symbol always goes on to get a suffix.
  if (!hidden && !(number > 1 && (!zem_is_abs_section(section) ||
                                  zem_elf_call_is_function_type(
                                      file, zem_elf_st_type(symbol.st_info)))))
    return name;
  const zem_elf_file_data *data = zem_elf_data(file);
  const char *version_name = nullptr;
  const bool undefined = symbol.st_shndx == ZEM_SHN_UNDEF;
  if (!undefined) {
    // Version numbers count from 1 and the array from 0, so this bound must hold before the lookup
    // below.
    if (number > data->verdef_count) {
      _zem_emit_message(zem_translate("%B: %s: invalid version %u (max %d)"), file, name, number,
                        static_cast<int>(data->verdef_count));
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return nullptr;
    }
    version_name = number > 1 ? data->verdefs[number - 1].name : "";
    if (version_name == nullptr) {
      _zem_emit_message(zem_translate("%B: %s: invalid version %u (max %d)"), file, name, number,
                        static_cast<int>(data->verdef_count));
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return nullptr;
    }
  } else {
    // An undefined symbol refers to a version of some other library, so its number is matched
    // against the needed versions, not this library's definitions.
    for (const zem_elf_verneed *n = data->verneeds; n != nullptr && version_name == nullptr;
         n = n->next)
      for (const zem_elf_vernaux *a = n->aux; a != nullptr; a = a->next)
        if (a->vna_other == number) {
          version_name = a->name;
          break;
        }
    if (version_name == nullptr) {
      _zem_emit_message(zem_translate("%B: %s: invalid needed version %d"), file, name,
                        static_cast<int>(number));
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return nullptr;
    }
  }
  std::string full(name);
  full += '@';
  // Two signs mark the default version of a definition: foo becomes foo@@V2 when visible, and
  // foo@V2 when hidden or undefined.
  if (!hidden && !undefined) full += '@';
  full += version_name;
  auto *stored = static_cast<char *>(zem_hash_allocate(&params->hash->table, full.size() + 1));
  if (stored == nullptr) return nullptr;
  memcpy(stored, full.c_str(), full.size() + 1);
  return stored;
}

// Decides whether a symbol found in this library makes it needed after all. `directly_needed` is
// only ever set to true here, so the caller must initialise it.
bool elf_note_late_needed(zem_file *file, zem_link_params *params, zem_elf_link_symbol *h,
                          zem_file *old_file, bool make_dynamic, bool *directly_needed) {
  zem_elf_link_table *table = zem_elf_table(params);
  zem_elf_file_data *data = zem_elf_data(file);
  const uint32_t library_class = data->dynamic_link_class;
  const bool by_object = make_dynamic && h->strong_ref_by_object &&
                         (old_file == nullptr || (old_file->file_flags & ZEM_F_PLUGIN) == 0);
  // A reference from another shared library counts only while this one is still as-needed and is
  // not already brought in by a loaded library that names it.
  const bool by_library = h->strong_ref_by_shared &&
                          (library_class & ZEM_ELF_CLASS_AS_NEEDED) != 0 &&
                          !elf_needed_by_loaded_library(data->needed_name, table->needed_list,
                                                        nullptr);
  if (!by_object && !by_library) return true;
  params->callbacks->on_map_message("%!", data->needed_name, old_file, h->root.root.string);
  // A library that may not get a DT_NEEDED entry cannot satisfy the reference, so the link fails
  // and names the file that made it.
  if (old_file != nullptr && (library_class & ZEM_ELF_CLASS_NO_NEEDED_ENTRY) != 0) {
    _zem_emit_message(zem_translate("%B: undefined reference to symbol '%s'"), old_file,
                      h->root.root.string);
    zem_set_error(ZEM_ERR_MISSING_DSO);
    return false;
  }
  // With the flag cleared, later symbols no longer pass the by_library test for this library.
  data->dynamic_link_class = library_class & ~ZEM_ELF_CLASS_AS_NEEDED;
  *directly_needed = true;
  const int added = elf_add_needed_tag(file, params, data->needed_name, true);
  if (added < 0) return false;
  ZEM_ASSERT(kSource, added == 0);
  return true;
}
