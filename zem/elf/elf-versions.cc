// Symbol versions: the version-definition and version-needed sections of an
// input read into linked records (every offset checked against the section
// before it is followed), and the version name of a symbol.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf.h"

namespace {

// Sizes of the records as stored in the file, matching the offsets used by the swap functions
// below. They differ from the sizes of the in-memory structures, which also hold pointers.
constexpr uint32_t kVerneedSize = 16;
constexpr uint32_t kVernauxSize = 16;
constexpr uint32_t kVerdefSize = 20;
constexpr uint32_t kVerdauxSize = 8;

// Reads a whole section into a heap buffer that the caller must free. The range is checked against
// the file first, so a corrupt size is refused before it can drive an allocation. A short read
// counts as failure.
uint8_t *read_section(zem_file *handle, const zem_elf_section_header &h) {
  if (!zem_range_in_file(handle, h.sh_offset, h.sh_size)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  auto *bytes = static_cast<uint8_t *>(zem_heap_alloc(h.sh_size));
  if (bytes == nullptr) return nullptr;
  if (zem_set_position(handle, h.sh_offset, SEEK_SET) != 0 ||
      zem_read_bytes(bytes, h.sh_size, handle) != h.sh_size) {
    free(bytes);
    return nullptr;
  }
  return bytes;
}

// True when a record of `size` bytes fits at `position + step` within the buffer.
bool step_fits(uint64_t position, uint64_t step, uint32_t size, uint32_t total) {
  // Written as a subtraction so that a huge step cannot wrap around. It needs `position` to be a
  // place where a record already fits, which the loaders ensure by checking every step before
  // taking it. With 64 bytes in total, 16-byte records and position 32, a step of 16 fits and 17
  // does not.
  return total >= size && step <= uint64_t{total - size} - position;
}

// `kBad` means malformed contents and leads to a message through `bad_entry`; `kFailed` means a
// read or allocation failed, and the tables are cleared without a message.
enum class Outcome { kOk, kBad, kFailed };

// Walks the chain of needed files and, for each, its chain of versions. The raw bytes are freed on
// every return after the read, while the records live in the handle's pool. `free_index` is raised
// to the highest version index seen, for use when a default definition is added.
Outcome load_verneeds(zem_file *handle, zem_elf_file_data *data, uint32_t *free_index) {
  const zem_elf_section_header &h = data->verneed_header;
  // The size test also guarantees that the first record, at position 0, can be read without a
  // further check.
  if (h.sh_info == 0 || h.sh_size < kVerneedSize) return Outcome::kBad;
  uint8_t *buffer = read_section(handle, h);
  if (buffer == nullptr) return Outcome::kFailed;
  auto done = [&](Outcome o) {
    free(buffer);
    return o;
  };
  // More records than the section can hold are never allocated.
  const uint32_t records = std::min<uint32_t>(h.sh_info, h.sh_size / kVerneedSize);
  auto *needs = static_cast<zem_elf_verneed *>(
      zem_pool_zalloc_array(handle, records, sizeof(zem_elf_verneed)));
  if (needs == nullptr) return done(Outcome::kFailed);
  data->verneeds = needs;
  const uint32_t total = h.sh_size;
  uint64_t position = 0;
  for (uint32_t i = 0; i < records; ++i) {
    zem_elf_verneed &n = needs[i];
    // The swap clears the whole record, so the owner, name and links have to be set after it.
    zem_elf_swap_verneed_in(handle, buffer + position, &n);
    n.owner = handle;
    // The section's `sh_link` names the string table that holds its file and version names.
    n.file_name = zem_elf_string_or_empty(handle, h.sh_link, n.vn_file);
    if (n.file_name == nullptr) return done(Outcome::kBad);
    if (n.vn_cnt != 0) {
      // The auxiliary count is bounded by what the section can hold.
      const uint32_t room = total / kVernauxSize;
      // A 64-byte section has room for 4 auxiliary records, so a claimed count of 1000 is cut to
      // 4.
      const uint32_t count = n.vn_cnt < room ? n.vn_cnt : room;
      n.aux = static_cast<zem_elf_vernaux *>(
          zem_pool_zalloc_array(handle, count, sizeof(zem_elf_vernaux)));
      if (n.aux == nullptr) return done(Outcome::kFailed);
      if (!step_fits(position, n.vn_aux, kVernauxSize, total)) return done(Outcome::kBad);
      // Offsets in these chains are relative to the record that holds them, not to the start of
      // the section.
      uint64_t aux_position = position + n.vn_aux;
      for (uint32_t j = 0; j < count; ++j) {
        zem_elf_vernaux &a = n.aux[j];
        zem_elf_swap_vernaux_in(handle, buffer + aux_position, &a);
        a.name = zem_elf_string_or_empty(handle, h.sh_link, a.vna_name);
        if (a.name == nullptr) return done(Outcome::kBad);
        if (a.vna_other > *free_index) *free_index = a.vna_other;
        if (a.vna_next == 0) {
          // The chain ended before the claimed count, so the count is lowered to the records
          // really read. Later searches loop up to `vn_cnt`.
          n.vn_cnt = static_cast<uint16_t>(j + 1);
          break;
        }
        // The last slot gets no link, since there is no element after it.
        if (j + 1 < count) a.next = &n.aux[j + 1];
        if (!step_fits(aux_position, a.vna_next, kVernauxSize, total)) return done(Outcome::kBad);
        aux_position += a.vna_next;
      }
      // A chain that never ended keeps only the records that were read.
      if (n.vn_cnt > count) n.vn_cnt = static_cast<uint16_t>(count);
    }
    // A zero offset ends the list even if the header promised more records.
    if (n.vn_next == 0) break;
    if (i + 1 < records) n.next = &needs[i + 1];
    if (!step_fits(position, n.vn_next, kVerneedSize, total)) return done(Outcome::kBad);
    position += n.vn_next;
  }
  return done(Outcome::kOk);
}

// Works in two passes, because definitions are stored by version index and not in file order. The
// first finds the highest index, which sizes the array; the second fills slot index - 1. With
// `make_default`, one extra slot is reserved at the end.
Outcome load_verdefs(zem_file *handle, zem_elf_file_data *data, bool make_default,
                     uint32_t *free_index) {
  const zem_elf_section_header &h = data->verdef_header;
  if (h.sh_info == 0 || h.sh_size < kVerdefSize) return Outcome::kBad;
  uint8_t *buffer = read_section(handle, h);
  if (buffer == nullptr) return Outcome::kFailed;
  auto done = [&](Outcome o) {
    free(buffer);
    return o;
  };
  const uint32_t total = h.sh_size;
  uint32_t max_index = 0;
  uint64_t position = 0;
  for (uint32_t i = 0; i < h.sh_info; ++i) {
    zem_elf_verdef d;
    zem_elf_swap_verdef_in(handle, buffer + position, &d);
    // The low 15 bits hold the index. Zero is rejected because it would select the slot before the
    // array.
    const uint32_t index = d.vd_ndx & 0x7fff;
    if (index == 0) return done(Outcome::kBad);
    if (index > max_index) max_index = index;
    if (d.vd_next == 0) break;
    if (!step_fits(position, d.vd_next, kVerdefSize, total)) return done(Outcome::kBad);
    position += d.vd_next;
  }
  if (make_default) {
    // The default version gets the first index above those used by both needs and definitions.
    // Highest need 5 and highest definition 3 give 6; 2 and 4 give 5. Both variables end up equal,
    // so the default's slot is the last one.
    if (*free_index > max_index)
      max_index = *free_index = *free_index + 1;
    else
      *free_index = max_index = max_index + 1;
  }
  auto *defs = static_cast<zem_elf_verdef *>(
      zem_pool_zalloc_array(handle, max_index, sizeof(zem_elf_verdef)));
  if (defs == nullptr) return done(Outcome::kFailed);
  data->verdefs = defs;
  // This is the highest index, not the number of records: definitions 1 and 4 give a count of 4.
  // The slots between stay zeroed, with a null name.
  data->verdef_count = max_index;

  position = 0;
  for (uint32_t i = 0; i < h.sh_info; ++i) {
    zem_elf_verdef d;
    zem_elf_swap_verdef_in(handle, buffer + position, &d);
    const uint32_t index = d.vd_ndx & 0x7fff;
    if (index == 0) return done(Outcome::kBad);
    zem_elf_verdef &def = defs[index - 1];
    // If two records carry the same index, the later one replaces the earlier.
    def = d;
    def.owner = handle;
    if (def.vd_cnt != 0) {
      const uint32_t room = total / kVerdauxSize;
      // Bounded by the section size as for needed versions: 80 bytes hold at most 10 of these
      // 8-byte records.
      const uint32_t count = def.vd_cnt < room ? def.vd_cnt : room;
      def.aux = static_cast<zem_elf_verdaux *>(
          zem_pool_zalloc_array(handle, count, sizeof(zem_elf_verdaux)));
      if (def.aux == nullptr) return done(Outcome::kFailed);
      if (!step_fits(position, def.vd_aux, kVerdauxSize, total)) return done(Outcome::kBad);
      uint64_t aux_position = position + def.vd_aux;
      for (uint32_t j = 0; j < count; ++j) {
        zem_elf_verdaux &a = def.aux[j];
        zem_elf_swap_verdaux_in(handle, buffer + aux_position, &a);
        a.name = zem_elf_string_or_empty(handle, h.sh_link, a.vda_name);
        if (a.name == nullptr) return done(Outcome::kBad);
        if (a.vda_next == 0) {
          def.vd_cnt = static_cast<uint16_t>(j + 1);
          break;
        }
        if (j + 1 < count) a.next = &def.aux[j + 1];
        if (!step_fits(aux_position, a.vda_next, kVerdauxSize, total)) return done(Outcome::kBad);
        aux_position += a.vda_next;
      }
      if (def.vd_cnt > count) def.vd_cnt = static_cast<uint16_t>(count);
      // The first auxiliary record names the version itself. A definition without auxiliary
      // records keeps a null name.
      def.name = def.aux[0].name;
    }
    if (d.vd_next == 0) break;
    if (index < max_index) def.next = &defs[index];
    if (!step_fits(position, d.vd_next, kVerdefSize, total)) return done(Outcome::kBad);
    position += d.vd_next;
  }
  return done(Outcome::kOk);
}

// Reports a malformed table and clears its pointer and count together, so that no later lookup
// walks half-read records. It returns false so that the caller can return its result directly.
bool bad_entry(zem_file *handle, zem_elf_file_data *data, bool needs) {
  if (needs) {
    _zem_emit_message(zem_translate("%B: .vok.version_r invalid entry"), handle);
    data->verneeds = nullptr;
    data->verneed_count = 0;
  } else {
    _zem_emit_message(zem_translate("%B: .vok.version_d invalid entry"), handle);
    data->verdefs = nullptr;
    data->verdef_count = 0;
  }
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return false;
}

}  // namespace

// Needs are loaded before definitions because the highest index found there helps to choose the
// default version's index. With `make_default`, a definition named after the file's `needed_name`
// is added, even if the file has no definitions of its own.
bool zem_elf_load_version_tables(zem_file *handle, bool make_default) {
  zem_elf_file_data *data = zem_elf_data(handle);
  uint32_t free_index = 0;
  if (data->verneed_index != 0) {
    const Outcome o = load_verneeds(handle, data, &free_index);
    if (o == Outcome::kBad) return bad_entry(handle, data, true);
    if (o == Outcome::kFailed) {
      data->verneeds = nullptr;
      data->verneed_count = 0;
      return false;
    }
  }
  if (data->verdef_index != 0) {
    const Outcome o = load_verdefs(handle, data, make_default, &free_index);
    if (o == Outcome::kBad) return bad_entry(handle, data, false);
    if (o == Outcome::kFailed) {
      data->verdefs = nullptr;
      data->verdef_count = 0;
      return false;
    }
  } else if (make_default) {
    // With no definition section the default takes index 3 or higher: a highest need of 2 gives 3,
    // and 5 gives 6. The slots before it stay zeroed.
    free_index = free_index < 3 ? 3 : free_index + 1;
    data->verdefs = static_cast<zem_elf_verdef *>(
        zem_pool_zalloc_array(handle, free_index, sizeof(zem_elf_verdef)));
    if (data->verdefs == nullptr) return false;
    data->verdef_count = free_index;
  }
  if (make_default) {
    // On both paths `free_index` now equals `verdef_count`, so this is the last slot.
    zem_elf_verdef &def = data->verdefs[free_index - 1];
    def.vd_version = 1;
    def.vd_flags = 0;
    def.vd_ndx = static_cast<uint16_t>(free_index);
    def.vd_cnt = 1;
    def.owner = handle;
    def.name = data->needed_name;
    def.next = nullptr;
    def.aux = static_cast<zem_elf_verdaux *>(zem_pool_zalloc(handle, sizeof(zem_elf_verdaux)));
    // The name is tested here too, so a file without a `needed_name` cannot get a default version
    // and the call fails.
    if (def.name == nullptr || def.aux == nullptr) {
      data->verdefs = nullptr;
      data->verdef_count = 0;
      return false;
    }
    def.aux->name = def.name;
  }
  return true;
}

// Null means the file has no version information, and `hidden` is then left unset. An empty string
// means that the symbol has no version name to show.
const char *zem_elf_symbol_version_text(zem_file *handle, zem_symbol_record *symbol, bool,
                                        bool *hidden) {
  zem_elf_file_data *data = zem_elf_data(handle);
  if (data == nullptr || data->versym_index == 0 ||
      (data->verdef_index == 0 && data->verneed_index == 0))
    return nullptr;
  const auto *elf = reinterpret_cast<const zem_elf_symbol *>(symbol);
  // The top bit marks a hidden version and the other 15 bits are the index: 0x8003 is version 3,
  // hidden.
  if (hidden != nullptr) *hidden = (elf->version & 0x8000) != 0;
  const uint32_t v = elf->version & 0x7fff;
  // Indices 0 and 1 are reserved in ELF for local and unversioned global symbols, so no table is
  // searched for them.
  if (v == 0) return "";
  if (v == 1) return "Base";
  if (v <= data->verdef_count && data->verdefs != nullptr) {
    // Definitions are stored at index - 1, so no search is needed.
    const char *name = data->verdefs[v - 1].name;
    return name != nullptr ? name : "";
  }
  // Needed versions are not ordered by index, so all of them are searched. The scan does not stop
  // at a match, and the last one found is returned.
  const char *found = "";
  for (const zem_elf_verneed *n = data->verneeds; n != nullptr; n = n->next)
    for (uint32_t j = 0; j < n->vn_cnt && n->aux != nullptr; ++j)
      if (n->aux[j].vna_other == v && n->aux[j].name != nullptr) found = n->aux[j].name;
  return found;
}

// Needs 20 readable bytes at `external`, which the loaders check beforehand. Clearing the record
// first also resets the name, owner and link fields that the file does not hold.
void zem_elf_swap_verdef_in(zem_file *handle, const void *external, zem_elf_verdef *d) {
  const zem_target_record *t = handle->target;
  const auto *p = static_cast<const uint8_t *>(external);
  *d = zem_elf_verdef{};
  d->vd_version = t->read_header_u16(p);
  d->vd_flags = t->read_header_u16(p + 2);
  d->vd_ndx = t->read_header_u16(p + 4);
  d->vd_cnt = t->read_header_u16(p + 6);
  d->vd_hash = t->read_header_u32(p + 8);
  d->vd_aux = t->read_header_u32(p + 12);
  d->vd_next = t->read_header_u32(p + 16);
}

// Writes the fields at the same offsets as the reader above; the two must stay in step. Pointers
// such as `name` and `aux` are not written, so the offsets must already be set in the record.
void zem_elf_swap_verdef_out(zem_file *handle, const zem_elf_verdef *d, void *external) {
  const zem_target_record *t = handle->target;
  auto *p = static_cast<uint8_t *>(external);
  t->write_header_16(d->vd_version, p);
  t->write_header_16(d->vd_flags, p + 2);
  t->write_header_16(d->vd_ndx, p + 4);
  t->write_header_16(d->vd_cnt, p + 6);
  t->write_header_32(d->vd_hash, p + 8);
  t->write_header_32(d->vd_aux, p + 12);
  t->write_header_32(d->vd_next, p + 16);
}

// The name is only a string table offset at this point; the loader turns it into text afterwards.
void zem_elf_swap_verdaux_in(zem_file *handle, const void *external, zem_elf_verdaux *a) {
  const zem_target_record *t = handle->target;
  const auto *p = static_cast<const uint8_t *>(external);
  *a = zem_elf_verdaux{};
  a->vda_name = t->read_header_u32(p);
  a->vda_next = t->read_header_u32(p + 4);
}

void zem_elf_swap_verdaux_out(zem_file *handle, const zem_elf_verdaux *a, void *external) {
  const zem_target_record *t = handle->target;
  auto *p = static_cast<uint8_t *>(external);
  t->write_header_32(a->vda_name, p);
  t->write_header_32(a->vda_next, p + 4);
}

// Unlike a definition, this record has no flags or index of its own. The version indices are in
// its auxiliary records.
void zem_elf_swap_verneed_in(zem_file *handle, const void *external, zem_elf_verneed *n) {
  const zem_target_record *t = handle->target;
  const auto *p = static_cast<const uint8_t *>(external);
  *n = zem_elf_verneed{};
  n->vn_version = t->read_header_u16(p);
  n->vn_cnt = t->read_header_u16(p + 2);
  n->vn_file = t->read_header_u32(p + 4);
  n->vn_aux = t->read_header_u32(p + 8);
  n->vn_next = t->read_header_u32(p + 12);
}

void zem_elf_swap_verneed_out(zem_file *handle, const zem_elf_verneed *n, void *external) {
  const zem_target_record *t = handle->target;
  auto *p = static_cast<uint8_t *>(external);
  t->write_header_16(n->vn_version, p);
  t->write_header_16(n->vn_cnt, p + 2);
  t->write_header_32(n->vn_file, p + 4);
  t->write_header_32(n->vn_aux, p + 8);
  t->write_header_32(n->vn_next, p + 12);
}

// `vna_other` is the version index that symbols refer to, and the one matched in
// `zem_elf_symbol_version_text`.
void zem_elf_swap_vernaux_in(zem_file *handle, const void *external, zem_elf_vernaux *a) {
  const zem_target_record *t = handle->target;
  const auto *p = static_cast<const uint8_t *>(external);
  *a = zem_elf_vernaux{};
  a->vna_hash = t->read_header_u32(p);
  a->vna_flags = t->read_header_u16(p + 4);
  a->vna_other = t->read_header_u16(p + 6);
  a->vna_name = t->read_header_u32(p + 8);
  a->vna_next = t->read_header_u32(p + 12);
}

// Takes 16 bytes at `external`, with the two 16-bit fields between the hash and the name offset.
void zem_elf_swap_vernaux_out(zem_file *handle, const zem_elf_vernaux *a, void *external) {
  const zem_target_record *t = handle->target;
  auto *p = static_cast<uint8_t *>(external);
  t->write_header_32(a->vna_hash, p);
  t->write_header_16(a->vna_flags, p + 4);
  t->write_header_16(a->vna_other, p + 6);
  t->write_header_32(a->vna_name, p + 8);
  t->write_header_32(a->vna_next, p + 12);
}

void zem_elf_swap_versym_in(zem_file *handle, const void *external, uint16_t *out) {
  *out = handle->target->read_header_u16(external);
}

void zem_elf_swap_versym_out(zem_file *handle, uint16_t in, void *external) {
  // One 16-bit entry per symbol, written whole, so the hidden bit must already be part of `in`.
  handle->target->write_header_16(in, external);
}
