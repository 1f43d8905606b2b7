// The object stack: objects grow at the top of a chunk, move to a larger
// chunk when they do not fit, and are freed back to any earlier object.
#pragma once

#include <cstddef>
#include <cstdint>

using ostack_chunk_get_fn = void *(*)(std::size_t size);
using ostack_chunk_put_fn = void (*)(void *block);
using ostack_chunk_get_arg_fn = void *(*)(void *arg, std::size_t size);
using ostack_chunk_put_arg_fn = void (*)(void *arg, void *block);

struct ostack_chunk;

// Bits of ostack::state_bits.
enum : unsigned {
  OSTACK_CB_TAKES_ARG = 1u << 0,  // the chunk functions take chunk_cb_ctx first
  OSTACK_MAY_HOLD_EMPTY = 1u << 1,  // the current chunk may hold an empty object
  OSTACK_ALLOC_FAILED = 1u << 2,
};

struct ostack {
  std::size_t pref_chunk_bytes;  // preferred chunk size
  ostack_chunk *cur_chunk;
  char *obj_start;  // start of the object being grown (== obj_end between objects)
  char *obj_end;    // next free byte
  char *cur_chunk_end;
  std::uintptr_t scratch;  // for callers' inline operations
  std::size_t align_mask;  // alignment - 1
  void (*chunk_get_cb)();  // ostack_chunk_get_fn or, with OSTACK_CB_TAKES_ARG, ostack_chunk_get_arg_fn
  void (*chunk_put_cb)();  // ostack_chunk_put_fn or ostack_chunk_put_arg_fn, likewise
  void *chunk_cb_ctx;
  unsigned state_bits;
};

// Called when a chunk cannot be had; must not return. The default prints
// "memory exhausted" and exits with status 1 without running the exit list.
extern void (*ostack_failure_handler)();
[[noreturn]] void ostack_alloc_failed_default();

// A chunk size of 0 selects 4064, an alignment of 0 selects 8 (a power of two).
int ostack_init(ostack *stack, std::size_t chunk_size, std::size_t alignment, ostack_chunk_get_fn get,
                ostack_chunk_put_fn put);
int ostack_init_with_arg(ostack *stack, std::size_t chunk_size, std::size_t alignment,
                         ostack_chunk_get_arg_fn get, ostack_chunk_put_arg_fn put, void *arg);

// A finished object of size bytes at the top of the stack; never null.
void *ostack_alloc(ostack *stack, std::size_t size);
// Moves the growing object into a new chunk with room for extra more bytes.
void ostack_grow_chunk(ostack *stack, std::size_t extra);
// Frees the object and everything allocated after it; null frees every chunk.
// An object outside the stack aborts the process.
void ostack_release(ostack *stack, void *object);
// 1 when the address lies in one of the stack's chunks.
int ostack_owns(const ostack *stack, const void *address);
// The sum of the sizes of all chunks.
std::size_t ostack_bytes_used(const ostack *stack);
