// Link services beside the symbol table: link-once sections and their
// duplicate policies, common allocation, symbols of removed output sections,
// version-node lookup, the relocation pre-scan and the byte-order check.
#include "zem/core/linker_services.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "zem/core/archures.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/linker.h"
#include "zem/core/relocated_section.h"
#include "zem/core/script_records.h"
#include "zem/core/section.h"
#include "zem/core/target.h"

// This table maps a link-once section name to the copies recorded under it, and is shared by the
// whole process. _zem_generic_check_already_linked sets it up on first use, records the first
// section of a name and hands later ones to _zem_handle_already_linked, which applies their
// duplicate policy. The remaining services stand apart from it: they give common symbols a place,
// move symbols off removed output sections, choose version nodes and check byte order. Symbol
// rescue depends on removed sections keeping their address and their link to the previous section.
zem_hash_table zem_linkonce_table = {};

namespace {

constexpr const char *kSource = "zem/linker_services";
constexpr uint32_t kLinkonceBuckets = 42;

struct FreeDeleter {
  void operator()(void *block) const { free(block); }
};

// Tests the file's plugin flag, which is separate from the owner's from_plugin field used for a
// plugin's real output.
bool from_plugin_dummy(const zem_section_record *section) {
  return section->owner != nullptr && (section->owner->file_flags & ZEM_F_PLUGIN) != 0;
}

// The whole contents of a section in a new heap buffer, or null.
std::unique_ptr<uint8_t, FreeDeleter> read_whole(zem_section_record *section) {
  return std::unique_ptr<uint8_t, FreeDeleter>(zem_read_whole_section(section->owner, section));
}

// Compares section->size bytes, so the caller must have found both sizes equal. Both sections are
// read even if the first read fails, so that each failure gets its own message.
void report_different_contents(zem_section_record *section, zem_section_record *kept,
                               const zem_link_report_ops *report) {
  auto ours = read_whole(section);
  if (ours == nullptr)
    report->on_error_message("%B: could not read contents of section `%A'\n", section->owner,
                             section);
  auto theirs = read_whole(kept);
  if (theirs == nullptr)
    report->on_error_message("%B: could not read contents of section `%A'\n", kept->owner, kept);
  if (ours != nullptr && theirs != nullptr && memcmp(ours.get(), theirs.get(), section->size) != 0)
    report->on_error_message("%B: duplicate section `%A' has different contents\n",
                             section->owner, section);
}

// An unlinked section may still hold its old next pointer, so membership is judged from the other
// side: the neighbour must point back, or the list must end at this section.
bool in_section_list(const zem_file *output, const zem_section_record *section) {
  return section->next != nullptr ? section->next->prev == section
                                  : output->last_section == section;
}

bool usable(const zem_file *output, const zem_section_record *section) {
  return (section->flags & ZEM_SEC_EXCLUDE) == 0 && in_section_list(output, section);
}

// Hash walk callback that moves a defined symbol from a removed output section to a kept one
// without changing its address. It returns true in every case so that the walk goes on.
bool fix_removed_section_symbol(zem_link_hash_entry *entry, void *data) {
  auto *output = static_cast<zem_file *>(data);
  if (entry->type != ZEM_LINK_DEFINED && entry->type != ZEM_LINK_DEFWEAK) return true;
  const zem_section_record *section = entry->def_section;
  zem_section_record *removed = section->output_section;
  // Exclusion alone is not enough: a section still in the list keeps its symbols.
  if (removed == nullptr || (removed->flags & ZEM_SEC_EXCLUDE) == 0 ||
      in_section_list(output, removed))
    return true;
  // The symbol's final address: value 0x10 in an input placed at 0x100 of a section at 0x2000
  // gives 0x2110. Against a kept section at 0x1000 it is then stored as 0x1110.
  const uint32_t value = entry->def_value + section->output_offset + removed->address;
  zem_section_record *kept = _zem_nearest_kept_output_section(output, removed, value);
  entry->def_value = value - kept->address;
  entry->def_section = kept;
  return true;
}

bool is_star(const lang_version_pattern *pattern) {
  return pattern->pattern != nullptr && strcmp(pattern->pattern, "*") == 0;
}

// The two flags are copies of facts about the section, so they must be set again whenever the link
// changes sections.
void keep_in_link(zem_linkonce_link *link, zem_section_record *section) {
  link->section = section;
  link->group = (section->flags & ZEM_SEC_GROUP) != 0;
  link->from_plugin_file = from_plugin_dummy(section);
}

}  // namespace

bool zem_already_linked_table_setup() {
  return zem_hash_table_init_sized(&zem_linkonce_table, _zem_new_already_linked_entry,
                                   sizeof(zem_linkonce_entry), kLinkonceBuckets);
}

void zem_already_linked_table_teardown() { zem_hash_table_release(&zem_linkonce_table); }

// Creation callback for the hash table. The table hands entries around by their root, so root must
// stay the first member for the casts back to work.
zem_hash_entry *_zem_new_already_linked_entry(zem_hash_entry *, zem_hash_table *table,
                                              const char *) {
  auto *entry =
      static_cast<zem_linkonce_entry *>(zem_hash_allocate(table, sizeof(zem_linkonce_entry)));
  if (entry == nullptr) return nullptr;
  // A null list marks a name that has no recorded section yet, which
  // _zem_generic_check_already_linked tests for.
  entry->first = nullptr;
  return &entry->root;
}

zem_linkonce_entry *zem_already_linked_find_or_add(const char *section_name) {
  return zem_already_linked_find_or_add_hashed({section_name, zem_hash_string(section_name)});
}

zem_linkonce_entry *zem_already_linked_find_or_add_hashed(const zem_hashed_name &section_name) {
  // The key is copied next to its entry: every later copy of the key
  // compares against it, long after the input that named it first went cold.
  return reinterpret_cast<zem_linkonce_entry *>(zem_hash_lookup_with_hash(
      &zem_linkonce_table, section_name.name, section_name.hash, true, true));
}

bool zem_already_linked_has_group(const char *signature) {
  // No buckets means the table has not been set up, so nothing can be recorded.
  if (zem_linkonce_table.buckets == nullptr) return false;
  // Looked up without creating, so that asking leaves no empty entry behind.
  const auto *entry = reinterpret_cast<zem_linkonce_entry *>(
      zem_hash_lookup(&zem_linkonce_table, signature, false, false));
  // The whole list is searched, since groups and plain sections can be recorded under one key.
  for (const zem_linkonce_link *l = entry != nullptr ? entry->first : nullptr; l != nullptr;
       l = l->next)
    if (l->group) return true;
  return false;
}

// Puts the section at the front of the entry's list, without looking for an earlier record of it.
bool zem_already_linked_record_section(zem_linkonce_entry *entry, zem_section_record *section) {
  auto *link = static_cast<zem_linkonce_link *>(
      zem_hash_allocate(&zem_linkonce_table, sizeof(zem_linkonce_link)));
  if (link == nullptr) return false;
  keep_in_link(link, section);
  link->next = entry->first;
  entry->first = link;
  return true;
}

namespace {
// Carries the typed callback and its argument through the generic walk, which passes on a single
// pointer.
struct LinkonceWalk {
  bool (*function)(zem_linkonce_entry *, void *);
  void *data;
};
bool linkonce_walk_one(zem_hash_entry *entry, void *data) {
  auto *walk = static_cast<LinkonceWalk *>(data);
  return walk->function(reinterpret_cast<zem_linkonce_entry *>(entry), walk->data);
}
}  // namespace

void zem_already_linked_table_walk(bool (*function)(zem_linkonce_entry *, void *), void *data) {
  LinkonceWalk walk{function, data};
  zem_hash_walk(&zem_linkonce_table, linkonce_walk_one, &walk);
}

// Applies the duplicate policy of the new section, not that of the kept one. A mismatch in size or
// contents is only reported: the new copy is discarded all the same.
bool _zem_handle_already_linked(zem_section_record *section, zem_linkonce_link *kept_link,
                                zem_link_params *params) {
  zem_section_record *kept = kept_link->section;
  const zem_link_report_ops *report = params->callbacks;
  switch (section->flags & ZEM_SEC_LINK_DUPLICATES) {
    case ZEM_SEC_LINK_DUPLICATES_DISCARD:
      // A plugin's real output replaces the plugin's placeholder.
      if (section->owner->from_plugin && from_plugin_dummy(kept)) {
        // The link is changed in place, so later copies are measured against the real output;
        // false keeps this section in the link.
        keep_in_link(kept_link, section);
        return false;
      }
      break;
    case ZEM_SEC_LINK_DUPLICATES_ONE_ONLY:
      report->on_error_message("%B: ignoring duplicate section `%A'\n", section->owner, section);
      break;
    case ZEM_SEC_LINK_DUPLICATES_SAME_SIZE:
      // A plugin placeholder is not compared, neither here nor for contents.
      if (!from_plugin_dummy(kept) && section->size != kept->size)
        report->on_error_message("%B: duplicate section `%A' has different size\n",
                                 section->owner, section);
      break;
    case ZEM_SEC_LINK_DUPLICATES_SAME_CONTENTS:
      if (from_plugin_dummy(kept)) break;
      if (section->size != kept->size)
        report->on_error_message("%B: duplicate section `%A' has different size\n",
                                 section->owner, section);
      else if (section->size != 0)
        report_different_contents(section, kept, report);
      break;
    default: ZEM_ABORT(kSource, "_zem_handle_already_linked");
  }
  // The absolute section as output marks the copy as discarded, while kept_section leads to the
  // copy that stands in for it.
  section->output_section = &zem_abs_section;
  section->kept_section = kept;
  return true;
}

bool _zem_generic_check_already_linked(zem_file *, zem_section_record *section,
                                       zem_link_params *params) {
  // Groups are left alone here even when they are link-once.
  if ((section->flags & ZEM_SEC_LINK_ONCE) == 0 || (section->flags & ZEM_SEC_GROUP) != 0)
    return false;
  if (zem_linkonce_table.buckets == nullptr && !zem_already_linked_table_setup()) {
    params->callbacks->on_error_message("%F%P: already_linked_table: %E\n");
    return false;
  }
  zem_linkonce_entry *entry = zem_already_linked_find_or_add(section->name);
  // Only the first link is consulted. This function records a name once, so further sections of
  // that name come through here.
  if (entry != nullptr && entry->first != nullptr)
    return _zem_handle_already_linked(section, entry->first, params);
  // When memory runs out the failure is reported and the section stays in the link, unrecorded.
  if (entry == nullptr || !zem_already_linked_record_section(entry, section))
    params->callbacks->on_error_message("%F%P: already_linked_table: %E\n");
  return false;
}

// Turns a common symbol into a defined one at the end of its section. For example, size 10 and
// power 3 with one octet per byte round up to 16; the symbol gets value 16, and a common size of 4
// leaves the section at 20.
bool _zem_generic_allocate_common_symbol(zem_file *output, zem_link_params *,
                                         zem_link_hash_entry *entry) {
  ZEM_ASSERT(kSource, entry->type == ZEM_LINK_COMMON);
  if (entry->type != ZEM_LINK_COMMON) return true;
  const uint32_t size = entry->common_size;
  const uint32_t power = entry->common_info->alignment_power;
  zem_section_record *section = entry->common_info->section;
  const uint32_t alignment = zem_octets_per_byte_of(output) << power;
  ZEM_ASSERT(kSource, alignment != 0 && (alignment & (alignment - 1)) == 0);
  if (alignment != 0) section->size = (section->size + alignment - 1) & ~(alignment - 1);
  // Raised but never lowered, as symbols placed earlier may need the stricter alignment.
  if (section->alignment_power < power) section->alignment_power = power;
  entry->type = ZEM_LINK_DEFINED;
  entry->def_section = section;
  // Taken after the rounding and before the size grows, so that it is the start of the symbol's
  // room.
  entry->def_value = section->size;
  section->size += size;
  section->flags |= ZEM_SEC_ALLOC;
  section->flags &= ~ZEM_SEC_IS_COMMON;
  return true;
}

// Picks the usable neighbour most like the removed section: first by placement flags, then
// read-only, then code, and by address when those agree. With no neighbour left it falls back to
// the absolute section.
zem_section_record *_zem_nearest_kept_output_section(zem_file *output,
                                                     zem_section_record *removed,
                                                     uint32_t address) {
  zem_section_record *prev = removed->prev;
  while (prev != nullptr && !usable(output, prev)) prev = prev->prev;
  // Goes through the previous section's current successor, or the list head, rather than the
  // removed section's own next pointer.
  zem_section_record *next = removed->prev != nullptr ? removed->prev->next : output->first_section;
  while (next != nullptr && !usable(output, next)) next = next->next;

  if (prev == nullptr && next == nullptr) return &zem_abs_section;
  if (prev == nullptr) return next;
  if (next == nullptr) return prev;
  const uint32_t p = prev->flags, n = next->flags, s = removed->flags;
  constexpr uint32_t kPlacement = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_THREAD_LOCAL;
  // The following section wins unless it differs from the removed one in allocation or
  // thread-local storage, or only the previous one is loaded. The removed section's own load flag
  // is not considered.
  if ((p ^ n) & kPlacement) {
    const bool next_unlike = ((n ^ s) & (ZEM_SEC_ALLOC | ZEM_SEC_THREAD_LOCAL)) != 0;
    const bool prev_loaded_only = (p & ZEM_SEC_LOAD) != 0 && (n & ZEM_SEC_LOAD) == 0;
    return next_unlike || prev_loaded_only ? prev : next;
  }
  // The neighbours differ in this flag, so exactly one of them matches the removed section.
  for (uint32_t flag : {ZEM_SEC_READONLY, ZEM_SEC_CODE})
    if ((p ^ n) & flag) return ((n ^ s) & flag) != 0 ? prev : next;
  // With neighbours at 0x1000 and 0x2000, address 0x1800 goes to the first as offset 0x800, and
  // 0x2000 to the second as offset 0.
  return address < next->address ? prev : next;
}

void zem_link_fix_removed_section_symbols(zem_file *output, zem_link_params *params) {
  zem_link_hash_walk(params->hash, fix_removed_section_symbol, output);
}

// Finds the version node for a name. A literal match ends the search at once; otherwise a global
// wildcard beats a local one, and both beat a bare star, of which the global one is preferred.
// Among equals the last node wins. When nothing matches, the result is null and *hide is left
// untouched.
lang_version_node *zem_version_tree_match_symbol(lang_version_node *first, const char *name,
                                                 bool *hide) {
  lang_version_node *global = nullptr, *star_global = nullptr, *existing = nullptr;
  lang_version_node *local = nullptr, *star_local = nullptr;
  for (lang_version_node *node = first; node != nullptr; node = node->next) {
    bool literal_global = false;
    if (node->globals.list != nullptr) {
      for (lang_version_pattern *m = nullptr;
           (m = node->match(&node->globals, m, name)) != nullptr;) {
        m->script = 1;
        if (m->literal || !is_star(m))
          global = node;
        else
          star_global = node;
        // Remembered so that a symbol whose chosen global node already has a match with symver set
        // is hidden.
        if (m->symver) existing = node;
        if (m->literal) {
          literal_global = true;
          break;
        }
      }
    }
    // Stops before this node's locals are tried, as they could otherwise override the exact global
    // match.
    if (literal_global) break;
    if (node->locals.list != nullptr) {
      for (lang_version_pattern *m = nullptr;
           (m = node->match(&node->locals, m, name)) != nullptr;) {
        if (m->literal) {
          *hide = true;
          // An exact local match wins even over global wildcards found in earlier nodes.
          return node;
        }
        if (is_star(m))
          star_local = node;
        else
          local = node;
      }
    }
  }
  // A star global counts only if no narrower local pattern matched: with global "*" and local
  // "foo*", the name foobar is local.
  if (global == nullptr && local == nullptr) global = star_global;
  if (global != nullptr) {
    *hide = global == existing;
    return global;
  }
  if (local == nullptr) local = star_local;
  if (local != nullptr) {
    *hide = true;
    return local;
  }
  return nullptr;
}

bool zem_version_tree_hides_symbol(lang_version_node *first, const char *name) {
  // Must start as false, because a failed match does not write it.
  bool hide = false;
  zem_version_tree_match_symbol(first, name, &hide);
  return hide;
}

bool zem_link_scan_relocs(zem_file *input, zem_link_params *params) {
  return input->target->scan_input_relocs(input, params);
}

// Used by targets with nothing to scan, so it reports success.
bool _zem_generic_scan_input_relocs(zem_file *, zem_link_params *) { return true; }

bool _zem_check_input_byte_order(zem_file *input, zem_link_params *params) {
  const zem_byte_order in = input->target->data_byte_order;
  const zem_byte_order out = params->output->target->data_byte_order;
  // A side without a byte order fits either one; only big against little is refused.
  if (in == out || in == ZEM_ENDIAN_NONE || out == ZEM_ENDIAN_NONE) return true;
  _zem_emit_message(in == ZEM_ENDIAN_BIG
                        ? zem_translate("%B: compiled for a big endian system and target is little endian")
                        : zem_translate("%B: compiled for a little endian system and target is big endian"),
                    input);
  zem_set_error(ZEM_ERR_WRONG_FORMAT);
  return false;
}
