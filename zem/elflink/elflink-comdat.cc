// Link-once sections and COMDAT groups: the first copy of each key met in
// link order stays, later copies get *ABS* as output section and remember
// the kept copy. A single-member group and a link-once section with the
// same key replace each other when they define the same symbols.
#include <cstring>
#include <string_view>

#include "zem/core/copies_ahead.h"
#include "zem/core/file.h"
#include "zem/core/linker_services.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-name-lookahead.h"
#include "zem/elflink/elflink-sections.h"

namespace {

// A section name starting with this prefix gives key_of its key, the part after the next dot. The
// text and read-only prefixes below extend it by one letter and a dot, so ".vok.linkonce.t.foo"
// and ".vok.linkonce.r.foo" share the key "foo" and meet in one table entry.
constexpr std::string_view kLinkonce = ".vok.linkonce.";
constexpr std::string_view kLinkonceText = ".vok.linkonce.t.";
constexpr std::string_view kLinkonceReadonly = ".vok.linkonce.r.";
bool starts_with(const char *name, std::string_view prefix) {
  return strncmp(name, prefix.data(), prefix.size()) == 0;
}

bool is_group_section(const zem_section_record *s) { return (s->flags & ZEM_SEC_GROUP) != 0; }

// The flag has to be tested first, because a group section also has a next pointer, which leads to
// its first member.
bool is_group_member(const zem_section_record *s) {
  return !is_group_section(s) && elf_next_in_group(s) != nullptr;
}

// Members form a ring, so a lone member is one whose next pointer is itself. An empty group gives
// false.
bool single_member(const zem_section_record *group) {
  const zem_section_record *first = elf_next_in_group(group);
  return first != nullptr && elf_next_in_group(first) == first;
}

// Discarding is only a mark: zem_is_abs_section recognises it later. `kept` may be null when there
// is no equivalent copy to refer to.
void discard(zem_section_record *s, zem_section_record *kept) {
  s->output_section = &zem_abs_section;
  s->kept_section = kept;
}

// The result points into a name that already exists and is not allocated. A group without a
// signature name on its first member falls through to its section name.
const char *key_of(const zem_section_record *s) {
  if (is_group_section(s)) {
    const zem_section_record *first = elf_next_in_group(s);
    if (first != nullptr && zem_elf_section_data(first)->group.name != nullptr)
      return zem_elf_section_data(first)->group.name;
  }
  if (starts_with(s->name, kLinkonce)) {
    // The search begins behind the prefix, so ".vok.linkonce.t.foo.bar" gives "foo.bar", while
    // ".vok.linkonce.foo" has no further dot and stays whole.
    if (const char *dot = strchr(s->name + kLinkonce.size(), '.')) return dot + 1;
  }
  return s->name;
}

// Every member of `group`, from its first one once around the ring.
void discard_members(zem_section_record *group, zem_section_record *kept) {
  zem_section_record *first = elf_next_in_group(group);
  zem_section_record *member = first;
  while (member != nullptr) {
    discard(member, kept);
    member = elf_next_in_group(member);
    // The ring has no null end in the normal case, so coming back to the first member is what
    // stops the loop.
    if (member == first) break;
  }
}

// Steps after no earlier copy matched outright.
void apply_single_member_rule(zem_section_record *section, zem_linkonce_entry *entry,
                              zem_link_params *params) {
  if (is_group_section(section)) {
    if (!single_member(section)) return;
    zem_section_record *member = elf_next_in_group(section);
    for (zem_linkonce_link *l = entry->first; l != nullptr; l = l->next) {
      // Only link-once sections are candidates here, since group against group was already decided
      // by key in the caller.
      if (is_group_section(l->section) ||
          !zem_elf_match_section_symbols(l->section, member, params))
        continue;
      discard(member, l->section);
      // The group section itself is marked too, without a kept copy, so that the caller's final
      // test reports it as discarded.
      section->output_section = &zem_abs_section;
      return;
    }
    return;
  }
  for (zem_linkonce_link *l = entry->first; l != nullptr; l = l->next) {
    if (!is_group_section(l->section) || !single_member(l->section)) continue;
    zem_section_record *member = elf_next_in_group(l->section);
    if (!zem_elf_match_section_symbols(member, section, params)) continue;
    // The kept copy is the group's member, not the group section, because the member holds the
    // matching symbols.
    discard(section, member);
    return;
  }
}

// Read-only link-once data goes with the link-once text of the same key.
void apply_readonly_rule(zem_section_record *section, zem_linkonce_entry *entry) {
  if (is_group_section(section) || !starts_with(section->name, kLinkonceReadonly)) return;
  for (zem_linkonce_link *l = entry->first; l != nullptr; l = l->next) {
    if (is_group_section(l->section) || !starts_with(l->section->name, kLinkonceText)) continue;
    // The first text section with this key decides. From the same file, the read-only data stays
    // with its text; from another file it is dropped, with null as kept copy because text is no
    // replacement for data.
    if (l->section->owner != section->owner) discard(section, nullptr);
    return;
  }
}

}  // namespace

bool _zem_elf_check_already_linked(zem_file *, zem_section_record *section,
                                   zem_link_params *params) {
  // Members are passed over because their fate follows from their group section. A section that
  // was already discarded also returns false here, so false does not prove that a section is kept.
  if (zem_is_abs_section(section->output_section) || (section->flags & ZEM_SEC_LINK_ONCE) == 0 ||
      is_group_member(section))
    return false;
  if (zem_linkonce_table.buckets == nullptr && !zem_already_linked_table_setup()) {
    params->callbacks->on_error_message("%F%P: already_linked_table: %E\n");
    return false;
  }
  const char *key = key_of(section);
  zem_linkonce_entry *entry = zem_already_linked_find_or_add_hashed(
      {key, is_group_section(section) ? elf_signature_hash(section, key)
                                      : zem_hash_string(key)});
  if (entry == nullptr) {
    params->callbacks->on_error_message("%F%P: already_linked_table: %E\n");
    return false;
  }

  const bool group = is_group_section(section);
  for (zem_linkonce_link *l = entry->first; l != nullptr; l = l->next) {
    // Groups match by key alone. Link-once sections need the full name as well, since the text and
    // read-only sections of one key share the entry. An entry from a plugin file matches either
    // kind.
    const bool same_kind =
        l->group == group && (group || strcmp(l->section->name, section->name) == 0);
    if (!same_kind && !l->from_plugin_file) continue;
    if (!_zem_handle_already_linked(section, l, params)) return false;
    // The members are marked here, each with the earlier entry's section as its kept copy.
    if (group) discard_members(section, l->section);
    return true;
  }

  apply_single_member_rule(section, entry, params);
  // The read-only rule runs only if the first rule left the section in place; otherwise it could
  // overwrite the kept copy just stored.
  if (!zem_is_abs_section(section->output_section)) apply_readonly_rule(section, entry);
  // The section is recorded even when a rule has just discarded it, so later sections with this
  // key are compared with it too.
  if (!zem_already_linked_record_section(entry, section))
    params->callbacks->on_error_message("%F%P: already_linked_table: %E\n");
  else if (group)
    zem_copies_ahead_recorded(key);
  return zem_is_abs_section(section->output_section);
}
