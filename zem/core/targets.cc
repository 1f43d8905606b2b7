// Finding format records: by name, by configuration triplet, "default" or
// the environment; the default target; the list of names.
#include <cstdlib>
#include <cstring>

#include "support/filenames.h"
#include "zem/core/archures.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/target.h"

// Chooses format records from the registry, which starts out zeroed and must be filled before any
// lookup here. zem_resolve_target settles which name applies and records the choice in the handle;
// zem_lookup_target then tries exact record names before configuration patterns. A default chosen
// by zem_select_default_target is shared state that affects later resolutions. The slot functions
// at the end pick a record's operation by file kind.
zem_target_registry zem_targets = {};

namespace {

// Null until zem_select_default_target stores a choice; until then the first list entry serves as
// default.
const zem_target_record *default_target = nullptr;

// Indexed by zem_flavour, so the order must follow that enumeration exactly.
constexpr const char *kFlavourNames[] = {
    "unknown file format", "a.out", "COFF", "ECOFF",    "XCOFF",   "ELF",  "IEEE", "NLM",
    "Oasys",               "Tekhex", "Srec", "Verilog", "Ihex",    "SOM",  "OS9K", "Versados",
    "MSDOS",               "Ovax",  "Evax", "mmo",      "MACH_O",  "PEF",  "PEF_XLIB", "SYM",
};

// The first matching pattern decides, even if its row has no record: the scan then moves down to
// the next row that has one. If rows 2 and 3 have none and row 4 does, a match on row 2 returns
// row 4's record. Null means no match or no record further down.
const zem_target_record *from_config_name(const char *name) {
  const zem_target_config_name *rows = zem_targets.config_names;
  const size_t count = zem_targets.config_name_count;
  for (size_t i = 0; i < count; ++i) {
    if (wildcard_match(rows[i].pattern, name, 0) != 0) continue;
    while (i < count && rows[i].record == nullptr) ++i;
    return i < count ? rows[i].record : nullptr;
  }
  return nullptr;
}

// True when `name` occurs in `printable` as a whole word at its end: at the
// start of the printable name or right after a ':'.
bool ends_with_word(const char *printable, const char *name, size_t length) {
  const size_t total = strlen(printable);
  // The length test must come first, or total - length would wrap around. For "i386:x86-64" (11
  // characters) and "x86-64" (6), the character checked next is at index 4, the ':'.
  if (length > total || strncmp(printable + total - length, name, length) != 0) return false;
  return length == total || printable[total - length - 1] == ':';
}

}  // namespace

const zem_target_record *zem_default_target() {
  return default_target != nullptr ? default_target : zem_targets.list[0];
}

const zem_target_record *zem_lookup_target(const char *name) {
  for (unsigned i = 0; zem_targets.list[i] != nullptr; ++i)
    if (strcmp(zem_targets.list[i]->name, name) == 0) return zem_targets.list[i];
  if (const zem_target_record *record = from_config_name(name)) return record;
  zem_set_error(ZEM_ERR_INVALID_TARGET);
  return nullptr;
}

// A null name falls back to the environment variable; if that is unset too, or the name is
// "default", the default target is used and target_defaulted is set to 1. A failed lookup leaves
// the handle's target as it was, but target_defaulted is already 0.
const zem_target_record *zem_resolve_target(const char *name, zem_file *handle) {
  if (name == nullptr) name = getenv("VOKTARGET");
  if (name != nullptr && strcmp(name, "default") != 0) {
    if (handle != nullptr) handle->target_defaulted = 0;
    const zem_target_record *record = zem_lookup_target(name);
    if (record != nullptr && handle != nullptr) handle->target = record;
    return record;
  }
  const zem_target_record *record = zem_default_target();
  if (handle != nullptr) {
    handle->target = record;
    handle->target_defaulted = 1;
  }
  return record;
}

// An unknown name returns false and keeps the previous default.
bool zem_select_default_target(const char *name) {
  if (strcmp(zem_default_target()->name, name) == 0) return true;
  const zem_target_record *record = zem_lookup_target(name);
  if (record == nullptr) return false;
  default_target = record;
  return true;
}

const char **zem_list_target_names() {
  unsigned count = 0;
  while (zem_targets.list[count] != nullptr) ++count;
  // One extra slot holds the closing null. The caller frees the array but not the names, which
  // belong to the records.
  auto **names = static_cast<const char **>(zem_heap_alloc_array(count + 1, sizeof(char *)));
  if (names == nullptr) return nullptr;
  unsigned out = 0;
  // The first record may appear again at its normal place in the list, so later repeats of it are
  // skipped: A, B, A yields A, B.
  for (unsigned i = 0; i < count; ++i)
    if (i == 0 || zem_targets.list[i] != zem_targets.list[0]) names[out++] = zem_targets.list[i]->name;
  names[out] = nullptr;
  return names;
}

const zem_target_record *zem_find_first_target(bool (*predicate)(const zem_target_record *,
                                                                 void *),
                                               void *data) {
  for (unsigned i = 0; zem_targets.list[i] != nullptr; ++i)
    if (predicate(zem_targets.list[i], data)) return zem_targets.list[i];
  return nullptr;
}

// Resolving also stores the target in a non-null handle. Each output pointer may be null, and none
// is written when no target is found.
const zem_target_record *zem_find_target_traits(const char *name, zem_file *handle,
                                                bool *is_big_endian, char *leading_char,
                                                const char **arch_name) {
  const zem_target_record *record = zem_resolve_target(name, handle);
  if (record == nullptr) return nullptr;
  if (is_big_endian != nullptr) *is_big_endian = record->data_byte_order == ZEM_ENDIAN_BIG;
  if (leading_char != nullptr) *leading_char = record->symbol_leading_char;
  if (arch_name != nullptr) {
    *arch_name = nullptr;
    const char *part = strchr(record->name, '-');
    if (part != nullptr) {
      ++part;
      const char **printable = zem_list_arch_names();
      // Tries the text after the first '-', then drops one trailing '-' part per round until an
      // architecture name matches. For "pe-arm-little" that is "arm-little" (length 10), then
      // "arm" (length 3). Only the length shrinks; the text is not copied.
      for (size_t length = strlen(part); printable != nullptr && *arch_name == nullptr;) {
        for (const char **p = printable; *p != nullptr; ++p)
          if (ends_with_word(*p, part, length)) {
            *arch_name = *p;
            break;
          }
        const char *cut = static_cast<const char *>(memrchr(part, '-', length));
        if (*arch_name != nullptr || cut == nullptr) break;
        length = static_cast<size_t>(cut - part);
      }
      // Frees just the array; *arch_name still points at one of its strings.
      free(printable);
    }
  }
  return record;
}

const char *zem_flavour_name(int flavour) {
  // Guards the table index, since the parameter is a plain int and not a zem_flavour.
  if (flavour < 0 || flavour > ZEM_FLAVOUR_SYM) ZEM_ABORT("zem/targets", "zem_flavour_name");
  return kFlavourNames[flavour];
}

// A kind other than object, archive or core gets the slot for unknown files, so no kind value is
// rejected.
zem_identify_fn zem_identify_slot(const zem_target_record *target, unsigned kind) {
  switch (kind) {
    case ZEM_KIND_OBJECT: return target->identify_object;
    case ZEM_KIND_ARCHIVE: return target->identify_archive;
    case ZEM_KIND_CORE: return target->identify_core;
    default: return target->identify_unknown;
  }
}

zem_kind_fn zem_prepare_slot(const zem_target_record *target, unsigned kind) {
  switch (kind) {
    case ZEM_KIND_OBJECT: return target->prepare_object;
    case ZEM_KIND_ARCHIVE: return target->prepare_archive;
    case ZEM_KIND_CORE: return target->prepare_core;
    default: return target->prepare_unknown;
  }
}

zem_kind_fn zem_emit_slot(const zem_target_record *target, unsigned kind) {
  switch (kind) {
    case ZEM_KIND_OBJECT: return target->emit_object;
    case ZEM_KIND_ARCHIVE: return target->emit_archive;
    case ZEM_KIND_CORE: return target->emit_core;
    default: return target->emit_unknown;
  }
}
