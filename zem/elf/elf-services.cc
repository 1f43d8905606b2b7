// The ELF records' source-place slots: they answer through the
// debug-information readers when the library's start-up installed them.
#include "zem/elf/elf-services.h"

#include "zem/elf/elf.h"

// Passes each source-place query on to a slot of this one shared table and returns the slot's
// answer. The table starts with null slots, so a query made before its slot is filled gets false.
zem_elf_services zem_elf_upper = {};

bool zem_elf_nearest_line(zem_file *handle, zem_symbol_record **symbols,
                          zem_section_record *section, uint32_t offset, const char **file,
                          const char **function, uint32_t *line, uint32_t *discriminator) {
  // The null test comes first, so with an empty slot nothing is called and the output arguments
  // keep what the caller put there.
  return zem_elf_upper.nearest_line != nullptr &&
         zem_elf_upper.nearest_line(handle, symbols, section, offset, file, function, line,
                                    discriminator);
}

bool zem_elf_line_of_symbol(zem_file *handle, zem_symbol_record **symbols,
                            zem_symbol_record *symbol, const char **file, uint32_t *line) {
  return zem_elf_upper.line_of_symbol != nullptr &&
         zem_elf_upper.line_of_symbol(handle, symbols, symbol, file, line);
}

bool zem_elf_inliner_info(zem_file *handle, const char **file, const char **function,
                          uint32_t *line) {
  return zem_elf_upper.inliner_info != nullptr &&
         zem_elf_upper.inliner_info(handle, file, function, line);
}
