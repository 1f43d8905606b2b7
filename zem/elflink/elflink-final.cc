// The ELF final link: everything of the output file that is not a header —
// the contents of every section (ELF inputs relocated and written one input
// at a time), `.symtab` and `.strtab`, the output relocation sections, the
// dynamic sections' final contents and the object-attributes section.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/host.h"
#include "zem/core/archures.h"
#include "zem/core/errors.h"
#include "zem/core/format.h"
#include "zem/core/heap.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-attrs.h"
#include "zem/elf/elf-compression.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf-write.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink-relocate-ahead.h"
#include "zem/elflink/elflink-sections.h"
#include "zem/elflink/elflink.h"

namespace {
constexpr const char *kSource = "elflink-final.cc";
// A floor for the per-input symbol buffers, so their sizes stay above zero even if no input has a
// local symbol.
constexpr uint32_t kMinLocalCount = 20;

using zem_elf_queue_fn = int (*)(elf_final_link_state *, const char *, zem_elf_raw_symbol *,
                                 zem_section_record *, zem_elf_link_symbol *);
using zem_elf_output_symbols_fn = bool (*)(zem_file *, zem_link_params *, elf_final_link_state *,
                                           zem_elf_queue_fn);
using zem_elf_count_relocs_fn = uint32_t (*)(zem_link_params *, zem_section_record *);
using zem_elf_extra_relocs_fn = uint32_t (*)(zem_section_record *);
using zem_elf_sort_relocs_fn = bool (*)(zem_section_record *);
using zem_elf_complete_sections_fn = bool (*)(zem_file *, zem_link_params *);

// Backend hooks are stored as untyped words. The type named at the call must match the real
// function, because the compiler cannot check it.
template <typename F>
F hook(zem_elf_opaque_hook word) {
  return reinterpret_cast<F>(word);
}

zem_link_order *first_order(zem_section_record *s) { return static_cast<zem_link_order *>(s->map_head); }

// Files of the other ELF class fail this test. In the final link they then fall through to the
// default link order, where a failure is reported as a class mismatch.
bool is_elf_object_of_class(const zem_file *file, const zem_file *output) {
  return file != nullptr && zem_elf_is_elf_handle(file) &&
         zem_elf_data(file)->file_header.e_ident[ZEM_EI_CLASS] ==
             zem_elf_data(output)->file_header.e_ident[ZEM_EI_CLASS];
}

// The ELF object inputs in the order the final link's walk over the output
// sections comes to them (marking them begun meanwhile, and unmarking them
// after).
std::vector<zem_file *> inputs_in_link_order(zem_file *output) {
  // `output_has_begun` serves as a visited mark, so a file enters the list once, at its first
  // section. If `.text` draws on a, b and `.data` on b, c, the result is a, b, c. The marks must
  // be cleared again because the real walk uses them for the same purpose.
  std::vector<zem_file *> order;
  for (zem_section_record *out = output->first_section; out != nullptr; out = out->next)
    for (zem_link_order *o = first_order(out); o != nullptr; o = o->next) {
      if (o->type != LINK_ORDER_INDIRECT) continue;
      zem_file *owner = o->input_section->owner;
      if (owner == nullptr || owner->output_has_begun || (owner->file_flags & ZEM_F_DYNAMIC) != 0 ||
          !is_elf_object_of_class(owner, output))
        continue;
      owner->output_has_begun = 1;
      order.push_back(owner);
    }
  for (zem_file *input : order) input->output_has_begun = 0;
  return order;
}

// The symbols of the ELF object inputs: about as many names as `.strtab`
// can receive, so that its hash is made large enough at once.
uint32_t input_symbol_count(const zem_link_params *params, const zem_elf_class_layout *layout) {
  // The sum runs in 64 bits and is clamped at the end, so many large inputs cannot wrap it to a
  // small number. It is an estimate for sizing: it divides by the output's symbol size and leaves
  // shared objects out.
  uint64_t count = 0;
  for (zem_file *in = params->input_files; in != nullptr;
       in = static_cast<zem_file *>(in->link_next_or_table))
    if (zem_elf_is_elf_handle(in) && (in->file_flags & ZEM_F_DYNAMIC) == 0)
      count += zem_elf_data(in)->symtab_header.sh_size / layout->sym_size;
  return static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
}

// A missing header or an entry size of zero counts as no entries, which also keeps the division
// from failing.
uint32_t entries_of(const zem_elf_section_header *h) {
  return h != nullptr && h->sh_entsize != 0 ? h->sh_size / h->sh_entsize : 0;
}

// These are the largest values found for a single section or file, not sums: one set of buffers is
// allocated from them and used again for input after input.
struct Maxima {
  uint64_t contents = 0;
  uint64_t external_relocs = 0;
  uint64_t internal_relocs = 0;
  uint32_t locals = 0;
  bool merge_seen = false;
  // The first input section whose bytes lie past the end of its file: no
  // buffer is sized from it.
  const zem_section_record *truncated = nullptr;
};

// Link orders counted, inputs marked, buffers measured.
void count_relocations(zem_file *output, zem_link_params *params, bool emit_relocs, Maxima *max) {
  // Must run before the layout, which needs to know which output sections carry relocations. It
  // also marks the input sections that are reached from a link order, and rebuilds the counts of
  // the output sections from zero.
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  for (zem_section_record *out = output->first_section; out != nullptr; out = out->next) {
    zem_elf_section_extra *out_extra = zem_elf_section_data(out);
    out->reloc_count = 0;
    // An output section that itself holds relocations does not get relocations from its ELF
    // inputs, so their share is set to zero below.
    const bool out_is_reloc = out_extra != nullptr && (out_extra->header.sh_type == ZEM_SHT_REL ||
                                                       out_extra->header.sh_type == ZEM_SHT_RELA);
    for (zem_link_order *o = first_order(out); o != nullptr; o = o->next) {
      uint32_t count = 0;
      uint32_t rel_part = 0;
      uint32_t rela_part = 0;
      bool split = false;
      if (o->type == LINK_ORDER_SECTION_RELOC || o->type == LINK_ORDER_SYMBOL_RELOC) {
        count = 1;
      } else if (o->type == LINK_ORDER_INDIRECT) {
        zem_section_record *in = o->input_section;
        in->linker_mark = 1;
        if (in->flags & ZEM_SEC_MERGE) max->merge_seen = true;
        // The larger of both sizes is needed, since relaxing may have shrunk the section: 120
        // bytes before and 96 after still call for a buffer of 120.
        max->contents = std::max<uint64_t>({max->contents, in->size_before_relax, in->size});
        zem_file *owner = in->owner;
        if (max->truncated == nullptr && owner != nullptr && zem_elf_is_elf_handle(owner) &&
            !zem_section_bytes_in_file(owner, in))
          max->truncated = in;
        if (owner != nullptr && zem_elf_is_elf_handle(owner) &&
            (owner->file_flags & ZEM_F_DYNAMIC) == 0) {
          const zem_elf_file_data *data = zem_elf_data(owner);
          // Normally `sh_info` tells how many symbols are local. Where the table does not keep
          // locals in front, the whole table is counted, at 16 bytes a symbol: 3200 bytes give
          // 200.
          const uint32_t locals = data->bad_symtab ? data->symtab_header.sh_size / 16
                                                   : data->symtab_header.sh_info;
          max->locals = std::max(max->locals, locals);
          const zem_elf_section_extra *extra = zem_elf_section_data(in);
          if (out_is_reloc) {
            count = 0;
          } else if (emit_relocs) {
            const uint32_t extra_count =
                hooks->final_link_hook_b != nullptr
                    ? hook<zem_elf_extra_relocs_fn>(hooks->final_link_hook_b)(in)
                    : 0;
            count = in->reloc_count + extra_count;
            if (extra != nullptr) {
              rel_part = entries_of(extra->rel.header);
              rela_part = entries_of(extra->rela.header);
              // The extras go where the section's own relocations go.
              if (extra->rela.header != nullptr || extra->rel.header == nullptr)
                rela_part += extra_count;
              else
                rel_part += extra_count;
              // The two parts are known separately, so they are added to the matching headers
              // below instead of the whole count going to one of them by `use_rela`.
              split = true;
            }
          } else if (hooks->final_link_word_64 != nullptr) {
            // When input relocations are not kept, only the backend can tell how many it will
            // still put into the output for this section.
            count = hook<zem_elf_count_relocs_fn>(hooks->final_link_word_64)(params, in);
          }
          if ((in->flags & ZEM_SEC_RELOC) != 0 && extra != nullptr) {
            // A section may have both a REL and a RELA header; the raw buffer has to hold the two
            // together, hence the sum.
            const uint64_t ext = uint64_t{extra->rel.header ? extra->rel.header->sh_size : 0} +
                                 (extra->rela.header ? extra->rela.header->sh_size : 0);
            max->external_relocs = std::max(max->external_relocs, ext);
            max->internal_relocs = std::max<uint64_t>(max->internal_relocs, in->reloc_count);
          }
        }
      }
      if (count == 0) continue;
      out->reloc_count += count;
      if (out_extra == nullptr) continue;
      // Example: an input with 3 REL and 10 RELA entries adds 13 to `reloc_count`, 3 to the REL
      // header and 10 to the RELA header. Unsplit counts go entirely to the form that the output
      // section uses.
      if (split) {
        out_extra->rel.count += rel_part;
        out_extra->rela.count += rela_part;
      } else if (out->use_rela) {
        out_extra->rela.count += count;
      } else {
        out_extra->rel.count += count;
      }
    }
    // The flag follows the fresh count, whatever it was before. Later steps rely on it to decide
    // where relocation buffers are allocated, adjusted and freed.
    if (out->reloc_count != 0)
      out->flags |= ZEM_SEC_RELOC;
    else
      out->flags &= ~ZEM_SEC_RELOC;
    // A section that takes no memory at run time gets address 0 unless its address was fixed on
    // purpose.
    if ((out->flags & ZEM_SEC_ALLOC) == 0 && !out->address_fixed) out->address = 0;
  }
}

// SHF_LINK_ORDER inputs are laid out by the address of their
// linked sections.
bool order_linked_sections(zem_file *output, zem_section_record *out) {
  // Rewrites both the offsets of the pieces and the chain of link orders. It has to run before any
  // input is relocated, because relocation and symbol values read `output_offset`.
  zem_section_record *ordered = nullptr;
  zem_section_record *other = nullptr;
  bool other_is_order = false;
  std::vector<zem_link_order *> orders;
  for (zem_link_order *o = first_order(out); o != nullptr; o = o->next) {
    orders.push_back(o);
    bool is_ordered = false;
    if (o->type == LINK_ORDER_INDIRECT) {
      zem_section_record *in = o->input_section;
      const zem_elf_section_extra *x = zem_elf_section_data(in);
      // A link at or past the section count does not make an input ordered; the section is then
      // treated like any unordered one.
      if (is_elf_object_of_class(in->owner, output) && x != nullptr && x->index > 0 &&
          (x->header.sh_flags & ZEM_SHF_LINK_ORDER) != 0 &&
          x->header.sh_link < zem_elf_data(in->owner)->section_count)
        is_ordered = true;
      if (is_ordered)
        ordered = in;
      else
        other = in;
    } else {
      other_is_order = true;
    }
    // Checked after each piece, so the message names the pair that first clashed. A piece that is
    // not an input section also counts as unordered, but has no name to print, hence the shorter
    // message.
    if (ordered != nullptr && (other != nullptr || other_is_order)) {
      if (other != nullptr)
        _zem_emit_message(zem_translate("%A has both ordered [`%A' in %B] and unordered [`%A' in "
                                        "%B] sections"),
                          out, ordered, ordered->owner, other, other->owner);
      else
        _zem_emit_message(zem_translate("%A has both ordered and unordered sections"), out);
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
  }
  // Past this line every piece is an ordered input section: any other kind would have ended in the
  // mixing error above. That is why the code below may use `input_section` without looking at the
  // type.
  if (ordered == nullptr || orders.empty()) return true;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  auto linked_address = [&](zem_section_record *in) -> uint32_t {
    const uint32_t link = zem_elf_section_data(in)->header.sh_link;
    // A link of 0 names no section. The backend may warn about it, and the piece sorts to the
    // front with address 0.
    if (link == 0) {
      if (hooks->link_order_error != nullptr)
        hooks->link_order_error(zem_translate("%B: warning: sh_link not set for section `%A'"),
                                in->owner, in);
      return 0;
    }
    // A link naming a header without a section, or a section outside the
    // output, sorts first.
    zem_section_record *target = zem_elf_section_at_index(in->owner, link);
    if (target == nullptr || target->output_section == nullptr) return 0;
    // A target at offset 0x40 of an output section at 0x1000 yields the sort key 0x1040.
    return target->output_section->address + target->output_offset;
  };
  std::vector<std::pair<uint32_t, zem_link_order *>> keyed;
  keyed.reserve(orders.size());
  for (zem_link_order *o : orders) keyed.emplace_back(linked_address(o->input_section), o);
  // The sort is stable so that pieces with equal keys, among them those with key 0, keep the order
  // they had.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  const uint32_t opb = zem_octets_per_byte_of(output);
  // Offsets run in octets and are divided by `opb` only for `output_offset`. With an alignment of
  // 4, a first piece of 10 octets lies at 0 and the next moves from 10 up to 12.
  uint64_t offset = 0;
  zem_link_order *previous = nullptr;
  for (auto &[key, o] : keyed) {
    zem_section_record *in = o->input_section;
    const uint64_t align = uint64_t{1} << in->alignment_power;
    offset = (offset + align - 1) & ~(align - 1);
    in->output_offset = static_cast<uint32_t>(offset / opb);
    o->offset = static_cast<uint32_t>(offset);
    offset += o->size;
    if (previous == nullptr)
      out->map_head = o;
    else
      previous->next = o;
    previous = o;
  }
  // The piece that is now last may have had a successor in the old order; without this the chain
  // could run in a circle.
  previous->next = nullptr;
  out->map_tail = previous;
  return true;
}

const char *class_name(uint8_t elf_class) {
  switch (elf_class) {
    case 0: return "ELFCLASSNONE";
    case 1: return "ELFCLASS32";
    case 2: return "ELFCLASS64";
    default: ZEM_ABORT(kSource, "class_name");
  }
}

// The queued symbols' names enter the string table in the symbols' order,
// which fixes the table's order. Inserted in one run rather than as each
// symbol was queued, the index's cells can be fetched a few names ahead,
// and they stay in the cache between names.
bool insert_pending_names(elf_final_link_state *state, elf_pending_symbol *pending, uint32_t count) {
  constexpr uint32_t kAhead = 8;
  for (uint32_t i = 0; i < count; ++i) {
    // The look-ahead stops before the end of the queue, and symbols without a name are skipped
    // since they enter no string.
    if (i + kAhead < count && pending[i + kAhead].name != nullptr)
      zem_elf_strtab_prefetch(state->symbol_strings, pending[i + kAhead].name_hash);
    elf_pending_symbol &p = pending[i];
    if (p.name == nullptr) continue;
    const uint32_t index =
        zem_elf_strtab_insert_hashed(state->symbol_strings, p.name, p.name_length, p.name_hash);
    if (index == static_cast<uint32_t>(-1)) return false;
    // For now `st_name` holds the string's index in the table, not its offset. The offset is not
    // known until suffixes are merged, and the index is exchanged for it when the symbol is
    // written.
    p.symbol.st_name = index;
  }
  return true;
}

// The queued symbols go to `.symtab`.
bool write_pending_symbols(elf_final_link_state *state) {
  zem_file *output = state->output;
  zem_elf_link_table *table = zem_elf_table(state->params);
  zem_elf_file_data *data = zem_elf_data(output);
  // The names enter only now, when their number is known: sized from the
  // inputs' symbol counts, the index would be twice as large where most
  // symbols lie in discarded group members or repeat in many inputs.
  if (!zem_elf_strtab_reserve(state->symbol_strings, table->pending_symbol_count) ||
      !insert_pending_names(state, table->pending_symbols, table->pending_symbol_count))
    return false;
  // Has to come after the last insertion and before the first offset is taken: a name that ends
  // another, as `bar` ends `foobar`, can share its bytes, which settles the offsets.
  zem_elf_strtab_merge_suffixes(state->symbol_strings);
  const uint32_t count = table->pending_symbol_count;
  if (count != 0) {
    ZEM_ASSERT(kSource, data->symtab_index != 0);
    const zem_elf_class_layout *layout = zem_elf_layout_of(output);
    std::unique_ptr<uint8_t, decltype(&free)> buffer(
        static_cast<uint8_t *>(zem_heap_zalloc_array(count, layout->sym_size)), free);
    if (buffer == nullptr) return false;
    if (state->extended_index_needed) {
      // This buffer covers the symbols of the whole output and is indexed by `output_index`, while
      // the symbol buffer covers the queued ones only. It outlives this function, and the caller
      // writes it behind `.symtab`.
      state->extended_index_buffer = static_cast<uint8_t *>(zem_heap_zalloc_array(output->symbol_count, 4));
      if (state->extended_index_buffer == nullptr) return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      elf_pending_symbol &p = table->pending_symbols[i];
      zem_elf_raw_symbol sym = p.symbol;
      sym.st_name = p.name == nullptr ? 0 : zem_elf_strtab_take_offset(state->symbol_strings, sym.st_name);
      // Turns an output index into a place in this batch. With 100 symbols in the output and 60
      // queued, the batch begins at index 40, so index 45 goes to slot 5. The queue's own order
      // does not matter.
      const uint32_t slot = p.output_index - (output->symbol_count - count);
      layout->swap_symbol_out(output, &sym, buffer.get() + uint64_t{slot} * layout->sym_size,
                              state->extended_index_buffer != nullptr
                                  ? state->extended_index_buffer + uint64_t{p.output_index} * 4
                                  : nullptr);
    }
    zem_elf_section_header &symtab = data->symtab_header;
    const uint64_t bytes = uint64_t{count} * layout->sym_size;
    // The batch is appended behind what `sh_size` already covers, and the size grows only once the
    // write has succeeded.
    if (zem_set_position(output, symtab.sh_offset + symtab.sh_size, SEEK_SET) != 0 ||
        zem_write_bytes(buffer.get(), static_cast<int64_t>(bytes), output) != static_cast<int64_t>(bytes))
      return false;
    symtab.sh_size += static_cast<uint32_t>(bytes);
  }
  free(table->pending_symbols);
  table->pending_symbols = nullptr;
  table->pending_symbol_count = table->pending_symbol_capacity = 0;
  return true;
}

bool write_at(zem_file *output, int64_t offset, const void *bytes, uint64_t size) {
  return zem_set_position(output, offset, SEEK_SET) == 0 &&
         zem_write_bytes(bytes, static_cast<int64_t>(size), output) == static_cast<int64_t>(size);
}

// The local part of `.dynsym` (section symbols and local symbols
// entered by the dynamic code).
bool write_local_dynamic_symbols(zem_file *output, zem_link_params *params) {
  // Fills `.dynsym` in memory only; the loop over the dynamic owner's sections writes the bytes
  // later. A link without dynamic sections, or with `.dynsym` dropped from the output, has nothing
  // to do here and succeeds.
  zem_elf_link_table *table = zem_elf_table(params);
  zem_section_record *dynsym = table->dynsym_section;
  if (!table->dynamic_sections_made || dynsym == nullptr || dynsym->output_section == nullptr ||
      zem_is_abs_section(dynsym->output_section) || dynsym->contents == nullptr)
    return true;
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  // ELF wants the index of the first non-local symbol here. The null symbol takes index 0, so 3
  // local symbols give 4.
  if (zem_elf_section_extra *x = zem_elf_section_data(dynsym->output_section))
    x->header.sh_info = table->local_dynsym_count + 1;
  // Section indexes from 0xff00 up are reserved values. No extended-index buffer is passed for
  // `.dynsym`, so such an index cannot be stored and the link fails instead.
  auto representable = [](uint32_t index) { return !(index >= 0xff00 && index <= ZEM_SHN_BAD); };
  if (params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED ||
      table->relocatable_executable) {
    for (zem_section_record *out = output->first_section; out != nullptr; out = out->next) {
      const zem_elf_section_extra *x = zem_elf_section_data(out);
      // Only sections that were given a place in `.dynsym` have a positive `dynamic_index`; it is
      // the slot written below.
      if (x == nullptr || x->dynamic_index <= 0) continue;
      zem_elf_raw_symbol sym{};
      sym.st_info = ZEM_STT_SECTION;
      sym.st_shndx = static_cast<uint32_t>(x->index);
      ZEM_ASSERT(kSource, x->index > 0);
      if (!representable(sym.st_shndx)) return elf_report_too_many_sections(output);
      sym.st_value = out->address;
      layout->swap_symbol_out(output, &sym,
                              dynsym->contents + uint64_t(x->dynamic_index) * layout->sym_size,
                              nullptr);
    }
  }
  for (zem_local_dynsym_entry *e = table->local_dynsyms; e != nullptr; e = e->next) {
    zem_elf_raw_symbol sym = e->symbol;
    // Clears the visibility bits, which say nothing about a symbol that is local anyway.
    sym.st_other &= static_cast<uint8_t>(~3u);
    // The input's section index and section-relative value become the output's. Value 4 in a piece
    // at offset 0x30 of a section at 0x2000 becomes 0x2034. A symbol whose section is not in the
    // output keeps its own index and value.
    if (zem_section_record *in = zem_elf_section_at_index(e->input, sym.st_shndx);
        in != nullptr && in->output_section != nullptr) {
      const zem_elf_section_extra *x = zem_elf_section_data(in->output_section);
      sym.st_shndx = x != nullptr ? static_cast<uint32_t>(x->index) : 0;
      if (!representable(sym.st_shndx)) return elf_report_too_many_sections(output);
      sym.st_value += in->output_section->address + in->output_offset;
    }
    layout->swap_symbol_out(output, &sym,
                            dynsym->contents + uint64_t{e->dynamic_index} * layout->sym_size, nullptr);
  }
  return true;
}

// The import library: the output's global definitions as absolute symbols.
bool write_import_library(zem_file *output, zem_link_params *params) {
  // Reads the symbols back through the output's own target, so it can run only once the output's
  // symbol table is written. The library gets symbols and no section contents.
  zem_file *implib = params->out_implib;
  if (!zem_assign_format(implib, ZEM_KIND_OBJECT)) return false;
  implib->start_address = 0;
  implib->file_flags = output->file_flags & ~ZEM_F_HAS_RELOCS;
  // A refused architecture is tolerated in one case: the output's target was not a default, and
  // the library already has a machine of the same architecture.
  const zem_machine_record *machine = output->machine;
  if (machine != nullptr && implib->target->set_architecture != nullptr &&
      !implib->target->set_architecture(implib, machine->architecture, machine->machine) &&
      (output->target_defaulted || implib->machine == nullptr ||
       implib->machine->architecture != machine->architecture))
    return false;
  const int64_t size = output->target->symbol_table_size(output);
  if (size < 0) return false;
  std::unique_ptr<zem_symbol_record *, decltype(&free)> symbols(
      static_cast<zem_symbol_record **>(zem_heap_alloc(size != 0 ? size : 1)), free);
  if (symbols == nullptr) return false;
  int64_t count = output->target->read_symbol_table(output, symbols.get());
  if (count < 0) return false;
  if (implib->target->copy_header_private_data != nullptr &&
      !implib->target->copy_header_private_data(output, implib))
    return false;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  using filter_fn = int64_t (*)(zem_file *, zem_link_params *, zem_symbol_record **, int64_t);
  // The filter narrows the array in place and returns how many leading entries to use. A backend
  // may supply its own choice of symbols.
  count = hooks->final_link_hook != nullptr
              ? hook<filter_fn>(hooks->final_link_hook)(output, params, symbols.get(), count)
              : zem_elf_filter_implib_symbols(output, params, symbols.get(), count);
  // A library without symbols would be of no use to a later link, so an empty result is an error,
  // as is a failed filter.
  if (count <= 0) {
    zem_set_error(ZEM_ERR_NO_SYMBOLS);
    _zem_emit_message(zem_translate("%B: no symbol found for import library"), implib);
    return false;
  }
  // The copies come from the library's pool because the `symbols` array is freed when this
  // function returns. The table has one entry more than needed, left zero as its end.
  auto *copies = static_cast<zem_elf_symbol *>(zem_pool_zalloc(implib, uint64_t(count) * sizeof(zem_elf_symbol)));
  auto *table = static_cast<zem_symbol_record **>(
      zem_pool_zalloc(implib, uint64_t(count + 1) * sizeof(zem_symbol_record *)));
  if (copies == nullptr || table == nullptr) return false;
  for (int64_t i = 0; i < count; ++i) {
    const zem_symbol_record *from = symbols.get()[i];
    zem_elf_symbol &to = copies[i];
    to = *reinterpret_cast<const zem_elf_symbol *>(from);
    to.symbol.owner = implib;
    // With no sections in the library, values must be absolute: offset 0x24 in a section at 0x1000
    // becomes 0x1024. The generic and the raw ELF view of the symbol are both updated so that they
    // agree.
    if (from->section != nullptr && !zem_is_abs_section(from->section))
      to.symbol.value += from->section->address;
    to.symbol.section = &zem_abs_section;
    to.raw.st_shndx = ZEM_SHN_ABS;
    to.raw.st_value = to.symbol.value;
    table[i] = &to.symbol;
  }
  if (!zem_install_symbol_table(implib, table, static_cast<uint32_t>(count))) return false;
  if (implib->target->copy_file_private_data != nullptr &&
      !implib->target->copy_file_private_data(output, implib))
    return false;
  return zem_close_handle(implib);
}

// The symbol walks see every entry as it is, warning entries included: the
// callback skips a warning that wraps a symbol nothing defined or used.
void walk_output_symbols(zem_link_params *params, void *walk) {
  zem_hash_walk(
      &params->hash->table,
      [](zem_hash_entry *entry, void *data) {
        return elf_link_output_extsym(reinterpret_cast<zem_link_hash_entry *>(entry), data);
      },
      walk);
}

}  // namespace

// Runs on every way out of the final link once the string table exists. The state starts out
// zeroed and freeing null does nothing, so a link that failed halfway can be released too.
// Pointers are cleared so that nothing stale remains in the state or the sections.
void elf_final_link_release(zem_file *output, elf_final_link_state *state) {
  zem_elf_release_symbol_buckets();
  if (state->symbol_strings != nullptr) zem_elf_strtab_destroy(state->symbol_strings);
  state->symbol_strings = nullptr;
  free(state->contents);
  free(state->external_relocs);
  free(state->internal_relocs);
  free(state->external_syms);
  free(state->external_shndx);
  free(state->internal_syms);
  free(state->indices);
  free(state->sections);
  free(state->extended_index_buffer);
  state->contents = nullptr;
  state->external_relocs = nullptr;
  state->internal_relocs = nullptr;
  state->external_syms = state->external_shndx = nullptr;
  state->internal_syms = nullptr;
  state->indices = nullptr;
  state->sections = nullptr;
  state->extended_index_buffer = nullptr;
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    if ((s->flags & ZEM_SEC_RELOC) == 0) continue;
    zem_elf_section_extra *x = zem_elf_section_data(s);
    if (x == nullptr) continue;
    free(x->rel.symbol_links);
    free(x->rela.symbol_links);
    x->rel.symbol_links = x->rela.symbol_links = nullptr;
  }
  // `.dynamic` grew on the heap one entry at a time; it is written by now.
  const zem_elf_link_table *table = zem_elf_table(state->params);
  if (table != nullptr && table->dynamic_owner != nullptr) {
    if (zem_section_record *dynamic =
            zem_find_linker_created_section(table->dynamic_owner, ".dynamic")) {
      free(dynamic->contents);
      dynamic->contents = nullptr;
    }
  }
}

namespace {

// The order of the steps is fixed by what they feed. Measuring the inputs precedes the layout,
// which gives sections their places; the null and section symbols are queued next, then the inputs
// are relocated. Global symbols follow in two passes, local before global, and only then can
// `.symtab`, `.strtab` and the indexes in output relocations be completed. The dynamic sections
// are finished last, when addresses and symbols are known.
bool final_link(zem_file *output, zem_link_params *params, elf_relocation_ahead &ahead) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return false;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  zem_elf_file_data *data = zem_elf_data(output);
  const bool relocatable = params->output_kind == ZEM_OUTPUT_RELOCATABLE;

  if (params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED)
    output->file_flags |= ZEM_F_DYNAMIC;
  const bool emit_relocs = relocatable || params->emit_relocs;
  elf_final_link_state state{};
  state.params = params;
  state.output = output;
  // Kept relocations refer to symbols by index, so asking for them brings the symbol table back
  // even where stripping would drop it.
  const bool write_symbols = params->strip != 3 || emit_relocs;
  const uint32_t symbols_in = write_symbols ? input_symbol_count(params, layout) : 0;
  state.symbol_strings = zem_elf_strtab_create();
  if (state.symbol_strings == nullptr) return false;
  struct Release {
    zem_file *output;
    elf_final_link_state *state;
    ~Release() { elf_final_link_release(output, state); }
  } release{output, &state};
  // Sections relocated ahead are done (or redone) while the link's state
  // still stands.
  if (ahead.active()) {
    state.ahead = &ahead;
    ahead.attach(&state);
  }
  // Declared after `release` on purpose: destructors run in reverse order, so on an early return
  // outstanding work is settled before the buffers it uses are freed.
  struct Settle {
    elf_relocation_ahead *ahead;
    ~Settle() {
      if (ahead != nullptr) ahead->settle();
    }
  } settle{state.ahead};
  zem_file *dynobj = table->dynamic_owner;
  if (table->dynamic_sections_made && dynobj != nullptr) {
    state.hash_section = zem_find_linker_created_section(dynobj, ".hash");
    state.version_section = zem_find_linker_created_section(dynobj, ".vok.version");
  }

  // The object-attributes section is written whole at the end.
  zem_section_record *attributes = nullptr;
  for (zem_section_record *out = output->first_section; out != nullptr; out = out->next) {
    const bool named = (hooks->attr_section_name != nullptr &&
                        strcmp(out->name, hooks->attr_section_name) == 0) ||
                       strcmp(out->name, ".vok.attributes") == 0;
    if (!named) continue;
    // The inputs' own attribute bytes must not be copied, as the merged form replaces them.
    // Dropping the link orders below keeps the later walks from visiting the pieces; a merged size
    // of zero excludes the section instead.
    for (zem_link_order *o = first_order(out); o != nullptr; o = o->next)
      if (o->type == LINK_ORDER_INDIRECT) o->input_section->flags &= ~ZEM_SEC_HAS_CONTENTS;
    const uint32_t size = zem_elf_obj_attrs_section_size(output);
    if (size != 0) {
      out->size = size;
      out->map_head = out->map_tail = nullptr;
      attributes = out;
    } else {
      out->flags |= ZEM_SEC_EXCLUDE;
    }
  }

  Maxima max;
  count_relocations(output, params, emit_relocs, &max);
  // Stops before the layout and before any buffer is sized, so a damaged size in an input cannot
  // lead to a huge allocation.
  if (max.truncated != nullptr) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return false;
  }
  // Merging moves data within a section, so symbols that point into merged data need new values.
  // The walk is saved when no such input was seen, and a relocatable output skips it.
  if (!relocatable && max.merge_seen) zem_link_hash_walk(params->hash, elf_adjust_merged_symbol, output);

  // A provisional count: it only tells the layout whether there will be a symbol table. Counting
  // starts again from 0 once the layout is done.
  output->symbol_count = (params->strip != 3 || emit_relocs) ? 1 : 0;
  ZEM_ASSERT(kSource, !output->output_has_begun);
  if (!zem_elf_lay_out_output_file(output, params)) return false;

  for (zem_section_record *out = output->first_section; out != nullptr; out = out->next) {
    zem_elf_section_extra *x = zem_elf_section_data(out);
    if (x == nullptr) continue;
    if ((out->flags & ZEM_SEC_RELOC) != 0) {
      if (x->rel.header != nullptr && !_zem_elf_alloc_reloc_section(output, &x->rel)) return false;
      if (x->rela.header != nullptr && !_zem_elf_alloc_reloc_section(output, &x->rela)) return false;
      // The totals have served to size the buffers. The same fields start from zero again and then
      // count the relocations actually stored.
      x->rel.count = x->rela.count = 0;
    }
    // An offset of -1 means that the layout gave the section no place in the file. That is
    // expected only for a section to be compressed whose contents are not yet held; anything else
    // is an internal error.
    if (x->header.sh_offset == -1) {
      if ((out->flags & ZEM_SEC_COMPRESS_ON_OUTPUT) == 0 || out->contents != nullptr)
        ZEM_ABORT(kSource, "zem_elf_final_link");
      // The bytes collect in the header's buffer, where every writer puts
      // them and from which the section is compressed at the end.
      if (zem_elf_collected_contents(x->header) == nullptr) return false;
    }
  }

  output->symbol_count = 0;
  zem_elf_section_header &symtab = data->symtab_header;
  symtab.sh_type = ZEM_SHT_SYMTAB;
  symtab.sh_entsize = layout->sym_size;
  symtab.sh_addralign = 1u << layout->log2_file_align;
  // The queue holds every symbol of the output at once: the null symbol,
  // one per section and about one per input symbol. Sized so at the start,
  // it is not grown and copied while the link's main thread fills it.
  const uint32_t expected_symbols = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{symbols_in} + data->file_header.e_shnum + 1, UINT32_MAX));
  const uint32_t local_capacity = std::max(max.locals, kMinLocalCount);
  const uint32_t queue_capacity = std::max(local_capacity, expected_symbols);
  table->pending_symbols =
      static_cast<elf_pending_symbol *>(zem_heap_alloc_array(queue_capacity, sizeof(elf_pending_symbol)));
  if (table->pending_symbols == nullptr) return false;
  table->pending_symbol_capacity = queue_capacity;
  table->pending_symbol_count = 0;
  // With 0xff01 headers the highest section index is 0xff00, the first reserved value, which no
  // longer fits the symbol's own index field.
  state.extended_index_needed = data->file_header.e_shnum >= 0xff01;

  // The null symbol and one symbol per output section.
  if (write_symbols) {
    symtab.sh_size = 0;
    // The table gets its place while still empty; its size grows when the queued symbols are
    // written at the end.
    zem_elf_set_section_file_offset(&symtab, data->output->next_file_position, true);
    zem_elf_raw_symbol null_symbol{};
    // ELF reserves symbol index 0 for this entry, so it has to be queued before any other.
    if (elf_link_queue_symbol(&state, nullptr, &null_symbol, &zem_und_section, nullptr) != 1)
      return false;
    // Section symbols follow the order of the section headers, which can differ from the order of
    // the section list. Headers without a section leave a gap here and get no symbol.
    std::vector<zem_section_record *> by_index(data->file_header.e_shnum + 1, nullptr);
    for (zem_section_record *out = output->first_section; out != nullptr; out = out->next) {
      const zem_elf_section_extra *x = zem_elf_section_data(out);
      if (x != nullptr && x->index > 0 && static_cast<size_t>(x->index) < by_index.size())
        by_index[x->index] = out;
    }
    for (size_t i = 1; i < by_index.size(); ++i) {
      zem_section_record *out = by_index[i];
      if (out == nullptr) continue;
      // Taken just before queueing, the count is the index this symbol will receive. Relocations
      // against the section can then name it.
      out->target_index = static_cast<int32_t>(output->symbol_count);
      zem_elf_raw_symbol sym{};
      sym.st_value = relocatable ? 0 : out->address;
      sym.st_info = ZEM_STT_SECTION;
      sym.st_shndx = static_cast<uint32_t>(i);
      if (elf_link_queue_symbol(&state, nullptr, &sym, out, nullptr) != 1) return false;
    }
  }

  // The working buffers.
  auto alloc = [](uint64_t bytes) { return zem_heap_alloc(bytes != 0 ? bytes : 1); };
  if (max.contents != 0 && (state.contents = static_cast<uint8_t *>(alloc(max.contents))) == nullptr)
    return false;
  if (max.external_relocs != 0 &&
      (state.external_relocs = static_cast<uint8_t *>(alloc(max.external_relocs))) == nullptr)
    return false;
  if (max.internal_relocs != 0 &&
      (state.internal_relocs = static_cast<zem_elf_reloc_record *>(zem_heap_alloc_array(
           max.internal_relocs * layout->relocs_per_external, sizeof(zem_elf_reloc_record)))) == nullptr)
    return false;
  state.external_syms = static_cast<uint8_t *>(zem_heap_alloc_array(local_capacity, layout->sym_size));
  state.internal_syms =
      static_cast<zem_elf_raw_symbol *>(zem_heap_alloc_array(local_capacity, sizeof(zem_elf_raw_symbol)));
  state.indices = static_cast<int32_t *>(zem_heap_alloc_array(local_capacity, sizeof(int32_t)));
  state.sections =
      static_cast<zem_section_record **>(zem_heap_alloc_array(local_capacity, sizeof(zem_section_record *)));
  if (state.external_syms == nullptr || state.internal_syms == nullptr || state.indices == nullptr ||
      state.sections == nullptr)
    return false;
  // The buffer for extended section indexes is needed only if some input has such a table; the
  // search ends at the first one.
  bool any_shndx = false;
  for (zem_file *in = params->input_files; in != nullptr && !any_shndx;
       in = static_cast<zem_file *>(in->link_next_or_table))
    any_shndx = zem_elf_is_elf_handle(in) && zem_elf_data(in)->shndx_sections != nullptr;
  if (any_shndx &&
      (state.external_shndx = static_cast<uint8_t *>(zem_heap_alloc_array(local_capacity, 4))) == nullptr)
    return false;

  // The TLS segment's size.
  if (zem_section_record *tls = table->tls_section) {
    // The thread-local sections are taken as one unbroken run from `tls_section`; the last of them
    // fixes the end.
    zem_section_record *last = tls;
    for (zem_section_record *s = tls; s != nullptr && (s->flags & ZEM_SEC_THREAD_LOCAL) != 0; s = s->next)
      last = s;
    uint32_t size = last->size;
    // A last section without contents may still show size 0. The end of its last piece is used
    // then: offset 0x10 and size 8 give 0x18.
    if (size == 0 && (last->flags & ZEM_SEC_HAS_CONTENTS) == 0 && last->map_tail != nullptr) {
      const auto *o = static_cast<const zem_link_order *>(last->map_tail);
      size = o->offset + o->size;
    }
    uint32_t end = last->address + size;
    // Some backends want the end rounded up to the alignment of the first section. With the start
    // at 0x2000, alignment 16 and an end of 0x2013, the end becomes 0x2020 and the size 0x20.
    if (hooks->word_110 == 1) {
      const uint32_t align = 1u << tls->alignment_power;
      end = (end + align - 1) & ~(align - 1);
    }
    table->tls_size = end - tls->address;
  }

  for (zem_section_record *out = output->first_section; out != nullptr; out = out->next)
    if (!order_linked_sections(output, out)) return false;
  // The compact unwind entries take their places behind the header.
  if (!_zem_elf_fixup_eh_frame_hdr(params)) return false;

  // Every input, and the other pieces of each output section.
  for (zem_file *in = params->input_files; in != nullptr;
       in = static_cast<zem_file *>(in->link_next_or_table))
    in->output_has_begun = 0;
  // The list has the same order as the loop below, so the work done ahead runs in step with the
  // files as they are asked for.
  if (state.ahead != nullptr) state.ahead->expect_inputs(inputs_in_link_order(output));
  for (zem_section_record *out = output->first_section; out != nullptr; out = out->next) {
    for (zem_link_order *o = first_order(out); o != nullptr; o = o->next) {
      if (o->type == LINK_ORDER_INDIRECT && is_elf_object_of_class(o->input_section->owner, output)) {
        zem_file *owner = o->input_section->owner;
        // The first piece of an input causes the whole file to be relocated and written, across
        // all its output sections. Its later pieces are then passed over.
        if (owner->output_has_begun) continue;
        if (!elf_link_input_zem(&state, owner)) return false;
        owner->output_has_begun = 1;
      } else if (o->type == LINK_ORDER_SECTION_RELOC || o->type == LINK_ORDER_SYMBOL_RELOC) {
        if (!elf_reloc_link_order(output, params, out, o)) return false;
      } else if (!_zem_default_link_order(output, params, out, o)) {
        zem_file *owner = o->type == LINK_ORDER_INDIRECT ? o->input_section->owner : nullptr;
        if (owner != nullptr && zem_elf_is_elf_handle(owner)) {
          zem_set_error(ZEM_ERR_WRONG_FORMAT);
          _zem_emit_message(zem_translate("%B: file class %s incompatible with %s"), owner,
                            class_name(zem_elf_data(owner)->file_header.e_ident[ZEM_EI_CLASS]),
                            class_name(data->file_header.e_ident[ZEM_EI_CLASS]));
        }
        return false;
      }
    }
  }
  // The output symbols below change what relocation reads.
  if (state.ahead != nullptr && !state.ahead->settle()) return false;
  // The inputs' unwind entries and the buffers the workers relocated in are
  // free now, mostly in the workers' heaps, where the symbol table built
  // below cannot reuse them.
  host_release_free_heap();

  // Globals: those made local first, then the rest.
  elf_extsym_walk walk{false, true, false, &state};
  walk_output_symbols(params, &walk);
  if (walk.failed) return false;
  // This hook runs before `sh_info` is taken, so what it queues counts as local. Its counterpart
  // after the second walk adds symbols to the global part.
  if (write_symbols && hooks->final_link_word_53 != nullptr &&
      !hook<zem_elf_output_symbols_fn>(hooks->final_link_word_53)(output, params, &state,
                                                                   elf_link_queue_symbol))
    return false;
  // ELF requires local symbols to come first and stores the index of the first global here. One
  // null symbol, 30 section symbols and 200 locals give 231. Queueing a local symbol after this
  // line would break the table.
  symtab.sh_info = output->symbol_count;
  if (!write_local_dynamic_symbols(output, params)) return false;
  walk.local_pass = false;
  walk_output_symbols(params, &walk);
  if (walk.failed) return false;
  if (write_symbols && hooks->final_link_word_54 != nullptr &&
      !hook<zem_elf_output_symbols_fn>(hooks->final_link_word_54)(output, params, &state,
                                                                   elf_link_queue_symbol))
    return false;

  // Must precede the `.strtab` header below, since the string table has its final length only
  // after the names are inserted and their suffixes merged.
  if (!write_pending_symbols(&state)) return false;
  if (output->symbol_count != 0) {
    int64_t next = symtab.sh_offset + symtab.sh_size;
    if (state.extended_index_buffer != nullptr) {
      // Only the first record is filled and written; the loop leaves after it. There is one 4-byte
      // entry for each symbol, so 10 symbols take 40 bytes.
      for (zem_elf_shndx_section *x = data->shndx_sections; x != nullptr; x = x->next) {
        x->header.sh_type = ZEM_SHT_SYMTAB_SHNDX;
        x->header.sh_entsize = 4;
        x->header.sh_addralign = 4;
        x->header.sh_size = output->symbol_count * 4;
        next = zem_elf_set_section_file_offset(&x->header, next, true);
        if (!write_at(output, x->header.sh_offset, state.extended_index_buffer, x->header.sh_size))
          return false;
        break;
      }
    }
    zem_elf_section_header &strtab = data->strtab_header;
    strtab.sh_type = ZEM_SHT_STRTAB;
    strtab.sh_flags = hooks->word_112;
    strtab.sh_addr = 0;
    strtab.sh_size = zem_elf_strtab_length(state.symbol_strings);
    strtab.sh_entsize = 0;
    strtab.sh_link = 0;
    strtab.sh_info = 0;
    strtab.sh_addralign = 1;
    // `.strtab` goes behind the symbol table and the extended indexes, and the file position moves
    // past it for whatever is placed next.
    data->output->next_file_position = zem_elf_set_section_file_offset(&strtab, next, true);
    if (zem_set_position(output, strtab.sh_offset, SEEK_SET) != 0 ||
        !zem_elf_strtab_write(output, state.symbol_strings))
      return false;
  }

  if (params->out_implib != nullptr && !write_import_library(output, params)) {
    _zem_emit_message(zem_translate("%B: failed to generate import library"), params->out_implib);
    return false;
  }

  // Output relocations get their final symbol indexes and their order.
  for (zem_section_record *out = output->first_section; out != nullptr; out = out->next) {
    if ((out->flags & ZEM_SEC_RELOC) == 0) continue;
    zem_elf_section_extra *x = zem_elf_section_data(out);
    // The backend may decide for each section whether its relocations are sorted; without a hook
    // they are.
    const bool sort = hooks->final_link_hook_c != nullptr
                          ? hook<zem_elf_sort_relocs_fn>(hooks->final_link_hook_c)(out)
                          : true;
    if (x->rel.header != nullptr && !elf_link_adjust_relocs(output, out, &x->rel, sort)) return false;
    if (x->rela.header != nullptr && !elf_link_adjust_relocs(output, out, &x->rela, sort)) return false;
    out->reloc_count = 0;
  }

  // The dynamic sections.
  if (table->dynamic_sections_made && dynobj != nullptr) {
    zem_section_record *sorted = nullptr;
    uint32_t relative = 0;
    // Sorting comes first because `.dynamic` is filled from its results. Without `combreloc`, the
    // count stays 0 and the section null, and both are passed on as they are.
    if (params->combreloc) relative = elf_sort_dynamic_relocs(output, params, &sorted);
    if (!elf_fill_dynamic_section(output, params, relative, sorted)) return false;
  }
  if (dynobj != nullptr) {
    // The backend completes its sections in memory, so this has to happen before the loop below
    // writes their contents to the file.
    if (hooks->complete_dynamic_sections != nullptr &&
        !hook<zem_elf_complete_sections_fn>(hooks->complete_dynamic_sections)(output, params))
      return false;
    elf_check_text_relocations(output, params);
    const uint32_t opb = zem_octets_per_byte_of(output);
    for (zem_section_record *s = dynobj->first_section; s != nullptr; s = s->next) {
      // Passed over are sections without bytes, those not made by the linker or dropped from the
      // output, and the stabs strings and unwind data, which have writers of their own.
      if ((s->flags & ZEM_SEC_HAS_CONTENTS) == 0 || s->size == 0 ||
          (s->flags & ZEM_SEC_LINKER_CREATED) == 0 || s->output_section == nullptr ||
          zem_is_abs_section(s->output_section) || s == table->stab_info.stabstr ||
          s == table->eh_frame_info.hdr_section || elf_eh_frame_info_of(s) != nullptr)
        continue;  // an edited `.eh_frame` went through the `.eh_frame` writer
      // The bytes of `.dynstr` are held by the string table object and not in the section's
      // contents, so they are written straight to the section's place in the file.
      if (strcmp(s->name, ".dynstr") == 0) {
        const zem_elf_section_extra *x = zem_elf_section_data(s->output_section);
        if (x == nullptr || zem_set_position(output, x->header.sh_offset, SEEK_SET) != 0 ||
            !zem_elf_strtab_write(output, table->dynstr))
          return false;
      } else if (s->contents != nullptr &&
                 !zem_write_section_contents(output, s->output_section, s->contents,
                                             uint64_t{s->output_offset} * opb, s->size)) {
        return false;
      }
    }
  }

  if (relocatable) {
    // The walk visits every section even after a failure; `failed` collects the outcome, which is
    // checked once at the end. Section groups are filled in only for relocatable output.
    bool failed = false;
    for (zem_section_record *out = output->first_section; out != nullptr; out = out->next)
      zem_elf_set_group_contents(output, out, &failed);
    if (failed) return false;
  }
  if (table->stab_info.stabstr != nullptr && !_zem_stabs_write_strings(output, &table->stab_info))
    return false;
  if (!_zem_elf_write_eh_frame_hdr(output, params)) return false;
  data->output->made_by_linker = true;

  // The merged attributes are produced in one piece from the output's own records, in a zeroed
  // buffer of the size reserved before the layout. That size must not change in between.
  if (attributes != nullptr) {
    std::unique_ptr<uint8_t, decltype(&free)> buffer(
        static_cast<uint8_t *>(zem_heap_zalloc(attributes->size)), free);
    if (buffer == nullptr) return false;
    zem_elf_set_obj_attr_contents(output, buffer.get(), attributes->size);
    if (!zem_write_section_contents(output, attributes, buffer.get(), 0, attributes->size))
      return false;
  }
  return true;
}

}  // namespace

// `ahead` lives outside the inner function, so it outlasts the link's state and buffers. The inner
// link runs to its end first; its result then passes through `finish`, which gives the final
// answer.
bool zem_elf_final_link(zem_file *output, zem_link_params *params) {
  elf_relocation_ahead ahead(output, params);
  return ahead.finish(final_link(output, params, ahead));
}
