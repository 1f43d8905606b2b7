// Special section names: the generic table of names that imply an ELF type
// and flags, and the lookup by name.
#include "zem/elf/elf-known-sections.h"

#include <cstring>

#include "zem/core/section.h"
#include "zem/elf/elf.h"

namespace {

// Maps a section name to the ELF type and flags it implies. Tables are walked front to back up to
// a row with a null prefix and the first match wins, so row order settles overlapping names. The
// lookup for a section tries the rows supplied by the target's hooks, then the generic ones, and
// one matching routine serves both, so the suffix codes mean the same in either.
constexpr uint32_t W = ZEM_SHF_WRITE;
constexpr uint32_t A = ZEM_SHF_ALLOC;
constexpr uint32_t X = ZEM_SHF_EXECINSTR;

// Measures the prefix at compile time, so the length can't drift from the text. A row whose text
// also carries a suffix is written out by hand instead: `.stabstr` needs 5 and 3, where this would
// count 8.
constexpr zem_elf_special_section_row row(const char *text, int suffix, uint32_t type,
                                          uint32_t flags) {
  int length = 0;
  while (text[length] != '\0') ++length;
  return {text, length, suffix, type, flags};
}

// In list order; rows sharing a second character keep their relative order,
// which is all the lookup depends on (".note.VOK-stack" before ".note",
// ".rela" before ".rel").
constexpr zem_elf_special_section_row kGenericRows[] = {
    row(".bss", -2, ZEM_SHT_NOBITS, W | A),
    row(".comment", 0, ZEM_SHT_PROGBITS, 0),
    row(".data", -2, ZEM_SHT_PROGBITS, W | A),
    row(".data1", 0, ZEM_SHT_PROGBITS, W | A),
    row(".debug", 0, ZEM_SHT_PROGBITS, 0),
    row(".debug_line", 0, ZEM_SHT_PROGBITS, 0),
    row(".debug_info", 0, ZEM_SHT_PROGBITS, 0),
    row(".debug_abbrev", 0, ZEM_SHT_PROGBITS, 0),
    row(".debug_aranges", 0, ZEM_SHT_PROGBITS, 0),
    row(".dynamic", 0, ZEM_SHT_DYNAMIC, A),
    row(".dynstr", 0, ZEM_SHT_STRTAB, A),
    row(".dynsym", 0, ZEM_SHT_DYNSYM, A),
    row(".fini", 0, ZEM_SHT_PROGBITS, A | X),
    row(".fini_array", 0, ZEM_SHT_FINI_ARRAY, W | A),
    row(".got", 0, ZEM_SHT_PROGBITS, W | A),
    row(".hash", 0, ZEM_SHT_HASH, A),
    row(".init", 0, ZEM_SHT_PROGBITS, A | X),
    row(".init_array", 0, ZEM_SHT_INIT_ARRAY, W | A),
    row(".interp", 0, ZEM_SHT_PROGBITS, 0),
    row(".line", 0, ZEM_SHT_PROGBITS, 0),
    row(".note.VOK-stack", 0, ZEM_SHT_PROGBITS, 0),
    row(".note", -1, ZEM_SHT_NOTE, 0),
    row(".preinit_array", 0, ZEM_SHT_PREINIT_ARRAY, W | A),
    row(".plt", 0, ZEM_SHT_PROGBITS, A | X),
    row(".rodata", -2, ZEM_SHT_PROGBITS, A),
    row(".rodata1", 0, ZEM_SHT_PROGBITS, A),
    row(".rela", -1, ZEM_SHT_RELA, 0),
    row(".rel", -1, ZEM_SHT_REL, 0),
    row(".shstrtab", 0, ZEM_SHT_STRTAB, 0),
    row(".strtab", 0, ZEM_SHT_STRTAB, 0),
    row(".symtab", 0, ZEM_SHT_SYMTAB, 0),
    {".stabstr", 5, 3, ZEM_SHT_STRTAB, 0},
    row(".text", -2, ZEM_SHT_PROGBITS, A | X),
    row(".tbss", -2, ZEM_SHT_NOBITS, W | A | ZEM_SHF_TLS),
    row(".tdata", -2, ZEM_SHT_PROGBITS, W | A | ZEM_SHF_TLS),
    row(".vok.linkonce.b", -2, ZEM_SHT_NOBITS, W | A),
    row(".vok.lto_", -1, ZEM_SHT_PROGBITS, ZEM_SHF_EXCLUDE),
    row(".vok.version", 0, ZEM_SHT_VERSYM, 0),
    row(".vok.version_d", 0, ZEM_SHT_VERDEF, 0),
    row(".vok.version_r", 0, ZEM_SHT_VERNEED, 0),
    row(".vok.liblist", 0, ZEM_SHT_VOK_LIBLIST, A),
    row(".vok.conflict", 0, ZEM_SHT_RELA, A),
    row(".vok.hash", 0, ZEM_SHT_VOK_HASH, A),
    row(".zdebug_line", 0, ZEM_SHT_PROGBITS, 0),
    row(".zdebug_info", 0, ZEM_SHT_PROGBITS, 0),
    row(".zdebug_abbrev", 0, ZEM_SHT_PROGBITS, 0),
    row(".zdebug_aranges", 0, ZEM_SHT_PROGBITS, 0),
    {nullptr, 0, 0, 0, 0},
};

bool row_matches(const char *name, size_t name_length, const zem_elf_special_section_row &r,
                 bool uses_rela) {
  const size_t prefix = static_cast<size_t>(r.prefix_length);
  if (name_length < prefix || strncmp(name, r.prefix, prefix) != 0) return false;
  // The ending must fit behind the prefix without overlapping it: `.stab.indexstr` passes with 5 +
  // 3, while `.stabtr` has 7 characters and is too short.
  if (r.suffix_length > 0) {
    const size_t suffix = static_cast<size_t>(r.suffix_length);
    return name_length >= prefix + suffix &&
           memcmp(name + name_length - suffix, r.prefix + prefix, suffix) == 0;
  }
  // The length check above guarantees that this reads at worst the terminating null.
  const char next = name[prefix];
  if (next == '\0') return true;
  if (r.suffix_length == 0) return false;
  if (next == '.') return true;
  // `.data1` is refused here by the `.data` row and so reaches its own row further on; `.data.x`
  // has passed on the dot.
  if (r.suffix_length == -2) return false;
  // With RELA in use, `.relx` does not match `.rel`, though `.rel.x` already has.
  return !(uses_rela && r.type == ZEM_SHT_REL);
}

}  // namespace

const zem_elf_special_section_row *zem_elf_scan_special_sections(
    const char *name, const zem_elf_special_section_row *table, bool uses_rela) {
  const size_t length = strlen(name);
  for (const zem_elf_special_section_row *r = table; r->prefix != nullptr; ++r)
    if (row_matches(name, length, *r, uses_rela)) return r;
  return nullptr;
}

const zem_elf_special_section_row *zem_elf_find_special_section(zem_file *handle,
                                                                zem_section_record *section) {
  const char *name = section->name;
  if (name == nullptr) return nullptr;
  const bool uses_rela = section->use_rela != 0;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  // A target's row overrides a generic one for the same name, because the search ends here on a
  // match.
  if (hooks->special_sections != nullptr) {
    if (const zem_elf_special_section_row *r =
            zem_elf_scan_special_sections(name, hooks->special_sections, uses_rela))
      return r;
  }
  // The generic prefixes have second characters from `b` to `z`, so other names skip the walk.
  // Testing the dot first also keeps `name[1]` from being read past the end of an empty name.
  if (name[0] != '.' || name[1] < 'b' || name[1] > 'z') return nullptr;
  const size_t length = strlen(name);
  for (const zem_elf_special_section_row *r = kGenericRows; r->prefix != nullptr; ++r)
    if (r->prefix[1] == name[1] && row_matches(name, length, *r, uses_rela)) return r;
  return nullptr;
}
