// Helpers of the script tests: a fresh statement tree, parsing a text as
// one kind of script, and a compact printed form of the tree.
#pragma once

#include <string>

#include "qv/script/qvlang.h"
#include "qv/script/qvlex.h"

struct exp_node;

namespace scripttest {

// Puts the scanner, the parser, the tree and every builder setting back to
// their start state.
void reset();

// Parses `text` as the given kind of script (a fatal error ends the process).
void parse(const std::string &text, int kind = SCRIPT_INPUT_SCRIPT, const char *name = "test.ld");

// The printed expression, as the link map shows it.
std::string expr_text(exp_node *node);

// The tree below `first` (the root list by default), one statement a line,
// children indented by two blanks. The STARTUP placeholder and the *ABS*
// statement that every tree begins with are left out.
std::string dump(lang_node *first = nullptr);

}  // namespace scripttest
