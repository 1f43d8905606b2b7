// COFF link services that the XCOFF linker does not use but a COFF-family
// linker can: the link-once check, the collection of unreferenced
// sections, the storage-class setter, the generic size of the headers and
// the local-label test.
#include <cstring>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/linker.h"
#include "zem/core/linker_services.h"
#include "zem/xcoff/coffgen-link-services.h"
#include "zem/xcoff/xcofflink.h"

namespace {

// Marks and sweeps sections, resolves link-once copies and answers small questions about symbols
// and headers. Collection is strictly ordered: symbols on the keep list set flags on their
// sections, flagged sections become roots of a relocation walk that sets gc_mark, unmarked
// sections are excluded, and symbols defined in excluded sections turn undefined. Inputs outside
// the COFF family are neither searched for roots nor swept. The link-once check shares one global
// table of the names seen so far, so its answer depends on the order in which sections arrive.
constexpr const char *kLinkOncePrefix = ".vok.linkonce.";

bool starts_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool is_coff_family(const zem_file *handle) {
  return handle != nullptr && handle->target != nullptr &&
         (handle->target->flavour == ZEM_FLAVOUR_COFF ||
          handle->target->flavour == ZEM_FLAVOUR_XCOFF);
}

// The name under which link-once copies meet: what follows the kind
// letters of ".vok.linkonce.t.foo", else the whole name.
const char *link_once_key(const char *name) {
  if (!starts_with(name, kLinkOncePrefix)) return name;
  // The search starts after the prefix: ".vok.linkonce.t.foo" is scanned from "t.foo" and yields
  // "foo". A name like ".vok.linkonce.foo" has no further dot and stays whole.
  const char *dot = strchr(name + strlen(kLinkOncePrefix), '.');
  return dot != nullptr ? dot + 1 : name;
}

bool is_defined(const zem_link_hash_entry *h) {
  return h->type == ZEM_LINK_DEFINED || h->type == ZEM_LINK_DEFWEAK;
}

// The section a relocation's symbol lies in: through its link entry
// (indirect and warning links followed) or through the symbol entry's
// section number.
zem_section_record *reloc_target(zem_file *input, int32_t index) {
  const xcoff_file_data *data = xcoff_data(input);
  // Both the link entries and the symbol table below are indexed by this number, so the check has
  // to come before either is touched.
  if (index < 0 || static_cast<uint32_t>(index) >= data->raw_symbol_count) return nullptr;
  if (xcoff_link_symbol **hashes = xcoff_link_symbols(input);
      hashes != nullptr && hashes[index] != nullptr) {
    zem_link_hash_entry *h = &hashes[index]->root;
    while (h->type == ZEM_LINK_INDIRECT || h->type == ZEM_LINK_WARNING) h = h->link;
    if (is_defined(h)) return h->def_section;
    if (h->type == ZEM_LINK_COMMON) return h->common_info->section;
    return nullptr;
  }
  const coff_native_symbol *table = coff_normalized_symbols(input);
  // Real sections are numbered from 1; zero and negative numbers have no contents to keep. A table
  // that cannot be read also counts as no target, not as a failure.
  if (table == nullptr || table[index].sym.n_scnum <= 0) return nullptr;
  return coff_section_by_index(input, table[index].sym.n_scnum);
}

// Marks `first` and every section its relocations reach, and theirs.
bool mark_reachable(zem_section_record *first) {
  std::vector<zem_section_record *> pending{first};
  // The mark is set before a section is queued, here and for each target below, so a section
  // enters the list at most once and relocation cycles end.
  first->gc_mark = 1;
  while (!pending.empty()) {
    zem_section_record *section = pending.back();
    pending.pop_back();
    zem_file *input = section->owner;
    // A section from another format keeps its mark, but its relocations are not followed.
    if (section->reloc_count == 0 || !is_coff_family(input) || input->format_data == nullptr)
      continue;
    std::vector<xcoff_reloc_entry> relocs(section->reloc_count);
    if (coff_read_internal_relocs(input, section, false, nullptr, true, relocs.data()) == nullptr)
      return false;
    for (const xcoff_reloc_entry &reloc : relocs) {
      zem_section_record *target = reloc_target(input, reloc.r_symndx);
      if (target == nullptr || target->gc_mark || target->owner == nullptr) continue;
      target->gc_mark = 1;
      pending.push_back(target);
    }
  }
  return true;
}

zem_file *next_input(zem_file *input) { return static_cast<zem_file *>(input->link_next_or_table); }

bool always_kept(const zem_section_record *s) {
  // An excluded section is no root through its keep flag, whereas the name prefixes below apply
  // whatever the flags say.
  return ((s->flags & ZEM_SEC_KEEP) && !(s->flags & ZEM_SEC_EXCLUDE)) ||
         starts_with(s->name, ".vectors") || starts_with(s->name, ".ctors") ||
         starts_with(s->name, ".dtors");
}

bool never_collected(const zem_section_record *s) {
  return (s->flags & (ZEM_SEC_DEBUGGING | ZEM_SEC_LINKER_CREATED)) ||
         !(s->flags & (ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_RELOC)) ||
         starts_with(s->name, ".idata") || starts_with(s->name, ".pdata") ||
         starts_with(s->name, ".xdata") || starts_with(s->name, ".rsrc");
}

bool undefine_if_removed(zem_hash_entry *entry, void *) {
  auto *h = reinterpret_cast<zem_link_hash_entry *>(entry);
  if (!is_defined(h)) return true;
  zem_section_record *section = h->def_section;
  // The flag is tested whoever set it, so symbols in sections excluded before collection are
  // undefined too. Definitions from dynamic files stay as they are.
  if (!(section->flags & ZEM_SEC_EXCLUDE) || section->owner == nullptr ||
      (section->owner->file_flags & ZEM_F_DYNAMIC))
    return true;
  h->type = ZEM_LINK_UNDEFINED;
  h->undef_owner = section->owner;
  return true;
}

}  // namespace

bool coff_check_already_linked(zem_file *, zem_section_record *section, zem_link_params *params) {
  if ((section->flags & ZEM_SEC_LINK_ONCE) == 0 || (section->flags & ZEM_SEC_GROUP) != 0)
    return false;
  if (zem_linkonce_table.buckets == nullptr && !zem_already_linked_table_setup()) {
    params->callbacks->on_error_message("%F%P: already_linked_table: %E\n");
    return false;
  }
  // The key only gathers candidates: ".vok.linkonce.t.foo" and ".vok.linkonce.r.foo" share the
  // entry "foo" but differ as whole names, so both are kept. An earlier copy from a plugin file
  // matches on the key alone.
  zem_linkonce_entry *entry = zem_already_linked_find_or_add(link_once_key(section->name));
  if (entry != nullptr)
    for (zem_linkonce_link *earlier = entry->first; earlier != nullptr; earlier = earlier->next)
      // No section of this family carries COMDAT information: copies meet
      // by their whole names.
      if (strcmp(earlier->section->name, section->name) == 0 || earlier->from_plugin_file)
        return _zem_handle_already_linked(section, earlier, params);
  // With no match this is the first copy: it is recorded for later ones to meet, and false keeps
  // it. A failure to record is reported and keeps the section as well.
  if (entry == nullptr || !zem_already_linked_record_section(entry, section))
    params->callbacks->on_error_message("%F%P: already_linked_table: %E\n");
  return false;
}

bool coff_collect_garbage_sections(zem_file *, zem_link_params *params) {
  // Must precede the marking loop, which finds these sections through ZEM_SEC_KEEP. Names that are
  // unknown or not defined are passed over.
  for (zem_symbol_name_node *node = params->gc_symbol_list; node != nullptr; node = node->next) {
    zem_link_hash_entry *h = zem_link_hash_lookup(params->hash, node->name, false, false, false);
    if (h != nullptr && is_defined(h) && !zem_is_abs_section(h->def_section))
      h->def_section->flags |= ZEM_SEC_KEEP;
  }
  // gc_mark has to be clear on entry: a section already marked is taken as walked, so its
  // relocations would not be followed. All roots of all inputs are walked before the first
  // exclusion, because a later file may reach a section of an earlier one.
  for (zem_file *input = params->input_files; input != nullptr; input = next_input(input)) {
    if (!is_coff_family(input)) continue;
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next)
      if (!s->gc_mark && always_kept(s) && !mark_reachable(s)) return false;
  }
  for (zem_file *input = params->input_files; input != nullptr; input = next_input(input)) {
    if (!is_coff_family(input)) continue;
    // These sections are marked without walking their relocations, so being spared here does not
    // keep alive what they refer to.
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next)
      if (never_collected(s)) s->gc_mark = 1;
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
      if (s->gc_mark || (s->flags & ZEM_SEC_EXCLUDE)) continue;
      s->flags |= ZEM_SEC_EXCLUDE;
      if (params->print_gc_sections && s->size != 0)
        _zem_emit_message(zem_translate("Removing unused section '%s' in file '%B'"), input,
                          s->name);
    }
  }
  // Runs last because it relies on the exclusion flags set by the sweep.
  zem_hash_walk(&params->hash->table, undefine_if_removed, nullptr);
  return true;
}

bool coff_set_storage_class(zem_file *, zem_symbol_record *symbol, uint8_t storage_class) {
  zem_file *owner = symbol->owner;
  if (!is_coff_family(owner) || owner->format_data == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  // The cast needs the generic record to be the first member of coff_symbol, and the family check
  // above has to pass first.
  auto *cs = reinterpret_cast<coff_symbol *>(symbol);
  if (cs->native == nullptr) {
    auto *native = static_cast<coff_native_symbol *>(zem_pool_zalloc(owner, sizeof(coff_native_symbol)));
    if (native == nullptr) return false;
    native->is_symbol = true;
    // The synthetic entry is built before the class is stored, so the caller's class wins over
    // whatever was filled in.
    coff_synthetic_entry(symbol, &native->sym);
    cs->native = native;
  }
  cs->native->sym.n_sclass = storage_class;
  return true;
}

int coff_generic_headers_size(zem_file *handle, zem_link_params *params) {
  const xcoff_backend_record *backend = xcoff_backend(handle);
  // Null params count as a non-relocatable link. With header sizes of 20, 72 and 40 and three
  // sections, the result is 20 + 72 + 120 = 212, or 140 when relocatable. Sections added after the
  // call are not covered.
  const bool relocatable = params != nullptr && params->output_kind == ZEM_OUTPUT_RELOCATABLE;
  return static_cast<int>(backend->file_header_size + (relocatable ? 0 : backend->aux_header_size) +
                          backend->section_header_size * handle->section_count);
}

bool coff_is_local_label(zem_file *, const char *name) { return starts_with(name, ".L"); }
