// The host layer: the few operating-system services that the rest of the
// program needs, in the form this host offers them. Everything that depends
// on the host (path syntax, the processor clock, dynamic loading, random
// identifiers) is reached through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

struct stat;

// The current directory, or nothing when the host cannot tell.
std::optional<std::string> host_current_dir();

// The absolute form of a path: a relative path is joined to the current
// directory, then "." components and empty components are dropped and each
// ".." removes the component before it. Symbolic links are not resolved.
// Nothing when the current directory is needed and cannot be had.
std::optional<std::string> host_full_path(std::string_view path);

// Joins a directory and a name with the host's separator, adding one only
// when the directory does not already end with it.
std::string host_path_join(std::string_view dir, std::string_view name);

// The separator of directories in a path, and of elements of the search path.
inline constexpr char host_dir_separator = '/';
inline constexpr char host_path_list_separator = ':';

// Lower-cases the ASCII letters of a buffer in place. For names that are only
// compared, never for names that are then opened.
void host_lower_ascii(char *text, std::size_t length);

// Looks a program name up in the directories of the PATH environment variable
// (an empty element means the current directory). The first candidate that
// exists and is a regular file is returned; nothing when PATH is unset or no
// candidate fits.
std::optional<std::string> host_search_path(std::string_view program);

// Calls `last_words` when the process is about to die of a fault (a bad
// memory access, an abort, an illegal instruction or arithmetic trap), then
// lets the fault end the process as it would have. `last_words` must only
// use calls that are safe in a signal handler. Faults that a memory
// sanitizer reports itself are left to it.
void host_on_fatal_fault(void (*last_words)());

// Processor time used by the process so far, in microseconds.
std::uint64_t host_cpu_time_usec();

// How many processors the calling thread may run on at once: those of its
// affinity mask, fewer where a control group's quota allows less processor
// time than that. At least 1.
unsigned host_usable_processors();

// Dynamic loading of shared libraries (linker plugins).
void *host_dl_open(const char *path);
void *host_dl_symbol(void *library, const char *name);
int host_dl_close(void *library);  // 0 on success
// Text of the last dynamic-loading failure (never null).
const char *host_dl_error();

// Sixteen random bytes forming a version-4 (random) UUID. False when the
// host's random source fails.
bool host_uuid_bytes(std::uint8_t out[16]);

// The name of the device that discards what is written to it.
inline constexpr const char *host_null_device = "/dev/null";

// Positional reads and writes on the file behind a stream, without moving
// its position or using its buffer: one system call each, repeated only when
// interrupted or short. The bytes read (short at the end of the file) or
// written; -1 on failure (errno tells why).
int64_t host_read_at(std::FILE *stream, void *buffer, int64_t count, uint64_t offset);
int64_t host_write_at(std::FILE *stream, const void *data, int64_t count, uint64_t offset);
// The same on a descriptor of the host's own, for threads that must not
// share a stream.
int64_t host_descriptor_read_at(int descriptor, void *buffer, int64_t count, uint64_t offset);
// Whether all `count` bytes at `offset` were read.
bool host_descriptor_read_exactly(int descriptor, void *buffer, uint64_t count, uint64_t offset);
int64_t host_descriptor_write_at(int descriptor, const void *data, int64_t count, uint64_t offset);
// A descriptor of the stream's file that the caller owns, or -1.
int host_duplicate_descriptor(std::FILE *stream);
// A descriptor that reads the named file, or -1.
int host_open_descriptor_for_reading(const char *name);
// The same for a regular file only: opening a pipe or a device can affect
// whoever is at its other end, so nothing else is opened.
int host_open_regular_file_for_reading(const char *name);
void host_close_descriptor(int descriptor);

// What tells a file apart from another and from an earlier state of itself:
// its device and serial number, its size and its modification time.
struct host_file_identity {
  uint64_t device = 0;
  uint64_t serial = 0;
  int64_t size = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;
  bool operator==(const host_file_identity &) const = default;
};
host_file_identity host_identity_of(const struct stat &status);
// The identity of the regular file behind a descriptor; nothing when the
// descriptor is of something else or the host cannot tell.
std::optional<host_file_identity> host_regular_file_identity(int descriptor);

// A read-only view of the first `size` bytes of the regular file behind
// `descriptor`, which stays valid after the descriptor is closed; null when
// the host cannot map it (or `size` is 0). A file replaced under its name
// keeps its old bytes in the view. With `prepared`, every page is read in
// at once (see host_prepare_file_view). Released by host_unmap_file_view.
const void *host_map_file_view(int descriptor, uint64_t size, bool prepared = false);
void host_unmap_file_view(const void *start, uint64_t size);
// Reads in the pages that hold `count` bytes of a view at `offset` now, so
// that later first reads of them, on any thread, do not stop for the host;
// false when the file no longer holds them all (it shrank since it was
// mapped), which ends the reading but not the process.
bool host_prepare_file_view(const void *start, uint64_t offset, uint64_t count);

// How many files this process may hold open, raised first to the most the
// host allows it; 0 when the host does not tell.
uint64_t host_open_file_limit();

// Makes room in the table of open files for `count` of them (as far as the
// limit allows) while the process has one thread: once threads share the
// table, each time it grows waits for every processor to pass a quiescent
// point, which costs milliseconds a time.
void host_presize_file_table(uint64_t count);

// Fresh zeroed memory, readable and writable, with every page already
// faulted in, so that its first use does not stop in the kernel. Null when
// the host cannot give it. Released only by host_unmap_pages, with the same
// size.
void *host_map_faulted_pages(std::size_t bytes);
void host_unmap_pages(void *start, std::size_t bytes);

// Tunes the heap for a process that allocates much and frees little before
// it ends: the heap takes memory from the host at least `step` bytes at a
// time, so that the room it holds beyond what it has handed out can be
// faulted in ahead; it serves large blocks itself instead of from mappings
// of their own, and keeps what is freed, so that a block freed and asked for
// again finds its pages faulted in already.
void host_heap_for_bulk_use(std::size_t step);
// Faults in the next `most` bytes of the heap's room, from where the last
// call stopped, up to its end, leaving their contents as they are: safe
// while other threads allocate.
void host_fault_in_heap_room(std::size_t most);
// Gives the host back the whole pages of the heap's free blocks, in every
// thread's heap: for memory that a worker freed and no thread will ask for
// again, which the heap would otherwise keep.
void host_release_free_heap();
// Asks that what the heap has grown by since the last call be backed by huge
// pages, which a host faults in far more cheaply per byte. Cheap enough to
// call after every allocation; safe from any thread.
void host_huge_pages_for_heap_growth();
// The same for the calling thread's own heap, once, when the thread starts.
void host_huge_pages_for_thread_heap();
