/*
 * Gives script tests a clean start, a way to feed in script text and a textual form of the result
 * that can be compared as one string. The scanner, parser, expression evaluator and statement tree
 * keep their state in globals, so a test calls reset first, then parse one or more times, then
 * dump or the tree's own lookups. Parses without a reset between them add to the same tree. dump
 * walks the tree recursively and prints attributes mostly when they differ from their unset value,
 * which keeps expected texts short.
 */
#include "script_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv/cli/config_defaults.h"
#include "qv/msg/config.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvmri.h"
#include "qv/script/qvversion.h"
#include "zem/core/section.h"

namespace scripttest {

// Any global that a test can change and that is missing here leaks into the next test of the
// process. Assigning a fresh value-initialised record clears all fields of that record at once,
// including ones added later.
void reset() {
  qv_set_config_defaults();
  scan_reset();
  script_error_context_depth = 0;
  script_in_keep = false;
  script_version_language = nullptr;
  script_service = script_services{};
  exp_eval_state = exp_eval_state_record{};
  exp_link = exp_link_ops{};  // a link connects its own
  exp_segment_starts = nullptr;
  exp_free_defined_table();
  lang_input_flags = lang_input_flag_set{};
  lang_init_statements();
  mri_reset();
  lang_version_reset();
}

// The kind must be set before script_parse runs, since it is what tells the parser which sort of
// text to expect. The text is held by the caller for the whole call, so the pointer given to the
// scanner stays valid during the parse.
void parse(const std::string &text, int kind, const char *name) {
  scan_push_string(text.c_str(), name, 1);
  script_input_kind = kind;
  script_parse();
}

std::string expr_text(exp_node *node) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&buffer, &size);
  // The buffer and size of a memory stream are dependable only after a flush or close, so the
  // stream is closed before they are read. The buffer then belongs to this function and is freed
  // once copied.
  exp_print_to(stream, node);
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

namespace {

// Building a std::string from a null pointer is undefined, so names that may be absent pass
// through here and print as "-".
const char *or_null(const char *text) { return text != nullptr ? text : "-"; }

// Writes two hex digits for each byte without separators, so the bytes 0x90 and 0x0f give 900f. An
// empty fill gives an empty text.
std::string fill_text(const lang_fill *fill) {
  std::string text;
  char byte[4];
  for (uint32_t i = 0; i < fill->size; i++) {
    std::snprintf(byte, sizeof byte, "%02x", fill->data[i]);
    text += byte;
  }
  return text;
}

// Joins the name with its sort and exclusions: .text with sort 2 and a.o excluded prints as
// .text/sort2/x:a.o.
std::string spec_text(const lang_wildcard_spec *spec) {
  std::string text = or_null(spec->name);
  if (spec->sort != 0) text += "/sort" + std::to_string(spec->sort);
  for (const lang_name_list *x = spec->excluded_files; x != nullptr; x = x->next) text += "/x:" + std::string(x->name);
  return text;
}

// Declared ahead because dump_node and dump_list call each other for nested statements.
void dump_list(std::string &out, lang_node *node, int depth);

// The kind decides which node type the pointer is cast to, so each case must name the type that is
// created with that kind. Output sections and groups write their own line first, then their
// children one level deeper, and return; the other cases only extend the line and share the append
// at the end.
void dump_node(std::string &out, lang_node *node, int depth) {
  std::string line(static_cast<size_t>(depth) * 2, ' ');
  switch (node->kind) {
    case LANG_OUTPUT_SECTION: {
      auto *os = static_cast<lang_output_node *>(node);
      line += "output " + std::string(os->name);
      if (os->address != nullptr) line += " addr=" + expr_text(os->address);
      if (os->load_address != nullptr) line += " at=" + expr_text(os->load_address);
      if (os->type != 0) line += " type=" + std::to_string(os->type);
      if (os->constraint != 0) line += " constraint=" + std::to_string(os->constraint);
      // The unset value here is -1, not 0 as for type and constraint, so an alignment of 0 would
      // be printed.
      if (os->section_align != -1) line += " align=" + std::to_string(os->section_align);
      if (os->subsection_align != -1) line += " subalign=" + std::to_string(os->subsection_align);
      // The default region is left out, so expected texts name a region only where it is a
      // different one.
      if (os->region != nullptr && std::strcmp(os->region->name, "*default*") != 0) line += " region=" + std::string(os->region->name);
      if (os->load_region != nullptr) line += " lma_region=" + std::string(os->load_region->name);
      for (const lang_output_phdr *p = os->phdrs; p != nullptr; p = p->next) line += " :" + std::string(p->name);
      if (os->fill != nullptr) line += " fill=" + fill_text(os->fill);
      if (os->dot_update != nullptr) line += " dot_update=" + expr_text(os->dot_update);
      out += line + "\n";
      dump_list(out, os->children.head, depth + 1);
      return;
    }
    case LANG_ASSIGNMENT:
      line += "assign " + expr_text(static_cast<lang_assignment_node *>(node)->expression);
      break;
    case LANG_INPUT_FILE: {
      auto *in = static_cast<lang_input_node *>(node);
      line += "input " + std::string(or_null(in->file_name));
      if (in->from_library) line += " lib";
      if (in->as_needed) line += " as_needed";
      if (in->search_dirs) line += " search";
      if (!in->real) line += " unreal";
      break;
    }
    case LANG_ADDRESS:
      line += "address " + std::string(static_cast<lang_address_node *>(node)->section_name);
      break;
    case LANG_WILDCARD: {
      auto *w = static_cast<lang_wildcard_node *>(node);
      line += "wild " + std::string(or_null(w->file_pattern));
      if (w->files_sorted) line += "/sorted";
      for (const lang_name_list *x = w->excluded_files; x != nullptr; x = x->next) line += "/x:" + std::string(x->name);
      if (w->section_flags != nullptr) {
        line += " flags=";
        // Every keyword is followed by a comma, the last one too: A and a negated B give
        // flags=A,!B, in the output.
        for (const lang_section_flag_keyword *k = w->section_flags->keywords; k != nullptr; k = k->next)
          line += std::string(k->negated ? "!" : "") + k->keyword + ",";
      }
      line += " (";
      for (const lang_wildcard_spec *s = w->sections; s != nullptr; s = s->next)
        line += spec_text(s) + (s->next != nullptr ? " " : "");
      line += ")";
      if (w->keep) line += " keep";
      if (w->walker != LANG_WALK_GENERAL) line += " walker=" + std::to_string(w->walker);
      break;
    }
    case LANG_OBJECT_SYMBOLS: line += "object_symbols"; break;
    case LANG_FILL: line += "fill " + fill_text(static_cast<lang_fill_node *>(node)->fill); break;
    case LANG_DATA: {
      auto *d = static_cast<lang_data_node *>(node);
      line += "data " + std::to_string(d->data_kind) + " " + expr_text(d->expression);
      break;
    }
    case LANG_RELOC: line += "reloc"; break;
    case LANG_TARGET: line += "target " + std::string(static_cast<lang_target_node *>(node)->target); break;
    case LANG_OUTPUT: line += "output_file " + std::string(static_cast<lang_output_file_node *>(node)->name); break;
    case LANG_PADDING: line += "padding"; break;
    case LANG_GROUP:
      out += line + "group\n";
      dump_list(out, static_cast<lang_group_node *>(node)->children.head, depth + 1);
      return;
    case LANG_INSERT: {
      auto *i = static_cast<lang_insert_node *>(node);
      line += std::string(i->is_before ? "insert before " : "insert after ") + i->where;
      break;
    }
    case LANG_CONSTRUCTORS: line += "constructors"; break;
    // A kind without a case still prints a line with its number, so an unexpected statement shows
    // up in the comparison instead of vanishing.
    default: line += "kind " + std::to_string(node->kind); break;
  }
  out += line + "\n";
}

// Siblings are handled by the loop and only nesting recurses. A null list prints nothing.
void dump_list(std::string &out, lang_node *node, int depth) {
  for (; node != nullptr; node = node->next) dump_node(out, node, depth);
}

}  // namespace

// Null selects the root list, and only then are the leading statements skipped; a given first node
// is printed as it is.
std::string dump(lang_node *first) {
  std::string out;
  if (first == nullptr) {
    // Skip the placeholder and the *ABS* statement.
    first = lang_root_list.head;
    // The placeholder is recognised by not being real, so a script that has turned it into a real
    // input gets it printed. *ABS* is recognised by its address, not its name.
    if (first != nullptr && first->kind == LANG_INPUT_FILE && !static_cast<lang_input_node *>(first)->real)
      first = first->next;
    if (first != nullptr && first == lang_abs_output_node) first = first->next;
  }
  dump_list(out, first, 0);
  return out;
}

}  // namespace scripttest
