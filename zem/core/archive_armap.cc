// The symbol map of an archive being written: the defined global symbols of
// its object members, collected for the format's map writer.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "zem/core/archive.h"
#include "zem/core/format.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"

// Walks the archive's member list and builds one map entry for each defined global, weak, indirect
// or common symbol of its object members, then hands the finished list to the format's
// emit_archive_symbol_map. Entries stand in member order, with each name's offset kept as a
// running total. A member that is not an object is passed over, while a failed symbol read ends
// the whole map.
bool _zem_archive_make_and_write_armap(zem_file *archive, uint32_t name_length_limit) {
  std::vector<zem_archive_map_entry> entries;
  uint64_t names = 0;
  for (zem_file *member = archive->first_member; member != nullptr; member = member->next_member) {
    if (member->kind != ZEM_KIND_OBJECT && !zem_identify_format(member, ZEM_KIND_OBJECT)) continue;
    const int64_t bytes = member->target->symbol_table_size(member);
    if (bytes < 0) return false;
    // The extra pointer keeps the request above zero bytes for an empty table.
    std::unique_ptr<zem_symbol_record *[], decltype(&free)> symbols(
        static_cast<zem_symbol_record **>(malloc(static_cast<size_t>(bytes) + sizeof(void *))),
        free);
    if (symbols == nullptr) return false;
    const int64_t count = member->target->read_symbol_table(member, symbols.get());
    if (count < 0) return false;
    for (int64_t i = 0; i < count; ++i) {
      const zem_symbol_record *s = symbols[i];
      const bool wanted = (s->flags & (ZEM_SYM_GLOBAL | ZEM_SYM_WEAK | ZEM_SYM_INDIRECT)) ||
                          zem_is_com_section(s->section);
      if (!wanted || s->section == nullptr || zem_is_und_section(s->section)) continue;
      // Each name takes its length plus a null: after "main" and "f" the next offset is 5 + 2 = 7.
      entries.push_back({s->name, member, static_cast<uint32_t>(names)});
      names += strlen(s->name) + 1;
    }
  }
  return archive->target->emit_archive_symbol_map(archive, name_length_limit, entries.data(),
                                                  static_cast<uint32_t>(entries.size()),
                                                  static_cast<int>(names));
}
