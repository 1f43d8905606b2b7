// The archive pass of the generic linker: pulling members out of an
// archive, through its symbol map, while they define symbols that are still
// undefined; and the generic test of whether a member is needed.
#include <algorithm>
#include <cstring>
#include <vector>

#include "zem/core/archive.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/format.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"

namespace {

// Walks an archive's symbol map and loads members that supply symbols the link hash table still
// lacks. For each open name the check function decides whether the member is needed and adds its
// symbols, which may leave new names undefined. The scan therefore repeats until a pass pulls in
// nothing that extends the undefs list. The generic check can also satisfy an undefined symbol
// with a member's common symbol without loading the member.
constexpr char kImportPrefix[] = "__imp_";

// With undecided_3 set, an index name such as __imp_foo that has no entry is tried again as foo.
// The sizeof counts the terminating null, hence the subtraction of one.
zem_link_hash_entry *lookup_index_name(zem_link_params *params, const char *name) {
  zem_link_hash_entry *h = zem_link_hash_lookup(params->hash, name, false, false, true);
  if (h == nullptr && params->undecided_3 != 0 &&
      strncmp(name, kImportPrefix, sizeof kImportPrefix - 1) == 0)
    h = zem_link_hash_lookup(params->hash, name + sizeof kImportPrefix - 1, false, false, true);
  return h;
}

bool is_common(const zem_section_record *section) {
  return zem_is_com_section(section) || (section->flags & ZEM_SEC_IS_COMMON) != 0;
}

}  // namespace

bool _zem_link_scan_archive_index(zem_file *archive, zem_link_params *params,
                                  zem_archive_member_check_fn check) {
  if (!archive->has_archive_map) {
    // An archive without members needs no index; a damaged one keeps its error.
    if (zem_archive_next_member(archive, nullptr) == nullptr)
      return zem_current_error() == ZEM_ERR_NO_MORE_ARCHIVED_FILES;
    zem_set_error(ZEM_ERR_NO_ARMAP);
    return false;
  }
  const zem_archive_data *data = zem_archive_data_of(archive);
  const uint32_t count = data->symbol_count;
  if (count == 0) return true;
  // Marks index entries that are settled, because their member was taken or their symbol needs
  // nothing more; later passes skip them.
  std::vector<bool> included(count, false);
  zem_link_hash_table *table = params->hash;

  bool again;
  do {
    again = false;
    bool needed = false;
    // Consecutive index entries often belong to one member, so the last position and its file are
    // remembered across iterations; -1 means none yet.
    int64_t last_position = -1;
    zem_file *member = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      if (included[i]) continue;
      const zem_archive_symbol &entry = data->symbols[i];
      // The preceding entries led to this same member being taken, so its remaining entries are
      // settled without a lookup.
      if (needed && entry.member_pos == last_position) {
        included[i] = true;
        continue;
      }
      zem_link_hash_entry *h = lookup_index_name(params, entry.name);
      // Nobody has mentioned this name yet. The entry stays open, as a member taken later may
      // refer to it.
      if (h == nullptr) continue;
      if (h->type != ZEM_LINK_UNDEFINED && h->type != ZEM_LINK_COMMON) {
        // An undefined weak reference never pulls a member in, and its
        // entry stays open for the next pass.
        if (h->type != ZEM_LINK_UNDEFWEAK) included[i] = true;
        continue;
      }
      // The member is opened and its format identified when the position changes; one that is not
      // an object ends the scan with failure.
      if (entry.member_pos != last_position) {
        member = _zem_archive_member_at_position(archive, entry.member_pos);
        if (member == nullptr || !zem_identify_format(member, ZEM_KIND_OBJECT)) return false;
      }
      // Taken before the check, since adding a member's symbols may append to the list.
      zem_link_hash_entry *tail_before = table->undefs_tail;
      needed = false;
      if (!check(member, params, h, entry.name, &needed)) return false;
      if (needed) {
        // Goes back over entries of the same member that were passed over before it was found to
        // be needed. If entries 2 to 4 share a member and 4 triggers it, this marks 4, 3 and 2,
        // while later ones are marked at the top of the loop.
        for (uint32_t j = i + 1; j-- > 0;) {
          if (data->symbols[j].member_pos != entry.member_pos) break;
          included[j] = true;
        }
        // New open symbols may be defined by members already passed in this round, so the map is
        // walked again.
        if (table->undefs_tail != tail_before) again = true;
      }
      last_position = entry.member_pos;
    }
  } while (again);
  return true;
}

// Tests every symbol of the member, not just the index name that led here. The first one that
// defines an open symbol gets the whole member added.
bool _zem_generic_archive_member_check(zem_file *member, zem_link_params *params,
                                       zem_link_hash_entry *, const char *, bool *needed) {
  *needed = false;
  if (!zem_ensure_symbols_loaded(member)) return false;
  for (uint32_t i = 0; i < member->symbol_count; ++i) {
    zem_symbol_record *p = member->symbols[i];
    const bool common = is_common(p->section);
    if (!common && (p->flags & (ZEM_SYM_GLOBAL | ZEM_SYM_WEAK | ZEM_SYM_INDIRECT)) == 0) continue;
    zem_link_hash_entry *h = zem_link_hash_lookup(params->hash, p->name, false, false, true);
    // Weakly undefined entries do not count as open, in line with the scan.
    if (h == nullptr || (h->type != ZEM_LINK_UNDEFINED && h->type != ZEM_LINK_COMMON)) continue;

    // A common symbol normally does not pull the member in. The exception is an undefined entry
    // without an owner, as there is no file in which its common section could be made.
    if (!common || (h->type == ZEM_LINK_UNDEFINED && h->undef_owner == nullptr)) {
      *needed = true;
      // The callback may substitute another file, which is then added by its own target. Returning
      // at once is enough, since that adds all its symbols.
      zem_file *chosen = member;
      if (!params->callbacks->on_archive_member(params, member, p->name, &chosen)) return false;
      return chosen->target->add_file_symbols(chosen, params);
    }
    const uint32_t size = p->section->address + p->value;
    if (h->type == ZEM_LINK_UNDEFINED) {
      // The common is placed in the file that made the reference, because the member itself stays
      // out of the link.
      zem_file *owner = h->undef_owner;
      const char *section_name = zem_is_com_section(p->section) ? "COMMON" : p->section->name;
      zem_section_record *section = zem_make_section_or_existing(owner, section_name);
      if (section == nullptr) return false;
      section->flags |= ZEM_SEC_ALLOC;
      auto *info = static_cast<zem_link_common_info *>(
          zem_hash_allocate(&params->hash->table, sizeof(zem_link_common_info)));
      if (info == nullptr) return false;
      // The entry changes after both allocations have succeeded, so a failure leaves it properly
      // undefined.
      h->type = ZEM_LINK_COMMON;
      h->common_info = info;
      h->common_size = size;
      info->alignment_power = std::min<uint32_t>(zem_ceil_log2(size), 4);
      info->section = section;
    } else if (size > h->common_size) {
      // An entry that is already common keeps the larger size: 8 meeting 12 becomes 12.
      h->common_size = size;
    }
  }
  return true;
}
