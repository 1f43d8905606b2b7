// Finding separate debug files through the debug link, the alternate debug
// link and the build-id note, and writing a debug link into an output.
#include "zem/dwarf/debuglink.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/filenames.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/format.h"
#include "zem/core/relocated_section.h"
#include "zem/core/section.h"
#include "zem/core/target.h"

namespace {

// Entry i is the byte i after eight steps of the reflected CRC-32 division, so zem_crc32_update
// can take a byte at a time. For i = 128, seven shifts leave 1 and the eighth step gives
// 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

constexpr const char *kDebugRoot = "/usr/lib/debug";
constexpr const char *kDebugRootUsr = "/usr/lib/debug/usr";

// The buffers held this way come from malloc or strdup, so they must go back through free and not
// delete.
struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
template <typename T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

bool crc_of_file(const char *path, uint32_t *crc) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return false;
  // Starting from 0, each piece continues the checksum of the one before, so the result does not
  // depend on the piece size. An empty file gives 0.
  uint32_t value = 0;
  unsigned char piece[8192];
  size_t count;
  while ((count = fread(piece, 1, sizeof piece, f)) > 0) value = zem_crc32_update(value, piece, count);
  // fread returns 0 both at the end and on an error; ferror tells them apart, so a partly read
  // file is not accepted.
  const bool ok = ferror(f) == 0;
  fclose(f);
  *crc = value;
  return ok;
}

// The name getter answers the base name (heap) and fills the test's data.
struct Candidate {
  // Filled by debuglink_name and compared by debuglink_test.
  uint32_t crc = 0;
  // Set by build_id_name; it points at the record kept by the handle being searched and is not
  // owned here.
  const zem_build_id *build_id = nullptr;
};
using NameGetter = char *(*)(zem_file *, Candidate *);
using FileTest = bool (*)(const char *path, const Candidate &);

// The getter supplies the name and what the test compares; the first path that passes is returned
// as a heap string. With directories included, `/opt/app/prog`, link `prog.debug` and directory
// `/dbg` give, in order, `/opt/app/prog.debug`, `/opt/app/.debug/prog.debug`,
// `/usr/lib/debug/opt/app/prog.debug`, `/usr/lib/debug/usr/opt/app/prog.debug` and
// `/dbg/opt/app/prog.debug`.
char *search(zem_file *handle, const char *debug_dir, bool include_dirs, NameGetter getter,
             FileTest test) {
  if (handle->file_name == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return nullptr;
  }
  Candidate candidate;
  HeapPtr<char> base(getter(handle, &candidate));
  if (base == nullptr) return nullptr;
  if (*base == '\0') {
    zem_set_error(ZEM_ERR_NO_DEBUG_SECTION);
    return nullptr;
  }
  // Keeps the last separator, so a name can be appended directly; a path without one gives an
  // empty string.
  auto dir_part = [](const char *path) {
    std::string s(path);
    const size_t slash = s.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
  };
  const std::string dir = include_dirs ? dir_part(handle->file_name) : std::string();
  std::string canon_dir;
  if (HeapPtr<char> canon{canonical_path(handle->file_name)}) canon_dir = dir_part(canon.get());
  const std::string name = base.get();
  const std::string debug = debug_dir != nullptr ? debug_dir : ".";

  std::string tries[6];
  tries[0] = dir + name;
  tries[1] = dir + ".debug/" + name;
  if (include_dirs) {
    tries[2] = kDebugRoot + canon_dir + name;
    tries[3] = kDebugRootUsr + canon_dir + name;
  } else {
    tries[2] = std::string(kDebugRoot) + "/" + name;
    tries[3] = std::string(kDebugRootUsr) + "/" + name;
  }
  tries[4] = debug;
  if (debug.size() != 1 && debug.back() != '/') tries[4] += '/';
  if (include_dirs) {
    // The leading slash is dropped because the debug directory already ends in one by now.
    if (!canon_dir.empty() && canon_dir[0] == '/') tries[4] += canon_dir.substr(1);
    else tries[4] += canon_dir;
  }
  tries[4] += name;
  for (int i = 0; i < 5; ++i)
    if (test(tries[i].c_str(), candidate)) return strdup(tries[i].c_str());
  return nullptr;
}

char *debuglink_name(zem_file *handle, Candidate *candidate) {
  return zem_read_debuglink(handle, &candidate->crc);
}

// The whole file is read for this: a file of the right name but other contents is passed over and
// the search goes on.
bool debuglink_test(const char *path, const Candidate &candidate) {
  uint32_t crc;
  return crc_of_file(path, &crc) && crc == candidate.crc;
}

char *altlink_name(zem_file *handle, Candidate *) {
  uint32_t id_length = 0;
  uint8_t *id = nullptr;
  char *name = zem_read_debugaltlink(handle, &id_length, &id);
  // Only the name is used by the search, so the id copy is released at once; after a failed read
  // it is still null, which free accepts.
  free(id);
  return name;
}

// Being able to open the file is the whole test; the candidate is not consulted.
bool altlink_test(const char *path, const Candidate &) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

// The first byte names a directory and the rest the file: the id ab cd ef gives
// `.build-id/ab/cdef.debug`.
char *build_id_name(zem_file *handle, Candidate *candidate) {
  const zem_build_id *id = zem_get_build_id(handle);
  if (id == nullptr) return nullptr;
  candidate->build_id = id;
  std::string path = ".build-id/";
  char hex[3];
  for (uint32_t i = 0; i < id->length; ++i) {
    snprintf(hex, sizeof hex, "%02x", id->data[i]);
    path += hex;
    if (i == 0) path += '/';
  }
  path += ".debug";
  return strdup(path.c_str());
}

bool build_id_test(const char *path, const Candidate &candidate) {
  zem_file *file = zem_open_read(path, nullptr);
  if (file == nullptr) return false;
  bool same = false;
  if (zem_identify_format(file, ZEM_KIND_OBJECT)) {
    const zem_build_id *id = zem_get_build_id(file);
    // The lengths are compared first so that memcmp stays within both ids. The id belongs to
    // `file`, so the comparison must come before the handle is closed.
    same = id != nullptr && id->length == candidate.build_id->length &&
           memcmp(id->data, candidate.build_id->data, id->length) == 0;
  }
  zem_close_handle(file);
  return same;
}

// The whole section (with a NUL after it) and its size, or null.
uint8_t *read_named_section(zem_file *handle, const char *name, uint32_t *size) {
  zem_section_record *section = zem_find_section(handle, name);
  if (section == nullptr) {
    zem_set_error(ZEM_ERR_NO_DEBUG_SECTION);
    return nullptr;
  }
  *size = zem_debug_section_size(section);
  return zem_read_whole_section(handle, section);
}

}  // namespace

// Inverting on entry and exit lets calls be chained: the result for one piece is the `crc`
// argument for the next. Start with 0; the bytes of `123456789` then give 0xCBF43926.
uint32_t zem_crc32_update(uint32_t crc, const uint8_t *data, size_t length) {
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

char *zem_read_debuglink(zem_file *handle, uint32_t *crc) {
  uint32_t size = 0;
  HeapPtr<uint8_t> contents(read_named_section(handle, ZEM_DEBUGLINK_SECTION, &size));
  if (contents == nullptr) return nullptr;
  const size_t name_length = strnlen(reinterpret_cast<char *>(contents.get()), size);
  // The checksum follows the name and its NUL at the next multiple of 4: a name of 10 characters
  // puts it at 12, so the section needs 16 bytes. A name without a NUL fills the section and fails
  // the check below.
  const uint64_t crc_offset = (name_length + 1 + 3) & ~uint64_t{3};
  if (crc_offset + 4 > size) return nullptr;
  *crc = handle->target->read_data_u32(contents.get() + crc_offset);
  // The section buffer itself becomes the returned name, ended by its NUL; the caller frees it.
  return reinterpret_cast<char *>(contents.release());
}

char *zem_read_debugaltlink(zem_file *handle, uint32_t *id_length, uint8_t **id) {
  uint32_t size = 0;
  HeapPtr<uint8_t> contents(read_named_section(handle, ZEM_DEBUGALTLINK_SECTION, &size));
  if (contents == nullptr) return nullptr;
  const size_t name_length = strnlen(reinterpret_cast<char *>(contents.get()), size);
  // At least one id byte must follow the NUL. With 25 bytes and a name of 4, the id is the last
  // 20.
  if (name_length + 1 >= size) return nullptr;
  *id_length = static_cast<uint32_t>(size - name_length - 1);
  *id = static_cast<uint8_t *>(malloc(*id_length));
  // The id is a second heap block that the caller frees along with the name. If it cannot be
  // allocated, the section buffer is released on return.
  if (*id == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  memcpy(*id, contents.get() + name_length + 1, *id_length);
  return reinterpret_cast<char *>(contents.release());
}

zem_build_id *zem_get_build_id(zem_file *handle) {
  // A parsed id is kept on the handle, so later calls return the same record without reading the
  // section again.
  if (handle->build_id != nullptr && handle->build_id->length != 0) return handle->build_id;
  zem_section_record *section = zem_find_section(handle, ZEM_BUILD_ID_SECTION);
  if (section == nullptr) {
    zem_set_error(ZEM_ERR_NO_DEBUG_SECTION);
    return nullptr;
  }
  const uint32_t size = zem_debug_section_size(section);
  // At least 36 bytes are required, so the three header words and the four name bytes read below
  // are present.
  if (size <= 35) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return nullptr;
  }
  HeapPtr<uint8_t> contents(zem_read_whole_section(handle, section));
  if (contents == nullptr) return nullptr;
  const uint8_t *p = contents.get();
  const zem_target_record *t = handle->target;
  const uint32_t name_size = t->read_header_u32(p);
  const uint32_t desc_size = t->read_header_u32(p + 4);
  const uint32_t type = t->read_header_u32(p + 8);
  // Computed in 64 bits so that a huge name size cannot wrap. With a name of 4 and an id of 20,
  // the id starts at 16 and the note needs 12 + 4 + 20 = 36 bytes.
  const uint64_t padded = (uint64_t{name_size} + 3) & ~uint64_t{3};
  const bool valid = name_size < 0xFFFFFFFDu && type == 3 && name_size == 4 &&
                     memcmp(p + 12, "VOK", 4) == 0 && desc_size != 0 &&
                     12 + padded + desc_size <= size;
  if (!valid) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return nullptr;
  }
  // The id bytes sit directly behind the record in one pool block, which belongs to the handle;
  // callers must not free it.
  auto *id = static_cast<zem_build_id *>(zem_pool_alloc(handle, sizeof(zem_build_id) + desc_size));
  if (id == nullptr) return nullptr;
  id->length = desc_size;
  memcpy(id->data, p + 12 + padded, desc_size);
  handle->build_id = id;
  return id;
}

char *zem_locate_debuglink_file(zem_file *handle, const char *debug_dir) {
  return search(handle, debug_dir, true, debuglink_name, debuglink_test);
}

char *zem_locate_debugaltlink_file(zem_file *handle, const char *debug_dir) {
  return search(handle, debug_dir, true, altlink_name, altlink_test);
}

// Directories are left out because the name already carries its own `.build-id/` path, whatever
// the location of the handle's file.
char *zem_locate_build_id_debug_file(zem_file *handle, const char *debug_dir) {
  return search(handle, debug_dir, false, build_id_name, build_id_test);
}

zem_section_record *zem_add_debuglink_section(zem_file *handle, const char *file_name) {
  if (handle == nullptr || file_name == nullptr ||
      zem_find_section(handle, ZEM_DEBUGLINK_SECTION) != nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return nullptr;
  }
  zem_section_record *section = zem_add_section_with_flags(
      handle, ZEM_DEBUGLINK_SECTION, ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY | ZEM_SEC_DEBUGGING);
  if (section == nullptr) return nullptr;
  const size_t base_length = strlen(path_basename(file_name));
  // Reserves the name, its NUL, padding to a multiple of 4 and the checksum: a base name of 10
  // characters takes 8 + 8 = 16 bytes. zem_fill_debuglink_section computes the same total, so both
  // calls need base names that give equal sizes.
  if (!zem_assign_section_size(handle, section, static_cast<uint32_t>((base_length & ~size_t{3}) + 8)))
    return nullptr;
  return section;
}

bool zem_fill_debuglink_section(zem_file *handle, zem_section_record *section,
                                const char *file_name) {
  if (handle == nullptr || section == nullptr || file_name == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  uint32_t crc;
  // The debug file must already exist in its final form, since its checksum is taken from the
  // contents now.
  if (!crc_of_file(file_name, &crc)) {
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    return false;
  }
  const char *base = path_basename(file_name);
  const size_t base_length = strlen(base);
  // The same offset that zem_read_debuglink derives: 12 for a name of 10 characters, 16 for one of
  // 12, where the NUL needs a fresh group of four.
  const size_t crc_offset = (base_length & ~size_t{3}) + 4;
  // Zero-filling supplies the NUL and the padding, so only the name and the checksum are copied
  // in.
  std::string contents(crc_offset + 4, '\0');
  memcpy(contents.data(), base, base_length);
  // Stored through the target's data order, the one zem_read_debuglink reads it back with.
  handle->target->write_data_32(crc, contents.data() + crc_offset);
  return zem_write_section_contents(handle, section, contents.data(), 0, contents.size());
}
