// Operations on handles that sit beside the error state: library start-up,
// relocation dispatch for whole sections, address width, and printing and
// parsing addresses.
#include "zem/core/zem.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "demangle/demangle.h"
#include "support/checked_alloc.h"
#include "zem/core/linker.h"

// Answers requests about a handle, largely by passing them on through its format record:
// relocation calls go to slots of `target`, and the address width comes from its flavour or else
// from the machine record. The two section calls refuse a handle that is not an object before any
// slot is reached. Address text is handled in 32 bits. Demangling peels the target's decoration
// off a name, gives the middle to the demangler and joins the pieces again.
int64_t zem_reloc_array_bound(zem_file *handle, zem_section_record *section) {
  if (handle->kind != ZEM_KIND_OBJECT) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return -1;
  }
  return handle->target->section_relocs_size(handle, section);
}

int64_t zem_read_section_relocs(zem_file *handle, zem_section_record *section,
                                zem_reloc_record **relocations, zem_symbol_record **symbols) {
  if (handle->kind != ZEM_KIND_OBJECT) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return -1;
  }
  return handle->target->read_section_relocs(handle, section, relocations, symbols);
}

unsigned zem_arch_width_of(const zem_file *handle) {
  // Every ELF class this library reads is ELF32.
  if (handle->target->flavour == ZEM_FLAVOUR_ELF) return 32;
  return handle->machine->bits_per_address <= 32 ? 32 : 64;
}

// When no digits can be read, strtoul gives 0 and leaves `stop` at `text`; comparing `*end` with
// `text` tells that from a real zero.
uint32_t zem_parse_address(const char *text, const char **end, int base) {
  char *stop;
  const unsigned long value = strtoul(text, &stop, base);
  if (end != nullptr) *end = stop;
  return static_cast<uint32_t>(value);
}

void zem_format_address(const zem_file *, char *buffer, uint32_t value) {
  // Nine bytes hold eight digits and the NUL: 0x1234 becomes 00001234.
  snprintf(buffer, 9, "%08lx", static_cast<unsigned long>(value));
}

void zem_print_address(const zem_file *, FILE *stream, uint32_t value) {
  fprintf(stream, "%08lx", static_cast<unsigned long>(value));
}

char *zem_demangle_symbol(const zem_file *handle, const char *name, int32_t options) {
  const char *rest = name;
  bool skipped_leading = false;
  // The empty name is ruled out first: a NUL leading character in the target would otherwise match
  // it and move `rest` past the terminator.
  if (handle != nullptr && *name != '\0' && *name == handle->target->symbol_leading_char) {
    ++rest;
    skipped_leading = true;
  }
  // A run of '.' and '$' is put back in front; a version suffix behind.
  const size_t prefix_length = strspn(rest, ".$");
  const std::string_view prefix(rest, prefix_length);
  rest += prefix_length;
  char *demangled;
  std::string_view suffix;
  // For `..foo@V1` the prefix is `..`, only `foo` is demangled, and `@V1` is the suffix. Both
  // views point into `name`, not into the temporary copy.
  if (const char *at = strchr(rest, '@')) {
    const std::string plain(rest, at);
    demangled = demangle_name(plain.c_str(), options);
    suffix = at;
  } else {
    demangled = demangle_name(rest, options);
  }
  // If demangling fails after a leading character was dropped, the caller still gets a heap copy
  // of the rest of the name, prefix and suffix included.
  if (demangled == nullptr) return skipped_leading ? checked_strdup(name + 1) : nullptr;
  if (prefix.empty() && suffix.empty()) return demangled;
  std::string joined(prefix);
  joined += demangled;
  joined += suffix;
  free(demangled);
  return checked_strdup(joined.c_str());
}

uint8_t *zem_fetch_relocated_contents(zem_file *output, zem_link_params *params,
                                      zem_link_order *order, uint8_t *buffer, bool relocatable,
                                      zem_symbol_record **symbols) {
  // An input section is relocated by the format of the file it came from.
  zem_file *reader = output;
  // Only the choice of slot changes; the slot still receives the output handle. Sections without
  // an owner use the output's format.
  if (order->type == LINK_ORDER_INDIRECT && order->input_section != nullptr &&
      order->input_section->owner != nullptr)
    reader = order->input_section->owner;
  return reader->target->relocated_section_contents(output, params, order, buffer, relocatable,
                                                    symbols);
}
