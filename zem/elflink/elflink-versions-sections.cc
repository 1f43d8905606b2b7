// The bytes of `.vok.version_d` (the versions a dynamic output defines) and
// `.vok.version_r` (the library versions it needs). Names are written as
// `dynstr` indexes; the dynamic-symbol table code turns them into offsets
// once the string table is final.
#include <cstring>

#include "support/filenames.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/script_records.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/elflink/elflink-dynamic-list.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink-versions.h"

namespace {

// Builds the version definition and version need records of a dynamic output and adds the dynamic
// tags that announce them. Definitions must be laid out first: they leave `verdef_count` in the
// output's ELF data, and the reference step starts its own numbering from that count. References
// are gathered by a walk over the dynamic symbols into the `verneeds` list, then sized and written
// in a second pass. Both steps share the table's `dynstr`, and a section with nothing to hold is
// excluded from the output.
constexpr const char *kSource = "elflink-versions-sections.cc";
// These sizes serve both to add up a section and to step through it, so they must equal what the
// swap-out routines write.
constexpr uint32_t kVerdefSize = 20;
constexpr uint32_t kVerdauxSize = 8;
constexpr uint32_t kVerneedSize = 16;
constexpr uint32_t kVernauxSize = 16;
constexpr uint16_t kVersionFlagBase = 1;
constexpr uint16_t kVersionFlagWeak = 2;
constexpr uint32_t kNoIndex = ~0u;

// A null result means there is no such section, and callers then skip that part of the work
// without failing.
zem_section_record *owner_section(zem_elf_link_table *table, const char *name) {
  zem_section_record *s = table->dynamic_owner != nullptr
                              ? zem_find_linker_created_section(table->dynamic_owner, name)
                              : nullptr;
  ZEM_ASSERT(kSource, s != nullptr);
  return s;
}

void exclude(zem_section_record *s) { s->flags |= ZEM_SEC_EXCLUDE; }

uint8_t *allocate_contents(zem_file *output, zem_section_record *s, uint32_t size) {
  s->size = size;
  s->contents = static_cast<uint8_t *>(zem_pool_zalloc(output, size));
  return s->contents;
}

// `aux` and `next` are byte offsets from the start of this record, not of the section; a `next` of
// 0 ends the chain.
void put_verdef(zem_file *output, uint8_t *at, uint16_t flags, uint32_t index, uint32_t count,
                uint32_t hash, uint32_t aux, uint32_t next) {
  zem_elf_verdef d{};
  d.vd_version = 1;
  d.vd_flags = flags;
  d.vd_ndx = static_cast<uint16_t>(index);
  d.vd_cnt = static_cast<uint16_t>(count);
  d.vd_hash = hash;
  d.vd_aux = aux;
  d.vd_next = next;
  zem_elf_swap_verdef_out(output, &d, at);
}

void put_verdaux(zem_file *output, uint8_t *at, uint32_t name, uint32_t next) {
  zem_elf_verdaux a{};
  a.vda_name = name;
  a.vda_next = next;
  zem_elf_swap_verdaux_out(output, &a, at);
}

// Defines `name` as a global absolute symbol of the dynamic owner that
// stands for a version, and enters it into `.dynsym`.
zem_elf_link_symbol *define_version_symbol(zem_link_params *params, zem_file *owner,
                                           const char *name, lang_version_node *node) {
  zem_link_hash_entry *entry = nullptr;
  if (!_zem_generic_link_add_one_symbol(params, owner, name, ZEM_SYM_GLOBAL, &zem_abs_section, 0,
                                        nullptr, true, false, &entry))
    return nullptr;
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  // The symbol must count as a regular definition, because `elf_symbol_version_index` reads
  // `version_link` as a script node only for those. A null node stands for the default version.
  h->not_seen_by_elf = 0;
  h->defined_by_object = 1;
  h->elf_type = ZEM_STT_OBJECT;
  h->version_link = node;
  if (!zem_elf_enter_dynamic_symbol(params, h)) return nullptr;
  return h;
}

// Numbered nodes of the version tree, without a leading anonymous node.
lang_version_node *numbered_nodes(const zem_link_params *params) {
  auto *first = static_cast<lang_version_node *>(params->version_info);
  return first != nullptr && first->index == 0 ? first->next : first;
}

uint32_t dependency_count(const lang_version_node *node) {
  uint32_t n = 0;
  for (const lang_version_dependency *d = node->dependencies; d != nullptr; d = d->next) ++n;
  return n;
}

// Returns `node` itself if it is numbered, else the first numbered one after it. Sizing and
// writing both step with this, which keeps them in agreement.
lang_version_node *next_numbered(lang_version_node *node) {
  while (node != nullptr && node->index == 0) node = node->next;
  return node;
}

// Writes one definition per numbered script node from `at`; false when a
// symbol or string cannot be made.
bool write_node_definitions(zem_file *output, zem_link_params *params, zem_elf_link_table *table,
                            lang_version_node *nodes, uint8_t *at) {
  // Index 1 belongs to the base definition, and index 2 to the default version when there is one.
  // Script node 1 therefore becomes 2 or 3, the same sum `elf_symbol_version_index` uses.
  const uint32_t index_bias = params->default_symver ? 2 : 1;
  for (lang_version_node *node = next_numbered(nodes); node != nullptr;) {
    zem_elf_link_symbol *h = define_version_symbol(params, table->dynamic_owner, node->name, node);
    if (h == nullptr) return false;
    const uint32_t deps = dependency_count(node);
    lang_version_node *following = next_numbered(node->next);
    // A node with no patterns that no symbol has used is written with the weak flag.
    const bool unused = node->globals.list == nullptr && node->locals.list == nullptr && !node->used;
    // The first auxiliary entry holds the node's own name, hence `deps + 1`. With two dependencies
    // the next definition starts 20 + 8 * 3 = 44 bytes further on; the last one gets 0.
    put_verdef(output, at, unused ? kVersionFlagWeak : 0, node->index + index_bias, deps + 1,
               zem_elf_sysv_hash(node->name), kVerdefSize,
               following != nullptr ? kVerdefSize + kVerdauxSize * (deps + 1) : 0);
    at += kVerdefSize;

    // The version symbol's name is already in `dynstr`, so the record shares that string and takes
    // its own reference. The index is kept on the node for later nodes that depend on it.
    zem_elf_strtab_ref(table->dynstr, h->dynstr_offset);
    node->name_string_index = h->dynstr_offset;
    put_verdaux(output, at, h->dynstr_offset, deps != 0 ? kVerdauxSize : 0);
    at += kVerdauxSize;
    for (const lang_version_dependency *d = node->dependencies; d != nullptr; d = d->next) {
      uint32_t name = 0;
      // A dependency has its string index only once its own definition has been written, so it
      // must come earlier in the list; a negative index gives name 0.
      if (d->node != nullptr && d->node->name_string_index >= 0) {
        name = static_cast<uint32_t>(d->node->name_string_index);
        zem_elf_strtab_ref(table->dynstr, name);
      }
      put_verdaux(output, at, name, d->next != nullptr ? kVerdauxSize : 0);
      at += kVerdauxSize;
    }
    node = following;
  }
  return true;
}

}  // namespace

bool elf_lay_out_version_definitions(zem_file *output, zem_link_params *params,
                                     const char *soname, uint32_t soname_index) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return true;
  zem_section_record *s = owner_section(table, ".vok.version_d");
  if (s == nullptr) return true;
  // Cleared first so that the early returns leave 0, which the reference step reads as no
  // definitions.
  zem_elf_data(output)->verdef_count = 0;

  lang_version_node *nodes = numbered_nodes(params);
  const bool with_default = params->default_symver;
  if (nodes == nullptr && !with_default) {
    exclude(s);
    return true;
  }

  // The default version adds a definition record but no auxiliary entry, as it shares the base's.
  // The start is 28 bytes, or 48 with a default; a node with one dependency adds 20 + 16 = 36.
  uint32_t size = kVerdefSize + kVerdauxSize + (with_default ? kVerdefSize : 0);
  uint32_t count = with_default ? 2 : 1;
  for (const lang_version_node *node = next_numbered(nodes); node != nullptr;
       node = next_numbered(node->next)) {
    size += kVerdefSize + kVerdauxSize * (dependency_count(node) + 1);
    ++count;
  }
  uint8_t *contents = allocate_contents(output, s, size);
  if (contents == nullptr) return false;

  if (table->dynstr == nullptr && (table->dynstr = zem_elf_strtab_create()) == nullptr) return false;
  const char *base = soname;
  uint32_t base_index = soname_index;
  if (base != nullptr) {
    // The soname is already in `dynstr`; the base record needs a reference of its own.
    zem_elf_strtab_ref(table->dynstr, base_index);
  } else {
    // Without a soname, the output's file name without its directory names the base version.
    base = path_basename(output->file_name != nullptr ? output->file_name : "");
    base_index = zem_elf_strtab_insert(table->dynstr, base, true);
    if (base_index == kNoIndex) return false;
  }
  const uint32_t base_hash = zem_elf_sysv_hash(base);

  // The base definition; with a default version a second one follows that
  // shares its auxiliary entry.
  const uint32_t aux_at = with_default ? 2 * kVerdefSize : kVerdefSize;
  // With a default version, the base at 0 reaches the shared entry with offset 40 and the second
  // record at 20 reaches it with offset 20. Without one, the early return above has ensured that
  // there are script nodes, so `next` is set to 28.
  put_verdef(output, contents, kVersionFlagBase, 1, 1, base_hash, aux_at,
             with_default ? kVerdefSize : kVerdefSize + kVerdauxSize);
  if (with_default) {
    // The null node makes `elf_symbol_version_index` give this symbol 1 + 1 = 2, the index of the
    // record written next.
    if (define_version_symbol(params, table->dynamic_owner, base, nullptr) == nullptr) return false;
    put_verdef(output, contents + kVerdefSize, 0, 2, 1, base_hash, kVerdefSize,
               nodes != nullptr ? kVerdefSize + kVerdauxSize : 0);
  }
  put_verdaux(output, contents + aux_at, base_index, 0);

  if (!write_node_definitions(output, params, table, nodes, contents + aux_at + kVerdauxSize))
    return false;
  if (!_zem_elf_append_dynamic_tag(params, DT_VERDEF, 0) ||
      !_zem_elf_append_dynamic_tag(params, DT_VERDEFNUM, count))
    return false;
  // Stored only after everything has succeeded.
  zem_elf_data(output)->verdef_count = count;
  return true;
}

// Walk callback that records the version one symbol needs. It returns true to go on, also for
// symbols it passes over, and false only when an allocation fails, with `failed` set for the
// caller.
bool elf_note_version_dependency(zem_link_hash_entry *entry, void *argument) {
  auto *walk = static_cast<elf_version_need_walk *>(argument);
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  // Only a dynamic symbol that a shared library defines, with a version and no regular definition,
  // needs a reference.
  if (!h->defined_by_shared || h->defined_by_object || h->dynsym_index == -1 ||
      h->version_link == nullptr)
    return true;
  auto *version = static_cast<zem_elf_verdef *>(h->version_link);
  zem_file *library = version->owner;
  constexpr uint32_t kNotReferenced =
      ZEM_ELF_CLASS_AS_NEEDED | ZEM_ELF_CLASS_FROM_NEEDED | ZEM_ELF_CLASS_NO_NEEDED_ENTRY;
  // `elf_symbol_version_index` applies the same mask and yields 0 for these libraries; the two
  // tests must stay alike, or symbols would carry indexes that no record describes.
  if (library == nullptr || (zem_elf_library_class(library) & kNotReferenced) != 0) return true;

  zem_file *output = walk->params->output;
  zem_elf_file_data *data = zem_elf_data(output);
  zem_elf_verneed *need = data->verneeds;
  while (need != nullptr && need->owner != library) need = need->next;
  if (need != nullptr) {
    // Several symbols may need the same version; it is recorded once per library.
    for (const zem_elf_vernaux *a = need->aux; a != nullptr; a = a->next)
      if (a->name == version->name ||
          (a->name != nullptr && version->name != nullptr && std::strcmp(a->name, version->name) == 0))
        return true;
  } else {
    need = static_cast<zem_elf_verneed *>(zem_pool_zalloc(output, sizeof(zem_elf_verneed)));
    if (need == nullptr) {
      walk->failed = true;
      return false;
    }
    need->owner = library;
    need->next = data->verneeds;
    data->verneeds = need;
  }
  auto *aux = static_cast<zem_elf_vernaux *>(zem_pool_zalloc(output, sizeof(zem_elf_vernaux)));
  if (aux == nullptr) {
    walk->failed = true;
    return false;
  }
  aux->name = version->name;
  aux->vna_flags = version->vd_flags;
  // `exported_ref` is one below the index written to the file. Starting from 1, it becomes 1 and
  // `vna_other` 2, and the symbol's version entry, `exported_ref + 1`, is 2 as well.
  version->exported_ref = walk->next_version++;
  aux->vna_other = static_cast<uint16_t>(walk->next_version);
  aux->next = need->aux;
  need->aux = aux;
  // Must match the length of the `aux` list, because the section size and the `vn_next` offsets
  // are computed from it.
  ++need->vn_cnt;
  return true;
}

bool elf_lay_out_version_references(zem_file *output, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return true;
  zem_elf_file_data *data = zem_elf_data(output);
  // Numbering continues after the last definition. With no definitions it still starts at 1, so
  // the first needed version gets index 2 and stays clear of the reserved 0 and 1.
  elf_version_need_walk walk{params, data->verdef_count != 0 ? data->verdef_count : 1, false};
  elf_walk_dynamic_symbols(table, elf_note_version_dependency, &walk);
  if (walk.failed) return false;

  data->verneed_count = 0;
  if (zem_section_record *s = owner_section(table, ".vok.version_r"); s != nullptr) {
    if (data->verneeds == nullptr) {
      exclude(s);
    } else {
      uint32_t size = 0, files = 0;
      for (const zem_elf_verneed *n = data->verneeds; n != nullptr; n = n->next) {
        // Two libraries needing one and three versions take 32 + 64 = 96 bytes.
        size += kVerneedSize + kVernauxSize * n->vn_cnt;
        ++files;
      }
      uint8_t *at = allocate_contents(output, s, size);
      if (at == nullptr) return false;
      if (table->dynstr == nullptr && (table->dynstr = zem_elf_strtab_create()) == nullptr)
        return false;
      for (zem_elf_verneed *n = data->verneeds; n != nullptr; n = n->next) {
        // The name recorded for the library is preferred; its file name without the directory is
        // the fallback.
        const char *needed = zem_elf_data(n->owner)->needed_name;
        if (needed == nullptr)
          needed = path_basename(n->owner->file_name != nullptr ? n->owner->file_name : "");
        n->file_name = needed;
        n->vn_version = 1;
        n->vn_file = zem_elf_strtab_insert(table->dynstr, needed, true);
        if (n->vn_file == kNoIndex) return false;
        n->vn_aux = kVerneedSize;
        // Skips this record and its auxiliary entries, which follow it directly: three versions
        // give 16 + 48 = 64. The last library gets 0.
        n->vn_next = n->next != nullptr ? kVerneedSize + kVernauxSize * n->vn_cnt : 0;
        zem_elf_swap_verneed_out(output, n, at);
        at += kVerneedSize;
        for (zem_elf_vernaux *a = n->aux; a != nullptr; a = a->next) {
          a->vna_hash = zem_elf_sysv_hash(a->name != nullptr ? a->name : "");
          a->vna_name = zem_elf_strtab_insert(table->dynstr, a->name != nullptr ? a->name : "", true);
          if (a->vna_name == kNoIndex) return false;
          a->vna_next = a->next != nullptr ? kVernauxSize : 0;
          zem_elf_swap_vernaux_out(output, a, at);
          at += kVernauxSize;
        }
      }
      if (!_zem_elf_append_dynamic_tag(params, DT_VERNEED, 0) ||
          !_zem_elf_append_dynamic_tag(params, DT_VERNEEDNUM, files))
        return false;
      data->verneed_count = files;
    }
  }

  zem_section_record *versym = owner_section(table, ".vok.version");
  if (versym == nullptr) return true;
  // Both counts are final only here. With neither definitions nor references, no symbol needs a
  // version entry, so the section is dropped.
  if (data->verdef_count == 0 && data->verneed_count == 0) {
    exclude(versym);
    return true;
  }
  uint32_t section_symbols = 0;
  elf_number_dynamic_symbols(output, params, &section_symbols);
  return true;
}
