// Compressed sections: debug sections stored zlib-compressed, either behind a
// 12-byte "ZLIB" header (any format) or behind the ELF compression header of
// the file's class (sections with the compressed section-header flag).
// Input sections are read with transparent decompression; output sections
// are compressed when the output asks for it.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;
// What compression needs of the ELF form of a file, which keeps its own
// compression header in front of compressed contents and marks compressed
// sections in their section headers. The library's start-up installs it;
// while it is empty no file has that form and only the "ZLIB" form is known.
struct zem_compression_elf_ops {
  bool (*is_64bit)(const zem_file *handle);
  // The flags word of a section's ELF header, or null when it has none.
  uint32_t *(*section_flags)(zem_section_record *section);
  // Whether an ELF output section gathers its bytes in memory to be
  // compressed instead of being written in place; if so, the buffer and its
  // size. The buffer is made by the first writer; it is null when memory
  // ran out (the error says so) or when the section was not marked for
  // compression.
  bool (*gathered_contents)(zem_section_record *output_section, uint8_t **contents,
                            uint32_t *size);
};
extern zem_compression_elf_ops zem_compression_elf;


// Bytes of the compression header a section carries: 12 (ELF32) or 24
// (ELF64) for the ELF form, 0 for the "ZLIB" form. Without a section, the
// form the handle writes.
uint32_t zem_compression_header_size(zem_file *handle, zem_section_record *section);
// True when `header` is a valid ELF compression header of the section.
bool zem_read_elf_compression_header(zem_file *handle, const uint8_t *header,
                                     zem_section_record *section, uint32_t *size);
// Writes the header of the handle's chosen form for the section's `size`.
void zem_update_compression_header(zem_file *handle, uint8_t *header,
                                   zem_section_record *section);
// Header size -1 marks an ELF header that is not valid.
bool zem_is_section_compressed_with_header(zem_file *handle, zem_section_record *section,
                                           int *header_size, uint32_t *size);
bool zem_check_section_compressed(zem_file *handle, zem_section_record *section);
// Marks a compressed input section: `size` becomes the decompressed size.
bool zem_init_section_decompress_status(zem_file *handle, zem_section_record *section);
// The section's whole contents, decompressed. With a null `*buffer` a heap
// buffer is allocated (the caller frees it); a size of 0 gives null.
bool zem_get_full_section_contents(zem_file *handle, zem_section_record *section,
                                   uint8_t **buffer);
void zem_keep_section_contents(zem_section_record *section, uint8_t *contents);
bool zem_precompress_input_section(zem_file *handle, zem_section_record *section);
// Compresses an output section's collected contents (a heap buffer whose
// ownership passes to the library).
bool zem_compress_output_section(zem_file *handle, zem_section_record *section,
                                 uint8_t *contents);
// Takes ownership of `buffer` (heap); the uncompressed size, or 0 on failure.
uint32_t zem_compress_section_contents(zem_file *handle, zem_section_record *section,
                                       uint8_t *buffer, uint32_t size);
// True when the zlib streams in `in` inflate to exactly `out_size` bytes.
bool zem_inflate_buffer(const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t out_size);
uint32_t zem_adjusted_section_size(zem_file *input, zem_section_record *section,
                                   zem_file *output, uint32_t size);
bool zem_convert_compression_header(zem_file *input, zem_section_record *section,
                                    zem_file *output, uint8_t **contents, uint32_t *size);
