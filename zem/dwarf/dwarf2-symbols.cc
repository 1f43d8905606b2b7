// The function symbol that encloses an address, from an ELF input's symbol
// table alone, with the file symbol that names its source. The last answer
// is cached per object.
#include "zem/core/file.h"
#include "zem/core/symbols.h"
#include "zem/dwarf/dwarf2-internal.h"
#include "zem/elf/elf.h"

// Finds the function symbol with the greatest start at or below an offset by one pass over a
// null-terminated symbol table. The answer is kept in a record hung from the input's ELF data, so
// a later call for the same section and an offset inside that function skips the pass. During the
// pass the latest file symbol is remembered, and Seen decides whether a non-local function may be
// credited to it.
struct zem_elf_function_cache {
  zem_section_record *section;
  zem_symbol_record *function;
  const char *file;
  uint32_t size;
};

namespace {

enum class Seen { nothing, symbol, file_after_symbol };

}  // namespace

zem_symbol_record *dwarf2_enclosing_function_symbol(zem_file *input, zem_symbol_record **symbols,
                                                    zem_section_record *section, uint32_t offset,
                                                    const char **file, const char **function) {
  if (symbols == nullptr || !zem_elf_is_elf_handle(input)) return nullptr;
  zem_elf_file_data *data = zem_elf_data(input);
  auto *cache = static_cast<zem_elf_function_cache *>(data->function_cache);
  if (cache == nullptr) {
    cache = static_cast<zem_elf_function_cache *>(
        zem_pool_zalloc(input, sizeof(zem_elf_function_cache)));
    if (cache == nullptr) return nullptr;
    data->function_cache = cache;
  }
  // The start is checked before the subtraction, which could wrap otherwise. A function at 0x100
  // of size 0x20 answers 0x11F from the cache, while 0x120 starts a new pass.
  const bool cached = cache->section == section && cache->function != nullptr &&
                      offset >= cache->function->value &&
                      offset - cache->function->value < cache->size;
  if (!cached) {
    const zem_elf_target_hooks *hooks = zem_elf_hooks_of(input);
    auto size_of = hooks != nullptr && hooks->function_symbol_size != nullptr
                       ? hooks->function_symbol_size
                       : zem_elf_function_symbol_size;
    *cache = zem_elf_function_cache{};
    cache->section = section;
    const zem_symbol_record *current_file = nullptr;
    Seen seen = Seen::nothing;
    uint32_t best = 0;
    for (zem_symbol_record **p = symbols; *p != nullptr; ++p) {
      zem_symbol_record *sym = *p;
      if (sym->flags & ZEM_SYM_FILE) {
        current_file = sym;
        if (seen == Seen::symbol) seen = Seen::file_after_symbol;
        continue;
      }
      uint32_t code_offset = 0;
      const uint32_t size = size_of(sym, section, &code_offset);
      // At equal starts the larger symbol wins. The same rule lets in a function at offset 0,
      // since best and the cached size both begin at 0.
      if (size != 0 && code_offset <= offset &&
          (code_offset > best || (code_offset == best && size > cache->size))) {
        cache->function = sym;
        cache->size = size;
        cache->file = nullptr;
        best = code_offset;
        // ELF puts local symbols before global ones, so once a file symbol has followed another
        // symbol, the latest file says nothing about a global function. Local functions still
        // belong to it.
        if (current_file != nullptr &&
            ((sym->flags & ZEM_SYM_LOCAL) || seen != Seen::file_after_symbol))
          cache->file = current_file->name;
      }
      if (seen == Seen::nothing) seen = Seen::symbol;
    }
  }
  if (cache->function == nullptr) return nullptr;
  if (file != nullptr) *file = cache->file;
  if (function != nullptr) *function = cache->function->name;
  return cache->function;
}
