/*
 * Stacks objects one after another in a linked list of chunks, newest first, obtained and given
 * back through the caller's two functions. An init call has to come first, since it records those
 * functions and gets the first chunk. ostack_alloc then carves from the newest chunk and turns to
 * ostack_grow_chunk when room is short, while ostack_release drops chunks until it reaches the one
 * holding the given object. The object being built lies between obj_start and obj_end, and
 * cur_chunk_end bounds its room.
 */
#include "support/ostack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct ostack_chunk {
  char *end;  // end of this chunk
  ostack_chunk *prev;
};

namespace {

constexpr std::size_t kDefaultChunk = 4064;
constexpr std::size_t kDefaultAlign = 8;

char *chunk_start(ostack_chunk *chunk) { return reinterpret_cast<char *>(chunk); }

// Rounds up by adding the mask and clearing the low bits: with mask 7, 0x1015 becomes 0x1018.
// Padding that would pass the limit is cut to it, which keeps obj_end inside the chunk.
char *align_up(const ostack *stack, char *address, char *limit) {
  auto value = reinterpret_cast<std::uintptr_t>(address);
  auto aligned = (value + stack->align_mask) & ~static_cast<std::uintptr_t>(stack->align_mask);
  char *result = address + (aligned - value);
  return result > limit ? limit : result;
}

// The first aligned address after a chunk's header.
char *first_object(const ostack *stack, ostack_chunk *chunk) {
  return align_up(stack, chunk_start(chunk) + sizeof(ostack_chunk), chunk->end);
}

ostack_chunk *get_chunk(ostack *stack, std::size_t size) {
  // The stored pointer has lost its real type, so the flag picks which one to cast back to; a call
  // through the wrong type is undefined. The init functions must therefore set the flag before
  // start runs.
  void *block = (stack->state_bits & OSTACK_CB_TAKES_ARG)
                    ? reinterpret_cast<ostack_chunk_get_arg_fn>(stack->chunk_get_cb)(stack->chunk_cb_ctx, size)
                    : reinterpret_cast<ostack_chunk_get_fn>(stack->chunk_get_cb)(size);
  if (block == nullptr) {
    stack->state_bits |= OSTACK_ALLOC_FAILED;
    ostack_failure_handler();
    std::abort();  // a handler that returns leaves nothing sound to do
  }
  return static_cast<ostack_chunk *>(block);
}

void put_chunk(ostack *stack, ostack_chunk *chunk) {
  if (stack->state_bits & OSTACK_CB_TAKES_ARG)
    reinterpret_cast<ostack_chunk_put_arg_fn>(stack->chunk_put_cb)(stack->chunk_cb_ctx, chunk);
  else
    reinterpret_cast<ostack_chunk_put_fn>(stack->chunk_put_cb)(chunk);
}

// The chunk's own address is excluded, being its header, while the end is included because an
// empty object may sit there.
bool lies_in(const ostack_chunk *chunk, const void *address) {
  auto a = reinterpret_cast<std::uintptr_t>(address);
  return a > reinterpret_cast<std::uintptr_t>(chunk) && a <= reinterpret_cast<std::uintptr_t>(chunk->end);
}

void start(ostack *stack, std::size_t chunk_size, std::size_t alignment) {
  if (chunk_size == 0) chunk_size = kDefaultChunk;
  if (alignment == 0) alignment = kDefaultAlign;
  stack->pref_chunk_bytes = chunk_size;
  stack->align_mask = alignment - 1;
  ostack_chunk *chunk = get_chunk(stack, chunk_size);
  chunk->end = chunk_start(chunk) + chunk_size;
  chunk->prev = nullptr;
  stack->cur_chunk = chunk;
  stack->obj_start = stack->obj_end = first_object(stack, chunk);
  stack->cur_chunk_end = chunk->end;
  stack->state_bits &= ~(OSTACK_MAY_HOLD_EMPTY | OSTACK_ALLOC_FAILED);
}

}  // namespace

void ostack_alloc_failed_default() {
  std::fprintf(stderr, "%s\n", "memory exhausted");
  std::exit(1);
}

void (*ostack_failure_handler)() = ostack_alloc_failed_default;

int ostack_init(ostack *stack, std::size_t chunk_size, std::size_t alignment, ostack_chunk_get_fn get,
                ostack_chunk_put_fn put) {
  stack->chunk_get_cb = reinterpret_cast<void (*)()>(get);
  stack->chunk_put_cb = reinterpret_cast<void (*)()>(put);
  stack->chunk_cb_ctx = nullptr;
  stack->state_bits = 0;
  start(stack, chunk_size, alignment);
  return 1;
}

int ostack_init_with_arg(ostack *stack, std::size_t chunk_size, std::size_t alignment,
                         ostack_chunk_get_arg_fn get, ostack_chunk_put_arg_fn put, void *arg) {
  stack->chunk_get_cb = reinterpret_cast<void (*)()>(get);
  stack->chunk_put_cb = reinterpret_cast<void (*)()>(put);
  stack->chunk_cb_ctx = arg;
  stack->state_bits = OSTACK_CB_TAKES_ARG;
  start(stack, chunk_size, alignment);
  return 1;
}

void *ostack_alloc(ostack *stack, std::size_t size) {
  if (static_cast<std::size_t>(stack->cur_chunk_end - stack->obj_end) < size) ostack_grow_chunk(stack, size);
  // Read only after a possible move to a new chunk. Bytes already grown into the open object count
  // as part of the result.
  char *object = stack->obj_start;
  stack->obj_end += size;
  if (size == 0) stack->state_bits |= OSTACK_MAY_HOLD_EMPTY;
  stack->obj_end = align_up(stack, stack->obj_end, stack->cur_chunk_end);
  stack->obj_start = stack->obj_end;
  return object;
}

void ostack_grow_chunk(ostack *stack, std::size_t extra) {
  std::size_t object_size = static_cast<std::size_t>(stack->obj_end - stack->obj_start);
  std::size_t sum1 = object_size + extra;
  std::size_t sum2 = sum1 + stack->align_mask;
  // Unsigned sums wrap, so a total smaller than one of its parts means the size cannot be
  // represented.
  if (sum1 < object_size || sum2 < sum1) {
    stack->state_bits |= OSTACK_ALLOC_FAILED;
    ostack_failure_handler();
    std::abort();
  }
  // With 10 bytes held, 5000 wanted and mask 7 this gives 5017 + 1 + 100 = 5118. The slack also
  // has to make room for the chunk header.
  std::size_t new_size = sum2 + object_size / 8 + 100;
  if (new_size < sum2) new_size = sum2;
  if (new_size < stack->pref_chunk_bytes) new_size = stack->pref_chunk_bytes;

  ostack_chunk *old_chunk = stack->cur_chunk;
  ostack_chunk *chunk = get_chunk(stack, new_size);
  chunk->end = chunk_start(chunk) + new_size;
  chunk->prev = old_chunk;
  stack->cur_chunk = chunk;
  stack->cur_chunk_end = chunk->end;
  char *copy = first_object(stack, chunk);
  if (object_size != 0) std::memcpy(copy, stack->obj_start, object_size);

  // An old chunk that held nothing but the moved object is of no further use.
  if (!(stack->state_bits & OSTACK_MAY_HOLD_EMPTY) && stack->obj_start == first_object(stack, old_chunk)) {
    // The old chunk may go only now that the copy has been read from it. An empty object at its
    // start would share obj_start's address, hence the flag test above; after a full release that
    // test also stops a null old chunk from being dereferenced.
    chunk->prev = old_chunk->prev;
    put_chunk(stack, old_chunk);
  }
  stack->obj_start = copy;
  stack->obj_end = copy + object_size;
  stack->state_bits &= ~OSTACK_MAY_HOLD_EMPTY;
}

void ostack_release(ostack *stack, void *object) {
  ostack_chunk *chunk = stack->cur_chunk;
  while (chunk != nullptr && (object == nullptr || !lies_in(chunk, object))) {
    ostack_chunk *prev = chunk->prev;
    put_chunk(stack, chunk);
    chunk = prev;
    // The flag was cleared when a newer chunk took over, so what it said about the older chunk is
    // lost; assume an empty object is there.
    stack->state_bits |= OSTACK_MAY_HOLD_EMPTY;
  }
  if (chunk == nullptr) {
    if (object != nullptr) std::abort();
    stack->cur_chunk = nullptr;
    stack->obj_start = stack->obj_end = stack->cur_chunk_end = nullptr;
    return;
  }
  stack->cur_chunk = chunk;
  stack->cur_chunk_end = chunk->end;
  stack->obj_start = stack->obj_end = static_cast<char *>(object);
}

int ostack_owns(const ostack *stack, const void *address) {
  for (const ostack_chunk *chunk = stack->cur_chunk; chunk != nullptr; chunk = chunk->prev)
    if (lies_in(chunk, address)) return 1;
  return 0;
}

std::size_t ostack_bytes_used(const ostack *stack) {
  std::size_t total = 0;
  // Headers and unused room are counted too.
  for (const ostack_chunk *chunk = stack->cur_chunk; chunk != nullptr; chunk = chunk->prev)
    total += static_cast<std::size_t>(chunk->end - reinterpret_cast<const char *>(chunk));
  return total;
}
