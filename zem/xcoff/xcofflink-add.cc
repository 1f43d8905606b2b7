// Adding XCOFF inputs to a link: objects are cut into csects (one section
// per csect symbol, each holding a slice of its enclosing section's
// contents, relocations and line numbers), their external symbols enter
// the link table with their XCOFF facts, archives are searched, and shared
// objects give their exported loader symbols and an import file.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zem/core/archive.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/format.h"
#include "zem/core/heap.h"
#include "zem/xcoff/xcofflink.h"

namespace {

constexpr const char *kSource = "zem/xcofflink-add.cc";
// A name's position here is its index in the table's special_sections array, so reordering the
// list moves the recorded csects to other slots. The loop that fills those slots has its own bound
// of 6.
constexpr const char *kSpecialNames[6] = {"_text", "_etext", "_data", "_edata", "_end", "end"};

// Records the error and yields false, so a caller can set the code and leave in one return
// statement.
bool fail(zem_error_code code) {
  zem_set_error(code);
  return false;
}

// A loader symbol's name: 8 inline bytes, or an entry of the loader string
// table (checked against the section).
const char *loader_symbol_name(const xcoff_loader_symbol &ldsym, const uint8_t *contents,
                               uint32_t size, const xcoff_loader_header &header, char inline_name[9]) {
  // An inline name may fill all 8 bytes with no terminator, so it is copied to a 9-byte buffer and
  // closed there. The result then lives no longer than the caller's buffer.
  if (ldsym.l_zeroes != 0) {
    memcpy(inline_name, ldsym.l_name, 8);
    inline_name[8] = 0;
    return inline_name;
  }
  // The string table offset is compared with size before it is subtracted, so the unsigned
  // difference cannot wrap. With size 100 and l_stoff 80, 20 bytes remain: offset 19 passes this
  // test and offset 20 is refused.
  if (ldsym.l_offset >= header.l_stlen || header.l_stoff > size ||
      size - header.l_stoff <= ldsym.l_offset)
    return nullptr;
  const char *name = reinterpret_cast<const char *>(contents) + header.l_stoff + ldsym.l_offset;
  // The terminator must lie inside the section, otherwise later string calls on the name would
  // read past its end.
  if (memchr(name, 0, size - header.l_stoff - ldsym.l_offset) == nullptr) return nullptr;
  return name;
}

// Walks the loader symbols of a shared object, checked against the section.
template <typename Fn>
bool walk_loader_symbols(zem_file *input, zem_section_record *loader, Fn &&fn) {
  // Contents must be loaded and kept before the pointer is taken, because the header, the symbols
  // and the names that are not inline are all read in place from this buffer.
  if (!xcoff_keep_section_contents(input, loader)) return false;
  const uint8_t *contents = xcoff_section_data(input, loader)->contents;
  const uint32_t size = loader->size;
  const xcoff_backend_record *backend = xcoff_backend(input);
  if (size < backend->loader_header_size) return fail(ZEM_ERR_BAD_VALUE);
  xcoff_loader_header header{};
  backend->decode_loader_header(input, contents, &header);
  const uint32_t first = backend->loader_symbols_offset(input, &header);
  // The sum is done in 64 bits, so a huge l_nsyms cannot wrap to a small value and pass. After
  // this check each symbol decoded in the loop lies within the section.
  if (uint64_t{first} + uint64_t{header.l_nsyms} * backend->loader_symbol_size > size)
    return fail(ZEM_ERR_BAD_VALUE);
  for (uint32_t i = 0; i < header.l_nsyms; ++i) {
    xcoff_loader_symbol ldsym{};
    backend->decode_loader_symbol(input, contents + first + i * backend->loader_symbol_size, &ldsym);
    // Symbols that are not exported are skipped here, so callbacks see exports alone and need not
    // test for them.
    if ((ldsym.l_smtype & L_EXPORT) == 0) continue;
    // The buffer lasts for one iteration, so a name handed to the callback is good only during
    // that call and must be copied if it is to be kept.
    char inline_name[9];
    const char *name = loader_symbol_name(ldsym, contents, size, header, inline_name);
    if (name == nullptr) return fail(ZEM_ERR_BAD_VALUE);
    // There are two ways to end early: the callback returns false for a failure, which fails the
    // walk, or sets stop, which ends the walk with success.
    bool stop = false;
    if (!fn(ldsym, name, &stop)) return false;
    if (stop) break;
  }
  return true;
}

// Runs in two stages. First each exported loader symbol is entered in the link table together with
// its code symbol, then an import file record is appended to the table's list and its number is
// stored with the input. A failure part way leaves the symbols entered so far in place.
bool enter_shared_object(zem_file *input, zem_link_params *params) {
  xcoff_link_table *table = xcoff_table(params);
  if (params->output->target != input->target) {
    _zem_emit_message(zem_translate("%s: XCOFF shared object when not producing XCOFF output"),
                      input->file_name);
    return fail(ZEM_ERR_INVALID_OPERATION);
  }
  zem_section_record *loader = zem_find_section(input, ".loader");
  if (loader == nullptr) {
    _zem_emit_message(zem_translate("%s: dynamic object with no .loader section"),
                      input->file_name);
    return fail(ZEM_ERR_NO_SYMBOLS);
  }
  // The stop argument is left unnamed because all exports have to be visited. Returning true for a
  // symbol that is not taken over just moves on to the next one.
  auto define = [&](const xcoff_loader_symbol &ldsym, const char *name, bool *) {
    auto *h = xcoff_symbol_of(
        zem_link_hash_lookup(params->hash, name, true, true, true));
    if (h == nullptr) return false;
    // An entry that already has a better claim stays untouched, and so does its partner. The rule
    // is in xcoff_loader_symbol_defines.
    if (!xcoff_loader_symbol_defines(h, ldsym)) return true;
    const bool weak = (ldsym.l_smtype & L_WEAK) != 0;
    h->flags |= XCOFF_DEF_DYNAMIC;
    h->storage_class = ldsym.l_smclas;
    // An XMC_XO export has a fixed address, so it becomes a real definition in the absolute
    // section with the loader value.
    if (ldsym.l_smclas == XMC_XO) {
      h->root.type = weak ? ZEM_LINK_DEFWEAK : ZEM_LINK_DEFINED;
      h->root.def_section = &zem_abs_section;
      h->root.def_value = ldsym.l_value;
      if (name[0] != '.') h->flags |= XCOFF_DESCRIPTOR;
    } else {
      // Other exports keep an undefined type even though the shared object supplies them;
      // XCOFF_DEF_DYNAMIC alone records that. Code that looks for unresolved symbols therefore has
      // to test the flag as well as the type, as xcoff_check_archive_member does.
      h->root.type = weak ? ZEM_LINK_UNDEFWEAK : ZEM_LINK_UNDEFINED;
      h->root.undef_owner = input;
      // A null undef_next does not prove that the entry is off the undefined list, since the tail
      // has one too. Both tests are needed to avoid appending an entry twice and damaging the
      // chain.
      if (h->root.undef_next == nullptr && table->root.undefs_tail != &h->root)
        zem_link_append_undefined(&table->root, &h->root);
      if (ldsym.l_smclas == XMC_DS) h->flags |= XCOFF_DESCRIPTOR;
    }
    if ((h->flags & XCOFF_DESCRIPTOR) == 0) return true;
    // A descriptor and its code symbol point at each other through partner. For an export "foo"
    // the code symbol is ".foo"; it is created if needed, and the link is set in both directions
    // so that either can be reached from the other.
    xcoff_link_symbol *code = h->partner;
    if (code == nullptr) {
      const std::string dotted = std::string(".") + name;
      code = xcoff_symbol_of(zem_link_hash_lookup(params->hash, dotted.c_str(), true, true, true));
      if (code == nullptr) return false;
      h->partner = code;
      code->partner = h;
    }
    // The code symbol is judged separately from its descriptor: an earlier object may already have
    // defined ".foo" while "foo" was still open, and that definition must stay.
    if (!xcoff_loader_symbol_defines(code, ldsym)) return true;
    code->flags |= XCOFF_DEF_DYNAMIC;
    code->root.type = h->root.type;
    // The code symbol follows the descriptor: at the same absolute value for XMC_XO, otherwise as
    // XMC_PR code that stays undefined and is put on the undefined list under the same membership
    // test as above.
    if (h->storage_class == XMC_XO) {
      code->storage_class = XMC_XO;
      code->root.def_section = &zem_abs_section;
      code->root.def_value = ldsym.l_value;
    } else {
      code->storage_class = XMC_PR;
      code->root.undef_owner = input;
      if (code->root.undef_next == nullptr && table->root.undefs_tail != &code->root)
        zem_link_append_undefined(&table->root, &code->root);
    }
    return true;
  };
  if (!walk_loader_symbols(input, loader, define)) return false;
  // This has to follow the walk, which reads the .loader section found in this list. The linker's
  // own sections may be added to the same input afterwards, so they must not be created before
  // this point.
  zem_reset_section_list(input);

  auto *import = static_cast<xcoff_import_file *>(zem_pool_zalloc(input, sizeof(xcoff_import_file)));
  if (import == nullptr) return false;
  zem_file *archive = input->containing_archive;
  // A file outside an archive, or a member of a thin archive, is imported by its own path with an
  // empty member name. A member of an ordinary archive is imported by the archive's path plus the
  // member name.
  if (archive == nullptr || archive->is_thin_archive) {
    if (!xcoff_split_file_name(input, input->file_name, &import->path, &import->file)) return false;
    import->member = "";
  } else {
    xcoff_archive_info *info = xcoff_get_archive_info(table, archive);
    if (info == nullptr) return false;
    // The archive's name is split once and cached in its info record, so further shared members of
    // the same archive reuse the same path and file strings.
    if (info->import_file == nullptr &&
        !xcoff_split_file_name(archive, archive->file_name, &info->import_path, &info->import_file))
      return false;
    import->path = info->import_path;
    import->file = info->import_file;
    import->member = input->file_name;
  }
  // Import files are numbered from 1 in list order. With two records already present the loop
  // steps twice, so the new one goes at the end as number 3. Numbers stay right only while records
  // are appended and not removed or reordered.
  uint32_t number = 1;
  xcoff_import_file **link = &table->imports;
  for (; *link != nullptr; link = &(*link)->next) ++number;
  *link = import;
  // The number is allocated from the input's pool because the file data holds a pointer to it, not
  // the value.
  auto *id = static_cast<uint32_t *>(zem_pool_alloc(input, sizeof(uint32_t)));
  if (id == nullptr) return false;
  *id = number;
  xcoff_data(input)->import_file_id = id;
  return true;
}

// The linker's own sections live in the first XCOFF input.
bool make_linker_sections(zem_file *input, zem_link_params *params) {
  // Called for each XCOFF input entered. A section is made only while its slot in the table is
  // null, so later inputs add nothing unless an earlier one could not, for example because its
  // target differed from the output's.
  xcoff_link_table *table = xcoff_table(params);
  if (params->output->target != input->target) return true;
  constexpr uint32_t kMade = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_IN_MEMORY;
  // A relocatable link gets no .loader section, so users of this slot must allow for null.
  if (params->output_kind != ZEM_OUTPUT_RELOCATABLE && table->loader_section == nullptr) {
    table->loader_section = zem_add_duplicate_section_with_flags(
        input, ".loader", ZEM_SEC_HAS_CONTENTS | ZEM_SEC_IN_MEMORY);
    if (table->loader_section == nullptr) return false;
  }
  struct Made {
    zem_section_record **slot;
    const char *name;
  };
  for (const Made &m : {Made{&table->linkage_section, ".gl"}, Made{&table->toc_section, ".tc"},
                        Made{&table->descriptor_section, ".ds"}}) {
    if (*m.slot != nullptr) continue;
    *m.slot = zem_add_duplicate_section_with_flags(input, m.name, kMade);
    if (*m.slot == nullptr) return false;
    (*m.slot)->alignment_power = 2;
  }
  if (params->strip != 3 && table->debug_section == nullptr) {
    table->debug_section = zem_add_duplicate_section_with_flags(
        input, ".debug", ZEM_SEC_HAS_CONTENTS | ZEM_SEC_IN_MEMORY);
    if (table->debug_section == nullptr) return false;
  }
  return true;
}

// The scratch rows of one object: per real section its relocations and the
// csect each relocation went to.
struct section_relocs {
  zem_section_record *section;
  xcoff_reloc_entry *relocs;
  // One slot per relocation, null until a csect claims it. The undefined section marks a
  // relocation whose TOC entry was dropped as a duplicate. A slot still null when the real
  // sections are emptied is an error.
  std::vector<zem_section_record *> csect_of_reloc;
};

// Returns null for a section without relocations, as such sections get no row. The pointer stays
// valid because rows are all added before the symbol loop starts and the vector does not grow
// after that.
section_relocs *row_of(std::vector<section_relocs> &rows, zem_section_record *section) {
  for (section_relocs &row : rows)
    if (row.section == section) return &row;
  return nullptr;
}

// The raw line numbers of one real section, read while its object is added.
struct section_lines {
  zem_section_record *section;
  std::vector<uint8_t> bytes;
};

// Sections without line numbers get no entry in the list, which count_function_lines treats as
// nothing to count.
bool read_section_lines(zem_file *input, std::vector<section_lines> *out) {
  const uint32_t entry_size = xcoff_backend(input)->line_size;
  for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
    if (s->line_number_count == 0) continue;
    std::vector<uint8_t> bytes(uint64_t{s->line_number_count} * entry_size);
    if (!xcoff_read_line_numbers(input, s, s->line_number_count, bytes.data())) return false;
    out->push_back({s, std::move(bytes)});
  }
  return true;
}

// A message whose directives after %B are `%s' (the symbol) and up to one %d.
bool bad_value(const char *format, zem_file *input, const char *name, int a = 0) {
  _zem_emit_message(zem_translate(format), input, name, a);
  return fail(ZEM_ERR_BAD_VALUE);
}

// The line-number count of the function entry `index`, whose csect is
// `csect`: the entries from the one its line-number pointer names (line 0,
// naming this entry) up to the next function's start. The csect's own
// enclosing section holds them, the one the final link copies them from.
bool count_function_lines(zem_file *input, const xcoff_symbol_entry &sym, uint32_t index,
                          const char *name, zem_section_record *csect,
                          const std::vector<section_lines> &lines, uint32_t *count) {
  const xcoff_backend_record *backend = xcoff_backend(input);
  xcoff_aux_entry function{};
  // The function entry is the first auxiliary entry, right after the symbol at index + 1. The
  // csect entry is the last one, so the caller makes sure there are at least two.
  backend->decode_aux_entry(input, xcoff_data(input)->external_symbols + uint64_t{index + 1} * backend->symbol_size,
                            sym.n_type, sym.n_sclass, 0, sym.n_numaux, &function);
  const uint32_t pointer = function.general.x_lnnoptr;
  // With no pointer, the count keeps the zero it was allocated with. The later checks that return
  // true do the same: line numbers that do not match the function are ignored and do not fail the
  // link.
  if (pointer == 0) return true;
  const xcoff_csect_data *cs = csect != nullptr ? xcoff_csect_of(csect) : nullptr;
  zem_section_record *enclosing = cs != nullptr ? cs->enclosing : nullptr;
  if (enclosing == nullptr)
    return bad_value("%B: `%s' has line numbers but no enclosing section", input, name);
  const std::vector<uint8_t> *bytes = nullptr;
  for (const section_lines &l : lines)
    if (l.section == enclosing) bytes = &l.bytes;
  if (bytes == nullptr) return true;
  const uint32_t entry_size = backend->line_size;
  // The pointer is a file position, so subtracting the section's own line position gives an offset
  // into the bytes read. Signed 64-bit arithmetic lets a pointer that lies before the section show
  // up as negative.
  const int64_t at = int64_t{pointer} - enclosing->line_file_position;
  if (at < 0 || static_cast<uint64_t>(at) + entry_size > bytes->size()) return true;
  xcoff_line_entry entry{};
  backend->decode_line_entry(input, bytes->data() + at, &entry);
  // The first entry has to be a function start that names this very symbol. Otherwise the pointer
  // leads into some other function's lines.
  if (entry.l_lnno != 0 || entry.l_symndx != index) return true;
  uint32_t n = 1;
  for (uint64_t next = at + entry_size; next + entry_size <= bytes->size(); next += entry_size, ++n) {
    backend->decode_line_entry(input, bytes->data() + next, &entry);
    if (entry.l_lnno == 0) break;
  }
  *count = n;
  // The first function with lines in a csect sets the csect's line position; later functions in
  // the same csect leave it alone. The csect is known to be non-null here because an enclosing
  // section was found through it.
  if (csect->line_file_position == 0) csect->line_file_position = pointer;
  return true;
}

// Works in three phases. It reads relocations and line numbers per real section, then walks the
// symbol table once, creating csects and entering external symbols, and last empties the real
// sections and marks called code symbols. The walk depends on symbol order, since labels and plain
// symbols refer back to a csect seen earlier.
bool enter_regular_object(zem_file *input, zem_link_params *params) {
  const bool same_target = params->output->target == input->target;
  // The table is null when the targets differ, so each use of it below must stay behind a
  // same_target test.
  xcoff_link_table *table = same_target ? xcoff_table(params) : nullptr;
  xcoff_file_data *data = xcoff_data(input);
  const xcoff_backend_record *backend = xcoff_backend(input);
  const uint32_t count = data->raw_symbol_count;
  // The three arrays are indexed by raw symbol number, with auxiliary entries counted, so slots of
  // auxiliary entries stay null or zero. The extra element keeps the request nonzero for an object
  // without symbols.
  auto *hashes = static_cast<xcoff_link_symbol **>(zem_pool_zalloc_array(input, count + 1, sizeof(void *)));
  auto *csects = static_cast<zem_section_record **>(zem_pool_zalloc_array(input, count + 1, sizeof(void *)));
  auto *lines = static_cast<uint32_t *>(zem_pool_zalloc_array(input, count + 1, sizeof(uint32_t)));
  if (hashes == nullptr || csects == nullptr || lines == nullptr) return false;
  data->link_symbols = hashes;
  data->csect_of_symbol = csects;
  data->line_counts = lines;
  int32_t last_section_number = 0;
  if (!xcoff_check_input_sections(input, &last_section_number)) return false;

  std::vector<section_relocs> rows;
  for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
    if (s->reloc_count == 0) continue;
    xcoff_reloc_entry *relocs = coff_read_internal_relocs(input, s, true, nullptr, false, nullptr);
    if (relocs == nullptr) return false;
    rows.push_back({s, relocs, std::vector<zem_section_record *>(s->reloc_count, nullptr)});
  }
  // Line numbers are counted per function for the final link to copy.
  const bool keep_lines = !zem_strips_debugging(params);
  std::vector<section_lines> lines_of_section;
  if (keep_lines && !read_section_lines(input, &lines_of_section)) return false;
  // Taken before any csect is appended to the section list, so the final loop can tell where the
  // real sections end.
  zem_section_record *last_real = input->last_section;
  zem_section_record *first_csect = nullptr;
  zem_section_record *current = nullptr;
  const uint8_t *bytes = data->external_symbols;
  const uint32_t size = backend->symbol_size;

  for (uint32_t i = 0; i < count;) {
    xcoff_symbol_entry sym{};
    backend->decode_symbol(input, bytes + uint64_t{i} * size, &sym);
    if (!xcoff_check_symbol_entry(input, sym, i, last_section_number)) return false;
    const uint32_t numaux = sym.n_numaux;
    const uint8_t sclass = sym.n_sclass;
    // Symbols of other classes make no link table entry; they are only tied to a section. File and
    // DWARF symbols also end the current csect, so what follows is not credited to it.
    if (sclass != C_EXT && sclass != C_WEAKEXT && sclass != C_HIDEXT) {
      if (sclass == C_FILE || sclass == C_DWARF) {
        current = nullptr;
        csects[i] = coff_section_by_index(input, sym.n_scnum);
      } else if (current != nullptr) {
        csects[i] = current;
      } else {
        // Before the first csect a plain symbol belongs to its numbered section. Once csects
        // exist, a symbol outside any of them gets null.
        csects[i] = first_csect == nullptr ? coff_section_by_index(input, sym.n_scnum) : nullptr;
      }
      i += 1 + numaux;
      continue;
    }
    char buffer[9];
    const char *name = coff_internal_symbol_name(input, &sym, buffer);
    if (name == nullptr) return fail(ZEM_ERR_BAD_VALUE);
    // The csect entry is the last auxiliary entry, at i + numaux, and must lie inside the table.
    // With count 10, a symbol at 8 with two auxiliary entries would need entry 10 and is refused.
    if (numaux == 0 || i + numaux >= count) {
      _zem_emit_message(zem_translate("%B: class %d symbol `%s' has no aux entries"), input, sclass,
                        name);
      return fail(ZEM_ERR_BAD_VALUE);
    }
    xcoff_aux_entry aux{};
    backend->decode_aux_entry(input, bytes + uint64_t{i + numaux} * size, sym.n_type, sclass,
                              static_cast<int>(numaux - 1), static_cast<int>(numaux), &aux);
    // The low three bits hold the csect type and the upper five the alignment as a power of two. A
    // byte of 0x11 gives type 1 and alignment 2, which means 4 bytes.
    const uint8_t smtyp = aux.csect.x_smtyp & 7;
    const uint32_t align = aux.csect.x_smtyp >> 3;
    // The meaning depends on the type: a length for XTY_SD and XTY_CM, the symbol index of the
    // containing csect for XTY_LD, and required to be zero for XTY_ER.
    const uint32_t scnlen = aux.csect.x_scnlen;
    const uint8_t smclas = aux.csect.x_smclas;
    // Stays null for hidden csects, which have no link table entry. The external classes must have
    // it set by the time the switch ends.
    zem_section_record *section = nullptr;
    uint32_t value = 0;
    xcoff_link_symbol *set_toc = nullptr;
    bool drop_toc_entry = false;

    switch (smtyp) {
      case XTY_ER:
        if (sclass == C_HIDEXT || sym.n_scnum != 0 || scnlen != 0) {
          _zem_emit_message(zem_translate("%B: bad XTY_ER symbol `%s': class %d scnum %d scnlen %d"),
                            input, name, sclass, sym.n_scnum, static_cast<int>(scnlen));
          return fail(ZEM_ERR_BAD_VALUE);
        }
        if (smclas == XMC_XO) {
          section = &zem_abs_section;
          value = sym.n_value;
        } else {
          section = &zem_und_section;
        }
        break;
      case XTY_SD: {
        if (smclas == XMC_TC0) {
          if (sclass != C_HIDEXT || scnlen != 0) {
            _zem_emit_message(zem_translate("%B: XMC_TC0 symbol `%s' is class %d scnlen %d"), input,
                              name, sclass, static_cast<int>(scnlen));
            return fail(ZEM_ERR_BAD_VALUE);
          }
          // The TOC anchor has no length; its address is kept as this object's TOC address.
          data->toc = sym.n_value;
        }
        zem_section_record *enclosing = coff_section_by_index(input, sym.n_scnum);
        if (smclas == XMC_TC && sclass == C_HIDEXT && same_target && scnlen == 4) {
          // A TOC entry that holds the address of a same-named external
          // symbol: the symbol's TOC entry, kept once for the whole link.
          section_relocs *row = row_of(rows, enclosing);
          if (row != nullptr) {
            const uint32_t at = xcoff_find_reloc_index(row->relocs, enclosing->reloc_count, sym.n_value);
            if (at < enclosing->reloc_count) {
              // The index found may belong to a later relocation, so its address is compared too.
              // The symbol index is checked before it is used to reach into the symbol table.
              const xcoff_reloc_entry &r = row->relocs[at];
              if (r.r_vaddr == sym.n_value && r.r_rtype == R_POS && r.r_rsize == 31 &&
                  r.r_symndx >= 0 && static_cast<uint32_t>(r.r_symndx) < count) {
                xcoff_symbol_entry target{};
                backend->decode_symbol(input, bytes + uint64_t(r.r_symndx) * size, &target);
                char target_buffer[9];
                const char *target_name = coff_internal_symbol_name(input, &target, target_buffer);
                if ((target.n_sclass == C_EXT || target.n_sclass == C_WEAKEXT) &&
                    target_name != nullptr && strcmp(target_name, name) == 0) {
                  auto *h = xcoff_symbol_of(zem_link_hash_lookup(params->hash, name, true, true, false));
                  if (h == nullptr) return false;
                  hashes[i] = h;
                  // If an earlier object already supplied the TOC entry for this name, the copy is
                  // dropped: its relocation is marked with the undefined section and no csect is
                  // made. The hidden symbol still maps to the shared hash entry through hashes.
                  if (h->toc_section != nullptr) {
                    row->csect_of_reloc[at] = &zem_und_section;
                    drop_toc_entry = true;
                  } else {
                    // This object's entry becomes the one for the whole link, but its csect does
                    // not exist yet, so toc_section is filled in once it does.
                    set_toc = h;
                  }
                }
              }
            }
          }
        }
        if (drop_toc_entry) {
          // Without this, plain symbols after the dropped entry would be attached to the csect
          // before it.
          current = nullptr;
          break;
        }
        zem_section_record *csect = backend->section_for_storage_class(input, &aux, name);
        if (csect == nullptr || enclosing == nullptr) return false;
        // The end is computed in 64 bits. With an enclosing section of 0x100 bytes at 0x1000, a
        // csect at 0x10f0 of length 0x20 ends at 0x1110, past 0x1100, and is refused.
        if (!zem_is_abs_section(enclosing) &&
            (sym.n_value < enclosing->address ||
             uint64_t{sym.n_value} + scnlen > uint64_t{enclosing->address} + enclosing->size))
          return bad_value("%B: csect `%s' not in enclosing section", input, name);
        csect->address = sym.n_value;
        // The csect's contents are a slice of the enclosing section in the file. For an enclosing
        // section at address 0x1000 and file position 0x200, a csect at 0x1040 starts at 0x240.
        csect->file_position = enclosing->file_position + (sym.n_value - enclosing->address);
        csect->size = scnlen;
        csect->flags |= ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;
        if (enclosing->flags & ZEM_SEC_CODE) csect->flags |= ZEM_SEC_CODE;
        // A csect cut from a section without file contents must not claim any, so both flags just
        // set are taken back.
        if (!(enclosing->flags & ZEM_SEC_HAS_CONTENTS)) csect->flags &= ~(ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS);
        csect->alignment_power = align;
        coff_section_data *cdata = xcoff_section_data(input, csect);
        auto *cs = static_cast<xcoff_csect_data *>(zem_pool_zalloc(input, sizeof(xcoff_csect_data)));
        if (cdata == nullptr || cs == nullptr) return false;
        cdata->csect = cs;
        cs->enclosing = enclosing;
        // Saved now because the enclosing section's own count is set to zero at the end of this
        // function.
        cs->line_count = enclosing->line_number_count;
        cs->first_symbol = static_cast<int32_t>(i);
        if (enclosing->owner == input) {
          if (section_relocs *row = row_of(rows, enclosing)) {
            uint32_t at = xcoff_find_reloc_index(row->relocs, enclosing->reloc_count, sym.n_value);
            csect->reloc_file_position = enclosing->reloc_file_position + int64_t{at} * backend->reloc_size;
            cs->relocs = row->relocs + at;
            // Takes the run of relocations that fall within the csect, which relies on them being
            // in address order. With relocations at 0x3c, 0x40, 0x4c and 0x50, a csect of 0x10
            // bytes at 0x40 starts at index 1 and claims two. The run also stops at one that is
            // already claimed, so no relocation goes to two csects.
            for (; at < enclosing->reloc_count && row->csect_of_reloc[at] == nullptr &&
                   row->relocs[at].r_vaddr < sym.n_value + scnlen;
                 ++at) {
              row->csect_of_reloc[at] = csect;
              csect->flags |= ZEM_SEC_RELOC;
              ++csect->reloc_count;
            }
          }
        }
        if (first_csect == nullptr) first_csect = csect;
        current = csect;
        section = (sclass == C_HIDEXT) ? nullptr : csect;
        if (set_toc != nullptr) set_toc->toc_section = csect;
        break;
      }
      case XTY_LD: {
        // A label names its csect by symbol index, which must be lower than its own and must lead
        // to a csect with contents. Negative values, forward references and real sections recorded
        // for plain symbols are refused.
        const int64_t target = static_cast<int32_t>(scnlen);
        if (target < 0 || target >= static_cast<int64_t>(i) || csects[target] == nullptr ||
            !(csects[target]->flags & ZEM_SEC_HAS_CONTENTS) || xcoff_csect_of(csects[target]) == nullptr)
          return bad_value("%B: misplaced XTY_LD `%s'", input, name);
        current = section = csects[target];
        // The link table wants an offset within the csect: a label at 0x1024 in a csect at 0x1000
        // gets 0x24.
        value = sym.n_value - current->address;
        break;
      }
      case XTY_CM: {
        const char *cm_name = smclas == XMC_TD ? ".td" : ".bss";
        zem_section_record *csect = zem_add_duplicate_section_with_flags(input, cm_name, ZEM_SEC_ALLOC);
        if (csect == nullptr) return false;
        csect->address = sym.n_value;
        csect->size = scnlen;
        csect->alignment_power = align;
        coff_section_data *cdata = xcoff_section_data(input, csect);
        auto *cs = static_cast<xcoff_csect_data *>(zem_pool_zalloc(input, sizeof(xcoff_csect_data)));
        if (cdata == nullptr || cs == nullptr) return false;
        cdata->csect = cs;
        cs->first_symbol = static_cast<int32_t>(i);
        if (first_csect == nullptr) first_csect = csect;
        current = csect;
        // An external common symbol carries its length in value and leaves the section empty,
        // since another input may define it or ask for more. A hidden one cannot be merged, so its
        // csect keeps its size.
        if (sclass != C_HIDEXT) {
          csect->flags |= ZEM_SEC_IS_COMMON;
          csect->size = 0;
          section = csect;
          value = scnlen;
        }
        break;
      }
      default:
        return bad_value("%B: symbol `%s' has unrecognized csect type %d", input, name, smtyp);
    }

    // A reference has no code of its own to carry line numbers.
    if (keep_lines && smtyp != XTY_ER && numaux > 1 && (sym.n_type & 0x30) == 0x20 &&
        !count_function_lines(input, sym, i, name, current, lines_of_section, &lines[i]))
      return false;

    // Toc entries are left out because they bear the name of the symbol they address, so an entry
    // for "_end" would otherwise be taken for the csect itself. If several inputs have such a
    // csect, the last one entered is kept.
    if (same_target && (smtyp == XTY_SD || smtyp == XTY_CM) && smclas != XMC_TC && smclas != XMC_TD)
      for (unsigned k = 0; k < 6; ++k)
        if (strcmp(name, kSpecialNames[k]) == 0) table->special_sections[k] = current;

    if (sclass == C_EXT || sclass == C_WEAKEXT) {
      ZEM_ASSERT(kSource, section != nullptr);
      if (section == nullptr) section = &zem_und_section;
      if (same_target) {
        xcoff_link_symbol *h;
        // Only references go through the wrapping lookup; definitions are looked up under their
        // own name.
        if (zem_is_und_section(section)) {
          h = xcoff_symbol_of(zem_link_hash_lookup_with_wrap(input, params, name, true, true, false));
          if (h == nullptr) return false;
          // A clash noted earlier by XCOFF_MULTIPLY_DEFINED is reported here, when something
          // refers to the symbol. Clearing the flag afterwards keeps one clash from being reported
          // at each further reference.
          if (h->root.type == ZEM_LINK_DEFINED && (h->flags & XCOFF_MULTIPLY_DEFINED)) {
            params->callbacks->on_multiple_definition(params, &h->root, input, section, value);
            h->flags &= ~XCOFF_MULTIPLY_DEFINED;
          }
        } else {
          h = xcoff_symbol_of(zem_link_hash_lookup(params->hash, name, true, true, false));
          if (h == nullptr) return false;
        }
        const bool common = (section->flags & ZEM_SEC_IS_COMMON) != 0;
        // Only a second definition can clash with the first: a reference
        // (the undefined section) leaves the symbol as it is.
        if (xcoff_is_defined(h) && !common && !zem_is_und_section(section)) {
          // A definition known only from a shared object gives way to one in a regular object. The
          // entry is turned back to undefined so that the generic code accepts the new definition
          // without a clash.
          if ((h->flags & XCOFF_DEF_DYNAMIC) && !(h->flags & XCOFF_DEF_REGULAR)) {
            zem_file *owner = h->root.def_section->owner;
            h->root.type = ZEM_LINK_UNDEFINED;
            // A second definition from an archive member is turned into a reference, so the first
            // one stands and no clash is reported.
            h->root.undef_owner = owner;
          } else if (input->containing_archive != nullptr) {
            section = &zem_und_section;
            value = 0;
          } else if (sclass == C_WEAKEXT || h->root.type == ZEM_LINK_DEFWEAK ||
                     h->root.undef_next != nullptr || table->root.undefs_tail == &h->root ||
                     h->storage_class != smclas) {
            // The generic rules decide and report a multiple definition.
          } else {
            // Nothing has referred to the symbol yet, so the clash is only noted. This definition
            // is entered as a reference and the first one stays in force.
            h->flags |= XCOFF_MULTIPLY_DEFINED;
            section = &zem_und_section;
            value = 0;
          }
        } else if (h->root.type == ZEM_LINK_DEFINED && (h->flags & XCOFF_MULTIPLY_DEFINED) && common) {
          params->callbacks->on_multiple_definition(params, &h->root, input, section, value);
          h->flags &= ~XCOFF_MULTIPLY_DEFINED;
        }
      }
      zem_link_hash_entry *entry = nullptr;
      const uint32_t flags = sclass == C_EXT ? ZEM_SYM_GLOBAL : ZEM_SYM_WEAK;
      if (!_zem_generic_link_add_one_symbol(params, input, name, flags, section, value, nullptr,
                                            true, true, &entry))
        return false;
      xcoff_link_symbol *h = xcoff_symbol_of(entry);
      hashes[i] = h;
      // The common entry may have ended up in another input's section or been defined outright.
      // Only when it still lives in this csect does the alignment apply; otherwise the csect takes
      // no space.
      if (smtyp == XTY_CM) {
        if (h->root.type == ZEM_LINK_COMMON && h->root.common_info->section == current)
          h->root.common_info->alignment_power = current->alignment_power;
        else
          current->size = 0;
      }
      if (same_target) {
        // A definition that was turned into a reference above counts as one here. A reference
        // fills in the storage class only while it is still XMC_UA, whereas a definition sets it
        // outright.
        if (smtyp == XTY_ER || smtyp == XTY_CM || zem_is_und_section(section)) {
          h->flags |= XCOFF_REF_REGULAR;
          if (h->storage_class == XMC_UA) h->storage_class = smclas;
        } else {
          h->flags |= XCOFF_DEF_REGULAR;
          h->storage_class = smclas;
        }
      }
    }
    if (smtyp == XTY_ER) {
      csects[i] = section;
    } else if (!drop_toc_entry) {
      csects[i] = current;
      // Moves the end of the csect's symbol range forward, so first_symbol to last_symbol spans
      // the external and hidden symbols placed in it.
      if (current != nullptr)
        if (xcoff_csect_data *cs = xcoff_csect_of(current)) cs->last_symbol = static_cast<int32_t>(i);
    }
    i += 1 + numaux;
  }

  // The real sections are emptied: their csects carry everything.
  for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
    // Csects were appended after the real sections, so the first one ends the loop. For an object
    // without csects the last_real test at the bottom does so.
    if (first_csect != nullptr && s == first_csect) break;
    if (s->flags & ZEM_SEC_DEBUGGING) {
      if (s == last_real) break;
      continue;
    }
    if (strcmp(s->name, ".debug") != 0) s->size = 0;
    s->line_number_count = 0;
    if (section_relocs *row = row_of(rows, s)) {
      for (uint32_t r = 0; r < s->reloc_count; ++r) {
        zem_section_record *csect = row->csect_of_reloc[r];
        // Once the real section loses its relocations, one that no csect claimed would be lost
        // without notice, so it is an error.
        if (csect == nullptr) {
          _zem_emit_message(zem_translate("%B: reloc %s:%d not in csect"), input, s->name,
                            static_cast<int>(r));
          return fail(ZEM_ERR_BAD_VALUE);
        }
        const xcoff_reloc_entry &reloc = row->relocs[r];
        if (!same_target || zem_is_und_section(csect) || reloc.r_symndx < 0 ||
            static_cast<uint32_t>(reloc.r_symndx) >= count)
          continue;
        xcoff_link_symbol *code = hashes[reloc.r_symndx];
        // A relocation against a name that starts with a dot counts as a use of function code,
        // whatever the relocation type. Symbols without a hash entry, such as most hidden ones,
        // are passed over.
        if (code == nullptr || xcoff_name_of(code)[0] != '.') continue;
        // The descriptor is found by dropping the dot, ".foo" giving "foo". If the lookup had to
        // create it, it is entered as undefined so that a later input can supply it; then the two
        // are joined through partner, as for shared objects.
        if (code->partner == nullptr) {
          auto *descriptor = xcoff_symbol_of(
              zem_link_hash_lookup(params->hash, xcoff_name_of(code) + 1, true, true, true));
          if (descriptor == nullptr) return false;
          if (descriptor->root.type == ZEM_LINK_NEW) {
            zem_link_hash_entry *entry = &descriptor->root;
            if (!_zem_generic_link_add_one_symbol(params, input, xcoff_name_of(descriptor), 0,
                                                  &zem_und_section, 0, nullptr, false, true, &entry))
              return false;
          }
          ZEM_ASSERT(kSource, (code->flags & XCOFF_DESCRIPTOR) == 0);
          descriptor->flags |= XCOFF_DESCRIPTOR;
          descriptor->partner = code;
          code->partner = descriptor;
        }
        code->flags |= XCOFF_CALLED;
      }
      s->flags &= ~ZEM_SEC_RELOC;
      s->reloc_count = 0;
    }
    if (s == last_real) break;
  }
  return true;
}

}  // namespace

// Decides whether a shared object's export may take over an entry. It may if the entry is new, if
// a strong export meets a weak one known only from shared objects, or if the entry is undefined
// and no shared object has supplied it. A regular definition is therefore kept, and among equal
// exports the first shared object wins.
bool xcoff_loader_symbol_defines(const xcoff_link_symbol *h, const xcoff_loader_symbol &ldsym) {
  if (h->root.type == ZEM_LINK_NEW) return true;
  const bool dynamic_only = (h->flags & XCOFF_DEF_DYNAMIC) && !(h->flags & XCOFF_DEF_REGULAR);
  if ((ldsym.l_smtype & L_WEAK) == 0 && dynamic_only &&
      (h->root.type == ZEM_LINK_DEFWEAK || h->root.type == ZEM_LINK_UNDEFWEAK))
    return true;
  return !(h->flags & XCOFF_DEF_DYNAMIC) && xcoff_is_undefined(h);
}

bool xcoff_enter_object_symbols(zem_file *input, zem_link_params *params) {
  xcoff_file_data *data = xcoff_data(input);
  const bool keep = data->keep_symbols;
  const bool shared = xcoff_is_shared_object(input);
  // Shared objects go first because entering one resets the input's section list, which would also
  // drop linker sections already placed there.
  if (shared && !enter_shared_object(input, params)) return false;
  if (!make_linker_sections(input, params)) return false;
  if (shared) return true;
  // The raw symbols are read in place throughout the call, so they are marked to be kept for its
  // duration. The former setting is put back on failure as well as success.
  data->keep_symbols = true;
  const bool ok = enter_regular_object(input, params);
  data->keep_symbols = keep;
  return ok;
}

bool xcoff_check_archive_member(zem_file *member, zem_link_params *params, zem_link_hash_entry *,
                                const char *, bool *needed) {
  xcoff_file_data *data = xcoff_data(member);
  // Notes whether the symbols were loaded before this call, so that symbols the caller already had
  // in memory are not released here.
  const bool keep = data->external_symbols != nullptr;
  if (!coff_load_external_symbols(member)) return false;
  *needed = false;
  zem_file *chosen = member;
  // The callback is told which symbol pulled the member in and may put another file in chosen,
  // which is then entered in the member's place.
  auto want = [&](zem_link_hash_entry *, const char *name) -> bool {
    *needed = true;
    return params->callbacks->on_archive_member(params, member, name, &chosen);
  };
  if (xcoff_is_shared_object(member) && member->target == params->output->target) {
    zem_section_record *loader = zem_find_section(member, ".loader");
    if (loader != nullptr) {
      auto check = [&](const xcoff_loader_symbol &, const char *name, bool *stop) {
        auto *h = xcoff_symbol_of(zem_link_hash_lookup(params->hash, name, false, false, true));
        // Weak references do not pull a member in, as their type differs. A symbol supplied by a
        // shared object still has the undefined type, so the flag keeps it from pulling in a
        // second supplier.
        if (h == nullptr || h->root.type != ZEM_LINK_UNDEFINED || (h->flags & XCOFF_DEF_DYNAMIC))
          return true;
        *stop = true;
        return want(&h->root, name);
      };
      if (!walk_loader_symbols(member, loader, check)) return false;
    }
  } else {
    const xcoff_backend_record *backend = xcoff_backend(member);
    const uint8_t *bytes = data->external_symbols;
    for (uint32_t i = 0; i < data->raw_symbol_count;) {
      xcoff_symbol_entry sym{};
      backend->decode_symbol(member, bytes + uint64_t{i} * backend->symbol_size, &sym);
      // Section number 0 marks a reference, and a member is wanted for what it defines, not for
      // what it needs.
      if ((sym.n_sclass == C_EXT || sym.n_sclass == C_WEAKEXT) && sym.n_scnum != 0) {
        char buffer[9];
        const char *name = coff_internal_symbol_name(member, &sym, buffer);
        if (name == nullptr) return fail(ZEM_ERR_BAD_VALUE);
        auto *h = xcoff_symbol_of(zem_link_hash_lookup(params->hash, name, false, false, true));
        if (h != nullptr && h->root.type == ZEM_LINK_UNDEFINED &&
            (member->target != params->output->target || !(h->flags & XCOFF_DEF_DYNAMIC))) {
          if (!want(&h->root, name)) return false;
          // One wanted symbol is enough, since the whole member is then entered.
          break;
        }
      }
      i += 1 + sym.n_numaux;
    }
  }
  if (*needed) {
    if (chosen != member) {
      if (!keep && !coff_release_external_symbols(member)) return false;
      if (!coff_load_external_symbols(chosen)) return false;
    }
    if (!xcoff_enter_object_symbols(chosen, params)) return false;
    if (params->keep_memory) return true;
  }
  if (!keep) return coff_release_external_symbols(member);
  return true;
}

bool xcoff_add_file_symbols(zem_file *input, zem_link_params *params) {
  // Csects are linked by the XCOFF linker only: another format's final
  // link would copy them without their relocations.
  const bool shared = input->kind == ZEM_KIND_OBJECT && xcoff_is_shared_object(input);
  // A shared object is let through so that enter_shared_object can give its own, more exact
  // message about the target.
  if (!xcoff_output_is_xcoff(params) && !shared) {
    _zem_emit_message(zem_translate("%s: XCOFF input when not producing XCOFF output"),
                      input->file_name);
    return fail(ZEM_ERR_INVALID_OPERATION);
  }
  switch (input->kind) {
    case ZEM_KIND_OBJECT:
      if (!coff_load_external_symbols(input) || !xcoff_enter_object_symbols(input, params))
        return false;
      return params->keep_memory || coff_release_external_symbols(input);
    case ZEM_KIND_ARCHIVE: {
      // The index scan calls the member check for candidates. The walk below then takes in shared
      // members, or all members of the output's target when the archive has no index.
      if (input->has_archive_map &&
          !_zem_link_scan_archive_index(input, params, xcoff_check_archive_member))
        return false;
      for (zem_file *member = zem_archive_next_member(input, nullptr); member != nullptr;
           member = zem_archive_next_member(input, member)) {
        // A member that is not an object or has another target is skipped without failing the
        // archive.
        if (!zem_identify_format(member, ZEM_KIND_OBJECT) || member->target != params->output->target)
          continue;
        // The walk is a single pass in archive order, so without an index a member is not looked
        // at again when a later one turns out to need it.
        if (input->has_archive_map && !xcoff_is_shared_object(member)) continue;
        bool needed = false;
        if (!xcoff_check_archive_member(member, params, nullptr, nullptr, &needed)) return false;
        if (needed) member->archive_pass = -1;
      }
      return true;
    }
    default:
      return fail(ZEM_ERR_WRONG_FORMAT);
  }
}
