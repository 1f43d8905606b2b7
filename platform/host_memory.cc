// Memory taken from the host in whole pages, bypassing the heap.
#include <sys/mman.h>
#include <unistd.h>

#include "platform/host.h"

void *host_map_faulted_pages(std::size_t bytes) {
  void *start = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return nullptr;
  // A write to each page rather than MAP_POPULATE: populating holds the
  // address-space lock for the whole range, which would stall other threads
  // growing the heap meanwhile, while single faults do not.
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto *bytes_of = static_cast<volatile char *>(start);
  for (std::size_t at = 0; at < bytes; at += page) bytes_of[at] = 0;
  return start;
}

void host_unmap_pages(void *start, std::size_t bytes) { munmap(start, bytes); }
