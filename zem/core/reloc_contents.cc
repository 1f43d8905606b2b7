// The contents of an input section with its relocations applied, for
// formats without a linker of their own, and the generic fillers of the
// relaxation, garbage-collection, section-flag and merge slots.
#include <cstdlib>

#include "zem/core/compress.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/linker.h"
#include "zem/core/reloc.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/zem.h"

namespace {

// Merged sections and sections of symbols-only inputs also point at the
// absolute section without having been discarded.
constexpr unsigned kInfoMerged = 2;

// The description given to a relocation whose target was discarded.
constexpr zem_howto_record kUnusedHowto = {0, 0, 0, 0, false, 0, OVERFLOW_NONE, nullptr,
                                           "unused", false, 0, 0, false};

// Marks a section whose output was thrown away: it is not the absolute section itself, yet its
// output_section points there. A null section gives false, so such a symbol goes on to
// zem_perform_relocation.
bool discarded(const zem_section_record *section) {
  return section != nullptr && !zem_is_abs_section(section) &&
         section->output_section == &zem_abs_section && section->info_type != kInfoMerged &&
         section->info_type != ZEM_INFO_JUST_SYMS;
}

// Relocation offsets count from the section as it was read, so the size before relaxation wins
// when it is set; the current size may be smaller and would turn good offsets away.
uint64_t full_size(const zem_section_record *section) {
  return section->size_before_relax != 0 ? section->size_before_relax : section->size;
}

// Frees the pointer array on each way out of the function below. The records it points to are not
// freed, because a relocatable link leaves pointers to them in output_relocations.
struct HeapArray {
  zem_reloc_record **relocs = nullptr;
  ~HeapArray() { free(relocs); }
};

}  // namespace

int64_t _zem_read_input_relocs(zem_link_params *params, zem_section_record *section,
                               zem_symbol_record **symbols, zem_reloc_record ***array) {
  zem_file *input = section->owner;
  *array = nullptr;
  // The bound is in bytes. Zero means there is nothing to read and leaves the array null; a
  // negative bound skips the block below and ends in the error report.
  const int64_t bound = zem_reloc_array_bound(input, section);
  if (bound == 0) return 0;
  int64_t count = -1;
  if (bound > 0) {
    *array = static_cast<zem_reloc_record **>(zem_heap_alloc(bound));
    // A positive bound may still yield a count of 0; the array is then allocated, and the caller
    // must free it all the same.
    if (*array != nullptr) count = zem_read_section_relocs(input, section, *array, symbols);
  }
  if (count >= 0) return count;
  // The pointer is cleared after the free so that the caller's own cleanup, such as ~HeapArray,
  // does not free the block again.
  free(*array);
  *array = nullptr;
  params->callbacks->on_error_message("%X%P: %B(%A): could not read relocs: %E\n", input,
                                      section);
  return -1;
}

// Reads the relocations, fills the buffer with the section's contents and then patches the buffer
// in place, one relocation after another. Overflows, undefined symbols and dangerous relocations
// are reported and the loop goes on; a missing symbol, an out-of-range field or an unsupported
// type ends it with null. The buffer is never freed here, so on null it is still the caller's to
// release.
uint8_t *_zem_generic_relocated_section_contents(zem_file *output, zem_link_params *params,
                                                 zem_link_order *order, uint8_t *buffer,
                                                 bool relocatable, zem_symbol_record **symbols) {
  zem_section_record *section = order->input_section;
  zem_file *input = section->owner;
  HeapArray array;
  const int64_t count = _zem_read_input_relocs(params, section, symbols, &array.relocs);
  if (count < 0) return nullptr;
  // An empty section leaves `contents` null; the caller's buffer stays ours.
  uint8_t *contents = buffer;
  if (!zem_get_full_section_contents(input, section, &contents)) return nullptr;

  const zem_link_report_ops *report = params->callbacks;
  const uint32_t octets_per_byte = zem_octets_per_byte_of(input);
  for (int64_t i = 0; i < count; ++i) {
    zem_reloc_record *reloc = array.relocs[i];
    zem_symbol_record *symbol = reloc->symbol_slot != nullptr ? *reloc->symbol_slot : nullptr;
    if (symbol == nullptr) {
      report->on_error_message("%X%P: %B(%A): error: relocation for offset %V has no value\n",
                               output, section, reloc->address);
      return nullptr;
    }
    const char *error_text = nullptr;
    zem_reloc_status status;
    if (discarded(symbol->section)) {
      // The field is cleared only where it lies inside the section.
      const uint64_t octets = uint64_t{reloc->address} * octets_per_byte;
      // The sum is 64-bit, so a large address cannot wrap past the test. In a section of 16 octets
      // a 4-byte field at 12 ends at 16 and passes; at 13 it ends at 17 and is refused.
      if (reloc->howto != nullptr &&
          octets + zem_get_reloc_size(reloc->howto) > full_size(section)) {
        status = RELOC_OUT_OF_RANGE;
      } else {
        if (reloc->howto != nullptr) _zem_clear_contents(reloc->howto, input, section, buffer + octets);
        // The record is redirected to the absolute section's symbol with no addend and an empty
        // description, because a relocatable link still appends it to the output below and it must
        // not refer to the discarded section.
        reloc->symbol_slot = zem_abs_section.symbol_slot;
        reloc->addend = 0;
        reloc->howto = &kUnusedHowto;
        status = RELOC_OK;
      }
    } else {
      status = zem_perform_relocation(input, reloc, buffer, section,
                                      relocatable ? output : nullptr, &error_text);
    }
    if (relocatable) {
      zem_section_record *out = section->output_section;
      // The record is appended before its status is looked at, so one that overflowed is still in
      // the output. The array must already have room, since nothing here grows it.
      out->output_relocations[out->reloc_count++] = reloc;
    }
    switch (status) {
      case RELOC_OK: break;
      case RELOC_OVERFLOW:
        report->on_reloc_overflow(params, nullptr, (*reloc->symbol_slot)->name,
                                  reloc->howto->name, reloc->addend, input, section,
                                  reloc->address);
        break;
      case RELOC_OUT_OF_RANGE:
        report->on_error_message("%X%P: %B(%A): relocation \"%R\" goes out of range\n", output,
                                 section, reloc);
        return nullptr;
      case RELOC_NOT_SUPPORTED:
        report->on_error_message("%X%P: %B(%A): relocation \"%R\" is not supported\n", output,
                                 section, reloc);
        return nullptr;
      case RELOC_UNDEFINED:
        report->on_undefined_symbol(params, (*reloc->symbol_slot)->name, input, section,
                                    reloc->address, true);
        break;
      case RELOC_DANGEROUS:
        ZEM_ASSERT("zem/reloc_contents", error_text != nullptr);
        report->on_dangerous_reloc(params, error_text, input, section, reloc->address);
        break;
      // RELOC_CONTINUE and RELOC_OTHER land here and are printed as 3 and 5; the loop then goes on
      // with the next relocation.
      default:
        report->on_error_message(
            "%X%P: %B(%A): relocation \"%R\" returns an unrecognized value %x\n", output, section,
            reloc, static_cast<unsigned>(status));
        break;
    }
  }
  return buffer;
}

bool _zem_generic_relax_one_section(zem_file *, zem_section_record *, zem_link_params *params,
                                    bool *again) {
  if (params->output_kind == ZEM_OUTPUT_RELOCATABLE)
    params->callbacks->on_error_message("%P%F: --relax and -r may not be used together\n");
  *again = false;
  return true;
}

bool _zem_generic_collect_garbage(zem_file *, zem_link_params *) { return true; }

// A null filter matches any section. A filter of any kind, even one without keywords, gets the
// message and no match.
bool _zem_generic_match_section_flags(zem_link_params *, lang_section_flag_filter *requirements,
                                      zem_section_record *) {
  if (requirements == nullptr) return true;
  _zem_emit_message(zem_translate("INPUT_SECTION_FLAGS are not supported.\n"));
  return false;
}

bool _zem_generic_skip_merge(zem_file *, zem_link_params *) { return true; }
