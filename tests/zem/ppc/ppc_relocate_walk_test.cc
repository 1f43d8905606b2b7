// The PowerPC relocation walk on small hand-made objects: each case places
// one instruction or data word, one relocation, and checks the word the
// walk leaves against the relocation's formula.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ppc_fixtures.h"
#include "support/tentative_work.h"
#include "testkit.h"
#include "zem/core/compress.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/section.h"
#include "zem/elf/elf-write.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-relocate.h"
#include "zem/targets/target_list.h"

namespace {

using namespace ppctest;

bool has_message(std::string_view part) {
  for (const std::string &m : messages())
    if (m.find(part) != std::string::npos) return true;
  return false;
}

std::vector<std::string> &undefined_names() {
  static std::vector<std::string> list;
  return list;
}
std::vector<std::string> &overflows() {
  static std::vector<std::string> list;
  return list;
}

const zem_link_report_ops kReport = [] {
  zem_link_report_ops ops = recording_report();
  ops.on_multiple_definition = [](zem_link_params *, zem_link_hash_entry *, zem_file *,
                                  zem_section_record *, uint32_t) { return true; };
  ops.on_undefined_symbol = [](zem_link_params *, const char *name, zem_file *,
                               zem_section_record *, uint32_t, bool) {
    undefined_names().push_back(name);
    return true;
  };
  ops.on_reloc_overflow = [](zem_link_params *, zem_link_hash_entry *, const char *,
                             const char *reloc_name, uint32_t, zem_file *, zem_section_record *,
                             uint32_t) {
    overflows().push_back(reloc_name);
    return true;
  };
  return ops;
}();

// Output addresses of the test's output sections.
constexpr uint32_t kText = 0x10000000;
constexpr uint32_t kTextOffset = 0x100;  // the input .text within its output section
constexpr uint32_t kData = 0x10010000;
constexpr uint32_t kSdata = 0x10020000;
constexpr uint32_t kSdata2 = 0x10030000;
constexpr uint32_t kSdata0 = 0x40;
constexpr uint32_t kTdata = 0x10008000;

class PpcRelocate : public ::testing::Test {
 protected:
  void SetUp() override {
    messages().clear();
    undefined_names().clear();
    overflows().clear();
    previous_ = zem_install_error_handler(record_library);
    ppc_elf_options_reset();
  }
  void TearDown() override {
    if (input_ != nullptr) {
      free(zem_elf_data(input_.get())->local_got);
      zem_elf_data(input_.get())->local_got = nullptr;
    }
    if (params_.hash != nullptr) params_.hash->release(output_.get());
    free(locals_);
    input_.reset();
    output_.reset();
    zem_install_error_handler(previous_);
    ppc_elf_options_reset();
  }

  // Links `.text` (the given words) with its relocations; answers the
  // walk's result, the words are in `words`.
  int relocate(std::vector<uint32_t> text, const std::vector<Reloc> &relocs,
               const std::string &text_flags = kCode, bool big = true,
               unsigned output_kind = ZEM_OUTPUT_EXECUTABLE) {
    std::string yaml = std::string("  Data: ") + (big ? "ELFDATA2MSB" : "ELFDATA2LSB") +
                       "\n  Machine: EM_PPC\nSections:\n"
                       "  - Name: .text\n    Type: SHT_PROGBITS\n    " + text_flags +
                       "\n    AddressAlign: 4\n    Content: \"" + hex_words(text, big) + "\"\n";
    for (const char *name : {".data", ".sdata", ".sdata2", ".PPC.EMB.sdata0", ".got", ".got2"})
      yaml += std::string("  - Name: ") + name +
              "\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_WRITE ]\n"
              "    Content: \"00000000000000000000000000000000\"\n";
    yaml += "  - Name: .tdata\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_WRITE, SHF_TLS ]\n"
            "    Content: \"00000000000000000000000000000000\"\n";
    yaml += "  - Name: .rela.text\n    Type: SHT_RELA\n    Link: .symtab\n    Info: .text\n"
            "    Relocations:\n";
    yaml += ppctest::yaml_relocations(relocs);
    yaml +=
        "Symbols:\n"
        "  - { Name: loc, Section: .data, Value: 8 }\n"
        "  - { Name: here, Section: .text, Value: 0 }\n"
        "  - { Name: sd, Section: .sdata, Value: 4 }\n"
        "  - { Name: sd2, Section: .sdata2, Value: 4 }\n"
        "  - { Name: sd0, Section: .PPC.EMB.sdata0, Value: 4 }\n"
        "  - { Name: gotsym, Section: .got, Value: 4 }\n"
        "  - { Name: ltls, Type: STT_TLS, Section: .tdata, Value: 8 }\n"
        "  - { Name: _SDA_BASE_, Section: .sdata, Value: 0, Binding: STB_GLOBAL }\n"
        "  - { Name: _SDA2_BASE_, Section: .sdata2, Value: 0, Binding: STB_GLOBAL }\n"
        "  - { Name: gdata, Section: .data, Value: 12, Binding: STB_GLOBAL }\n"
        "  - { Name: undef, Binding: STB_GLOBAL }\n"
        "  - { Name: weak, Binding: STB_WEAK }\n"
        "  - { Name: gtls, Type: STT_TLS, Section: .tdata, Value: 4, Binding: STB_GLOBAL }\n"
        "  - { Name: __tls_get_addr, Binding: STB_GLOBAL }\n"
        "  - { Name: _GLOBAL_OFFSET_TABLE_, Section: .got, Value: 8, Binding: STB_GLOBAL }\n";
    const auto path = ppctest::yaml_object(dir_, "in" + std::to_string(++count_) + ".o", "", yaml);
    return link_text(path, big, output_kind);
  }

  // Relocates the `.text` of an object placed at the test's addresses
  // (other sections at 0x10050000 on, 64 KB apart); the words of the
  // result are in `words`.
  int link_text(const testkit::fs::path &path, bool big = true,
                unsigned output_kind = ZEM_OUTPUT_EXECUTABLE) {
    const zem_target_record *target = big ? &zem_elf32_powerpc_target : &zem_elf32_powerpcle_target;
    if (params_.hash != nullptr) params_.hash->release(output_.get());
    params_.hash = nullptr;
    if (input_ != nullptr) {
      free(zem_elf_data(input_.get())->local_got);
      zem_elf_data(input_.get())->local_got = nullptr;
    }
    params_ = {};
    params_.callbacks = &kReport;
    params_.unresolved_in_objects = ZEM_UNRESOLVED_ERROR;
    if (!enter_object(path, target, output_kind, input_, output_, params_)) return -1;
    if (tls_base != 0) {
      tls_ = zem_section_record{};
      tls_.address = tls_base;
      reinterpret_cast<zem_elf_link_table *>(params_.hash)->tls_section = &tls_;
    }

    outputs_.clear();
    outputs_.reserve(64);
    dynamic_relocs_ = zem_section_record{};
    dynamic_bytes_.assign(dynamic_slots * 12, 0);
    dynamic_relocs_.contents = dynamic_bytes_.data();
    dynamic_relocs_.size = dynamic_slots * 12;
    uint32_t next_address = 0x10050000;
    zem_section_record *text_section = nullptr;
    for (zem_section_record *s = input_->first_section; s != nullptr; s = s->next) {
      const std::string name = s->name;
      uint32_t address = 0;
      if (name == ".text") {
        address = kText;
        s->output_offset = kTextOffset;
        text_section = s;
      } else if (name == ".data") {
        if (discard_data) {
          s->output_section = &zem_abs_section;
          continue;
        }
        address = kData;
      } else if (name == ".sdata") {
        address = kSdata;
      } else if (name == ".sdata2") {
        address = kSdata2;
      } else if (name == ".PPC.EMB.sdata0") {
        address = kSdata0;
      } else if (name == ".got") {
        address = 0x10040000;
      } else if (name == ".tdata") {
        address = kTdata;
      } else if ((s->flags & ZEM_SEC_ALLOC) != 0 && outputs_.size() < 63) {
        address = next_address;
        next_address += 0x10000;
      } else {
        continue;
      }
      outputs_.push_back(zem_section_record{});
      outputs_.back().name = s->name;
      outputs_.back().address = address;
      s->output_section = &outputs_.back();
    }
    if (text_section == nullptr) return -1;
    const zem_elf_section_header &symtab = zem_elf_data(input_.get())->symtab_header;
    free(locals_);
    locals_ = zem_elf_get_elf_syms(input_.get(), &symtab, symtab.sh_info, 0, nullptr, nullptr,
                                   nullptr);
    local_sections_.assign(symtab.sh_info, nullptr);
    for (uint32_t i = 0; i < symtab.sh_info; ++i) {
      const uint32_t shndx = locals_[i].st_shndx;
      local_sections_[i] = shndx == 0 ? &zem_und_section
                           : shndx == 0xfffffff1 ? &zem_abs_section
                                                 : zem_elf_section_at_index(input_.get(), shndx);
    }
    zem_elf_reloc_record *rel =
        _zem_elf_load_section_relocs(input_.get(), text_section, nullptr, nullptr, true);
    if (rel == nullptr) return -1;
    rels_ = rel;
    section_ = text_section;
    if (text_is_debugging) text_section->flags |= ZEM_SEC_DEBUGGING;
    if (dynamic_slots != 0) zem_elf_section_data(text_section)->dynamic_reloc_section = &dynamic_relocs_;
    if (tls_marks != 0) mark_tls(text_section, symtab.sh_info);
    if (got_offsets) setup_got(symtab.sh_info);
    if (with_plt) setup_plt();
    bytes_.assign(text_section->size, 0);
    uint8_t *contents = bytes_.data();
    if (!zem_get_full_section_contents(input_.get(), text_section, &contents)) return -1;
    const auto walk = [&] {
      return ppc_elf_relocate_section(output_.get(), &params_, input_.get(), text_section,
                                      bytes_.data(), rel, locals_, local_sections_.data());
    };
    int result = kGivenUp;
    if (!tentatively) {
      result = walk();
    } else {
      try {
        tentative_work_scope scope;
        result = walk();
      } catch (const tentative_work_abandoned &) {
      }
    }
    words.clear();
    for (size_t i = 0; i + 4 <= bytes_.size(); i += 4)
      words.push_back(big ? zem_get_be32(&bytes_[i]) : zem_get_le32(&bytes_[i]));
    return result;
  }

  // What the TLS optimisation decided, installed before the walk: the
  // masks of `gtls` and of the local `ltls`, and the section's mark of
  // calls to __tls_get_addr.
  uint8_t tls_marks = 0;
  void mark_tls(zem_section_record *text, uint32_t locals) {
    auto *table = reinterpret_cast<ppc_elf_link_table *>(params_.hash);
    auto *get_addr = zem_link_hash_lookup(params_.hash, "__tls_get_addr", false, false, true);
    table->tls_get_addr = ppc_sym(zem_elf_sym(get_addr));
    ppc_sym(zem_elf_sym(zem_link_hash_lookup(params_.hash, "gtls", false, false, true)))->tls_mask =
        tls_marks;
    text->format_flags |= PPC_SEC_CALLS_TLS_GET_ADDR;
    for (uint32_t i = 0; i < locals; ++i) local_arrays(locals).tls_masks[i] = tls_marks;
  }
  ppc_local_arrays local_arrays(uint32_t locals) {
    zem_elf_file_data *data = zem_elf_data(input_.get());
    if (data->local_got == nullptr) data->local_got = calloc(1, ppc_local_arrays_bytes(locals));
    return ppc_local_arrays_of(input_.get(), locals);
  }

  // A sized GOT (32 bytes at 0x10040010, _GLOBAL_OFFSET_TABLE_ at
  // 0x10040008): `loc` has its slot at offset 4, `gtls` at 8.
  bool got_offsets = false;
  std::vector<uint8_t> got_bytes;
  void setup_got(uint32_t locals) {
    auto *table = reinterpret_cast<ppc_elf_link_table *>(params_.hash);
    got_out_ = zem_section_record{};
    got_out_.name = ".got";
    got_out_.address = 0x10040000;
    got_ = zem_section_record{};
    got_.output_section = &got_out_;
    got_.output_offset = 0x10;
    got_bytes.assign(32, 0);
    got_.contents = got_bytes.data();
    got_.size = 32;
    table->elf.got_section = &got_;
    table->elf.got_symbol =
        zem_elf_sym(zem_link_hash_lookup(params_.hash, "_GLOBAL_OFFSET_TABLE_", false, false, true));
    local_arrays(locals).got[1] = 4;  // `loc`
    zem_elf_sym(zem_link_hash_lookup(params_.hash, "gtls", false, false, true))->got_entry = 8;
  }

  // A secure PLT whose glink stubs are at 0x10070000: `gdata` is called
  // through (none, 0) at glink + 0x20 and (.got2, 0x8000) at glink + 0x30.
  bool with_plt = false;
  static constexpr uint32_t kGlink = 0x10070000;
  void setup_plt() {
    auto *table = reinterpret_cast<ppc_elf_link_table *>(params_.hash);
    plt_out_ = zem_section_record{};
    plt_out_.address = 0x10080000;
    plt_ = zem_section_record{};
    plt_.output_section = &plt_out_;
    glink_out_ = zem_section_record{};
    glink_out_.address = kGlink;
    glink_ = zem_section_record{};
    glink_.output_section = &glink_out_;
    table->elf.plt_section = &plt_;
    table->glink = &glink_;
    table->plt_type = 2;
    zem_section_record *got2 = nullptr;
    for (zem_section_record *s = input_->first_section; s != nullptr; s = s->next)
      if (std::string(s->name) == ".got2") got2 = s;
    refs_[0] = {nullptr, 0, nullptr, 8, 0x20};
    refs_[1] = {&refs_[0], 0x8000, got2, 0x10, 0x31};
    ppc_sym(zem_elf_sym(zem_link_hash_lookup(params_.hash, "gdata", false, false, true)))->plt_refs =
        &refs_[1];
  }

  const testkit::TempDir &dir() const { return dir_; }
  zem_file *input() const { return input_.get(); }

  // The walk runs as a worker's tentative work; kGivenUp: it gave up.
  bool tentatively = false;
  static constexpr int kGivenUp = -2;

  std::vector<uint32_t> words;
  uint32_t tls_base = 0;  // the link's TLS segment address, when non-zero
  bool discard_data = false;  // .data was removed from the output
  bool text_is_debugging = false;
  uint32_t dynamic_slots = 0;  // entries of the text's dynamic relocation section
  zem_section_record dynamic_relocs_{};
  std::vector<uint8_t> dynamic_bytes_;
  zem_elf_reloc_record *rels_ = nullptr;
  zem_section_record *section_ = nullptr;
  zem_link_params params_{};

 private:
  testkit::TempDir dir_;
  int count_ = 0;
  zem_section_record tls_{};
  zem_section_record got_{};
  zem_section_record got_out_{};
  zem_section_record plt_{}, plt_out_{}, glink_{}, glink_out_{};
  ppc_plt_ref refs_[2]{};
  ppctest::Handle input_;
  ppctest::Handle output_;
  std::vector<zem_section_record> outputs_;
  zem_elf_raw_symbol *locals_ = nullptr;
  std::vector<zem_section_record *> local_sections_;
  std::vector<uint8_t> bytes_;
  zem_error_handler previous_ = nullptr;
};

constexpr uint32_t kLoc = kData + 8;     // address of `loc`
constexpr uint32_t kGdata = kData + 12;  // address of `gdata`
constexpr uint32_t kPlace = kText + kTextOffset;

struct WordCase {
  const char *what;
  uint32_t type;
  const char *symbol;
  int32_t addend;
  uint32_t offset;  // of the relocation, within the second word
  uint32_t insn;    // the second word before
  uint32_t expect;  // and after
};

// The second word (at .text+4) holds the relocated field.
TEST_F(PpcRelocate, OrdinaryTypesFollowTheirFormulas) {
  const uint32_t p = kPlace + 4;
  const auto ha = [](uint32_t v) { return ((v + 0x8000) >> 16) & 0xffff; };
  const WordCase cases[] = {
      {"ADDR32", R_PPC_ADDR32, "loc", 4, 0, 0, kLoc + 4},
      {"ADDR16_LO", R_PPC_ADDR16_LO, "loc", 0x20, 2, 0x38630000, 0x38630000 | ((kLoc + 0x20) & 0xffff)},
      {"ADDR16_HI", R_PPC_ADDR16_HI, "gdata", 0, 2, 0x3c600000, 0x3c600000 | (kGdata >> 16)},
      {"ADDR16_HA carries", R_PPC_ADDR16_HA, "loc", 0x8000, 2, 0x3c600000, 0x3c600000 | ha(kLoc + 0x8000)},
      {"REL24", R_PPC_REL24, "loc", 0, 0, 0x48000001, 0x48000001 | ((kLoc - p) & 0x3fffffc)},
      {"REL32", R_PPC_REL32, "loc", 0, 0, 0, kLoc - p},
      {"REL16_HA", R_PPC_REL16_HA, "loc", 0, 2, 0x3c600000, 0x3c600000 | ha(kLoc - (p + 2))},
      {"REL16_LO", R_PPC_REL16_LO, "loc", 0, 2, 0x38630000, 0x38630000 | ((kLoc - (p + 2)) & 0xffff)},
      {"SECTOFF", R_PPC_SECTOFF, "loc", 0, 2, 0x38600000, 0x38600008},
      {"ADDR14 keeps the other bits", R_PPC_ADDR14, "here", 0x40, 0, 0x41820000, 0x41820000 | ((kPlace + 0x40) & 0xfffc)},
      {"REL14_BRTAKEN forward sets the bit", R_PPC_REL14_BRTAKEN, "here", 0x40, 0, 0x41820000, 0x41a20000 | 0x3c},
      {"REL14_BRTAKEN backward clears it", R_PPC_REL14_BRTAKEN, "here", 0, 0, 0x41a20000, 0x41820000 | 0xfffc},
      {"REL14_BRNTAKEN backward sets it", R_PPC_REL14_BRNTAKEN, "here", 0, 0, 0x41820000, 0x41a20000 | 0xfffc},
      {"EMB_NADDR32 negates", R_PPC_EMB_NADDR32, "loc", 0, 0, 0, 0u - kLoc},
      {"EMB_NADDR16_HA", R_PPC_EMB_NADDR16_HA, "loc", 0, 2, 0x3c600000, 0x3c600000 | ha(0u - kLoc)},
      {"NONE leaves the word", R_PPC_NONE, "", 0, 0, 0x12345678, 0x12345678},
      {"symbol 0 is absolute zero", R_PPC_ADDR32, "", 0x1234, 0, 0, 0x1234},
      {"REL16DX_HA splits the field", R_PPC_REL16DX_HA, "loc", 0, 0, 0x4c000004,
       [] {
         const uint32_t v = (kLoc - (kPlace + 4) + 0x8000) >> 16;
         return (0x4c000004 & 0xffe0003e) | (v & 0xffc1) | ((v & 0x3e) << 15);
       }()},
  };
  for (const WordCase &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(relocate({0x60000000, c.insn}, {{4 + c.offset, c.type, c.symbol, c.addend}}), 1);
    EXPECT_EQ(words[1], c.expect) << std::hex << words[1];
  }
}

TEST_F(PpcRelocate, LittleEndianObjectsUseTheLowHalf) {
  ASSERT_EQ(relocate({0x3c600000, 0x38630000},
                     {{0, R_PPC_ADDR16_HA, "loc", 0}, {4, R_PPC_ADDR16_LO, "loc", 0}},
                     kCode, false),
            1);
  EXPECT_EQ(words[0], 0x3c600000u | ((kLoc + 0x8000) >> 16));
  EXPECT_EQ(words[1], 0x38630000u | (kLoc & 0xffff));
}

TEST_F(PpcRelocate, SixteenBitOverflowFollowsTheInstruction) {
  struct Case {
    const char *what;
    uint32_t insn;
    int32_t addend;  // against the absolute zero of `weak`
    bool overflows;
  } cases[] = {
      {"cmplwi takes 0xffff", 0x28030000, 0xffff, false},
      {"cmplwi takes -0x8000", 0x28030000, -0x8000, false},
      {"ori takes 0xffff", 0x60630000, 0xffff, false},
      {"ori refuses -1", 0x60630000, -1, true},
      {"addi refuses 0x8000", 0x38630000, 0x8000, true},
      {"addi takes -0x8000", 0x38630000, -0x8000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    overflows().clear();
    relocate({c.insn}, {{2, R_PPC_ADDR16, "weak", c.addend}});
    EXPECT_EQ(!overflows().empty(), c.overflows);
  }
  // In VLE code every 16-bit field is signed.
  overflows().clear();
  relocate({0x60630000}, {{2, R_PPC_ADDR16, "weak", 0xffff}},
           kVle);
  EXPECT_EQ(overflows().size(), 1u);
}

TEST_F(PpcRelocate, DsFormLowHalfMustBeAMultiple) {
  // ld r3,lo(x)(r4): low bits 0 are the instruction's own.
  EXPECT_EQ(relocate({0xe8640000}, {{2, R_PPC_ADDR16_LO, "loc", 2}}), 0);
  EXPECT_TRUE(has_message("not a multiple of %u"));
  EXPECT_EQ(relocate({0xe8640000}, {{2, R_PPC_ADDR16_LO, "loc", 4}}), 1);
  EXPECT_EQ(words[0], 0xe8640000u | ((kLoc + 4) & 0xffff));
  // DQ form (primary opcode 56) wants 16.
  messages().clear();
  EXPECT_EQ(relocate({0xe0640000}, {{2, R_PPC_ADDR16_LO, "loc", 4}}), 0);
  EXPECT_TRUE(has_message("not a multiple of %u"));
}

TEST_F(PpcRelocate, UnknownAndUnsupportedTypesFailWithTheirMessages) {
  // No description for type 60: the number is printed, nothing is read.
  EXPECT_EQ(relocate({0x11111111}, {{0, 60, "loc", 0}}), 0);
  EXPECT_TRUE(has_message("unknown relocation type %d"));
  EXPECT_EQ(words[0], 0x11111111u);
  messages().clear();
  EXPECT_EQ(relocate({0x11111111}, {{0, R_PPC_COPY, "loc", 0}}), 0);
  EXPECT_TRUE(has_message("is not yet supported"));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  EXPECT_EQ(words[0], 0x11111111u);
}

TEST_F(PpcRelocate, UndefinedSymbolsAreReported) {
  EXPECT_EQ(relocate({0x48000001}, {{0, R_PPC_REL24, "undef", 0}}), 1);
  ASSERT_EQ(undefined_names().size(), 1u);
  EXPECT_EQ(undefined_names()[0], "undef");
  // An undefined weak symbol is zero and quiet.
  undefined_names().clear();
  EXPECT_EQ(relocate({0}, {{0, R_PPC_ADDR32, "weak", 8}}), 1);
  EXPECT_TRUE(undefined_names().empty());
  EXPECT_EQ(words[0], 8u);
}

TEST_F(PpcRelocate, RelocationsOutsideTheSectionAreRefused) {
  EXPECT_EQ(relocate({0}, {{2, R_PPC_ADDR32, "loc", 0}}), 0);
  EXPECT_EQ(relocate({0}, {{0xfffffffe, R_PPC_ADDR16_LO, "loc", 0}}), 0);
  EXPECT_EQ(words[0], 0u);
}

TEST_F(PpcRelocate, ReferencesToRemovedSectionsBecomeNullRelocations) {
  discard_data = true;
  ASSERT_EQ(relocate({0xffffffff, 0x3c60ffff}, {{0, R_PPC_ADDR32, "loc", 4}, {6, R_PPC_ADDR16_HA, "loc", 0}}),
            1);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0x3c600000u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rels_[i].r_info, 0u);
    EXPECT_EQ(rels_[i].r_addend, 0);
  }
  EXPECT_EQ(rels_[1].r_offset, 6u);
}

TEST_F(PpcRelocate, PositionIndependentOutputEmitsDynamicRelocations) {
  // Without the section that must receive it, the walk fails at once.
  EXPECT_EQ(relocate({0}, {{0, R_PPC_ADDR32, "loc", 4}}, kCode, true, ZEM_OUTPUT_PIE), 0);

  dynamic_slots = 1;
  ASSERT_EQ(relocate({0, 0x48000001}, {{0, R_PPC_ADDR32, "loc", 4}, {4, R_PPC_REL24, "here", 0}},
                     kCode, true, ZEM_OUTPUT_PIE),
            1);
  // A relative relocation carries the address; the field gets zero.
  EXPECT_EQ(dynamic_relocs_.reloc_count, 1u);
  EXPECT_EQ(zem_get_be32(&dynamic_bytes_[0]), kPlace);
  EXPECT_EQ(zem_get_be32(&dynamic_bytes_[4]), uint32_t{R_PPC_RELATIVE});
  EXPECT_EQ(zem_get_be32(&dynamic_bytes_[8]), kLoc + 4);
  EXPECT_EQ(words[0], 0u);
  // A call to a local symbol needs no dynamic relocation.
  EXPECT_EQ(words[1], 0x48000001u | ((0u - 4) & 0x3fffffc));
}

TEST_F(PpcRelocate, RelocatableDebuggingSectionsDropRemovedReferences) {
  discard_data = true;
  text_is_debugging = true;
  ASSERT_EQ(relocate({0xffffffff, 0, 0},
                     {{0, R_PPC_ADDR32, "loc", 0}, {4, R_PPC_ADDR32, "here", 0},
                      {8, R_PPC_ADDR32, "loc", 0}},
                     kCode, true, ZEM_OUTPUT_RELOCATABLE),
            1);
  EXPECT_EQ(words[0], 0u);
  // The entry that survives moved down; the section counts one.
  EXPECT_EQ(section_->reloc_count, 1u);
  EXPECT_EQ(rels_[0].r_offset, 4u);
  EXPECT_EQ(zem_elf_single_reloc_header(section_)->sh_size, 12u);
}

TEST_F(PpcRelocate, RelocatableOutputKeepsFieldsAndEntries) {
  EXPECT_EQ(relocate({0x3c600000}, {{2, R_PPC_ADDR16_HA, "loc", 4}}, kCode,
                     true, ZEM_OUTPUT_RELOCATABLE),
            1);
  EXPECT_EQ(words[0], 0x3c600000u);
  EXPECT_EQ(rels_[0].r_info & 0xff, R_PPC_ADDR16_HA);
  EXPECT_EQ(rels_[0].r_addend, 4);
}

// VLE split fields: form A (e_add2i.) and form D (e_or2i) layouts.
TEST_F(PpcRelocate, VleSplitFields) {
  const uint32_t form_a = 0x7060c000;  // e_add2is-like: (insn & 0xfc00d000) == 0x7000c000
  const uint32_t form_d = 0x7060a000;  // (insn & 0xfc00f000) == 0x7000a000
  const uint32_t v = kLoc + 0x1234;
  const auto a_layout = [](uint32_t insn, uint32_t value) {
    return (insn & 0xffe0f800) | ((value & 0xf800) << 5) | (value & 0x7ff);
  };
  const auto d_layout = [](uint32_t insn, uint32_t value) {
    return (insn & 0xfc1ff800) | ((value & 0xf800) << 10) | (value & 0x7ff);
  };
  const std::string &vle = kVle;
  struct Case {
    uint32_t type;
    uint32_t insn;
    uint32_t expect;
  } cases[] = {
      {R_PPC_VLE_LO16A, form_a, a_layout(form_a, v & 0xffff)},
      {R_PPC_VLE_HI16D, form_d, d_layout(form_d, v >> 16)},
      {R_PPC_VLE_HA16A, form_a, a_layout(form_a, ((v + 0x8000) >> 16) & 0xffff)},
      {R_PPC_VLE_ADDR20, 0x70600000,
       0x70600000 | ((v & 0xf0000) >> 5) | ((v & 0xf800) << 5) | (v & 0x7ff)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(relocate({c.insn}, {{0, c.type, "loc", 0x1234}}, vle), 1);
    EXPECT_EQ(words[0], c.expect) << std::hex << words[0];
  }
  // A form-D request on a form-A instruction: the message, then form D.
  messages().clear();
  ASSERT_EQ(relocate({form_a}, {{0, R_PPC_VLE_LO16D, "loc", 0x1234}}, vle), 1);
  EXPECT_TRUE(has_message("expected 16A style relocation"));
  EXPECT_EQ(words[0], d_layout(form_a, v & 0xffff));
  // With the fix-up allowed the instruction's own form is used, silently.
  messages().clear();
  ppc_elf_builtin_link_options().vle_reloc_fixup = 1;
  ASSERT_EQ(relocate({form_a}, {{0, R_PPC_VLE_LO16D, "loc", 0x1234}}, vle), 1);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(words[0], a_layout(form_a, v & 0xffff));
}

TEST_F(PpcRelocate, LocalCallInVleCodeTakesTheVleBranchLayout) {
  // e_b: 24-bit displacement, shifted right by one, at bit 1.
  ASSERT_EQ(relocate({0x78000000, 0x78000000}, {{4, R_PPC_LOCAL24PC, "here", 0x10}},
                     kVle),
            1);
  EXPECT_EQ(words[1], 0x78000000u | ((0x10u - 4) & 0x1fffffe));
}

// The j700m913 check looks at the instruction's real address: output
// section address + the input's offset in it + the offset.
TEST_F(PpcRelocate, J700m913BranchCheckUsesTheRealPlace) {
  const std::string &vle = kVle;
  // kPlace is 0x10000100: offset 0x3f02 puts the branch at 0x10004002.
  const uint32_t offset = 0x4000 - kTextOffset + 2;
  // Bytes, not words: the words before the branch are read at offset - 4
  // and offset - 6, which are not word-aligned.
  std::vector<uint32_t> text((offset + 8) / 4, 0x60000000);
  std::vector<uint8_t> bytes(text.size() * 4, 0);
  auto put = [&](uint32_t at, uint32_t w) {
    bytes[at] = w >> 24; bytes[at + 1] = w >> 16; bytes[at + 2] = w >> 8; bytes[at + 3] = w;
  };
  put(offset - 6, 0x60000000);   // opcode 24 (ori): not in the hazard set
  put(offset - 4, 0x10000000);   // opcode 4: in the hazard set
  put(offset, 0x78000000);       // e_b
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = (bytes[4 * i] << 24) | (bytes[4 * i + 1] << 16) | (bytes[4 * i + 2] << 8) | bytes[4 * i + 3];
  // Target: displacement with low 14 bits (bit 0 aside) all ones.
  const int32_t addend = static_cast<int32_t>(offset + 0x3ffe);
  EXPECT_EQ(relocate(text, {{offset, R_PPC_VLE_REL24, "here", addend}}, vle), 0);
  EXPECT_TRUE(has_message("j700m913"));
  messages().clear();
  ppc_elf_builtin_link_options().no_j700m913_rel_error = 1;
  EXPECT_EQ(relocate(text, {{offset, R_PPC_VLE_REL24, "here", addend}}, vle), 1);
  EXPECT_FALSE(has_message("j700m913"));
}

TEST_F(PpcRelocate, SmallDataRelocations) {
  // SDAREL16: relative to _SDA_BASE_ (the start of .sdata here).
  ASSERT_EQ(relocate({0x38620000}, {{2, R_PPC_SDAREL16, "sd", 2}}), 1);
  EXPECT_EQ(words[0], 0x38620006u);
  EXPECT_TRUE(messages().empty());
  // Against a symbol outside .sdata/.sbss: the message, but the link goes on.
  ASSERT_EQ(relocate({0x38620000}, {{2, R_PPC_SDAREL16, "loc", 0}}), 1);
  EXPECT_TRUE(has_message("wrong output section"));

  // EMB_SDA21 picks the base register from the target's section.
  const uint32_t lwz = 0x80600000;  // lwz 3,0(0)
  struct Case {
    const char *symbol;
    uint32_t expect;
  } cases[] = {
      {"sd", lwz | (13 << 16) | 4},
      {"sd2", lwz | (2 << 16) | 4},
      {"sd0", lwz | (kSdata0 + 4)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.symbol);
    ASSERT_EQ(relocate({lwz | (5 << 16)}, {{0, R_PPC_EMB_SDA21, c.symbol, 0}}), 1);
    EXPECT_EQ(words[0], c.expect) << std::hex << words[0];
  }
  messages().clear();
  EXPECT_EQ(relocate({lwz}, {{0, R_PPC_EMB_SDA21, "loc", 0}}), 0);
  EXPECT_TRUE(has_message("wrong output section"));
}

TEST_F(PpcRelocate, VleSda21IntoTheZeroAreaLoadsTheValue) {
  const std::string &vle = kVle;
  ASSERT_EQ(relocate({0x70600000}, {{0, R_PPC_VLE_SDA21, "sd0", 0x7ffff - 0x44}}, vle), 1);
  EXPECT_TRUE(overflows().empty());
  const uint32_t v = 0x7ffff;
  EXPECT_EQ(words[0], 0x70600000u | (v & 0x7ff) | ((v & 0xf0000) >> 5) | ((v & 0xf800) << 5));
  relocate({0x70600000}, {{0, R_PPC_VLE_SDA21, "sd0", 0x80000 - 0x44}}, vle);
  EXPECT_EQ(overflows().size(), 1u);
}

TEST_F(PpcRelocate, VleSdarelSplitsTheBaseOffset) {
  const uint32_t form_d = 0x7060a000;
  ASSERT_EQ(relocate({form_d}, {{0, R_PPC_VLE_SDAREL_LO16D, "sd2", 0x10}},
                     kVle),
            1);
  EXPECT_EQ(words[0], (form_d & 0xfc1ff800) | 0x14);
}

TEST_F(PpcRelocate, TlsOffsetsWithoutTlsSectionKeepTheAddress) {
  // No TLS segment in this link: the offset adjustment is skipped.
  ASSERT_EQ(relocate({0x38620000}, {{2, R_PPC_DTPREL16, "weak", 0x10}}), 1);
  EXPECT_EQ(words[0], 0x38620010u);
}

TEST_F(PpcRelocate, TprelAgainstUndefinedWeakDropsTheThreadPointer) {
  // lwz 3,x@tprel(2) against an undefined weak symbol becomes lwz 3,0(0).
  ASSERT_EQ(relocate({0x80620000}, {{2, R_PPC_TPREL16, "weak", 0}}), 1);
  EXPECT_EQ(words[0], 0x80600000u);
}

TEST_F(PpcRelocate, TlsOffsetsFromTheTlsBase) {
  tls_base = kData;  // `loc` is 8 bytes into the TLS segment
  const struct {
    uint32_t type;
    uint32_t insn;
    uint32_t expect;
  } cases[] = {
      {R_PPC_TPREL16_HA, 0x3c620000, 0x3c620000 | (((8 - 0x7000 + 0x8000) >> 16) & 0xffff)},
      {R_PPC_TPREL16_LO, 0x38630000, 0x38630000 | ((8u - 0x7000) & 0xffff)},
      {R_PPC_DTPREL16, 0x38630000, 0x38630000 | ((8u - 0x8000) & 0xffff)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(relocate({c.insn}, {{2, c.type, "loc", 0}}), 1);
    EXPECT_EQ(words[0], c.expect) << std::hex << words[0];
  }
  ASSERT_EQ(relocate({0}, {{0, R_PPC_TPREL32, "loc", 4}}), 1);
  EXPECT_EQ(words[0], 12u - 0x7000);
  ASSERT_EQ(relocate({0}, {{0, R_PPC_DTPMOD32, "loc", 4}}), 1);
  EXPECT_EQ(words[0], 1u);
}

// A compiled object relocated by the walk gives the code ld.lld-19 gives
// for the same placement: local section symbols, global data and calls.
// TLS transitions: with the access optimised (marker set, kind bit clear)
// the code sequences become local-exec ones relative to the thread pointer
// (r2 = TLS base + 0x7000).
constexpr uint32_t kGtlsTp = 4 - 0x7000;  // gtls's offset from the thread pointer
uint32_t ha16(uint32_t v) { return ((v + 0x8000) >> 16) & 0xffff; }

TEST_F(PpcRelocate, GeneralDynamicWithMarkerBecomesLocalExec) {
  tls_base = kTdata;
  tls_marks = PPC_TLS_MARK;
  ASSERT_EQ(relocate({0x387f0000, 0x48000001},
                     {{2, R_PPC_GOT_TLSGD16, "gtls", 0},
                      {4, R_PPC_TLSGD, "gtls", 0},
                      {4, R_PPC_REL24, "__tls_get_addr", 0}}),
            1);
  EXPECT_EQ(words[0], 0x3c620000u | ha16(kGtlsTp));  // addis 3,2,gtls@tprel@ha
  EXPECT_EQ(words[1], 0x38630000u | (kGtlsTp & 0xffff));  // addi 3,3,gtls@tprel@l
  EXPECT_EQ(rels_[0].r_info & 0xff, R_PPC_TPREL16_HA);
  EXPECT_EQ(rels_[1].r_info & 0xff, R_PPC_TPREL16_LO);
  EXPECT_EQ(rels_[1].r_offset, 6u);
  EXPECT_EQ(rels_[2].r_info, uint32_t{R_PPC_NONE});
}

TEST_F(PpcRelocate, GeneralDynamicCallWithoutMarkerIsRewrittenToo) {
  tls_base = kTdata;
  tls_marks = PPC_TLS_MARK;
  ASSERT_EQ(relocate({0x387f0000, 0x48000001},
                     {{2, R_PPC_GOT_TLSGD16, "gtls", 0}, {4, R_PPC_REL24, "__tls_get_addr", 0}}),
            1);
  EXPECT_EQ(words[0], 0x3c620000u | ha16(kGtlsTp));
  EXPECT_EQ(words[1], 0x38630000u | (kGtlsTp & 0xffff));
  EXPECT_EQ(rels_[1].r_info & 0xff, R_PPC_TPREL16_LO);
  // Without a call relocation only the first instruction changes.
  ASSERT_EQ(relocate({0x387f0000, 0x12345678}, {{2, R_PPC_GOT_TLSGD16, "gtls", 0}}), 1);
  EXPECT_EQ(words[0], 0x3c620000u | ha16(kGtlsTp));
  EXPECT_EQ(words[1], 0x12345678u);
}

TEST_F(PpcRelocate, GotReferencesFillTheirSlotsOnce) {
  got_offsets = true;
  // lwz 3,loc@got(30) twice: one slot, written once, holding the address.
  ASSERT_EQ(relocate({0x807e0000, 0x809e0000},
                     {{2, R_PPC_GOT16, "loc", 0}, {6, R_PPC_GOT16, "loc", 0}}),
            1);
  // The slot's offset from _GLOBAL_OFFSET_TABLE_: 0x10040014 - 0x10040008.
  EXPECT_EQ(words[0], 0x807e000cu);
  EXPECT_EQ(words[1], 0x809e000cu);
  EXPECT_EQ(zem_get_be32(&got_bytes[4]), kLoc);
  EXPECT_EQ(zem_elf_data(input())->local_got != nullptr, true);
  EXPECT_EQ(ppc_local_arrays_of(input(), zem_elf_data(input())->symtab_header.sh_info).got[1] & 1, 1);
}

TEST_F(PpcRelocate, GeneralDynamicToInitialExecUsesTheTpSlot) {
  got_offsets = true;
  tls_base = kTdata;
  tls_marks = PPC_TLS_MARK | PPC_TLS_GDIE;
  ASSERT_EQ(relocate({0x387f0000, 0x48000001},
                     {{2, R_PPC_GOT_TLSGD16, "gtls", 0},
                      {4, R_PPC_TLSGD, "gtls", 0},
                      {4, R_PPC_REL24, "__tls_get_addr", 0}}),
            1);
  EXPECT_EQ(words[0], 0x807f0010u);  // lwz 3,gtls@got@tprel(31)
  EXPECT_EQ(words[1], 0x7c631214u);  // add 3,3,2
  EXPECT_EQ(zem_get_be32(&got_bytes[8]), kGtlsTp);
  EXPECT_EQ(rels_[0].r_info & 0xff, R_PPC_GOT_TPREL16);
  EXPECT_EQ(rels_[1].r_info & 0xff, R_PPC_NONE);
  EXPECT_EQ(rels_[2].r_info, uint32_t{R_PPC_NONE});
}

TEST_F(PpcRelocate, InitialExecBecomesLocalExec) {
  tls_base = kTdata;
  tls_marks = PPC_TLS_MARK;
  // lwz 9,gtls@got@tprel(31); add 3,9,gtls@tls
  ASSERT_EQ(relocate({0x813f0000, 0x7c691214},
                     {{2, R_PPC_GOT_TPREL16, "gtls", 0}, {4, R_PPC_TLS, "gtls", 0}}),
            1);
  EXPECT_EQ(words[0], 0x3d220000u | ha16(kGtlsTp));        // addis 9,2,ha
  EXPECT_EQ(words[1], 0x38690000u | (kGtlsTp & 0xffff));   // addi 3,9,lo
  // An indexed load through the thread pointer becomes the D form.
  ASSERT_EQ(relocate({0x813f0000, 0x7c69102e},
                     {{2, R_PPC_GOT_TPREL16, "gtls", 0}, {4, R_PPC_TLS, "gtls", 0}}),
            1);
  EXPECT_EQ(words[1], 0x80690000u | (kGtlsTp & 0xffff));   // lwz 3,lo(9)
  // Anything else under R_PPC_TLS cannot be rewritten: refused, not aborted.
  EXPECT_EQ(relocate({0x813f0000, 0x38690000},
                     {{2, R_PPC_GOT_TPREL16, "gtls", 0}, {4, R_PPC_TLS, "gtls", 0}}),
            0);
}

TEST_F(PpcRelocate, LocalDynamicBecomesLocalExecAgainstTheSection) {
  tls_base = kTdata;
  tls_marks = PPC_TLS_MARK;
  // addi 3,31,ltls@got@tlsld; bl __tls_get_addr(ltls@tlsld); addi 9,3,ltls@dtprel
  ASSERT_EQ(relocate({0x387f0000, 0x48000001, 0x39230000},
                     {{2, R_PPC_GOT_TLSLD16, "ltls", 0},
                      {4, R_PPC_TLSLD, "ltls", 0},
                      {4, R_PPC_REL24, "__tls_get_addr", 0},
                      {10, R_PPC_DTPREL16, "ltls", 0}}),
            1);
  // r3 = tp + 0x1000 = the TLS base + 0x8000, from which dtprel counts.
  EXPECT_EQ(words[0], 0x3c620000u);
  EXPECT_EQ(words[1], 0x38631000u);
  EXPECT_EQ(words[2], 0x39230000u | ((8u - 0x8000) & 0xffff));
  // The kept relocations name the section's first local symbol with an
  // addend relative to it.
  EXPECT_EQ(rels_[0].r_info & 0xff, R_PPC_TPREL16_HA);
  EXPECT_EQ(rels_[0].r_addend, static_cast<int32_t>(0x8000 - 8));
  EXPECT_EQ(rels_[2].r_info, uint32_t{R_PPC_NONE});
}

// Relocation on a worker gives up before it makes a GOT slot or a dynamic
// relocation, which the serial link makes in link order; the rest (TLS
// rewrites to local exec too) finishes there with the serial link's words.
TEST_F(PpcRelocate, TentativeWorkGivesUpBeforeItChangesLinkState) {
  enum class link_state { none, plt, dynamic_section, got, tls, tls_got };
  const struct {
    const char *what;
    link_state state;
    unsigned output;
    std::vector<uint32_t> text;
    std::vector<Reloc> relocs;
    bool gives_up;
  } cases[] = {
      {"ordinary words", link_state::none, ZEM_OUTPUT_EXECUTABLE, {0x3c600000, 0x48000001},
       {{2, R_PPC_ADDR16_HA, "gdata", 0}, {4, R_PPC_REL24, "loc", 0}}, false},
      {"call through a glink stub", link_state::plt, ZEM_OUTPUT_PIE, {0x48000001},
       {{0, R_PPC_PLTREL24, "gdata", 0x8000}}, false},
      {"dynamic relocation", link_state::dynamic_section, ZEM_OUTPUT_PIE, {0},
       {{0, R_PPC_ADDR32, "loc", 4}}, true},
      {"GOT slot", link_state::got, ZEM_OUTPUT_EXECUTABLE, {0x807e0000},
       {{2, R_PPC_GOT16, "loc", 0}}, true},
      {"TLS rewrite to local exec", link_state::tls, ZEM_OUTPUT_EXECUTABLE,
       {0x387f0000, 0x48000001},
       {{2, R_PPC_GOT_TLSGD16, "gtls", 0}, {4, R_PPC_REL24, "__tls_get_addr", 0}}, false},
      {"TLS rewrite to initial exec", link_state::tls_got, ZEM_OUTPUT_EXECUTABLE,
       {0x387f0000, 0x48000001},
       {{2, R_PPC_GOT_TLSGD16, "gtls", 0}, {4, R_PPC_REL24, "__tls_get_addr", 0}}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    with_plt = c.state == link_state::plt;
    dynamic_slots = c.state == link_state::dynamic_section ? 1 : 0;
    got_offsets = c.state == link_state::got || c.state == link_state::tls_got;
    tls_base = c.state == link_state::tls || c.state == link_state::tls_got ? kTdata : 0;
    tls_marks = c.state == link_state::tls       ? PPC_TLS_MARK
                : c.state == link_state::tls_got ? PPC_TLS_MARK | PPC_TLS_GDIE
                                                 : 0;
    tentatively = false;
    ASSERT_EQ(relocate(c.text, c.relocs, kCode, true, c.output), 1);
    const std::vector<uint32_t> serial = words;
    tentatively = true;
    const int result = relocate(c.text, c.relocs, kCode, true, c.output);
    if (c.gives_up) {
      EXPECT_EQ(result, kGivenUp);
      EXPECT_EQ(dynamic_relocs_.reloc_count, 0u);
      EXPECT_EQ(got_bytes, std::vector<uint8_t>(got_bytes.size(), 0));
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(words, serial);
    }
    EXPECT_TRUE(messages().empty());
  }
}

TEST_F(PpcRelocate, PltCallsGoToTheirGlinkStub) {
  with_plt = true;
  const auto bl_to = [](uint32_t target) { return 0x48000001u | ((target - kPlace) & 0x3fffffc); };
  struct Case {
    const char *what;
    unsigned output;
    int32_t addend;
    uint32_t stub;
  } cases[] = {
      {"pic call keyed by .got2 and 0x8000", ZEM_OUTPUT_PIE, 0x8000, kGlink + 0x30},
      {"pic call without .got2 addend", ZEM_OUTPUT_PIE, 0, kGlink + 0x20},
      {"executable call ignores the addend", ZEM_OUTPUT_EXECUTABLE, 0x8000, kGlink + 0x20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(relocate({0x48000001}, {{0, R_PPC_PLTREL24, "gdata", c.addend}}, kCode, true, c.output),
              1);
    EXPECT_EQ(words[0], bl_to(c.stub)) << std::hex << words[0];
  }
}

// Branch stubs appended by the trampoline pass carry an internal
// relocation, and the array a spare null entry at its end.
TEST_F(PpcRelocate, BranchStubsAreWrittenAndCarryTheirTarget) {
  const uint32_t t = kLoc + 0x10;
  const auto ha = [](uint32_t v) { return ((v + 0x8000) >> 16) & 0xffff; };
  ASSERT_EQ(relocate({0, 0, 0, 0}, {{0, R_PPC_STUB_BRANCH, "loc", 0x10}, {0, R_PPC_NONE, "", 0}}),
            1);
  EXPECT_EQ(words, (std::vector<uint32_t>{0x3d800000 | ha(t), 0x398c0000 | (t & 0xffff),
                                          0x7d8903a6, 0x4e800420}));
  EXPECT_EQ(rels_[0].r_info & 0xff, R_PPC_ADDR16_HA);
  EXPECT_EQ(rels_[0].r_offset, 2u);
  EXPECT_EQ(rels_[1].r_info & 0xff, R_PPC_ADDR16_LO);
  EXPECT_EQ(rels_[1].r_offset, 6u);
  EXPECT_EQ(rels_[1].r_addend, 0x10);
  EXPECT_EQ(rels_[1].r_info >> 8, rels_[0].r_info >> 8);

  // Position-independent: the stub starts 12 bytes before the relocation.
  ASSERT_EQ(relocate(std::vector<uint32_t>(8, 0),
                     {{12, R_PPC_STUB_BRANCH, "loc", 0x10}, {0, R_PPC_NONE, "", 0}}, kCode, true,
                     ZEM_OUTPUT_PIE),
            1);
  const uint32_t d = t - (kPlace + 8);
  EXPECT_EQ(words, (std::vector<uint32_t>{0x7c0802a6, 0x429f0005, 0x7d8802a6, 0x3d8c0000 | ha(d),
                                          0x398c0000 | (d & 0xffff), 0x7c0803a6, 0x7d8903a6,
                                          0x4e800420}));

  // Relocatable output: zero immediates, the pair carries the target.
  ASSERT_EQ(relocate({0, 0, 0, 0}, {{0, R_PPC_STUB_BRANCH, "loc", 0x10}, {0, R_PPC_NONE, "", 0}},
                     kCode, true, ZEM_OUTPUT_RELOCATABLE),
            1);
  EXPECT_EQ(words[0], 0x3d800000u);
  EXPECT_EQ(words[1], 0x398c0000u);
  EXPECT_EQ(rels_[1].r_info & 0xff, R_PPC_ADDR16_LO);

  // Without the spare entry the stub is refused.
  EXPECT_EQ(relocate({0, 0, 0, 0}, {{0, R_PPC_STUB_BRANCH, "loc", 0x10}}), 0);
}

TEST_F(PpcRelocate, CompiledCodeMatchesThePeer) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("ld.lld-19");
  REQUIRE_TOOL("llvm-objcopy-19");
  const auto source = dir() / "p.c";
  testkit::write_file(source, R"(
int counter = 5;
static int table[4] = {1, 2, 3, 4};
__attribute__((noinline)) int get(int i) { return table[i & 3] + counter; }
int pick(int i) {
  switch (i) {
    case 0: return get(1);
    case 2: return counter * 3;
    case 3: return get(i) + 7;
    case 5: return counter - 9;
    default: return -1;
  }
}
int loop(int n) { int s = 0; for (int i = 0; i < n; ++i) if (i & 1) s += get(i); return s; }
)");
  const auto object =
      testkit::compile(source, "powerpc-unknown-eabi", {"-O1", "-fno-pic", "-fno-addrsig"});
  ASSERT_EQ(link_text(object), 1);
  EXPECT_TRUE(messages().empty());

  // The same placement for the peer: the other allocated sections of the
  // object follow from 0x10050000 in section order, as the fixture does.
  std::string script = "SECTIONS {\n  .text 0x10000100 : { *(.text) }\n"
                       "  .data 0x10010000 : { *(.data) }\n";
  uint32_t address = 0x10050000;
  for (zem_section_record *s = input()->first_section; s != nullptr; s = s->next) {
    const std::string name = s->name;
    if ((s->flags & ZEM_SEC_ALLOC) == 0 || name == ".text" || name == ".data") continue;
    char line[128];
    snprintf(line, sizeof line, "  %s 0x%x : { *(%s) }\n", name.c_str(), address, name.c_str());
    script += line;
    address += 0x10000;
  }
  script += "}\n";
  testkit::write_file(dir() / "link.t", script);
  const auto linked = dir() / "peer";
  auto result = testkit::run({"ld.lld-19", "-T", (dir() / "link.t").string(), "-e", "0",
                              object.string(), "-o", linked.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto text = dir() / "text.bin";
  result = testkit::run({"llvm-objcopy-19", "-O", "binary", "--only-section=.text",
                         linked.string(), text.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string peer = testkit::read_file(text);
  ASSERT_EQ(peer.size(), words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) {
    const auto *p = reinterpret_cast<const uint8_t *>(peer.data() + 4 * i);
    EXPECT_EQ(words[i], zem_get_be32(p)) << "word " << i;
  }
}

}  // namespace
