// The relaxation pass of PowerPC code sections: branches whose targets are
// out of reach get a trampoline appended to their own section, and the
// areas that the relocation walk fills at a section's end (pic fix-up
// stubs, ppc476 patches) are sized here too.
#include "zem/ppc/elf32-ppc-trampolines.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

#include "zem/core/compress.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/link_params.h"
#include "zem/core/section.h"
#include "zem/elf/elf-write.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-relocate.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

constexpr const char *kSource = "zem/elf32-ppc";
constexpr uint32_t kRelaxable = ZEM_SEC_ALLOC | ZEM_SEC_CODE | ZEM_SEC_LINKER_CREATED;
constexpr unsigned kNoEdit = 0;
constexpr uint32_t kPicFixupBytes = 12;  // lis, lwz, branch back

struct FreeDeleter {
  void operator()(void *block) const { free(block); }
};

// What a trampoline reaches: a section and offset, and for an undefined
// target (partial links) the symbol, whose address is not known yet.
struct ppc_trampoline_target {
  const zem_section_record *section;
  uint32_t offset;
  const zem_elf_link_symbol *undefined;
  bool operator==(const ppc_trampoline_target &) const = default;
};
struct ppc_trampoline_target_hash {
  size_t operator()(const ppc_trampoline_target &t) const {
    const size_t a = std::hash<const void *>()(t.section);
    const size_t b = std::hash<const void *>()(t.undefined);
    return a ^ (b * 31) ^ (size_t{t.offset} * 0x9e3779b97f4a7c15ull);
  }
};
// The trampolines made by one call, by target: where each lies in the
// section. Branches of the same call share them; later calls never do.
using ppc_trampoline_fixup =
    std::unordered_map<ppc_trampoline_target, uint32_t, ppc_trampoline_target_hash>;

// Where a branch goes before any trampoline.
struct BranchTarget {
  zem_section_record *section = nullptr;
  uint32_t offset = 0;
  zem_elf_link_symbol *h = nullptr;           // the global symbol, followed
  const zem_elf_link_symbol *undefined = nullptr;
  ppc_plt_ref *plt_refs = nullptr;            // calls that may go through the PLT
  bool via_plt = false;                       // the target is a PLT entry or glink stub
};

zem_section_record *section_of_local(zem_file *input, uint32_t shndx) {
  if (shndx == ZEM_SHN_UNDEF) return &zem_und_section;
  if (shndx == ZEM_SHN_ABS) return &zem_abs_section;
  if (shndx == ZEM_SHN_COMMON) return &zem_com_section;
  return zem_elf_section_at_index(input, shndx);
}

bool is_pltrel24(uint32_t type) { return type == R_PPC_PLTREL24 || type == R_PPC_VLE_PLTREL24; }

class RelaxPass {
 public:
  RelaxPass(zem_file *input, zem_section_record *section, zem_link_params *params,
            ppc_elf_link_table *table)
      : input_(input),
        section_(section),
        params_(params),
        table_(table),
        options_(ppc_elf_link_options()),
        data_(zem_elf_data(input)),
        relocatable_(params->output_kind == ZEM_OUTPUT_RELOCATABLE),
        pic_(params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED),
        vle_section_((section->flags & ZEM_SEC_PPC_VLE) != 0),
        big_endian_(input->target->data_byte_order == ZEM_ENDIAN_BIG) {
    symbol_count_ = data_->symtab_header.sh_size / 16;
    first_global_ = data_->bad_symtab ? 0 : data_->symtab_header.sh_info;
    local_count_ = data_->bad_symtab ? symbol_count_ : data_->symtab_header.sh_info;
  }
  RelaxPass(const RelaxPass &) = delete;
  RelaxPass &operator=(const RelaxPass &) = delete;

  bool run(bool *again);

 private:
  bool scan(uint32_t *x);
  bool scan_one(zem_elf_reloc_record *relocs, uint32_t index, uint32_t *x);
  bool resolve(const zem_elf_reloc_record &rel, BranchTarget *target, bool *skip);
  void look_up_plt(const zem_elf_reloc_record &rel, BranchTarget *target) const;
  bool tls_call_removed(const zem_elf_reloc_record *relocs, uint32_t index) const;
  uint8_t tls_mask_of(uint32_t symbol_index) const;
  bool patch(uint32_t offset, ppc_branch_field field, uint32_t distance);
  bool add_spare_relocations(zem_elf_reloc_record *relocs, uint32_t spares);
  bool read_locals();
  bool pad_to_word(uint32_t rounded);
  bool last_scan_stands() const;
  ppc_relax_info *relax_info(bool make);
  uint32_t raw_size() const;

  zem_file *input_;
  zem_section_record *section_;
  zem_link_params *params_;
  ppc_elf_link_table *table_;
  const ppc_link_options &options_;
  zem_elf_file_data *data_;
  const bool relocatable_;
  const bool pic_;
  const bool vle_section_;
  const bool big_endian_;
  uint32_t symbol_count_ = 0;
  uint32_t first_global_ = 0;
  uint32_t local_count_ = 0;
  zem_section_record *got2_ = nullptr;
  std::unique_ptr<zem_elf_raw_symbol, FreeDeleter> locals_;
  uint8_t *contents_ = nullptr;
  bool read_contents_ = false;  // read here, into the file's pool
  ppc_trampoline_fixup made_;
  uint32_t picfixup_bytes_ = 0;
  uint32_t spare_reach_ = UINT32_MAX;  // the least of the branches that fit
};

uint32_t RelaxPass::raw_size() const { return section_->size_before_relax; }

ppc_relax_info *RelaxPass::relax_info(bool make) {
  ppc_relax_info *info = ppc_relax_info_of(section_);
  if (info != nullptr || !make) return info;
  zem_elf_section_extra *extra = zem_elf_section_data(section_);
  if (extra == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return nullptr;
  }
  info = static_cast<ppc_relax_info *>(zem_pool_zalloc(input_, sizeof(ppc_relax_info)));
  if (info == nullptr) return nullptr;
  info->section = section_;
  info->made_before = table_->relax_records;
  table_->relax_records = info;
  extra->edit_info = info;
  return info;
}

bool RelaxPass::read_locals() {
  if (locals_ != nullptr) return true;
  locals_.reset(zem_elf_get_elf_syms(input_, &data_->symtab_header, local_count_, 0, nullptr,
                                     nullptr, nullptr));
  return locals_ != nullptr;
}

uint8_t RelaxPass::tls_mask_of(uint32_t symbol_index) const {
  if (symbol_index >= first_global_ && symbol_index < symbol_count_ &&
      data_->symbol_links != nullptr) {
    zem_link_hash_entry *entry = data_->symbol_links[symbol_index - first_global_];
    if (entry != nullptr) return ppc_sym(zem_elf_follow_links(zem_elf_sym(entry)))->tls_mask;
  }
  const uint32_t locals = data_->symtab_header.sh_info;
  const ppc_local_arrays arrays = ppc_local_arrays_of(input_, locals);
  return arrays.tls_masks != nullptr && symbol_index < locals ? arrays.tls_masks[symbol_index] : 0;
}

// The call after a TLS argument set-up that the optimisation removes needs
// no trampoline.
bool RelaxPass::tls_call_removed(const zem_elf_reloc_record *relocs, uint32_t index) const {
  if (index == 0) return false;
  const zem_elf_reloc_record &previous = relocs[index - 1];
  const uint32_t type = zem_elf_r_type(previous.r_info);
  const uint8_t mask = tls_mask_of(zem_elf_r_sym(previous.r_info));
  if ((mask & PPC_TLS_MARK) == 0) return false;
  if ((mask & PPC_TLS_GD) == 0 &&
      (type == R_PPC_GOT_TLSGD16 || type == R_PPC_GOT_TLSGD16_LO || type == R_PPC_TLSGD))
    return true;
  return (mask & PPC_TLS_LD) == 0 &&
         (type == R_PPC_GOT_TLSLD16 || type == R_PPC_GOT_TLSLD16_LO || type == R_PPC_TLSLD);
}

// A call that has a PLT reference goes to the PLT entry (old PLT, dynamic
// symbol) or to the glink stub.
void RelaxPass::look_up_plt(const zem_elf_reloc_record &rel, BranchTarget *target) const {
  if (target->plt_refs == nullptr) return;
  const uint32_t type = zem_elf_r_type(rel.r_info);
  uint32_t addend = 0;
  zem_section_record *got2 = nullptr;
  if (type == R_PPC_PLTREL24 && pic_) {
    addend = static_cast<uint32_t>(rel.r_addend);
    if (addend >= 0x8000) got2 = got2_;
  }
  const ppc_plt_ref *ref = ppc_find_plt_ref(target->plt_refs, got2, addend);
  // A reference that sizing gave no entry leaves the call to the symbol.
  if (ref == nullptr || ref->count < 0) return;
  const bool plt_entry = table_->plt_type != PPC_PLT_NEW && target->h != nullptr &&
                         table_->elf.dynamic_sections_made && target->h->dynsym_index != -1;
  zem_section_record *stubs = plt_entry ? table_->elf.plt_section : table_->glink;
  const uint32_t offset = static_cast<uint32_t>(plt_entry ? ref->count : ref->glink_offset) & ~1u;
  // Without the entry (no PLT sections, or none sized for the call) the
  // call keeps its own target.
  if (stubs == nullptr || stubs->output_section == nullptr || offset >= stubs->size) return;
  target->section = stubs;
  target->offset = offset;
  target->undefined = nullptr;
  target->via_plt = true;
}

// The target of a relocation; `skip` when the pass leaves it alone.
bool RelaxPass::resolve(const zem_elf_reloc_record &rel, BranchTarget *target, bool *skip) {
  const uint32_t type = zem_elf_r_type(rel.r_info);
  const uint32_t index = zem_elf_r_sym(rel.r_info);
  zem_link_hash_entry *entry = nullptr;
  if (index >= first_global_ && index < symbol_count_ && data_->symbol_links != nullptr)
    entry = data_->symbol_links[index - first_global_];
  *skip = false;

  if (entry == nullptr) {
    if (index >= local_count_ || type == R_PPC_ADDR16_HA) {
      *skip = true;
      return true;
    }
    if (!read_locals()) return false;
    const zem_elf_raw_symbol &local = locals_.get()[index];
    target->section = section_of_local(input_, local.st_shndx);
    target->offset = local.st_value;
    if (zem_elf_st_type(local.st_info) == ZEM_STT_VOK_IFUNC) {
      const uint32_t locals = data_->symtab_header.sh_info;
      const ppc_local_arrays arrays = ppc_local_arrays_of(input_, locals);
      if (arrays.plt != nullptr && index < locals) target->plt_refs = arrays.plt[index];
    }
    *skip = target->section == nullptr;
    return true;
  }

  zem_elf_link_symbol *h = zem_elf_follow_links(zem_elf_sym(entry));
  target->h = h;
  if (type == R_PPC_ADDR16_HA) {
    const ppc_elf_link_symbol *p = ppc_sym(h);
    if (!h->defined_by_object && h->protected_in_writable && p->has_addr16_ha && p->has_addr16_lo)
      picfixup_bytes_ += kPicFixupBytes;
    *skip = true;
    return true;
  }
  if (zem_link_is_defined(&h->root)) {
    target->section = h->root.def_section;
    target->offset = h->root.def_value;
  } else if (h->root.type == ZEM_LINK_UNDEFINED || h->root.type == ZEM_LINK_UNDEFWEAK) {
    target->section = &zem_und_section;
    target->offset = 0;
    target->undefined = h;
  } else {
    *skip = true;
    return true;
  }
  if (h->elf_type == ZEM_STT_VOK_IFUNC || is_pltrel24(type)) target->plt_refs = ppc_sym(h)->plt_refs;
  return true;
}

// Points the branch at `offset` `distance` bytes on, in the contents that
// the final link will use.
bool RelaxPass::patch(uint32_t offset, ppc_branch_field field, uint32_t distance) {
  if (contents_ == nullptr) {
    if (section_->contents != nullptr) {
      contents_ = section_->contents;
    } else {
      // Only a branch given a trampoline is patched, and then the patched
      // bytes stay with the section: they are read where they will stay.
      contents_ = static_cast<uint8_t *>(zem_pool_alloc(input_, raw_size()));
      if (contents_ == nullptr || !zem_get_full_section_contents(input_, section_, &contents_))
        return false;
      read_contents_ = true;
    }
  }
  uint8_t *place = contents_ + offset;
  if (field == ppc_branch_field::vle8) {
    const uint32_t half = big_endian_ ? zem_get_be16(place) : zem_get_le16(place);
    const uint32_t patched = ppc_branch_retarget(field, half, distance);
    big_endian_ ? zem_put_be16(patched, place) : zem_put_le16(patched, place);
    return true;
  }
  const uint32_t word = big_endian_ ? zem_get_be32(place) : zem_get_le32(place);
  const uint32_t patched = ppc_branch_retarget(field, word, distance);
  big_endian_ ? zem_put_be32(patched, place) : zem_put_le32(patched, place);
  return true;
}

bool RelaxPass::scan_one(zem_elf_reloc_record *relocs, uint32_t index, uint32_t *x) {
  zem_elf_reloc_record &rel = relocs[index];
  const uint32_t type = zem_elf_r_type(rel.r_info);
  const ppc_branch_field field = ppc_branch_field_of(type, vle_section_);
  if (type == R_PPC_ADDR16_HA) {
    if (options_.pic_fixup <= 0) return true;
  } else if (field == ppc_branch_field::none) {
    return true;
  }
  // A stub in VLE code must be VLE code, and the VLE stub has neither a
  // position-independent nor a relocatable form: such branches keep their
  // relocation (the walk reports one that overflows).
  if (ppc_is_vle_field(field) && (relocatable_ || pic_)) return true;
  const uint32_t roff = rel.r_offset;
  const uint32_t width = field == ppc_branch_field::vle8 ? 2 : 4;
  // A relocation outside the section is the walk's to report.
  if (field != ppc_branch_field::none && uint64_t{roff} + width > raw_size()) return true;

  BranchTarget target;
  bool skip = false;
  if (!resolve(rel, &target, &skip)) return false;
  if (skip) return true;
  if (params_->output_kind == ZEM_OUTPUT_EXECUTABLE || params_->output_kind == ZEM_OUTPUT_PIE) {
    const ppc_elf_link_symbol *get_addr = table_->tls_get_addr;
    if (get_addr != nullptr && target.h == &get_addr->elf && tls_call_removed(relocs, index))
      return true;
  }
  look_up_plt(rel, &target);

  zem_section_record *t = target.section;
  if (t == section_) return true;  // the walk reports a branch within its section
  uint32_t o = target.offset;
  if (!is_pltrel24(type)) o += static_cast<uint32_t>(rel.r_addend);
  const bool undefined = zem_is_und_section(t);
  if ((undefined && !relocatable_) || t->output_section == nullptr ||
      (t->owner != nullptr && (t->owner->file_flags & ZEM_F_PLUGIN) != 0))
    return true;
  // A removed section: the walk clears the field.
  if (!zem_is_abs_section(t) && zem_is_abs_section(t->output_section)) return true;
  // PLT entries and glink stubs are classic code reached through a classic
  // stub, which VLE code cannot hold.
  if (target.via_plt && ppc_is_vle_field(field)) return true;

  const zem_section_record *out = section_->output_section;
  if (!undefined && (!relocatable_ || t->output_section == out)) {
    const uint32_t to = t->output_section->address + t->output_offset + o;
    const uint32_t from = out->address + section_->output_offset + roff;
    if (ppc_branch_fits(field, to - from)) {
      spare_reach_ = std::min(spare_reach_, ppc_branch_spare_reach(field, to - from));
      return true;
    }
  }

  const uint32_t reach = ppc_branch_reach(field);
  uint32_t distance;
  const ppc_trampoline_target key{t, o, target.undefined};
  if (const auto shared = made_.find(key); shared != made_.end()) {
    distance = shared->second - roff;
    if (distance >= reach) return true;
    rel.r_info = R_PPC_NONE;
    rel.r_addend = 0;
  } else {
    distance = *x - roff;
    if (distance >= reach) return true;  // the walk reports the overflow
    const uint32_t size = pic_ ? kPpcPicStubSize : kPpcStubSize;
    const uint32_t reloc_at = pic_ ? kPpcPicStubRelocOffset : 0;
    uint32_t stub_type;
    if (target.via_plt) {
      stub_type = type == R_PPC_PLTREL24 ? R_PPC_STUB_PLTREL24 : R_PPC_STUB_PLT;
    } else {
      stub_type = ppc_is_vle_field(field) ? R_PPC_STUB_VLE : R_PPC_STUB_BRANCH;
      // The addend of a PLT call names its .got2 part, not the target.
      if (is_pltrel24(type)) rel.r_addend = 0;
    }
    rel.r_info = (zem_elf_r_sym(rel.r_info) << 8) | stub_type;
    rel.r_offset = *x + reloc_at;
    made_.emplace(key, *x);
    *x += size;
  }
  return patch(roff, field, distance);
}

bool RelaxPass::add_spare_relocations(zem_elf_reloc_record *relocs, uint32_t spares) {
  zem_elf_section_extra *extra = zem_elf_section_data(section_);
  zem_elf_section_header *header = zem_elf_single_reloc_header(section_);
  const uint32_t count = section_->reloc_count;
  auto *grown = static_cast<zem_elf_reloc_record *>(
      zem_pool_alloc_array(input_, uint64_t{count} + spares, sizeof(zem_elf_reloc_record)));
  if (grown == nullptr || header == nullptr) {
    if (header == nullptr) zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  if (count != 0) memcpy(grown, relocs, uint64_t{count} * sizeof(zem_elf_reloc_record));
  for (uint32_t i = 0; i < spares; ++i) grown[count + i] = {0, R_PPC_NONE, 0};
  // The grown array stays with the section: the final link reads it from
  // there, never the file again.
  extra->relocs = grown;
  section_->reloc_count = count + spares;
  header->sh_size += spares * header->sh_entsize;
  section_->flags |= ZEM_SEC_RELOC;
  return true;
}

bool RelaxPass::scan(uint32_t *x) {
  if ((section_->flags & ZEM_SEC_RELOC) == 0 || section_->reloc_count == 0) return true;
  zem_elf_section_extra *extra = zem_elf_section_data(section_);
  zem_elf_reloc_record *relocs =
      _zem_elf_load_section_relocs(input_, section_, nullptr, nullptr, params_->keep_memory);
  if (relocs == nullptr) return false;
  const bool cached = extra != nullptr && extra->relocs == relocs;
  std::unique_ptr<zem_elf_reloc_record, FreeDeleter> owned(cached ? nullptr : relocs);
  got2_ = zem_find_section(input_, ".got2");
  const uint32_t count = section_->reloc_count;
  for (uint32_t i = 0; i < count; ++i)
    if (!scan_one(relocs, i, x)) return false;

  // Each new trampoline and each new pic fix-up turns one relocation into
  // two in the walk: a spare entry at the array's end makes room. (A pic
  // fix-up area that shrinks gives none back.)
  uint32_t spares = static_cast<uint32_t>(made_.size());
  const ppc_relax_info *info = relax_info(false);
  const uint32_t picfixup_before = info != nullptr ? info->picfixup_size : 0;
  if (options_.pic_fixup > 0 && picfixup_bytes_ > picfixup_before)
    spares += (picfixup_bytes_ - picfixup_before) / kPicFixupBytes;
  if (spares == 0) return true;
  return add_spare_relocations(relocs, spares);
}

// A section whose bytes end inside a word grows to the whole word. Its
// contents are kept with the added bytes zero, and count as the input's
// own, so that the output never takes undefined bytes there.
bool RelaxPass::pad_to_word(uint32_t rounded) {
  auto *padded = static_cast<uint8_t *>(zem_pool_zalloc(input_, rounded));
  if (padded == nullptr) return false;
  if (section_->contents != nullptr) {
    memcpy(padded, section_->contents, section_->size);
  } else {
    uint8_t *buffer = padded;
    if (!zem_get_full_section_contents(input_, section_, &buffer)) return false;
  }
  zem_keep_section_contents(section_, padded);
  section_->size_before_relax = rounded;
  return true;
}

// Whether the last scan's outcome stands without another: it changed
// nothing, and nothing can have moved far enough since to take a branch
// out of reach. Both ends of a branch move, each with its output section
// and within it: by at most four times the bound on single moves.
bool RelaxPass::last_scan_stands() const {
  const ppc_relax_info *info = ppc_relax_info_of(section_);
  if (!params_->relax_moves_tracked || info == nullptr || info->spare_reach == 0) return false;
  const uint64_t moves =
      params_->relax_moves_done + params_->relax_move_now - info->moves_before_scan;
  return moves <= info->spare_reach / 4;
}

bool RelaxPass::run(bool *again) {
  const uint32_t rounded = (section_->size + 3) & ~3u;
  if (section_->size_before_relax == 0) {
    if (rounded == section_->size)
      section_->size_before_relax = rounded;
    else if (!pad_to_word(rounded))
      return false;
  }
  section_->size = rounded;

  // The areas depend on more than branch reach: their sections are always
  // scanned.
  const bool areas = options_.ppc476_workaround != 0 || options_.pic_fixup > 0;
  if (!areas && last_scan_stands()) return true;
  uint32_t x = rounded;
  ppc_relax_info *info = nullptr;
  if (areas) {
    info = relax_info(true);
    if (info == nullptr) return false;
    x -= info->workaround_size;
  }
  const char *out_name = section_->output_section->name;
  const bool init_or_fini =
      out_name != nullptr && (strcmp(out_name, ".init") == 0 || strcmp(out_name, ".fini") == 0);
  // Room for the branch over the stubs, until the section has grown.
  if (init_or_fini && x == ((raw_size() + 3) & ~3u)) x += 4;

  if (options_.branch_trampolines != 0 || options_.pic_fixup > 0) {
    if (!scan(&x)) return false;
  }
  const bool trampolines = !made_.empty();
  if (!areas) {
    // A scan while moves go unbounded leaves the next one due.
    const bool tracked = params_->relax_moves_tracked;
    info = relax_info(tracked);
    if (info == nullptr && tracked) return false;
    if (info != nullptr) {
      info->spare_reach = trampolines || !tracked ? 0 : spare_reach_;
      info->moves_before_scan = params_->relax_moves_done;
    }
  }

  bool workaround_grew = false;
  if (options_.ppc476_workaround != 0 &&
      (!relocatable_ ||
       section_->output_section->alignment_power >= static_cast<uint32_t>(options_.pagesize_log2)) &&
      options_.pagesize_log2 >= 0 && options_.pagesize_log2 < 32) {
    const uint32_t page = uint32_t{1} << options_.pagesize_log2;
    const uint32_t start = section_->output_section->address + section_->output_offset;
    const uint32_t end = start + x;
    const uint32_t crossings = ((end & -page) - (start & -page)) / page;
    if (crossings > 0) {
      const uint32_t needed = crossings * 16 + ((0u - end) & 15);
      if (needed > info->workaround_size) {
        info->workaround_size = needed;
        workaround_grew = true;
      }
      section_->flags |= ZEM_SEC_RELOC;
    }
    x += info->workaround_size;
  }

  bool picfixup_changed = false;
  bool picfixup_grew = false;
  if (options_.pic_fixup > 0) {
    if (picfixup_bytes_ != info->picfixup_size) {
      picfixup_grew = picfixup_bytes_ > info->picfixup_size;
      info->picfixup_size = picfixup_bytes_;
      picfixup_changed = true;
    }
    x += info->picfixup_size;
  }

  // The earlier areas stay where they are: a section never shrinks, and
  // only growth asks for another pass.
  if (trampolines || picfixup_changed || workaround_grew) section_->size = x;
  // The patched branches must reach the final link: the contents stay
  // with the section, in the file's pool.
  if (read_contents_) zem_keep_section_contents(section_, contents_);
  *again = trampolines || picfixup_grew || workaround_grew;
  return true;
}

}  // namespace

ppc_relax_info *ppc_relax_info_of(zem_section_record *section) {
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  if (extra == nullptr || section->info_type != PPC_EDIT_TARGET) return nullptr;
  return static_cast<ppc_relax_info *>(extra->edit_info);
}

void ppc_elf_end_relaxation(zem_link_params *params) {
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) return;
  const ppc_link_options &options = ppc_elf_link_options();
  ppc_relax_info *const records = table->relax_records;
  table->relax_records = nullptr;
  // The areas' records are read again by the relocation walk.
  if (options.ppc476_workaround != 0 || options.pic_fixup > 0) return;
  for (ppc_relax_info *info = records; info != nullptr; info = info->made_before) {
    zem_section_record *s = info->section;
    zem_elf_section_extra *extra = zem_elf_section_data(s);
    if (s->info_type != PPC_EDIT_TARGET || extra == nullptr || extra->edit_info != info ||
        s->size != s->size_before_relax || s->contents != nullptr)
      continue;
    s->size_before_relax = 0;
    s->info_type = kNoEdit;
    extra->edit_info = nullptr;
  }
}

bool ppc_elf_relax_section(zem_file *input, zem_section_record *section, zem_link_params *params,
                           bool *again) {
  *again = false;
  ppc_elf_link_table *table = ppc_elf_table(params);
  // Only code that reaches the output: not linker-made, not excluded or
  // discarded.
  if ((section->flags & kRelaxable) != (ZEM_SEC_ALLOC | ZEM_SEC_CODE) ||
      (section->flags & ZEM_SEC_EXCLUDE) != 0 || section->size < 4 || table == nullptr ||
      section->output_section == nullptr || zem_is_abs_section(section->output_section) ||
      !zem_elf_is_elf_handle(input) || !ppc_elf_is_ppc_file(input) ||
      zem_elf_section_data(section) == nullptr)
    return true;
  // The pass keeps its record where other edits keep theirs: a section
  // another edit owns (or that only lends its symbols) is left alone.
  if (section->info_type != kNoEdit && section->info_type != PPC_EDIT_TARGET) {
    if (section->info_type != ZEM_INFO_JUST_SYMS) ZEM_ASSERT(kSource, false);
    return true;
  }
  section->info_type = PPC_EDIT_TARGET;
  RelaxPass pass(input, section, params, table);
  return pass.run(again);
}
