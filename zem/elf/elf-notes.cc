// Walking ELF notes: build identifiers and probe descriptions of objects,
// the owner table that sends the notes of core files to their handlers,
// and the pseudo-sections those handlers make.
#include "zem/elf/elf-notes.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "zem/core/errors.h"
#include "zem/core/section.h"
#include "zem/core/target.h"

namespace {

// Works in 64 bits so that adding 32-bit lengths from a note header to an offset does not wrap.
constexpr uint64_t align4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

bool name_is(const zem_elf_note &note, std::string_view text) {
  // The length is compared first, so memcmp stays within the note's name. The text must be a
  // literal, since its closing NUL is compared too.
  return note.namesz == text.size() + 1 && memcmp(note.name, text.data(), text.size() + 1) == 0;
}

// Types other than 3 and unknown owners are passed over with true. A false result ends the whole
// walk, which an empty build identifier also causes.
bool object_note(zem_file *handle, zem_elf_note *note) {
  if (note->type != 3) return true;
  if (name_is(*note, "VOK")) {
    if (note->descsz == 0) return false;
    auto *id = static_cast<zem_build_id *>(zem_pool_alloc(handle, sizeof(zem_build_id) + note->descsz));
    if (id == nullptr) return false;
    id->length = note->descsz;
    memcpy(id->data, note->desc, note->descsz);
    handle->build_id = id;  // a later note replaces an earlier one
    return true;
  }
  if (name_is(*note, "stapsdt")) {
    auto *sdt = static_cast<zem_elf_sdt_note *>(
        zem_pool_alloc(handle, sizeof(zem_elf_sdt_note) + note->descsz));
    if (sdt == nullptr) return false;
    zem_elf_file_data *data = zem_elf_data(handle);
    // Each note is pushed at the head, so the list runs in the reverse of file order.
    sdt->next = data->stapsdt_notes;
    sdt->size = note->descsz;
    if (note->descsz != 0) memcpy(sdt->data, note->desc, note->descsz);
    data->stapsdt_notes = sdt;
  }
  return true;
}

struct CoreOwner {
  std::string_view prefix;
  bool (*handler)(zem_file *, zem_elf_note *);
};

// Searched from the last row: the empty prefix matches every note.
constexpr CoreOwner kCoreOwners[] = {
    {"", _zem_elf_generic_core_note},
    {"FreeBSD", _zem_elf_freebsd_core_note},
    {"NetBSD-CORE", _zem_elf_netbsd_core_note},
    {"OpenBSD", _zem_elf_openbsd_core_note},
    {"QNX", _zem_elf_qnx_core_note},
    {"SPU/", zem_elf_section_from_spu_note},
};

// Owners match by prefix here, not by whole name: "NetBSD-CORE@7" goes to the NetBSD handler,
// while "CORE" falls through to the generic row. The length test keeps memcmp within the note's
// name.
bool core_note(zem_file *handle, zem_elf_note *note) {
  for (size_t i = std::size(kCoreOwners); i-- > 0;) {
    const CoreOwner &owner = kCoreOwners[i];
    if (note->namesz >= owner.prefix.size() &&
        memcmp(note->name, owner.prefix.data(), owner.prefix.size()) == 0)
      return owner.handler(handle, note);
  }
  return true;
}

}  // namespace

bool zem_elf_parse_notes(zem_file *handle, const uint8_t *buffer, uint64_t size,
                         uint64_t position) {
  const zem_target_record *t = handle->target;
  uint64_t at = 0;
  while (at < size) {
    if (size - at < 12) return false;
    const uint8_t *p = buffer + at;
    zem_elf_note note{};
    note.namesz = t->read_header_u32(p);
    note.descsz = t->read_header_u32(p + 4);
    note.type = t->read_header_u32(p + 8);
    // Bounds are checked by subtracting from what remains rather than by adding to the offset, so
    // a huge length cannot wrap past the test.
    if (note.namesz > size - at - 12) return false;
    note.name = reinterpret_cast<const char *>(p + 12);
    // Padding is counted from the start of the buffer. For a first note with a 4-byte name and a
    // 20-byte descriptor, the descriptor starts at 16 and the next note at 36.
    const uint64_t desc_at = align4(at + 12 + note.namesz);
    if (note.descsz != 0 && (desc_at >= size || note.descsz > size - desc_at)) return false;
    // An empty descriptor may have its padded start beyond a buffer that ends right after the
    // name; the pointer is then held at the buffer's end.
    note.desc = buffer + (desc_at < size ? desc_at : size);
    note.desc_position = static_cast<uint32_t>(position + desc_at);
    bool ok = true;
    switch (handle->kind) {
      case ZEM_KIND_OBJECT: ok = object_note(handle, &note); break;
      case ZEM_KIND_CORE: ok = core_note(handle, &note); break;
      default: return true;
    }
    if (!ok) return false;
    // This may step past the end when the last padding is absent, which simply ends the loop.
    at = align4(desc_at + note.descsz);
  }
  return true;
}

zem_section_record *_zem_elf_core_section(zem_file *handle, const char *name, uint32_t size,
                                          uint64_t position, unsigned alignment_power) {
  // The name is copied into the pool because a caller may pass a local array, as
  // zem_elf_make_core_pseudosection does.
  const size_t length = strlen(name) + 1;
  auto *copy = static_cast<char *>(zem_pool_alloc(handle, length));
  if (copy == nullptr) return nullptr;
  memcpy(copy, name, length);
  zem_section_record *s = zem_add_duplicate_section_with_flags(handle, copy, ZEM_SEC_HAS_CONTENTS);
  if (s == nullptr) return nullptr;
  s->size = size;
  s->file_position = static_cast<int64_t>(position);
  s->alignment_power = alignment_power;
  return s;
}

bool zem_elf_make_core_pseudosection(zem_file *handle, const char *name, uint32_t size,
                                     uint64_t position) {
  const zem_elf_core_data *core = zem_elf_data(handle)->core;
  char threaded[128];
  // The thread id is preferred and the process id stands in when it is zero: ".reg" with lwpid 42
  // becomes ".reg/42". The handle's core data must already exist.
  snprintf(threaded, sizeof threaded, "%s/%d", name, core->lwpid != 0 ? core->lwpid : core->pid);
  zem_section_record *first = _zem_elf_core_section(handle, threaded, size, position, 2);
  if (first == nullptr) return false;
  // Only the first call for a name makes the plain section, so it keeps describing that first
  // thread; later threads add just their numbered one.
  if (zem_find_section(handle, name) != nullptr) return true;
  return _zem_elf_core_section(handle, name, size, position, first->alignment_power) != nullptr;
}

bool _zem_elf_note_pseudosection(zem_file *handle, const char *name, zem_elf_note *note) {
  return zem_elf_make_core_pseudosection(handle, name, note->descsz, note->desc_position);
}

char *zem_elf_copy_core_string(zem_file *handle, const uint8_t *bytes, uint32_t max_length) {
  const void *nul = memchr(bytes, 0, max_length);
  // Without a NUL in range, all max_length bytes are taken; the extra byte allocated below holds
  // the terminator.
  const size_t length = nul != nullptr ? static_cast<const uint8_t *>(nul) - bytes : max_length;
  auto *copy = static_cast<char *>(zem_pool_alloc(handle, length + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

bool zem_elf_section_from_spu_note(zem_file *handle, zem_elf_note *note) {
  // An empty name has to leave here, since the index of its last byte below would wrap.
  if (note->namesz == 0) return true;
  auto *name = static_cast<char *>(zem_pool_alloc(handle, note->namesz));
  if (name == nullptr) return false;
  memcpy(name, note->name, note->namesz);
  // The note's whole name becomes the section name. Its last byte is overwritten, which changes
  // nothing when it is already the NUL.
  name[note->namesz - 1] = '\0';
  zem_section_record *s = zem_add_duplicate_section_with_flags(handle, name, ZEM_SEC_HAS_CONTENTS);
  if (s == nullptr) return false;
  s->size = note->descsz;
  s->file_position = note->desc_position;
  s->alignment_power = 1;
  return true;
}
