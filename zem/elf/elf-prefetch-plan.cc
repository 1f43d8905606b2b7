/*
 * Builds two things from a 32-bit ELF relocatable object's bytes: a list of byte ranges to read
 * ahead, and a digest holding checked relocation tables and global name hashes. Both entry points
 * begin with read_layout, which bounds the section header table and the index of the name section.
 * The offsets, sizes and links held in the section headers are copied as they stand, and are
 * checked by the functions that read the bytes they point to. Failure shows as an empty plan or a
 * null digest; no error code is set here.
 */
#include "zem/elf/elf-prefetch-plan.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "zem/core/endian.h"
#include "zem/core/zemio.h"
#include "zem/elf/elfcode.h"

namespace {

// On-disk sizes of the 32-bit ELF header and of one section header. An object whose header gives
// another section header size is refused.
constexpr uint64_t kHeaderSize = 52;
constexpr uint64_t kSectionHeaderSize = 40;
// Enough of a debugging section for the look at its compression header.
constexpr uint64_t kDebugHeadSize = 64;
// A section read whole in one large read costs the main thread little more
// than a copy would: larger ones are left to it, which also bounds what a
// worker holds of a file with large sections.
constexpr uint64_t kMostSectionSize = 64 * 1024;

// Fields in host byte order. The address and alignment words of the file's record are not kept,
// which is why the raw offsets in read_layout jump from 8 to 16 and from 28 to 36.
struct section_header {
  uint32_t name;
  uint32_t type;
  uint32_t flags;
  uint32_t offset;
  uint32_t size;
  uint32_t link;
  uint32_t info;
  uint32_t entry_size;
};

// A prefix match, so .debug_info and .zdebug_line both count.
bool is_debugging(std::string_view name) { return name.starts_with(".debug") || name.starts_with(".zdebug"); }

// The header and section headers of a 32-bit ELF relocatable object.
struct object_layout {
  bool big;
  uint64_t table_at;
  uint64_t table_size;
  std::vector<section_header> sections;
  // Below sections.size() in any layout that read_layout returns, so it can be used as an index
  // without a check.
  uint16_t names_index;
};

std::optional<object_layout> read_layout(const zem_prefetch_source &file) {
  const uint64_t file_size = file.file_size();
  uint8_t header[kHeaderSize];
  if (file_size < kHeaderSize || !file.read(header, kHeaderSize, 0))
    return {};
  // Class 1: 32-bit; data 1 and 2: least and most significant byte first.
  const uint8_t data = header[ZEM_EI_DATA];
  if (std::memcmp(header, "\177ELF", 4) != 0 || header[ZEM_EI_CLASS] != 1 ||
      (data != 1 && data != 2))
    return {};
  const bool big = data == 2;
  auto u16 = [big](const uint8_t *p) { return big ? zem_get_be16(p) : zem_get_le16(p); };
  auto u32 = [big](const uint8_t *p) { return big ? zem_get_be32(p) : zem_get_le32(p); };
  const uint64_t table_at = u32(header + 32);
  const uint16_t count = u16(header + 48);
  const uint16_t names_index = u16(header + 50);
  // The table's end is tested by subtraction, after table_at is known to be within the file, so
  // nothing can wrap: in a file of 1000 bytes with the table at 600, 11 headers need 440 bytes but
  // only 400 remain. A count of 0 is refused, so a layout has at least one section.
  if (u16(header + 16) != ZEM_ET_REL || u16(header + 46) != kSectionHeaderSize || count == 0 ||
      names_index >= count || table_at > file_size || count * kSectionHeaderSize > file_size - table_at)
    return {};

  std::vector<uint8_t> table(count * kSectionHeaderSize);
  if (!file.read(table.data(), table.size(), table_at)) return {};
  object_layout layout{big, table_at, table.size(), std::vector<section_header>(count), names_index};
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t *raw = table.data() + i * kSectionHeaderSize;
    layout.sections[i] = {u32(raw),      u32(raw + 4),  u32(raw + 8),  u32(raw + 16),
                          u32(raw + 20), u32(raw + 24), u32(raw + 28), u32(raw + 36)};
  }
  return layout;
}

}  // namespace

// Ranges come in section order after the header and the table; they are neither sorted nor merged.
// When the section names cannot be read the plan is empty, since debugging sections could not be
// told from others.
std::vector<zem_byte_range> zem_elf32_prefetch_plan(const zem_prefetch_source &file) {
  const uint64_t file_size = file.file_size();
  const std::optional<object_layout> layout = read_layout(file);
  if (!layout) return {};
  const std::vector<section_header> &sections = layout->sections;
  const uint16_t count = static_cast<uint16_t>(sections.size());
  const section_header &names_section = sections[layout->names_index];
  if (names_section.offset > file_size || names_section.size > file_size - names_section.offset) return {};
  std::string names(names_section.size, '\0');
  if (!file.read(names.data(), names.size(), names_section.offset))
    return {};
  // A name offset past the name table counts as not debugging. c_str() ends in a null byte even
  // when the table's last string does not, so a name that starts inside the table cannot run past
  // the buffer.
  auto debugging = [&](const section_header &s) {
    return s.name < names.size() && is_debugging(std::string_view(names.c_str() + s.name));
  };

  std::vector<zem_byte_range> plan = {{0, kHeaderSize}, {layout->table_at, layout->table_size}};
  for (const section_header &s : sections) {
    // A NOBITS section has a size but no bytes in the file.
    if (s.type == ZEM_SHT_NOBITS || s.size == 0) continue;
    const bool relocations = s.type == ZEM_SHT_REL || s.type == ZEM_SHT_RELA;
    // The info field of a relocation section is the index of the section it applies to, so it is
    // bounded before the lookup.
    if (relocations && s.info < count && debugging(sections[s.info])) continue;
    // A .debug_info of 5000 bytes adds its first 64 bytes, a .text of 65536 bytes is added whole,
    // and one of 65537 bytes is left out.
    if (debugging(s))
      plan.push_back({s.offset, std::min<uint64_t>(s.size, kDebugHeadSize)});
    else if (s.size <= kMostSectionSize)
      plan.push_back({s.offset, s.size});
  }
  return plan;
}

const zem_elf32_checked_relocs::table *zem_elf32_checked_relocs::find(uint32_t offset, uint32_t size,
                                                                      uint32_t entry_size) const {
  // The binary search needs tables sorted by offset. The returned pointer refers into the vector
  // and lasts only until the vector changes.
  const auto at = std::lower_bound(tables.begin(), tables.end(), offset,
                                   [](const table &t, uint32_t o) { return t.offset < o; });
  if (at == tables.end() || at->offset != offset || at->size != size || at->entry_size != entry_size)
    return nullptr;
  return &*at;
}

namespace {

// The relocation tables of the sections that are not loaded, with the
// highest symbol index of each.
zem_elf32_checked_relocs check_unloaded_relocs(const zem_prefetch_source &file,
                                               const object_layout &layout) {
  const uint64_t file_size = file.file_size();
  const uint32_t rel_size = zem_elf32_class_layout.rel_size;
  const uint32_t rela_size = zem_elf32_class_layout.rela_size;
  zem_elf32_checked_relocs checked;
  checked.big_endian = layout.big;
  std::vector<uint8_t> external;
  std::vector<zem_elf_reloc_record> records;
  for (const section_header &s : layout.sections) {
    // Tables aimed at loaded sections are passed over. The entry size must be one of the two known
    // sizes before it is divided by below, and a table shorter than one entry is skipped, so count
    // is at least 1.
    if ((s.type != ZEM_SHT_REL && s.type != ZEM_SHT_RELA) || s.info >= layout.sections.size() ||
        (layout.sections[s.info].flags & ZEM_SHF_ALLOC) != 0 ||
        (s.entry_size != rel_size && s.entry_size != rela_size) || s.size < s.entry_size ||
        s.offset > file_size || s.size > file_size - s.offset)
      continue;
    external.resize(s.size);
    // A failed read drops this table alone; find then returns null for it.
    if (!file.read(external.data(), s.size, s.offset)) continue;
    // Rounds down: 100 bytes of 8-byte entries give 12 records, and the last 4 bytes are ignored.
    const uint32_t count = s.size / s.entry_size;
    records.resize(count);
    // The next table overwrites the converted records; only the highest symbol index outlives the
    // loop.
    const uint32_t highest = zem_elf32_swap_reloc_table_in_order(layout.big, external.data(),
                                                                 s.entry_size, count, records.data());
    checked.tables.push_back({s.offset, s.size, s.entry_size, highest});
  }
  // Sections need not lie in file order, and find searches by offset.
  std::sort(checked.tables.begin(), checked.tables.end(),
            [](const auto &a, const auto &b) { return a.offset < b.offset; });
  return checked;
}

// The names of the symbol table's globals hashed, when the table and its
// string table lie inside the file.
std::optional<zem_elf32_global_name_hashes> hash_global_names(const zem_prefetch_source &file,
                                                              const object_layout &layout) {
  const auto inside = [file_size = file.file_size()](const section_header &s) {
    return s.offset <= file_size && s.size <= file_size - s.offset;
  };
  // The first symbol table decides: once it is met, the loop ends with hashes or with nothing, and
  // no later table is tried.
  for (const section_header &s : layout.sections) {
    if (s.type != ZEM_SHT_SYMTAB) continue;
    if (s.link >= layout.sections.size()) return std::nullopt;
    const section_header &strings = layout.sections[s.link];
    if (strings.type != ZEM_SHT_STRTAB || !inside(s) || !inside(strings)) return std::nullopt;
    // In a symbol table the info field is the index of the first global symbol, so the local ones
    // before it can be passed over.
    return zem_elf32_global_name_hashes::read(file, layout.big, {s.offset, s.size}, s.info,
                                              {strings.offset, strings.size});
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<zem_prefetch_digest> zem_elf32_digest_object(const zem_prefetch_source &file) {
  const std::optional<object_layout> layout = read_layout(file);
  if (!layout) return nullptr;
  auto digest = std::make_unique<zem_elf32_object_digest>();
  digest->relocs = check_unloaded_relocs(file, *layout);
  digest->names = hash_global_names(file, *layout);
  // Either part alone is enough for a digest.
  if (digest->relocs.tables.empty() && !digest->names) return nullptr;
  return digest;
}

const zem_elf32_object_digest *zem_elf32_digest_of(const zem_file *file) {
  // The cast gives null both for no digest and for a digest of another type.
  return dynamic_cast<const zem_elf32_object_digest *>(zem_prefetched_digest(file));
}
