// Memory services of the host: large pages for the heap.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/host.h"

namespace {

constexpr std::uintptr_t kPage = 4096;
// The heap grows by at least this much at a time, so that it grows seldom
// and each new stretch spans many large pages. A stretch costs address
// space only until it is used.
constexpr int kGrowthStep = 64 << 20;

bool large_pages_wanted = false;
// The end of the heap as last advised, page-aligned.
std::uintptr_t advised_end = 0;

std::uintptr_t heap_end() { return reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~(kPage - 1); }

}  // namespace

void host_heap_use_large_pages() {
  large_pages_wanted = true;
  mallopt(M_TOP_PAD, kGrowthStep);
  advised_end = heap_end();
}

void host_heap_note_growth() {
  // The heap's growth is advised before most of it is touched: a stretch
  // whose pages were already faulted in singly stays in small pages.
  if (!large_pages_wanted) return;
  const std::uintptr_t end = heap_end();
  if (end <= advised_end) return;
  madvise(reinterpret_cast<void *>(advised_end), end - advised_end, MADV_HUGEPAGE);
  advised_end = end;
}
