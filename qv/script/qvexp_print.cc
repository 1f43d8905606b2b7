// Printing expressions into the link map.
#include <cstdio>

#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang_report.h"
#include "zem/core/section.h"

namespace {

// Writes expression trees as text for the link map by recursive descent. The entry point takes the
// map stream from the settings and passes it down; each node is then written according to its
// class, with its operands written in place by the same function. Operators and keywords get their
// spelling from one table that pairs tokens with text. The walk only reads the tree, and it
// evaluates nothing.
struct token_text_row {
  int token;
  const char *text;
};

constexpr token_text_row kTokenTexts[] = {
    {INT, "int"}, {NAME, "NAME"}, {PLUSEQ, "+="}, {MINUSEQ, "-="}, {MULTEQ, "*="}, {DIVEQ, "/="},
    {LSHIFTEQ, "<<="}, {RSHIFTEQ, ">>="}, {ANDEQ, "&="}, {OREQ, "|="}, {OROR, "||"}, {ANDAND, "&&"},
    {EQ, "=="}, {NE, "!="}, {LE, "<="}, {GE, ">="}, {LSHIFT, "<<"}, {RSHIFT, ">>"},
    {LOG2CEIL, "LOG2CEIL"}, {ALIGN_K, "ALIGN"}, {BLOCK, "BLOCK"}, {QUAD, "QUAD"}, {SQUAD, "SQUAD"},
    {LONG, "LONG"}, {SHORT, "SHORT"}, {BYTE, "BYTE"}, {SECTIONS, "SECTIONS"},
    {SIZEOF_HEADERS, "SIZEOF_HEADERS"}, {MEMORY, "MEMORY"}, {DEFINED, "DEFINED"}, {TARGET_K, "TARGET"},
    {SEARCH_DIR, "SEARCH_DIR"}, {MAP, "MAP"}, {ENTRY, "ENTRY"}, {NEXT, "NEXT"}, {ALIGNOF, "ALIGNOF"},
    {SIZEOF, "SIZEOF"}, {ADDR, "ADDR"}, {LOADADDR, "LOADADDR"}, {CONSTANT, "CONSTANT"},
    {ABSOLUTE, "ABSOLUTE"}, {MAX_K, "MAX"}, {MIN_K, "MIN"}, {ASSERT_K, "ASSERT"}, {REL, "relocatable"},
    {DATA_SEGMENT_ALIGN, "DATA_SEGMENT_ALIGN"}, {DATA_SEGMENT_RELRO_END, "DATA_SEGMENT_RELRO_END"},
    {DATA_SEGMENT_END, "DATA_SEGMENT_END"}, {ORIGIN, "ORIGIN"}, {LENGTH, "LENGTH"},
    {SEGMENT_START, "SEGMENT_START"},
};
// Adding or removing a row stops the build until this count is changed too. A token left out of
// the table is not caught here; it prints in one of the fallback forms of `exp_token_text`.
static_assert(sizeof kTokenTexts / sizeof kTokenTexts[0] == 51);

// The longest fallback, "<code 2147483647>", takes 18 bytes with its NUL, so 32 are enough.
void print_token(FILE *stream, int token) {
  char buffer[32];
  std::fputs(exp_token_text(token, buffer, sizeof buffer), stream);
}

}  // namespace

// The result is either a constant from the table or `buffer` itself, so it must not be freed or
// kept longer than the buffer lives.
const char *exp_token_text(int token, char *buffer, unsigned size) {
  for (const token_text_row &row : kTokenTexts) {
    if (row.token == token) return row.text;
  }
  // Single-character operators use their character code as token: '+' is 43 and prints as "+". A
  // token 300 without a row would print as "<code 300>".
  if (token < 127)
    std::snprintf(buffer, size, "%c", token);
  else
    std::snprintf(buffer, size, "<code %d>", token);
  return buffer;
}

void exp_print_to(FILE *stream, exp_node *node) {
  // A missing operand also ends up here, so the text and its line break can appear in the middle
  // of a larger expression.
  if (node == nullptr) {
    std::fputs("NULL TREE\n", stream);
    return;
  }
  switch (node->node_class) {
    case EXP_BINARY:
      switch (node->token) {
        // Scripts write these two-operand tokens as calls, so they print as "MAX (a, b)" and not
        // in the infix form of the default case.
        case ALIGN_K: case DATA_SEGMENT_ALIGN: case DATA_SEGMENT_RELRO_END: case MAX_K: case MIN_K:
          print_token(stream, node->token);
          std::fputs(" (", stream);
          exp_print_to(stream, node->binary.lhs);
          std::fputs(", ", stream);
          exp_print_to(stream, node->binary.rhs);
          std::fputs(")", stream);
          break;
        // The right operand must be a name node: its name is read directly, because it has to come
        // first and in quotes.
        case SEGMENT_START:
          std::fprintf(stream, "SEGMENT_START (\"%s\", ", node->binary.rhs->name.name);
          exp_print_to(stream, node->binary.lhs);
          std::fputs(")", stream);
          break;
        // The parentheses carry the nesting, so no precedence is needed: a + b * c prints as "(a +
        // (b * c))".
        default:
          std::fputs("(", stream);
          exp_print_to(stream, node->binary.lhs);
          std::fputs(" ", stream);
          print_token(stream, node->token);
          std::fputs(" ", stream);
          exp_print_to(stream, node->binary.rhs);
          std::fputs(")", stream);
          break;
      }
      return;
    case EXP_TRINARY:
      exp_print_to(stream, node->trinary.cond);
      std::fputs("?", stream);
      exp_print_to(stream, node->trinary.lhs);
      std::fputs(":", stream);
      exp_print_to(stream, node->trinary.rhs);
      return;
    case EXP_UNARY:
      print_token(stream, node->token);
      if (node->unary.child != nullptr) {
        std::fputs(" (", stream);
        exp_print_to(stream, node->unary.child);
        std::fputs(")", stream);
      }
      return;
    case EXP_NAME:
      // A plain symbol prints as its bare name. Other tokens print the keyword first, as in
      // "SIZEOF (.text)", or alone when they have no name.
      if (node->token == NAME) {
        std::fputs(node->name.name, stream);
      } else {
        print_token(stream, node->token);
        if (node->name.name != nullptr) std::fprintf(stream, " (%s)", node->name.name);
      }
      return;
    case EXP_ASSIGN:
      std::fprintf(stream, "%s = ", node->assign.dst);
      exp_print_to(stream, node->assign.src);
      return;
    // Both classes keep their operands in `assign` and look the same in the map.
    case EXP_PROVIDE:
    case EXP_PROVIDED:
      std::fprintf(stream, "PROVIDE (%s, ", node->assign.dst);
      exp_print_to(stream, node->assign.src);
      std::fputs(")", stream);
      return;
    case EXP_VALUE:
      msg_fprintf(stream, "0x%v", node->value.value);
      return;
    case EXP_ASSERT:
      std::fputs("ASSERT (", stream);
      exp_print_to(stream, node->assertion.child);
      std::fprintf(stream, ", %s)", node->assertion.message);
      return;
    case EXP_REL:
      // A section without an owning file prints without the file prefix.
      if (node->rel.section->owner != nullptr) msg_fprintf(stream, "%B:", node->rel.section->owner);
      msg_fprintf(stream, "%s+0x%v", node->rel.section->name, node->rel.value);
      return;
    default:
      lang_report(_("%F%P: internal error %s %d\n"), "qv/qvexp", __LINE__);
  }
}

// Without a map file this does nothing, so callers need no check of their own.
void exp_print(exp_node *node) {
  if (qv_settings.map_file != nullptr) exp_print_to(qv_settings.map_file, node);
}
