// Complex relocations: a relocation against an STT_RELC or STT_SRELC symbol
// takes its value from the symbol's name, an expression in prefix form over
// dot, numbers, symbols and output sections; and the generic insertion of a
// value into a bit field described entirely by a relocation's addend.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zem/core/archures.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/reloc.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-sections.h"

namespace {

constexpr const char *kSource = "zem/elflink-complex";
// Limit on the text still to be read at each level of the expression. Every operator consumes at
// least one character, so it also bounds the recursion depth.
constexpr size_t kMaxText = 4096;
constexpr long kMaxName = 4095;

// The terminating zero gives -1 like any other non-digit, which is what ends the scans in
// parse_hex.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The usual unsigned base-16 conversion into 32 bits: blanks, a sign and a
// 0x prefix are accepted; too large a number gives all ones. `*end` is left
// at `text` when there is no digit.
uint32_t parse_hex(const char *text, const char **end) {
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  // The prefix is skipped only if a digit follows. In "0xg" the "0" is read as the number and
  // `*end` is left at the "x".
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0) p += 2;
  if (hex_digit(*p) < 0) {
    *end = text;
    return 0;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; hex_digit(*p) >= 0; ++p) {
    value = value * 16 + static_cast<uint64_t>(hex_digit(*p));
    // Clamping at each step keeps the 64-bit product from wrapping however many digits follow, and
    // the flag remembers that the number was too large.
    if (value > UINT32_MAX) {
      overflow = true;
      value = UINT32_MAX;
    }
  }
  *end = p;
  // Overflow is tested before the sign, so "-100000000" gives all ones as well, while "-1" reaches
  // the negation and gives 0xffffffff.
  if (overflow) return UINT32_MAX;
  return negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

// Sets the error and returns false, so that a caller can fail in one statement.
bool invalid() {
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  return false;
}

enum class Op {
  Negate, ShiftLeft, ShiftRight, Equal, NotEqual, LessEqual, GreaterEqual, LogicalAnd,
  LogicalOr, Not, LogicalNot, Multiply, Divide, Remainder, Xor, Or, And, Add, Subtract, Less,
  Greater,
};

struct OpText {
  const char *text;
  Op op;
};
// Two-character operators are tried before one-character ones, so "<=" is
// never read as "<" and "0-" is negation while a lone "-" subtracts.
constexpr OpText kOperators[] = {
    {"0-", Op::Negate},        {"<<", Op::ShiftLeft},    {">>", Op::ShiftRight},
    {"==", Op::Equal},         {"!=", Op::NotEqual},     {"<=", Op::LessEqual},
    {">=", Op::GreaterEqual},  {"&&", Op::LogicalAnd},   {"||", Op::LogicalOr},
    {"~", Op::Not},            {"!", Op::LogicalNot},    {"*", Op::Multiply},
    {"/", Op::Divide},         {"%", Op::Remainder},     {"^", Op::Xor},
    {"|", Op::Or},             {"&", Op::And},           {"+", Op::Add},
    {"-", Op::Subtract},       {"<", Op::Less},          {">", Op::Greater},
};

// Decides whether the evaluator reads a second operand.
bool unary(Op op) { return op == Op::Negate || op == Op::Not || op == Op::LogicalNot; }

uint32_t apply_unary(Op op, uint32_t a) {
  switch (op) {
    case Op::Negate: return 0u - a;
    case Op::Not: return ~a;
    // Of the operators that unary() accepts, only LogicalNot gets here.
    default: return a == 0 ? 1 : 0;
  }
}

// Division by zero gives 0, and the most negative value divided by -1
// wraps; neither stops the link.
uint32_t apply_binary(Op op, uint32_t a, uint32_t b, bool is_signed) {
  // The operands are sign-extended to 64 bits so that 0x80000000 divided by 0xffffffff is computed
  // as 2147483648 without overflow and is cut back to 0x80000000.
  const int64_t sa = static_cast<int32_t>(a);
  const int64_t sb = static_cast<int32_t>(b);
  switch (op) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, hence the explicit zero. The
    // count is read as unsigned even in signed mode.
    case Op::ShiftLeft: return b >= 32 ? 0 : a << b;
    case Op::ShiftRight:
      if (!is_signed) return b >= 32 ? 0 : a >> b;
      // Large counts are held at 31, which leaves only copies of the sign bit: 0x80000000 shifted
      // by 40 gives 0xffffffff.
      return static_cast<uint32_t>(sa >> (b >= 32 ? 31 : b));
    case Op::Equal: return a == b;
    case Op::NotEqual: return a != b;
    case Op::LessEqual: return is_signed ? sa <= sb : a <= b;
    case Op::GreaterEqual: return is_signed ? sa >= sb : a >= b;
    // Both operands have been evaluated by now, so there is no short circuit: an undefined name on
    // the right fails the expression even if the left side is 0.
    case Op::LogicalAnd: return a != 0 && b != 0;
    case Op::LogicalOr: return a != 0 || b != 0;
    // Multiplication, addition and subtraction wrap modulo 2^32 and give the same bits for signed
    // and unsigned operands, so they need no signed variant.
    case Op::Multiply: return a * b;
    case Op::Divide:
      if (b == 0) return 0;
      return is_signed ? static_cast<uint32_t>(sa / sb) : a / b;
    case Op::Remainder:
      if (b == 0) return 0;
      return is_signed ? static_cast<uint32_t>(sa % sb) : a % b;
    case Op::Xor: return a ^ b;
    case Op::Or: return a | b;
    case Op::And: return a & b;
    case Op::Add: return a + b;
    case Op::Subtract: return a - b;
    case Op::Less: return is_signed ? sa < sb : a < b;
    case Op::Greater: return is_signed ? sa > sb : a > b;
    default: return 0;
  }
}

// A name operand "S<len>:<name>" or "s<len>:<name>" at `*cursor`.
bool eval_name(uint32_t *result, const char **cursor, zem_file *input,
               elf_final_link_state *state, zem_elf_raw_symbol *locals, uint32_t local_count) {
  const char *text = *cursor;
  const char *text_end = text + strlen(text);
  // The letter only sets the order of the lookups. Both kinds are tried, so an "S" name may still
  // resolve to a symbol.
  const bool section_first = *text == 'S';
  char *after = nullptr;
  const long length = strtol(text + 1, &after, 10);
  const char *name_start = after + 1;  // past the separator
  // For "s3:foo" the length is 3 and exactly 3 characters remain. In "s3" the name would start one
  // past the terminator, so that test has to come before the subtraction.
  if (length < 0 || length > kMaxName || name_start > text_end ||
      length > text_end - name_start)
    return invalid();
  // The name is not terminated inside the expression, so it is copied; the buffer has room for the
  // longest accepted length and the final zero.
  char name[kMaxName + 1];
  memcpy(name, name_start, static_cast<size_t>(length));
  name[length] = '\0';
  *cursor = name_start + length;
  zem_section_record *sections = state->output->first_section;
  const bool found =
      section_first
          ? elf_resolve_complex_section(name, sections, result, input) ||
                elf_resolve_complex_symbol(name, input, state, result, locals, local_count)
          : elf_resolve_complex_symbol(name, input, state, result, locals, local_count) ||
                elf_resolve_complex_section(name, sections, result, input);
  if (!found)
    _zem_emit_message(zem_translate("undefined %s reference in complex symbol: %s"),
                      section_first ? "section" : "symbol", name);
  return found;
}

using Word = uint64_t;

// Chunks at lower addresses are more significant, while the bytes inside a chunk follow the
// target's order. With 2-byte chunks 0x1234 and 0x5678 the word is 0x12345678. A 4-byte chunk is a
// single read, because the caller accepts it only for a 4-byte word.
Word get_value(const zem_file *input, const uint8_t *p, unsigned word_size, unsigned chunk) {
  if (chunk == 4) return input->target->read_data_u32(p);
  Word word = 0;
  for (unsigned at = 0; at < word_size; at += chunk) {
    const Word part = chunk == 1 ? p[at] : input->target->read_data_u16(p + at);
    word = (word << (8 * chunk)) | part;
  }
  return word;
}

// The mirror of get_value, and it must keep the same chunk order or untouched bits would move.
void put_value(const zem_file *input, uint8_t *p, unsigned word_size, unsigned chunk, Word word) {
  if (chunk == 4) {
    input->target->write_data_32(static_cast<uint32_t>(word), p);
    return;
  }
  // The lowest bits go to the last chunk, so the loop walks backwards: a 4-byte word in 2-byte
  // chunks is written at offset 2, then 0. The word size is a multiple of the chunk, so `at` ends
  // at exactly 0.
  for (unsigned at = word_size; at >= chunk; at -= chunk) {
    if (chunk == 1)
      p[at - 1] = static_cast<uint8_t>(word);
    else
      input->target->write_data_16(static_cast<uint16_t>(word), p + at - 2);
    word >>= 8 * chunk;
  }
}

}  // namespace

// Evaluates one operand or operator at `*cursor`, calling itself for operands, and leaves the
// cursor behind what it read so that the enclosing level can go on. For "-:#10:#4" the first
// operand is 0x10, the second 4, and the result 0xc. Text left over after the expression is not
// examined here; the caller sees it through the cursor.
bool elf_eval_complex_expression(uint32_t *result, const char **cursor, zem_file *input,
                                 elf_final_link_state *state, uint32_t dot,
                                 zem_elf_raw_symbol *locals, uint32_t local_count,
                                 bool is_signed) {
  const char *text = *cursor;
  const size_t length = strnlen(text, kMaxText + 1);
  // An empty rest is an error, which is how a missing operand ends the recursion.
  if (length < 1 || length > kMaxText) return invalid();
  switch (*text) {
    case '.':
      *result = dot;
      *cursor = text + 1;
      return true;
    case '#': {
      // Without a digit the value is 0 and the cursor stands just behind the "#".
      const char *end = nullptr;
      *result = parse_hex(text + 1, &end);
      *cursor = end;
      return true;
    }
    case 'S':
    case 's': return eval_name(result, cursor, input, state, locals, local_count);
    default: break;
  }
  const OpText *match = nullptr;
  for (const OpText &o : kOperators) {
    if (strncmp(text, o.text, strlen(o.text)) == 0) {
      match = &o;
      break;
    }
  }
  if (match == nullptr) {
    _zem_emit_message(zem_translate("unknown operator '%c' in complex symbol"), *text);
    return invalid();
  }
  const char *p = text + strlen(match->text);
  // The colon after an operator is optional.
  if (*p == ':') ++p;
  uint32_t a = 0;
  if (!elf_eval_complex_expression(&a, &p, input, state, dot, locals, local_count, is_signed))
    return false;
  // A unary operator leaves the next separator alone, as it belongs to the enclosing level. In
  // "+:~:#0:#1" the inner result is 0xffffffff, the outer level then skips the colon and adds 1,
  // giving 0.
  if (unary(match->op)) {
    *result = apply_unary(match->op, a);
    *cursor = p;
    return true;
  }
  // The terminator is not stepped over, so that the next call finds an empty text and fails
  // instead of reading past the end.
  if (*p != '\0') ++p;  // the separator between the operands
  uint32_t b = 0;
  if (!elf_eval_complex_expression(&b, &p, input, state, dot, locals, local_count, is_signed))
    return false;
  *result = apply_binary(match->op, a, b, is_signed);
  *cursor = p;
  return true;
}

// Local symbols are searched before the global table, so a local hides a global of the same name.
// False means that no defined symbol was found and lets eval_name try a section.
bool elf_resolve_complex_symbol(const char *name, zem_file *input, elf_final_link_state *state,
                                uint32_t *result, zem_elf_raw_symbol *locals,
                                uint32_t local_count) {
  const uint32_t strings = zem_elf_data(input)->symtab_header.sh_link;
  for (uint32_t i = 0; locals != nullptr && i < local_count; ++i) {
    if (zem_elf_st_bind(locals[i].st_info) != ZEM_STB_LOCAL) continue;
    const char *local_name = zem_elf_string_or_empty(input, strings, locals[i].st_name);
    if (local_name == nullptr || strcmp(local_name, name) != 0) continue;
    // The section array runs parallel to the local symbols, so the same index serves both.
    zem_section_record *section = state->sections != nullptr ? state->sections[i] : nullptr;
    // The section is passed by address and may be changed by the call, so the tests and the sum
    // below must use it only afterwards.
    const uint32_t value = zem_elf_local_sym_merged_value(input, &locals[i], &section, 0);
    // With no output section there is no address to add, and the value is taken as it is.
    if (section == nullptr || section->output_section == nullptr) {
      *result = value;
      return true;
    }
    *result = value + section->output_offset + section->output_section->address;
    return true;
  }
  zem_link_hash_entry *h = zem_link_hash_lookup(state->params->hash, name, false, false, true);
  // An entry alone is not enough: a name that is merely referenced has no section or value to
  // compute from.
  if (h == nullptr || !zem_link_is_defined(h)) return false;
  const zem_section_record *s = h->def_section;
  *result = h->def_value + s->output_offset +
            (s->output_section != nullptr ? s->output_section->address : 0);
  return true;
}

bool elf_resolve_complex_section(const char *name, zem_section_record *sections,
                                 uint32_t *result, zem_file *input) {
  // Exact names are tried over the whole list first, so a section really called ".data.end" wins
  // over the end of ".data".
  for (zem_section_record *s = sections; s != nullptr; s = s->next) {
    if (strcmp(s->name, name) == 0) {
      *result = s->address;
      return true;
    }
  }
  for (zem_section_record *s = sections; s != nullptr; s = s->next) {
    const size_t length = strlen(s->name);
    // The name has to be a section's name followed by ".end". The size is in octets and is
    // converted to address units: address 0x1000, size 0x40 and 2 octets per byte give 0x1020.
    if (strncmp(s->name, name, length) == 0 && strncmp(name + length, ".end", 4) == 0) {
      *result = s->address + s->size / zem_octets_per_byte_of(input);
      return true;
    }
  }
  return false;
}

zem_reloc_status zem_elf_apply_complex_reloc(zem_file *input, zem_section_record *section,
                                             uint8_t *contents,
                                             const zem_elf_reloc_record *relocation,
                                             uint32_t value) {
  // The addend is not added to anything here; it packs the field's layout. It is made unsigned so
  // that the shifts below bring in zeros.
  const uint32_t addend = static_cast<uint32_t>(relocation->r_addend);
  const unsigned start = addend & 0x3f;
  const unsigned width = (addend >> 6) & 0x3f;
  const unsigned word_size = (addend >> 18) & 0xf;
  // The check below compares the chunk with 1, 2 and 4 before using it as a divisor, so a zero
  // never reaches the remainder.
  const unsigned chunk = (addend >> 22) & 0xf;
  const bool from_lsb = (addend >> 27) & 1;
  const bool signed_check = (addend >> 28) & 1;
  const bool truncate = (addend >> 29) & 1;

  // A layout that cannot be read is refused without touching the contents.
  const bool chunk_ok = (chunk == 1 || chunk == 2 || chunk == 4) && chunk <= word_size &&
                        word_size % chunk == 0 && (chunk != 4 || word_size == 4);
  // Turns the start bit into a left shift from the least significant bit. Counted from there,
  // start names the field's top bit: start 15 and width 8 give shift 8. Counted from the other end
  // of a 4-byte word, start 8 and width 8 give 32 - 16 = 16.
  const int shift = from_lsb ? static_cast<int>(start) + 1 - static_cast<int>(width)
                             : 8 * static_cast<int>(word_size) - static_cast<int>(start + width);
  const uint64_t at = uint64_t{relocation->r_offset} * zem_octets_per_byte_of(input);
  // The word must fit into 64 bits and the field must lie wholly inside the word.
  if (!chunk_ok || word_size > 8 || width > 32 || shift < 0 ||
      shift + static_cast<int>(width) > 8 * static_cast<int>(word_size)) {
    ZEM_ASSERT(kSource, false);
    return RELOC_NOT_SUPPORTED;
  }
  // Both sides are in octets, and a word ending exactly at the section's end is accepted.
  if (at + word_size > section->size) return RELOC_OUT_OF_RANGE;

  uint8_t *place = contents + at;
  Word word = get_value(input, place, word_size, chunk);
  zem_reloc_status status = RELOC_OK;
  // With truncation requested the high bits of the value are dropped silently. Otherwise an
  // overflow is only noted: the field is still written and the status returned afterwards.
  if (!truncate)
    status = zem_check_overflow(signed_check ? OVERFLOW_SIGNED : OVERFLOW_UNSIGNED, width, 0,
                                8 * word_size, value);
  const Word mask = zem_ones(width);
  // Clears the field, then inserts the value's low bits, keeping the neighbours: 0x12345678 with
  // width 8, shift 8 and value 0xab becomes 0x1234ab78.
  word = (word & ~(mask << shift)) | ((Word{value} & mask) << shift);
  put_value(input, place, word_size, chunk, word);
  return status;
}
