// What the linker checks of an object before it cuts it into csects: the
// layout facts that every later step takes on trust. A damaged object is
// refused here, with the file and the faulty part named, rather than copied
// into an output that no reader accepts.
#include "zem/core/errors.h"
#include "zem/xcoff/xcofflink.h"

namespace {

bool refuse(zem_error_code code) {
  zem_set_error(code);
  return false;
}

// A symbol's name for a message; a damaged name does not hide the fault.
const char *name_for_message(zem_file *input, const xcoff_symbol_entry &sym, char buffer[9]) {
  const char *name = coff_internal_symbol_name(input, &sym, buffer);
  return name != nullptr ? name : zem_translate("<corrupt>");
}

}  // namespace

bool xcoff_check_input_sections(zem_file *input, int32_t *last_section_number) {
  *last_section_number = 0;
  for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
    // The linker's own sections live in memory, not in the file.
    if (s->flags & ZEM_SEC_IN_MEMORY) continue;
    if (s->target_index > *last_section_number) *last_section_number = s->target_index;
    const bool contents = (s->flags & ZEM_SEC_HAS_CONTENTS) != 0;
    if (contents && !xcoff_range_in_file(input, s->file_position, s->size)) {
      _zem_emit_message(zem_translate("%B: section %s (0x%x bytes at 0x%lx) lies outside the file"),
                        input, s->name, s->size, static_cast<unsigned long>(s->file_position));
      return refuse(ZEM_ERR_FILE_TRUNCATED);
    }
    // Relocations patch contents: without them they would be counted in
    // the output and never written.
    if (s->reloc_count != 0 && (!contents || s->size == 0)) {
      _zem_emit_message(zem_translate("%B: section %s has relocations but no contents"), input,
                        s->name);
      return refuse(ZEM_ERR_BAD_VALUE);
    }
  }
  return true;
}

bool xcoff_check_symbol_entry(zem_file *input, const xcoff_symbol_entry &sym, uint32_t index,
                              int32_t last_section_number) {
  const uint32_t count = xcoff_data(input)->raw_symbol_count;
  char buffer[9];
  if (sym.n_numaux > count - index - 1) {
    _zem_emit_message(
        zem_translate("%B: symbol `%s' (index %u) has %u auxiliary entries, past the end of the symbol table"),
        input, name_for_message(input, sym, buffer), index, static_cast<unsigned>(sym.n_numaux));
    return refuse(ZEM_ERR_BAD_VALUE);
  }
  // 0 undefined, -1 absolute, -2 debugging; anything else a section's number.
  if (sym.n_scnum < -2 || sym.n_scnum > last_section_number) {
    _zem_emit_message(zem_translate("%B: symbol `%s' (index %u) has section number %d, which names no section"),
                      input, name_for_message(input, sym, buffer), index,
                      static_cast<int>(sym.n_scnum));
    return refuse(ZEM_ERR_BAD_VALUE);
  }
  return true;
}
