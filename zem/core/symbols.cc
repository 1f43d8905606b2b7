// Canonical symbols: classes, the flag summary, and the generic symbol slots.
#include "zem/core/symbols.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/core/zem.h"

namespace {

// Classifies canonical symbols for listings and supplies generic fillers for a format's symbol
// slots. zem_symbol_class first settles what special sections and symbol flags decide, then leaves
// ordinary sections to section_class, which tries the name table before the section flags.
// zem_fill_symbol_info builds on the resulting letter. The compact reader works through the
// target's own size and read slots, and _zem_generic_compact_to_symbol unpacks its entries.
struct ClassPrefix {
  const char *prefix;
  char letter;
};
// Rows match as prefixes, so .rodata.str gives 'r' and .init_array gives 't'. Letters are lower
// case because zem_symbol_class raises them for global symbols.
constexpr ClassPrefix kSectionClasses[] = {
    {".bss", 'b'},   {"code", 't'},     {".data", 'd'},  {"*DEBUG*", 'N'}, {".debug", 'N'},
    {".drectve", 'i'}, {".edata", 'e'}, {".fini", 't'},  {".idata", 'i'},  {".init", 't'},
    {".pdata", 'p'}, {".rdata", 'r'},   {".rodata", 'r'}, {".sbss", 's'},  {".scommon", 'c'},
    {".sdata", 'g'}, {".text", 't'},    {"vars", 'd'},   {"zerovars", 'b'},
};

char section_class(const zem_section_record *section) {
  for (const ClassPrefix &row : kSectionClasses)
    if (strncmp(section->name, row.prefix, strlen(row.prefix)) == 0) return row.letter;
  const uint32_t flags = section->flags;
  if (flags & ZEM_SEC_CODE) return 't';
  if (flags & ZEM_SEC_DATA) {
    if (flags & ZEM_SEC_READONLY) return 'r';
    if (flags & ZEM_SEC_SMALL_DATA) return 'g';
    return 'd';
  }
  if ((flags & ZEM_SEC_HAS_CONTENTS) == 0) return flags & ZEM_SEC_SMALL_DATA ? 's' : 'b';
  if (flags & ZEM_SEC_DEBUGGING) return 'N';
  if (flags & ZEM_SEC_READONLY) return 'n';
  return '?';
}

}  // namespace

// Keeps the caller's array without copying it, so the array must stay valid while the handle uses
// it. A refused call leaves the existing table in place.
bool zem_install_symbol_table(zem_file *handle, zem_symbol_record **symbols, uint32_t count) {
  if (handle->kind != ZEM_KIND_OBJECT || zem_open_for_reading(handle)) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  handle->symbols = symbols;
  handle->symbol_count = count;
  return true;
}

bool zem_symbol_is_local_label(zem_file *handle, const zem_symbol_record *symbol) {
  if (symbol->flags & (ZEM_SYM_GLOBAL | ZEM_SYM_WEAK | ZEM_SYM_SECTION | ZEM_SYM_FILE))
    return false;
  if (symbol->name == nullptr) return false;
  return handle->target->is_local_label(handle, symbol->name);
}

char zem_symbol_class(const zem_symbol_record *symbol) {
  const zem_section_record *section = symbol->section;
  const uint32_t flags = symbol->flags;
  if (section != nullptr && (section->flags & ZEM_SEC_IS_COMMON)) return 'C';
  // Tested before the general weak case so that an undefined weak symbol gets 'v' or 'w', while a
  // defined one reaches 'V' or 'W' below.
  if (zem_is_und_section(section)) {
    if (flags & ZEM_SYM_WEAK) return flags & ZEM_SYM_OBJECT ? 'v' : 'w';
    return 'U';
  }
  if (zem_is_ind_section(section)) return 'I';
  if (flags & ZEM_SYM_INDIRECT_FUNCTION) return 'i';
  if (flags & ZEM_SYM_WEAK) return flags & ZEM_SYM_OBJECT ? 'V' : 'W';
  if (flags & ZEM_SYM_UNIQUE) return 'u';
  if ((flags & (ZEM_SYM_LOCAL | ZEM_SYM_GLOBAL)) == 0) return '?';
  char letter;
  if (zem_is_abs_section(section))
    letter = 'a';
  else if (section == nullptr)
    return '?';
  else
    letter = section_class(section);
  // A global in .text turns 't' into 'T'; '?' has no upper case and stays. The cast is needed
  // because toupper is undefined for most negative arguments.
  if (flags & ZEM_SYM_GLOBAL) letter = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
  return letter;
}

bool zem_is_undefined_class(char letter) { return letter == 'U' || letter == 'v' || letter == 'w'; }

// Classifies first because the class decides the value: undefined symbols report 0, while offset
// 0x10 in a section at 0x1000 gives 0x1010.
void zem_fill_symbol_info(const zem_symbol_record *symbol, zem_symbol_brief *info) {
  info->type = zem_symbol_class(symbol);
  info->value = zem_is_undefined_class(info->type)
                    ? 0
                    : symbol->value + (symbol->section ? symbol->section->address : 0);
  info->name = symbol->name;
}

void zem_print_symbol_summary(zem_file *handle, FILE *stream, const zem_symbol_record *symbol) {
  const uint32_t f = symbol->flags;
  const uint32_t value = symbol->value + (symbol->section ? symbol->section->address : 0);
  const bool local = f & ZEM_SYM_LOCAL, global = f & ZEM_SYM_GLOBAL;
  zem_print_address(handle, stream, value);
  // Prints seven fixed columns, blank where no flag applies; where flags share a column, the first
  // one tested wins. A symbol with only the local and function flags prints 'l', five blanks and
  // 'F'; one marked both local and global shows '!'.
  fprintf(stream, " %c%c%c%c%c%c%c",
          local && global ? '!' : local ? 'l' : global ? 'g' : (f & ZEM_SYM_UNIQUE) ? 'u' : ' ',
          (f & ZEM_SYM_WEAK) ? 'w' : ' ', (f & ZEM_SYM_CONSTRUCTOR) ? 'C' : ' ',
          (f & ZEM_SYM_WARNING) ? 'W' : ' ',
          (f & ZEM_SYM_INDIRECT) ? 'I' : (f & ZEM_SYM_INDIRECT_FUNCTION) ? 'i' : ' ',
          (f & ZEM_SYM_DEBUGGING) ? 'd' : (f & ZEM_SYM_DYNAMIC) ? 'D' : ' ',
          (f & ZEM_SYM_FUNCTION) ? 'F' : (f & ZEM_SYM_FILE) ? 'f' : (f & ZEM_SYM_OBJECT) ? 'O' : ' ');
}

zem_symbol_record *_zem_generic_new_symbol(zem_file *handle) {
  auto *symbol = static_cast<zem_symbol_record *>(zem_pool_zalloc(handle, sizeof(zem_symbol_record)));
  if (symbol != nullptr) symbol->owner = handle;
  return symbol;
}

int64_t _zem_generic_read_compact_symbols(zem_file *handle, bool dynamic, void **array,
                                          uint32_t *entry_size) {
  const zem_target_record *target = handle->target;
  *array = nullptr;
  const int64_t size =
      dynamic ? target->dynamic_symbol_table_size(handle) : target->symbol_table_size(handle);
  // An empty table is not an error: *array stays null and *entry_size is left unset.
  if (size == 0) return 0;
  if (size > 0) {
    *array = zem_heap_alloc(size);
    if (*array != nullptr) {
      auto **symbols = static_cast<zem_symbol_record **>(*array);
      const int64_t count = dynamic ? target->read_dynamic_symbol_table(handle, symbols)
                                    : target->read_symbol_table(handle, symbols);
      if (count >= 0) {
        *entry_size = sizeof(zem_symbol_record *);
        // The caller now owns the array and must free it, even when count is 0.
        return count;
      }
    }
  }
  // Reached on a negative size, a failed allocation or a failed read; free accepts the null left
  // by the first two.
  free(*array);
  *array = nullptr;
  zem_set_error(ZEM_ERR_NO_SYMBOLS);
  return -1;
}

zem_symbol_record *_zem_generic_compact_to_symbol(zem_file *, bool, const void *entry,
                                                  zem_symbol_record *) {
  return *static_cast<zem_symbol_record *const *>(entry);
}
