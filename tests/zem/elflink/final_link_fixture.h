// The ELF final link's test fixture: a written output file, inputs
// assembled or compiled for it, output sections gathered from them.
#pragma once

#include <initializer_list>
#include <utility>

#include "elflink_fixtures.h"

#include "zem/core/format.h"
#include "zem/elf/elf-write.h"

namespace elflinktest {

// Takes the record by value and returns the changed copy, so the source record is untouched and
// the result can be a compile-time constant.
constexpr zem_target_record with_final_link(zem_target_record r) {
  r.run_final_link = zem_elf_final_link;
  return r;
}
constexpr zem_target_record kFinalRecord = with_final_link(zem_elf32_with_writing_slots(kLinkBig));

// A backend whose relocation step leaves the contents alone, as a
// relocatable link of data words needs.
inline int keep_contents(zem_file *, zem_link_params *, zem_file *, zem_section_record *, uint8_t *,
                  zem_elf_reloc_record *, zem_elf_raw_symbol *, zem_section_record **) {
  return 1;
}
// Copies the generic hooks and replaces a single one, so the rest of the backend behaves as usual.
const zem_elf_target_hooks kKeepHooks = [] {
  zem_elf_target_hooks h = zem_elf32_generic_hooks;
  // The slot has an opaque function type, so the compiler cannot check the signature; the
  // parameters of keep_contents must match what the linker passes.
  h.relocate_section = reinterpret_cast<zem_elf_opaque_hook>(keep_contents);
  return h;
}();
const zem_target_record kRelocatableRecord = [] {
  zem_target_record r = kFinalRecord;
  r.backend_data = &kKeepHooks;
  return r;
}();

// Tests call start first, then add_inputs, gather for each output section, link_and_close, and
// finally readelf. The input step appends through tail_, which start sets.
class ElfFinalLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    messages().clear();
    previous_ = zem_install_error_handler(record_message);
  }
  void TearDown() override {
    // link_and_close sets both pointers to null once it has dealt with them, so this cleans up
    // only what an unfinished test left. The table is released while its output is still open.
    if (params_.hash != nullptr) params_.hash->release(output_);
    if (output_ != nullptr) zem_close_handle_unwritten(output_);
    inputs_.clear();
    zem_install_error_handler(previous_);
  }

  zem_file *input(const std::string &name, const std::string &source) {
    testkit::write_file(dir_ / name, source);
    const auto path = testkit::compile(dir_ / name, "powerpc-unknown-eabi", {});
    elftest::Handle h = elftest::open_elf(path.string(), &kLinkBig);
    EXPECT_NE(h, nullptr);
    inputs_.push_back(std::move(h));
    zem_file *f = inputs_.back().get();
    *tail_ = f;
    // The tail moves to the link field of the new file, so the next input is appended after it and
    // the list keeps the order of opening.
    tail_ = reinterpret_cast<zem_file **>(&f->link_next_or_table);
    return f;
  }

  // Inputs assembled and opened in order, their symbols added to the link.
  ::testing::AssertionResult add_inputs(
      std::initializer_list<std::pair<const char *, const char *>> sources) {
    for (const auto &[name, source] : sources)
      if (!zem_elf_add_file_symbols(input(name, source), &params_))
        return ::testing::AssertionFailure() << "symbols of " << name;
    return ::testing::AssertionSuccess();
  }

  bool start(unsigned kind, const zem_target_record *record = &kFinalRecord) {
    output_ = zem_open_write((dir_ / "out").c_str(), "elf32-big");
    if (output_ == nullptr) return false;
    // The chosen record is installed before the format is assigned and the link table is made, so
    // both steps work with it.
    output_->target = record;
    if (!zem_assign_format(output_, ZEM_KIND_OBJECT)) return false;
    params_.output = output_;
    params_.output_kind = kind;
    params_.callbacks = &kReport;
    params_.hash = zem_elf_new_link_table(output_);
    params_.input_files = nullptr;
    tail_ = &params_.input_files;
    return params_.hash != nullptr;
  }

  // One output section holding the named section of every input, in order.
  zem_section_record *gather(const char *name, uint32_t flags, uint32_t address) {
    zem_section_record *out = zem_add_section_with_flags(output_, name, flags);
    out->address = address;
    uint32_t offset = 0;
    // Sections are laid end to end without alignment padding: sizes 8 and 4 give offsets 0 and 8
    // and a total of 12.
    for (auto &h : inputs_) {
      for (zem_section_record *s = h->first_section; s != nullptr; s = s->next) {
        if (strcmp(s->name, name) != 0) continue;
        zemtest::place_section(output_, out, s, offset);
        offset += s->size;
      }
    }
    out->size = offset;
    return out;
  }

  // Runs the final link and closes the written output.
  ::testing::AssertionResult link_and_close() {
    const bool linked = output_->target->run_final_link(output_, &params_);
    // The table is released whether or not the link succeeded, and cleared so that TearDown does
    // not release it twice.
    params_.hash->release(output_);
    params_.hash = nullptr;
    if (!linked)
      return ::testing::AssertionFailure() << "link: " << zem_error_text(zem_current_error());
    const bool closed = zem_close_handle(output_);
    // Cleared even if closing failed, since the handle must not be closed again in TearDown.
    output_ = nullptr;
    if (!closed)
      return ::testing::AssertionFailure() << "close: " << zem_error_text(zem_current_error());
    return ::testing::AssertionSuccess();
  }

  std::string readelf(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"llvm-readelf-19"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir_ / "out").string());
    auto r = testkit::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    // Any text on the error stream fails the test, so a warning about a malformed output counts
    // even when the exit status is 0.
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  testkit::TempDir dir_;
  // Zeroed so that hash is null until start runs, which TearDown tests for.
  zem_link_params params_{};
  zem_file *output_ = nullptr;
  zem_file **tail_ = nullptr;
  std::vector<elftest::Handle> inputs_;
  zem_error_handler previous_ = nullptr;
};

}  // namespace elflinktest
