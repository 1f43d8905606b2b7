// Writing one ELF input into the output: its local symbols, its sections'
// relocated contents through the backend's relocate hook, references into
// discarded sections, constructor tables turned into init arrays, and the
// relocations that stay in the output. Sections that are not edited go to
// worker threads (elflink-relocate-ahead.h) when the link can have them there.
#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "zem/core/archures.h"
#include "zem/core/compress.h"
#include "zem/core/errors.h"
#include "zem/core/heap.h"
#include "zem/core/linker_services.h"
#include "zem/core/merge.h"
#include "zem/core/section.h"
#include "zem/elf/elf-layout.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink-relocate-ahead.h"
#include "zem/elflink/elflink-sections.h"
#include "zem/elflink/elflink.h"

namespace {
constexpr const char *kSource = "elflink-relocate.cc";
constexpr uint32_t kPropContentsAtRawSize = 1u << 25;
constexpr uint32_t kPropRelaSectionAddends = 1u << 6;

constexpr unsigned kSttRelc = 8;
constexpr unsigned kSttSrelc = 9;

// Addends of 32-bit relocations wrap around like the addresses they meet.
void shift_addend(zem_elf_reloc_record &rel, uint32_t delta) {
  rel.r_addend = static_cast<int32_t>(static_cast<uint32_t>(rel.r_addend) + delta);
}

struct InputSymbols {
  zem_elf_raw_symbol *locals = nullptr;
  uint32_t count = 0;    // candidates (all symbols of an unsorted table)
  bool unsorted = false;
};

bool is_relocatable(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_RELOCATABLE;
}

zem_section_record *section_of_index(zem_file *input, uint32_t index) {
  if (index == ZEM_SHN_UNDEF) return &zem_und_section;
  if (index == ZEM_SHN_ABS) return &zem_abs_section;
  if (index == ZEM_SHN_COMMON) return &zem_com_section;
  return zem_elf_section_at_index(input, index);
}

// Whether a local symbol's section still reaches the output.
bool output_section_kept(const zem_section_record *section) {
  const zem_section_record *out = section->output_section;
  if (out == nullptr) return false;
  if (zem_is_abs_section(out)) return zem_is_abs_section(section);
  return (out->flags & ZEM_SEC_EXCLUDE) == 0;
}

// Value and output section index of a local symbol as written out.
bool finish_local_symbol(elf_final_link_state *state, zem_elf_raw_symbol *sym,
                         zem_section_record *section) {
  zem_section_record *out = section->output_section;
  const uint32_t index = zem_elf_section_index_of(state->output, out);
  if (index == ZEM_SHN_BAD) return false;
  sym->st_shndx = index;
  sym->st_value += section->output_offset;
  if (!is_relocatable(state->params)) {
    sym->st_value += out->address;
    if (zem_elf_st_type(sym->st_info) == ZEM_STT_TLS) {
      zem_elf_link_table *table = zem_elf_table(state->params);
      ZEM_ASSERT(kSource, table != nullptr && table->tls_section != nullptr);
      if (table != nullptr && table->tls_section != nullptr)
        sym->st_value -= table->tls_section->address;
    }
  }
  return true;
}

const char *local_name(zem_file *input, const zem_elf_raw_symbol &sym) {
  const zem_elf_section_header &symtab = zem_elf_data(input)->symtab_header;
  return zem_elf_string_or_empty(input, symtab.sh_link, sym.st_name);
}

// The input's local symbols.
bool write_local_symbols(elf_final_link_state *state, zem_file *input, const InputSymbols &syms) {
  zem_link_params *params = state->params;
  bool have_file_symbol = false;
  for (uint32_t i = 0; i < syms.count; ++i) {
    state->indices[i] = -1;
    state->sections[i] = nullptr;
    zem_elf_raw_symbol sym = syms.locals[i];
    if (syms.unsorted && zem_elf_st_bind(sym.st_info) != ZEM_STB_LOCAL) continue;
    zem_section_record *section = section_of_index(input, sym.st_shndx);
    if (section == nullptr) continue;
    const unsigned type = zem_elf_st_type(sym.st_info);
    if (section->info_type == ZEM_INFO_MERGED && type != ZEM_STT_SECTION) {
      zem_elf_section_extra *extra = zem_elf_section_data(section);
      sym.st_value = _zem_merged_section_offset(
          state->output, &section,
          static_cast<zem_merge_section *>(extra != nullptr ? extra->edit_info : nullptr),
          sym.st_value);
      // Relocations against the symbol use its place in the merged section
      // (state->sections gets the section that holds it now).
      syms.locals[i].st_value = sym.st_value;
    }
    state->sections[i] = section;
    if (zem_is_und_section(section) || type == ZEM_STT_SECTION) continue;
    if (params->strip == 3 || params->discard == 3) continue;
    if (sym.st_shndx >= 1 && sym.st_shndx <= ZEM_SHN_BAD && !output_section_kept(section)) continue;
    const char *name = local_name(input, sym);
    if (name == nullptr) return false;
    if (params->strip == 2 && (params->keep_hash == nullptr ||
                               zem_hash_lookup(params->keep_hash, name, false, false) == nullptr))
      continue;
    if (input->target->is_local_label != nullptr && input->target->is_local_label(input, name) &&
        (params->discard == 2 ||
         (params->discard == 0 && (section->flags & ZEM_SEC_MERGE) != 0 && !is_relocatable(params))))
      continue;

    if (type == ZEM_STT_FILE) {
      have_file_symbol = true;
      ++state->file_symbol_count;
    } else if (!have_file_symbol) {
      zem_elf_raw_symbol file{};
      file.st_info = ZEM_STT_FILE;
      file.st_shndx = ZEM_SHN_ABS;
      if (elf_link_queue_symbol(state, input->file_name, &file, &zem_abs_section, nullptr) == 0)
        return false;
      have_file_symbol = true;
      ++state->file_symbol_count;
    }
    if (!finish_local_symbol(state, &sym, section)) return false;
    const int32_t index = static_cast<int32_t>(state->output->symbol_count);
    const int queued = elf_link_queue_symbol(state, name, &sym, section, nullptr);
    if (queued == 0) return false;
    if (queued == 1) state->indices[i] = index;
  }
  return true;
}

bool is_global_index(const InputSymbols &syms, zem_section_record **sections, uint32_t index) {
  return index >= syms.count || (syms.unsorted && sections[index] == nullptr);
}

zem_elf_link_symbol *global_of(zem_file *input, const InputSymbols &syms, uint32_t index) {
  const zem_elf_file_data *data = zem_elf_data(input);
  zem_link_hash_entry **links = data->symbol_links;
  const uint32_t first = syms.unsorted ? 0 : syms.count;
  const uint32_t total = data->symtab_header.sh_size / 16;
  if (links == nullptr || index < first || index >= total) return nullptr;
  zem_link_hash_entry *h = links[index - first];
  return h != nullptr ? zem_elf_follow_links(zem_elf_sym(h)) : nullptr;
}

// A ".ctors"/".dtors" section that feeds an init or fini array.
bool check_constructors(zem_file *input, zem_section_record *s) {
  if (s->size <= 4 || s->output_section == nullptr) return true;
  const char *out = s->output_section->name;
  const bool ctors = strncmp(s->name, ".ctors", 6) == 0 && strcmp(out, ".init_array") == 0;
  const bool dtors = strncmp(s->name, ".dtors", 6) == 0 && strcmp(out, ".fini_array") == 0;
  if (!(ctors || dtors) || (s->name[6] != '\0' && s->name[6] != '.')) return true;
  if (s->size != uint64_t{s->reloc_count} * 4) {
    _zem_emit_message(zem_translate("error: %B: size of section %A is not multiple of address "
                                    "size"),
                      input, s);
    zem_set_error(ZEM_ERR_ON_INPUT, input, ZEM_ERR_BAD_VALUE);
    return false;
  }
  s->flags |= ZEM_SEC_REVERSE_COPY;
  return true;
}

// Global symbols are read by the sections being relocated ahead: those
// finish before a symbol changes.
bool settle_before_symbol_change(elf_final_link_state *state) {
  return state->ahead == nullptr || state->ahead->settle();
}

// The symbols of an input that the check of references into discarded
// sections can act on: defined in a discarded section, an expression, a
// definition that a plugin's output replaces (or no symbol at all). Taken
// when the check is first needed for the input; the final link only ever
// takes symbols out of that set meanwhile (a redirection to the kept copy,
// an expression's value, a withdrawn definition), so a relocation whose
// symbol is not in it needs no look at the symbol at all.
class DiscardWatch {
 public:
  DiscardWatch(elf_final_link_state *state, zem_file *input, const InputSymbols &syms);
  // Whether a relocation against the symbol must be checked.
  bool watched(uint32_t index) const {
    return every_symbol_ || index >= marked_.size() || marked_[index] != 0;
  }
  // Whether no relocation of the input can meet anything to act on.
  bool quiet() const { return !every_symbol_ && !any_; }
  // The local symbol now stands for a section that stays: the references
  // after it have nothing to act on. A discarded copy's section symbol is
  // met many times over in the debugging sections.
  void unwatch(uint32_t index) {
    if (index < marked_.size()) marked_[index] = 0;
  }
  // Whether any of the symbols named (index 0 aside) must be checked; with
  // `positions`, those of the relocations naming them, ascending, when the
  // worker noted them and not every symbol is watched (left empty
  // otherwise: every relocation needs a look).
  bool watches_any(const elf_named_symbols &symbols, std::vector<uint32_t> *positions) const {
    if (every_symbol_) return true;
    const bool by_symbol = !symbols.positions.empty();
    bool any = false;
    for (size_t word = 0; word < symbols.named.size(); ++word) {
      uint64_t bits = symbols.named[word] & (word == 0 ? ~uint64_t{1} : ~uint64_t{0});
      for (; bits != 0; bits &= bits - 1) {
        const uint32_t index = static_cast<uint32_t>(word * 64 + std::countr_zero(bits));
        if (!watched(index)) continue;
        any = true;
        if (!by_symbol) return true;
        positions->insert(positions->end(), symbols.positions.begin() + symbols.first[index],
                          symbols.positions.begin() + symbols.first[index + 1]);
      }
    }
    std::sort(positions->begin(), positions->end());
    return any;
  }

 private:
  bool every_symbol_ = true;
  bool any_ = true;
  std::vector<uint8_t> marked_;
};

// What _zem_elf_kept_duplicate finds, from a worker's match when there is one.
zem_section_record *kept_duplicate(elf_final_link_state *state, zem_section_record *discarded) {
  if (state->ahead != nullptr)
    if (const std::optional<zem_section_record *> member = state->ahead->kept_member(discarded))
      return elf_keep_duplicate(discarded, *member);
  return _zem_elf_kept_duplicate(discarded, state->params);
}

// The relocations were mostly read on another core and are scanned faster
// than the hardware fetches them on its own.
constexpr uint32_t kRelocsFetchedAhead = 32;

// References into discarded sections, in the relocations at `only`
// (ascending positions; null: in all of them).
bool check_discarded_references(elf_final_link_state *state, zem_file *input, zem_section_record *s,
                                const InputSymbols &syms, DiscardWatch &watch,
                                zem_elf_reloc_record *relocs, uint32_t count, int action,
                                const std::vector<uint32_t> *only = nullptr) {
  zem_link_params *params = state->params;
  const uint32_t steps = only != nullptr ? static_cast<uint32_t>(only->size()) : count;
  for (uint32_t step = 0; step < steps; ++step) {
    const uint32_t r = only != nullptr ? (*only)[step] : step;
    if (only == nullptr) __builtin_prefetch(&relocs[r] + kRelocsFetchedAhead);
    const uint32_t index = zem_elf_r_sym(relocs[r].r_info);
    if (index == 0 || !watch.watched(index)) continue;
    zem_section_record **slot = nullptr;
    const char *name = nullptr;
    bool local = false;
    if (is_global_index(syms, state->sections, index)) {
      zem_elf_link_symbol *h = global_of(input, syms, index);
      if (h == nullptr) {
        char info[16];
        snprintf(info, sizeof info, "%08lx", static_cast<unsigned long>(relocs[r].r_info));
        _zem_emit_message(zem_translate("error: %B contains a reloc (0x%s) for section %A that "
                                        "references a non-existent global symbol"),
                          input, s, info);
        zem_set_error(ZEM_ERR_BAD_VALUE);
        return false;
      }
      if (h->referenced_by_object && zem_link_is_defined(&h->root) &&
          h->root.def_section != nullptr &&
          (h->root.def_section->flags & ZEM_SEC_LINKER_CREATED) == 0 &&
          h->root.def_section->owner != nullptr &&
          (h->root.def_section->owner->file_flags & ZEM_F_PLUGIN) != 0) {
        if (!settle_before_symbol_change(state)) return false;
        zem_file *owner = h->root.def_section->owner;
        h->root.type = ZEM_LINK_UNDEFINED;
        h->root.undef_owner = owner;
      }
      if (zem_link_is_defined(&h->root)) slot = &h->root.def_section;
      name = h->root.root.string;
    } else {
      slot = &state->sections[index];
      local = true;
    }
    // A local symbol's name is looked up only when it is needed (rarely:
    // this runs for every relocation).
    const auto symbol_name = [&] {
      return !local ? name
                    : zem_elf_name_of_symbol(input, &zem_elf_data(input)->symtab_header,
                                             &syms.locals[index], *slot);
    };
    const bool global = is_global_index(syms, state->sections, index);
    const zem_elf_link_symbol *typed = global ? global_of(input, syms, index) : nullptr;
    const unsigned type = global ? (typed != nullptr ? typed->elf_type : 0u)
                                 : zem_elf_st_type(syms.locals[index].st_info);
    if ((type == kSttRelc || type == kSttSrelc) && !is_relocatable(params)) {
      // The symbol's name is an expression; its value replaces the symbol.
      const uint32_t dot = s->output_section->address + s->output_offset + relocs[r].r_offset;
      const char *cursor = symbol_name();
      uint32_t value = 0;
      if (!elf_eval_complex_expression(&value, &cursor, input, state, dot, syms.locals,
                                       syms.count, type == kSttSrelc))
        return false;
      if (global) {
        if (!settle_before_symbol_change(state)) return false;
        zem_elf_link_symbol *h = global_of(input, syms, index);
        h->root.type = ZEM_LINK_DEFINED;
        h->root.def_section = &zem_abs_section;
        h->root.def_value = value;
      } else {
        syms.locals[index].st_value = value;
        syms.locals[index].st_shndx = ZEM_SHN_ABS;
        state->sections[index] = &zem_abs_section;
        ++state->local_edits;
      }
      continue;
    }
    if (action < 0 || slot == nullptr || *slot == nullptr || !zem_elf_section_is_discarded(*slot))
      continue;
    zem_section_record *discarded = *slot;
    if (action & ZEM_ELF_DISCARD_COMPLAIN)
      params->callbacks->on_error_message(
          zem_translate("%X`%s' referenced in section `%A' of %B: defined in discarded section "
                        "`%A' of %B\n"),
          symbol_name(), s, input, discarded, discarded->owner);
    if (action & ZEM_ELF_DISCARD_PRETEND) {
      if (zem_section_record *kept = kept_duplicate(state, discarded)) {
        if (!local && !settle_before_symbol_change(state)) return false;
        *slot = kept;
        if (local) ++state->local_edits;
        if (local && !zem_elf_section_is_discarded(kept)) watch.unwatch(index);
      }
    }
  }
  return true;
}

// Relocations that stay in the output.
bool keep_relocations(elf_final_link_state *state, zem_file *input, zem_section_record *s,
                      const InputSymbols &syms, zem_elf_reloc_record *relocs) {
  zem_link_params *params = state->params;
  zem_file *output = state->output;
  zem_section_record *out = s->output_section;
  zem_elf_section_extra *out_extra = zem_elf_section_data(out);
  zem_elf_section_extra *in_extra = zem_elf_section_data(s);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  const bool relocatable = is_relocatable(params);
  const uint32_t rel_count = in_extra->rel.header != nullptr && in_extra->rel.header->sh_entsize != 0
                                 ? in_extra->rel.header->sh_size / in_extra->rel.header->sh_entsize
                                 : 0;
  const uint32_t count = s->reloc_count;
  zem_link_hash_entry **rel_links =
      out_extra->rel.symbol_links != nullptr ? out_extra->rel.symbol_links + out_extra->rel.count
                                             : nullptr;
  zem_link_hash_entry **rela_links =
      out_extra->rela.symbol_links != nullptr ? out_extra->rela.symbol_links + out_extra->rela.count
                                              : nullptr;
  const uint32_t base = s->output_offset + (relocatable ? 0 : out->address);
  uint32_t last_offset = base;
  for (uint32_t r = 0; r < count; ++r) {
    zem_elf_reloc_record &rel = relocs[r];
    const bool from_rela = r >= rel_count;
    zem_link_hash_entry **link = from_rela ? (rela_links ? &rela_links[r - rel_count] : nullptr)
                                           : (rel_links ? &rel_links[r] : nullptr);
    const uint32_t mapped = zem_elf_map_section_offset(output, params, s, rel.r_offset);
    if (mapped == static_cast<uint32_t>(-1) || mapped == static_cast<uint32_t>(-2)) {
      rel.r_info = 0;
      rel.r_addend = 0;
      rel.r_offset = last_offset;
      if (link != nullptr) *link = nullptr;
      continue;
    }
    rel.r_offset = mapped + base;
    last_offset = rel.r_offset;
    const uint32_t index = zem_elf_r_sym(rel.r_info);
    if (index == 0) {
      if (link != nullptr) *link = nullptr;
      continue;
    }
    uint32_t new_index;
    if (is_global_index(syms, state->sections, index)) {
      zem_elf_link_symbol *h = global_of(input, syms, index);
      if (h == nullptr) {
        zem_set_error(ZEM_ERR_BAD_VALUE);
        return false;
      }
      ZEM_ASSERT(kSource, h->symtab_index < 0);
      h->symtab_index = -2;
      if (link != nullptr) *link = &h->root;
      new_index = index;  // rewritten once the symbol's final index is known
    } else {
      if (link != nullptr) *link = nullptr;
      const zem_elf_raw_symbol &local = syms.locals[index];
      zem_section_record *section = state->sections[index];
      if (zem_elf_st_type(local.st_info) == ZEM_STT_SECTION) {
        if (section != nullptr && zem_is_abs_section(section)) {
          new_index = 0;
        } else {
          if (section == nullptr || section->owner == nullptr) {
            zem_set_error(ZEM_ERR_BAD_VALUE);
            return false;
          }
          // The section the symbol names (or the kept twin of a discarded one)
          // decides the addend's shift into its output section.
          zem_section_record *placed = section;
          zem_section_record *target = section->output_section;
          if (target != nullptr && zem_is_abs_section(target) && section->kept_section != nullptr &&
              section->kept_section->output_section != nullptr) {
            placed = section->kept_section;
            target = placed->output_section;
            shift_addend(rel, 0u - target->address);
          }
          new_index = target != nullptr && !zem_is_abs_section(target)
                          ? _zem_elf_section_symbol_index(output, target, &rel.r_addend)
                          : 0;
          if (from_rela && (hooks->property_bits & kPropRelaSectionAddends) != 0)
            shift_addend(rel, placed->output_offset);
        }
      } else {
        if (state->indices[index] == -1) {
          if (params->strip == 3) {
            zem_set_error(ZEM_ERR_INVALID_OPERATION);
            return false;
          }
          if (section == nullptr) {
            zem_set_error(ZEM_ERR_BAD_VALUE);
            return false;
          }
          zem_elf_raw_symbol sym = local;
          if (!finish_local_symbol(state, &sym, section)) return false;
          const int32_t out_index = static_cast<int32_t>(output->symbol_count);
          if (elf_link_queue_symbol(state, local_name(input, local), &sym, section, nullptr) != 1)
            ZEM_ABORT(kSource, "keep_relocations");
          state->indices[index] = out_index;
        }
        new_index = static_cast<uint32_t>(state->indices[index]);
      }
    }
    rel.r_info = zem_elf_r_info(new_index, zem_elf_r_type(rel.r_info));
  }

  auto write = hooks->write_input_relocs != nullptr
                   ? zem_elf_hook<zem_elf_write_input_relocs_fn>(hooks->write_input_relocs)
                   : _zem_elf_write_output_relocs;
  if (rel_count != 0 && !write(output, s, in_extra->rel.header, relocs, rel_links)) return false;
  if (count > rel_count && in_extra->rela.header != nullptr &&
      !write(output, s, in_extra->rela.header, relocs + rel_count, rela_links))
    return false;
  return true;
}

// The section's contents into the output.
bool write_contents(elf_final_link_state *state, zem_section_record *s, uint8_t *contents) {
  zem_file *output = state->output;
  zem_link_params *params = state->params;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  if (hooks->section_written_by_backend != nullptr &&
      zem_elf_hook<zem_elf_section_written_fn>(hooks->section_written_by_backend)(output, params, s,
                                                                                  contents))
    return true;
  zem_elf_section_extra *extra = zem_elf_section_data(s);
  void *edit = extra != nullptr ? extra->edit_info : nullptr;
  switch (s->info_type) {
    case ZEM_INFO_STABS: {
      zem_elf_link_table *table = zem_elf_table(params);
      return table != nullptr &&
             _zem_stabs_write_section(output, &table->stab_info, s,
                                      reinterpret_cast<zem_stab_section_info **>(&extra->edit_info),
                                      contents);
    }
    case ZEM_INFO_MERGED:
      return _zem_write_merged_section(output, s, static_cast<zem_merge_section *>(edit));
    case ZEM_INFO_EH_FRAME:
      return _zem_elf_write_section_eh_frame(output, params, s, contents);
    case ZEM_INFO_EH_FRAME_ENTRY:
      return _zem_elf_write_section_eh_frame_entry(output, params, s, contents);
    default:
      break;
  }
  if ((s->flags & ZEM_SEC_EXCLUDE) != 0 || s->size == 0) return true;
  const uint64_t offset = uint64_t{s->output_offset} * zem_octets_per_byte_of(output);
  if ((s->flags & ZEM_SEC_REVERSE_COPY) == 0)
    return zem_write_section_contents(output, s->output_section, contents, offset, s->size);
  for (uint32_t done = 0; done + 4 <= s->size; done += 4) {
    if (!zem_write_section_contents(output, s->output_section, contents + s->size - 4 - done,
                                    offset + done, 4))
      return false;
  }
  return true;
}

// What becomes of references into discarded sections from this section
// (-1: they are left alone).
int discarded_action(zem_file *output, zem_file *input, zem_section_record *s) {
  const zem_elf_target_hooks *out_hooks = zem_elf_hooks_of(output);
  const zem_elf_target_hooks *in_hooks = zem_elf_hooks_of(input);
  const bool keep = in_hooks->keep_discarded_relocs != nullptr &&
                    zem_elf_hook<zem_elf_section_predicate_fn>(in_hooks->keep_discarded_relocs)(s);
  if (s->info_type == ZEM_INFO_STABS || s->info_type == ZEM_INFO_EH_FRAME ||
      s->info_type == ZEM_INFO_EH_FRAME_ENTRY || keep)
    return -1;
  return static_cast<int>(out_hooks->discarded_action != nullptr
                              ? zem_elf_hook<zem_elf_discarded_action_fn>(out_hooks->discarded_action)(s)
                              : _zem_elf_discarded_reloc_policy(s));
}

// The backend's relocation of the section and the relocations it keeps.
bool relocate(elf_final_link_state *state, zem_file *input, zem_section_record *s,
              const InputSymbols &syms, uint8_t *contents, zem_elf_reloc_record *relocs) {
  zem_link_params *params = state->params;
  const zem_elf_target_hooks *out_hooks = zem_elf_hooks_of(state->output);
  if (out_hooks->relocate_section == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  const int done = zem_elf_hook<zem_elf_relocate_section_fn>(out_hooks->relocate_section)(
      state->output, params, input, s, contents, relocs, syms.locals, state->sections);
  if (done == 0) return false;
  return !((done == 2 || is_relocatable(params) || params->emit_relocs) &&
           !keep_relocations(state, input, s, syms, relocs));
}

// The local symbols as they are now, for a section relocated later.
std::shared_ptr<elf_local_symbols_view> view_of(const elf_final_link_state *state,
                                                const InputSymbols &syms) {
  auto view = std::make_shared<elf_local_symbols_view>();
  view->symbols.assign(syms.locals, syms.locals + syms.count);
  view->sections.assign(state->sections, state->sections + syms.count);
  view->indices.assign(state->indices, state->indices + syms.count);
  return view;
}

bool is_expression_type(unsigned type) { return type == kSttRelc || type == kSttSrelc; }

DiscardWatch::DiscardWatch(elf_final_link_state *state, zem_file *input, const InputSymbols &syms) {
  if (syms.unsorted) return;
  const zem_elf_file_data *data = zem_elf_data(input);
  const uint32_t total = std::max<uint32_t>(data->symtab_header.sh_size / 16, syms.count);
  every_symbol_ = false;
  any_ = false;
  marked_.assign(total, 0);
  const auto mark = [this](uint32_t index) {
    marked_[index] = 1;
    any_ = true;
  };
  for (uint32_t i = 0; i < syms.count; ++i) {
    const zem_section_record *section = state->sections[i];
    if (zem_elf_section_is_discarded(section)) {
      mark(i);
      // A reference to a discarded group member asks for the member's type
      // and index in its input: fetched now, they are there by the time it comes.
      if (const zem_elf_section_extra *extra = zem_elf_section_data(section)) {
        __builtin_prefetch(&extra->header.sh_type);
        __builtin_prefetch(&extra->index);
      }
    } else if (is_expression_type(zem_elf_st_type(syms.locals[i].st_info))) {
      mark(i);
    }
  }
  for (uint32_t index = syms.count; index < total; ++index) {
    const zem_elf_link_symbol *h = global_of(input, syms, index);
    if (h == nullptr || is_expression_type(h->elf_type)) {
      mark(index);
      continue;
    }
    if (!zem_link_is_defined(&h->root)) continue;
    const zem_section_record *def = h->root.def_section;
    if (zem_elf_section_is_discarded(def) ||
        (def != nullptr && def->owner != nullptr && (def->owner->file_flags & ZEM_F_PLUGIN) != 0))
      mark(index);
  }
}

// What the sections of one input handed on share.
struct HandOnInput {
  std::shared_ptr<elf_reloc_tables_ahead> tables;  // read ahead; null: none
  std::shared_ptr<const elf_input_source> source;
  std::shared_ptr<elf_local_symbols_view> view;
  uint32_t view_edits = 0;
  bool opened = false;
};

// Hands the section to a worker, which reads, relocates and writes it.
// References into discarded sections are settled here, in order, from
// relocations read ahead or here, unless the input cannot have any: then
// the worker reads the relocations too, unless they were read ahead.
// `*handed` false: the section stays on the serial path.
bool hand_on(elf_final_link_state *state, zem_file *input, zem_section_record *s,
             const InputSymbols &syms, DiscardWatch &watch, HandOnInput &shared,
             bool *handed) {
  *handed = false;
  if (!shared.opened) {
    shared.opened = true;
    shared.tables = state->ahead->tables_of(input);
    shared.source = shared.tables != nullptr ? shared.tables->source() : elf_open_input_source(input);
  }
  if (shared.source == nullptr) return true;
  std::unique_ptr<zem_elf_reloc_record, decltype(&free)> relocs(nullptr, free);
  const bool relocated = (s->flags & ZEM_SEC_RELOC) != 0;
  elf_named_symbols named;  // by the relocations read ahead
  if (relocated && shared.tables != nullptr) relocs.reset(shared.tables->take(s, &named));
  std::vector<uint32_t> watched;  // the positions that need a look, when known
  const bool settled_here = relocated && !watch.quiet() &&
                            (named.named.empty() || watch.watches_any(named, &watched));
  if (settled_here && relocs == nullptr) {
    relocs.reset(elf_load_private_relocs(input, s));
    if (relocs == nullptr) return false;
  }
  if (relocated && !check_constructors(input, s)) return false;
  // A constructor table is copied backwards: here, by the serial path.
  if ((s->flags & ZEM_SEC_REVERSE_COPY) != 0) return true;
  *handed = true;
  if (settled_here &&
      !check_discarded_references(state, input, s, syms, watch, relocs.get(), s->reloc_count,
                                  discarded_action(state->output, input, s),
                                  watched.empty() ? nullptr : &watched))
    return false;
  if (shared.view == nullptr || shared.view_edits != state->local_edits) {
    shared.view = view_of(state, syms);
    shared.view_edits = state->local_edits;
  }
  return state->ahead->hand_on(input, s, shared.source, relocs.release(), shared.view);
}

}  // namespace

zem_elf_reloc_record *elf_load_private_relocs(zem_file *input, zem_section_record *s) {
  zem_elf_reloc_record *relocs = _zem_elf_load_section_relocs(input, s, nullptr, nullptr, false);
  const zem_elf_section_extra *extra = zem_elf_section_data(s);
  if (relocs == nullptr || extra == nullptr || relocs != extra->relocs) return relocs;
  const uint64_t bytes = elf_reloc_array_bytes(input, s);
  auto *copy = static_cast<zem_elf_reloc_record *>(zem_heap_alloc(bytes));
  if (copy != nullptr) memcpy(copy, relocs, bytes);
  return copy;
}

bool elf_relocate_and_write_section(elf_final_link_state *state, zem_file *input,
                                    zem_section_record *s, uint8_t *contents,
                                    zem_elf_reloc_record *relocs, elf_local_symbols_view &locals) {
  const zem_elf_file_data *data = zem_elf_data(input);
  InputSymbols syms;
  syms.locals = locals.symbols.empty() ? nullptr : locals.symbols.data();
  syms.count = static_cast<uint32_t>(locals.symbols.size());
  syms.unsorted = data->bad_symtab;
  // The link's arrays belong to a later input by now: the view stands in.
  zem_section_record **sections = state->sections;
  int32_t *indices = state->indices;
  state->sections = locals.sections.data();
  state->indices = locals.indices.data();
  const bool done = ((s->flags & ZEM_SEC_RELOC) == 0 ||
                     relocate(state, input, s, syms, contents, relocs)) &&
                    write_contents(state, s, contents);
  state->sections = sections;
  state->indices = indices;
  return done;
}

unsigned _zem_elf_discarded_reloc_policy(zem_section_record *section) {
  if ((section->flags & ZEM_SEC_DEBUGGING) != 0) return ZEM_ELF_DISCARD_PRETEND;
  if (strcmp(section->name, ".eh_frame") == 0 || strcmp(section->name, ".yav_except_table") == 0)
    return 0;
  return ZEM_ELF_DISCARD_COMPLAIN | ZEM_ELF_DISCARD_PRETEND;
}

zem_section_record *_zem_elf_kept_duplicate(zem_section_record *section, zem_link_params *params) {
  zem_section_record *kept = section->kept_section;
  if (kept == nullptr) return nullptr;
  // A kept group (COMDAT) stands for the member that defines the same symbols.
  if ((kept->flags & ZEM_SEC_GROUP) != 0)
    kept = zem_elf_matching_group_member(kept, section, params);
  return elf_keep_duplicate(section, kept);
}

zem_section_record *elf_keep_duplicate(zem_section_record *section, zem_section_record *kept) {
  auto measured = [](const zem_section_record *s) {
    return s->size_before_relax != 0 ? s->size_before_relax : s->size;
  };
  if (kept != nullptr && measured(kept) != measured(section)) kept = nullptr;
  section->kept_section = kept;
  return kept;
}

uint32_t _zem_elf_section_symbol_index(zem_file *output, zem_section_record *out,
                                       int32_t *addend) {
  if (out->target_index != 0) return static_cast<uint32_t>(out->target_index);
  // A section without a symbol of its own (one the output dropped) is
  // named through the nearest kept section, at the same address.
  uint32_t moved = static_cast<uint32_t>(*addend) + out->address;
  uint32_t index = 0;
  if (zem_section_record *near = _zem_nearest_kept_output_section(output, out, out->address)) {
    moved -= near->address;
    index = static_cast<uint32_t>(near->target_index);
  }
  *addend = static_cast<int32_t>(moved);
  return index;
}

bool _zem_elf_write_output_relocs(zem_file *output, zem_section_record *input_section,
                                  const zem_elf_section_header *input_header,
                                  zem_elf_reloc_record *relocs, zem_link_hash_entry **) {
  zem_section_record *out = input_section->output_section;
  zem_elf_section_extra *extra = zem_elf_section_data(out);
  zem_elf_reloc_data *data = nullptr;
  if (extra->rel.header != nullptr && extra->rel.header->sh_entsize == input_header->sh_entsize)
    data = &extra->rel;
  else if (extra->rela.header != nullptr &&
           extra->rela.header->sh_entsize == input_header->sh_entsize)
    data = &extra->rela;
  if (data == nullptr) {
    _zem_emit_message(zem_translate("%B: relocation size mismatch in %B section %A"), output,
                      input_section->owner, input_section);
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return false;
  }
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  const uint32_t entry_size = data->header->sh_entsize;
  const uint32_t entries = input_header->sh_size / input_header->sh_entsize;
  uint8_t *place = data->header->contents + uint64_t{data->count} * entry_size;
  const bool rela = entry_size == layout->rela_size;
  for (uint32_t i = 0; i < entries; ++i, place += entry_size) {
    if (rela)
      layout->swap_rela_out(output, &relocs[i], place);
    else
      layout->swap_reloc_out(output, &relocs[i], place);
  }
  data->count += entries;
  return true;
}

bool elf_link_input_zem(elf_final_link_state *state, zem_file *input) {
  if ((input->file_flags & ZEM_F_DYNAMIC) != 0) return true;
  zem_link_params *params = state->params;
  zem_file *output = state->output;
  zem_elf_file_data *data = zem_elf_data(input);
  const zem_elf_target_hooks *out_hooks = zem_elf_hooks_of(output);

  // The local symbols.
  InputSymbols syms;
  std::unique_ptr<zem_elf_raw_symbol, decltype(&free)> owned_symbols(nullptr, free);
  zem_elf_section_header &symtab = data->symtab_header;
  syms.unsorted = data->bad_symtab;
  syms.count = syms.unsorted ? symtab.sh_size / 16 : symtab.sh_info;
  if (syms.count != 0) {
    syms.locals = reinterpret_cast<zem_elf_raw_symbol *>(symtab.contents);
    if (syms.locals == nullptr) {
      syms.locals = zem_elf_get_elf_syms(input, &symtab, syms.count, 0, state->internal_syms,
                                         state->external_syms, state->external_shndx);
      if (syms.locals == nullptr) return false;
      if (syms.locals != state->internal_syms) owned_symbols.reset(syms.locals);
    }
  }
  if (!write_local_symbols(state, input, syms)) return false;

  // The sections.
  HandOnInput hand_on_input;
  std::optional<DiscardWatch> watch;
  const auto watch_of = [&]() -> DiscardWatch & {
    if (!watch) watch.emplace(state, input, syms);
    return *watch;
  };
  zem_elf_record_prefetch prefetch(input);
  for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
    prefetch.step();
    if (!s->linker_mark) continue;
    zem_elf_section_extra *extra = zem_elf_section_data(s);

    // Group sections of a relocatable output name their key symbol.
    if (is_relocatable(params) && (s->flags & ZEM_SEC_GROUP) != 0 &&
        (s->flags & ZEM_SEC_LINKER_CREATED) == 0 && extra != nullptr &&
        extra->header.sh_type == ZEM_SHT_GROUP && s->output_section != nullptr) {
      const uint32_t key = extra->header.sh_info;
      zem_elf_section_extra *out_extra = zem_elf_section_data(s->output_section);
      if (is_global_index(syms, state->sections, key)) {
        if (zem_elf_link_symbol *h = global_of(input, syms, key)) h->symtab_index = -2;
        if (out_extra != nullptr) out_extra->header.sh_info = static_cast<uint32_t>(-2);
      } else if (zem_elf_st_type(syms.locals[key].st_info) == ZEM_STT_SECTION) {
        zem_section_record *named = state->sections[key];
        if (out_extra != nullptr && named != nullptr && named->output_section != nullptr)
          out_extra->header.sh_info = static_cast<uint32_t>(named->output_section->target_index);
      } else if (out_extra != nullptr && state->sections[key] != nullptr &&
                 state->sections[key]->output_section != nullptr) {
        if (state->indices[key] == -1) {
          zem_elf_raw_symbol sym = syms.locals[key];
          sym.st_value += s->output_offset;
          sym.st_shndx = zem_elf_section_index_of(output, state->sections[key]->output_section);
          const int32_t index = static_cast<int32_t>(output->symbol_count);
          if (elf_link_queue_symbol(state, local_name(input, syms.locals[key]), &sym, s, nullptr) != 1)
            ZEM_ABORT(kSource, "elf_link_input_zem");
          state->indices[key] = index;
        }
        out_extra->header.sh_info = static_cast<uint32_t>(state->indices[key]);
      }
    }

    if ((s->flags & ZEM_SEC_HAS_CONTENTS) == 0 ||
        (s->size == 0 && (s->flags & ZEM_SEC_RELOC) == 0) ||
        (s->flags & ZEM_SEC_LINKER_CREATED) != 0)
      continue;
    if (state->ahead != nullptr && state->ahead->takes(input, s)) {
      bool handed = false;
      if (!hand_on(state, input, s, syms, watch_of(), hand_on_input, &handed)) return false;
      if (handed) continue;
    }

    // Contents.
    uint8_t *contents;
    std::unique_ptr<uint8_t, decltype(&free)> owned(nullptr, free);
    if (s->contents != nullptr) {
      contents = s->contents;
      if ((out_hooks->property_bits & kPropContentsAtRawSize) != 0 && s->size_before_relax != 0 &&
          s->size_before_relax < s->size) {
        memcpy(state->contents, s->contents, s->size_before_relax);
        contents = state->contents;
      }
    } else {
      contents = state->contents;
      if (!zem_get_full_section_contents(input, s, &contents)) return false;
      if (contents != state->contents) owned.reset(contents);
    }
    // Relaxation can grow a section past the bytes read from the input; the
    // shared buffer still holds the previous section there, and any of it
    // the backend does not overwrite must not reach the output.
    if (contents == state->contents && s->size_before_relax != 0 &&
        s->size_before_relax < s->size)
      memset(state->contents + s->size_before_relax, 0, s->size - s->size_before_relax);

    // A section may carry the flag without relocations of its own when the
    // backend still has work in it (code patched after relaxation).
    if ((s->flags & ZEM_SEC_RELOC) != 0) {
      zem_elf_reloc_record *relocs = _zem_elf_load_section_relocs(
          input, s, state->external_relocs, state->internal_relocs, false);
      if (relocs == nullptr && s->reloc_count != 0) return false;
      // The backend and the kept-relocation rewrite change the array: a
      // cached copy is worked on in the final link's buffer.
      if (relocs != nullptr && extra != nullptr && relocs == extra->relocs &&
          state->internal_relocs != nullptr) {
        memcpy(state->internal_relocs, relocs, elf_reloc_array_bytes(input, s));
        relocs = state->internal_relocs;
      }
      // Without the final link's buffer the array is this section's own.
      std::unique_ptr<zem_elf_reloc_record, decltype(&free)> owned_relocs(
          relocs != state->internal_relocs && (extra == nullptr || relocs != extra->relocs)
              ? relocs
              : nullptr,
          free);
      if (!check_constructors(input, s) ||
          !check_discarded_references(state, input, s, syms, watch_of(), relocs, s->reloc_count,
                                      discarded_action(output, input, s)) ||
          !relocate(state, input, s, syms, contents, relocs))
        return false;
    }

    if (!write_contents(state, s, contents)) return false;
  }
  if (state->ahead != nullptr) state->ahead->end_input(input);
  // Local symbols kept since the edits before layout are read no more: the
  // workers relocating this input's sections hold copies of their own.
  if (symtab.contents != nullptr &&
      syms.locals == reinterpret_cast<zem_elf_raw_symbol *>(symtab.contents)) {
    free(symtab.contents);
    symtab.contents = nullptr;
  }
  return true;
}
