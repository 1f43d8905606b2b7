// The areas the relocation walk fills at the end of a relaxed code
// section: pic fix-up stubs for non-PIC accesses to protected data of a
// shared library, and the branch over the stubs of an `.init` piece.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ppc_fixtures.h"
#include "testkit.h"
#include "zem/core/compress.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/section.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-relocate.h"
#include "zem/targets/target_list.h"

namespace {

using namespace ppctest;

const zem_link_report_ops kReport = recording_report();

constexpr uint32_t kText = 0x10000000;
constexpr uint32_t kData = 0x10010000;
constexpr uint32_t kGot = 0x10020000;
constexpr uint32_t kProtGotOffset = 8;  // the GOT word of `prot`

class RelaxedSection : public ::testing::Test {
 protected:
  void SetUp() override {
    messages().clear();
    previous_ = zem_install_error_handler(record_library);
    ppc_elf_options_reset();
  }
  void TearDown() override {
    if (params_.hash != nullptr) params_.hash->release(output_.get());
    params_.hash = nullptr;
    input_.reset();
    output_.reset();
    zem_install_error_handler(previous_);
    ppc_elf_options_reset();
  }

  // Relocates a code section named `name` (the words) placed at kText;
  // `prot` is data at kData + 4 that a shared library defines protected.
  // `relax` is hung on the section as its relaxation record; `raw_size`
  // is its size before relaxation. Answers the walk's result.
  int relocate(const std::string &name, const std::vector<uint32_t> &text,
               const std::vector<Reloc> &relocs, ppc_relax_info *relax, uint32_t raw_size) {
    std::string yaml = "  Data: ELFDATA2MSB\n  Machine: EM_PPC\nSections:\n"
                       "  - Name: " + name +
                       "\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
                       "    AddressAlign: 4\n    Content: \"" + hex_words(text) + "\"\n"
                       "  - Name: .data\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_WRITE ]\n"
                       "    Content: \"00000000000000000000000000000000\"\n"
                       "  - Name: .rela" + name + "\n    Type: SHT_RELA\n    Link: .symtab\n"
                       "    Info: " + name + "\n    Relocations:\n";
    yaml += ppctest::yaml_relocations(relocs);
    yaml += "Symbols:\n"
            "  - { Name: _start, Section: " + name + ", Value: 0, Binding: STB_GLOBAL }\n"
            "  - { Name: prot, Section: .data, Value: 4, Binding: STB_GLOBAL }\n";
    const auto path = ppctest::yaml_object(dir_, "in.o", "", yaml);
    params_ = {};
    params_.callbacks = &kReport;
    if (!enter_object(path, &zem_elf32_powerpc_target, ZEM_OUTPUT_EXECUTABLE, input_, output_,
                      params_))
      return -1;

    zem_section_record *code = nullptr;
    for (zem_section_record *s = input_->first_section; s != nullptr; s = s->next) {
      if (name == s->name) {
        code = s;
        text_out_.name = s->name;
        text_out_.address = kText;
        s->output_section = &text_out_;
      } else if (std::string(s->name) == ".data") {
        data_out_.name = ".data";
        data_out_.address = kData;
        s->output_section = &data_out_;
      }
    }
    if (code == nullptr) return -1;
    if (relax != nullptr || raw_size != 0) {
      code->info_type = PPC_EDIT_TARGET;
      zem_elf_section_data(code)->edit_info = relax;
      code->size_before_relax = raw_size;
    }

    // The protected data of the shared library: its GOT word is made by
    // the fix-up.
    prot_ = zem_elf_sym(zem_link_hash_lookup(params_.hash, "prot", false, false, true));
    prot_->defined_by_object = 0;
    prot_->protected_in_writable = 1;
    prot_->got_entry = kProtGotOffset;
    ppc_sym(prot_)->has_addr16_ha = 1;
    ppc_sym(prot_)->has_addr16_lo = 1;
    auto *table = reinterpret_cast<ppc_elf_link_table *>(params_.hash);
    got_out_.name = ".got";
    got_out_.address = kGot;
    got_.output_section = &got_out_;
    got_bytes_.assign(16, 0);
    got_.contents = got_bytes_.data();
    got_.size = 16;
    table->elf.got_section = &got_;

    const zem_elf_section_header &symtab = zem_elf_data(input_.get())->symtab_header;
    locals_.reset(zem_elf_get_elf_syms(input_.get(), &symtab, symtab.sh_info, 0, nullptr, nullptr,
                                       nullptr));
    local_sections_.assign(symtab.sh_info, nullptr);
    zem_elf_reloc_record *rel =
        _zem_elf_load_section_relocs(input_.get(), code, nullptr, nullptr, true);
    if (rel == nullptr) return -1;
    rels = rel;
    bytes_.assign(code->size, 0);
    uint8_t *contents = bytes_.data();
    if (!zem_get_full_section_contents(input_.get(), code, &contents)) return -1;
    const int result = ppc_elf_relocate_section(output_.get(), &params_, input_.get(), code,
                                                bytes_.data(), rel, locals_.get(),
                                                local_sections_.data());
    words.clear();
    for (size_t i = 0; i + 4 <= bytes_.size(); i += 4) words.push_back(zem_get_be32(&bytes_[i]));
    return result;
  }

  bool reported(const std::string &format) const {
    for (const std::string &m : messages())
      if (m == format) return true;
    return false;
  }
  uint32_t got_word(uint32_t offset) const { return zem_get_be32(&got_bytes_[offset]); }

  std::vector<uint32_t> words;
  zem_elf_reloc_record *rels = nullptr;

 private:
  struct Free {
    void operator()(void *p) const { free(p); }
  };
  testkit::TempDir dir_;
  ppctest::Handle input_, output_;
  zem_link_params params_{};
  zem_section_record text_out_{}, data_out_{}, got_{}, got_out_{};
  std::vector<uint8_t> got_bytes_, bytes_;
  std::unique_ptr<zem_elf_raw_symbol, Free> locals_;
  std::vector<zem_section_record *> local_sections_;
  zem_elf_link_symbol *prot_ = nullptr;
  zem_error_handler previous_ = nullptr;
};

constexpr uint32_t kProt = kData + 4;
constexpr uint32_t kG = kGot + kProtGotOffset;  // where prot's address is loaded from
constexpr uint32_t kLis = 0x3d200000;           // lis 9, prot@ha
constexpr uint32_t kLwz = 0x80690000;           // lwz 3, prot+8@l(9)
constexpr uint32_t kBlr = 0x4e800020;

// The access and a 12-byte pic fix-up area; the relocations end with the
// spare entry that the relaxation pass adds for each stub.
const std::vector<uint32_t> kAccess = {kLis, kLwz, kBlr, 0, 0, 0};
const std::vector<Reloc> kAccessRelocs = {
    {2, R_PPC_ADDR16_HA, "prot", 8}, {6, R_PPC_ADDR16_LO, "prot", 8}, {0, R_PPC_NONE, "", 0}};

TEST_F(RelaxedSection, NonPicAccessToProtectedDataLoadsItsAddressFromTheGot) {
  ppc_elf_builtin_link_options().pic_fixup = 1;
  ppc_relax_info relax{};
  relax.picfixup_size = 12;
  ASSERT_EQ(relocate(".text", kAccess, kAccessRelocs, &relax, 12), 1);
  EXPECT_EQ(words, (std::vector<uint32_t>{
                       0x4800000c,                        // lis -> b stub
                       0x80690008,                        // lwz 3, 8(9): the addend alone
                       kBlr,
                       kLis | ((kG + 0x8000) >> 16),      // stub: lis 9, G@ha
                       0x81290000 | (kG & 0xffff),        //       lwz 9, G@l(9)
                       0x4bfffff0}));                     //       b back to the lwz
  EXPECT_EQ(got_word(kProtGotOffset), kProt);
  // The relocations describe the stub; the load keeps only its addend.
  EXPECT_EQ(rels[0].r_offset, 14u);
  EXPECT_EQ(rels[0].r_info, uint32_t{R_PPC_ADDR16_HA});
  EXPECT_EQ(static_cast<uint32_t>(rels[0].r_addend), kG);
  EXPECT_EQ(rels[1].r_offset, 18u);
  EXPECT_EQ(rels[1].r_info, uint32_t{R_PPC_ADDR16_LO});
  EXPECT_EQ(static_cast<uint32_t>(rels[1].r_addend), kG);
  EXPECT_EQ(rels[2].r_offset, 6u);
  EXPECT_EQ(rels[2].r_info, uint32_t{R_PPC_ADDR16_LO});
  EXPECT_TRUE(messages().empty());
}

TEST_F(RelaxedSection, AccessesTheFixUpCannotRewriteFailTheLink) {
  struct Case {
    const char *what;
    std::vector<uint32_t> text;
    uint32_t area;  // bytes of the fix-up area
    const char *message;
    bool stub;  // the high half still gets its stub
  } cases[] = {
      // addis 9,2,prot@ha is not a lis: the stub would load into the wrong base.
      {"addis", {0x3d220000, kLwz, kBlr, 0, 0, 0}, 12,
       "%X%P: %H: error: %s with unexpected instruction %x\n", false},
      // ori cannot take the low half as a displacement: it keeps the symbol.
      {"ori", {kLis, 0x61290000, kBlr, 0, 0, 0}, 12,
       "%X%P: %H: error: %s with unexpected instruction %x\n", true},
      // No area was reserved for the stub.
      {"no room", {kLis, kLwz, kBlr, 0, 0, 0}, 0, "%X%P: %H: fixup branch overflow\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    messages().clear();
    ppc_elf_builtin_link_options().pic_fixup = 1;
    ppc_relax_info relax{};
    relax.picfixup_size = c.area;
    relocate(".text", c.text, kAccessRelocs, &relax, 12);
    EXPECT_TRUE(reported(c.message));
    if (c.stub) {
      EXPECT_EQ(words[0], 0x4800000cu);
      EXPECT_EQ(words[1], 0x61290000 | ((kProt + 8) & 0xffff));
    } else {
      // The lis is never turned into a branch to a stub that is not there.
      EXPECT_NE(words[0] >> 26, 18u);
      EXPECT_EQ(words[3], 0u);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(RelaxedSection, WithoutTheFixUpTheAccessIsRelocatedAsWritten) {
  ASSERT_EQ(relocate(".text", kAccess, kAccessRelocs, nullptr, 0), 1);
  EXPECT_EQ(words[0], kLis | (((kProt + 8) + 0x8000) >> 16));
  EXPECT_EQ(words[1], kLwz | ((kProt + 8) & 0xffff));
  EXPECT_EQ(words[3], 0u);
}

TEST_F(RelaxedSection, InitPieceBranchesOverItsStubs) {
  struct Case {
    const char *name;
    bool with_record;
    uint32_t expect;
  } cases[] = {
      // The word reserved at the old end skips the 12 bytes after it, with
      // or without a relaxation record; other sections keep it.
      {".init", false, 0x48000010},
      {".fini", true, 0x48000010},
      {".text", true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ppc_relax_info relax{};
    ASSERT_EQ(relocate(c.name, {0x38600001, kBlr, 0, 0, 0, 0}, {{0, R_PPC_NONE, "", 0}},
                       c.with_record ? &relax : nullptr, 8),
              1);
    EXPECT_EQ(words[2], c.expect);
    TearDown();
    SetUp();
  }
}

}  // namespace
