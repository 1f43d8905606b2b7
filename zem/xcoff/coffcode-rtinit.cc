// The small object that holds the __rtinit csect of a linked XCOFF module:
// a header, one .data section with the init and fini descriptors' table,
// its relocations, symbols and, for long names, a string table.
#include <cstring>
#include <string>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/xcoff.h"

namespace {

// A name of up to 8 characters goes into the entry itself, unterminated at exactly 8. A longer one
// leaves the first four bytes zero and stores its string table offset in the next four: a
// 16-character name at offset 4 moves the next one to 21.
void put_symbol(std::string *out, const char *name, uint32_t value, int16_t scnum, uint8_t sclass,
                uint32_t *string_offset, std::string *strings) {
  uint8_t bytes[XCOFF_SYMBOL_SIZE] = {};
  const size_t length = strlen(name);
  if (length <= 8) {
    memcpy(bytes, name, length);
  } else {
    zem_put_be32(*string_offset, bytes + 4);
    strings->append(name, length + 1);
    *string_offset += static_cast<uint32_t>(length + 1);
  }
  zem_put_be32(value, bytes + 8);
  zem_put_be16(static_cast<uint16_t>(scnum), bytes + 12);
  bytes[16] = sclass;
  // One auxiliary entry is promised here, so each call must be followed by one put_csect, and
  // symbol indexes go up by two.
  bytes[17] = 1;
  out->append(reinterpret_cast<char *>(bytes), sizeof bytes);
}

void put_csect(std::string *out, uint32_t length, uint8_t smtyp, uint8_t smclas) {
  uint8_t bytes[XCOFF_SYMBOL_SIZE] = {};
  zem_put_be32(length, bytes);
  bytes[10] = smtyp;
  bytes[11] = smclas;
  out->append(reinterpret_cast<char *>(bytes), sizeof bytes);
}

void put_reloc(std::string *out, uint32_t address, uint32_t symbol) {
  uint8_t bytes[XCOFF_RELOC_SIZE] = {};
  zem_put_be32(address, bytes);
  zem_put_be32(symbol, bytes + 4);
  // The size byte is the bit length minus one, so 0x1f is an unsigned 32-bit field.
  bytes[8] = 0x1f;
  bytes[9] = R_POS;
  out->append(reinterpret_cast<char *>(bytes), sizeof bytes);
}

}  // namespace

// Builds the whole file in memory and writes it at once. The name strings start at offset 64 of
// the data, so a non-zero rtinit_size must cover those 64 bytes. The total is rounded up to a
// multiple of 8: 64 + 5 + 0 gives 72.
bool xcoff_make_rtinit_object(zem_file *handle, const char *init, const char *fini, bool rtld) {
  const xcoff_backend_record *backend = xcoff_backend(handle);
  if (backend->rtinit_size == 0) return false;
  const uint32_t init_length = init != nullptr ? static_cast<uint32_t>(strlen(init) + 1) : 0;
  const uint32_t fini_length = fini != nullptr ? static_cast<uint32_t>(strlen(fini) + 1) : 0;
  const uint32_t data_size = (backend->rtinit_size + init_length + fini_length + 7) & ~7u;
  const uint32_t data_pos = XCOFF_FILE_HEADER_SIZE + XCOFF_SECTION_HEADER_SIZE;

  std::string data(data_size, '\0');
  auto word = [&data](uint32_t at, uint32_t value) { zem_put_be32(value, data.data() + at); };
  word(12, 0x0c);
  if (init != nullptr) {
    // Word 4 points to the init entry at 0x10. Its first word is filled by the relocation added
    // below, and the next, at 20, holds the offset of the name.
    word(4, 0x10);
    word(20, 0x40);
    memcpy(data.data() + 64, init, init_length);
  }
  if (fini != nullptr) {
    // The fini entry at 0x28 is laid out the same way, with its name directly after the init name:
    // for an init_length of 5 that is 0x45.
    word(8, 0x28);
    word(44, 0x40 + init_length);
    memcpy(data.data() + 64 + init_length, fini, fini_length);
  }

  // Symbols: .data (0, 1), __rtinit (2, 3), then init, fini and __rtld.
  std::string symbols, strings, relocs;
  // Offsets count from the start of the string table, whose first four bytes are its own length.
  uint32_t string_offset = 4;
  put_symbol(&symbols, ".data", 0, 1, C_HIDEXT, &string_offset, &strings);
  put_csect(&symbols, data_size, 0x19, XMC_RW);
  put_symbol(&symbols, "__rtinit", 0, 1, C_EXT, &string_offset, &strings);
  put_csect(&symbols, 0, XTY_LD, XMC_RW);
  uint32_t index = 4;
  if (init != nullptr) {
    put_reloc(&relocs, 0x10, index);
    put_symbol(&symbols, init, 0, 0, C_EXT, &string_offset, &strings);
    put_csect(&symbols, 0, XTY_ER, XMC_PR);
    index += 2;
  }
  if (fini != nullptr) {
    put_reloc(&relocs, 0x28, index);
    put_symbol(&symbols, fini, 0, 0, C_EXT, &string_offset, &strings);
    put_csect(&symbols, 0, XTY_ER, XMC_PR);
    index += 2;
  }
  if (rtld) {
    put_reloc(&relocs, 0, index);
    put_symbol(&symbols, "__rtld", 0, 0, C_EXT, &string_offset, &strings);
    put_csect(&symbols, 0, XTY_ER, XMC_PR);
    index += 2;
  }

  xcoff_file_header fh{};
  fh.f_magic = backend->magic;
  fh.f_nscns = 1;
  fh.f_symptr = data_pos + data_size + static_cast<uint32_t>(relocs.size());
  // f_opthdr stays zero, so the section header directly follows the file header, as data_pos
  // assumes. The index counts auxiliary entries as well.
  fh.f_nsyms = index;
  xcoff_section_header sh{};
  memcpy(sh.s_name, ".data", 5);
  sh.s_size = data_size;
  sh.s_scnptr = data_pos;
  sh.s_relptr = data_pos + data_size;
  sh.s_nreloc = static_cast<uint32_t>(relocs.size() / XCOFF_RELOC_SIZE);
  sh.s_flags = STYP_DATA;

  std::string file(data_pos, '\0');
  backend->encode_file_header(handle, &fh, file.data());
  backend->encode_section_header(handle, &sh, file.data() + XCOFF_FILE_HEADER_SIZE);
  file += data;
  file += relocs;
  file += symbols;
  // The fixed names all fit in 8 characters, so only init or fini can need a string table. The
  // stored length includes its own four bytes.
  if (!strings.empty()) {
    char length[4];
    zem_put_be32(static_cast<uint32_t>(strings.size()) + 4, length);
    file.append(length, 4);
    file += strings;
  }
  return zem_write_bytes(file.data(), static_cast<int64_t>(file.size()), handle) ==
         static_cast<int64_t>(file.size());
}
