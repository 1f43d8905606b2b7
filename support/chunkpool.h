// The chunk pool: many small blocks carved from fixed-size chunks, large
// blocks in chunks of their own, all released together or back to a block.
// Blocks are aligned to 8 bytes; no block carries a header.
#pragma once

#include <cstddef>

struct chunkpool_chunk;

struct chunkpool {
  char *cursor;                // next free byte of the current small chunk
  std::size_t room;            // bytes left in the current small chunk
  chunkpool_chunk *chunk_list;  // the newest chunk; chunks are chained newest first
};

// Size of a small chunk, header included.
inline constexpr std::size_t CHUNKPOOL_SMALL_CHUNK = 4064;
// Requests of this many bytes or more that do not fit get a chunk of their own.
inline constexpr std::size_t CHUNKPOOL_LARGE_BLOCK = 512;

// Null when the host allocator fails.
chunkpool *chunkpool_new();
// A block of at least size bytes (0 counts as 8), or null when the size
// overflows or the host allocator fails.
void *chunkpool_get(chunkpool *pool, std::size_t size);
void chunkpool_destroy(chunkpool *pool);
// Releases the block and everything allocated after it; allocation continues
// at the block's address. A block the pool does not own aborts the process.
void chunkpool_release_to(chunkpool *pool, void *block);
// Frees a block that has a chunk of its own, and nothing else; false (and
// nothing freed) for any other block.
bool chunkpool_free_large(chunkpool *pool, void *block);
