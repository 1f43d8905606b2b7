// A small driver of the object-file library for tests that need the library
// in a process of its own (resource limits, exit status, standard streams).
//
//   zemtool targets                 the names of the target list, one a line
//   zemtool resolve NAME            the record a target or triplet name gives
//   zemtool identify FILE [TARGET]  the format of FILE as an object
//   zemtool cat FILE...             every file's bytes, read through the cache
//                                   with all files open at once, in rounds
//   zemtool ar [--thin] [--map] ARCHIVE MEMBER...
//                                   writes a deterministic archive of the
//                                   members, thin and with a symbol map on
//                                   request
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zem/core/zem.h"
#include "zem/targets/target_list.h"

namespace {

int fail(const char *what) {
  zem_report_error(what);
  return 1;
}

int list_targets() {
  const char **names = zem_list_target_names();
  if (names == nullptr) return fail("targets");
  for (const char **n = names; *n != nullptr; ++n) printf("%s\n", *n);
  free(names);
  return 0;
}

int resolve(const char *name) {
  const zem_target_record *record = zem_lookup_target(name);
  if (record == nullptr) return fail(name);
  printf("%s\n", record->name);
  return 0;
}

int identify(const char *file, const char *target) {
  zem_file *handle = zem_open_read(file, target);
  if (handle == nullptr) return fail(file);
  const char **names = nullptr;
  const bool ok = zem_identify_format_candidates(handle, ZEM_KIND_OBJECT, &names);
  int status = 0;
  if (ok) {
    printf("%s\n", handle->target->name);
  } else {
    status = fail(file);
    for (const char **n = names; n != nullptr && *n != nullptr; ++n) fprintf(stderr, "  %s\n", *n);
  }
  free(names);
  zem_close_handle(handle);
  return status;
}

// Descriptors inherited from the parent would count against a descriptor
// limit set for this process; only the standard streams are kept.
void close_inherited_descriptors() {
  const long limit = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < limit && fd < 4096; ++fd) close(fd);
}

// Opens every file first, then reads them a little at a time, each in turn,
// so that the cache has to close and reopen them at their positions.
int cat(int count, char **files) {
  close_inherited_descriptors();
  std::vector<zem_file *> handles;
  std::vector<std::string> contents(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    zem_file *handle = zem_open_read(files[i], "binary");
    if (handle == nullptr) return fail(files[i]);
    handles.push_back(handle);
  }
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < handles.size(); ++i) {
      char piece[7];
      const int64_t got = zem_read_bytes(piece, sizeof piece, handles[i]);
      if (got < 0) return fail(files[i]);
      contents[i].append(piece, static_cast<size_t>(got));
      more |= got == sizeof piece;
    }
  }
  for (size_t i = 0; i < handles.size(); ++i) {
    fwrite(contents[i].data(), 1, contents[i].size(), stdout);
    if (!zem_close_handle(handles[i])) return fail(files[i]);
  }
  return 0;
}

// Members are opened by name and chained; the archive is written when it
// is closed.
int write_archive(int argc, char **argv) {
  bool thin = false, map = false;
  int i = 0;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--thin") == 0) thin = true;
    else if (strcmp(argv[i], "--map") == 0) map = true;
    else return 2;
  }
  if (i >= argc) return 2;
  zem_file *archive = zem_open_write(argv[i], "elf32-powerpc");
  if (archive == nullptr || !zem_assign_format(archive, ZEM_KIND_ARCHIVE)) return fail(argv[i]);
  archive->file_flags |= ZEM_F_DETERMINISTIC;
  archive->is_thin_archive = thin;
  archive->has_archive_map = map;
  std::vector<zem_file *> members;
  for (int m = i + 1; m < argc; ++m) {
    zem_file *member = zem_open_read(argv[m], nullptr);
    if (member == nullptr) return fail(argv[m]);
    if (!members.empty()) members.back()->next_member = member;
    members.push_back(member);
  }
  zem_set_archive_members(archive, members.empty() ? nullptr : members.front());
  const bool ok = zem_close_handle(archive);
  for (zem_file *member : members) zem_close_handle(member);
  return ok ? 0 : fail(argv[i]);
}

}  // namespace

int main(int argc, char **argv) {
  zem_initialise();
  zem_set_message_program_name("zemtool");
  if (argc >= 2 && strcmp(argv[1], "targets") == 0) return list_targets();
  if (argc == 3 && strcmp(argv[1], "resolve") == 0) return resolve(argv[2]);
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "identify") == 0)
    return identify(argv[2], argc == 4 ? argv[3] : nullptr);
  if (argc >= 2 && strcmp(argv[1], "cat") == 0) return cat(argc - 2, argv + 2);
  if (argc >= 3 && strcmp(argv[1], "ar") == 0) {
    const int status = write_archive(argc - 2, argv + 2);
    if (status != 2) return status;
  }
  fprintf(stderr,
          "usage: zemtool targets | resolve NAME | identify FILE [TARGET] | cat FILE... |\n"
          "       ar [--thin] [--map] ARCHIVE MEMBER...\n");
  return 2;
}
