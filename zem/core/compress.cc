// Compressed sections: recognition of the two header forms, transparent
// decompression of input sections and compression of output sections.
#include "zem/core/compress.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "support/chars.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/section.h"
#include "zem/core/target.h"

// Recognises compressed section contents, inflates them when they are read and deflates them when
// they are kept or written. Two stored forms are handled: the text "ZLIB" followed by a big-endian
// size, and an ELF header marked by a section flag and laid out by ELF class. A section moves
// between states through compress_status: zem_init_section_decompress_status turns a plain one
// into a stored one whose size is the inflated size, zem_get_full_section_contents inflates it on
// demand, and a section with its bytes in memory is copied from there. Compression goes through
// zem_compress_section_contents, which swaps the caller's buffer for the result. The ELF details
// come through this table of hooks, which starts empty; while is_64bit is null, files are treated
// as having no ELF form.
zem_compression_elf_ops zem_compression_elf = {};

namespace {

// Four bytes of "ZLIB" and an eight-byte big-endian size; this form is the same for both ELF
// classes.
constexpr uint32_t zlib_header_size = 12;
constexpr uint32_t elf32_header_size = 12;
// The type, four bytes written as zero, then the size and the alignment as 64-bit values at
// offsets 8 and 16. The 32-bit form packs type, size and alignment into three 32-bit words, which
// is why the two differ by 12 bytes.
constexpr uint32_t elf64_header_size = 24;
constexpr uint32_t elf_compress_zlib = 1;
constexpr uint32_t elf_section_compressed_flag = 0x800;
constexpr uint64_t max_inflate_ratio = 1032;

bool is_elf(const zem_file *handle) {
  return handle->target->flavour == ZEM_FLAVOUR_ELF && zem_compression_elf.is_64bit != nullptr;
}

// Calls the hook without testing it, so is_elf must have returned true for the handle first.
bool is_elf64(const zem_file *handle) { return zem_compression_elf.is_64bit(handle); }

// Points at the section's own ELF flags, so callers can change them in place; null when the hook
// is not set, which callers must test.
uint32_t *elf_flags_of(zem_section_record *section) {
  return zem_compression_elf.section_flags != nullptr ? zem_compression_elf.section_flags(section)
                                                      : nullptr;
}

bool has_compressed_flag(zem_section_record *section) {
  const uint32_t *flags = elf_flags_of(section);
  return flags != nullptr && (*flags & elf_section_compressed_flag) != 0;
}

bool starts_with_zlib(const uint8_t *bytes) { return memcmp(bytes, "ZLIB", 4) == 0; }

// Whether stored bytes that start with "ZLIB" really are compressed: a
// string section may simply begin with that text.
bool zlib_form_compressed(const zem_section_record *section, const uint8_t *first12) {
  if (!starts_with_zlib(first12)) return false;
  // In the "ZLIB" form byte 4 is the top byte of a 64-bit size, so a printable character there
  // would mean an impossibly large section. In .debug_str it shows that the text merely goes on,
  // as in a string "ZLIB_VERSION", where byte 4 is '_'.
  return !(strcmp(section->name, ".debug_str") == 0 && char_has(first12[4], CHAR_PRINT));
}

// Reads the first `count` stored bytes with the compression status set
// aside, so that the raw bytes are returned.
bool read_stored_prefix(zem_file *handle, zem_section_record *section, uint8_t *out,
                        uint32_t count) {
  // The status is put back whether or not the read succeeds, so a failed probe leaves the section
  // as it was.
  const unsigned saved = section->compress_status;
  section->compress_status = ZEM_COMPRESS_NONE;
  const bool ok = zem_read_section_contents(handle, section, out, 0, count);
  section->compress_status = saved;
  return ok;
}

// Header size of a compressed section's stored form (12 for "ZLIB").
uint32_t stored_header_size(zem_file *handle, zem_section_record *section) {
  // Only meaningful for a section already known to be compressed: 0 from the call then stands for
  // the "ZLIB" form, not for plain contents.
  const uint32_t h = zem_compression_header_size(handle, section);
  return h == 0 ? zlib_header_size : h;
}

}  // namespace

// With a section, answers for the form its bytes have now, by its flag; with a null section, for
// the form the file's flags ask of output. 0 means no ELF header, which covers both plain contents
// and the "ZLIB" form, so the caller must look at the bytes to tell them apart.
uint32_t zem_compression_header_size(zem_file *handle, zem_section_record *section) {
  if (!is_elf(handle)) return 0;
  const bool elf_form = section != nullptr
                            ? has_compressed_flag(section)
                            : (handle->file_flags & ZEM_F_COMPRESS_ELF_HEADER) != 0;
  if (!elf_form) return 0;
  return is_elf64(handle) ? elf64_header_size : elf32_header_size;
}

// Fields are read with the target's own byte order. `header` must hold the full header for the
// file's class, 12 or 24 bytes. On false `*size` is left untouched.
bool zem_read_elf_compression_header(zem_file *handle, const uint8_t *header,
                                     zem_section_record *section, uint32_t *size) {
  if (!is_elf(handle) || !has_compressed_flag(section)) return false;
  const zem_target_record *t = handle->target;
  const uint64_t wanted_align = uint64_t{1} << section->alignment_power;
  uint32_t type;
  uint64_t decompressed, alignment;
  if (is_elf64(handle)) {
    type = t->read_data_u32(header);
    decompressed = t->read_data_u64(header + 8);
    alignment = t->read_data_u64(header + 16);
  } else {
    type = t->read_data_u32(header);
    decompressed = t->read_data_u32(header + 4);
    alignment = t->read_data_u32(header + 8);
  }
  // The header's alignment must equal the section's exactly: with alignment_power 3 only a stored
  // value of 8 is accepted.
  if (type != elf_compress_zlib || alignment != wanted_align) return false;
  *size = static_cast<uint32_t>(decompressed);
  return true;
}

// Writes the header of the form the file's flags choose and makes the section flag agree with it,
// since the flag is what later tells the two forms apart. The inflated size is taken from
// section->size, so that field must hold the uncompressed size at the time of the call.
void zem_update_compression_header(zem_file *handle, uint8_t *header,
                                   zem_section_record *section) {
  if ((handle->file_flags & ZEM_F_COMPRESS) == 0)
    ZEM_ABORT("zem/zem", "zem_update_compression_header");
  if (!is_elf(handle)) return;
  uint32_t *flags = elf_flags_of(section);
  if (handle->file_flags & ZEM_F_COMPRESS_ELF_HEADER) {
    if (flags != nullptr) *flags |= elf_section_compressed_flag;
    const zem_target_record *t = handle->target;
    const uint32_t alignment = uint32_t{1} << section->alignment_power;
    if (is_elf64(handle)) {
      t->write_data_32(elf_compress_zlib, header);
      t->write_data_32(0, header + 4);
      t->write_data_64(section->size, header + 8);
      t->write_data_64(alignment, header + 16);
    } else {
      t->write_data_32(elf_compress_zlib, header);
      t->write_data_32(section->size, header + 4);
      t->write_data_32(alignment, header + 8);
    }
    return;
  }
  // A section copied from an input may still carry the flag; left set, the "ZLIB" bytes would be
  // read as an ELF header.
  if (flags != nullptr) *flags &= ~elf_section_compressed_flag;
  memcpy(header, "ZLIB", 4);
  zem_put_be64(section->size, header + 4);
}

// Three outcomes besides a failed read. A valid ELF header gives true, its size and the inflated
// size. A flagged section whose header is not accepted gives true with `*header_size` -1 and the
// stored size. Without the flag, `*header_size` is 0 and the result says whether the "ZLIB" form
// was found. When the read fails the result is false and neither output is set.
bool zem_is_section_compressed_with_header(zem_file *handle, zem_section_record *section,
                                           int *header_size, uint32_t *size) {
  const uint32_t h = zem_compression_header_size(handle, section);
  // The header buffer below holds 24 bytes, so a larger answer must stop here.
  if (h > elf64_header_size) ZEM_ABORT("zem/compress", "zem_is_section_compressed_with_header");
  uint8_t header[elf64_header_size];
  bool compressed;
  if (h != 0) {
    if (!read_stored_prefix(handle, section, header, h)) return false;
    compressed = true;
    if (zem_read_elf_compression_header(handle, header, section, size)) {
      *header_size = static_cast<int>(h);
    } else {
      *size = section->size;
      *header_size = -1;
    }
    return compressed;
  }
  if (!read_stored_prefix(handle, section, header, zlib_header_size)) return false;
  compressed = zlib_form_compressed(section, header);
  *size = compressed ? static_cast<uint32_t>(zem_get_be64(header + 4)) : section->size;
  *header_size = 0;
  return compressed;
}

bool zem_check_section_compressed(zem_file *handle, zem_section_record *section) {
  int header_size = 0;
  uint32_t size = 0;
  // Leaves out a flagged section with an unusable header (-1) and one that would inflate to
  // nothing.
  return zem_is_section_compressed_with_header(handle, section, &header_size, &size) &&
         header_size != -1 && size != 0;
}

bool zem_init_section_decompress_status(zem_file *handle, zem_section_record *section) {
  const uint32_t h = zem_compression_header_size(handle, section);
  if (h > elf64_header_size) ZEM_ABORT("zem/compress", "zem_init_section_decompress_status");
  uint8_t header[elf64_header_size];
  const uint32_t wanted = h == 0 ? zlib_header_size : h;
  // The read comes last on purpose: the tests before it establish that the status is none, so it
  // returns raw stored bytes. A section that was relaxed, already has contents or was set up
  // before is refused, which also makes a second call fail.
  if (section->size_before_relax != 0 || section->contents != nullptr ||
      section->compress_status != ZEM_COMPRESS_NONE ||
      !zem_read_section_contents(handle, section, header, 0, wanted)) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  uint32_t decompressed = 0;
  if (h == 0) {
    if (!starts_with_zlib(header)) {
      zem_set_error(ZEM_ERR_WRONG_FORMAT);
      return false;
    }
    decompressed = static_cast<uint32_t>(zem_get_be64(header + 4));
  } else if (!zem_read_elf_compression_header(handle, header, section, &decompressed)) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return false;
  }
  // Deflate expands at most 1032 to 1: a header promising more than the
  // stream can give is corrupt, and no buffer is sized from it.
  if (uint64_t{decompressed} > (uint64_t{section->size} - wanted) * max_inflate_ratio + wanted) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return false;
  }
  // The stored size must be saved before size is replaced; reading the raw bytes later depends on
  // it.
  section->compressed_size = section->size;
  section->size = decompressed;
  section->compress_status = ZEM_COMPRESS_STORED;
  return true;
}

// Succeeds only when the output is filled exactly, so `out_size` must be the true inflated size.
// Input left over once the output is full is not an error.
bool zem_inflate_buffer(const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t out_size) {
  z_stream strm{};
  strm.next_in = const_cast<uint8_t *>(in);
  strm.avail_in = static_cast<uInt>(in_size);
  strm.next_out = out;
  strm.avail_out = static_cast<uInt>(out_size);
  // zlib counts both buffers in 32-bit fields, so larger sizes are turned down before it is
  // started.
  if (in_size > 0xffffffffu || out_size > 0xffffffffu) return false;
  if (inflateInit(&strm) != Z_OK) return false;
  bool ok = true;
  while (strm.avail_in > 0 && strm.avail_out > 0) {
    // Z_FINISH asks for the whole stream in one call: anything but Z_STREAM_END means damaged
    // data, input that stops early or output that does not fit. The reset below keeps the input
    // and output positions, so the next stream's bytes follow on from this one's.
    const int rc = inflate(&strm, Z_FINISH);
    if (rc != Z_STREAM_END) {
      ok = false;
      break;
    }
    // The next of several concatenated streams.
    if (inflateReset(&strm) != Z_OK) {
      ok = false;
      break;
    }
  }
  const bool ended = inflateEnd(&strm) == Z_OK;
  return ok && ended && strm.avail_out == 0;
}

// A null `*buffer` asks for one to be allocated, which the caller then owns and frees; otherwise
// the caller's buffer must have room for the full size. A buffer allocated for a read or inflation
// that then fails is freed and `*buffer` set back to null.
bool zem_get_full_section_contents(zem_file *handle, zem_section_record *section,
                                   uint8_t **buffer) {
  // Before relaxation a section may have had another size; when not writing, that original size is
  // the one used.
  const uint32_t size = handle->direction != ZEM_DIR_WRITE && section->size_before_relax != 0
                            ? section->size_before_relax
                            : section->size;
  // An empty section succeeds with a null buffer, even when the caller passed one, so success does
  // not imply a usable pointer.
  if (size == 0) {
    *buffer = nullptr;
    return true;
  }
  const bool allocate = *buffer == nullptr;
  // No buffer is sized from a section whose bytes the file does not hold.
  if (!zem_section_bytes_in_file(handle, section)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return false;
  }
  switch (section->compress_status) {
    case ZEM_COMPRESS_IN_MEMORY: {
      if (section->contents == nullptr) return false;
      if (allocate) {
        *buffer = static_cast<uint8_t *>(zem_heap_alloc(section->size));
        if (*buffer == nullptr) return false;
      }
      // The caller may pass the section's own contents as the buffer; copying them onto themselves
      // is skipped.
      if (*buffer != section->contents) memcpy(*buffer, section->contents, section->size);
      return true;
    }
    case ZEM_COMPRESS_STORED: {
      const uint32_t stored_size = section->compressed_size;
      const uint32_t h = stored_header_size(handle, section);
      auto *stored = static_cast<uint8_t *>(zem_heap_alloc(stored_size));
      if (stored == nullptr) return false;
      // Read the raw stored bytes with the section's decompressed view set aside.
      const uint32_t saved_size = section->size, saved_before = section->size_before_relax;
      // All three fields change together, or the read would be bounded by the inflated size
      // instead of the stored one. They are restored before the result is tested, so the error
      // path leaves the section intact.
      section->compress_status = ZEM_COMPRESS_NONE;
      section->size = stored_size;
      section->size_before_relax = 0;
      const bool read = zem_read_section_contents(handle, section, stored, 0, stored_size);
      section->compress_status = ZEM_COMPRESS_STORED;
      section->size = saved_size;
      section->size_before_relax = saved_before;
      if (!read) {
        free(stored);
        return false;
      }
      if (allocate) {
        *buffer = static_cast<uint8_t *>(zem_heap_alloc(size));
        if (*buffer == nullptr) {
          free(stored);
          return false;
        }
      }
      // The length test comes first because the subtraction is unsigned: 8 stored bytes less a
      // 12-byte header would wrap to a huge input length.
      const bool inflated =
          stored_size >= h && zem_inflate_buffer(stored + h, stored_size - h, *buffer, size);
      free(stored);
      if (inflated) return true;
      zem_set_error(ZEM_ERR_BAD_VALUE);
      if (allocate) {
        free(*buffer);
        *buffer = nullptr;
      }
      return false;
    }
    case ZEM_COMPRESS_NONE: {
      if (allocate) {
        *buffer = static_cast<uint8_t *>(zem_heap_alloc(size));
        if (*buffer == nullptr) {
          if (zem_current_error() == ZEM_ERR_NO_MEMORY)
            _zem_emit_message(zem_translate("error: %B(%A) is too large (%#lx bytes)"), handle,
                              section, static_cast<unsigned long>(size));
          return false;
        }
      }
      if (zem_read_section_contents(handle, section, *buffer, 0, size)) return true;
      if (allocate) {
        free(*buffer);
        *buffer = nullptr;
      }
      return false;
    }
    default:
      ZEM_ABORT("zem/compress", "zem_get_full_section_contents");
  }
}

// The section keeps the pointer itself, so the buffer must outlive that use. Leaving the stored
// state makes later reads copy these bytes instead of inflating the file's again.
void zem_keep_section_contents(zem_section_record *section, uint8_t *contents) {
  if (section->compress_status == ZEM_COMPRESS_STORED)
    section->compress_status = ZEM_COMPRESS_IN_MEMORY;
  section->flags |= ZEM_SEC_IN_MEMORY;
  section->contents = contents;
}

// Returns the uncompressed size, or 0 on failure. `buffer` must come from the heap, as it is
// released with free once a pool block replaces it; when compression does not pay, the section
// keeps `buffer` itself. `size` must equal section->size, which the header writer reads.
uint32_t zem_compress_section_contents(zem_file *handle, zem_section_record *section,
                                       uint8_t *buffer, uint32_t size) {
  const uint32_t new_h = zem_compression_header_size(handle, nullptr) != 0
                             ? zem_compression_header_size(handle, nullptr)
                             : zlib_header_size;
  // Contents that are compressed already (copied through from an input)
  // keep their stream behind a header of the output's form, or are
  // decompressed when that is smaller.
  int old_h = 0;
  uint32_t decompressed = 0;
  // Asks for the form the bytes have now, where the null section above asked for the form the
  // output wants; the two can differ.
  const uint32_t probe_h = zem_compression_header_size(handle, section);
  bool compressed = false;
  if (probe_h != 0) {
    if (size >= probe_h) {
      compressed = true;
      old_h = zem_read_elf_compression_header(handle, buffer, section, &decompressed)
                  ? static_cast<int>(probe_h)
                  : -1;
    }
  } else if (size >= zlib_header_size && zlib_form_compressed(section, buffer)) {
    compressed = true;
    decompressed = static_cast<uint32_t>(zem_get_be64(buffer + 4));
    old_h = static_cast<int>(zlib_header_size);
  }
  uint8_t *result;
  uint32_t result_size, uncompressed;
  if (compressed) {
    if (old_h == -1) ZEM_ABORT("zem/compress", "zem_compress_section_contents");
    const uint8_t *data = buffer + old_h;
    const uint32_t data_size = size - static_cast<uint32_t>(old_h);
    // With 90 bytes of stream and a 24-byte header the result would take 114 bytes, so contents of
    // 110 bytes are inflated; with a 12-byte header it would take 102 and the stream is kept.
    if (decompressed < new_h + uint64_t{data_size}) {
      auto *plain = static_cast<uint8_t *>(zem_pool_alloc(handle, decompressed));
      if (plain == nullptr) return 0;
      if (!zem_inflate_buffer(data, data_size, plain, decompressed)) {
        zem_set_error(ZEM_ERR_BAD_VALUE);
        zem_pool_release(handle, plain);
        return 0;
      }
      section->size = decompressed;
      free(buffer);
      section->contents = plain;
      // This status says that the bytes are held in contents, not that they are compressed: here
      // they are plain.
      section->compress_status = ZEM_COMPRESS_IN_MEMORY;
      return decompressed;
    }
    result = static_cast<uint8_t *>(zem_pool_alloc(handle, uint64_t{new_h} + data_size));
    if (result == nullptr) return 0;
    // Set for the header writer, which records section->size as the inflated size; the end of the
    // method replaces it with the stored size.
    section->size = decompressed;
    zem_update_compression_header(handle, result, section);
    memcpy(result + new_h, data, data_size);
    result_size = new_h + data_size;
    uncompressed = decompressed;
  } else {
    // The bound is zlib's worst case, so data that does not shrink still fits and is judged by the
    // comparison below. The stream goes in after a gap for the header, which is written only if
    // the result is kept.
    const uLong bound = compressBound(size);
    result = static_cast<uint8_t *>(zem_pool_alloc(handle, uint64_t{new_h} + bound));
    if (result == nullptr) return 0;
    uLongf packed = bound;
    if (compress(result + new_h, &packed, buffer, size) != Z_OK) {
      zem_set_error(ZEM_ERR_BAD_VALUE);
      zem_pool_release(handle, result);
      return 0;
    }
    // The header counts: 100 bytes packed into 88 plus a 12-byte header come to 100, no gain, so
    // the plain bytes stay.
    if (new_h + uint64_t{packed} >= size) {
      // Not worth it: the section stays as it is.
      zem_pool_release(handle, result);
      section->compress_status = ZEM_COMPRESS_NONE;
      section->contents = buffer;
      return size;
    }
    zem_update_compression_header(handle, result, section);
    result_size = new_h + static_cast<uint32_t>(packed);
    uncompressed = size;
  }
  free(buffer);
  section->contents = result;
  section->size = result_size;
  section->compress_status = ZEM_COMPRESS_IN_MEMORY;
  return uncompressed;
}

bool zem_precompress_input_section(zem_file *handle, zem_section_record *section) {
  // Requiring no earlier relaxed size makes the buffer read below exactly section->size bytes
  // long, as the compression step needs.
  if (handle->direction == ZEM_DIR_READ && section->size != 0 &&
      section->size_before_relax == 0 && section->contents == nullptr &&
      section->compress_status == ZEM_COMPRESS_NONE) {
    uint8_t *buffer = nullptr;
    if (!zem_get_full_section_contents(handle, section, &buffer)) return false;
    return zem_compress_section_contents(handle, section, buffer, section->size) != 0;
  }
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  return false;
}

bool zem_compress_output_section(zem_file *handle, zem_section_record *section,
                                 uint8_t *contents) {
  // No contents, no compressed size and no status together mean the section has not been through
  // compression; a second call on a compressed one is refused.
  if (handle->direction == ZEM_DIR_WRITE && section->size != 0 && contents != nullptr &&
      section->contents == nullptr && section->compressed_size == 0 &&
      section->compress_status == ZEM_COMPRESS_NONE)
    return zem_compress_section_contents(handle, section, contents, section->size) != 0;
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  return false;
}

namespace {

// The header growth when a section's stored contents move between ELF
// classes: +12 from ELF32 to ELF64, -12 back, 0 when nothing changes.
int class_change(zem_file *input, zem_section_record *section, zem_file *output) {
  if ((input->file_flags & ZEM_F_DECOMPRESS) || !is_elf(input) || !is_elf(output)) return 0;
  if (input->format_data == nullptr || output->format_data == nullptr) return 0;
  const bool in64 = is_elf64(input), out64 = is_elf64(output);
  // Without the flag there is no ELF header to convert; the "ZLIB" header takes 12 bytes in either
  // class.
  if (in64 == out64 || !has_compressed_flag(section)) return 0;
  return out64 ? 12 : -12;
}

}  // namespace

uint32_t zem_adjusted_section_size(zem_file *input, zem_section_record *section,
                                   zem_file *output, uint32_t size) {
  // A change of -12 becomes a large unsigned value, and the addition wraps to the right result:
  // 124 gives 112.
  return size + static_cast<uint32_t>(class_change(input, section, output));
}

// Rewrites the header for the other class and moves the stream behind it; the compressed bytes are
// not touched. Growing puts a new heap buffer in `*contents` and does not free the old one, so a
// caller that owns it must keep its pointer. Shrinking works in place. Contents too short for a
// header are left as they are, with success.
bool zem_convert_compression_header(zem_file *input, zem_section_record *section,
                                    zem_file *output, uint8_t **contents, uint32_t *size) {
  const int change = class_change(input, section, output);
  if (change == 0 || *size < (change > 0 ? elf32_header_size : elf64_header_size)) return true;
  const zem_target_record *in = input->target, *out = output->target;
  uint8_t *bytes = *contents;
  if (change > 0) {
    // The header grows from 12 to 24 bytes: 112 bytes, of which 100 are stream, become 124.
    auto *grown = static_cast<uint8_t *>(zem_heap_alloc(int64_t{*size} + 12));
    if (grown == nullptr) return false;
    const uint32_t type = in->read_data_u32(bytes), length = in->read_data_u32(bytes + 4),
                   alignment = in->read_data_u32(bytes + 8);
    out->write_data_32(type, grown);
    out->write_data_32(0, grown + 4);
    out->write_data_64(length, grown + 8);
    out->write_data_64(alignment, grown + 16);
    memcpy(grown + elf64_header_size, bytes + elf32_header_size, *size - elf32_header_size);
    *contents = grown;
  } else {
    const uint32_t type = in->read_data_u32(bytes);
    // Every field is read before the first write, since the shorter header is laid over the longer
    // one: the new size and alignment at offsets 4 and 8 would destroy the old size at 8.
    const uint64_t length = in->read_data_u64(bytes + 8), alignment = in->read_data_u64(bytes + 16);
    out->write_data_32(type, bytes);
    out->write_data_32(static_cast<uint32_t>(length), bytes + 4);
    out->write_data_32(static_cast<uint32_t>(alignment), bytes + 8);
    // The stream slides down by 12 bytes within one buffer, so source and target can overlap and
    // memcpy would not do.
    memmove(bytes + elf32_header_size, bytes + elf64_header_size, *size - elf64_header_size);
  }
  *size = static_cast<uint32_t>(int64_t{*size} + change);
  return true;
}
