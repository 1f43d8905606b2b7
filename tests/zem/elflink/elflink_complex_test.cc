// Complex relocations: the prefix expressions of STT_RELC/STT_SRELC symbol
// names over dot, numbers, symbols and output sections, and the insertion
// of a value into a bit field described by a relocation's addend.
#include <cstring>
#include <vector>

#include "elflink_fixtures.h"
#include "zem/elflink/elflink-sections.h"

namespace elflinktest {
namespace {

constexpr uint32_t kDot = 0x500;

class ElfComplexTest : public ElfLinkTest {
 protected:
  void SetUp() override {
    ElfLinkTest::SetUp();
    // `other` defines a global foo at .data+8; `self` a local foo at .data+4.
    other_ = object("other.s", "  .data\n  .long 0, 0\n  .globl foo\nfoo:\n  .long 0\n");
    self_ = object("self.s", "  .data\n  .long 0\nfoo:\n  .long 0\nbar:\n  .long 0\n");
    ASSERT_TRUE(add(other_) && add(self_));
    out_data_ = zem_add_section(params.output, ".data");
    ASSERT_NE(out_data_, nullptr);
    out_data_->address = 0x1000;
    out_data_->size = 0x40;
    place(other_, 0);
    place(self_, 0x20);

    const zem_elf_section_header &symtab = zem_elf_data(self_)->symtab_header;
    local_count_ = symtab.sh_info;
    locals_.resize(symtab.sh_size / 16);
    ASSERT_NE(zem_elf_get_elf_syms(self_, &symtab, locals_.size(), 0, locals_.data(), nullptr,
                                   nullptr),
              nullptr);
    for (const zem_elf_raw_symbol &s : locals_)
      sections_.push_back(zem_elf_section_at_index(self_, s.st_shndx));
    state_.params = &params;
    state_.output = params.output;
    state_.sections = sections_.data();
  }
  void TearDown() override {
    state_.sections = nullptr;
    ElfLinkTest::TearDown();
  }
  void place(zem_file *f, uint32_t offset) {
    zem_section_record *d = zem_find_section(f, ".data");
    d->output_section = out_data_;
    d->output_offset = offset;
  }
  bool eval(const char *text, uint32_t *value, bool is_signed = false,
            const char **end = nullptr) {
    const char *cursor = text;
    const bool ok = elf_eval_complex_expression(value, &cursor, self_, &state_, kDot,
                                                locals_.data(), local_count_, is_signed);
    if (end != nullptr) *end = cursor;
    return ok;
  }

  zem_file *other_ = nullptr;
  zem_file *self_ = nullptr;
  zem_section_record *out_data_ = nullptr;
  std::vector<zem_elf_raw_symbol> locals_;
  std::vector<zem_section_record *> sections_;
  uint32_t local_count_ = 0;
  elf_final_link_state state_{};
};

TEST_F(ElfComplexTest, EvaluatesPrefixExpressions) {
  struct Case {
    const char *text;
    uint32_t unsigned_value;
    uint32_t signed_value;
  };
  const Case cases[] = {
      {".", kDot, kDot},
      {"#", 0, 0},
      {"#1f", 0x1f, 0x1f},
      {"#123456789", 0xffffffff, 0xffffffff},
      {"0-:#1", 0xffffffff, 0xffffffff},
      {"~:#0", 0xffffffff, 0xffffffff},
      {"!:#0", 1, 1},
      {"-:#5:#1", 4, 4},
      {"-:.:#100", kDot - 0x100, kDot - 0x100},
      {"+:s3:foo:#10", 0x1034, 0x1034},        // the local foo wins
      {"+:s3:bar:*:#2:#3", 0x102e, 0x102e},     // nested operands
      {">>:#80000000:#1", 0x40000000, 0xc0000000},
      {"<:#ffffffff:#0", 0, 1},
      {"<=:#1:#1", 1, 1},
      {">=:#0:#ffffffff", 0, 1},
      {"/:#fffffffe:#2", 0x7fffffff, 0xffffffff},
      {"%:#7:#0", 0, 0},                       // division by zero does not stop
      {"/:#80000000:#ffffffff", 0, 0x80000000},
      {"&&:#0:#5", 0, 0},
      {"||:#0:#5", 1, 1},
      {"==:#3:#3", 1, 1},
      {"S9:.data.end", 0x1040, 0x1040},        // the end of output .data
      {"S5:.data", 0x1000, 0x1000},
  };
  for (const Case &c : cases) {
    uint32_t u = 0, s = 0;
    EXPECT_TRUE(eval(c.text, &u, false)) << c.text;
    EXPECT_TRUE(eval(c.text, &s, true)) << c.text;
    EXPECT_EQ(u, c.unsigned_value) << c.text;
    EXPECT_EQ(s, c.signed_value) << c.text;
  }
}

TEST_F(ElfComplexTest, NamesResolveSectionOrSymbolFirstByTheirLetter) {
  zem_section_record *named_foo = zem_add_section(params.output, "foo");
  ASSERT_NE(named_foo, nullptr);
  named_foo->address = 0x3000;
  uint32_t v = 0;
  ASSERT_TRUE(eval("S3:foo", &v));
  EXPECT_EQ(v, 0x3000u);
  ASSERT_TRUE(eval("s3:foo", &v));
  EXPECT_EQ(v, 0x1024u);
  // From the other input only the global is seen.
  const char *cursor = "s3:foo";
  ASSERT_TRUE(elf_eval_complex_expression(&v, &cursor, other_, &state_, kDot, nullptr, 0, false));
  EXPECT_EQ(v, 0x1008u);
  EXPECT_EQ(*cursor, '\0');
}

TEST_F(ElfComplexTest, MalformedExpressionsFailWithoutStopping) {
  struct Case {
    const char *text;
    bool invalid_operation;
    const char *message;
  };
  const Case cases[] = {
      {"s9:foo", true, nullptr},  // the name runs past the end
      {"s-1:foo", true, nullptr},
      {"?:#1", true, "unknown operator"},
      {"s3:baz", false, "undefined %s reference in complex symbol"},
      {"+:#1", true, nullptr},  // a missing second operand
      {"", true, nullptr},
  };
  for (const Case &c : cases) {
    messages().clear();
    zem_set_error(ZEM_ERR_NONE);
    uint32_t v = 0;
    EXPECT_FALSE(eval(c.text, &v)) << c.text;
    if (c.invalid_operation) {
      EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION) << c.text;
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(has_message(c.message)) << c.text;
    }
  }
}

uint32_t field_addend(unsigned start, unsigned width, unsigned word, unsigned chunk, bool lsb,
                      bool signed_check = false, bool truncate = false) {
  return start | width << 6 | word << 18 | chunk << 22 | uint32_t{lsb} << 27 |
         uint32_t{signed_check} << 28 | uint32_t{truncate} << 29;
}

TEST_F(ElfComplexTest, InsertsValuesIntoDescribedBitFields) {
  struct Case {
    uint32_t addend;
    uint32_t value;
    std::vector<uint8_t> after;
    zem_reloc_status status;
  };
  const Case cases[] = {
      // the low 16 bits, numbered from the least significant bit
      {field_addend(15, 16, 4, 4, true), 0x1234, {0xaa, 0xaa, 0x12, 0x34}, RELOC_OK},
      // the top byte, numbered from the most significant bit, in 2-byte chunks
      {field_addend(0, 8, 4, 2, false), 0x5c, {0x5c, 0xaa, 0xaa, 0xaa}, RELOC_OK},
      // a 2-byte word read byte by byte
      {field_addend(3, 4, 2, 1, true), 0x5, {0xaa, 0xa5, 0xaa, 0xaa}, RELOC_OK},
      // too large: reported, still written truncated
      {field_addend(15, 16, 4, 4, true), 0x12345, {0xaa, 0xaa, 0x23, 0x45}, RELOC_OVERFLOW},
      {field_addend(15, 16, 4, 4, true, false, true), 0x12345, {0xaa, 0xaa, 0x23, 0x45},
       RELOC_OK},
      // refused layouts leave the contents alone
      {field_addend(0, 8, 3, 3, true), 1, {0xaa, 0xaa, 0xaa, 0xaa}, RELOC_NOT_SUPPORTED},
      {field_addend(0, 8, 2, 4, true), 1, {0xaa, 0xaa, 0xaa, 0xaa}, RELOC_NOT_SUPPORTED},
  };
  zem_section_record *data = zem_find_section(self_, ".data");
  for (const Case &c : cases) {
    uint8_t bytes[12];
    memset(bytes, 0xaa, sizeof bytes);
    const zem_elf_reloc_record r{4, 0, static_cast<int32_t>(c.addend)};
    EXPECT_EQ(zem_elf_apply_complex_reloc(self_, data, bytes, &r, c.value), c.status)
        << std::hex << c.addend;
    EXPECT_EQ(std::vector<uint8_t>(bytes + 4, bytes + 8), c.after) << std::hex << c.addend;
  }
  // A field past the end of the section is not written.
  uint8_t bytes[12] = {};
  const zem_elf_reloc_record past{10, 0, static_cast<int32_t>(field_addend(15, 16, 4, 4, true))};
  EXPECT_EQ(zem_elf_apply_complex_reloc(self_, data, bytes, &past, 1), RELOC_OUT_OF_RANGE);
}

}  // namespace
}  // namespace elflinktest
