// File services of the host that the C library does not offer portably.
#include <fcntl.h>
#include <unistd.h>

#include "platform/host.h"

std::FILE *host_open_existing_for_writing(const char *path) {
  const int fd = open(path, O_WRONLY);
  if (fd == -1) return nullptr;
  std::FILE *stream = fdopen(fd, "wb");
  if (stream == nullptr) close(fd);
  return stream;
}

bool host_stream_is_write_only(std::FILE *stream) {
  const int flags = fcntl(fileno(stream), F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) == O_WRONLY;
}
