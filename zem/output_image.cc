/*
 * Keeps a file's bytes in memory as a table of 1 MiB chunks, allocated when first written, so that
 * scattered writes cost only a copy. Writing and reading split a range at chunk boundaries, and a
 * null chunk stands for zeros. Loading goes through the same write path and then marks the image
 * unchanged; storing does nothing unless a write has happened since the last load or store.
 */
#include "zem/output_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host.h"

// Chunks come from `calloc` and the loading buffer from `malloc`, so both must go back through
// `free`.
void zem_output_image::FreeChunk::operator()(uint8_t *chunk) const { std::free(chunk); }

bool zem_output_image::write(uint64_t offset, const void *data, uint64_t count) {
  if (count == 0) return true;
  const uint64_t end = offset + count;
  if (end < offset) {
    errno = ENOMEM;
    return false;
  }
  // Rounds up to whole chunks. Ten bytes at 1048570 end at 1048580 and need two chunks: the loop
  // puts 6 bytes at the end of the first and 4 at the start of the second.
  const uint64_t needed = (end + kChunk - 1) / kChunk;
  if (needed > chunks_.max_size()) {
    errno = ENOMEM;
    return false;
  }
  if (chunks_.size() < needed) chunks_.resize(needed);
  const auto *from = static_cast<const uint8_t *>(data);
  for (uint64_t at = offset; at < end;) {
    auto &chunk = chunks_[at / kChunk];
    if (chunk == nullptr) {
      // Zeroed on demand: a large chunk comes from the host as fresh pages.
      chunk.reset(static_cast<uint8_t *>(std::calloc(1, kChunk)));
      if (chunk == nullptr) {
        errno = ENOMEM;
        return false;
      }
    }
    const uint64_t within = at % kChunk;
    const uint64_t piece = std::min(kChunk - within, end - at);
    std::memcpy(chunk.get() + within, from + (at - offset), piece);
    at += piece;
  }
  // The size grows only after all pieces are copied; a write inside the image leaves it alone.
  if (end > size_) size_ = end;
  changed_ = true;
  return true;
}

uint64_t zem_output_image::read(uint64_t offset, void *buffer, uint64_t count) const {
  if (offset >= size_) return 0;
  const uint64_t end = std::min(size_, offset + count);
  auto *to = static_cast<uint8_t *>(buffer);
  for (uint64_t at = offset; at < end;) {
    const uint64_t within = at % kChunk;
    const uint64_t piece = std::min(kChunk - within, end - at);
    const auto &chunk = chunks_[at / kChunk];
    if (chunk == nullptr)
      std::memset(to + (at - offset), 0, piece);
    else
      std::memcpy(to + (at - offset), chunk.get() + within, piece);
    at += piece;
  }
  return end - offset;
}

bool zem_output_image::load(std::FILE *stream, uint64_t size) {
  chunks_.clear();
  size_ = 0;
  std::unique_ptr<uint8_t, FreeChunk> piece(static_cast<uint8_t *>(std::malloc(kChunk)));
  if (piece == nullptr) {
    errno = ENOMEM;
    return false;
  }
  for (uint64_t at = 0; at < size;) {
    const uint64_t want = std::min(kChunk, size - at);
    const int64_t got = host_read_at(stream, piece.get(), static_cast<int64_t>(want), at);
    if (got < 0) return false;
    // A file shorter than `size` is no error: the image just ends where the data did.
    if (got == 0) break;
    if (!write(at, piece.get(), static_cast<uint64_t>(got))) return false;
    at += static_cast<uint64_t>(got);
  }
  // Each `write` above set the flag, yet the image now equals what was read.
  changed_ = false;
  return true;
}

bool zem_output_image::store(std::FILE *stream) {
  if (!changed_) return true;
  static const uint8_t zeros[4096] = {};
  for (uint64_t index = 0; index * kChunk < size_; ++index) {
    const uint64_t at = index * kChunk;
    const uint64_t length = std::min(kChunk, size_ - at);
    const auto &chunk = chunks_[index];
    if (chunk != nullptr) {
      if (host_write_at(stream, chunk.get(), static_cast<int64_t>(length), at) != static_cast<int64_t>(length))
        return false;
      continue;
    }
    // A chunk never written: only its last byte is needed to give the file
    // its length; the hole reads as zeros.
    if (at + length == size_ && host_write_at(stream, zeros, 1, size_ - 1) != 1) return false;
  }
  // Cleared only after every chunk is out, so a store that failed is done again in full by the
  // next call.
  changed_ = false;
  return true;
}
