// Listings of an ELF object's private data (program headers, the dynamic
// section, versions) and of single symbols.
#include <cstdlib>
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/zem.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf.h"

namespace {

struct TagName {
  uint32_t tag;
  const char *name;
  // The tag's value is then an offset into the string table linked to the dynamic section, and is
  // printed as text instead of as a number.
  bool is_string;
};

// Searched from the front, so the order of entries does not matter. Tag 0 needs no entry, because
// the printing loop stops on it before any lookup. Tags missing here are offered to the backend,
// and failing that shown in hexadecimal.
constexpr TagName kTagNames[] = {
    {1, "NEEDED", true},          {2, "PLTRELSZ", false},       {3, "PLTGOT", false},
    {4, "HASH", false},           {5, "STRTAB", false},         {6, "SYMTAB", false},
    {7, "RELA", false},           {8, "RELASZ", false},         {9, "RELAENT", false},
    {10, "STRSZ", false},         {11, "SYMENT", false},        {12, "INIT", false},
    {13, "FINI", false},          {14, "SONAME", true},         {15, "RPATH", true},
    {16, "SYMBOLIC", false},      {17, "REL", false},           {18, "RELSZ", false},
    {19, "RELENT", false},        {20, "PLTREL", false},        {21, "DEBUG", false},
    {22, "TEXTREL", false},       {23, "JMPREL", false},        {24, "BIND_NOW", false},
    {25, "INIT_ARRAY", false},    {26, "FINI_ARRAY", false},    {27, "INIT_ARRAYSZ", false},
    {28, "FINI_ARRAYSZ", false},  {29, "RUNPATH", true},        {30, "FLAGS", false},
    {32, "PREINIT_ARRAY", false}, {33, "PREINIT_ARRAYSZ", false},
    {0x6ffffdf8, "CHECKSUM", false}, {0x6ffffdf9, "PLTPADSZ", false},
    {0x6ffffdfa, "MOVEENT", false},  {0x6ffffdfb, "MOVESZ", false},
    {0x6ffffdfc, "FEATURE", false},  {0x6ffffdfd, "POSFLAG_1", false},
    {0x6ffffdfe, "SYMINSZ", false},  {0x6ffffdff, "SYMINENT", false},
    {0x6ffffef5, "VOK_HASH", false}, {0x6ffffefa, "CONFIG", true},
    {0x6ffffefb, "DEPAUDIT", true},  {0x6ffffefc, "AUDIT", true},
    {0x6ffffefd, "PLTPAD", false},   {0x6ffffefe, "MOVETAB", false},
    {0x6ffffeff, "SYMINFO", false},  {0x6ffffff0, "VERSYM", false},
    {0x6ffffff9, "RELACOUNT", false}, {0x6ffffffa, "RELCOUNT", false},
    {0x6ffffffb, "FLAGS_1", false},  {0x6ffffffc, "VERDEF", false},
    {0x6ffffffd, "VERDEFNUM", false}, {0x6ffffffe, "VERNEED", false},
    {0x6fffffff, "VERNEEDNUM", false}, {0x7ffffffd, "AUXILIARY", true},
    {0x7ffffffe, "USED", false},     {0x7fffffff, "FILTER", true},
};

const TagName *tag_name(uint32_t tag) {
  for (const TagName &t : kTagNames)
    if (t.tag == tag) return &t;
  return nullptr;
}

void print_program_headers(zem_file *handle, FILE *f) {
  const zem_elf_file_data *data = zem_elf_data(handle);
  // Without program headers not even the heading is printed.
  if (data->program_headers == nullptr) return;
  fputs(zem_translate("\nProgram Header:\n"), f);
  for (uint32_t i = 0; i < data->file_header.e_phnum; ++i) {
    const zem_elf_program_header &p = data->program_headers[i];
    const char *name = zem_elf_segment_type_name(p.p_type);
    // Declared outside the branch because name may point to it until the line is printed. 24 bytes
    // hold "0x", up to 16 digits and the null byte.
    char unnamed[24];
    if (name == nullptr) {
      snprintf(unnamed, sizeof(unnamed), "0x%lx", static_cast<unsigned long>(p.p_type));
      name = unnamed;
    }
    fprintf(f, "%8s off    0x", name);
    zem_print_address(handle, f, p.p_offset);
    fputs(" vaddr 0x", f);
    zem_print_address(handle, f, p.p_vaddr);
    fputs(" paddr 0x", f);
    zem_print_address(handle, f, p.p_paddr);
    // The alignment is shown as a power of two, so 4096 appears as 2**12.
    fprintf(f, " align 2**%u\n", zem_ceil_log2(p.p_align));
    fputs("         filesz 0x", f);
    zem_print_address(handle, f, p.p_filesz);
    fputs(" memsz 0x", f);
    zem_print_address(handle, f, p.p_memsz);
    // Bits 4, 2 and 1 are read, write and execute: flags of 5 print as r-x. Bits above these
    // follow in hexadecimal, so 0x10000005 prints as "r-x 10000000".
    fprintf(f, " flags %c%c%c", (p.p_flags & 4) ? 'r' : '-', (p.p_flags & 2) ? 'w' : '-',
            (p.p_flags & 1) ? 'x' : '-');
    if (p.p_flags & ~7u) fprintf(f, " %lx", static_cast<unsigned long>(p.p_flags & ~7u));
    fputc('\n', f);
  }
}

// An object without a .dynamic section is a success and prints nothing. False means a section too
// small for one entry, a failed allocation or read, or a string that could not be had; the heading
// is already out by then.
bool print_dynamic_section(zem_file *handle, FILE *f) {
  zem_section_record *s = zem_find_section(handle, ".dynamic");
  if (s == nullptr) return true;
  fputs(zem_translate("\nDynamic Section:\n"), f);
  const zem_elf_class_layout *layout = zem_elf_layout_of(handle);
  const zem_elf_section_extra *extra = zem_elf_section_data(s);
  if (extra == nullptr || s->size < layout->dyn_size) return false;
  auto *bytes = static_cast<uint8_t *>(zem_heap_alloc(s->size));
  if (bytes == nullptr) return false;
  bool ok = zem_read_section_contents(handle, s, bytes, 0, s->size);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  // The sum is made in 64 bits so that it cannot wrap near the top of the 32-bit range. A section
  // of 20 bytes with 8-byte entries prints those at 0 and 8 and ignores the last 4 bytes. After a
  // failed read the body never runs.
  for (uint32_t at = 0; ok && uint64_t{at} + layout->dyn_size <= s->size; at += layout->dyn_size) {
    zem_elf_dyn_record d;
    layout->swap_dyn_in(handle, bytes + at, &d);
    // A null tag ends the list, and whatever follows it in the section is padding.
    if (d.d_tag == 0) break;
    const TagName *known = tag_name(d.d_tag);
    const char *name = known != nullptr ? known->name : nullptr;
    // The backend is asked only about tags missing from the table above. Its names carry no string
    // mark, so the values of such tags are printed as numbers.
    if (name == nullptr && hooks->dynamic_tag_name != nullptr) name = hooks->dynamic_tag_name(d.d_tag);
    char unnamed[24];
    // An empty name from the backend is treated like no name.
    if (name == nullptr || *name == '\0') {
      snprintf(unnamed, sizeof(unnamed), "0x%lx", static_cast<unsigned long>(d.d_tag));
      name = unnamed;
    }
    fprintf(f, "  %-20s ", name);
    if (known != nullptr && known->is_string) {
      const char *text = zem_elf_string_or_empty(handle, extra->header.sh_link, d.d_val);
      // Leaves the loop instead of returning, so that the buffer is still freed below.
      if (text == nullptr) {
        ok = false;
        break;
      }
      fputs(text, f);
    } else {
      fputs("0x", f);
      zem_print_address(handle, f, d.d_val);
    }
    fputc('\n', f);
  }
  free(bytes);
  return ok;
}

bool print_versions(zem_file *handle, FILE *f) {
  zem_elf_file_data *data = zem_elf_data(handle);
  // A nonzero index says that the object has such a section, and a null list that it has not been
  // read yet, so the tables are loaded on first use.
  if ((data->verdef_index != 0 && data->verdefs == nullptr) ||
      (data->verneed_index != 0 && data->verneeds == nullptr)) {
    if (!zem_elf_load_version_tables(handle, false)) return false;
  }
  if (data->verdefs != nullptr && data->verdef_index != 0) {
    fputs(zem_translate("\nVersion definitions:\n"), f);
    // A missing name is printed as "<corrupt>" and the walk goes on, so one bad entry does not
    // hide the rest.
    for (const zem_elf_verdef *d = data->verdefs; d != nullptr; d = d->next) {
      fprintf(f, "%d 0x%2.2x 0x%8.8lx %s\n", d->vd_ndx, d->vd_flags,
              static_cast<unsigned long>(d->vd_hash), d->name ? d->name : "<corrupt>");
      // The first auxiliary entry holds the version's own name, already printed on the line above.
      // Those after it are the versions it inherits from, listed on an indented line only when
      // there are some.
      if (d->aux != nullptr && d->aux->next != nullptr) {
        fputc('\t', f);
        for (const zem_elf_verdaux *a = d->aux->next; a != nullptr; a = a->next)
          fprintf(f, "%s ", a->name ? a->name : "<corrupt>");
        fputc('\n', f);
      }
    }
  }
  if (data->verneeds != nullptr) {
    fputs(zem_translate("\nVersion References:\n"), f);
    for (const zem_elf_verneed *n = data->verneeds; n != nullptr; n = n->next) {
      fprintf(f, zem_translate("  required from %s:\n"), n->file_name ? n->file_name : "<corrupt>");
      // One line for each version needed from that file: hash, flags, the version index that
      // symbols refer to it by, and name.
      for (const zem_elf_vernaux *a = n->aux; a != nullptr; a = a->next)
        fprintf(f, "    0x%8.8lx 0x%2.2x %2.2d %s\n", static_cast<unsigned long>(a->vna_hash),
                a->vna_flags, a->vna_other, a->name ? a->name : "<corrupt>");
    }
  }
  return true;
}

}  // namespace

// The three parts are printed in a fixed order, and a failure in the dynamic section keeps the
// versions from being printed. Text already written stays in the stream.
bool zem_elf_print_private_data(zem_file *handle, FILE *stream) {
  print_program_headers(handle, stream);
  if (!print_dynamic_section(handle, stream)) return false;
  return print_versions(handle, stream);
}

// The value of how picks the amount of detail: 0 the name alone, 1 the value and flags, 2 a full
// symbol table line. Other values print nothing.
void zem_elf_describe_symbol(zem_file *handle, FILE *f, zem_symbol_record *symbol, int how) {
  // Valid only for symbols that were created as zem_elf_symbol records. The raw ELF fields behind
  // this pointer are used by case 2 alone.
  const auto *elf = reinterpret_cast<const zem_elf_symbol *>(symbol);
  switch (how) {
    case 0:
      fputs(symbol->name, f);
      break;
    case 1:
      fputs("elf ", f);
      zem_print_address(handle, f, symbol->value);
      fprintf(f, " %lx", static_cast<unsigned long>(symbol->flags));
      break;
    case 2: {
      const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
      // A name returned by the backend replaces the generic summary as well as the symbol's own
      // name, so a hook that returns one has to print its own leading columns.
      const char *name = hooks->print_symbol_hook != nullptr
                             ? hooks->print_symbol_hook(handle, f, symbol)
                             : nullptr;
      if (name == nullptr) {
        name = symbol->name;
        zem_print_symbol_summary(handle, f, symbol);
      }
      fprintf(f, " %s\t", symbol->section != nullptr ? symbol->section->name : "(*none*)");
      const bool common = symbol->section != nullptr && (symbol->section->flags & ZEM_SEC_IS_COMMON);
      // ELF keeps the alignment of a common symbol in st_value, so that is shown in this column;
      // other symbols show their size.
      zem_print_address(handle, f, common ? elf->raw.st_value : elf->raw.st_size);
      bool hidden = false;
      if (const char *text = zem_elf_symbol_version_text(handle, symbol, false, &hidden)) {
        // Both forms fill 13 columns to keep the names aligned: for "V1", the hidden form is 5
        // characters and 8 spaces, the other 2 spaces and a field of 11.
        if (hidden) {
          fprintf(f, " (%s)", text);
          // The cast to int matters: a text longer than 10 characters then gives a negative pad
          // and no spaces, where unsigned arithmetic would wrap to a huge count.
          for (int pad = 10 - static_cast<int>(strlen(text)); pad > 0; --pad) fputc(' ', f);
        } else {
          fprintf(f, "  %-11s", text);
        }
      }
      // The whole byte is compared, not just its visibility bits, so 0x82 prints as 0x82 and not
      // as .hidden.
      switch (elf->raw.st_other) {
        case 0: break;
        case 1: fputs(" .internal", f); break;
        case 2: fputs(" .hidden", f); break;
        case 3: fputs(" .protected", f); break;
        default: fprintf(f, " 0x%02x", elf->raw.st_other); break;
      }
      fprintf(f, " %s", name);
      break;
    }
    default:
      break;
  }
}
