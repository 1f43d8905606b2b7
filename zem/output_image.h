// The bytes of an output file while it is written: the linker writes each
// input section's piece at its place in the output, tens of thousands of
// small writes at scattered positions, so they are gathered in memory and
// reach the file in a few large writes when the file is flushed or closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

class zem_output_image {
 public:
  // Copies `count` bytes to `offset`, growing the image; bytes never written
  // read as zero. False when memory runs out.
  bool write(uint64_t offset, const void *data, uint64_t count);
  // Copies up to `count` bytes from `offset`; the bytes copied (fewer at the
  // end of the image).
  uint64_t read(uint64_t offset, void *buffer, uint64_t count) const;
  uint64_t size() const { return size_; }

  // Fills the image with the first `size` bytes of a file; false (errno set)
  // when they cannot be read.
  bool load(std::FILE *stream, uint64_t size);
  // Writes the changed image to the file from its start; false (errno set)
  // on failure.
  bool store(std::FILE *stream);

 private:
  static constexpr uint64_t kChunk = uint64_t{1} << 20;
  struct FreeChunk {
    void operator()(uint8_t *chunk) const;
  };
  std::vector<std::unique_ptr<uint8_t, FreeChunk>> chunks_;
  uint64_t size_ = 0;
  bool changed_ = false;
};
