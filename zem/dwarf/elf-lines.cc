// Source places of an ELF input for messages: the DWARF 2-4 reader first,
// then the DWARF 1 reader, then stabs, and the symbol table last.
#include "zem/dwarf/elf-lines.h"

#include "zem/dwarf/dwarf1.h"
#include "zem/dwarf/dwarf2.h"
#include "zem/dwarf/stabs-lines.h"
#include "zem/elf/elf.h"

namespace {

// Fills a missing function name (and a missing file name) from the symbol
// table's enclosing function.
void fill_from_symbols(zem_file *handle, zem_symbol_record **symbols, zem_section_record *section,
                       uint32_t offset, const char **file, const char **function) {
  // A function name found by a reader ends the work here, even if the file name is missing. A
  // caller that passes no function pointer still gets its file name filled.
  if (symbols == nullptr || (function != nullptr && *function != nullptr)) return;
  const char *symbol_file = nullptr;
  const char *symbol_function = nullptr;
  if (dwarf2_enclosing_function_symbol(handle, symbols, section, offset, &symbol_file,
                                       &symbol_function) == nullptr)
    return;
  if (function != nullptr) *function = symbol_function;
  // A file name from the debug information is kept, as it belongs to the line already found.
  if (file != nullptr && *file == nullptr) *file = symbol_file;
}

}  // namespace

// Each reader keeps its state in its own slot of the ELF data, so repeated lookups don't load
// again what a reader has cached. The first reader that succeeds decides the file and line.
bool dwarf_elf_nearest_line(zem_file *handle, zem_symbol_record **symbols,
                          zem_section_record *section, uint32_t offset, const char **file,
                          const char **function, uint32_t *line, uint32_t *discriminator) {
  zem_elf_file_data *data = zem_elf_data(handle);
  if (dwarf2_locate_nearest_line(handle, symbols, nullptr, section, offset, file, function, line,
                                 discriminator, dwarf2_section_names, 0, &data->dwarf2_state)) {
    fill_from_symbols(handle, symbols, section, offset, file, function);
    return true;
  }
  if (dwarf1_nearest_source_line(handle, symbols, section, offset, file, function, line,
                                 &data->dwarf1_state)) {
    fill_from_symbols(handle, symbols, section, offset, file, function);
    return true;
  }
  bool found = false;
  // False here is a failed read or allocation, not a missing place, so the symbol table is not
  // tried.
  if (!_zem_stabs_locate_line(handle, symbols, section, offset, &found, file, function, line,
                              &data->stabs_line_info))
    return false;
  // A stabs match counts only if it brings a function name or a nonzero line. With a file name
  // alone, the search goes on to the symbol table.
  if (found && ((function != nullptr && *function != nullptr) || (line != nullptr && *line != 0)))
    return true;
  if (symbols == nullptr) return false;
  const char *symbol_file = nullptr;
  const char *symbol_function = nullptr;
  if (dwarf2_enclosing_function_symbol(handle, symbols, section, offset, &symbol_file,
                                       &symbol_function) == nullptr)
    return false;
  if (file != nullptr) *file = symbol_file;
  if (function != nullptr) *function = symbol_function;
  if (line != nullptr) *line = 0;
  return true;
}

// The null section and function select the lookup by symbol. Only the DWARF 2 reader serves it,
// with the same state as place lookups.
bool dwarf_elf_line_of_symbol(zem_file *handle, zem_symbol_record **symbols,
                            zem_symbol_record *symbol, const char **file, uint32_t *line) {
  return dwarf2_locate_nearest_line(handle, symbols, symbol, nullptr, 0, file, nullptr, line,
                                    nullptr, dwarf2_section_names, 0,
                                    &zem_elf_data(handle)->dwarf2_state);
}

// Continues from what the last DWARF 2 place lookup left in the shared state, so it has to follow
// one on the same handle.
bool dwarf_elf_inliner_info(zem_file *handle, const char **file, const char **function,
                          uint32_t *line) {
  return dwarf2_next_inliner_level(handle, file, function, line,
                                   &zem_elf_data(handle)->dwarf2_state);
}

// The enclosing-function cache is not released here, since it lives in the handle's pool.
void dwarf_elf_release_debug_state(zem_file *handle) {
  zem_elf_file_data *data = zem_elf_data(handle);
  dwarf2_release_debug_state(handle, &data->dwarf2_state);
  dwarf1_release_debug_state(&data->dwarf1_state);
  _zem_stabs_release_line_info(&data->stabs_line_info);
}
