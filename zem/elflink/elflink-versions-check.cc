// Whether an undefined reference (or a definition made local) is satisfied
// by the base or first version definition of another loaded shared library:
// the global-symbol writer asks before it reports such a symbol.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/zemio.h"
#include "zem/elf/elfcode.h"
#include "zem/elflink/elflink.h"

namespace {

// Decides whether some other loaded ELF shared library defines a given global symbol under version
// number 1 or 2. The entry point at the end resolves the symbol's links, finds the file the symbol
// comes from, and walks the table's loaded list past that file and past libraries without version
// symbols. For each library left, the dynamic symbols and the parallel array of 16-bit version
// entries are read and names compared. The first match or read failure ends the walk, and the
// caller gets false for a failure as well as for no match.
constexpr const char *kSource = "elflink-versions-check.cc";
constexpr uint16_t kVersionHidden = 0x8000;

struct heap_free {
  void operator()(void *p) const { std::free(p); }
};
template <typename T>
using heap_ptr = std::unique_ptr<T, heap_free>;

// The file a symbol comes from, none when the question does not apply.
zem_file *symbol_origin(zem_elf_link_symbol *h, bool *applies) {
  *applies = true;
  switch (h->root.type) {
    case ZEM_LINK_UNDEFINED:
    case ZEM_LINK_UNDEFWEAK: {
      zem_file *referrer = h->root.undef_owner;
      // An undefined symbol qualifies only if a shared library with the FROM_NEEDED bit refers to
      // it; otherwise the final answer is false.
      if (referrer == nullptr || (referrer->file_flags & ZEM_F_DYNAMIC) == 0 ||
          (zem_elf_library_class(referrer) & ZEM_ELF_CLASS_FROM_NEEDED) == 0)
        *applies = false;
      return referrer;
    }
    case ZEM_LINK_DEFINED:
    case ZEM_LINK_DEFWEAK:
      // A null owner leaves `applies` true, which the caller reports as an assertion.
      return h->root.def_section != nullptr ? h->root.def_section->owner : nullptr;
    case ZEM_LINK_COMMON:
      return h->root.common_info != nullptr && h->root.common_info->section != nullptr
                 ? h->root.common_info->section->owner
                 : nullptr;
    default:
      _zem_report_assertion(kSource, __LINE__);
      *applies = false;
      return nullptr;
  }
}

// The whole version-symbol section of a library, or none on a read failure.
heap_ptr<uint8_t> read_versions(zem_file *library, const zem_elf_section_header &header) {
  // Checked before allocating, so a corrupt header size cannot request more than the file holds.
  if (!zem_range_in_file(library, header.sh_offset, header.sh_size)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  // An empty section still gets one byte, so a null result means failure only.
  heap_ptr<uint8_t> bytes(static_cast<uint8_t *>(zem_heap_alloc(header.sh_size != 0 ? header.sh_size : 1)));
  if (bytes == nullptr) return nullptr;
  if (zem_set_position(library, header.sh_offset, SEEK_SET) != 0 ||
      zem_read_bytes(bytes.get(), header.sh_size, library) != static_cast<int64_t>(header.sh_size))
    return nullptr;
  return bytes;
}

enum class Answer { kNo, kYes, kReadFailed };

Answer library_defines(zem_file *library, zem_elf_link_symbol *h) {
  zem_elf_file_data *data = zem_elf_data(library);
  const zem_elf_section_header &symbols = data->dynsym_header;
  const uint32_t total = symbols.sh_size / 16;
  // `sh_info` is the index of the first non-local symbol; a table marked bad may mix locals and
  // globals, so it is scanned from 0.
  const uint32_t first = data->bad_symtab ? 0 : symbols.sh_info;
  // Also keeps the subtraction below from wrapping. With 10 symbols and `sh_info` 3, 7 are read.
  if (first >= total) return Answer::kNo;
  const uint32_t count = total - first;
  heap_ptr<zem_elf_raw_symbol> syms(
      zem_elf_get_elf_syms(library, &symbols, count, first, nullptr, nullptr, nullptr));
  if (syms == nullptr) return Answer::kReadFailed;
  heap_ptr<uint8_t> versions = read_versions(library, data->versym_header);
  if (versions == nullptr) return Answer::kReadFailed;
  const uint64_t version_entries = data->versym_header.sh_size / 2;

  const char *name = h->root.root.string;
  for (uint32_t i = 0; i < count; ++i) {
    const zem_elf_raw_symbol &sym = syms.get()[i];
    if (zem_elf_st_bind(sym.st_info) == ZEM_STB_LOCAL || sym.st_shndx == ZEM_SHN_UNDEF) continue;
    // Version entries are indexed by position in the full table: with `first` 3 and `i` 4, slot 7
    // lies at byte 14.
    const uint64_t slot = uint64_t{first} + i;
    if (slot >= version_entries) break;
    const char *sym_name = zem_elf_string_or_empty(library, symbols.sh_link, sym.st_name);
    if (sym_name == nullptr || std::strcmp(sym_name, name) != 0) continue;
    uint16_t version;
    zem_elf_swap_versym_in(library, versions.get() + slot * 2, &version);
    // Adding the library would have defined a symbol of a visible version.
    if ((version & kVersionHidden) == 0 && !(h->defined_by_object && h->made_local))
      ZEM_ABORT(kSource, "elf_link_check_versioned_symbol");
    const uint16_t number = version & static_cast<uint16_t>(~kVersionHidden);
    // 0x8002 masks to 2 and matches; a higher number keeps scanning, since the same name may recur
    // under another version.
    if (number == 1 || number == 2) return Answer::kYes;
  }
  return Answer::kNo;
}

}  // namespace

bool elf_link_check_versioned_symbol(zem_link_params *params, zem_elf_link_symbol *h) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return false;
  h = zem_elf_follow_links(h);
  bool applies = false;
  zem_file *origin = symbol_origin(h, &applies);
  if (!applies) return false;
  if (origin == nullptr) {
    _zem_report_assertion(kSource, __LINE__);
    return false;
  }
  for (const zem_loaded_entry *loaded = table->loaded_list; loaded != nullptr; loaded = loaded->next) {
    zem_file *library = loaded->file;
    if (library == origin || (library->file_flags & ZEM_F_DYNAMIC) == 0 ||
        !zem_elf_is_elf_handle(library) || zem_elf_data(library)->versym_index == 0)
      continue;
    switch (library_defines(library, h)) {
      case Answer::kYes: return true;
      // One unreadable library ends the search, even if a later one would match.
      case Answer::kReadFailed: return false;
      case Answer::kNo: break;
    }
  }
  return false;
}
