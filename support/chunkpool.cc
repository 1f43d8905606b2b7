#include "support/chunkpool.h"

#include <cstdint>
#include <cstdlib>

#include "platform/host.h"
#include "support/chunk_reserve.h"

// Every chunk begins with this header. A small chunk has a null marker; a
// large chunk holds one block and remembers the pool's cursor at the time it
// was made, which tells which blocks of the small chunks are older than it.
struct chunkpool_chunk {
  chunkpool_chunk *next;
  char *marker;
};

namespace {

constexpr std::size_t kAlign = 8;
constexpr std::size_t kHeader = (sizeof(chunkpool_chunk) + kAlign - 1) & ~(kAlign - 1);
static_assert(kHeader % kAlign == 0);

char *chunk_start(chunkpool_chunk *chunk) { return reinterpret_cast<char *>(chunk); }
char *chunk_space(chunkpool_chunk *chunk) { return chunk_start(chunk) + kHeader; }
char *small_chunk_end(chunkpool_chunk *chunk) { return chunk_start(chunk) + CHUNKPOOL_SMALL_CHUNK; }
bool is_small(const chunkpool_chunk *chunk) { return chunk->marker == nullptr; }

// Small chunks of every pool come from one reserve, which keeps the pages
// of the next ones faulted in ahead and hands freed ones out again. The
// threads that fill pools allocate from the heap as well, so the heap is set
// for that use and its room is faulted in at the same pace. Never
// destroyed: pools may outlive any static object.
chunk_reserve &small_chunks() {
  constexpr std::size_t kChunksPerRegion = 512;  // 2 MB
  // The heap grows in steps of this size. The first huge page of each step
  // is touched before the step can be advised, so it is backed by small
  // pages: larger steps leave fewer of those but more memory resident at
  // the top of the heap (measured: 16 MB faults a quarter less than 8 MB
  // and ends a large link 1-2 MB larger).
  constexpr std::size_t kHeapStep = std::size_t{8} << 20;
  constexpr std::size_t kHeapRoom = std::size_t{2} << 20;  // one huge page
  static chunk_reserve *reserve = [] {
    host_heap_for_bulk_use(kHeapStep);
    return new chunk_reserve(CHUNKPOOL_SMALL_CHUNK, kChunksPerRegion, work_pool::shared(),
                             [] { host_fault_in_heap_room(kHeapRoom); });
  }();
  return *reserve;
}

chunkpool_chunk *new_small_chunk(chunkpool_chunk *next) {
  auto *chunk = static_cast<chunkpool_chunk *>(small_chunks().take());
  if (chunk != nullptr) *chunk = {next, nullptr};
  return chunk;
}

chunkpool_chunk *new_large_chunk(std::size_t size, chunkpool_chunk *next, char *marker) {
  auto *chunk = static_cast<chunkpool_chunk *>(std::malloc(size));
  if (chunk != nullptr) *chunk = {next, marker};
  return chunk;
}

void free_chunk(chunkpool_chunk *chunk) {
  if (is_small(chunk))
    small_chunks().give_back(chunk);
  else
    std::free(chunk);
}

// Frees the chunks from first up to (not including) stop.
void free_chunks(chunkpool_chunk *first, chunkpool_chunk *stop) {
  while (first != stop) {
    chunkpool_chunk *next = first->next;
    free_chunk(first);
    first = next;
  }
}

void make_current(chunkpool *pool, chunkpool_chunk *small, char *cursor) {
  pool->cursor = cursor;
  pool->room = static_cast<std::size_t>(small_chunk_end(small) - cursor);
}

}  // namespace

chunkpool *chunkpool_new() {
  auto *pool = static_cast<chunkpool *>(std::malloc(sizeof(chunkpool)));
  if (pool == nullptr) return nullptr;
  chunkpool_chunk *first = new_small_chunk(nullptr);
  if (first == nullptr) {
    std::free(pool);
    return nullptr;
  }
  pool->chunk_list = first;
  make_current(pool, first, chunk_space(first));
  return pool;
}

void *chunkpool_get(chunkpool *pool, std::size_t size) {
  if (size > SIZE_MAX - kHeader - (kAlign - 1)) return nullptr;
  size = size == 0 ? kAlign : (size + kAlign - 1) & ~(kAlign - 1);

  if (size > pool->room) {
    if (size >= CHUNKPOOL_LARGE_BLOCK) {
      chunkpool_chunk *large = new_large_chunk(size + kHeader, pool->chunk_list, pool->cursor);
      if (large == nullptr) return nullptr;
      pool->chunk_list = large;
      return chunk_space(large);
    }
    chunkpool_chunk *small = new_small_chunk(pool->chunk_list);
    if (small == nullptr) return nullptr;
    pool->chunk_list = small;
    make_current(pool, small, chunk_space(small));
  }
  char *block = pool->cursor;
  pool->cursor += size;
  pool->room -= size;
  return block;
}

void chunkpool_destroy(chunkpool *pool) {
  free_chunks(pool->chunk_list, nullptr);
  std::free(pool);
}

bool chunkpool_free_large(chunkpool *pool, void *block) {
  for (chunkpool_chunk **link = &pool->chunk_list; *link != nullptr; link = &(*link)->next) {
    chunkpool_chunk *chunk = *link;
    if (is_small(chunk) || chunk_space(chunk) != block) continue;
    *link = chunk->next;
    std::free(chunk);
    return true;
  }
  return false;
}

void chunkpool_release_to(chunkpool *pool, void *block) {
  char *at = static_cast<char *>(block);
  auto inside = [at](chunkpool_chunk *chunk) {
    auto address = reinterpret_cast<std::uintptr_t>(at);
    if (!is_small(chunk)) return at == chunk_space(chunk);
    return address > reinterpret_cast<std::uintptr_t>(chunk_start(chunk)) &&
           address < reinterpret_cast<std::uintptr_t>(small_chunk_end(chunk));
  };

  chunkpool_chunk *holder = pool->chunk_list;
  chunkpool_chunk *last_small_passed = nullptr;
  while (holder != nullptr && !inside(holder)) {
    if (is_small(holder)) last_small_passed = holder;
    holder = holder->next;
  }
  if (holder == nullptr) std::abort();

  if (!is_small(holder)) {
    // Everything from the large block on goes; the cursor returns to where
    // the small chunk stood when the large block was made.
    char *cursor = holder->marker;
    chunkpool_chunk *older = holder->next;
    free_chunks(pool->chunk_list, older);
    pool->chunk_list = older;
    chunkpool_chunk *small = older;
    while (!is_small(small)) small = small->next;
    make_current(pool, small, cursor);
    return;
  }

  // Every chunk up to the last small chunk passed is newer than the block.
  // The large chunks made while the holder was current are newer only when
  // their marker lies beyond the block.
  chunkpool_chunk *between = pool->chunk_list;
  if (last_small_passed != nullptr) {
    between = last_small_passed->next;
    free_chunks(pool->chunk_list, between);
  }
  chunkpool_chunk **link = &pool->chunk_list;
  while (between != holder) {
    chunkpool_chunk *next = between->next;
    if (between->marker > at) {
      free_chunk(between);
    } else {
      *link = between;
      link = &between->next;
    }
    between = next;
  }
  *link = holder;
  make_current(pool, holder, at);
}
