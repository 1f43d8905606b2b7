// The link map: discarded input sections, the memory configuration, and the
// statement tree printed with final addresses, sizes, fills, the symbols of
// every input section and the value of every assignment.
#include "qv/link/linkmap.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qv/link/inputs.h"
#include "qv/link/layout.h"
#include "qv/link/mapping.h"
#include "qv/link/qvemul.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang_builders.h"
#include "zem/core/file.h"
#include "zem/core/linker.h"
#include "zem/core/reloc.h"
#include "zem/core/section.h"
#include "zem/core/target.h"

namespace {

// Writes the link map as text: discarded sections, then memory regions, then a recursive walk over
// the statement tree. print_data_statement dispatches on the node kind, and the printers for
// output sections and wildcards call it again for their children, passing the enclosing output
// section along. print_dot is shared by the printers: an output section sets it, data, relocs and
// padding move it, and assignments are evaluated against it. Addresses are read from the section
// records, so layout must be finished first. Unless memory is being saved, the symbols are
// gathered into each input section before the tree is printed.
constexpr const char *kSource = "qv/qvlang";
constexpr size_t kNameColumn = 16;

// The address the map has reached while printing statements.
uint32_t print_dot;

// The global symbols defined in one input section (kept in its user_data).
struct section_symbols {
  // Points into the global symbol table, in hash-walk order until print_section_symbols sorts the
  // list.
  std::vector<zem_link_hash_entry *> entries;
};

// Read afresh on each call, so the temporary switch made by lang_print_statements_to_stderr
// reaches the fprintf calls here.
FILE *map() { return qv_settings.map_file; }

void blanks(size_t count) { msg_minfo("%s", std::string(count, ' ').c_str()); }

// After text that reached `column`: blanks up to the name column, or a new
// line and the full indent when the text reached `wrap_at`.
void to_name_column(size_t column, size_t wrap_at) {
  // With wrap_at 15, text of 5 columns gets 11 blanks, while text of 15 columns moves to a new
  // line and gets the full 16.
  if (column >= wrap_at) {
    msg_minfo("\n");
    column = 0;
  }
  // The comparison keeps the unsigned subtraction from wrapping around if wrap_at is ever larger
  // than the name column.
  blanks(column < kNameColumn ? kNameColumn - column : 0);
}

// Weak definitions count as well; such a symbol has a section and a value to print.
bool defined(const zem_link_hash_entry *h) {
  return h->type == ZEM_LINK_DEFINED || h->type == ZEM_LINK_DEFWEAK;
}

// Being assigned somewhere is not enough: a section sent to a record that the output file does not
// own is still treated as not placed.
bool in_output(const zem_section_record *out) {
  return out != nullptr && out->owner == qv_link_params.output;
}

// Moves forward only, so an input section that ends below the address already reached does not
// pull it back.
void advance_print_dot(uint32_t end) {
  if (end > print_dot) print_dot = end;
}

void print_symbol_line(zem_link_hash_entry *h, const zem_section_record *s) {
  blanks(kNameColumn);
  // The symbol's value is relative to its input section. Value 0x10 at output offset 0x200 in a
  // section at 0x8000 prints as 0x8210. The output section must be set, which holds because
  // callers print symbols for placed sections.
  msg_minfo("0x%V   ", h->def_value + s->output_offset + s->output_section->address);
  msg_minfo("             %T\n", h->root.string);
}

struct section_walk {
  const zem_section_record *section;
};

void print_section_symbols(zem_section_record *s) {
  // To save memory no lists are built; the whole symbol table is walked again for each placed
  // section, which costs time instead.
  if (qv_link_params.reduce_memory_overheads) {
    section_walk walk{s};
    zem_link_hash_walk(qv_link_params.hash, lang_map_symbol_for_section, &walk);
    return;
  }
  auto *list = static_cast<section_symbols *>(s->user_data);
  // Null means that no collected global is defined in this section.
  if (list == nullptr) return;
  // The sort is not stable, so symbols that share a value may come out in either order.
  std::sort(list->entries.begin(), list->entries.end(),
            [](const zem_link_hash_entry *a, const zem_link_hash_entry *b) {
              return a->def_value < b->def_value;
            });
  for (zem_link_hash_entry *h : list->entries) print_symbol_line(h, s);
}

void print_name_list(const lang_name_list *list) {
  if (list == nullptr) return;
  // Two names give "EXCLUDE_FILE(a.o b.o) "; the closing blank separates the list from the pattern
  // that follows. An empty list prints nothing.
  msg_minfo("EXCLUDE_FILE(%s", list->name);
  for (list = list->next; list != nullptr; list = list->next) msg_minfo(" %s", list->name);
  msg_minfo(") ");
}

// Rebuilds the script's own syntax, such as " *(.text SORT(.text.*))", with a null pattern shown
// as a star, then prints the statements attached beneath it.
void print_wildcard(lang_wildcard_node *w, lang_output_node *enclosing) {
  msg_minfo(" ");
  print_name_list(w->excluded_files);
  if (w->files_sorted) msg_minfo("SORT(");
  msg_minfo("%s", w->file_pattern != nullptr ? w->file_pattern : "*");
  if (w->files_sorted) msg_minfo(")");
  msg_minfo("(");
  for (lang_wildcard_spec *spec = w->sections; spec != nullptr; spec = spec->next) {
    // Each sort value other than LANG_SORT_NONE prints as plain SORT, so the kind of order cannot
    // be read from the map.
    if (spec->sort != LANG_SORT_NONE) msg_minfo("SORT(");
    print_name_list(spec->excluded_files);
    msg_minfo("%s", spec->name != nullptr ? spec->name : "*");
    if (spec->sort != LANG_SORT_NONE) msg_minfo(")");
    if (spec->next != nullptr) msg_minfo(" ");
  }
  msg_minfo(")\n");
  for (lang_node *n = w->children.head; n != nullptr; n = n->next) print_data_statement(n, enclosing);
}

void print_output_section(lang_output_node *o) {
  // The absolute statement has no section of its own to describe, so its children are printed
  // without a heading and print_dot stays as it was.
  if (o == lang_abs_output_node) {
    for (lang_node *n = o->children.head; n != nullptr; n = n->next) print_data_statement(n, o);
    return;
  }
  msg_minfo("\n%s", o->name);
  if (zem_section_record *s = o->section) {
    // Assigned rather than advanced, because an output section may start below the end of the
    // previous one.
    print_dot = s->address;
    to_name_column(std::strlen(o->name), 15);
    msg_minfo("0x%V %W", s->address, s->size);
    if (s->load_address != s->address) msg_minfo(_(" load address 0x%V"), s->load_address);
    // The update expression works on a copy of the address, so print_dot still holds the section's
    // start when the children are printed.
    if (o->dot_update != nullptr) {
      uint32_t dot = print_dot;
      exp_eval_in_section(o->dot_update, &zem_abs_section, &dot);
    }
  }
  msg_minfo("\n");
  for (lang_node *n = o->children.head; n != nullptr; n = n->next) print_data_statement(n, o);
}

// Evaluates the expression again at the current print address, prints the result or a marker in
// its place, and then prints the expression itself.
void print_assignment(lang_assignment_node *a, lang_output_node *enclosing) {
  blanks(kNameColumn);
  exp_node *e = a->expression;
  const bool assertion = e->node_class == EXP_ASSERT;
  exp_node *tree = assertion ? e->assertion.child : e->assign.src;
  const char *dst = assertion ? nullptr : e->assign.dst;
  const bool to_dot = dst != nullptr && std::strcmp(dst, ".") == 0;
  // A node still of class EXP_PROVIDE is not evaluated; it gets the "[!provide]" marker.
  const bool unused_provide = e->node_class == EXP_PROVIDE;
  // Tested again after the evaluation: if the name is gone by then, the value is taken from the
  // symbol table instead of from the result.
  exp_eval_state.assign_name = to_dot ? nullptr : dst;
  bool valid = false;
  if (!unused_provide) {
    zem_section_record *in =
        enclosing != nullptr && enclosing->section != nullptr ? enclosing->section : &zem_abs_section;
    // The evaluator gets a copy, so print_dot changes only when the assignment is to the dot
    // itself.
    uint32_t dot = print_dot;
    exp_eval_in_section(tree, in, &dot);
    valid = exp_eval_state.result.valid;
  }
  if (valid) {
    const exp_result &r = exp_eval_state.result;
    if (assertion || to_dot || exp_eval_state.assign_name != nullptr) {
      // A result relative to a section is made absolute: 0x20 in a section at 0x8000 prints as
      // 0x8020.
      const uint32_t value = r.value + (r.section != nullptr ? r.section->address : 0);
      msg_minfo("0x%V", value);
      if (to_dot) print_dot = value;
    } else {
      zem_link_hash_entry *h = zem_link_hash_lookup(qv_link_params.hash, dst, false, false, true);
      if (h != nullptr && defined(h) && h->def_section != nullptr) {
        const zem_section_record *s = h->def_section;
        // A symbol whose section has no output section is shown with its bare value.
        const uint32_t base =
            s->output_section != nullptr ? s->output_section->address + s->output_offset : 0;
        // Brackets mark a value read from the symbol table rather than from this evaluation.
        msg_minfo("[0x%V]", h->def_value + base);
      } else {
        msg_minfo("[unresolved]");
      }
    }
  } else {
    // Both markers are ten characters wide, so the expression starts in the same column after
    // either.
    msg_minfo(unused_provide ? "[!provide]" : "*undef*   ");
  }
  // Cleared so that later evaluations do not appear to belong to this assignment.
  exp_eval_state.assign_name = nullptr;
  blanks(kNameColumn);
  exp_print(e);
  msg_minfo("\n");
}

const char *data_name(uint32_t kind) {
  switch (kind) {
    case QUAD: return "QUAD";
    case SQUAD: return "SQUAD";
    case LONG: return "LONG";
    case SHORT: return "SHORT";
    case BYTE: return "BYTE";
    default: msg_abort(kSource, __LINE__, "print_data_statement");
  }
}

void print_data(lang_data_node *d) {
  blanks(kNameColumn);
  const uint32_t base = d->output_section != nullptr ? d->output_section->address : 0;
  const uint32_t address = d->output_offset + base;
  const uint32_t size = lang_data_size(d->data_kind);
  msg_minfo("0x%V %W %s 0x%v", address, size, data_name(d->data_kind), d->value);
  // A plain constant has just been printed as the value; other expressions are added so the reader
  // can see where the number came from.
  if (d->expression->node_class != EXP_VALUE) {
    msg_minfo(" ");
    exp_print(d->expression);
  }
  msg_minfo("\n");
  // A following assignment that reads the dot must see the end of this item: address 0x8000 and
  // size 4 leave 0x8004.
  print_dot = address + size;
}

void print_reloc(lang_reloc_node *r) {
  blanks(kNameColumn);
  const uint32_t base = r->output_section != nullptr ? r->output_section->address : 0;
  const uint32_t address = r->output_offset + base;
  // Without a howto the size is 0 and the name empty, so print_dot ends up at the reloc's own
  // address.
  const uint32_t size = r->howto != nullptr ? zem_get_reloc_size(r->howto) : 0;
  msg_minfo("0x%V %W RELOC %s ", address, size, r->howto != nullptr ? r->howto->name : "");
  // With no symbol name the section's name is used, so one of the two must be set.
  msg_minfo("%s+", r->symbol_name != nullptr ? r->symbol_name : r->section->name);
  exp_print(r->addend_expression);
  msg_minfo("\n");
  print_dot = address + size;
}

void print_padding(lang_padding_node *p) {
  msg_minfo(" *fill*");
  // The text before it takes 7 columns, so 9 blanks reach the name column.
  blanks(kNameColumn - 7);
  const uint32_t base = p->output_section != nullptr ? p->output_section->address : 0;
  const uint32_t address = p->output_offset + base;
  msg_minfo("0x%V %W ", address, p->size);
  // The pattern is printed once whatever the padding's size; bytes 0x00 and 0x90 give "0090". The
  // fill must not be null here.
  for (uint32_t i = 0; i < p->fill->size; ++i) std::fprintf(map(), "%02x", p->fill->data[i]);
  msg_minfo("\n");
  print_dot = address + p->size;
}

void print_statement_list(lang_node *first, lang_output_node *enclosing, int count) {
  // A count of -1 moves away from zero, so the list is printed to its end; a positive count stops
  // early.
  for (lang_node *n = first; n != nullptr && count != 0; n = n->next, --count)
    print_data_statement(n, enclosing);
}

void print_discarded_sections() {
  bool heading = false;
  for (lang_input_node *input = lang_loaded_chain; input != nullptr; input = input->next_loaded) {
    zem_file *f = input->file;
    // Inputs without an open file, symbol-only inputs, dynamic objects and linker-created files
    // are not reported.
    if (f == nullptr || input->just_symbols ||
        (f->file_flags & (ZEM_F_LINKER_CREATED | ZEM_F_DYNAMIC)) != 0)
      continue;
    lang_for_each_input_section(f, [&heading](zem_section_record *s) {
      if (in_output(s->output_section) ||
          (s->flags & (ZEM_SEC_LINKER_CREATED | ZEM_SEC_KEEP)) != 0)
        return true;
      // The heading waits for the first section found, so a link that discards nothing prints no
      // heading.
      if (!heading) {
        std::fprintf(map(), "%s", _("\nDiscarded input sections\n\n"));
        heading = true;
      }
      lang_print_input_section(s, true);
      return true;
    });
  }
}

void print_memory_configuration() {
  msg_minfo("%s", _("\nMemory Configuration\n\n"));
  std::fprintf(map(), "%-16s %-18s %-18s %s\n", _("Name"), _("Origin"), _("Length"),
               _("Attributes"));
  for (lang_region *r = lang_region_list; r != nullptr; r = r->next) {
    std::fprintf(map(), "%-16s ", r->name);
    char origin[32];
    // Formatted into a buffer first because its length decides the padding: 8 digits are followed
    // by 8 blanks, keeping the length column aligned.
    std::snprintf(origin, sizeof origin, "%08lx", static_cast<unsigned long>(r->origin));
    msg_minfo("0x%s ", origin);
    const size_t digits = std::strlen(origin);
    blanks(digits < 16 ? 16 - digits : 0);
    msg_minfo("0x%V", r->length);
    // A region that allows ALLOC and CODE but refuses READONLY ends in " ax !r"; one with neither
    // set of flags prints no attributes.
    if (r->flags != 0 || r->not_flags != 0) {
      blanks(8);
      if (r->flags != 0) {
        msg_minfo(" ");
        lang_print_region_flags(r->flags);
      }
      if (r->not_flags != 0) {
        msg_minfo(" !");
        lang_print_region_flags(r->not_flags);
      }
    }
    msg_minfo("\n");
  }
}

}  // namespace

// Letters come out in table order, not in the order the script used: READONLY with ALLOC prints
// "ar". Bits outside the table are ignored.
void lang_print_region_flags(uint32_t flags) {
  static constexpr struct {
    uint32_t bit;
    char letter;
  } kLetters[] = {{ZEM_SEC_ALLOC, 'a'}, {ZEM_SEC_CODE, 'x'}, {ZEM_SEC_READONLY, 'r'},
                  {ZEM_SEC_DATA, 'w'},  {ZEM_SEC_LOAD, 'l'}};
  std::string letters;
  for (const auto &l : kLetters)
    if ((flags & l.bit) != 0) letters += l.letter;
  msg_minfo("%s", letters.c_str());
}

bool lang_collect_section_symbols(zem_link_hash_entry *h, void *) {
  if (!defined(h) || h->def_section == nullptr) return true;
  zem_section_record *s = h->def_section;
  // The user_data of an output section points to its statement, set by lang_create_output_section,
  // so it must not be read as a symbol list.
  if (s->owner == nullptr || s->owner == qv_link_params.output) return true;
  auto *list = static_cast<section_symbols *>(s->user_data);
  if (list == nullptr) {
    // Lives until the end of the run, with the map.
    list = new section_symbols;
    s->user_data = list;
  }
  list->entries.push_back(h);
  return true;
}

// The low-memory counterpart of the collected lists: data must be a section_walk, and matches
// print at once in hash-walk order, not sorted by value.
bool lang_map_symbol_for_section(zem_link_hash_entry *h, void *data) {
  const auto *walk = static_cast<const section_walk *>(data);
  if (defined(h) && h->def_section == walk->section) print_symbol_line(h, walk->section);
  return true;
}

void lang_print_input_section(zem_section_record *s, bool discarded) {
  msg_minfo(" %s", s->name);
  // The extra column is the blank printed before the name.
  to_name_column(std::strlen(s->name) + 1, 15);
  const bool placed = in_output(s->output_section);
  // An unplaced section has no final address, so the address reached so far is shown.
  const uint32_t address = placed ? s->output_section->address + s->output_offset : print_dot;
  // An unplaced section met in the tree takes no room and shows 0, while the discarded list
  // reports its real size.
  const uint32_t size = placed || discarded ? s->size : 0;
  msg_minfo("0x%V %W %B\n", address, size, s->owner);
  if (s->size_before_relax != 0 && s->size_before_relax != s->size) {
    blanks(27);
    msg_minfo(_("%W (size before relaxing)\n"), s->size_before_relax);
  }
  // Symbol addresses need the output section, and an unplaced section must not move the print
  // address.
  if (placed) {
    print_section_symbols(s);
    advance_print_dot(address + size);
  }
}

void print_data_statement(lang_node *n, lang_output_node *enclosing) {
  switch (n->kind) {
    case LANG_OUTPUT_SECTION: print_output_section(static_cast<lang_output_node *>(n)); break;
    case LANG_ASSIGNMENT: print_assignment(static_cast<lang_assignment_node *>(n), enclosing); break;
    case LANG_INPUT_FILE: {
      auto *in = static_cast<lang_input_node *>(n);
      // Nameless inputs and files the linker made itself get no LOAD line.
      if (in->file_name != nullptr &&
          !(in->file != nullptr && (in->file->file_flags & ZEM_F_LINKER_CREATED) != 0))
        std::fprintf(map(), "LOAD %s\n", in->file_name);
      break;
    }
    case LANG_ADDRESS: {
      auto *a = static_cast<lang_address_node *>(n);
      msg_minfo(_("Address of section %s set to "), a->section_name);
      exp_print(a->address);
      msg_minfo("\n");
      break;
    }
    case LANG_WILDCARD: print_wildcard(static_cast<lang_wildcard_node *>(n), enclosing); break;
    case LANG_INPUT_SECTION:
      lang_print_input_section(static_cast<lang_input_section_node *>(n)->section, false);
      break;
    case LANG_OBJECT_SYMBOLS: msg_minfo(" CREATE_OBJECT_SYMBOLS\n"); break;
    case LANG_FILL: {
      const lang_fill *fill = static_cast<lang_fill_node *>(n)->fill;
      std::fprintf(map(), " FILL mask 0x");
      // With a null fill the line ends after "0x".
      for (uint32_t i = 0; fill != nullptr && i < fill->size; ++i)
        std::fprintf(map(), "%02x", fill->data[i]);
      std::fprintf(map(), "\n");
      break;
    }
    case LANG_DATA: print_data(static_cast<lang_data_node *>(n)); break;
    case LANG_RELOC: print_reloc(static_cast<lang_reloc_node *>(n)); break;
    case LANG_TARGET:
      std::fprintf(map(), "TARGET(%s)\n", static_cast<lang_target_node *>(n)->target);
      break;
    case LANG_OUTPUT:
      msg_minfo("OUTPUT(%s", static_cast<lang_output_file_node *>(n)->name);
      if (lang_output_format != nullptr) msg_minfo(" %s", lang_output_format);
      msg_minfo(")\n");
      break;
    case LANG_PADDING: print_padding(static_cast<lang_padding_node *>(n)); break;
    case LANG_GROUP:
      std::fprintf(map(), "START GROUP\n");
      print_statement_list(static_cast<lang_group_node *>(n)->children.head, enclosing, -1);
      std::fprintf(map(), "END GROUP\n");
      break;
    case LANG_INSERT: {
      auto *i = static_cast<lang_insert_node *>(n);
      msg_minfo("INSERT %s %s\n", i->is_before ? "BEFORE" : "AFTER", i->where);
      break;
    }
    case LANG_CONSTRUCTORS:
      // The constructors are kept in one global list, not under this node; when it is empty,
      // nothing is printed.
      if (lang_constructor_list.head == nullptr) break;
      msg_minfo(lang_constructors_sorted ? " SORT (CONSTRUCTORS)\n" : " CONSTRUCTORS\n");
      print_statement_list(lang_constructor_list.head, enclosing, -1);
      break;
    default:
      // The kind is written to the map before the internal error is raised, so the output shows
      // which value was met.
      std::fprintf(map(), _("Fail with %d\n"), static_cast<int>(n->kind));
      msg_internal_error(kSource, __LINE__);
  }
}

void lang_print_map() {
  if (map() == nullptr) return;
  print_discarded_sections();
  print_memory_configuration();
  std::fprintf(map(), "%s", _("\nLinker script and memory map\n\n"));
  // Must come before the tree is printed, since print_section_symbols reads the lists this walk
  // fills.
  if (!qv_link_params.reduce_memory_overheads)
    zem_link_hash_walk(qv_link_params.hash, lang_collect_section_symbols, nullptr);
  // Printing evaluates assignments again and counts as a pass of its own, as mapping does.
  ++lang_assignment_pass_count;
  print_dot = 0;
  print_statement_list(lang_root_list.head, lang_abs_output_node, -1);
  emul_print_map_extra(qv_link_params.output, &qv_link_params, map());
}

void lang_print_statements_to_stderr(lang_node *node, int count) {
  FILE *saved = qv_settings.map_file;
  qv_settings.map_file = stderr;
  print_statement_list(node, lang_abs_output_node, count);
  // Put back so that a map file in use keeps receiving the output that follows.
  qv_settings.map_file = saved;
}
