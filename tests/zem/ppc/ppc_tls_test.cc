// The TLS optimisation of an executable: the decisions written into the
// symbols' TLS masks and the GOT and PLT counts given back, for symbols of
// the executable and of a shared library.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "ppc_fixtures.h"
#include "testkit.h"
#include "zem/core/section.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/targets/target_list.h"

namespace {

std::vector<std::string> &notes() {
  static std::vector<std::string> list;
  return list;
}
void record(const char *format, ...) { notes().push_back(format); }

const zem_link_report_ops kReport = [] {
  zem_link_report_ops ops{};
  ops.on_error_message = record;
  ops.on_info_message = record;
  ops.on_map_message = record;
  return ops;
}();

// General dynamic of the global `gtls` and local dynamic of the local
// `ltls`, each with its marked __tls_get_addr call, then an initial-exec
// load of `gtls`.
constexpr const char *kObject = R"(  Data: ELFDATA2MSB
  Machine: EM_PPC
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: "387f000048000001387f00004800000180bf0000"
  - Name: .tdata
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE, SHF_TLS ]
    Content: "0000000000000000"
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - { Offset: 2, Type: R_PPC_GOT_TLSGD16, Symbol: gtls }
      - { Offset: 4, Type: R_PPC_TLSGD, Symbol: gtls }
      - { Offset: 4, Type: R_PPC_REL24, Symbol: __tls_get_addr }
      - { Offset: 10, Type: R_PPC_GOT_TLSLD16, Symbol: ltls }
      - { Offset: 12, Type: R_PPC_TLSLD, Symbol: ltls }
      - { Offset: 12, Type: R_PPC_REL24, Symbol: __tls_get_addr }
      - { Offset: 18, Type: R_PPC_GOT_TPREL16, Symbol: gtls }
Symbols:
  - { Name: ltls, Type: STT_TLS, Section: .tdata, Value: 4 }
  - { Name: gtls, Type: STT_TLS, Section: .tdata, Value: 0, Binding: STB_GLOBAL }
  - { Name: __tls_get_addr, Binding: STB_GLOBAL }
)";

class TlsOptimize : public ::testing::Test {
 protected:
  void SetUp() override {
    notes().clear();
    ppc_elf_options_reset();
    const auto path = ppctest::yaml_object(dir_, "tls.o", "", kObject);
    input_ = ppctest::open_as(path, &zem_elf32_powerpc_target);
    output_ = ppctest::memory_file("out");
    ASSERT_NE(input_, nullptr);
    ASSERT_NE(output_, nullptr);
    params_.output = output_.get();
    params_.callbacks = &kReport;
    params_.hash = ppc_elf_new_link_table(output_.get());
    // Symbols enter as for a relocatable output, which skips the scan: the
    // test records what the scan would have.
    params_.output_kind = ZEM_OUTPUT_RELOCATABLE;
    ASSERT_TRUE(zem_elf_add_file_symbols(input_.get(), &params_));
    params_.input_files = input_.get();
    input_->link_next_or_table = nullptr;

    for (zem_section_record *s = input_->first_section; s != nullptr; s = s->next)
      if (std::string(s->name) == ".text") s->format_flags |= PPC_SEC_HAS_TLS_RELOC;
    ppc_elf_data(input_.get())->flags |= PPC_FILE_TLS_RELOC_SEEN;
    gtls_ = symbol("gtls");
    gtls_->tls_mask = PPC_TLS_MARK | PPC_TLS_GD | PPC_TLS_TPREL;
    gtls_->elf.got_entry = 2;
    locals_ = zem_elf_data(input_.get())->symtab_header.sh_info;
    ASSERT_NE(ppc_elf_note_local_symbol(input_.get(), locals_, kLtls, PPC_TLS_MARK | PPC_TLS_LD),
              nullptr);
    ppc_elf_link_symbol *get_addr = symbol("__tls_get_addr");
    reinterpret_cast<ppc_elf_link_table *>(params_.hash)->tls_get_addr = get_addr;
    for (int call = 0; call < 2; ++call)
      ASSERT_TRUE(ppc_elf_add_plt_ref(input_.get(), &get_addr->plt_refs, nullptr, 0));
  }
  void TearDown() override {
    if (params_.hash != nullptr) params_.hash->release(output_.get());
    params_.hash = nullptr;
    ppc_elf_options_reset();
  }

  ppc_elf_link_symbol *symbol(const char *name) {
    return ppc_sym(zem_elf_sym(zem_link_hash_lookup(params_.hash, name, false, false, true)));
  }
  ppc_local_arrays locals() { return ppc_local_arrays_of(input_.get(), locals_); }

  static constexpr uint32_t kLtls = 1;  // after the null symbol
  testkit::TempDir dir_;
  ppctest::Handle input_, output_;
  zem_link_params params_{};
  ppc_elf_link_symbol *gtls_ = nullptr;
  uint32_t locals_ = 0;
};

TEST_F(TlsOptimize, DecisionsFollowWhereTheSymbolIsDefined) {
  struct Case {
    const char *what;
    unsigned output_kind;
    bool gtls_in_shared_library;
    uint8_t gtls_mask;
    int32_t gtls_got;
    uint8_t ltls_mask;
    int32_t ltls_got;
    int32_t calls;  // PLT count of __tls_get_addr left
  } cases[] = {
      // Everything of the executable becomes local exec: no GOT slot and
      // no call is left.
      {"executable", ZEM_OUTPUT_EXECUTABLE, false, PPC_TLS_MARK, 0, PPC_TLS_MARK, 0, 0},
      {"pie", ZEM_OUTPUT_PIE, false, PPC_TLS_MARK, 0, PPC_TLS_MARK, 0, 0},
      // A shared library's symbol: general dynamic becomes initial exec,
      // which keeps its GOT slot (the offset); its own initial exec stays.
      {"shared symbol", ZEM_OUTPUT_EXECUTABLE, true,
       PPC_TLS_MARK | PPC_TLS_GDIE | PPC_TLS_TPREL, 2, PPC_TLS_MARK, 0, 0},
      // A shared library keeps every access as written.
      {"shared output", ZEM_OUTPUT_SHARED, false, PPC_TLS_MARK | PPC_TLS_GD | PPC_TLS_TPREL, 2,
       PPC_TLS_MARK | PPC_TLS_LD, 1, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    params_.output_kind = c.output_kind;
    gtls_->elf.defined_by_shared = c.gtls_in_shared_library;
    ASSERT_TRUE(ppc_elf_tls_optimize(output_.get(), &params_));
    EXPECT_EQ(gtls_->tls_mask, c.gtls_mask);
    EXPECT_EQ(gtls_->elf.got_entry, c.gtls_got);
    EXPECT_EQ(locals().tls_masks[kLtls], c.ltls_mask);
    EXPECT_EQ(locals().got[kLtls], c.ltls_got);
    EXPECT_EQ(symbol("__tls_get_addr")->plt_refs->count, c.calls);
    EXPECT_TRUE(notes().empty());
  }
}

}  // namespace
