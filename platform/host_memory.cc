// Memory taken from the host in whole pages, bypassing the heap.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/host.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

bool wants_huge_pages(std::size_t bytes) { return bytes >= kHugePage / 2; }

// A huge page backs only a range that the mapping covers whole.
std::size_t mapped_length(std::size_t bytes) {
  return wants_huge_pages(bytes) ? (bytes + kHugePage - 1) & ~(kHugePage - 1) : bytes;
}

}  // namespace

void *host_map_faulted_pages(std::size_t bytes) {
  // No host maps half of the address range, and the rounding below must not wrap.
  if (bytes > SIZE_MAX / 2) return nullptr;
  // Ranges of half a huge page or more are rounded up to whole huge pages,
  // placed on their boundaries and asked to be backed by them: one fault
  // then fills 2 MB, and the users' accesses need fewer translation entries.
  const bool huge = wants_huge_pages(bytes);
  const std::size_t length = mapped_length(bytes);
  const std::size_t slack = huge ? kHugePage : 0;
  void *mapped = mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto *start = static_cast<char *>(mapped);
  if (huge) {
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t lead = ((at + kHugePage - 1) & ~(kHugePage - 1)) - at;
    if (lead != 0) munmap(start, lead);
    if (slack - lead != 0) munmap(start + lead + length, slack - lead);
    start += lead;
    madvise(start, length, MADV_HUGEPAGE);
  }
  // A write to each page rather than MAP_POPULATE: populating holds the
  // address-space lock for the whole range, which would stall other threads
  // growing the heap meanwhile, while single faults do not.
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto *bytes_of = reinterpret_cast<volatile char *>(start);
  for (std::size_t at = 0; at < bytes; at += page) bytes_of[at] = 0;
#ifdef __SANITIZE_ADDRESS__
  // The pages hold the program's own records, which point into the heap:
  // the leak checker follows those pointers as it does the heap's own.
  __lsan_register_root_region(start, bytes);
#endif
  return start;
}

void host_unmap_pages(void *start, std::size_t bytes) {
#ifdef __SANITIZE_ADDRESS__
  __lsan_unregister_root_region(start, bytes);
#endif
  munmap(start, mapped_length(bytes));
}

void host_heap_for_bulk_use(std::size_t step) {
  // The largest block the C library lets the heap serve itself.
  constexpr int kLargestHeapBlock = 32 << 20;
  mallopt(M_TOP_PAD, static_cast<int>(step));
  mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  mallopt(M_TRIM_THRESHOLD, 2 * kLargestHeapBlock);
}

void host_fault_in_heap_room(std::size_t most) {
  // How far the pages are in already. The first call only notes the end, as
  // the range below it need not all be heap.
  static std::atomic<std::uintptr_t> faulted_to{0};
  // The break, asked of the kernel itself: the C library's copy is the
  // allocating thread's to change.
  const auto end = static_cast<std::uintptr_t>(syscall(SYS_brk, 0));
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  host_huge_pages_for_heap_growth();
  // The heap hands out its room from the bottom up, so the room is faulted
  // in from where the last call stopped, not from the end: a step of the
  // heap is larger than what one call faults in. A heap that shrank starts
  // again from its end.
  std::uintptr_t from = faulted_to.load(std::memory_order_relaxed);
  if (from == 0 || from > end) {
    faulted_to.store(end, std::memory_order_relaxed);
    return;
  }
  from &= ~(page - 1);
  const std::uintptr_t to = end - from > most ? from + most : end;
  faulted_to.store(to, std::memory_order_relaxed);
  // Unlike touching them, populating writes nothing into the pages; a range
  // that the heap has meanwhile given back just fails.
  if (from < to) madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
}

void host_huge_pages_for_heap_growth() {
  // A fault costs a virtualised host far more per small page than per byte
  // of a huge page (measured here: about 10 us for 4 KB against 0.1 ms for
  // 2 MB), and the heap grows by several MB at a time. Every range the heap
  // has grown by since the last call is asked to be backed by huge pages;
  // pages already in stay as they are. The break is only read here,
  // from the C library's copy: a system call per allocation would cost more
  // than the faults it saves.
  static std::atomic<std::uintptr_t> advised_to{0};
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  void *brk_now = sbrk(0);
  if (brk_now == reinterpret_cast<void *>(-1)) return;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(brk_now) & ~(page - 1);
  if (advised_to.load(std::memory_order_relaxed) == end) return;
  // A heap that shrank starts the next range lower; one advised twice is no harm.
  const std::uintptr_t from = advised_to.exchange(end, std::memory_order_relaxed);
  if (from != 0 && from < end) madvise(reinterpret_cast<void *>(from), end - from, MADV_HUGEPAGE);
}

void host_huge_pages_for_thread_heap() {
  // The C library gives a thread other than the first a heap of its own: a
  // reservation of 64 MB (on 64-bit hosts) aligned to its size, which it
  // opens for use as it grows. Asking the whole reservation for huge pages
  // once covers all the growth to come. A block from the first thread's
  // heap (below the break) means this thread shares that one.
  if constexpr (sizeof(void *) != 8) return;
  constexpr std::uintptr_t kThreadHeap = std::uintptr_t{64} << 20;
  void *probe = std::malloc(64);
  if (probe == nullptr) return;
  const auto at = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  if (at < static_cast<std::uintptr_t>(syscall(SYS_brk, 0))) return;
  madvise(reinterpret_cast<void *>(at & ~(kThreadHeap - 1)), kThreadHeap, MADV_HUGEPAGE);
  // Such a heap opens its reservation only a few pages past what it serves,
  // so the fault at its frontier never finds a whole huge page open and
  // takes a small one: the advice above would cover next to nothing.
  // Serving one block of this size opens that much at once (nothing is
  // faulted in yet); freed, the block stays in the heap as its room, which
  // is not given back below the trim threshold. The pointer is volatile so
  // that the pair is not elided.
  constexpr std::size_t kOpenedRoom = std::size_t{24} << 20;
  void *volatile room = std::malloc(kOpenedRoom);
  std::free(room);
}

void host_release_free_heap() { malloc_trim(0); }

// The C++ allocations go through the heap as before; only the growth they
// cause is advised, as for every other allocation of the program. Not under
// AddressSanitizer, whose own heap replaces this one and which checks that
// what new gave is given back to delete.
#ifndef __SANITIZE_ADDRESS__
void *operator new(std::size_t size) {
  for (;;) {
    if (void *block = std::malloc(size != 0 ? size : 1)) {
      host_huge_pages_for_heap_growth();
      return block;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }
#endif
