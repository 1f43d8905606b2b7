// File services of the host that the C library does not offer portably.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/host.h"
#include "platform/host_bus_errors.h"

int64_t host_descriptor_read_at(int descriptor, void *buffer, int64_t count, uint64_t offset) {
  // A regular file reads short only at its end.
  for (;;) {
    const ssize_t got = pread(descriptor, buffer, static_cast<size_t>(count), static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool host_descriptor_read_exactly(int descriptor, void *buffer, uint64_t count, uint64_t offset) {
  return host_descriptor_read_at(descriptor, buffer, static_cast<int64_t>(count), offset) ==
         static_cast<int64_t>(count);
}

int64_t host_read_at(std::FILE *stream, void *buffer, int64_t count, uint64_t offset) {
  return host_descriptor_read_at(fileno(stream), buffer, count, offset);
}

int64_t host_write_at(std::FILE *stream, const void *data, int64_t count, uint64_t offset) {
  return host_descriptor_write_at(fileno(stream), data, count, offset);
}

int host_duplicate_descriptor(std::FILE *stream) { return fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0); }

int host_open_descriptor_for_reading(const char *name) {
  return open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int host_open_regular_file_for_reading(const char *name) {
  struct stat status;
  if (stat(name, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return host_open_descriptor_for_reading(name);
}

void host_close_descriptor(int descriptor) { close(descriptor); }

host_file_identity host_identity_of(const struct stat &status) {
  return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
          static_cast<int64_t>(status.st_size), static_cast<int64_t>(status.st_mtim.tv_sec),
          static_cast<int64_t>(status.st_mtim.tv_nsec)};
}

std::optional<host_file_identity> host_regular_file_identity(int descriptor) {
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return host_identity_of(status);
}

int64_t host_descriptor_write_at(int fd, const void *data, int64_t count, uint64_t offset) {
  int64_t total = 0;
  while (total < count) {
    const ssize_t put = pwrite(fd, static_cast<const char *>(data) + total,
                               static_cast<size_t>(count - total), static_cast<off_t>(offset + total));
    if (put < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (put == 0) {
      errno = ENOSPC;
      return -1;
    }
    total += put;
  }
  return total;
}

uint64_t host_open_file_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

void host_presize_file_table(uint64_t count) {
  rlimit limit;
  if (count == 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && count > limit.rlim_cur) count = limit.rlim_cur;
  // The table grows to hold the highest descriptor in use and never
  // shrinks. F_DUPFD takes a free descriptor at or above the one asked
  // for, so nothing open there is replaced.
  const int copy = fcntl(STDIN_FILENO, F_DUPFD, static_cast<int>(count - 1));
  if (copy >= 0) close(copy);
}

const void *host_map_file_view(int descriptor, uint64_t size, bool prepared) {
  if (size == 0 || size > SIZE_MAX) return nullptr;
  void *start = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, descriptor, 0);
  if (start == MAP_FAILED) return nullptr;
  if (prepared) host_prepare_file_view(start, 0, size);
  return start;
}

void host_unmap_file_view(const void *start, uint64_t size) {
  if (start != nullptr) munmap(const_cast<void *>(start), static_cast<size_t>(size));
}

bool host_prepare_file_view(const void *start, uint64_t offset, uint64_t count) {
  // A byte of each page is read. Asking the kernel to map the pages
  // (MADV_POPULATE_READ, MAP_POPULATE) is not enough on a virtualised host:
  // there the first access to each page of a new mapping still costs
  // microseconds after its entry is made (measured: 2.2 us a page mapped
  // ahead, 2.6 us a page not, 0.03 us a page touched before, by any thread).
  // The file may have shrunk since it was mapped: the reads are guarded.
  return host_read_pages_guarded(start, offset, offset + count);
}
