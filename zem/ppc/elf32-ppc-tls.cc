// Thread-local-storage offsets and GOT references of the walk.
#include "support/tentative_work.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/link_params.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-relocate.h"

namespace {

// Works out the values of TLS and GOT relocations, fills the GOT slots they use, and rewrites TLS
// code sequences into cheaper ones where the symbols' TLS masks allow it. ppc_tls_transition edits
// the instruction, the relocation and the item's type together, and the new type then decides
// whether the offset or the GOT handler applies. GOT slots are filled on first use, with bit 0 of
// the stored offset as the written mark, so relocations sharing a symbol share its slots. The slot
// order used for writing must match the one used later to find a slot.
constexpr const char *kSource = "zem/elf32-ppc";
// The thread pointer and the module pointer are biased past the start of the TLS block so that
// signed 16-bit offsets reach more of it. A variable 0x10 bytes into the block has thread-pointer
// offset 0x10 - 0x7000 = -0x6ff0 and module offset 0x10 - 0x8000 = -0x7ff0.
constexpr uint32_t kTpOffset = 0x7000;
constexpr uint32_t kDtpOffset = 0x8000;

// The output address of the link's TLS segment section, or none.
bool tls_base(const ppc_reloc_walk &walk, uint32_t *base) {
  const zem_section_record *tls = walk.table != nullptr ? walk.table->tls_section : nullptr;
  // Leaves *base untouched, so callers set it to zero beforehand.
  if (tls == nullptr) return false;
  *base = tls->address;
  return true;
}

// R_PPC_TPREL16 against an undefined weak symbol: the access becomes one
// relative to address zero by dropping the thread-pointer register.
uint32_t tprel_drop_register(uint32_t insn, uint32_t reg) {
  // Returns 0 when the instruction has no form that can do without the register, and the caller
  // then leaves the word alone.
  const uint32_t op = insn >> 26;
  const uint32_t ra = (insn >> 16) & 0x1f;
  const uint32_t rt = (insn >> 21) & 0x1f;
  // These are the immediate-form adds, loads and stores in which a zero rA field means the value
  // zero, not r0. Update forms are left out because they need a real base register; that is why
  // the low two bits matter for opcodes 58 and 62. For example, addi 3,2,x (0x38620000) becomes
  // addi 3,0,x (0x38600000).
  const bool d_form = op == 14 || op == 15 || op == 32 || op == 34 || op == 36 || op == 38 ||
                      op == 40 || op == 42 || op == 44 || op == 46 || op == 47 || op == 48 ||
                      op == 50 || op == 52 || op == 54 || (op == 58 && (insn & 3) != 1) ||
                      (op == 62 && ((insn & 3) == 0 || (insn & 3) == 3));
  if (ra == reg && d_form) return insn & ~0x1f0000u;
  // In the logical immediates the source is the upper register field, so the destination number is
  // copied over it: ori 3,2,x (0x60430000) becomes ori 3,3,x (0x60630000).
  if (rt == reg && op >= 24 && op <= 29) return (insn & 0xfc1fffff) | ((insn & 0x1f0000) << 5);
  return 0;
}

}  // namespace

bool ppc_is_tls_offset_reloc(uint32_t type) {
  // Relies on the contiguous numbering of these types; the range also takes in the TPREL and
  // DTPREL16 families.
  return type >= R_PPC_DTPMOD32 && type <= R_PPC_DTPREL32;
}

bool ppc_is_got_reloc(uint32_t type) {
  return (type >= R_PPC_GOT16 && type <= R_PPC_GOT16_HA) ||
         (type >= R_PPC_GOT_TLSGD16 && type <= R_PPC_GOT_DTPREL16_HA);
}

// The TLS base and bias are taken off through the addend, while item.relocation stays the symbol's
// address. With the segment at 0x10020000 and a symbol at 0x10020010, a TPREL addend of 0 becomes
// -0x10027000 and the sum is -0x6ff0. The result tells the walk whether a dynamic relocation may
// be needed or the value is simply applied.
ppc_reloc_next ppc_tls_offset_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  uint32_t base = 0;
  const bool has_tls = tls_base(walk, &base);
  switch (item.type) {
    case R_PPC_DTPMOD32:
      // The executable is module 1, so this is the right value when no dynamic relocation replaces
      // it.
      item.relocation = 1;
      item.addend = 0;
      return ppc_reloc_next::dynamic_apply;
    case R_PPC_TPREL16: case R_PPC_TPREL16_LO: case R_PPC_TPREL16_HI: case R_PPC_TPREL16_HA:
      if (item.h != nullptr && item.h->root.type == ZEM_LINK_UNDEFWEAK &&
          item.h->dynsym_index == -1) {
        // r_offset points d_offset bytes into the instruction, so subtracting gives the start of
        // the word.
        const uint32_t at = item.rel->r_offset - walk.d_offset;
        if (ppc_word_in_section(walk, at))
          if (const uint32_t insn = tprel_drop_register(ppc_read_word(walk, at), 2))
            ppc_write_word(walk, at, insn);
        // The base is deliberately not subtracted on this path, because the rewritten instruction
        // no longer adds the thread pointer.
        return ppc_reloc_next::apply;
      }
      if (has_tls) item.addend -= base + kTpOffset;
      return ppc_reloc_next::dynamic_apply;
    case R_PPC_TPREL32:
      if (has_tls) item.addend -= base + kTpOffset;
      return item.h != nullptr && (walk.table == nullptr || walk.table->got_symbol != item.h)
                 ? ppc_reloc_next::dynamic_apply
                 : ppc_reloc_next::apply;
    case R_PPC_DTPREL32:
      if (has_tls) item.addend -= base + kDtpOffset;
      return ppc_reloc_next::dynamic_apply;
    default:  // R_PPC_DTPREL16*
      if (has_tls) item.addend -= base + kDtpOffset;
      return ppc_reloc_next::apply;
  }
}

namespace {

enum class got_kind { plain, global_dynamic, module_id, module_offset, tp_offset };

// Each family must stay contiguous in the relocation numbering. Whatever falls outside the four
// TLS ranges counts as an ordinary address slot.
got_kind kind_of(uint32_t type) {
  if (type >= R_PPC_GOT_TLSGD16 && type <= R_PPC_GOT_TLSGD16_HA) return got_kind::global_dynamic;
  if (type >= R_PPC_GOT_TLSLD16 && type <= R_PPC_GOT_TLSLD16_HA) return got_kind::module_id;
  if (type >= R_PPC_GOT_TPREL16 && type <= R_PPC_GOT_TPREL16_HA) return got_kind::tp_offset;
  if (type >= R_PPC_GOT_DTPREL16 && type <= R_PPC_GOT_DTPREL16_HA) return got_kind::module_offset;
  return got_kind::plain;
}

uint32_t address_of(const zem_elf_link_symbol *h) {
  const zem_link_hash_entry &root = h->root;
  // An undefined symbol, or one whose section has no place in the output, yields 0 rather than an
  // error.
  if (!zem_link_is_defined(&root) || root.def_section->output_section == nullptr) return 0;
  return root.def_value + root.def_section->output_offset +
         root.def_section->output_section->address;
}

// One GOT slot: a dynamic relocation, or its value in the GOT itself.
struct got_writer {
  // A failed write clears ok and nothing sets it again, so a caller can issue several writes and
  // test once at the end.
  ppc_reloc_walk &walk;
  zem_section_record *got;
  zem_section_record *relocs;  // .rela.got
  bool ok = true;

  void dynamic(uint32_t offset, uint32_t type, uint32_t index, uint32_t addend) {
    // reloc_count doubles as the append position for 12-byte records. With a size of 24, a count
    // of 1 still fits (2 * 12 = 24) and a count of 2 does not.
    if (relocs == nullptr || relocs->contents == nullptr ||
        (relocs->reloc_count + 1) * 12 > relocs->size) {
      ok = false;
      return;
    }
    zem_elf_reloc_record out{};
    out.r_offset = got->output_section->address + got->output_offset + offset;
    out.r_info = (index << 8) | type;
    out.r_addend = static_cast<int32_t>(addend);
    zem_elf32_swap_rela_out(walk.output, &out, relocs->contents + relocs->reloc_count * 12);
    ++relocs->reloc_count;
  }
  void value(uint32_t offset, uint32_t word) {
    // The offset is compared with the size first, so that the unsigned subtraction cannot wrap.
    if (got->contents == nullptr || offset > got->size || got->size - offset < 4) {
      ok = false;
      return;
    }
    uint8_t *p = got->contents + offset;
    if (walk.output->target->data_byte_order == ZEM_ENDIAN_BIG)
      zem_put_be32(word, p);
    else
      zem_put_le32(word, p);
  }
};

// A GOT relocation where scanning made no GOT entry: only a damaged input
// (such a relocation in a section that is not scanned, say) gets here.
ppc_reloc_next no_got_entry(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  ppc_report_at(walk, item, "%P: %H: %s reloc against `%s' has no GOT entry\n",
                item.howto->name, ppc_item_name(walk, item));
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return ppc_reloc_next::failed;
}

}  // namespace

// The first relocation to reach an unwritten offset word fills every slot the symbol's mask asks
// for, not just the one it needs itself. Later ones only compute an address. The result is the
// slot's distance from the GOT symbol.
ppc_reloc_next ppc_got_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  tentative_work_checkpoint();  // shared linker sections and symbol state
  ppc_elf_link_table *table = ppc_elf_table(walk.params);
  if (table == nullptr || table->elf.got_section == nullptr ||
      table->elf.got_section->output_section == nullptr)
    return no_got_entry(walk, item);
  zem_section_record *got = table->elf.got_section;
  const zem_link_params *params = walk.params;
  const bool pic = params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED;
  zem_elf_link_symbol *h = item.h;
  const got_kind kind = kind_of(item.type);
  // Without a recorded mask the value is 0, which leads to a single plain address slot.
  const uint8_t mask = h != nullptr ? ppc_sym(h)->tls_mask : [&] {
    const uint32_t locals = zem_elf_data(walk.input)->symtab_header.sh_info;
    const ppc_local_arrays arrays = ppc_local_arrays_of(walk.input, locals);
    return arrays.tls_masks != nullptr && item.symbol_index < locals
               ? arrays.tls_masks[item.symbol_index]
               : uint8_t{0};
  }();

  // The dynamic symbol the slots' relocations name.
  uint32_t indx = 0;
  // indx stays 0 for local symbols, for links without dynamic sections, and for symbols a
  // position-independent output binds to itself. A dynamic relocation then names no symbol and
  // carries the value in its addend.
  if (h != nullptr && table->elf.dynamic_sections_made && (pic || !h->made_local) &&
      (h->dynsym_index != -1 || h->made_local) &&
      !(pic && _zem_elf_symbol_binds_locally(h, walk.params, false))) {
    indx = static_cast<uint32_t>(h->dynsym_index);
    item.unresolved = false;
  }

  // The word that holds the slots' offset (bit 0: written).
  const bool own_module = h == nullptr || !h->defined_by_shared;
  int32_t *offset_word;
  // Local-dynamic accesses to this module need nothing but its module id, so they all share one
  // pair of words recorded in the link table instead of one per symbol.
  const bool shared_pair = kind == got_kind::module_id && own_module;
  if (shared_pair) {
    offset_word = &table->tlsld_got;
  } else if (h != nullptr) {
    offset_word = &h->got_entry;
  } else {
    const uint32_t locals = zem_elf_data(walk.input)->symtab_header.sh_info;
    const ppc_local_arrays arrays = ppc_local_arrays_of(walk.input, locals);
    if (arrays.got == nullptr || item.symbol_index >= locals) return no_got_entry(walk, item);
    offset_word = &arrays.got[item.symbol_index];
  }
  // Both -1 and -2 mean that no slot was allotted; they differ only in bit 0, the written mark.
  if (static_cast<uint32_t>(*offset_word) >= 0xfffffffe) return no_got_entry(walk, item);

  uint32_t base = 0;
  const bool has_tls = tls_base(walk, &base);
  if ((*offset_word & 1) == 0) {
    got_writer writer{walk, got, table->elf.got_reloc_section};
    // The shared pair ignores the symbol's own mask, whose other slots belong to a different
    // offset word.
    uint8_t kinds = shared_pair ? PPC_TLS_LD : static_cast<uint8_t>(mask & (own_module ? 0x2d : 0x2f));
    uint32_t at = static_cast<uint32_t>(*offset_word);
    // An undefined weak symbol with non-default visibility cannot be supplied by another module,
    // so its slot is settled now even in position-independent output.
    const bool dynamic =
        (pic || indx != 0) &&
        (shared_pair || h == nullptr || zem_elf_visibility(h->st_other) == ZEM_STV_DEFAULT ||
         h->root.type != ZEM_LINK_UNDEFWEAK);
    const uint32_t tls_value = has_tls ? item.relocation - base : 0;
    // From here on the slots are laid out in a fixed order: module-id pair, general-dynamic pair,
    // module offset, thread-pointer offset. For a mask with general-dynamic and thread-pointer
    // kinds, the pair takes bytes 0 to 7 and the offset word starts at 8.
    if ((kinds & PPC_TLS_LD) != 0) {
      if (dynamic)
        writer.dynamic(at, R_PPC_DTPMOD32, indx, 0);
      else
        writer.value(at, 1);
      at += 8;
    }
    if ((kinds & PPC_TLS_GD) != 0) {
      if (dynamic) {
        writer.dynamic(at, R_PPC_DTPMOD32, indx, 0);
        // The addend is the plain offset into the TLS segment, since the dynamic linker applies
        // the bias itself. The value written directly below has to subtract it here.
        writer.dynamic(at + 4, R_PPC_DTPREL32, indx, indx == 0 ? tls_value : 0);
      } else {
        writer.value(at, 1);
        writer.value(at + 4, has_tls ? tls_value - kDtpOffset : 0);
      }
      at += 8;
    }
    if ((kinds & PPC_TLS_DTPREL) != 0) {
      if (dynamic)
        writer.dynamic(at, R_PPC_DTPREL32, indx, indx == 0 ? tls_value : 0);
      else
        writer.value(at, has_tls ? tls_value - kDtpOffset : 0);
      at += 4;
    }
    // A general-dynamic access turned into initial exec uses the same kind of slot as an original
    // initial-exec one, so one word serves both.
    if ((kinds & (PPC_TLS_TPREL | PPC_TLS_GDIE)) != 0) {
      if (dynamic)
        writer.dynamic(at, R_PPC_TPREL32, indx, indx == 0 ? tls_value : 0);
      else
        writer.value(at, has_tls ? tls_value - kTpOffset : 0);
      at += 4;
    }
    // With no TLS kind set, the slot holds an address: GLOB_DAT lets the dynamic linker look the
    // symbol up, while RELATIVE only adds the load address to the addend.
    if ((kinds & (PPC_TLS_LD | PPC_TLS_GD | PPC_TLS_DTPREL | PPC_TLS_TPREL | PPC_TLS_GDIE)) == 0) {
      if (dynamic)
        writer.dynamic(at, indx != 0 ? R_PPC_GLOB_DAT : R_PPC_RELATIVE, indx,
                       indx == 0 ? item.relocation : 0);
      else
        writer.value(at, item.relocation);
    }
    if (!writer.ok) {
      // The GOT or its relocation section is not as large as sizing said.
      ppc_report_at(walk, item, "%P: %H: %s reloc against `%s': error %d\n", item.howto->name,
                    ppc_item_name(walk, item), static_cast<int>(RELOC_OUT_OF_RANGE));
      return ppc_reloc_next::failed;
    }
    *offset_word |= 1;
  }

  // Clears the written mark, then skips the slots laid out before the wanted one. Module-id and
  // plain accesses use the start of the group.
  uint32_t offset = static_cast<uint32_t>(*offset_word) & ~1u;
  if (kind != got_kind::module_id && kind != got_kind::plain) {
    if ((mask & PPC_TLS_LD) != 0 && !own_module) offset += 8;
    if (kind != got_kind::global_dynamic && (mask & PPC_TLS_GD) != 0) offset += 8;
    if (kind == got_kind::tp_offset && (mask & PPC_TLS_DTPREL) != 0) offset += 4;
  }
  const uint32_t got_pointer =
      table->elf.got_symbol != nullptr ? address_of(table->elf.got_symbol) : 0;
  // The instruction adds this to a register holding the GOT symbol's address. A slot at offset
  // 0x10 of a GOT at 0x10020000, with the symbol at 0x10020004, gives 0xc.
  item.relocation = got->output_section->address + got->output_offset + offset - got_pointer;
  // A non-zero addend is reported, but the relocation still goes on to be applied.
  if (item.addend != 0)
    ppc_report_at(walk, item, "%P: %H: non-zero addend on %s reloc against `%s'\n",
                  item.howto->name, ppc_item_name(walk, item));
  return ppc_reloc_next::apply;
}

// Turns a register-plus-register instruction into its immediate form by dropping operand `reg`; 0
// means there is no such form. The immediate is left zero for a relocation to fill. For reg 2,
// lwzx 9,3,2 (0x7d23102e) becomes lwz 9,0(3) (0x81230000). The caller checks that the primary
// opcode is 31.
uint32_t ppc_tls_indexed_to_dform(uint32_t insn, uint32_t reg) {
  const uint32_t ra = (insn >> 16) & 0x1f;
  const uint32_t rb = (insn >> 11) & 0x1f;
  uint32_t kept;
  // If the dropped register is rB, the target and base fields stay as they are; if it is rA, rB
  // moves into the base field.
  if (reg == 0 || rb == reg)
    kept = insn & 0x3ff0000;
  else if (ra == reg)
    kept = ((insn & 0xf800) << 5) | (insn & 0x3e00000);
  else
    return 0;
  // For indexed loads and stores these five bits are the immediate form's opcode minus 32. Values
  // 14 and 15 are refused because the load- and store-multiple opcodes they would give have no
  // indexed twin.
  const uint32_t bits_6_10 = (insn >> 6) & 0x1f;
  uint32_t opcode;
  if ((insn & 0x7fe) == 0x214)
    opcode = 0x38000000;  // add -> addi
  else if ((insn & 0x3e) == 0x2e && (bits_6_10 <= 13 || (bits_6_10 >= 16 && bits_6_10 <= 23)))
    opcode = (bits_6_10 | 0x20) << 26;  // indexed loads and stores
  else if ((insn & 0x6be) == 0x2a)
    opcode = ((((insn >> 6) & 4) | 0x3a) << 26) | ((insn >> 6) & 1);  // ldx, ldux, stdx, stdux
  else if ((insn & 0x7fe) == 0x2aa)
    opcode = 0xe8000002;  // lwax
  else
    return 0;
  return opcode | kept;
}

namespace {

// The mark bit separates a symbol whose access kind was cleared by a decision from one that has no
// TLS record at all; a zero mask therefore never triggers a rewrite.
bool optimised(uint8_t mask, uint8_t kind) {
  return (mask & PPC_TLS_MARK) != 0 && (mask & kind) == 0;
}

// The relocation, the item and its howto change together, or the value would be computed for one
// type and inserted as another. The symbol index in the upper bits is kept.
void set_type(zem_elf_reloc_record *rel, ppc_reloc_item &item, uint32_t type) {
  rel->r_info = (rel->r_info & ~0xffu) | type;
  item.type = type;
  item.howto = ppc_elf_howto_of_type(type);
}

// Local dynamic to local exec: the symbol becomes the first local symbol of
// the relocation's section, so that a kept relocation stays correct, and
// the addend its offset from the TLS base.
void rebase_on_section(ppc_reloc_walk &walk, zem_elf_reloc_record *rel, const ppc_reloc_item &item) {
  // The code still adds module offsets biased by 0x8000, so the new sequence must produce the TLS
  // base plus 0x8000. If the chosen symbol sits at the base, the addend is 0x8000, and the
  // thread-pointer relocation then yields 0x8000 - 0x7000 = 0x1000.
  uint32_t base = 0;
  tls_base(walk, &base);
  uint32_t addend = base + kDtpOffset;
  uint32_t symbol = 0;
  const uint32_t locals = zem_elf_data(walk.input)->symtab_header.sh_info;
  // Index 0 is the null symbol. If no local symbol belongs to the section, the relocation keeps
  // symbol 0 and the addend holds the full address.
  for (uint32_t i = 1; i < locals && item.sec != nullptr; ++i)
    if (walk.local_sections[i] == item.sec) {
      symbol = i;
      addend -= walk.local_symbols[i].st_value + item.sec->output_offset +
                (item.sec->output_section != nullptr ? item.sec->output_section->address : 0);
      break;
    }
  rel->r_info = (symbol << 8) | (rel->r_info & 0xff);
  rel->r_addend = static_cast<int32_t>(addend);
}

// The TLS accesses the optimisation chose for the symbol.
uint8_t tls_mask_of(const ppc_reloc_walk &walk, const ppc_reloc_item &item) {
  // An item with neither a global nor a local symbol gets mask 0 and so is left as written.
  if (item.h != nullptr) return ppc_sym(item.h)->tls_mask;
  if (item.local == nullptr) return 0;
  const uint32_t locals = zem_elf_data(walk.input)->symtab_header.sh_info;
  const ppc_local_arrays arrays = ppc_local_arrays_of(walk.input, locals);
  return arrays.tls_masks != nullptr && item.symbol_index < locals
             ? arrays.tls_masks[item.symbol_index]
             : 0;
}

// The marker relocation's partner (the call) at the same offset becomes a
// null relocation.
void drop_call_after(zem_elf_reloc_record *relocs, uint32_t index, uint32_t count,
                     uint32_t old_offset) {
  // The caller passes the offset from before its own edits, because it may already have moved its
  // relocation to the immediate field.
  if (index + 1 >= count) return;
  zem_elf_reloc_record &next = relocs[index + 1];
  ZEM_ASSERT(kSource, next.r_offset == old_offset);
  next.r_info = R_PPC_NONE;
}

}  // namespace

// Returns true only for local-dynamic accesses turned into local exec: the relocation then names a
// different symbol, and the symbol fields in `item` still describe the old one. False covers both
// no change and a change that kept the symbol.
bool ppc_tls_transition(ppc_reloc_walk &walk, zem_elf_reloc_record *relocs, uint32_t index,
                        uint32_t count, ppc_reloc_item &item) {
  // Only the section's own words and relocations change here; a rewrite
  // that needs a GOT slot gets it from the GOT relocation it leaves.
  const uint32_t type = item.type;
  zem_elf_reloc_record *rel = &relocs[index];
  const uint8_t tls_mask = tls_mask_of(walk, item);
  const uint32_t offset = rel->r_offset;
  const ppc_elf_link_table *table = ppc_elf_table(walk.params);
  zem_elf_link_symbol *tls_get_addr =
      table != nullptr && table->tls_get_addr != nullptr ? &table->tls_get_addr->elf : nullptr;
  // True only when the next relocation is itself the branch to the TLS function. Where a marker
  // relocation stands on the call, the marker cases below rewrite it instead.
  const bool has_call = (walk.section->format_flags & PPC_SEC_CALLS_TLS_GET_ADDR) != 0 &&
                        index + 1 < count && tls_get_addr != nullptr &&
                        ppc_branch_reloc_targets(walk.input, relocs[index + 1].r_info, tls_get_addr) &&
                        ppc_word_in_section(walk, relocs[index + 1].r_offset);
  const bool gd_optimised = optimised(tls_mask, PPC_TLS_GD);
  const bool ld_optimised = optimised(tls_mask, PPC_TLS_LD);
  const bool to_ie = (tls_mask & PPC_TLS_GDIE) != 0;

  switch (type) {
    case R_PPC_GOT_TLSGD16: case R_PPC_GOT_TLSGD16_LO: case R_PPC_GOT_TLSLD16:
    case R_PPC_GOT_TLSLD16_LO: {
      const bool gd = type == R_PPC_GOT_TLSGD16 || type == R_PPC_GOT_TLSGD16_LO;
      if (!(gd ? gd_optimised : ld_optimised)) return false;
      const uint32_t at = offset - walk.d_offset;
      if (!ppc_word_in_section(walk, at)) return false;
      uint32_t insn = ppc_read_word(walk, at);
      if (gd && to_ie) {
        // Target and base registers are kept, so the GOT address computed before is still used.
        // The load now fetches the thread-pointer offset itself, and the former call adds r2 to
        // it.
        insn = (insn & 0x3ff0000) | 0x80000000;  // lwz rT,x@got@tprel(rA)
        if (has_call) {
          relocs[index + 1].r_info = R_PPC_NONE;
          ppc_write_word(walk, relocs[index + 1].r_offset, 0x7c631214);  // add 3,3,2
        }
        set_type(rel, item, type == R_PPC_GOT_TLSGD16 ? R_PPC_GOT_TPREL16 : R_PPC_GOT_TPREL16_LO);
        ppc_write_word(walk, at, insn);
        return false;
      }
      insn = (insn & 0x3e00000) | 0x3c020000;  // addis rT,2,x@tprel@ha
      // This has to precede the copying into the call's relocation below, which takes over the new
      // symbol and addend.
      if (!gd) rebase_on_section(walk, rel, item);
      set_type(rel, item, R_PPC_TPREL16_HA);
      if (has_call) {
        zem_elf_reloc_record &call = relocs[index + 1];
        const uint32_t call_offset = call.r_offset;
        // The branch relocation named the start of the word, but the new one patches a 16-bit
        // immediate, hence the added d_offset.
        call.r_offset = call_offset + walk.d_offset;
        call.r_info = (rel->r_info & ~0xffu) | R_PPC_TPREL16_LO;
        call.r_addend = rel->r_addend;
        ppc_write_word(walk, call_offset, 0x38630000);  // addi 3,3,x@tprel@l
      }
      ppc_write_word(walk, at, insn);
      return !gd;
    }
    case R_PPC_GOT_TLSGD16_HI: case R_PPC_GOT_TLSGD16_HA: case R_PPC_GOT_TLSLD16_HI:
    case R_PPC_GOT_TLSLD16_HA: {
      const bool gd = type == R_PPC_GOT_TLSGD16_HI || type == R_PPC_GOT_TLSGD16_HA;
      if (!(gd ? gd_optimised : ld_optimised)) return false;
      // Initial exec still needs the high half of a GOT offset. Local exec does not: the low-part
      // instruction and the call already form the whole offset, so this instruction becomes a nop.
      if (gd && to_ie) {
        set_type(rel, item, type == R_PPC_GOT_TLSGD16_HI ? R_PPC_GOT_TPREL16_HI
                                                         : R_PPC_GOT_TPREL16_HA);
        return false;
      }
      const uint32_t at = offset - walk.d_offset;
      if (!ppc_word_in_section(walk, at)) return false;
      rel->r_offset = at;
      ppc_write_word(walk, at, 0x60000000);  // nop
      set_type(rel, item, R_PPC_NONE);
      return false;
    }
    case R_PPC_GOT_TPREL16: case R_PPC_GOT_TPREL16_LO: {
      if (!optimised(tls_mask, PPC_TLS_TPREL)) return false;
      const uint32_t at = offset - walk.d_offset;
      if (!ppc_word_in_section(walk, at)) return false;
      // The load from the GOT becomes addis rT,2 and keeps only its target register. The R_PPC_TLS
      // case supplies the low half in the instruction that used the loaded offset.
      ppc_write_word(walk, at, (ppc_read_word(walk, at) & 0x3e00000) | 0x3c020000);
      set_type(rel, item, R_PPC_TPREL16_HA);
      return false;
    }
    case R_PPC_TLS: {
      if (!optimised(tls_mask, PPC_TLS_TPREL)) return false;
      const uint32_t insn = ppc_read_word(walk, offset);
      const uint32_t dform = (insn >> 26) == 31 ? ppc_tls_indexed_to_dform(insn, 2) : 0;
      if (dform == 0) {
        // The compiler promised an indexed access through the thread
        // pointer; anything else cannot be rewritten, and is refused.
        ppc_report_at(walk, item, "%P: %H: %s reloc against `%s': error %d\n", item.howto->name,
                      ppc_item_name(walk, item), static_cast<int>(RELOC_OTHER));
        // Fails the walk through its result while letting it go on, so further errors can still be
        // reported.
        walk.result = false;
        return false;
      }
      ppc_write_word(walk, offset, dform);
      // For example, add 9,9,2 has become addi 9,9,0, and this relocation fills in the low half of
      // the thread-pointer offset.
      set_type(rel, item, R_PPC_TPREL16_LO);
      rel->r_offset = offset + walk.d_offset;
      return false;
    }
    case R_PPC_TLSGD: {
      if (!gd_optimised) return false;
      // The argument set-up has already become a load of the offset, so adding r2 completes the
      // address and no relocation is needed here.
      if (to_ie) {
        set_type(rel, item, R_PPC_NONE);
        ppc_write_word(walk, offset, 0x7c631214);
      } else {
        set_type(rel, item, R_PPC_TPREL16_LO);
        rel->r_offset = offset + walk.d_offset;
        ppc_write_word(walk, offset, 0x38630000);
      }
      drop_call_after(relocs, index, count, offset);
      return false;
    }
    case R_PPC_TLSLD: {
      if (!ld_optimised) return false;
      // The marker gets the same symbol and addend as the argument set-up, so that its low half
      // matches the high half placed there.
      rebase_on_section(walk, rel, item);
      set_type(rel, item, R_PPC_TPREL16_LO);
      rel->r_offset = offset + walk.d_offset;
      ppc_write_word(walk, offset, 0x38630000);
      drop_call_after(relocs, index, count, offset);
      return true;
    }
    default:
      return false;
  }
}
