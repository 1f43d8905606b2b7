// The entry points through which the PowerPC emulations reach the backend:
// the hand-over of the options record and the choice of the PLT layout from
// what the inputs' relocations showed.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "testkit.h"
#include "zem/core/link_params.h"
#include "zem/core/zem.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc.h"
#include "zem/targets/target_list.h"

namespace {

std::vector<std::string> messages;

void record_message(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format;
  if (text.find("%B") != std::string::npos) {
    zem_file *file = va_arg(args, zem_file *);
    text.replace(text.find("%B"), 2, file->file_name);
  }
  va_end(args);
  messages.push_back(text);
}

const zem_link_report_ops kReports = [] {
  zem_link_report_ops ops{};
  ops.on_error_message = record_message;
  return ops;
}();

class PpcBackendEntry : public testing::Test {
 protected:
  void SetUp() override {
    ppc_elf_options_reset();
    messages.clear();
    params.callbacks = &kReports;
  }
  void TearDown() override {
    if (params.hash != nullptr) params.hash->release(params.output);
    if (params.output != nullptr) zem_close_handle_unwritten(params.output);
    for (zem_file *f : inputs) zem_close_handle_unwritten(f);
  }

  // A PowerPC link table over a raw output.
  ppc_elf_link_table *make_table() {
    params.output = zem_open_write((dir / "out.bin").c_str(), "binary");
    EXPECT_NE(params.output, nullptr);
    zem_assign_format(params.output, ZEM_KIND_OBJECT);
    params.hash = ppc_elf_new_link_table(params.output);
    EXPECT_NE(ppc_elf_table(&params), nullptr);
    return ppc_elf_table(&params);
  }

  // A PowerPC object whose relocation scan recorded the given facts.
  zem_file *input(const std::string &name, uint32_t facts) {
    const auto source = dir / (name + ".c");
    testkit::write_file(source, "int f(void) { return 1; }\n");
    const auto object = testkit::compile(source, "powerpc-unknown-eabi");
    // Opened through the PowerPC record itself, whatever the target list holds.
    zem_file *file = zem_open_read(object.c_str(), "binary");
    EXPECT_NE(file, nullptr);
    file->target = &zem_elf32_powerpc_target;
    EXPECT_TRUE(zem_identify_format(file, ZEM_KIND_OBJECT));
    EXPECT_TRUE(ppc_elf_is_ppc_file(file));
    ppc_elf_data(file)->flags = facts;
    *tail = file;
    tail = reinterpret_cast<zem_file **>(&file->link_next_or_table);
    inputs.push_back(file);
    return file;
  }

  testkit::TempDir dir;
  zem_link_params params{};
  zem_file **tail = &params.input_files;
  std::vector<zem_file *> inputs;
};

TEST_F(PpcBackendEntry, HandOverDerivesThePageSizeLog) {
  struct Case {
    int32_t pagesize, log2;
  } cases[] = {{4096, 12}, {0x10000, 16}, {0, 0}, {5000, 13}};
  for (const Case &c : cases) {
    ppc_link_options options{0, -1, 0, 0, 0, 0, 0, 0, c.pagesize, 0};
    EXPECT_EQ(ppc_elf_take_link_options(&params, &options), c.log2);
    EXPECT_EQ(options.pagesize_log2, c.log2);
  }
  // Without a PowerPC link table the backend keeps its built-in record.
  EXPECT_EQ(ppc_elf_link_options().plt_style, 1);
  EXPECT_EQ(ppc_elf_link_options().pagesize_log2, 12);
  // With one it reads the handed-over record, and sees later changes.
  make_table();
  ppc_link_options options{2, 1, 0, 0, 0, 0, 0, 0, 4096, 0};
  ppc_elf_take_link_options(&params, &options);
  options.branch_trampolines = 1;
  EXPECT_EQ(&ppc_elf_link_options(), &options);
  EXPECT_EQ(ppc_elf_link_options().branch_trampolines, 1);
}

TEST_F(PpcBackendEntry, PltLayoutFollowsTheInputs) {
  REQUIRE_TOOL("clang-19");
  ppc_link_options &options = ppc_elf_builtin_link_options();

  // The secure PLT is asked for, but an input makes old-style PLT calls.
  options.plt_style = PPC_PLT_STYLE_SECURE;
  zem_file *old_calls = input("old", PPC_FILE_PLT_CALL_SEEN);
  ppc_elf_link_table *table = make_table();
  EXPECT_EQ(ppc_elf_choose_plt_kind(nullptr, &params), 0);
  EXPECT_EQ(table->plt_type, PPC_PLT_OLD);
  EXPECT_EQ(table->old_plt_file, old_calls);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], std::string("%P: bss-plt forced due to ") + old_calls->file_name + "\n");
}

TEST_F(PpcBackendEntry, Rel16InputsSelectTheSecurePltUntilAnOldCall) {
  REQUIRE_TOOL("clang-19");
  ppc_elf_link_table *table = make_table();
  ppc_elf_builtin_link_options().plt_style = PPC_PLT_STYLE_DEFAULT;
  input("new", PPC_FILE_REL16_SEEN);
  EXPECT_EQ(ppc_elf_choose_plt_kind(nullptr, &params), 1);
  EXPECT_EQ(table->plt_type, PPC_PLT_NEW);

  table->plt_type = PPC_PLT_UNSET;
  zem_file *old_calls = input("old", PPC_FILE_PLT_CALL_SEEN);
  EXPECT_EQ(ppc_elf_choose_plt_kind(nullptr, &params), 0);
  EXPECT_EQ(table->old_plt_file, old_calls);
  EXPECT_TRUE(messages.empty());  // the old layout was not overridden

  table->plt_type = PPC_PLT_UNSET;
  ppc_elf_builtin_link_options().plt_style = PPC_PLT_STYLE_BSS;
  EXPECT_EQ(ppc_elf_choose_plt_kind(nullptr, &params), 0);
  EXPECT_EQ(table->plt_type, PPC_PLT_OLD);
}

TEST_F(PpcBackendEntry, StepsOutsidePowerPcLinks) {
  zem_section_record *tls = nullptr;
  params.output_kind = ZEM_OUTPUT_SHARED;
  EXPECT_TRUE(ppc_elf_tls_optimize(nullptr, &params));
  params.output_kind = ZEM_OUTPUT_EXECUTABLE;
  EXPECT_FALSE(ppc_elf_tls_optimize(nullptr, &params));  // not a PowerPC table
  EXPECT_EQ(ppc_elf_drop_unused_small_data_bases(&params), 0);
  // The PLT choice and the TLS set-up need the PowerPC table: a failure,
  // never taken for "no TLS".
  EXPECT_EQ(ppc_elf_choose_plt_kind(nullptr, &params), -1);
  EXPECT_FALSE(ppc_elf_prepare_tls(nullptr, &params, &tls));
}

TEST_F(PpcBackendEntry, TlsSetUpAndUnusedSmallDataBases) {
  ppc_elf_link_table *table = make_table();
  zem_section_record *tls = reinterpret_cast<zem_section_record *>(1);
  EXPECT_TRUE(ppc_elf_prepare_tls(params.output, &params, &tls));
  EXPECT_EQ(tls, nullptr);  // no thread-local output section
  // Without the secure PLT the special __tls_get_addr call is off.
  EXPECT_EQ(ppc_elf_link_options().no_tls_get_addr_opt, 1);

  zem_section_record *tdata = zem_add_section_with_flags(
      params.output, ".tdata", ZEM_SEC_ALLOC | ZEM_SEC_THREAD_LOCAL | ZEM_SEC_HAS_CONTENTS);
  zem_section_record *tbss =
      zem_add_section_with_flags(params.output, ".tbss", ZEM_SEC_ALLOC | ZEM_SEC_THREAD_LOCAL);
  tdata->alignment_power = 2;
  tbss->alignment_power = 4;
  EXPECT_TRUE(ppc_elf_prepare_tls(params.output, &params, &tls));
  EXPECT_EQ(tls, tdata);
  EXPECT_EQ(table->elf.tls_section, tdata);
  EXPECT_EQ(tdata->alignment_power, 4u);

  // _SDA_BASE_ is defined but unreferenced and its sections are absent; the
  // output keeps .sdata2, so _SDA2_BASE_ stays.
  auto define = [&](const char *name) {
    auto *h = zem_elf_sym(zem_link_hash_lookup(params.hash, name, true, false, false));
    h->root.type = ZEM_LINK_DEFINED;
    h->defined_by_object = 1;
    return h;
  };
  zem_elf_link_symbol *sda = define("_SDA_BASE_");
  zem_elf_link_symbol *sda2 = define("_SDA2_BASE_");
  zem_add_section_with_flags(params.output, ".sdata2", ZEM_SEC_ALLOC);
  EXPECT_EQ(ppc_elf_drop_unused_small_data_bases(&params), 1);
  EXPECT_EQ(sda->defined_by_object, 0u);
  EXPECT_EQ(sda->referenced_by_shared, 1u);
  EXPECT_EQ(sda2->defined_by_object, 1u);
}

}  // namespace
