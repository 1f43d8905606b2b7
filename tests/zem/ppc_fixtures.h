// Helpers of the PowerPC backend tests: objects made from YAML descriptions,
// opened through a PowerPC format record, and PowerPC handles kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "testkit.h"
#include "zem/elf32-ppc.h"
#include "zem/format.h"
#include "zem/zem.h"

namespace ppctest {

inline const char *const kYaml2obj = "/usr/lib/llvm-19/bin/yaml2obj";

struct HandleCloser {
  void operator()(zem_file *handle) const {
    if (handle != nullptr) zem_close_handle_unwritten(handle);
  }
};
using Handle = std::unique_ptr<zem_file, HandleCloser>;

// An ELF file of a YAML description (an ELF32 header is put before `body`).
inline testkit::fs::path yaml_object(const testkit::TempDir &dir, const std::string &name,
                                     const std::string &header_fields, const std::string &body) {
  const testkit::fs::path yaml = dir / (name + ".yaml");
  const testkit::fs::path object = dir / name;
  testkit::write_file(
      yaml, "--- !ELF\nFileHeader:\n  Class: ELFCLASS32\n  Type: ET_REL\n" + header_fields + body);
  const testkit::CommandResult result =
      testkit::run({kYaml2obj, yaml.string(), "-o", object.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  return object;
}

// Opens a file as an object of exactly `target`; null when that record does
// not recognise it (it is tried first, so another record's match means it
// refused).
inline Handle open_as(const testkit::fs::path &path, const zem_target_record *target) {
  Handle handle(zem_open_read(path.c_str(), "binary"));
  if (handle == nullptr) return nullptr;
  handle->target = target;
  if (!zem_identify_format(handle.get(), ZEM_KIND_OBJECT)) return nullptr;
  if (handle->target != target) return nullptr;
  return handle;
}

// A PowerPC ELF handle in memory, open for writing (an output, or an input
// whose ELF data a test fills by hand).
inline Handle memory_file(const char *name,
                          const zem_target_record *target = &zem_elf32_powerpc_target) {
  Handle handle(_zem_new_handle());
  handle->file_name = strdup(name);
  handle->target = target;
  if (!zem_use_memory_for_output(handle.get())) return nullptr;
  handle->kind = ZEM_KIND_OBJECT;
  if (!target->prepare_object(handle.get())) return nullptr;
  return handle;
}

}  // namespace ppctest
