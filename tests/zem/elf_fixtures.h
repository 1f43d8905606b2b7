// Helpers of the ELF reader tests: the generic ELF32 records, opening a
// file through them, and small builders of ELF files in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testkit.h"
#include "zem/core/zem.h"
#include "zem/elf/elf32.h"
#include "zem_fixtures.h"

namespace elftest {

inline constexpr zem_target_record kElfBig = zem_elf32_generic_record(zem_generic_target_record(
    "elf32-big", ZEM_FLAVOUR_ELF, ZEM_ENDIAN_BIG, ZEM_ENDIAN_BIG, 0xEC1FF, 0x3C1A13F, '/', 15, 2));
inline constexpr zem_target_record kElfLittle =
    zem_elf32_generic_record(zem_generic_target_record("elf32-little", ZEM_FLAVOUR_ELF,
                                                       ZEM_ENDIAN_LITTLE, ZEM_ENDIAN_LITTLE,
                                                       0xEC1FF, 0x3C1A13F, '/', 15, 2));

// Closes an input handle, releasing what its format keeps outside the pool.
struct InputCloser {
  void operator()(zem_file *handle) const {
    if (handle != nullptr) zem_close_handle(handle);
  }
};
using Handle = std::unique_ptr<zem_file, InputCloser>;

// Opens a file and recognises it as an object of the given record; null
// (with the library's error left) when it is not one.
inline Handle open_elf(const std::string &path, const zem_target_record *record,
                       uint32_t extra_flags = 0) {
  zem_file *handle = zem_open_read(path.c_str(), record->name);
  if (handle == nullptr) return nullptr;
  handle->target = record;
  handle->file_flags |= extra_flags;
  // As the recognition loop does: a refusal without an error of its own
  // reads as "File in wrong format".
  zem_set_error(ZEM_ERR_WRONG_FORMAT);
  if (!zem_elf32_identify_object(handle)) {
    const zem_error_code error = zem_current_error();
    zem_close_handle_unwritten(handle);
    zem_set_error(error);
    return nullptr;
  }
  handle->kind = ZEM_KIND_OBJECT;
  return Handle(handle);
}

inline const zem_target_record *record_for(bool big) { return big ? &kElfBig : &kElfLittle; }

// Byte-order aware builder of raw file bytes.
class Bytes {
 public:
  explicit Bytes(bool big) : big_(big) {}
  std::vector<uint8_t> data;
  size_t size() const { return data.size(); }
  void u8(uint8_t v) { data.push_back(v); }
  void u16(uint16_t v) {
    if (big_) {
      u8(v >> 8);
      u8(v & 0xff);
    } else {
      u8(v & 0xff);
      u8(v >> 8);
    }
  }
  void u32(uint32_t v) {
    if (big_) {
      u16(v >> 16);
      u16(v & 0xffff);
    } else {
      u16(v & 0xffff);
      u16(v >> 16);
    }
  }
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      data[at + (big_ ? i : 3 - i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  void put16(size_t at, uint16_t v) {
    data[at + (big_ ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
    data[at + (big_ ? 1 : 0)] = static_cast<uint8_t>(v);
  }
  void bytes(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    data.insert(data.end(), b, b + n);
  }
  void align(size_t n) {
    while (data.size() % n) u8(0);
  }

 private:
  bool big_;
};

struct SectionSpec {
  std::string name;
  uint32_t type = 1;
  uint32_t flags = 0;
  std::vector<uint8_t> contents;  // for NOBITS: size taken from `nobits_size`
  uint32_t link = 0;
  uint32_t info = 0;
  uint32_t align = 1;
  uint32_t entsize = 0;
  uint32_t addr = 0;
  uint32_t nobits_size = 0;
};

// Builds a relocatable ELF32 file: a null section, the given sections and a
// final .shstrtab. Section indexes are 1 + position in `sections`.
inline std::vector<uint8_t> build_elf(bool big, uint16_t machine,
                                      const std::vector<SectionSpec> &sections,
                                      uint16_t type = 1) {
  Bytes b(big);
  const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, static_cast<uint8_t>(big ? 2 : 1), 1};
  b.bytes(ident, 16);
  b.u16(type);
  b.u16(machine);
  b.u32(1);
  b.u32(0);  // entry
  b.u32(0);  // phoff
  b.u32(0);  // shoff, patched
  b.u32(0);
  b.u16(52);
  b.u16(0);
  b.u16(0);
  b.u16(40);
  b.u16(static_cast<uint16_t>(sections.size() + 2));
  b.u16(static_cast<uint16_t>(sections.size() + 1));

  std::string names(1, '\0');
  std::vector<uint32_t> name_offsets, offsets;
  for (const SectionSpec &s : sections) {
    name_offsets.push_back(static_cast<uint32_t>(names.size()));
    names += s.name;
    names += '\0';
  }
  const uint32_t shstrtab_name = static_cast<uint32_t>(names.size());
  names += ".shstrtab";
  names += '\0';
  for (const SectionSpec &s : sections) {
    b.align(s.align > 4 ? s.align : 4);
    offsets.push_back(static_cast<uint32_t>(b.size()));
    if (s.type != 8) b.bytes(s.contents.data(), s.contents.size());
  }
  const uint32_t names_offset = static_cast<uint32_t>(b.size());
  b.bytes(names.data(), names.size());
  b.align(4);
  b.put32(32, static_cast<uint32_t>(b.size()));
  for (int i = 0; i < 10; ++i) b.u32(0);
  for (size_t i = 0; i < sections.size(); ++i) {
    const SectionSpec &s = sections[i];
    b.u32(name_offsets[i]);
    b.u32(s.type);
    b.u32(s.flags);
    b.u32(s.addr);
    b.u32(offsets[i]);
    b.u32(s.type == 8 ? s.nobits_size : static_cast<uint32_t>(s.contents.size()));
    b.u32(s.link);
    b.u32(s.info);
    b.u32(s.align);
    b.u32(s.entsize);
  }
  b.u32(shstrtab_name);
  b.u32(3);
  b.u32(0);
  b.u32(0);
  b.u32(names_offset);
  b.u32(static_cast<uint32_t>(names.size()));
  b.u32(0);
  b.u32(0);
  b.u32(1);
  b.u32(0);
  return b.data;
}

inline std::string write_temp(const testkit::TempDir &dir, const std::string &name,
                              const std::vector<uint8_t> &bytes) {
  const std::string path = (dir / name).string();
  testkit::write_file(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// Symbol table entries in file form.
inline std::vector<uint8_t> symbols(bool big,
                                    const std::vector<std::array<uint32_t, 5>> &entries) {
  // Each entry: name offset, value, size, info | other << 8, section index.
  Bytes b(big);
  for (const auto &e : entries) {
    b.u32(e[0]);
    b.u32(e[1]);
    b.u32(e[2]);
    b.u8(static_cast<uint8_t>(e[3]));
    b.u8(static_cast<uint8_t>(e[3] >> 8));
    b.u16(static_cast<uint16_t>(e[4]));
  }
  return b.data;
}

inline std::vector<uint8_t> text(const std::string &s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace elftest
