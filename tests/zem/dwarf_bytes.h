// Helpers of the debug-reader tests: byte builders for debug sections in
// either byte order, and in-memory objects whose sections hold those bytes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/zem/zem_fixtures.h"
#include "zem/core/zem.h"
#include "zem/targets/target_list.h"

namespace dwarftest {

// Byte buffers are built by chained calls in one fixed byte order and then become section contents
// of an object that exists only in memory. The builder appends at the end, and a length unknown at
// first is written as a placeholder and patched later. A format record chosen by the same
// byte-order flag gives the object readers and writers that agree with the bytes. Library messages
// raised meanwhile go to a static list, which the capture object empties when it is built and
// leaves filled when it goes.
class Bytes {
 public:
  explicit Bytes(bool big = true) : big_(big) {}
  Bytes &u8(uint32_t v) {
    data_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Bytes &u16(uint32_t v) { return put(v, 2); }
  Bytes &u32(uint32_t v) { return put(v, 4); }
  Bytes &u64(uint64_t v) { return put(v, 8); }
  // Seven bits go out at a time, lowest first, with the top bit set while more follow. 300 becomes
  // 0xac 0x02, and 0 still gives one byte because the loop tests at its end.
  Bytes &uleb(uint64_t v) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      if (v != 0) b |= 0x80;
      data_.push_back(b);
    } while (v != 0);
    return *this;
  }
  Bytes &sleb(int64_t v) {
    bool more = true;
    while (more) {
      uint8_t b = v & 0x7f;
      v >>= 7;
      // Stopping needs the rest to be pure sign and bit 6 of this byte to show the same sign. 64
      // leaves v at 0 but has bit 6 set, so it takes two bytes, 0xc0 0x00, while -5 fits in 0x7b.
      more = !((v == 0 && (b & 0x40) == 0) || (v == -1 && (b & 0x40) != 0));
      if (more) b |= 0x80;
      data_.push_back(b);
    }
    return *this;
  }
  Bytes &str(const std::string &s) {
    data_.insert(data_.end(), s.begin(), s.end());
    data_.push_back(0);
    return *this;
  }
  Bytes &raw(const std::vector<uint8_t> &b) {
    data_.insert(data_.end(), b.begin(), b.end());
    return *this;
  }
  // Patches a 4-byte value at `at`.
  void set32(size_t at, uint32_t v) {
    // Bytes are overwritten in place and the buffer does not grow, so four bytes must already
    // exist from `at` on.
    for (int i = 0; i < 4; ++i)
      data_[at + i] = static_cast<uint8_t>(big_ ? v >> (24 - 8 * i) : v >> (8 * i));
  }
  size_t size() const { return data_.size(); }
  const std::vector<uint8_t> &data() const { return data_; }
  bool big() const { return big_; }

 private:
  // Writes the low n bytes of v: 0x1234 with n = 2 gives 12 34 in big order and 34 12 in little.
  // Higher bits are dropped.
  Bytes &put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
      data_.push_back(static_cast<uint8_t>(big_ ? v >> (8 * (n - 1 - i)) : v >> (8 * i)));
    return *this;
  }
  bool big_;
  std::vector<uint8_t> data_;
};

// A format record with the byte order wanted, for in-memory objects.
inline const zem_target_record *memory_target(bool big) {
  // The two records are static because handles keep using the pointer after the call; the same
  // byte order gives the same record each time.
  static zem_target_record records[2];
  static bool made = false;
  if (!made) {
    for (int i = 0; i < 2; ++i) {
      zem_target_record &r = records[i];
      // Fields not replaced below keep the values of the binary target.
      r = zem_binary_target;
      const bool b = i == 0;
      r.read_data_u16 = b ? zem_get_be16 : zem_get_le16;
      r.read_data_u32 = b ? zem_get_be32 : zem_get_le32;
      r.read_data_u64 = b ? zem_get_be64 : zem_get_le64;
      r.write_data_32 = b ? zem_put_be32 : zem_put_le32;
      r.write_data_16 = b ? zem_put_be16 : zem_put_le16;
      r.read_header_u32 = b ? zem_get_be32 : zem_get_le32;
    }
    made = true;
  }
  return &records[big ? 0 : 1];
}

// An object in memory: sections with given contents, closed at the end.
class MemoryObject {
 public:
  explicit MemoryObject(bool big = true, const char *name = "memory.o") {
    handle_ = zemtest::memory_output(memory_target(big));
    // Read like an input: section sizes before relaxation count.
    handle_->direction = ZEM_DIR_BOTH;
    // The handle's first name is heap memory, so it is released before a heap copy of the new one
    // replaces it.
    free(handle_->file_name);
    handle_->file_name = strdup(name);
  }
  ~MemoryObject() { zem_close_handle_unwritten(handle_); }
  MemoryObject(const MemoryObject &) = delete;
  MemoryObject &operator=(const MemoryObject &) = delete;

  zem_section_record *add(const char *name, const std::vector<uint8_t> &bytes,
                          uint32_t flags = ZEM_SEC_DEBUGGING) {
    zem_section_record *s = zem_add_section_with_flags(
        handle_, name, flags | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_IN_MEMORY);
    s->size = static_cast<uint32_t>(bytes.size());
    // The extra byte keeps the request above zero for an empty section; the copy below is skipped
    // then, since an empty vector may have a null data pointer.
    s->contents = static_cast<uint8_t *>(zem_pool_alloc(handle_, bytes.size() + 1));
    if (!bytes.empty()) memcpy(s->contents, bytes.data(), bytes.size());
    return s;
  }
  zem_section_record *add(const char *name, const Bytes &b, uint32_t flags = ZEM_SEC_DEBUGGING) {
    return add(name, b.data(), flags);
  }
  // A code section of `size` bytes at `address`.
  zem_section_record *code(const char *name, uint32_t size, uint32_t address = 0) {
    zem_section_record *s = add(name, std::vector<uint8_t>(size, 0), ZEM_SEC_ALLOC | ZEM_SEC_CODE);
    s->address = address;
    return s;
  }
  zem_file *handle() const { return handle_; }

 private:
  zem_file *handle_;
};

// Collects the library's messages while alive.
class MessageCapture {
 public:
  MessageCapture() {
    messages().clear();
    previous_ = zem_install_error_handler(&record);
  }
  ~MessageCapture() { zem_install_error_handler(previous_); }
  // The list is static because the handler is a plain function with no object to reach. Captures
  // alive at the same time would therefore share it.
  static std::vector<std::string> &messages() {
    static std::vector<std::string> list;
    return list;
  }
  std::string all() const {
    std::string joined;
    for (const std::string &m : messages()) joined += m + "\n";
    return joined;
  }

 private:
  static void record(const char *format, va_list args) {
    char text[1024];
    // Messages longer than 1023 characters are cut to fit the buffer.
    vsnprintf(text, sizeof text, format, args);
    messages().push_back(text);
  }
  zem_error_handler previous_;
};

}  // namespace dwarftest
