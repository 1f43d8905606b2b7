// Helpers of the ELF linker tests: generic ELF32 records whose link slots
// are the ELF linker's, a link with an ELF link table over an output in
// memory, and inputs compiled from small sources.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "elf_fixtures.h"
#include "testkit.h"
#include "zem/core/archive.h"
#include "zem/core/errors.h"
#include "zem/core/zem.h"
#include "zem/elflink/elflink.h"

namespace elflinktest {

// The record comes in by value and leaves as an altered copy, so the base record keeps its own
// linker slots. Being constexpr, it lets kLinkBig be built at compile time, with no dependence on
// the order in which static objects start.
constexpr zem_target_record with_elf_linker(zem_target_record r) {
  r.add_file_symbols = zem_elf_add_file_symbols;
  r.new_link_hash_table = zem_elf_new_link_table;
  r.copy_symbol_type = _zem_elf_copy_symbol_type;
  return r;
}
inline constexpr zem_target_record kLinkBig =
    with_elf_linker(zem_with_archive_reading(elftest::kElfBig));

// Every library message and report of the link, as its format text.
inline std::vector<std::string> &messages() {
  // The list is a local static of an inline function, so every source file that includes this
  // header shares one list for the whole process. SetUp has to clear it, or a test would see the
  // messages of the one before.
  static std::vector<std::string> list;
  return list;
}
// The arguments are dropped and the raw format is kept, so a test looks for text such as "%s"
// rather than for the name that would replace it.
inline void record_message(const char *format, va_list) { messages().push_back(format); }
inline void record_error(const char *format, ...) { messages().push_back(format); }

struct CommonReport {
  std::string name;
  uint32_t size;
};
inline std::vector<CommonReport> &common_reports() {
  static std::vector<CommonReport> list;
  return list;
}
inline std::vector<std::string> &pulled_members() {
  static std::vector<std::string> list;
  return list;
}

// The lambda runs once to fill the table. Slots not assigned here stay null from the value
// initialisation. The callbacks that return a value return true, so no report stops the link by
// itself.
inline const zem_link_report_ops kReport = [] {
  zem_link_report_ops ops{};
  ops.on_archive_member = [](zem_link_params *, zem_file *, const char *name, zem_file **) {
    pulled_members().push_back(name);
    return true;
  };
  ops.on_multiple_definition = [](zem_link_params *, zem_link_hash_entry *, zem_file *,
                                  zem_section_record *, uint32_t) { return true; };
  ops.on_common_symbol = [](zem_link_params *, zem_link_hash_entry *h, zem_file *, int,
                            uint32_t size) {
    // The name is copied into a std::string, so a report stays readable after the hash table is
    // released.
    common_reports().push_back({h->root.string, size});
    return true;
  };
  ops.on_warning = [](zem_link_params *, const char *, const char *, zem_file *,
                      zem_section_record *, uint32_t) { return true; };
  ops.on_notice = [](zem_link_params *, zem_link_hash_entry *, zem_link_hash_entry *, zem_file *,
                     zem_section_record *, uint32_t, unsigned) { return true; };
  ops.on_error_message = record_error;
  ops.on_info_message = record_error;
  ops.on_map_message = record_error;
  return ops;
}();

inline bool has_message(std::string_view part) {
  for (const std::string &m : messages())
    if (m.find(part) != std::string::npos) return true;
  return false;
}

// A link with an ELF link table; the inputs stay open as long as the table.
class ElfLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    messages().clear();
    common_reports().clear();
    pulled_members().clear();
    // The handler goes in before the output is made, so messages from the setup itself are
    // recorded too. The previous handler is kept for TearDown to put back.
    previous_handler_ = zem_install_error_handler(record_message);
    output_ = zemtest::memory_output(&kLinkBig);
    ASSERT_NE(output_, nullptr);
    params.output = output_;
    params.callbacks = &kReport;
    params.output_kind = ZEM_OUTPUT_EXECUTABLE;
    params.hash = zem_elf_new_link_table(output_);
    ASSERT_NE(params.hash, nullptr);
  }
  void TearDown() override {
    // The table goes first, while the inputs and the output it was made for are still open. The
    // null check covers a SetUp that stopped at an ASSERT, since TearDown runs even then.
    if (params.hash != nullptr) params.hash->release(output_);
    inputs_.clear();
    zem_close_handle_unwritten(output_);
    zem_install_error_handler(previous_handler_);
  }

  // Compiles a C (".c") or assembly (".s") source for the freestanding
  // big-endian target and opens the object.
  zem_file *object(const std::string &name, const std::string &source) {
    const auto path = dir_ / name;
    testkit::write_file(path, source);
    const auto object_path = testkit::compile(path, "powerpc-unknown-eabi", {"-O1"});
    return open(object_path.string());
  }
  // The returned pointer is borrowed: inputs_ owns the handle until TearDown. A failed open
  // records a test failure and gives null, which add() turns into false, so calls can be nested
  // without a check between them.
  zem_file *open(const std::string &path) {
    elftest::Handle handle = elftest::open_elf(path, &kLinkBig);
    EXPECT_NE(handle, nullptr) << path;
    if (handle == nullptr) return nullptr;
    inputs_.push_back(std::move(handle));
    return inputs_.back().get();
  }
  bool add(zem_file *input) { return input != nullptr && zem_elf_add_file_symbols(input, &params); }

  zem_elf_link_symbol *find(const char *name, bool follow = false) {
    zem_link_hash_entry *h = zem_link_hash_lookup(params.hash, name, false, false, follow);
    return h != nullptr ? zem_elf_sym(h) : nullptr;
  }
  zem_elf_link_table *table() { return zem_elf_table(&params); }

  zem_link_params params{};
  testkit::TempDir dir_;

 private:
  zem_file *output_ = nullptr;
  zem_error_handler previous_handler_ = nullptr;
  // Growing the vector moves the owning handles but not the files they point to, so pointers
  // returned earlier by open() stay valid.
  std::vector<elftest::Handle> inputs_;
};

}  // namespace elflinktest
