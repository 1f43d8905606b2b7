// Branch trampolines: the reach of each branch field, and the relaxation
// pass on small hand-made objects placed at chosen addresses, followed by
// the relocation walk that writes the stubs it asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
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
#include "zem/ppc/elf32-ppc-trampolines.h"
#include "zem/targets/target_list.h"

namespace {

using F = ppc_branch_field;

TEST(PpcBranchFields, ReachFollowsEachField) {
  struct Case {
    uint32_t type;
    bool vle_section;
    uint32_t distance;
    bool fits;
  } cases[] = {
      {R_PPC_REL24, false, 0x1fffffc, true},
      {R_PPC_REL24, false, 0x2000000, false},
      {R_PPC_REL24, false, 0xfe000000, true},
      {R_PPC_REL24, false, 0xfdfffffc, false},
      {R_PPC_LOCAL24PC, false, 0x1800000, true},
      {R_PPC_REL14, false, 0x7ffc, true},
      {R_PPC_REL14_BRTAKEN, false, 0x8000, false},
      {R_PPC_REL14_BRNTAKEN, false, 0xffff8000, true},
      {R_PPC_VLE_REL24, true, 0xfffffe, true},
      {R_PPC_VLE_REL24, true, 0x1000000, false},
      {R_PPC_VLE_REL24, true, 0xff000000, true},
      {R_PPC_VLE_REL15, true, 0x7ffe, true},
      {R_PPC_VLE_REL15, true, 0x8000, false},
      {R_PPC_VLE_REL8, true, 0xfe, true},
      {R_PPC_VLE_REL8, true, 0x100, false},
      {R_PPC_VLE_REL8, true, 0xffffff00, true},
      // In VLE code the 24-bit call types are applied with the VLE field,
      // so they reach only what that field holds.
      {R_PPC_PLTREL24, true, 0x1000000, false},
      {R_PPC_PLTREL24, false, 0x1000000, true},
      {R_PPC_LOCAL24PC, true, 0x1000000, false},
      {R_PPC_VLE_PLTREL24, true, 0x1000000, false},
      {R_PPC_VLE_PLTREL24, true, 0xfffffe, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " vle " << c.vle_section << " 0x"
                                    << std::hex << c.distance);
    const F field = ppc_branch_field_of(c.type, c.vle_section);
    ASSERT_NE(field, F::none);
    EXPECT_EQ(ppc_branch_fits(field, c.distance), c.fits);
    // A forward stub below the reach always fits the field.
    EXPECT_TRUE(ppc_branch_fits(field, ppc_branch_reach(field) - 4));
  }
  for (uint32_t type : {R_PPC_ADDR24, R_PPC_ADDR14, R_PPC_REL32, R_PPC_ADDR16_HA})
    EXPECT_EQ(ppc_branch_field_of(type, false), F::none) << type;
}

TEST(PpcBranchFields, RetargetKeepsEverythingButTheDisplacement) {
  struct Case {
    F field;
    uint32_t insn;
    uint32_t distance;
    uint32_t expect;
  } cases[] = {
      {F::classic24, 0x48000001, 0x20, 0x48000021},           // bl keeps LK
      {F::classic24, 0x4bfffff1, 0x1fffffc, 0x49fffffd},      // old displacement gone
      {F::classic14, 0x41820003, 0x100, 0x41820103},          // bcla keeps AA/LK
      {F::classic14, 0x4182fff0, 0x8, 0x41820008},
      {F::vle24, 0x79fffffe, 0x1234, 0x78001234},             // e_b
      {F::vle24, 0x78000001, 0xfffffe, 0x78ffffff},           // e_bl
      {F::vle15, 0x7a00fffe, 0x100, 0x7a000100},              // e_bc
      {F::vle15, 0x7a000001, 0x7ffe, 0x7a007fff},             // e_bcl
      {F::vle8, 0xe8ff, 0x10, 0xe808},                        // se_b counts half-words
      {F::vle8, 0xe100, 0xfe, 0xe17f},                        // se_bc
  };
  for (const Case &c : cases)
    EXPECT_EQ(ppc_branch_retarget(c.field, c.insn, c.distance), c.expect)
        << std::hex << c.insn << " + " << c.distance;
}

using namespace ppctest;

const zem_link_report_ops kReport = [] {
  zem_link_report_ops ops = recording_report();
  ops.on_reloc_overflow = [](zem_link_params *, zem_link_hash_entry *, const char *name,
                             const char *, uint32_t, zem_file *, zem_section_record *, uint32_t) {
    messages().push_back(std::string("overflow ") + name);
    return true;
  };
  return ops;
}();

constexpr uint32_t kText = 0x10000000;
constexpr uint32_t kNear = 0x10100000;
constexpr uint32_t kFar = 0x14000000;  // 64 MiB on: out of every branch's reach
constexpr uint32_t kMid = 0x11400000;  // 20 MiB on: within 32 MiB, not 16 MiB

// One big-endian object: `.text` with the test's words and relocations,
// and functions `far`, `mid` and `near` in sections of their own. The
// output sections are made by hand: `.text` at kText, the others at their
// constants.
class Trampolines : public ::testing::Test {
 protected:
  void SetUp() override {
    messages().clear();
    previous_ = zem_install_error_handler(record_library);
    ppc_elf_options_reset();
    options().branch_trampolines = 1;
  }
  void TearDown() override {
    release();
    zem_install_error_handler(previous_);
    ppc_elf_options_reset();
  }
  static ppc_link_options &options() { return ppc_elf_builtin_link_options(); }

  void release() {
    if (params_.hash != nullptr) params_.hash->release(output_.get());
    params_.hash = nullptr;
    if (input_ != nullptr) {
      free(zem_elf_data(input_.get())->local_got);
      zem_elf_data(input_.get())->local_got = nullptr;
    }
    input_.reset();
    output_.reset();
  }

  // Loads the object; false when it cannot be made or opened.
  bool load(const std::vector<uint32_t> &text, const std::vector<Reloc> &relocs,
            unsigned output_kind = ZEM_OUTPUT_EXECUTABLE, const std::string &flags = kCode,
            const std::string &raw_text = "") {
    release();
    std::string yaml =
        "  Data: ELFDATA2MSB\n  Machine: EM_PPC\nSections:\n"
        "  - Name: .text\n    Type: SHT_PROGBITS\n    " + flags +
        "\n    AddressAlign: 4\n    Content: \"" + (raw_text.empty() ? hex_words(text) : raw_text) +
        "\"\n";
    for (const char *name : {".far", ".mid", ".near"})
      yaml += std::string("  - Name: ") + name + "\n    Type: SHT_PROGBITS\n    " + flags +
              "\n    Content: \"4e800020\"\n";
    yaml += "  - Name: .got2\n    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC, SHF_WRITE ]\n"
            "    Content: \"00000000\"\n";
    if (!relocs.empty())
      yaml += "  - Name: .rela.text\n    Type: SHT_RELA\n    Link: .symtab\n    Info: .text\n"
              "    Relocations:\n";
    yaml += ppctest::yaml_relocations(relocs);
    yaml +=
        "Symbols:\n"
        "  - { Name: self, Section: .text, Value: 4 }\n"
        "  - { Name: lfar, Section: .far, Value: 0 }\n"
        "  - { Name: far, Type: STT_FUNC, Section: .far, Value: 0, Binding: STB_GLOBAL }\n"
        "  - { Name: mid, Type: STT_FUNC, Section: .mid, Value: 0, Binding: STB_GLOBAL }\n"
        "  - { Name: near, Type: STT_FUNC, Section: .near, Value: 0, Binding: STB_GLOBAL }\n"
        "  - { Name: gtls, Type: STT_TLS, Binding: STB_GLOBAL }\n"
        "  - { Name: __tls_get_addr, Type: STT_FUNC, Section: .far, Value: 0, Binding: STB_GLOBAL }\n"
        "  - { Name: undef, Binding: STB_GLOBAL }\n"
        "  - { Name: undef2, Binding: STB_GLOBAL }\n";
    const auto path = ppctest::yaml_object(dir_, "in" + std::to_string(++count_) + ".o", "", yaml);
    params_ = {};
    params_.callbacks = &kReport;
    if (!enter_object(path, &zem_elf32_powerpc_target, output_kind, input_, output_, params_))
      return false;
    outputs_.clear();
    text_ = nullptr;
    for (zem_section_record *s = input_->first_section; s != nullptr; s = s->next) {
      const std::string name = s->name;
      uint32_t address;
      if (name == ".text") {
        address = kText;
        text_ = s;
      } else if (name == ".far") {
        address = kFar;
      } else if (name == ".mid") {
        address = kMid;
      } else if (name == ".near") {
        address = kNear;
      } else if (name == ".got2") {
        address = 0x18000000;
      } else {
        continue;
      }
      outputs_.push_back(zem_section_record{});
      outputs_.back().name = s->name;
      outputs_.back().address = address;
      s->output_section = &outputs_.back();
    }
    return text_ != nullptr;
  }

  zem_link_hash_entry *symbol(const char *name) {
    return zem_link_hash_lookup(params_.hash, name, false, false, true);
  }
  ppc_elf_link_table *table() { return reinterpret_cast<ppc_elf_link_table *>(params_.hash); }

  // One pass of the relaxation over `.text`; answers `again`.
  bool relax() {
    bool again = true;
    EXPECT_TRUE(ppc_elf_relax_section(input_.get(), text_, &params_, &again));
    return again;
  }

  // The relocations of `.text` as the final link will read them.
  std::vector<zem_elf_reloc_record> relocations() {
    if (text_->reloc_count == 0) return {};
    zem_elf_reloc_record *r =
        _zem_elf_load_section_relocs(input_.get(), text_, nullptr, nullptr, false);
    std::vector<zem_elf_reloc_record> out(r, r + text_->reloc_count);
    zem_elf_release_section_relocs(text_, r);
    return out;
  }

  // The words of `.text` as the final link starts from them (the bytes
  // past the input's own are zero here).
  std::vector<uint8_t> contents() {
    std::vector<uint8_t> bytes(std::max(text_->size, text_->size_before_relax), 0);
    uint8_t *buffer = bytes.data();
    EXPECT_TRUE(zem_get_full_section_contents(input_.get(), text_, &buffer));
    return bytes;
  }
  static uint32_t word(const std::vector<uint8_t> &bytes, uint32_t offset) {
    return zem_get_be32(bytes.data() + offset);
  }

  // The relocation walk over the relaxed section: its result, and the
  // words and relocations it leaves.
  int relocate() {
    bytes_ = contents();
    rels_ = relocations();
    const zem_elf_section_header &symtab = zem_elf_data(input_.get())->symtab_header;
    zem_elf_raw_symbol *locals =
        zem_elf_get_elf_syms(input_.get(), &symtab, symtab.sh_info, 0, nullptr, nullptr, nullptr);
    std::vector<zem_section_record *> sections(symtab.sh_info, nullptr);
    for (uint32_t i = 0; i < symtab.sh_info; ++i)
      sections[i] = locals[i].st_shndx == 0 ? &zem_und_section
                                            : zem_elf_section_at_index(input_.get(), locals[i].st_shndx);
    const int result = ppc_elf_relocate_section(output_.get(), &params_, input_.get(), text_,
                                                bytes_.data(), rels_.data(), locals, sections.data());
    free(locals);
    return result;
  }

  // A secure PLT with glink stubs at 0x16000000: `undef` (made an indirect
  // function) is called through (none, 0) at glink + 0x20, and through
  // (.got2, 0x8000) at glink + 0x40.
  static constexpr uint32_t kGlink = 0x16000000;
  void set_up_plt() {
    glink_out_ = zem_section_record{};
    glink_out_.name = ".glink";
    glink_out_.address = kGlink;
    glink_ = zem_section_record{};
    glink_.name = ".glink";
    glink_.output_section = &glink_out_;
    glink_.size = glink_size;
    plt_out_ = zem_section_record{};
    plt_out_.address = 0x17000000;
    plt_ = zem_section_record{};
    plt_.output_section = &plt_out_;
    table()->glink = &glink_;
    table()->elf.plt_section = &plt_;
    table()->plt_type = PPC_PLT_NEW;
    refs_[0] = {nullptr, 0, nullptr, 8, 0x20};
    refs_[1] = {&refs_[0], 0x8000, zem_find_section(input_.get(), ".got2"), 16, 0x40};
    // An indirect function: its calls are looked up in the PLT.
    ppc_elf_link_symbol *h = ppc_sym(zem_elf_sym(symbol("undef")));
    h->elf.elf_type = ZEM_STT_VOK_IFUNC;
    h->plt_refs = &refs_[1];
  }

  uint32_t glink_size = 0x60;
  zem_section_record *text_ = nullptr;
  zem_link_params params_{};
  std::vector<uint8_t> bytes_;
  std::vector<zem_elf_reloc_record> rels_;
  std::deque<zem_section_record> outputs_;

 private:
  testkit::TempDir dir_;
  int count_ = 0;
  ppctest::Handle input_;
  ppctest::Handle output_;
  zem_section_record glink_{}, glink_out_{}, plt_{}, plt_out_{};
  ppc_plt_ref refs_[2]{};
  zem_error_handler previous_ = nullptr;
};

uint32_t type_of(const zem_elf_reloc_record &r) { return r.r_info & 0xff; }
uint32_t ha(uint32_t v) { return ((v + 0x8000) >> 16) & 0xffff; }

// The whole road of one far call: the pass appends a stub, points the call
// at it and keeps a spare relocation; a second pass changes nothing; the
// walk writes the stub, which reaches the target.
TEST_F(Trampolines, FarCallGoesThroughAStubThatTheWalkWrites) {
  ASSERT_TRUE(load({0x48000001, 0x4e800020}, {{0, R_PPC_REL24, "far", 0}}));
  EXPECT_TRUE(relax());
  EXPECT_EQ(text_->size, 8u + kPpcStubSize);
  EXPECT_EQ(text_->size_before_relax, 8u);
  std::vector<zem_elf_reloc_record> r = relocations();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(type_of(r[0]), R_PPC_STUB_BRANCH);
  EXPECT_EQ(r[0].r_offset, 8u);
  EXPECT_EQ(r[1].r_info, R_PPC_NONE);  // the spare
  EXPECT_EQ(word(contents(), 0), 0x48000009u);  // bl .+8

  EXPECT_FALSE(relax());
  EXPECT_EQ(text_->size, 8u + kPpcStubSize);
  EXPECT_EQ(relocations().size(), 2u);

  ASSERT_EQ(relocate(), 1);
  EXPECT_EQ(word(bytes_, 0), 0x48000009u);
  EXPECT_EQ(word(bytes_, 8), 0x3d800000 | ha(kFar));
  EXPECT_EQ(word(bytes_, 12), 0x398c0000 | (kFar & 0xffff));
  EXPECT_EQ(word(bytes_, 16), 0x7d8903a6u);
  EXPECT_EQ(word(bytes_, 20), 0x4e800420u);
  EXPECT_TRUE(messages().empty());
}

// Which single calls get a stub, and of what kind and size.
TEST_F(Trampolines, StubDecisionsFollowTheTargetAndTheOutput) {
  struct Case {
    const char *what;
    uint32_t type;
    const char *symbol;
    int32_t addend;
    unsigned output;
    uint32_t stub_type;  // R_PPC_NONE: the call is left as it is
    uint32_t stub_size;
    uint32_t reloc_at;
  } cases[] = {
      {"in reach", R_PPC_REL24, "near", 0, ZEM_OUTPUT_EXECUTABLE, R_PPC_NONE, 0, 0},
      {"own section, even far off", R_PPC_REL24, "self", 0x4000000, ZEM_OUTPUT_EXECUTABLE,
       R_PPC_NONE, 0, 0},
      {"local symbol far off", R_PPC_REL24, "lfar", 0, ZEM_OUTPUT_EXECUTABLE, R_PPC_STUB_BRANCH,
       16, 8},
      {"the stub keeps the addend", R_PPC_REL24, "far", 0x10, ZEM_OUTPUT_EXECUTABLE,
       R_PPC_STUB_BRANCH, 16, 8},
      {"addend brings it in reach", R_PPC_REL24, "far", -0x3f00000, ZEM_OUTPUT_EXECUTABLE,
       R_PPC_NONE, 0, 0},
      {"undefined in a final link", R_PPC_REL24, "undef", 0, ZEM_OUTPUT_EXECUTABLE, R_PPC_NONE, 0,
       0},
      {"undefined in a partial link", R_PPC_REL24, "undef", 0, ZEM_OUTPUT_RELOCATABLE,
       R_PPC_STUB_BRANCH, 16, 8},
      {"partial link across output sections", R_PPC_REL24, "near", 0, ZEM_OUTPUT_RELOCATABLE,
       R_PPC_STUB_BRANCH, 16, 8},
      {"position-independent stub", R_PPC_REL24, "far", 0, ZEM_OUTPUT_PIE, R_PPC_STUB_BRANCH, 32,
       20},
      {"conditional branch past 32 KiB", R_PPC_REL14, "near", 0, ZEM_OUTPUT_EXECUTABLE,
       R_PPC_STUB_BRANCH, 16, 8},
      {"local call", R_PPC_LOCAL24PC, "far", 0, ZEM_OUTPUT_EXECUTABLE, R_PPC_STUB_BRANCH, 16, 8},
      {"PLT call without PLT entry loses its addend", R_PPC_PLTREL24, "far", 0x8000,
       ZEM_OUTPUT_EXECUTABLE, R_PPC_STUB_BRANCH, 16, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t insn = c.type == R_PPC_REL14 ? 0x41820000 : 0x48000001;
    ASSERT_TRUE(load({insn, 0x4e800020}, {{0, c.type, c.symbol, c.addend}}, c.output));
    EXPECT_EQ(relax(), c.stub_type != R_PPC_NONE);
    std::vector<zem_elf_reloc_record> r = relocations();
    if (c.stub_type == R_PPC_NONE) {
      EXPECT_EQ(text_->size, 8u);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(type_of(r[0]), c.type);
      EXPECT_EQ(word(contents(), 0), insn);
      continue;
    }
    EXPECT_EQ(text_->size, 8 + c.stub_size);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(type_of(r[0]), c.stub_type);
    EXPECT_EQ(r[0].r_offset, c.reloc_at);
    EXPECT_EQ(r[0].r_addend, c.type == R_PPC_PLTREL24 ? 0 : c.addend);
    EXPECT_EQ(word(contents(), 0), ppc_branch_retarget(ppc_branch_field_of(c.type, false), insn, 8));
  }
}

TEST_F(Trampolines, CallsToOneTargetShareTheirStub) {
  ASSERT_TRUE(load({0x48000001, 0x48000001, 0x48000001, 0x4e800020},
                   {{0, R_PPC_REL24, "far", 0}, {4, R_PPC_REL24, "far", 0},
                    {8, R_PPC_REL24, "mid", 0x1000000}}));
  // `mid` + 16 MiB is 36 MiB from here: a second target.
  EXPECT_TRUE(relax());
  EXPECT_EQ(text_->size, 16u + 2 * kPpcStubSize);
  std::vector<zem_elf_reloc_record> r = relocations();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(type_of(r[0]), R_PPC_STUB_BRANCH);
  EXPECT_EQ(r[1].r_info, R_PPC_NONE);
  EXPECT_EQ(type_of(r[2]), R_PPC_STUB_BRANCH);
  EXPECT_EQ(r[2].r_offset, 32u);
  const std::vector<uint8_t> bytes = contents();
  EXPECT_EQ(word(bytes, 0), 0x48000011u);  // both to the stub at 16
  EXPECT_EQ(word(bytes, 4), 0x4800000du);
  EXPECT_EQ(word(bytes, 8), 0x48000019u);  // the other stub at 32

  ASSERT_EQ(relocate(), 1);
  EXPECT_EQ(word(bytes_, 16), 0x3d800000 | ha(kFar));
  EXPECT_EQ(word(bytes_, 32), 0x3d800000 | ha(kMid + 0x1000000));
  EXPECT_EQ(word(bytes_, 36), 0x398c0000 | ((kMid + 0x1000000) & 0xffff));

  // In a partial link undefined callees are told apart by symbol, whatever
  // their addends: only the two calls of `undef` share.
  ASSERT_TRUE(load({0x48000001, 0x48000001, 0x48000001, 0x4e800020},
                   {{0, R_PPC_REL24, "undef", 0}, {4, R_PPC_REL24, "undef2", 0},
                    {8, R_PPC_REL24, "undef", 0}},
                   ZEM_OUTPUT_RELOCATABLE));
  EXPECT_TRUE(relax());
  EXPECT_EQ(text_->size, 16u + 2 * kPpcStubSize);
  r = relocations();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(type_of(r[0]), R_PPC_STUB_BRANCH);
  EXPECT_EQ(type_of(r[1]), R_PPC_STUB_BRANCH);
  EXPECT_EQ(r[2].r_info, R_PPC_NONE);
}

// A section's size is rounded to whole words; a part word is never scanned.
TEST_F(Trampolines, SizesAreRoundedToWords) {
  ASSERT_TRUE(load({}, {{0, R_PPC_NONE, "", 0}}, ZEM_OUTPUT_EXECUTABLE, kCode, "600000"));
  EXPECT_FALSE(relax());
  EXPECT_EQ(text_->size, 3u);
  ASSERT_TRUE(load({}, {{0, R_PPC_NONE, "", 0}}, ZEM_OUTPUT_EXECUTABLE, kCode, "600000006000"));
  EXPECT_FALSE(relax());
  EXPECT_EQ(text_->size, 8u);
  // The added bytes are zero, never left to chance.
  EXPECT_EQ(text_->size_before_relax, 8u);
  const std::vector<uint8_t> bytes = contents();
  EXPECT_EQ(word(bytes, 0), 0x60000000u);
  EXPECT_EQ(word(bytes, 4), 0x60000000u);
  EXPECT_FALSE(relax());
  EXPECT_EQ(word(contents(), 4), 0x60000000u);
}

// Once relaxation is over, a section it scanned and left as it was is
// plain again, as if no pass had touched it: the final link may then
// relocate it with the sections no edit touched. One it changed keeps its
// mark, and so does every section while areas are kept at section ends.
TEST_F(Trampolines, SectionsLeftAsTheyWereArePlainAfterRelaxation) {
  struct Case {
    const char *what;
    const char *callee;
    std::string raw_text;  // the section's bytes when not the call and a return
    bool pic_fixup;
    bool plain;
    uint32_t displacement;  // of the call once relocated
  };
  const Case cases[] = {
      {"a call within reach", "mid", "", false, true, kMid - kText},
      {"a call given a stub", "far", "", false, false, 8},
      {"a part word padded to a whole one", "mid", "48000001600000", false, false, kMid - kText},
      {"pic fix-up areas kept", "mid", "", true, false, kMid - kText},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    options().pic_fixup = c.pic_fixup ? 1 : 0;
    ASSERT_TRUE(load({0x48000001, 0x4e800020}, {{0, R_PPC_REL24, c.callee, 0}},
                     ZEM_OUTPUT_EXECUTABLE, kCode, c.raw_text));
    params_.relax_moves_tracked = true;
    relax();
    ASSERT_EQ(text_->info_type, PPC_EDIT_TARGET);
    ASSERT_NE(ppc_relax_info_of(text_), nullptr);
    const uint32_t size = text_->size;
    ppc_elf_end_relaxation(&params_);
    EXPECT_EQ(text_->size, size);
    EXPECT_EQ(text_->info_type == 0, c.plain);
    EXPECT_EQ(text_->size_before_relax == 0, c.plain);
    EXPECT_EQ(zem_elf_section_data(text_)->edit_info == nullptr, c.plain);
    EXPECT_EQ(table()->relax_records, nullptr);
    // The call is relocated as before, plain or not.
    ASSERT_EQ(relocate(), 1);
    EXPECT_EQ(word(bytes_, 0), 0x48000001u | c.displacement);
  }
  EXPECT_TRUE(messages().empty());
}

// In ".init" the first stub leaves a word for the branch over the stubs.
TEST_F(Trampolines, InitSectionsKeepAWordBeforeTheStubs) {
  ASSERT_TRUE(load({0x48000001, 0x60000000}, {{0, R_PPC_REL24, "far", 0}}));
  outputs_.front().name = ".init";
  EXPECT_TRUE(relax());
  EXPECT_EQ(text_->size, 12u + kPpcStubSize);
  EXPECT_EQ(relocations()[0].r_offset, 12u);
  EXPECT_EQ(word(contents(), 0), 0x4800000du);
}

// The call after a TLS argument set-up that the optimisation turns into an
// initial- or local-exec access is removed: it needs no stub.
TEST_F(Trampolines, RemovedTlsCallsGetNoStub) {
  for (uint8_t mask : {uint8_t{PPC_TLS_MARK}, uint8_t{PPC_TLS_MARK | PPC_TLS_GD}}) {
    SCOPED_TRACE(static_cast<int>(mask));
    ASSERT_TRUE(load({0x38630000, 0x48000001},
                     {{0, R_PPC_TLSGD, "gtls", 0}, {4, R_PPC_REL24, "__tls_get_addr", 0}}));
    table()->tls_get_addr = ppc_sym(zem_elf_sym(symbol("__tls_get_addr")));
    ppc_sym(zem_elf_sym(symbol("gtls")))->tls_mask = mask;
    const bool kept_call = (mask & PPC_TLS_GD) != 0;
    EXPECT_EQ(relax(), kept_call);
    EXPECT_EQ(text_->size, kept_call ? 8u + kPpcStubSize : 8u);
  }
}

// Calls of an indirect function, and PLT calls, go to the glink stub with
// stub types that find the PLT entry again in the walk.
TEST_F(Trampolines, PltCallsGetPltStubs) {
  struct Case {
    const char *what;
    uint32_t type;
    int32_t addend;
    unsigned output;
    uint32_t stub_type;
    uint32_t target;
  } cases[] = {
      {"plain call", R_PPC_REL24, 0, ZEM_OUTPUT_EXECUTABLE, R_PPC_STUB_PLT, kGlink + 0x20},
      {"PIC call keyed by .got2", R_PPC_PLTREL24, 0x8000, ZEM_OUTPUT_PIE, R_PPC_STUB_PLTREL24,
       kGlink + 0x40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(load({0x48000001, 0x4e800020}, {{0, c.type, "undef", c.addend}}, c.output));
    set_up_plt();
    EXPECT_TRUE(relax());
    std::vector<zem_elf_reloc_record> r = relocations();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(type_of(r[0]), c.stub_type);
    EXPECT_EQ(r[0].r_addend, c.addend);  // it names the PLT reference
    ASSERT_EQ(relocate(), 1);
    const uint32_t first = r[0].r_offset - (c.output == ZEM_OUTPUT_PIE ? 12 : 0);
    if (c.output == ZEM_OUTPUT_PIE) {
      const uint32_t d = c.target - (kText + r[0].r_offset - 4);
      EXPECT_EQ(word(bytes_, first + 12), 0x3d8c0000 | ha(d));
      EXPECT_EQ(word(bytes_, first + 16), 0x398c0000 | (d & 0xffff));
    } else {
      EXPECT_EQ(word(bytes_, first), 0x3d800000 | ha(c.target));
      EXPECT_EQ(word(bytes_, first + 4), 0x398c0000 | (c.target & 0xffff));
    }
  }

  // References that sizing gave no glink stub: the call keeps its own
  // (here undefined) target and is left to the walk.
  glink_size = 0;
  ASSERT_TRUE(load({0x48000001, 0x4e800020}, {{0, R_PPC_REL24, "undef", 0}}));
  set_up_plt();
  EXPECT_FALSE(relax());
  EXPECT_EQ(type_of(relocations()[0]), R_PPC_REL24);
}

// The pic fix-up area follows the count of accesses to protected data of
// a shared library on every pass, and takes one spare relocation per new
// stub; an area that shrinks leaves the section as large as it was.
TEST_F(Trampolines, PicFixupAreaFollowsTheCount) {
  options().branch_trampolines = 0;
  options().pic_fixup = 1;
  ASSERT_TRUE(load({0x3c600000, 0x80630000},
                   {{2, R_PPC_ADDR16_HA, "mid", 0}, {6, R_PPC_ADDR16_LO, "mid", 0}}));
  ppc_elf_link_symbol *h = ppc_sym(zem_elf_sym(symbol("mid")));
  h->elf.defined_by_object = 0;  // as if a shared library defined it
  h->elf.protected_in_writable = 1;
  h->has_addr16_ha = 1;
  h->has_addr16_lo = 1;
  EXPECT_TRUE(relax());
  EXPECT_EQ(text_->size, 8u + 12);
  EXPECT_EQ(ppc_relax_info_of(text_)->picfixup_size, 12u);
  EXPECT_EQ(relocations().size(), 3u);
  EXPECT_FALSE(relax());

  h->has_addr16_lo = 0;
  EXPECT_FALSE(relax());
  EXPECT_EQ(text_->size, 8u + 12);
  EXPECT_EQ(ppc_relax_info_of(text_)->picfixup_size, 0u);
  EXPECT_EQ(relocations().size(), 3u);

  // A later, larger area follows the one left behind.
  h->has_addr16_lo = 1;
  EXPECT_TRUE(relax());
  EXPECT_EQ(text_->size, 8u + 12 + 12);
  EXPECT_EQ(relocations().size(), 4u);
}

// The ppc476 area: one page crossing (the end 16 bytes into the next page)
// asks for 16 bytes; a later pass that needs less keeps them.
TEST_F(Trampolines, Ppc476AreaCoversPageCrossingsAndNeverShrinks) {
  options().branch_trampolines = 0;
  options().ppc476_workaround = 1;
  options().pagesize_log2 = 12;
  ASSERT_TRUE(load(std::vector<uint32_t>(6, 0x60000000), {}));
  text_->output_offset = 0xff8;  // 0x10000ff8 ... 0x10001010
  EXPECT_TRUE(relax());
  EXPECT_EQ(text_->size, 0x18u + 16);
  ASSERT_NE(ppc_relax_info_of(text_), nullptr);
  EXPECT_EQ(ppc_relax_info_of(text_)->workaround_size, 16u);
  EXPECT_NE(text_->flags & ZEM_SEC_RELOC, 0u);
  EXPECT_FALSE(relax());
  text_->output_offset = 0;
  EXPECT_FALSE(relax());
  EXPECT_EQ(text_->size, 0x18u + 16);
}

// VLE code: the VLE stub, the VLE field of the 24-bit call types, and no
// stubs where the VLE stub has no form (partial and position-independent
// links keep the relocation).
TEST_F(Trampolines, VleBranchesGetVleStubsOnlyInFinalStaticLinks) {
  constexpr uint32_t kEbl = 0x78000001;
  struct Case {
    const char *what;
    uint32_t type;
    const char *symbol;
    unsigned output;
    uint32_t insn;     // the first word, with the branch
    uint32_t patched;  // and after it was pointed at a stub at 8; 0: no stub
    uint32_t target;
  } cases[] = {
      {"e_bl past 16 MiB", R_PPC_VLE_REL24, "mid", ZEM_OUTPUT_EXECUTABLE, kEbl, 0x78000009, kMid},
      {"e_bl in reach", R_PPC_VLE_REL24, "near", ZEM_OUTPUT_EXECUTABLE, kEbl, 0, 0},
      {"PLT call in VLE code", R_PPC_PLTREL24, "mid", ZEM_OUTPUT_EXECUTABLE, kEbl, 0x78000009,
       kMid},
      {"VLE PLT call", R_PPC_VLE_PLTREL24, "mid", ZEM_OUTPUT_EXECUTABLE, kEbl, 0x78000009, kMid},
      {"local call in VLE code", R_PPC_LOCAL24PC, "mid", ZEM_OUTPUT_EXECUTABLE, kEbl, 0x78000009,
       kMid},
      {"e_bc past 32 KiB", R_PPC_VLE_REL15, "near", ZEM_OUTPUT_EXECUTABLE, 0x7a000000, 0x7a000008,
       kNear},
      {"se_b past 256 bytes", R_PPC_VLE_REL8, "near", ZEM_OUTPUT_EXECUTABLE, 0xe8004400,
       0xe8044400, kNear},
      {"partial link", R_PPC_VLE_REL24, "far", ZEM_OUTPUT_RELOCATABLE, kEbl, 0, 0},
      {"partial link, undefined", R_PPC_VLE_REL24, "undef", ZEM_OUTPUT_RELOCATABLE, kEbl, 0, 0},
      {"position-independent", R_PPC_VLE_REL24, "far", ZEM_OUTPUT_PIE, kEbl, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(load({c.insn, 0x00040004}, {{0, c.type, c.symbol, 0}}, c.output, kVle));
    EXPECT_EQ(relax(), c.patched != 0);
    std::vector<zem_elf_reloc_record> r = relocations();
    if (c.patched == 0) {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(type_of(r[0]), c.type);
      EXPECT_EQ(word(contents(), 0), c.insn);
      continue;
    }
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(type_of(r[0]), R_PPC_STUB_VLE);
    EXPECT_EQ(r[0].r_offset, 8u);
    EXPECT_EQ(word(contents(), 0), c.patched);
    ASSERT_EQ(relocate(), 1);
    const uint32_t h = ha(c.target);
    EXPECT_EQ(word(bytes_, 8), 0x7180e000 | (h & 0x7ff) | ((h & 0xf800) << 5));
    EXPECT_EQ(word(bytes_, 12), 0x1d8c0000 | (c.target & 0xffff));
    EXPECT_EQ(word(bytes_, 16), 0x7d8903a6u);
    EXPECT_EQ(word(bytes_, 20), 0x00064400u);
  }
}

// Relocations that do not fit in the section are the walk's to report:
// the pass leaves them and the section alone.
TEST_F(Trampolines, RelocationsPastTheSectionAreLeftAlone) {
  ASSERT_TRUE(load({0x48000001, 0x4e800020}, {{6, R_PPC_REL24, "far", 0}}));
  EXPECT_FALSE(relax());
  EXPECT_EQ(text_->size, 8u);
  EXPECT_EQ(type_of(relocations()[0]), R_PPC_REL24);
  ASSERT_TRUE(load({0x78000001, 0x0004e800}, {{6, R_PPC_VLE_REL8, "far", 0}},
                   ZEM_OUTPUT_EXECUTABLE, kVle));
  EXPECT_TRUE(relax());  // a half-word branch fits at 6
}

// The VLE PLT call that the reference scan counts is relocated like the
// classic one, with the VLE field; past its reach it overflows.
TEST_F(Trampolines, VlePltCallIsRelocatedWithTheVleField) {
  options().branch_trampolines = 0;
  ASSERT_TRUE(load({0x78000001, 0x00040004}, {{0, R_PPC_VLE_PLTREL24, "near", 0x8000}},
                   ZEM_OUTPUT_EXECUTABLE, kVle));
  ASSERT_EQ(relocate(), 1);
  EXPECT_EQ(word(bytes_, 0), 0x78000001 | ((kNear - kText) & 0x1fffffe));
  EXPECT_TRUE(messages().empty());

  ASSERT_TRUE(load({0x78000001, 0x00040004}, {{0, R_PPC_VLE_PLTREL24, "mid", 0}},
                   ZEM_OUTPUT_EXECUTABLE, kVle));
  relocate();
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0], "overflow mid");
}

}  // namespace
