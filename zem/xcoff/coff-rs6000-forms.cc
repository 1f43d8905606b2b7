// The external forms of XCOFF records: pure decoders and encoders between
// the big-endian file layouts and the in-memory records.
#include <cstring>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/xcoff/xcoff.h"

namespace {

// Moves XCOFF header, symbol, relocation, line and loader records between file bytes and structs,
// one field at a time at fixed offsets, so host byte order and struct padding play no part. No
// function takes a length: the caller provides a whole record's worth of bytes. Encoders of object
// file records return the record size, and the section header encoder can return 0 instead; the
// loader encoders return nothing. Auxiliary entries have several layouts, chosen alike for reading
// and writing from type, class, index and count, so both directions need the same four values.
uint16_t get16(const uint8_t *p) { return zem_get_be16(p); }
uint32_t get32(const uint8_t *p) { return zem_get_be32(p); }
// Keeps the low 16 bits only: 0x12345 is stored as 0x2345. Counts that may be larger have to be
// tested before they get here.
void put16(uint32_t v, uint8_t *p) { zem_put_be16(static_cast<uint16_t>(v), p); }
void put32(uint32_t v, uint8_t *p) { zem_put_be32(v, p); }

// The 8-byte name field of symbol and loader symbol entries: the name
// itself, or a zero word and the name's offset in the string table.
void put_name_field(uint32_t zeroes, uint32_t offset, const char *name, uint8_t *p) {
  // The flag alone selects the form, so decoders must leave it non-zero for inline names. The name
  // is copied as 8 raw bytes and need not end in a NUL.
  if (zeroes == 0) {
    put32(0, p);
    put32(offset, p + 4);
  } else {
    memcpy(p, name, 8);
  }
}

}  // namespace

// Takes the values as stored; whether the magic, counts and offsets make sense is left to the
// caller.
void xcoff_decode_file_header(zem_file *, const void *bytes, xcoff_file_header *h) {
  auto *p = static_cast<const uint8_t *>(bytes);
  h->f_magic = get16(p);
  h->f_nscns = get16(p + 2);
  h->f_timdat = get32(p + 4);
  h->f_symptr = get32(p + 8);
  h->f_nsyms = get32(p + 12);
  h->f_opthdr = get16(p + 16);
  h->f_flags = get16(p + 18);
}

unsigned xcoff_encode_file_header(zem_file *, const xcoff_file_header *h, void *bytes) {
  auto *p = static_cast<uint8_t *>(bytes);
  put16(h->f_magic, p);
  put16(h->f_nscns, p + 2);
  put32(h->f_timdat, p + 4);
  put32(h->f_symptr, p + 8);
  put32(h->f_nsyms, p + 12);
  put16(h->f_opthdr, p + 16);
  put16(h->f_flags, p + 18);
  return XCOFF_FILE_HEADER_SIZE;
}

// Reads 60 bytes regardless of f_opthdr, so a caller with a shorter header in the file has to
// supply a padded buffer.
void xcoff_decode_aux_header(zem_file *, const void *bytes, xcoff_aux_header *h) {
  auto *p = static_cast<const uint8_t *>(bytes);
  h->o_mflag = get16(p);
  h->o_vstamp = get16(p + 2);
  h->o_tsize = get32(p + 4);
  h->o_dsize = get32(p + 8);
  h->o_bsize = get32(p + 12);
  h->o_entry = get32(p + 16);
  h->o_text_start = get32(p + 20);
  h->o_data_start = get32(p + 24);
  h->o_toc = get32(p + 28);
  // Section numbers and alignments are signed in memory, so 0xffff is read as -1 rather than
  // 65535.
  h->o_snentry = static_cast<int16_t>(get16(p + 32));
  h->o_sntext = static_cast<int16_t>(get16(p + 34));
  h->o_sndata = static_cast<int16_t>(get16(p + 36));
  h->o_sntoc = static_cast<int16_t>(get16(p + 38));
  h->o_snloader = static_cast<int16_t>(get16(p + 40));
  h->o_snbss = static_cast<int16_t>(get16(p + 42));
  h->o_algntext = static_cast<int16_t>(get16(p + 44));
  h->o_algndata = static_cast<int16_t>(get16(p + 46));
  h->o_modtype = get16(p + 48);
  h->o_cputype = get16(p + 50);
  h->o_maxstack = get32(p + 52);
  h->o_maxdata = get32(p + 56);
}

unsigned xcoff_encode_aux_header(zem_file *, const xcoff_aux_header *h, void *bytes) {
  auto *p = static_cast<uint8_t *>(bytes);
  // The fields below end at byte 60; clearing first makes whatever the record holds beyond them
  // zero.
  memset(p, 0, XCOFF_AUX_HEADER_SIZE);
  put16(h->o_mflag, p);
  put16(h->o_vstamp, p + 2);
  put32(h->o_tsize, p + 4);
  put32(h->o_dsize, p + 8);
  put32(h->o_bsize, p + 12);
  put32(h->o_entry, p + 16);
  put32(h->o_text_start, p + 20);
  put32(h->o_data_start, p + 24);
  put32(h->o_toc, p + 28);
  put16(static_cast<uint16_t>(h->o_snentry), p + 32);
  put16(static_cast<uint16_t>(h->o_sntext), p + 34);
  put16(static_cast<uint16_t>(h->o_sndata), p + 36);
  put16(static_cast<uint16_t>(h->o_sntoc), p + 38);
  put16(static_cast<uint16_t>(h->o_snloader), p + 40);
  put16(static_cast<uint16_t>(h->o_snbss), p + 42);
  put16(static_cast<uint16_t>(h->o_algntext), p + 44);
  put16(static_cast<uint16_t>(h->o_algndata), p + 46);
  put16(h->o_modtype, p + 48);
  put16(h->o_cputype, p + 50);
  put32(h->o_maxstack, p + 52);
  put32(h->o_maxdata, p + 56);
  return XCOFF_AUX_HEADER_SIZE;
}

void xcoff_decode_section_header(zem_file *, const void *bytes, xcoff_section_header *h) {
  auto *p = static_cast<const uint8_t *>(bytes);
  // Eight raw bytes; a name of full length has no NUL after it.
  memcpy(h->s_name, p, 8);
  h->s_paddr = get32(p + 8);
  h->s_vaddr = get32(p + 12);
  h->s_size = get32(p + 16);
  h->s_scnptr = get32(p + 20);
  h->s_relptr = get32(p + 24);
  h->s_lnnoptr = get32(p + 28);
  h->s_nreloc = get16(p + 32);
  h->s_nlnno = get16(p + 34);
  h->s_flags = get32(p + 36);
}

unsigned xcoff_encode_section_header(zem_file *handle, const xcoff_section_header *h,
                                     void *bytes) {
  auto *p = static_cast<uint8_t *>(bytes);
  memcpy(p, h->s_name, 8);
  put32(h->s_paddr, p + 8);
  put32(h->s_vaddr, p + 12);
  put32(h->s_size, p + 16);
  put32(h->s_scnptr, p + 20);
  put32(h->s_relptr, p + 24);
  put32(h->s_lnnoptr, p + 28);
  put32(h->s_flags, p + 36);
  // A ninth zero byte ends a full-length name for the messages below.
  char name[9] = {};
  memcpy(name, h->s_name, 8);
  const char *file_name = handle != nullptr && handle->file_name != nullptr ? handle->file_name : "";
  unsigned result = XCOFF_SECTION_HEADER_SIZE;
  // Too many line numbers only cost a warning: the count is capped at 0xffff and the encoding
  // still succeeds.
  if (h->s_nlnno <= 0xffff) {
    put16(h->s_nlnno, p + 34);
  } else {
    _zem_emit_message(zem_translate("%s: warning: %s: line number overflow: 0x%lx > 0xffff"),
                      file_name, name, static_cast<unsigned long>(h->s_nlnno));
    put16(0xffff, p + 34);
  }
  // Too many relocations is an error, since a capped count would lose some. 0xffff still fits;
  // 0x10000 is stored as 0xffff, the error is set and 0 is returned, although the header bytes
  // have been filled in by then.
  if (h->s_nreloc <= 0xffff) {
    put16(h->s_nreloc, p + 32);
  } else {
    _zem_emit_message(zem_translate("%s: %s: reloc overflow: 0x%lx > 0xffff"), file_name, name,
                      static_cast<unsigned long>(h->s_nreloc));
    put16(0xffff, p + 32);
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    result = 0;
  }
  return result;
}

void xcoff_decode_symbol(zem_file *, const void *bytes, xcoff_symbol_entry *s) {
  auto *p = static_cast<const uint8_t *>(bytes);
  // Each name form sets only its own fields, so the other form's fields read as zero.
  memset(s, 0, sizeof *s);
  // Only the first byte is tested, as an inline name cannot begin with a NUL. Loader symbols are
  // told apart by the whole first word instead.
  if (p[0] == 0) {
    s->n_zeroes = 0;
    s->n_offset = get32(p + 4);
  } else {
    memcpy(s->n_name, p, 8);
    s->n_zeroes = 1;  // any non-zero value marks the inline form
  }
  s->n_value = get32(p + 8);
  // Sign extension matters for the special section numbers: 0xffff means -1, an absolute symbol,
  // and 0xfffe means -2, a debugging symbol.
  s->n_scnum = static_cast<int16_t>(get16(p + 12));
  s->n_type = get16(p + 14);
  s->n_sclass = p[16];
  s->n_numaux = p[17];
}

unsigned xcoff_encode_symbol(zem_file *, const xcoff_symbol_entry *s, void *bytes) {
  auto *p = static_cast<uint8_t *>(bytes);
  put_name_field(s->n_zeroes, s->n_offset, s->n_name, p);
  put32(s->n_value, p + 8);
  put16(static_cast<uint16_t>(s->n_scnum), p + 12);
  put16(s->n_type, p + 14);
  p[16] = s->n_sclass;
  p[17] = s->n_numaux;
  return XCOFF_SYMBOL_SIZE;
}

// The order of the tests decides the layout. `index` counts from 0, and the last entry of an
// external symbol is its csect entry: with a count of 2, entry 0 is general and entry 1 is csect.
xcoff_aux_form xcoff_aux_form_of(uint16_t type, uint8_t sclass, int index, int count) {
  if (sclass == C_FILE) return xcoff_aux_form::file;
  // A static symbol with a non-zero type is no section symbol, and its entry falls through to the
  // general form.
  if ((sclass == C_STAT || sclass == 106 || sclass == 113) && type == 0)
    return xcoff_aux_form::section;
  if ((sclass == C_EXT || sclass == C_HIDEXT || sclass == C_WEAKEXT) && index == count - 1)
    return xcoff_aux_form::csect;
  return xcoff_aux_form::general;
}

namespace {

// The middle part of a general entry: which fields offsets 4-15 hold.
enum class Middle { function_block, block_lnno, function, tag, dimensions };

// The five cases come down to two byte layouts: three 32-bit words at 4, 8 and 12, or one word at
// 4 and four 16-bit dimensions at 8, 10, 12 and 14. Block and function marks are tested by class
// before the type is looked at alone.
Middle middle_of(uint16_t type, uint8_t sclass) {
  if (sclass == C_BLOCK || sclass == C_FCN)
    return xcoff_is_function_type(type) ? Middle::function_block : Middle::block_lnno;
  if (xcoff_is_function_type(type)) return Middle::function;
  if (sclass == C_STRTAG || sclass == C_UNTAG || sclass == C_ENTAG) return Middle::tag;
  return Middle::dimensions;
}

}  // namespace

void xcoff_decode_aux_entry(zem_file *, const void *bytes, uint16_t type, uint8_t sclass,
                            int index, int count, xcoff_aux_entry *a) {
  auto *p = static_cast<const uint8_t *>(bytes);
  switch (xcoff_aux_form_of(type, sclass, index, count)) {
    case xcoff_aux_form::file:
      a->file.x_ftype = p[14];
      // This form sets just x_zeroes and x_offset, while the encoder also wants x_fname[0] to be 0
      // before it writes an offset. The caller should therefore pass in a cleared entry.
      if (p[0] == 0) {
        a->file.x_zeroes = 0;
        a->file.x_offset = get32(p + 4);
      } else {
        // Later entries (a compiler version ...) are kept too, so that a
        // copy writes them back rather than a stale or empty name.
        memcpy(a->file.x_fname, p, XCOFF_FILE_NAME_LENGTH);
        a->file.x_zeroes = 1;
      }
      return;
    case xcoff_aux_form::section:
      a->section.x_scnlen = get32(p);
      a->section.x_nreloc = get16(p + 4);
      a->section.x_nlinno = get16(p + 6);
      // These three have no place in the XCOFF record and the encoder does not write them; zeroing
      // keeps stale values out of the in-memory entry.
      a->section.checksum = 0;
      a->section.associated = 0;
      a->section.selection = 0;
      return;
    case xcoff_aux_form::csect:
      a->csect.x_scnlen = get32(p);
      a->csect.x_parmhash = get32(p + 4);
      a->csect.x_snhash = get16(p + 8);
      a->csect.x_smtyp = p[10];
      a->csect.x_smclas = p[11];
      a->csect.x_stab = get32(p + 12);
      a->csect.x_snstab = get16(p + 16);
      return;
    case xcoff_aux_form::general:
      break;
  }
  // Offsets 0-3 and 16-17 mean the same in all general entries; only the bytes between them vary.
  a->general.x_tagndx = get32(p);
  a->general.x_tvndx = get16(p + 16);
  switch (middle_of(type, sclass)) {
    case Middle::function_block:
    case Middle::function:
      a->general.x_fsize = get32(p + 4);
      a->general.x_lnnoptr = get32(p + 8);
      a->general.x_endndx = get32(p + 12);
      break;
    case Middle::block_lnno:
    case Middle::tag:
      a->general.x_fsize = get32(p + 4);  // x_lnno, x_size
      a->general.x_lnnoptr = get32(p + 8);
      a->general.x_endndx = get32(p + 12);
      break;
    case Middle::dimensions:
      a->general.x_fsize = get32(p + 4);
      for (int i = 0; i < 4; ++i) a->general.x_dimen[i] = get16(p + 8 + 2 * i);
      break;
  }
}

unsigned xcoff_encode_aux_entry(zem_file *, const xcoff_aux_entry *a, uint16_t type,
                                uint8_t sclass, int index, int count, void *bytes) {
  auto *p = static_cast<uint8_t *>(bytes);
  // The forms leave gaps, the section form using only the first 8 bytes, and these must not carry
  // over old buffer contents.
  memset(p, 0, XCOFF_SYMBOL_SIZE);
  switch (xcoff_aux_form_of(type, sclass, index, count)) {
    case xcoff_aux_form::file:
      // The offset is written only if no inline name is present by either sign, so a name filled
      // in without setting x_zeroes is still written.
      if (a->file.x_zeroes == 0 && a->file.x_fname[0] == 0) {
        put32(0, p);
        put32(a->file.x_offset, p + 4);
      } else {
        memcpy(p, a->file.x_fname, XCOFF_FILE_NAME_LENGTH);
      }
      p[14] = a->file.x_ftype;
      return XCOFF_SYMBOL_SIZE;
    case xcoff_aux_form::section:
      put32(a->section.x_scnlen, p);
      put16(a->section.x_nreloc, p + 4);
      put16(a->section.x_nlinno, p + 6);
      return XCOFF_SYMBOL_SIZE;
    case xcoff_aux_form::csect:
      put32(a->csect.x_scnlen, p);
      put32(a->csect.x_parmhash, p + 4);
      put16(a->csect.x_snhash, p + 8);
      p[10] = a->csect.x_smtyp;
      p[11] = a->csect.x_smclas;
      put32(a->csect.x_stab, p + 12);
      put16(a->csect.x_snstab, p + 16);
      return XCOFF_SYMBOL_SIZE;
    case xcoff_aux_form::general:
      break;
  }
  put32(a->general.x_tagndx, p);
  put16(a->general.x_tvndx, p + 16);
  put32(a->general.x_fsize, p + 4);
  // All cases but dimensions share the three-word layout, so a single test is enough here.
  if (middle_of(type, sclass) == Middle::dimensions) {
    for (int i = 0; i < 4; ++i) put16(a->general.x_dimen[i], p + 8 + 2 * i);
  } else {
    put32(a->general.x_lnnoptr, p + 8);
    put32(a->general.x_endndx, p + 12);
  }
  return XCOFF_SYMBOL_SIZE;
}

void xcoff_decode_reloc(zem_file *, const void *bytes, xcoff_reloc_entry *r) {
  auto *p = static_cast<const uint8_t *>(bytes);
  r->r_vaddr = get32(p);
  // The index is signed in memory, so 0xffffffff is read as -1.
  r->r_symndx = static_cast<int32_t>(get32(p + 4));
  r->r_rsize = p[8];
  r->r_rtype = p[9];
}

unsigned xcoff_encode_reloc(zem_file *, const xcoff_reloc_entry *r, void *bytes) {
  auto *p = static_cast<uint8_t *>(bytes);
  put32(r->r_vaddr, p);
  put32(static_cast<uint32_t>(r->r_symndx), p + 4);
  p[8] = r->r_rsize;
  // The type may be wider in memory; only its low byte fits the record.
  p[9] = static_cast<uint8_t>(r->r_rtype);
  return XCOFF_RELOC_SIZE;
}

void xcoff_decode_line_entry(zem_file *, const void *bytes, xcoff_line_entry *l) {
  auto *p = static_cast<const uint8_t *>(bytes);
  // The word is taken as it stands. In XCOFF it is a symbol index when the line number is 0, which
  // opens a function's lines, and an address otherwise.
  l->l_symndx = get32(p);
  l->l_lnno = get16(p + 4);
}

unsigned xcoff_encode_line_entry(zem_file *, const xcoff_line_entry *l, void *bytes) {
  auto *p = static_cast<uint8_t *>(bytes);
  put32(l->l_symndx, p);
  put16(l->l_lnno, p + 4);
  return XCOFF_LINE_SIZE;
}

void xcoff_decode_loader_header(zem_file *, const void *bytes, xcoff_loader_header *h) {
  auto *p = static_cast<const uint8_t *>(bytes);
  // The array order is the file order, eight words in 32 bytes. The encoder below lists the fields
  // in the same order, and a change to one needs the same change to the other.
  uint32_t *fields[] = {&h->l_version, &h->l_nsyms, &h->l_nreloc, &h->l_istlen,
                        &h->l_nimpid,  &h->l_impoff, &h->l_stlen, &h->l_stoff};
  for (int i = 0; i < 8; ++i) *fields[i] = get32(p + 4 * i);
}

void xcoff_encode_loader_header(zem_file *, const xcoff_loader_header *h, void *bytes) {
  auto *p = static_cast<uint8_t *>(bytes);
  const uint32_t fields[] = {h->l_version, h->l_nsyms, h->l_nreloc, h->l_istlen,
                             h->l_nimpid,  h->l_impoff, h->l_stlen, h->l_stoff};
  for (int i = 0; i < 8; ++i) put32(fields[i], p + 4 * i);
}

void xcoff_decode_loader_symbol(zem_file *, const void *bytes, xcoff_loader_symbol *s) {
  auto *p = static_cast<const uint8_t *>(bytes);
  memset(s, 0, sizeof *s);
  // The string table form needs all four bytes to be zero; the name's offset is then in the second
  // word.
  if (get32(p) == 0) {
    s->l_zeroes = 0;
    s->l_offset = get32(p + 4);
  } else {
    memcpy(s->l_name, p, 8);
    // Keeps the name's first word as the marker, which is non-zero here: "main" gives 0x6d61696e.
    // The encoder only tests it against 0 and takes the bytes from l_name.
    s->l_zeroes = get32(p);
  }
  s->l_value = get32(p + 8);
  s->l_scnum = static_cast<int16_t>(get16(p + 12));
  s->l_smtype = p[14];
  s->l_smclas = p[15];
  s->l_ifile = get32(p + 16);
  s->l_parm = get32(p + 20);
}

// Fills 24 bytes and returns no size, so the caller steps to the next entry itself.
void xcoff_encode_loader_symbol(zem_file *, const xcoff_loader_symbol *s, void *bytes) {
  auto *p = static_cast<uint8_t *>(bytes);
  put_name_field(s->l_zeroes, s->l_offset, s->l_name, p);
  put32(s->l_value, p + 8);
  put16(static_cast<uint16_t>(s->l_scnum), p + 12);
  p[14] = s->l_smtype;
  p[15] = s->l_smclas;
  put32(s->l_ifile, p + 16);
  put32(s->l_parm, p + 20);
}

void xcoff_decode_loader_reloc(zem_file *, const void *bytes, xcoff_loader_reloc *r) {
  auto *p = static_cast<const uint8_t *>(bytes);
  r->l_vaddr = get32(p);
  r->l_symndx = get32(p + 4);
  // Bytes 8 and 9 stay together as one 16-bit value here, while the object file relocation above
  // splits them into r_rsize and r_rtype.
  r->l_rtype = get16(p + 8);
  r->l_rsecnm = static_cast<int16_t>(get16(p + 10));
}

// Fills 12 bytes, the exact reverse of the decoder above.
void xcoff_encode_loader_reloc(zem_file *, const xcoff_loader_reloc *r, void *bytes) {
  auto *p = static_cast<uint8_t *>(bytes);
  put32(r->l_vaddr, p);
  put32(r->l_symndx, p + 4);
  put16(r->l_rtype, p + 8);
  put16(static_cast<uint16_t>(r->l_rsecnm), p + 10);
}
