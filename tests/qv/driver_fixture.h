// Helpers of the link-engine tests: a fresh configuration and tree, an
// output handle with a link hash table, raw binary inputs, and captured
// messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/link/callbacks.h"
#include "qv/link/ctorsets.h"
#include "qv/link/inputs.h"
#include "qv/link/linkdriver.h"
#include "qv/link/qvcref.h"
#include "qv/link/qvemul.h"
#include "qv/link/qvfile.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang.h"
#include "script_fixture.h"
#include "testkit.h"
#include "zem/core/linker.h"
#include "zem/core/zem.h"

namespace drivertest {

// An emulation whose hooks do nothing, so that the engine runs alone.
inline void no_hook() {}
inline const qv_emulation kQuietEmulation = [] {
  qv_emulation e{};
  e.name = "quiet";
  e.after_inputs_opened = no_hook;
  e.after_layout = no_hook;
  e.before_layout = no_hook;
  e.final_checks = no_hook;
  e.apply_output_arch = no_hook;
  return e;
}();

class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    emul_current = &kQuietEmulation;
    scripttest::reset();
    qv_program_name = "qv";
    qv_demangling = false;
    qv_default_target = "elf32-powerpc";
    qv_sysroot = "";
    callbacks_reset_state();
    msg_reset();
    cref_reset();
    ctor_set_reset();
    search_reset();
    inputs_reset();
    lang_driver_reset();
    search_add_arch("");
    // Files are named relative to the scratch folder, as messages show them.
    previous_dir = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
  }
  void TearDown() override {
    if (qv_link_params.hash != nullptr && qv_link_params.hash->release != nullptr)
      qv_link_params.hash->release(qv_link_params.output);
    if (qv_link_params.output != nullptr) zem_close_handle_unwritten(qv_link_params.output);
    for (zem_file *file : inputs) zem_close_handle(file);
    qv_link_params.output = nullptr;
    qv_link_params.hash = nullptr;
    std::filesystem::current_path(previous_dir);
  }

  // An output handle of the raw binary format with its link hash table.
  zem_file *make_output() {
    zem_file *output = zem_open_write("out.bin", "binary");
    EXPECT_NE(output, nullptr);
    zem_assign_format(output, ZEM_KIND_OBJECT);
    qv_link_params.output = output;
    qv_link_params.hash = output->target->new_link_hash_table(output);
    return output;
  }

  // A raw binary input of `size` bytes, opened and recognised.
  zem_file *binary_input(const std::string &name, size_t size = 16) {
    testkit::write_file(dir / name, std::string(size, '\x5a'));
    zem_file *file = zem_open_read(name.c_str(), "binary");
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(zem_identify_format(file, ZEM_KIND_OBJECT));
    inputs.push_back(file);
    return file;
  }

  testkit::TempDir dir;
  std::filesystem::path previous_dir;
  std::vector<zem_file *> inputs;
};

// Standard error written while `fn` runs.
template <typename Fn>
std::string stderr_of(Fn fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

template <typename Fn>
std::string stdout_of(Fn fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// How many times `needle` occurs in `text`.
inline int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace drivertest
