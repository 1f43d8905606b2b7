// Link orders: the pieces that describe an output section's contents (an
// input section, literal bytes, or a relocation to create), and the default
// writing of each kind of piece.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zem/core/archures.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/core/zem.h"

namespace {

// Each output section carries a list of pieces, appended by zem_new_link_order and then filled in
// by whoever asked for them. _zem_default_link_order writes the data and indirect kinds, while
// relocation pieces must go to _zem_generic_reloc_link_order, which works for relocatable output
// only. A piece's offset counts target bytes and is turned into octets before its bytes are
// written. Pieces and new relocations live in the output file's pool, whereas working buffers are
// freed on return.
constexpr const char *kSource = "zem/linker_orders";

// Blocks from zem_heap_alloc, zem_heap_zalloc and a machine's fill_pattern all end here, so
// fill_pattern must return memory that free accepts.
struct FreeDeleter {
  void operator()(void *block) const { free(block); }
};
using HeapBytes = std::unique_ptr<uint8_t, FreeDeleter>;

// Gives the canonical symbols of a foreign input the state of their link
// hash entries, so that its own relocation code sees the link's result.
bool refresh_input_symbols(zem_file *input, zem_link_params *params) {
  // Loading comes first because the loop relies on symbol_count and symbols.
  if (!zem_ensure_symbols_loaded(input)) return false;
  for (uint32_t i = 0; i < input->symbol_count; ++i) {
    zem_symbol_record *s = input->symbols[i];
    if (!_zem_symbol_joins_link(s)) continue;
    zem_link_hash_entry *h = _zem_link_entry_of_symbol(input, params, s);
    // A symbol without a hash entry keeps the state its own file gave it.
    if (h != nullptr) set_symbol_from_hash(s, h);
  }
  return true;
}

// fill_size selects the source: 0 asks for the machine's filler or zeros, a value below size
// repeats the given bytes, and any other is written straight from the order, cut at size.
bool write_data_piece(zem_file *output, zem_section_record *section, zem_link_order *order) {
  ZEM_ASSERT(kSource, (section->flags & ZEM_SEC_HAS_CONTENTS) != 0);
  const uint32_t size = order->size;
  if (size == 0) return true;
  HeapBytes made;
  const uint8_t *bytes = order->data.fill;
  const uint32_t fill_size = order->data.fill_size;
  if (fill_size == 0) {
    const zem_machine_record *machine = zem_arch_record_of(output);
    const bool big_endian = output->target->data_byte_order == ZEM_ENDIAN_BIG;
    const bool code = (section->flags & ZEM_SEC_CODE) != 0;
    made.reset(machine->fill_pattern != nullptr
                   ? machine->fill_pattern(size, big_endian, code)
                   : static_cast<uint8_t *>(zem_heap_zalloc(size)));
    if (made == nullptr) return false;
    bytes = made.get();
  } else if (fill_size < size) {
    made.reset(static_cast<uint8_t *>(zem_heap_alloc(size)));
    if (made == nullptr) return false;
    uint8_t *out = made.get();
    if (fill_size == 1) {
      memset(out, bytes[0], size);
    } else {
      // The last copy is cut short: size 10 with a 4-byte fill copies 4, 4 and then 2 bytes.
      for (uint32_t at = 0; at < size; at += fill_size)
        memcpy(out + at, bytes, std::min(fill_size, size - at));
    }
    bytes = out;
  }
  // Widened before multiplying so that a large offset cannot wrap; offset 6 at 2 octets per byte
  // gives position 12.
  const uint64_t octets = uint64_t{order->offset} * zem_octets_per_byte_of(output);
  return zem_write_section_contents(output, section, bytes, static_cast<int64_t>(octets), size);
}

}  // namespace

zem_link_order *zem_new_link_order(zem_file *output, zem_section_record *section) {
  auto *order = static_cast<zem_link_order *>(zem_pool_zalloc(output, sizeof(zem_link_order)));
  if (order == nullptr) return nullptr;
  // Until the caller sets a real type, _zem_default_link_order aborts on this piece.
  order->type = LINK_ORDER_UNDEFINED;
  // Appending keeps the pieces in creation order; a null tail means an empty list, whose head must
  // be set as well.
  auto *tail = static_cast<zem_link_order *>(section->map_tail);
  if (tail != nullptr)
    tail->next = order;
  else
    section->map_head = order;
  section->map_tail = order;
  return order;
}

bool _zem_default_link_order(zem_file *output, zem_link_params *params,
                             zem_section_record *section, zem_link_order *order) {
  switch (order->type) {
    case LINK_ORDER_INDIRECT:
      return _zem_default_indirect_link_order(output, params, section, order, false);
    case LINK_ORDER_DATA: return write_data_piece(output, section, order);
    default: ZEM_ABORT(kSource, "_zem_default_link_order");
  }
}

// Fetches the input section's relocated bytes and writes them at the piece's offset. The section
// must already be placed, with its output section, offset and size agreeing with the order. With
// generic_linker set, the input's symbols are used as they stand instead of being refreshed from
// the hash table.
bool _zem_default_indirect_link_order(zem_file *output, zem_link_params *params,
                                      zem_section_record *section, zem_link_order *order,
                                      bool generic_linker) {
  zem_section_record *input_section = order->input_section;
  zem_file *input = input_section->owner;
  ZEM_ASSERT(kSource, (section->flags & ZEM_SEC_HAS_CONTENTS) != 0);
  ZEM_ASSERT(kSource, input_section->output_section == section);
  ZEM_ASSERT(kSource, input_section->output_offset == order->offset);
  ZEM_ASSERT(kSource, input_section->size == order->size);
  if (input_section->size == 0) return true;

  const bool relocatable = params->output_kind == ZEM_OUTPUT_RELOCATABLE;
  // Without an output_relocations array the input's relocations have nowhere to go, so the link is
  // refused before anything is written.
  if (relocatable && input_section->reloc_count != 0 && section->output_relocations == nullptr) {
    _zem_emit_message(zem_translate("Attempt to do relocatable link with %s input and %s output"),
                      input->target->name, output->target->name);
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return false;
  }
  if (!generic_linker && !refresh_input_symbols(input, params)) return false;

  const uint64_t octets = uint64_t{order->offset} * zem_octets_per_byte_of(output);
  if ((section->flags & ZEM_SEC_GROUP) != 0 && (section->flags & ZEM_SEC_LINKER_CREATED) == 0) {
    // Writing the first byte makes the output format build the group.
    if (!output->output_has_begun && !zem_write_section_contents(output, section, "", 0, 1))
      return false;
    ZEM_ASSERT(kSource, section->contents != nullptr);
    ZEM_ASSERT(kSource, input_section->output_offset == 0);
    if (section->contents == nullptr) return false;
    // A group's bytes come from the output section's contents, not from the input section.
    return zem_write_section_contents(output, section, section->contents,
                                      static_cast<int64_t>(octets), input_section->size);
  }

  // No buffer is sized from a section whose bytes its file does not hold.
  if (input != nullptr && !zem_section_bytes_in_file(input, input_section)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return false;
  }
  // Relaxing may have changed the size, so the larger one is taken: 0x40 bytes relaxed to 0x38
  // still get a 0x40 buffer, but only 0x38 are written.
  const uint32_t buffer_size = std::max(input_section->size, input_section->size_before_relax);
  HeapBytes buffer(static_cast<uint8_t *>(zem_heap_alloc(buffer_size)));
  if (buffer == nullptr) return false;
  // The returned pointer, not the buffer, is what gets written; null means failure.
  const uint8_t *contents = zem_fetch_relocated_contents(
      output, params, order, buffer.get(), relocatable, input != nullptr ? input->symbols : nullptr);
  if (contents == nullptr) return false;
  return zem_write_section_contents(output, section, contents, static_cast<int64_t>(octets),
                                    input_section->size);
}

// Turns one relocation piece into a record in the section's output_relocations, which must already
// have room for it.
bool _zem_generic_reloc_link_order(zem_file *output, zem_link_params *params,
                                   zem_section_record *section, zem_link_order *order) {
  if (params->output_kind != ZEM_OUTPUT_RELOCATABLE || section->output_relocations == nullptr)
    ZEM_ABORT(kSource, "_zem_generic_reloc_link_order");
  // Pool memory, because the section's array keeps pointing at the record after this returns.
  auto *reloc = static_cast<zem_reloc_record *>(zem_pool_zalloc(output, sizeof(zem_reloc_record)));
  if (reloc == nullptr) return false;
  const zem_link_order_reloc_info *info = order->reloc;
  reloc->address = order->offset;
  reloc->howto = zem_lookup_reloc_howto(output, info->code);
  if (reloc->howto == nullptr) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  const char *target_name;
  if (order->type == LINK_ORDER_SECTION_RELOC) {
    reloc->symbol_slot = info->target.section->symbol_slot;
    target_name = info->target.section->name;
  } else {
    target_name = info->target.name;
    auto *h = reinterpret_cast<zem_generic_link_hash_entry *>(
        zem_link_hash_lookup_with_wrap(output, params, target_name, false, false, true));
    // The record will point at the entry's symbol, so a symbol that has not been written yet is
    // refused like an unknown one.
    if (h == nullptr || !h->written) {
      params->callbacks->on_unattached_reloc(params, target_name, nullptr, nullptr, 0);
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
    reloc->symbol_slot = &h->symbol;
  }

  // The howto decides where the addend lives: in the record, or in the section's bytes.
  if (!reloc->howto->partial_inplace) {
    reloc->addend = static_cast<uint32_t>(info->addend);
  } else {
    const unsigned size = zem_get_reloc_size(reloc->howto);
    // At least one byte is requested, so a null result can only mean lack of memory. The zeroed
    // field lets the addend be the only value put into it.
    HeapBytes field(static_cast<uint8_t *>(zem_heap_zalloc(size == 0 ? 1 : size)));
    if (field == nullptr) return false;
    const zem_reloc_status status = _zem_relocate_contents(
        reloc->howto, output, static_cast<uint32_t>(info->addend), field.get());
    // An overflow is only reported, and the field is still written; other failures abort.
    if (status == RELOC_OVERFLOW)
      params->callbacks->on_reloc_overflow(params, nullptr, target_name, reloc->howto->name,
                                           static_cast<uint32_t>(info->addend), nullptr, nullptr,
                                           0);
    else if (status != RELOC_OK)
      ZEM_ABORT(kSource, "_zem_generic_reloc_link_order");
    const uint64_t octets = uint64_t{order->offset} * zem_octets_per_byte_of(output);
    if (!zem_write_section_contents(output, section, field.get(), static_cast<int64_t>(octets),
                                    size))
      return false;
    // The addend is already in the section's bytes and would count twice if kept here too.
    reloc->addend = 0;
  }
  // Stored last, so a failure above leaves the count unchanged.
  section->output_relocations[section->reloc_count++] = reloc;
  return true;
}

// A null list gives 0; a list of data, section reloc, indirect and symbol reloc pieces gives 2.
uint32_t zem_count_reloc_link_orders(const zem_link_order *first) {
  uint32_t count = 0;
  for (const zem_link_order *o = first; o != nullptr; o = o->next)
    if (o->type == LINK_ORDER_SECTION_RELOC || o->type == LINK_ORDER_SYMBOL_RELOC) ++count;
  return count;
}

bool _zem_generic_split_section(zem_file *, zem_section_record *) { return false; }
