// The evaluator: absolute and section-relative values, the location
// counter, symbol assignment and PROVIDE, the built-in functions and the
// DATA_SEGMENT_ALIGN/RELRO_END/END state machine.
#include <cstring>

#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_report.h"
#include "zem/core/section.h"

namespace {

// Evaluates script expression trees by recursive descent and carries out their assignments.
// exp_fold dispatches on the node class to the folding helpers, which call it back for operands,
// and each leaves its answer in S.result, so a caller that needs one value across another fold
// must copy it first. A result is a value plus a section: null means a plain number, otherwise the
// value is an offset from that section's address. S also carries the phase, the location counter
// and the data segment state from one expression to the next, so statements have to be evaluated
// in script order.
exp_eval_state_record &S = exp_eval_state;

// The section being laid out; *ABS* until an entry point has named one.
zem_section_record *current_section() { return S.section != nullptr ? S.section : &zem_abs_section; }

// True outside any output section. Several built-ins are valid only there, and plain numbers may
// become absolute there.
bool current_is_abs() { return current_section() == &zem_abs_section; }

// Rounds up with a division instead of a mask, so n need not be a power of two: 0x1234 with n
// 0x1000 gives 0x2000, and 10 with n 6 gives 12. An n of 0 or 1 returns the value as it is, which
// also avoids dividing by zero. A sum beyond 32 bits wraps.
uint32_t align_n(uint32_t value, uint32_t n) {
  if (n <= 1) return value;
  return ((value + n - 1) / n) * n;
}

void new_number(uint32_t value) {
  S.result = exp_result{value, nullptr, nullptr, true};
}

void new_abs(uint32_t value) {
  S.result = exp_result{value, nullptr, &zem_abs_section, true};
}

void new_rel(uint32_t value, zem_section_record *section) {
  S.result = exp_result{value, nullptr, section, true};
}

// Turns an absolute address into an offset in the current section: 0x1080 inside a section at
// 0x1000 becomes 0x80. The flag records that the value began as an address; assign_symbol reads it
// when it picks the final section.
void new_rel_from_abs(uint32_t value) {
  S.rel_from_abs = true;
  S.result = exp_result{value - current_section()->address, nullptr, current_section(), true};
}

// A result relative to a section gains that section's address; a plain number keeps its value and
// only changes its section. Clearing the flag drops the tie to the section that new_rel_from_abs
// had recorded.
void make_abs() {
  if (S.result.section != nullptr) S.result.value += S.result.section->address;
  S.result.section = &zem_abs_section;
  S.rel_from_abs = false;
}

// The answer is compared with the one-bit iteration field of a definedness entry, so it has to be
// 0 or 1 for a match to be possible.
unsigned current_iteration() { return exp_link.iteration != nullptr ? exp_link.iteration() : 0; }

// Clears the record first, so callers may read its fields even when the slot is empty and the
// lookup reports failure.
bool lookup_symbol(const char *name, bool create, bool wrap, exp_symbol_info *info) {
  *info = exp_symbol_info{};
  return exp_link.lookup != nullptr && exp_link.lookup(name, create, wrap, info);
}

// Negation, complement and logical not change only the value, so the operand's section stays
// attached. An invalid operand ends the fold before an operator can act on it.
void fold_unary(exp_node *node) {
  exp_fold(node->unary.child);
  if (!S.result.valid) return;
  uint32_t value = S.result.value;
  switch (node->token) {
    case '-': S.result.value = 0u - value; return;
    case '~': S.result.value = ~value; return;
    case '!': S.result.value = value == 0 ? 1 : 0; return;
    case ABSOLUTE: make_abs(); return;
    // Aligns the location counter, with the operand as the alignment. With the counter at 0x1084
    // in a section at 0x1000, ALIGN(16) computes 0x1090 and returns it as offset 0x90. The first
    // phase has no usable counter, so the result is invalid.
    case ALIGN_K:
      if (S.phase == PHASE_FIRST) S.result.valid = false;
      else new_rel_from_abs(align_n(S.dot, value));
      return;
    case NEXT:
      if (S.phase == PHASE_FIRST) {
        S.result.valid = false;
      } else {
        // Only the section and flag changes of make_abs matter here, as the value is replaced at
        // once. The answer is an absolute address, where ALIGN gives an offset.
        make_abs();
        S.result.value = align_n(S.dot, value);
      }
      return;
    case LOG2CEIL: {
      uint32_t result = 0;
      if (value > 1) {
        // Subtracting 1 first keeps exact powers from rounding up: 8 becomes 7 and takes 3 shifts,
        // 9 becomes 8 and takes 4. Inputs 0 and 1 skip the loop and give 0.
        uint32_t v = value - 1;
        while (v != 0) {
          result++;
          v >>= 1;
        }
      }
      new_number(result);
      return;
    }
    case DATA_SEGMENT_END:
      if (S.phase == PHASE_FIRST || !current_is_abs()) {
        // The end is recorded once, and only after DATA_SEGMENT_ALIGN has been seen. Before that,
        // or on a second use in the same round, the result is invalid. From DATASEG_RELRO_ADJUST
        // on, the operand passes through and the recorded end is kept.
        S.result.valid = false;
      } else if (S.dataseg.phase == DATASEG_ALIGN_SEEN || S.dataseg.phase == DATASEG_RELRO_SEEN) {
        S.dataseg.phase = DATASEG_END_SEEN;
        S.dataseg.end = value;
      } else if (S.dataseg.phase < DATASEG_RELRO_ADJUST) {
        S.result.valid = false;
      }
      return;
    default:
      lang_report(_("%F%P: internal error %s %d\n"), "qv/qvexp", __LINE__);
  }
}

// The left operand is the default and is folded first, so when no segment option matches, its
// result is already in place. The right operand is a name node read directly; it is not folded as
// a symbol.
void fold_segment_start(exp_node *node) {
  exp_fold(node->binary.lhs);
  if (!S.result.valid) return;
  const char *name = node->binary.rhs->name.name;
  for (exp_segment_start *segment = exp_segment_starts; segment != nullptr; segment = segment->next) {
    if (std::strcmp(segment->name, name) != 0) continue;
    // A zero page size cannot be tested against.
    if (!segment->used && qv_settings.demand_paged && qv_settings.max_page_size != 0 &&
        segment->value % qv_settings.max_page_size != 0)
      lang_report(_("%P: warning: address of `%s' isn't multiple of maximum page size\n"), name);
    // Besides recording the use, this limits the page size warning to the first evaluation, as the
    // same expression is folded again in later phases.
    segment->used = true;
    new_rel_from_abs(segment->value);
    return;
  }
}

// The marker that names the statement holding DATA_SEGMENT_ALIGN or
// DATA_SEGMENT_RELRO_END is set only by a valid value: a second use (one in
// a script given as an input, after the default script's) is invalid and
// fails as an assignment, not as a second RELRO statement.
void fold_data_segment_align(uint32_t maxpage, uint32_t commonpage) {
  if (S.phase == PHASE_FIRST || !current_is_abs()) {
    S.result.valid = false;
    return;
  }
  // With the counter at 0x12345, maxpage 0x10000 and commonpage 0x1000, this gives 0x20000. The
  // default case adds the offset within the page, 0x2345, for 0x22345. The DATASEG_ADJUST case
  // adds 0x13344 & 0xf000, which is 0x3000, for 0x23000. The masks require both sizes to be powers
  // of two.
  uint32_t value = align_n(S.dot, maxpage);
  switch (S.dataseg.phase) {
    case DATASEG_RELRO_ADJUST:
      // Returns the stored base in place of a fresh computation, so the segment start is the one
      // chosen earlier.
      value = S.dataseg.base;
      break;
    case DATASEG_ADJUST:
      if (commonpage < maxpage) value += (S.dot + commonpage - 1) & (maxpage - commonpage);
      break;
    default:
      value += S.dot & (maxpage - 1);
      // The first use stores the base and page sizes that the RELRO and adjustment steps read
      // later. After DATASEG_DONE the same formula still yields a value, but the stored state is
      // left alone.
      if (S.dataseg.phase == DATASEG_NONE) {
        S.dataseg.phase = DATASEG_ALIGN_SEEN;
        S.dataseg.base = value;
        S.dataseg.pagesize = commonpage;
        S.dataseg.maxpagesize = maxpage;
        S.dataseg.relro_end = 0;
      } else if (S.dataseg.phase != DATASEG_DONE) {
        S.result.valid = false;
        return;
      }
      break;
  }
  S.dataseg.relro = 1;
  new_rel_from_abs(value);
}

void fold_relro_end(uint32_t expression, uint32_t offset) {
  S.dataseg.relro_offset = offset;
  if (S.phase == PHASE_FIRST || !current_is_abs()) {
    S.result.valid = false;
    return;
  }
  int32_t phase = S.dataseg.phase;
  if (phase != DATASEG_ALIGN_SEEN && phase != DATASEG_RELRO_ADJUST && phase != DATASEG_ADJUST &&
      phase != DATASEG_DONE) {
    S.result.valid = false;
    return;
  }
  if (phase == DATASEG_ALIGN_SEEN || phase == DATASEG_RELRO_ADJUST) S.dataseg.relro_end = expression + offset;
  // A zero page size leaves the end unadjusted.
  if (phase == DATASEG_RELRO_ADJUST && S.dataseg.pagesize != 0 && S.dataseg.relro_end % S.dataseg.pagesize != 0) {
    S.dataseg.relro_end = align_n(S.dataseg.relro_end, S.dataseg.pagesize);
    expression = S.dataseg.relro_end - offset;
  }
  if (phase == DATASEG_ALIGN_SEEN) S.dataseg.phase = DATASEG_RELRO_SEEN;
  S.dataseg.relro = 2;
  new_rel_from_abs(expression);
}

void fold_binary(exp_node *node) {
  if (node->token == SEGMENT_START) {
    fold_segment_start(node);
    return;
  }
  exp_fold(node->binary.lhs);
  if (!S.result.valid) {
    // The right side is folded even though the answer is already invalid, because folding has side
    // effects, such as marking a referenced symbol undefined.
    exp_fold(node->binary.rhs);
    S.result.valid = false;
    return;
  }
  // Must be a copy, since folding the right side overwrites S.result. The right operand is then
  // used in place, so writing to it writes the answer.
  exp_result left = S.result;
  exp_fold(node->binary.rhs);
  if (!S.result.valid) return;
  exp_result &right = S.result;

  // Reconcile the sections of the operands.
  if (left.section != nullptr && right.section != nullptr && left.section != right.section) {
    left.value += left.section->address;
    right.value += right.section->address;
    left.section = right.section = &zem_abs_section;
    S.rel_from_abs = false;
  } else if (left.section != nullptr && right.section == nullptr) {
    right.section = left.section;
    left.section = nullptr;
  }

  uint32_t a = left.value;
  uint32_t b = right.value;
  // Operands from the same section lose it, so offsets 0x40 and 0x10 subtract to the plain number
  // 0x30. Outside sections the answer is absolute unless sane_expr is set. A number mixed with an
  // offset leaves the two sections unequal, and the offset's section is kept.
  auto arithmetic_section = [&]() {
    if (left.section == right.section)
      right.section = current_is_abs() && !qv_settings.sane_expr ? &zem_abs_section : nullptr;
  };
  switch (node->token) {
    case '+': right.value = a + b; arithmetic_section(); break;
    case '-': right.value = a - b; arithmetic_section(); break;
    case '*': right.value = a * b; arithmetic_section(); break;
    // The count is taken modulo 32 because C++ leaves wider shifts of a 32-bit value undefined; a
    // shift by 33 acts as a shift by 1.
    case LSHIFT: right.value = a << (b % 32); arithmetic_section(); break;
    case RSHIFT: right.value = a >> (b % 32); arithmetic_section(); break;
    case '&': right.value = a & b; arithmetic_section(); break;
    case '^': right.value = a ^ b; arithmetic_section(); break;
    case '|': right.value = a | b; arithmetic_section(); break;
    case '/':
    case '%': {
      if (b == 0) {
        if (S.phase != PHASE_MARK)
          lang_report(node->token == '/' ? _("%F%S / by zero\n") : _("%F%S %% by zero\n"), node->binary.rhs);
        right.value = 0;
      } else {
        // Signed arithmetic; the one quotient that does not fit wraps.
        int32_t sa = static_cast<int32_t>(a);
        int32_t sb = static_cast<int32_t>(b);
        // 0x80000000 divided by -1 has no int32_t answer and is undefined in C++. Unsigned
        // negation returns 0x80000000 instead, and the remainder is 0.
        if (sb == -1)
          right.value = node->token == '/' ? 0u - a : 0;
        else
          right.value = static_cast<uint32_t>(node->token == '/' ? sa / sb : sa % sb);
      }
      arithmetic_section();
      break;
    }
    case EQ: new_number(a == b); break;
    case NE: new_number(a != b); break;
    // Comparisons are unsigned, unlike division: 0xffffffff is greater than 1 here, but divides as
    // -1.
    case '<': new_number(a < b); break;
    case '>': new_number(a > b); break;
    case LE: new_number(a <= b); break;
    case GE: new_number(a >= b); break;
    // Both operands have been folded by now, so && and || do not skip the right side as they do in
    // C.
    case ANDAND: new_number(a != 0 && b != 0); break;
    case OROR: new_number(a != 0 || b != 0); break;
    case MAX_K: right.value = a > b ? a : b; break;
    case MIN_K: right.value = a < b ? a : b; break;
    case ALIGN_K: right.value = align_n(a, b); break;
    case DATA_SEGMENT_ALIGN: fold_data_segment_align(a, b); break;
    case DATA_SEGMENT_RELRO_END: fold_relro_end(a, b); break;
    default:
      lang_report(_("%F%P: internal error %s %d\n"), "qv/qvexp", __LINE__);
  }
}

void fold_name(exp_node *node) {
  // Starts out invalid, so each bare return below means that the value is not known yet.
  S.result = exp_result{};
  const char *name = node->name.name;
  // Detects a symbol used in its own assignment, as in x = x + 1. Clearing assign_name makes
  // assign_symbol hold the assignment back until the final phase, otherwise each pass would add 1
  // again. It goes ahead early only if the symbol is absolute and the script has already set it in
  // this iteration.
  if (S.assign_name != nullptr && name != nullptr && std::strcmp(S.assign_name, name) == 0) {
    exp_symbol_info info;
    exp_defined_entry *defined = exp_defined_lookup(name, false);
    bool keep = lookup_symbol(name, false, true, &info) && info.defined && info.section == &zem_abs_section &&
                defined != nullptr && defined->iteration == current_iteration();
    if (!keep) S.assign_name = nullptr;
  }
  switch (node->token) {
    case NAME: {
      if (S.phase == PHASE_FIRST) return;
      if (std::strcmp(name, ".") == 0) {
        new_rel_from_abs(S.dot);
        return;
      }
      exp_symbol_info info{};
      if (exp_link.lookup != nullptr && !exp_link.lookup(name, true, true, &info))
        lang_report(_("%P%F: zem_link_hash_lookup failed: %E\n"));
      if (info.defined && info.section != nullptr) {
        // A symbol's value counts from its input section. The output offset makes it relative to
        // the output section: value 0x10 in an input section placed at 0x200 becomes 0x210. During
        // the mark phase the output section may not be assigned yet, so the input section is used
        // as it is.
        zem_section_record *output = info.section->output_section;
        if (output == nullptr) {
          if (S.phase == PHASE_MARK)
            new_rel(info.value, info.section);
          else
            lang_report(_("%X%S: unresolvable symbol `%s' referenced in expression\n"), node, name);
        } else if (output == &zem_abs_section && (!current_is_abs() || qv_settings.sane_expr)) {
          new_number(info.value + info.section->output_offset);
        } else {
          new_rel(info.value + info.section->output_offset, output);
        }
      } else if (S.phase == PHASE_FINAL || (S.phase != PHASE_MARK && S.assigning_to_dot)) {
        lang_report(_("%F%S: undefined symbol `%s' referenced in expression\n"), node, name);
      } else if (info.is_new && exp_link.mark_undefined != nullptr) {
        exp_link.mark_undefined(name);
      }
      return;
    }
    case DEFINED: {
      if (S.phase == PHASE_FIRST) return;
      exp_symbol_info info;
      bool defined = lookup_symbol(name, false, true, &info) && (info.defined || info.common);
      if (defined) {
        exp_defined_entry *entry = exp_defined_lookup(name, false);
        // A symbol known only from the script counts as defined once its assignment has run in the
        // current iteration, so DEFINED(x) ahead of x = 1 gives 0. A definition from an object
        // counts at any point.
        defined = entry == nullptr || entry->by_object || entry->iteration == current_iteration();
      }
      new_number(defined ? 1 : 0);
      return;
    }
    case SIZEOF_HEADERS:
      if (S.phase == PHASE_FIRST) return;
      new_number(S.phase == PHASE_MARK || exp_link.headers_size == nullptr ? 0 : exp_link.headers_size());
      return;
    case SIZEOF:
    case ALIGNOF: {
      if (S.phase == PHASE_FIRST) return;
      lang_output_node *statement = exp_find_output_section(name);
      if (statement == nullptr) {
        // Until the final phase a missing section just reads as size or alignment 0.
        if (S.phase == PHASE_FINAL)
          lang_report(_("%F%S: undefined section `%s' referenced in expression\n"), node, name);
        new_number(0);
      } else if (statement->section != nullptr) {
        if (node->token == SIZEOF) {
          uint32_t octets = exp_link.octets_per_byte != nullptr ? exp_link.octets_per_byte() : 1;
          new_number(statement->section->size / (octets != 0 ? octets : 1));
        } else {
          new_number(uint32_t{1} << (statement->section->alignment_power % 32));
        }
      } else {
        new_number(0);
      }
      return;
    }
    case ADDR:
    case LOADADDR: {
      if (S.phase == PHASE_FIRST) return;
      lang_output_node *statement = exp_find_output_section(name);
      if (statement == nullptr) {
        if (S.phase == PHASE_FINAL)
          lang_report(_("%F%S: undefined section `%s' referenced in expression\n"), node, name);
        return;
      }
      if (node->token == ADDR) {
        // Returns offset 0 in the section, not its address, so the value follows the section if it
        // moves. The result stays invalid until the address has been set.
        if (statement->vma_done) new_rel(0, statement->section);
        return;
      }
      if (!statement->lma_done || statement->section == nullptr) return;
      if (statement->load_address == nullptr) {
        new_abs(statement->section->load_address);
      } else {
        // The load address may itself be an expression, so it is evaluated again here and then
        // made absolute.
        exp_fold(statement->load_address);
        if (S.result.valid) make_abs();
      }
      S.rel_from_abs = false;
      return;
    }
    case ORIGIN:
    case LENGTH: {
      if (S.phase == PHASE_FIRST) return;
      lang_region *region = exp_find_region(name);
      if (region == nullptr)
        lang_report(_("%F%S: undefined MEMORY region `%s' referenced in expression\n"), node, name);
      if (node->token == ORIGIN)
        new_rel_from_abs(region->origin);
      else
        new_number(region->length);
      return;
    }
    // Has no phase check, because page sizes come from the settings and are known even in the
    // first phase.
    case CONSTANT:
      if (std::strcmp(name, "MAXPAGESIZE") == 0)
        new_number(qv_settings.max_page_size);
      else if (std::strcmp(name, "COMMONPAGESIZE") == 0)
        new_number(qv_settings.common_page_size);
      else
        lang_report(_("%F%S: unknown constant `%s' referenced in expression\n"), node, name);
      return;
    default:
      lang_report(_("%F%P: internal error %s %d\n"), "qv/qvexp", __LINE__);
  }
}

// The assignments to the location counter that keep an empty section out
// of the output: 0, a script zero symbol, "." plus either, and
// ALIGN(. != 0 ? anything : 1).
bool is_harmless_dot_source(exp_node *src) {
  // The node class is tested before a union member is read; the other tests in this function keep
  // the same order.
  auto is_zero = [](exp_node *n) {
    return (n->node_class == EXP_VALUE && n->value.value == 0) || exp_is_script_zero_symbol(n);
  };
  auto is_dot = [](exp_node *n) {
    return n->node_class == EXP_NAME && n->token == NAME && std::strcmp(n->name.name, ".") == 0;
  };
  if (is_zero(src)) return true;
  if (src->node_class == EXP_BINARY && src->token == '+' && is_dot(src->binary.lhs) && is_zero(src->binary.rhs))
    return true;
  if (src->node_class == EXP_UNARY && src->token == ALIGN_K && src->unary.child->node_class == EXP_TRINARY) {
    exp_node *cond = src->unary.child->trinary.cond;
    exp_node *otherwise = src->unary.child->trinary.rhs;
    return cond->node_class == EXP_BINARY && cond->token == NE && is_dot(cond->binary.lhs) &&
           cond->binary.rhs->node_class == EXP_VALUE && cond->binary.rhs->value.value == 0 &&
           otherwise->node_class == EXP_VALUE && otherwise->value.value == 1;
  }
  return false;
}

void assign_dot(exp_node *node) {
  if (node->node_class != EXP_ASSIGN)
    lang_report(_("%F%S can not PROVIDE assignment to location counter\n"), node);
  if (S.phase == PHASE_FIRST) {
    S.result = exp_result{};
    return;
  }
  // While this is set, fold_name reports an undefined symbol in the allocating and assigning
  // phases too, since the layout cannot go on with an unknown address.
  S.assigning_to_dot = true;
  exp_fold(node->assign.src);
  S.assigning_to_dot = false;
  zem_section_record *section = current_section();
  bool real_section = section != &zem_abs_section && section != &zem_und_section;
  if (S.phase == PHASE_MARK && real_section) {
    // An assignment that moves the counter marks the section to be kept even if it is empty. The
    // value must be 0 and the expression must have one of the accepted forms; a computed zero such
    // as 4 - 4 still keeps the section.
    bool harmless = S.result.valid && S.result.value == 0 && node->assign.src != nullptr &&
                    is_harmless_dot_source(node->assign.src);
    if (!harmless) section->flags |= ZEM_SEC_KEEP;
  }
  if (!S.result.valid || section == &zem_und_section) {
    if (S.phase == PHASE_MARK) return;
    lang_report(_("%F%S invalid assignment to location counter\n"), node);
  }
  if (S.dot_slot == nullptr) lang_report(_("%F%S assignment to location counter invalid outside of SECTIONS\n"), node);
  // Inside a section, the assigning and final phases evaluate the expression but leave the counter
  // alone.
  if (S.phase >= PHASE_ASSIGNING && !current_is_abs()) return;
  // A plain number counts from the start of the current section: . = 0x100 in a section at 0x1000
  // moves the counter to 0x1100. Outside sections the base is *ABS*, and moving backwards is
  // allowed.
  zem_section_record *base = S.result.section != nullptr ? S.result.section : section;
  uint32_t next = S.result.value + base->address;
  if (!current_is_abs() && next < S.dot)
    lang_report(_("%F%S cannot move location counter backwards (from %V to %V)\n"), node, S.dot, next);
  S.dot = next;
  *S.dot_slot = next;
}

// Copies a type only when the source is a bare symbol, or a conditional whose chosen branch is
// one; x + 1 passes none on. Folding the condition overwrites S.result, so the caller must have
// saved its value.
void copy_symbol_type(const char *destination, exp_node *src) {
  if (exp_link.copy_type == nullptr || src == nullptr) return;
  if (src->node_class == EXP_NAME && src->token == NAME) {
    exp_link.copy_type(destination, src->name.name);
    return;
  }
  if (src->node_class != EXP_TRINARY) return;
  exp_fold(src->trinary.cond);
  if (!S.result.valid) return;
  exp_node *branch = S.result.value != 0 ? src->trinary.lhs : src->trinary.rhs;
  if (branch->node_class == EXP_NAME && branch->token == NAME) exp_link.copy_type(destination, branch->name.name);
}

void assign_symbol(exp_node *node) {
  const char *dst = node->assign.dst;
  // A PROVIDE that was taken stays a definition: later passes refine it.
  if (node->node_class == EXP_PROVIDE) {
    // The lookup does not create an entry, so a PROVIDE for a symbol that nothing has mentioned
    // does nothing. A symbol with an ordinary definition or a common one keeps it.
    exp_symbol_info info;
    if (!lookup_symbol(dst, false, false, &info)) return;
    if (!info.undefined_or_new && !info.linker_defined) return;
  }
  S.assign_name = dst;
  exp_fold(node->assign.src);
  // Before the final phase, a null assign_name here means that the source referred to the symbol
  // itself, and the assignment waits. A --defsym symbol is recorded in the first two phases even
  // without a valid value.
  bool assign = (S.result.valid && (S.phase == PHASE_FINAL || S.assign_name != nullptr)) ||
                ((S.phase == PHASE_FIRST || S.phase == PHASE_MARK) && node->node_class == EXP_ASSIGN &&
                 node->assign.defsym);
  if (!assign) {
    exp_symbol_info info;
    if (S.phase == PHASE_FINAL && !S.result.valid && lookup_symbol(dst, false, false, &info) && info.is_new &&
        exp_link.mark_undefined != nullptr)
      exp_link.mark_undefined(dst);
    S.assign_name = nullptr;
    return;
  }
  exp_result result = S.result;
  bool rel_from_abs = S.rel_from_abs;
  if (result.section == nullptr) result.section = current_section();
  exp_symbol_info before;
  // Has to run before the define call below, which would hide whether the symbol already had a
  // definition.
  bool existed = lookup_symbol(dst, false, true, &before);
  exp_defined_entry *defined = exp_defined_lookup(dst, true);
  // Tested only on the script's first assignment; later the definition found could be the script's
  // own and would be mistaken for one from an object.
  if (!defined->by_script && existed && (before.defined || before.common)) defined->by_object = 1;
  defined->by_script = 1;
  defined->iteration = current_iteration();
  defined->final_section = &zem_abs_section;
  // An absolute result that began as an address in a section is tied to the output section around
  // the counter, so the symbol need not stay absolute.
  if (S.phase == PHASE_FINAL && rel_from_abs && result.section == &zem_abs_section &&
      exp_link.section_for_dot != nullptr)
    defined->final_section = exp_link.section_for_dot();
  if (exp_link.define != nullptr) exp_link.define(dst, result.section, result.value, node->line);
  // The symbol is now defined, so the PROVIDE test at the top could turn it away on the next pass;
  // the new class skips that test.
  if (node->node_class == EXP_PROVIDE) node->node_class = EXP_PROVIDED;
  copy_symbol_type(dst, node->assign.src);
  S.assign_name = nullptr;
}

}  // namespace

// A null node gives an invalid result, not an error, so optional expressions can be passed
// straight in.
void exp_fold(exp_node *node) {
  if (node == nullptr) {
    S.result = exp_result{};
    return;
  }
  switch (node->node_class) {
    case EXP_VALUE:
      S.result = exp_result{node->value.value, node->value.digits, nullptr, true};
      // Outside sections a literal counts as an absolute address unless sane_expr is set; inside
      // one it stays a plain number.
      if (current_is_abs() && !qv_settings.sane_expr) S.result.section = &zem_abs_section;
      return;
    case EXP_REL:
      // An offset in an input section needs that section's place in the output, which the first
      // phase does not have.
      if (S.phase == PHASE_FIRST) {
        S.result = exp_result{};
        return;
      }
      new_rel(node->rel.value + node->rel.section->output_offset, node->rel.section->output_section);
      return;
    case EXP_ASSERT:
      exp_fold(node->assertion.child);
      // Earlier phases evaluate the condition without judging it, as addresses and sizes may still
      // change.
      if (S.phase == PHASE_FINAL && S.result.value == 0) lang_report("%X%P: %s\n", node->assertion.message);
      return;
    case EXP_TRINARY:
      exp_fold(node->trinary.cond);
      if (!S.result.valid) return;
      // Only the chosen branch is folded, so errors and side effects in the other one do not
      // occur.
      exp_fold(S.result.value != 0 ? node->trinary.lhs : node->trinary.rhs);
      return;
    case EXP_UNARY:
      fold_unary(node);
      return;
    case EXP_BINARY:
      fold_binary(node);
      return;
    case EXP_NAME:
      fold_name(node);
      return;
    case EXP_ASSIGN:
    case EXP_PROVIDE:
    case EXP_PROVIDED:
      if (std::strcmp(node->assign.dst, ".") == 0)
        assign_dot(node);
      else
        assign_symbol(node);
      return;
    default:
      S.result = exp_result{};
      lang_report(_("%F%P: internal error %s %d\n"), "qv/qvexp", __LINE__);
  }
}
