/*
 * Reads the global part of a symbol table and the whole string table straight from the file, and
 * pairs each global's name offset with the hash of its name. The places of both tables and the
 * first global's index are kept beside the hashes as their identity. Both lookups compare the
 * caller's section headers with that identity before giving anything out, and a mismatch yields
 * null or no value.
 */
#include "zem/elf/elf-name-hashes-ahead.h"

#include <memory>

#include "zem/core/endian.h"
#include "zem/core/hash.h"

std::optional<zem_elf32_global_name_hashes> zem_elf32_global_name_hashes::read(
    const zem_prefetch_source &file, bool big, zem_elf32_table_place symbols, uint32_t first_global,
    zem_elf32_table_place strings) {
  const uint32_t symbol_size = zem_elf32_class_layout.sym_size;
  const uint32_t count = symbols.size / symbol_size;
  // This also refuses an empty symbol table, and it keeps the subtraction and the products below
  // from wrapping.
  if (first_global >= count || strings.size == 0) return std::nullopt;
  const uint32_t globals_at = first_global * symbol_size;
  const uint32_t globals_size = (count - first_global) * symbol_size;
  const auto entries = std::make_unique_for_overwrite<uint8_t[]>(globals_size);
  // Widening before the addition keeps a size of 0xffffffff from wrapping to zero.
  const auto text = std::make_unique_for_overwrite<uint8_t[]>(uint64_t{strings.size} + 1);
  if (!file.read(entries.get(), globals_size, uint64_t{symbols.offset} + globals_at) ||
      !file.read(text.get(), strings.size, strings.offset))
    return std::nullopt;
  text[strings.size] = 0;

  zem_elf32_global_name_hashes out;
  out.symbols_ = symbols;
  out.strings_ = strings;
  out.first_global_ = first_global;
  out.names_.resize(count - first_global);
  for (uint32_t i = 0; i < count - first_global; ++i) {
    const uint8_t *entry = entries.get() + i * symbol_size;
    const uint32_t name = big ? zem_get_be32(entry) : zem_get_le32(entry);
    out.names_[i] = {name < strings.size
                         ? zem_hash_string(reinterpret_cast<const char *>(text.get()) + name)
                         : 0,
                     name};
  }
  return out;
}

const zem_elf32_hashed_name *zem_elf32_global_name_hashes::matching(
    const zem_elf_section_header &symbols, uint32_t first_global,
    const zem_elf_section_header &strings) const {
  const bool same = symbols.sh_offset == symbols_.offset && symbols.sh_size == symbols_.size &&
                    first_global == first_global_ && strings.sh_offset == strings_.offset &&
                    strings.sh_size == strings_.size;
  return same ? names_.data() : nullptr;
}

std::optional<uint32_t> zem_elf32_global_name_hashes::name_hash(
    const zem_elf_section_header &strings, uint32_t symbol, const char *name) const {
  // The lower bound is tested before the subtraction, which would wrap for a local symbol.
  if (strings.sh_offset != strings_.offset || strings.sh_size != strings_.size ||
      strings.contents == nullptr || symbol < first_global_ ||
      symbol - first_global_ >= names_.size())
    return std::nullopt;
  const zem_elf32_hashed_name &known = names_[symbol - first_global_];
  // Pointers are compared, not text: an equal name stored elsewhere gets no hash.
  if (known.offset >= strings.sh_size ||
      name != reinterpret_cast<const char *>(strings.contents) + known.offset)
    return std::nullopt;
  return known.hash;
}
