// ppcboot boot images: recognising the 1024-byte header, the data section
// and its three symbols, printing the header, and writing sections as a
// memory image by virtual address.
#include "zem/formats/ppcboot.h"

#include <cstring>

#include "zem/core/archures.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/member.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/zemio.h"
#include "zem/formats/binary.h"

namespace {

constexpr uint32_t kHeaderSize = 1024;
constexpr uint32_t kCodeAreaSize = 446;
// Four entries of 16 bytes end at 446 + 64 = 510, where the signature starts.
constexpr uint32_t kPartitionTable = 446;
constexpr uint32_t kPartitionSize = 16;
constexpr uint32_t kSignature = 510;
constexpr uint32_t kEntryOffset = 512;
constexpr uint32_t kLength = 516;
constexpr uint32_t kFlags = 520;
constexpr uint32_t kOsId = 521;
constexpr uint32_t kPartitionName = 522;
constexpr uint32_t kPartitionNameSize = 32;
constexpr uint8_t kPowerPcBoot = 0x41;
constexpr uint32_t kSectionFlags =
    ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_CODE | ZEM_SEC_DATA | ZEM_SEC_HAS_CONTENTS;
constexpr uint32_t kSymbolCount = 3;

// Allocated zeroed, so `section` is null until recognition has succeeded.
struct PpcbootData {
  uint8_t header[kHeaderSize];
  zem_section_record *section;
};

PpcbootData *data_of(const zem_file *handle) {
  return static_cast<PpcbootData *>(handle->format_data);
}

bool wrong_format() {
  zem_set_error(ZEM_ERR_WRONG_FORMAT);
  return false;
}

// A member's size comes from its archive header, because the underlying file is the whole archive.
// Callers must test `ok`, since 0 is also a valid size.
uint64_t file_size(zem_file *handle, bool *ok) {
  *ok = true;
  if (handle->member_header != nullptr) return handle->member_header->parsed_size;
  struct stat status;
  if (zem_stat(handle, &status) != 0) {
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    *ok = false;
    return 0;
  }
  return static_cast<uint64_t>(status.st_size);
}

}  // namespace

const zem_target_record *_zem_ppcboot_identify_object(zem_file *handle) {
  if (handle->target_defaulted) {
    wrong_format();
    return nullptr;
  }
  bool ok;
  const uint64_t size = file_size(handle, &ok);
  if (!ok) return nullptr;
  // A file of exactly 1024 bytes passes and gets an empty .data section.
  if (size < kHeaderSize) {
    wrong_format();
    return nullptr;
  }
  // The section size is stored in 32 bits, so at most 0xFFFFFFFF bytes may follow the header.
  if (size - kHeaderSize > UINT32_MAX) {
    zem_set_error(ZEM_ERR_FILE_TOO_BIG);
    return nullptr;
  }
  uint8_t header[kHeaderSize];
  // Cleared first, so that after a short read the test sees only an error from this read: a system
  // error is kept, and anything else becomes a wrong format.
  zem_set_error(ZEM_ERR_NONE);
  if (zem_read_bytes(header, kHeaderSize, handle) != kHeaderSize) {
    if (zem_current_error() != ZEM_ERR_SYSTEM_CALL) wrong_format();
    return nullptr;
  }
  // One non-zero byte in the code area rejects the file, which turns away PC boot sectors that
  // carry code there.
  for (uint32_t i = 0; i < kCodeAreaSize; ++i)
    if (header[i] != 0) {
      wrong_format();
      return nullptr;
    }
  // The third test reads the type byte of the first partition entry, at 446 + 4 = 450. The other
  // three entries are not checked.
  if (header[kSignature] != 0x55 || header[kSignature + 1] != 0xAA ||
      header[kPartitionTable + 4] != kPowerPcBoot) {
    wrong_format();
    return nullptr;
  }
  handle->symbol_count = kSymbolCount;
  zem_section_record *section = zem_add_section_with_flags(handle, ".data", kSectionFlags);
  if (section == nullptr) return nullptr;
  section->address = 0;
  // A 1536-byte file gives 512 bytes of data. The limit checked above keeps the cast from losing
  // bits.
  section->size = static_cast<uint32_t>(size - kHeaderSize);
  section->file_position = kHeaderSize;
  if (handle->format_data == nullptr && !_zem_ppcboot_prepare_object(handle)) return nullptr;
  memcpy(data_of(handle)->header, header, kHeaderSize);
  data_of(handle)->section = section;
  _zem_generic_set_arch_and_machine(handle, ZEM_ARCH_POWERPC, 0);
  return handle->target;
}

// A second call keeps the block already there, so the stored header and section survive it.
bool _zem_ppcboot_prepare_object(zem_file *handle) {
  if (handle->format_data != nullptr) return true;
  handle->format_data = zem_pool_zalloc(handle, sizeof(PpcbootData));
  if (handle->format_data == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  return true;
}

// The section is not consulted, as the only one made on input starts right after the header:
// offset 16 is read at file position 1040. A short read gives false.
bool _zem_ppcboot_read_section_bytes(zem_file *handle, zem_section_record *, void *buffer,
                                     int64_t offset, uint64_t count) {
  if (zem_set_position(handle, kHeaderSize + offset, 0) != 0) return false;
  return zem_read_bytes(buffer, static_cast<int64_t>(count), handle) ==
         static_cast<int64_t>(count);
}

int64_t _zem_ppcboot_read_symbol_table(zem_file *handle, zem_symbol_record **symbols) {
  const PpcbootData *data = data_of(handle);
  return _zem_raw_image_symbols(handle, "_ppcboot_", data != nullptr ? data->section : nullptr,
                                symbols);
}

bool _zem_ppcboot_set_architecture(zem_file *handle, zem_arch_family architecture,
                                   uint32_t machine) {
  // Unknown stands for PowerPC here; any other family is refused.
  if (architecture == ZEM_ARCH_UNKNOWN) architecture = ZEM_ARCH_POWERPC;
  if (architecture != ZEM_ARCH_POWERPC) return false;
  return _zem_generic_set_arch_and_machine(handle, architecture, machine);
}

int _zem_ppcboot_headers_size(zem_file *, zem_link_params *) { return kHeaderSize; }

bool _zem_ppcboot_write_section_bytes(zem_file *handle, zem_section_record *section,
                                      const void *data, int64_t offset, uint64_t count) {
  // The lowest address goes to file position 0 and each section to its distance from there:
  // sections at 0x1000 and 0x1800 get 0 and 0x800. All sections count towards the lowest address,
  // loaded or not. output_has_begun keeps later writes from repeating the layout, so an address
  // changed afterwards no longer moves its section.
  if (!handle->output_has_begun) {
    uint32_t lowest = handle->first_section != nullptr ? handle->first_section->address : 0;
    for (const zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
      if (s->address < lowest) lowest = s->address;
    for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
      s->file_position = static_cast<int64_t>(static_cast<uint32_t>(s->address - lowest));
    handle->output_has_begun = 1;
  }
  return _zem_generic_write_section_bytes(handle, section, data, offset, count);
}

bool _zem_ppcboot_print_private_data(zem_file *handle, FILE *stream) {
  const PpcbootData *data = data_of(handle);
  if (data == nullptr) return true;
  const uint8_t *h = data->header;
  // Header numbers are little-endian and read as signed, so the decimal form can be negative.
  const long entry = zem_get_le32_signed(h + kEntryOffset);
  const long length = zem_get_le32_signed(h + kLength);
  fprintf(stream, "%s", zem_translate("\nppcboot header:\n"));
  fprintf(stream, zem_translate("Entry offset        = 0x%.8lx (%ld)\n"), entry, entry);
  fprintf(stream, zem_translate("Length              = 0x%.8lx (%ld)\n"), length, length);
  if (h[kFlags] != 0) fprintf(stream, zem_translate("Flag field          = 0x%.2x\n"), h[kFlags]);
  if (h[kOsId] != 0) fprintf(stream, "OS_ID               = 0x%.2x\n", h[kOsId]);
  // A name may fill all 32 bytes without a closing zero, so strnlen bounds the length and the
  // precision stops the printing there.
  if (h[kPartitionName] != 0)
    fprintf(stream, zem_translate("Partition name      = \"%.*s\"\n"),
            static_cast<int>(strnlen(reinterpret_cast<const char *>(h + kPartitionName),
                                     kPartitionNameSize)),
            h + kPartitionName);
  for (int i = 0; i < 4; ++i) {
    const uint8_t *p = h + kPartitionTable + i * kPartitionSize;
    // An entry of sixteen zero bytes is skipped, but the others keep their index in the table, so
    // the printed numbers can have gaps.
    bool empty = true;
    for (uint32_t b = 0; b < kPartitionSize; ++b) empty &= p[b] == 0;
    if (empty) continue;
    fprintf(stream, zem_translate("\nPartition[%d] start  = { 0x%.2x, 0x%.2x, 0x%.2x, 0x%.2x }\n"),
            i, p[0], p[1], p[2], p[3]);
    fprintf(stream, zem_translate("Partition[%d] end    = { 0x%.2x, 0x%.2x, 0x%.2x, 0x%.2x }\n"), i,
            p[4], p[5], p[6], p[7]);
    const long sector = zem_get_le32_signed(p + 8);
    const long sectors = zem_get_le32_signed(p + 12);
    fprintf(stream, zem_translate("Partition[%d] sector = 0x%.8lx (%ld)\n"), i, sector, sector);
    fprintf(stream, zem_translate("Partition[%d] length = 0x%.8lx (%ld)\n"), i, sectors, sectors);
  }
  fprintf(stream, "\n");
  return true;
}
