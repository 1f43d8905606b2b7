// Helpers of the PowerPC backend tests: objects made from YAML descriptions,
// opened through a PowerPC format record, and PowerPC handles kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testkit.h"
#include "zem/core/format.h"
#include "zem/core/link_params.h"
#include "zem/core/prefetched_file.h"
#include "zem/core/zem.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc.h"
#include "zem/targets/target_list.h"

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

// Opens the file as a link does for a named input.
inline Handle open_input(const testkit::fs::path &path, const char *target = nullptr) {
  Handle handle(zem_open_read(path.c_str(), target));
  EXPECT_NE(handle, nullptr);
  handle->file_flags |= ZEM_F_DECOMPRESS;
  handle->is_link_input = 1;
  return handle;
}

// Whether the main thread took over the recognition a worker made ahead.
inline bool taken_over(const zem_file *handle) {
  return handle->prefetched != nullptr && handle->prefetched->recognition_taken_over();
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

// A PowerPC object file of `target` open for writing at `path`; null when
// it cannot be made.
inline zem_file *open_output(const testkit::fs::path &path, const zem_target_record *target) {
  zem_file *out = zem_open_write(path.c_str(), "binary");
  if (out == nullptr) return nullptr;
  out->target = target;
  if (!zem_assign_format(out, ZEM_KIND_OBJECT) ||
      !target->set_architecture(out, ZEM_ARCH_POWERPC, 0)) {
    zem_close_handle_unwritten(out);
    return nullptr;
  }
  return out;
}

// Opens `path` as an object of `target` and enters its symbols into a new
// PowerPC link table of a memory output, as for a relocatable output, which
// skips the reference scan: a test sets up GOT, PLT and small-data state by
// hand. `params` comes with its callbacks set and is then told
// `output_kind`. False when a step fails.
inline bool enter_object(const testkit::fs::path &path, const zem_target_record *target,
                         unsigned output_kind, Handle &input, Handle &output,
                         zem_link_params &params) {
  input = open_as(path, target);
  if (input == nullptr) return false;
  output = memory_file("out", target);
  if (output == nullptr) return false;
  params.output = output.get();
  params.hash = ppc_elf_new_link_table(output.get());
  params.output_kind = ZEM_OUTPUT_RELOCATABLE;
  if (params.hash == nullptr || !zem_elf_add_file_symbols(input.get(), &params)) return false;
  params.output_kind = output_kind;
  return true;
}

// The library's messages and the link's reports of a test, as their format
// texts; a test clears them in its set-up.
inline std::vector<std::string> &messages() {
  static std::vector<std::string> list;
  return list;
}
inline void record_report(const char *format, ...) { messages().push_back(format); }
inline void record_library(const char *format, va_list) { messages().push_back(format); }

// Link reports that go on past undefined symbols and overflows and record
// the messages; a test replaces the hooks it watches.
inline zem_link_report_ops recording_report() {
  zem_link_report_ops ops{};
  ops.on_undefined_symbol = [](zem_link_params *, const char *, zem_file *, zem_section_record *,
                               uint32_t, bool) { return true; };
  ops.on_reloc_overflow = [](zem_link_params *, zem_link_hash_entry *, const char *, const char *,
                             uint32_t, zem_file *, zem_section_record *, uint32_t) { return true; };
  ops.on_error_message = record_report;
  ops.on_info_message = record_report;
  ops.on_map_message = record_report;
  return ops;
}

// Flags of an input code section: classic or VLE code.
inline const std::string kCode = "Flags: [ SHF_ALLOC, SHF_EXECINSTR ]";
inline const std::string kVle = "ShFlags: 0x10000006";

// One relocation of a YAML description; an empty symbol names symbol 0.
struct Reloc {
  uint32_t offset;
  uint32_t type;
  std::string symbol;
  int32_t addend;
};

// Words as the hex contents of a YAML section, in big-endian order unless
// `big` is false.
inline std::string hex_words(const std::vector<uint32_t> &words, bool big = true) {
  std::string out;
  char buffer[9];
  for (uint32_t w : words) {
    snprintf(buffer, sizeof buffer, "%08x", big ? w : __builtin_bswap32(w));
    out += buffer;
  }
  return out;
}

// The entries under `Relocations:` of a YAML relocation section.
inline std::string yaml_relocations(const std::vector<Reloc> &relocs) {
  std::string yaml;
  for (const Reloc &r : relocs) {
    yaml += "      - Offset: " + std::to_string(r.offset) + "\n        Type: " +
            std::to_string(r.type) + "\n        Addend: " + std::to_string(r.addend) + "\n";
    if (!r.symbol.empty()) yaml += "        Symbol: " + r.symbol + "\n";
  }
  return yaml;
}

}  // namespace ppctest
