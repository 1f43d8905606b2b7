// Marking what an XCOFF output keeps: csects and the symbols they define or
// refer to, followed through relocations from the roots. On the way symbols
// still undefined are resolved the XCOFF way (linker-made descriptors,
// global-linkage code with its TOC entry, imports) and the loader
// relocations the output needs are counted.
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/filenames.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/xcoff/xcofflink.h"

namespace {

// Marking is a depth-first walk in which two functions call each other: xcoff_mark_section follows
// a csect to its symbols and relocation targets, and xcoff_mark_link_symbol follows a symbol to
// the section holding it. Each sets its mark bit before going further, so cycles end and nothing
// is counted twice. The walk also grows the descriptor, linkage and TOC sections and adds to the
// table's loader_reloc_count, so those totals hold only once every root has been marked. A false
// return stops the walk but leaves marks and sizes already made in place.
constexpr const char *kSource = "zem/xcofflink-mark.cc";

// The entry size follows from the output's magic number. An unlisted magic sets a bad-value error
// and leaves *size untouched.
bool toc_entry_size(const zem_file *output, uint32_t *size) {
  const uint16_t magic = xcoff_backend(output)->magic;
  if (magic == 0x1DF) {
    *size = 4;
    return true;
  }
  if (magic == 0x1EF || magic == 0x1F7) {
    *size = 8;
    return true;
  }
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return false;
}

}  // namespace

// h may be null, for a relocation against a csect that has no link symbol. Address types then
// still need a loader relocation, while the types in the default case do not.
bool xcoff_needs_loader_reloc(const xcoff_link_table *table, const xcoff_reloc_entry &reloc,
                              const xcoff_link_symbol *h) {
  if (table->loader_section == nullptr) return false;
  switch (reloc.r_rtype) {
    // These are TOC-relative, and an offset from the TOC does not change when the module is loaded
    // elsewhere.
    case R_TOC: case R_GL: case R_TCL: case R_TRL: case R_TRLA:
      return false;
    // These store an address, which moves with the module unless the symbol is absolute.
    case R_POS: case R_NEG: case R_RL: case R_RLA:
      return !(h != nullptr && xcoff_is_defined(h) && zem_is_abs_section(h->root.def_section));
    default:
      return h != nullptr && !xcoff_is_defined(h) && h->root.type != ZEM_LINK_COMMON &&
             (h->flags & XCOFF_CALLED) == 0;
  }
}

bool xcoff_mark_section(zem_link_params *params, zem_section_record *section) {
  if (zem_is_abs_section(section) || (section->flags & XCOFF_SEC_MARK)) return true;
  section->flags |= XCOFF_SEC_MARK;
  zem_file *input = section->owner;
  // A section without an owner, or from a file of another target, has no XCOFF symbol arrays to
  // follow, so its mark alone is enough.
  if (input == nullptr || input->target != params->output->target ||
      input->format_data == nullptr)
    return true;
  xcoff_link_table *table = xcoff_table(params);
  xcoff_link_symbol **hashes = xcoff_link_symbols(input);
  zem_section_record **csects = xcoff_csects(input);
  if (hashes == nullptr || csects == nullptr) return true;
  if (xcoff_csect_data *cs = xcoff_csect_of(section)) {
    // The range includes last_symbol. Indexes in it that belong to another csect or have no link
    // symbol are skipped.
    for (int32_t i = cs->first_symbol; i <= cs->last_symbol; ++i) {
      if (csects[i] != section || hashes[i] == nullptr || (hashes[i]->flags & XCOFF_MARK)) continue;
      if (!xcoff_mark_link_symbol(params, hashes[i])) return false;
    }
  }
  if (section->reloc_count == 0) return true;
  const xcoff_reloc_entry *relocs = xcoff_read_csect_relocs(input, section, true);
  if (relocs == nullptr) return false;
  const uint32_t count = xcoff_data(input)->raw_symbol_count;
  for (uint32_t r = 0; r < section->reloc_count; ++r) {
    const xcoff_reloc_entry &reloc = relocs[r];
    // An index outside the raw symbol table, such as -1, names nothing to mark, and its relocation
    // is not counted either.
    if (reloc.r_symndx < 0 || static_cast<uint32_t>(reloc.r_symndx) >= count) continue;
    xcoff_link_symbol *h = hashes[reloc.r_symndx];
    if (h != nullptr) {
      if (!(h->flags & XCOFF_MARK) && !xcoff_mark_link_symbol(params, h)) return false;
    } else if (zem_section_record *target = csects[reloc.r_symndx];
               target != nullptr && !(target->flags & XCOFF_SEC_MARK)) {
      if (!xcoff_mark_section(params, target)) return false;
    }
    // This test comes after the target is marked, because marking can turn an undefined symbol
    // into one defined in a linker section, which changes the answer.
    if (!(section->flags & ZEM_SEC_DEBUGGING) && xcoff_needs_loader_reloc(table, reloc, h)) {
      ++table->loader_reloc_count;
      if (h != nullptr) h->flags |= XCOFF_LDREL;
    }
  }
  return true;
}

// Links a descriptor "foo" with its code symbol ".foo" in both directions. Finding no partner is
// not a failure, so callers must look at the flag and at h->partner, not at the result.
bool xcoff_pair_descriptor(xcoff_link_table *table, xcoff_link_symbol *h) {
  if ((h->flags & XCOFF_DESCRIPTOR) || xcoff_name_of(h)[0] == '.') return true;
  const std::string dotted = std::string(".") + xcoff_name_of(h);
  auto *code = xcoff_symbol_of(zem_link_hash_lookup(&table->root, dotted.c_str(), false, false, true));
  if (code != nullptr && code->storage_class == XMC_PR && xcoff_is_defined(code)) {
    h->flags |= XCOFF_DESCRIPTOR;
    h->partner = code;
    code->partner = h;
  }
  return true;
}

bool xcoff_assign_import_file(xcoff_link_table *table, zem_file *output, xcoff_link_symbol *h,
                              const char *path, const char *file, const char *member) {
  // The import number has to be settled before a loader symbol is built for h.
  ZEM_ASSERT(kSource, h->loader_symbol == nullptr && !(h->flags & XCOFF_BUILT_LDSYM));
  if (path == nullptr) {
    h->loader_index = -1;
    return true;
  }
  // A file's number is its position in the list, counted from 1. With two files listed, a third
  // distinct one gets 3, while a repeat of the second gets 2 again. New nodes must therefore go at
  // the tail.
  int32_t number = 1;
  xcoff_import_file **link = &table->imports;
  for (; *link != nullptr; link = &(*link)->next, ++number) {
    const xcoff_import_file *f = *link;
    if (fname_compare(f->path, path) == 0 && fname_compare(f->file, file) == 0 &&
        fname_compare(f->member, member) == 0) {
      h->loader_index = number;
      return true;
    }
  }
  auto *node = static_cast<xcoff_import_file *>(zem_pool_zalloc(output, sizeof(xcoff_import_file)));
  if (node == nullptr) return false;
  // Only the pointers are stored, so the three strings must live as long as the import list.
  node->path = path;
  node->file = file;
  node->member = member;
  *link = node;
  h->loader_index = number;
  return true;
}

bool xcoff_mark_link_symbol(zem_link_params *params, xcoff_link_symbol *h) {
  if (h->flags & XCOFF_MARK) return true;
  h->flags |= XCOFF_MARK;
  xcoff_link_table *table = xcoff_table(params);
  zem_file *output = params->output;
  const xcoff_backend_record *backend = xcoff_backend(output);
  // A relocatable output may leave symbols undefined, so only other kinds of output resolve them
  // here.
  if (params->output_kind != ZEM_OUTPUT_RELOCATABLE && !(h->flags & (XCOFF_IMPORT | XCOFF_DEF_REGULAR)) &&
      xcoff_is_undefined(h)) {
    if (!xcoff_pair_descriptor(table, h)) return false;
    xcoff_link_symbol *code = h->partner;
    if ((h->flags & XCOFF_DESCRIPTOR) && code != nullptr && xcoff_is_defined(code)) {
      // A descriptor whose code is defined: the linker makes it in .ds.
      zem_section_record *ds = table->descriptor_section;
      h->root.type = ZEM_LINK_DEFINED;
      h->root.def_section = ds;
      // The symbol takes the old end of the section before it grows: with a size of 24 and 12-byte
      // descriptors, it lands at 24 and the size becomes 36.
      h->root.def_value = ds->size;
      h->storage_class = XMC_DS;
      h->flags |= XCOFF_DEF_REGULAR;
      ds->size += backend->function_descriptor_size;
      // A descriptor holds two addresses to relocate, the code's entry point and the TOC. That is
      // also why both are marked below.
      table->loader_reloc_count += 2;
      ds->reloc_count += 2;
      if (!xcoff_mark_link_symbol(params, code) || !xcoff_mark_section(params, table->toc_section))
        return false;
    } else if (h->flags & XCOFF_CALLED) {
      // A call into a shared object goes through global-linkage code that
      // loads the descriptor's address from a TOC entry the linker makes.
      xcoff_link_symbol *descriptor = h->partner;
      ZEM_ASSERT(kSource, descriptor != nullptr && xcoff_is_undefined(descriptor) &&
                              !(descriptor->flags & XCOFF_DEF_REGULAR));
      if (descriptor == nullptr) return false;
      // This must run before h becomes defined. Otherwise a descriptor already paired with h would
      // find defined code and be made in .ds, instead of being treated as a symbol from outside.
      if (!xcoff_mark_link_symbol(params, descriptor)) return false;
      if (descriptor->flags & XCOFF_WAS_UNDEFINED) h->flags |= XCOFF_WAS_UNDEFINED;
      zem_section_record *gl = table->linkage_section;
      h->root.type = ZEM_LINK_DEFINED;
      h->root.def_section = gl;
      h->root.def_value = gl->size;
      h->storage_class = XMC_GL;
      h->flags |= XCOFF_DEF_REGULAR;
      gl->size += backend->glue_code_size;
      // One TOC entry per descriptor is enough, so an existing one is reused.
      if (descriptor->toc_section == nullptr) {
        uint32_t entry = 0;
        if (!toc_entry_size(output, &entry)) return false;
        zem_section_record *tc = table->toc_section;
        descriptor->toc_section = tc;
        descriptor->toc_offset = static_cast<int32_t>(tc->size);
        tc->size += entry;
        if (!xcoff_mark_section(params, tc)) return false;
        // The new entry holds the descriptor's address, which the loader has to fill in.
        ++table->loader_reloc_count;
        ++tc->reloc_count;
        descriptor->output_index = -2;
        descriptor->flags |= XCOFF_SET_TOC | XCOFF_LDREL;
      }
    } else if (!(h->flags & XCOFF_DEF_DYNAMIC)) {
      h->flags |= XCOFF_WAS_UNDEFINED | XCOFF_IMPORT;
      const bool pseudo = table->run_time_linking;
      // With run-time linking the symbol is listed under the pseudo file "..", leaving the
      // run-time linker to find it. Otherwise the null path gives loader_index -1, meaning no
      // import file.
      if (!xcoff_assign_import_file(table, output, h, pseudo ? "" : nullptr, pseudo ? ".." : nullptr,
                                    pseudo ? "" : nullptr))
        return false;
    }
  }
  // This follows the resolution above so that a linker section which has just received the symbol
  // is kept as well.
  if (xcoff_is_defined(h) && !zem_is_abs_section(h->root.def_section) &&
      !(h->root.def_section->flags & XCOFF_SEC_MARK) &&
      !xcoff_mark_section(params, h->root.def_section))
    return false;
  if (h->toc_section != nullptr && !(h->toc_section->flags & XCOFF_SEC_MARK) &&
      !xcoff_mark_section(params, h->toc_section))
    return false;
  return true;
}

// Marks a root by name; a name absent from the table is not an error. For a defined symbol the
// section is marked, and the walk reaches the symbol through its csect. An undefined one only
// receives the flags.
bool xcoff_mark_named_symbol(zem_link_params *params, const char *name, uint32_t flags) {
  auto *h = xcoff_symbol_of(zem_link_hash_lookup(params->hash, name, false, false, true));
  if (h == nullptr) return true;
  h->flags |= flags;
  if (xcoff_is_defined(h)) return xcoff_mark_section(params, h->root.def_section);
  return true;
}
