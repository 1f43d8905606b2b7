// The link report callbacks: how the linker answers the library's events
// during a link (archive members, duplicate and common definitions, set
// elements, warnings, undefined symbols, relocation problems, symbol
// notices), and the symbol-name tables that options fill.
#include "qv/link/callbacks.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qv/link/ctorsets.h"
#include "qv/link/inputs.h"
#include "qv/link/plugin_host.h"
#include "qv/link/qvcref.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "support/checked_alloc.h"
#include "zem/core/linker.h"
#include "zem/core/zem.h"

namespace {

// The last undefined symbol reported and how many reports of it came in a
// row; after five, one "more references follow" line and then silence.
std::string last_undefined_name;
// Tells "nothing reported yet" apart from a last name that happens to be empty, which the string
// alone cannot do.
bool have_last_undefined = false;
int undefined_repeat_count = 0;
bool archive_map_header_printed = false;

// ---- symbol-name tables ----

zem_hash_table *new_name_table(uint32_t buckets) {
  // The table record is a separate allocation from what the initialiser sets up inside it, so
  // whoever drops a table releases its contents first and then frees the record, as
  // read_retain_symbols_file does.
  auto *table = static_cast<zem_hash_table *>(checked_malloc(sizeof(zem_hash_table)));
  // Zero buckets means the library's default size. The option tables ask for 61, the
  // retain-symbols table for the default.
  const bool made =
      buckets != 0
          ? zem_hash_table_init_sized(table, zem_hash_base_new_entry, sizeof(zem_hash_entry), buckets)
          : zem_hash_table_init(table, zem_hash_base_new_entry, sizeof(zem_hash_entry));
  if (!made) msg_einfo(_("%P%F: zem_hash_table_init failed: %E\n"));
  return table;
}

// Adds a name to a table that is created on first use, so an option that was not given leaves its
// table pointer null. Adding a name twice is harmless: the second lookup finds the first entry. A
// null result from this creating lookup is therefore a failure and not "absent".
void add_to_name_table(zem_hash_table **table, const char *name) {
  if (*table == nullptr) *table = new_name_table(61);
  if (zem_hash_lookup(*table, name, true, true) == nullptr)
    msg_einfo(_("%P%F: zem_hash_lookup failed: %E\n"));
}

bool in_name_table(zem_hash_table *table, const char *name) {
  // A null table counts as empty, which lets callers test a name without knowing whether the
  // option that fills the table was used. This lookup does not create entries, so asking about a
  // name cannot add it.
  return table != nullptr && zem_hash_lookup(table, name, false, false) != nullptr;
}

// ---- slot 0: archive members ----

// The file whose reference made a member wanted, for the map.
zem_file *referencing_file(const zem_link_hash_entry *entry) {
  // The entry's type decides which field holds a usable file, so the type must be tested before
  // any of them is read. An undefined entry gives the file that referred to it, while a defined or
  // common one gives the owner of its section. For other types there is no file to name and the
  // caller leaves it out.
  switch (entry->type) {
    case ZEM_LINK_UNDEFINED:
    case ZEM_LINK_UNDEFWEAK:
      return entry->undef_owner;
    case ZEM_LINK_DEFINED:
    case ZEM_LINK_DEFWEAK:
      return entry->def_section->owner;
    case ZEM_LINK_COMMON:
      return entry->common_info->section->owner;
    default:
      return nullptr;
  }
}

// Writes one map entry in two columns: the member on the left, and from column 30 the referring
// file and the symbol. The heading goes out with the first entry, so a link that pulls in no
// members gets no heading.
void print_member_map_line(zem_link_params *params, zem_file *member, const char *wanted) {
  zem_link_hash_entry *entry = zem_link_hash_lookup(params->hash, wanted, false, false, true);
  if (!archive_map_header_printed) {
    msg_minfo("%s", _("Archive member included to satisfy reference by file (symbol)\n\n"));
    archive_map_header_printed = true;
  }
  size_t length;
  zem_file *archive = member->containing_archive;
  // A member of a thin archive is a file of its own, so it is shown by its own name without the
  // archive around it.
  if (archive != nullptr && !archive->is_thin_archive) {
    msg_minfo("%s(%s)", archive->file_name, member->file_name);
    // The 2 counts the parentheses: "libm.a(sin.o)" is 6 + 5 + 2 = 13 characters, which leaves 17
    // spaces of padding.
    length = std::strlen(archive->file_name) + std::strlen(member->file_name) + 2;
  } else {
    msg_minfo("%s", member->file_name);
    length = std::strlen(member->file_name);
  }
  // Names of 29 characters or more take a line of their own and the padding restarts from zero.
  // This also keeps the unsigned subtraction below from wrapping, and leaves at least two spaces
  // after a name that stays on the line.
  if (length >= 29) {
    msg_minfo("\n");
    length = 0;
  }
  msg_minfo("%s", std::string(30 - length, ' ').c_str());
  // The wanted text need not be a symbol: load_whole_archive passes "--whole-archive", which
  // normally has no hash entry and is then printed as it stands, "(--whole-archive)".
  if (entry == nullptr) {
    msg_minfo("(%s)\n", wanted);
    return;
  }
  if (zem_file *from = referencing_file(entry)) msg_minfo("%B ", from);
  msg_minfo("(%T)\n", entry->root.string);
}

// Gives an archive member an input statement of its own and joins it to the link. Plugins see the
// member first and may put another file in its place, which goes back to the caller through
// `substitute`, so the caller must add symbols from that file and not from `member`. False means
// the member was not taken; load_whole_archive aborts on it.
bool archive_member_added(zem_link_params *params, zem_file *member, const char *wanted,
                          zem_file **substitute) {
  auto *node = lang_node_new<lang_input_node>();
  node->kind = LANG_INPUT_FILE;
  node->file_name = member->file_name;
  node->sym_name = member->file_name;
  node->file = member;
  if (params->plugins_active) {
    // The plugin works on the node itself and may change it, so a copy is kept to name the member
    // in the message about a late claim.
    const lang_input_node original = *node;
    plugin_offer_file(node);
    if (node->claimed) {
      if (plugin_claiming_closed()) {
        // A member claimed this late would bring symbols nobody reads.
        if (qv_trace_files || qv_verbose)
          msg_info(_("%I: no new IR symbols to claimi\n"), &original);
        // The claim is undone and the function returns before lang_add_to_link, so the refused
        // member joins neither the loaded chain nor the list of input files.
        node->claimed = 0;
        return false;
      }
      node->claimed_from_archive = 1;
      *substitute = node->file;
    }
  }
  // This must come after the plugin's turn, because lang_add_to_link chains whatever file the node
  // holds at this moment.
  lang_add_to_link(node);
  if (qv_settings.map_file != nullptr) print_member_map_line(params, member, wanted);
  if (qv_trace_files || qv_verbose) msg_info("%I\n", node);
  return true;
}

// ---- slot 1: multiple definitions ----

bool is_discarded(const zem_section_record *section) {
  // A discarded section is one that is not absolute itself but has been sent to the absolute
  // section, as lang_add_to_link does with excluded input sections. A null output section only
  // means that no place has been chosen yet, so it does not count as discarded.
  return !zem_is_abs_section(section) && section->output_section != nullptr &&
         zem_is_abs_section(section->output_section);
}

// Decides whether a second definition deserves an error, and reports it with both places where
// they are known. Harmless cases return early without a message. The result is true even after an
// error, so the library carries on and further duplicates can be reported in the same link.
bool multiple_definition(zem_link_params *params, zem_link_hash_entry *entry, zem_file *nfile,
                         zem_section_record *nsec, uint32_t nval) {
  if (params->allow_multiple_definition) return true;
  zem_section_record *osec;
  uint32_t oval;
  zem_file *ofile;
  if (entry->type == ZEM_LINK_DEFINED) {
    osec = entry->def_section;
    oval = entry->def_value;
    ofile = osec->owner;
  } else if (entry->type == ZEM_LINK_INDIRECT) {
    // An indirect entry has no defining section or value of its own, so the special indirect
    // section stands in and there is no file for a "first defined here" line.
    osec = &zem_ind_section;
    oval = 0;
    ofile = nullptr;
  } else {
    msg_abort("qv/qvmain", 952, "multiple_definition");
  }
  // Two absolute definitions with equal values agree, for example a symbol set to 0x1000 in two
  // objects, so nothing is reported. With 0x1000 and 0x2000 the error below follows.
  if (entry->type == ZEM_LINK_DEFINED && zem_is_abs_section(osec) && zem_is_abs_section(nsec) &&
      oval == nval)
    return true;
  // A definition in a discarded section does not reach the output, so it cannot clash with the
  // other one.
  if (is_discarded(osec) || is_discarded(nsec)) return true;
  // Without a new file there is no place to point at, so the old definition becomes the main
  // location. Clearing `ofile` then stops the same place from being printed a second time as the
  // first definition.
  if (nfile == nullptr) {
    nfile = ofile;
    nsec = osec;
    nval = oval;
    ofile = nullptr;
  }
  msg_einfo(_("%X%C: multiple definition of `%T'\n"), nfile, nsec, nval, entry->root.string);
  if (ofile != nullptr) msg_einfo(_("%D: first defined here\n"), ofile, osec, oval);
  if (params->relax_mode == 0) {
    msg_einfo(_("%P: Disabling relaxation: it will not work with multiple definitions\n"));
    // Leaving mode 0 turns relaxation off and also keeps the message from being repeated at the
    // next duplicate.
    params->relax_mode = 2;
  }
  return true;
}

// ---- slot 2: common symbols ----

bool common_symbol_seen(zem_link_params *, zem_link_hash_entry *entry, zem_file *nfile, int nkind,
                        uint32_t nsize) {
  // The whole callback exists for the common-symbol warnings: it changes no entry and does not
  // affect how the definitions are merged.
  if (!qv_settings.warn_common) return true;
  const char *name = entry->root.string;
  const uint8_t okind = entry->type;
  // These stay null and zero when the old entry offers no file or size, as with an indirect one.
  // The warnings then go out without their second, "is here" line.
  zem_file *ofile = nullptr;
  uint32_t osize = 0;
  if (okind == ZEM_LINK_COMMON) {
    ofile = entry->common_info->section->owner;
    osize = entry->common_size;
  } else if (okind == ZEM_LINK_DEFINED || okind == ZEM_LINK_DEFWEAK) {
    ofile = entry->def_section->owner;
  }
  const bool old_defines =
      okind == ZEM_LINK_DEFINED || okind == ZEM_LINK_DEFWEAK || okind == ZEM_LINK_INDIRECT;
  if (nkind == ZEM_COMMON_KIND_DEFINED || nkind == ZEM_COMMON_KIND_INDIRECT) {
    // At least one side must be a common symbol for this event to make sense. A definition meeting
    // anything but a common means that the library and this callback disagree, which is an
    // internal error and not a user's mistake. The checks in the other two branches guard the same
    // rule.
    if (okind != ZEM_LINK_COMMON) msg_internal_error("qv/qvmain", 1042);
    msg_einfo(_("%B: warning: definition of `%T' overriding common\n"), nfile, name);
    if (ofile != nullptr) msg_einfo(_("%B: warning: common is here\n"), ofile);
  } else if (old_defines) {
    if (nkind != ZEM_COMMON_KIND_COMMON) msg_internal_error("qv/qvmain", 1052);
    msg_einfo(_("%B: warning: common of `%T' overridden by definition\n"), nfile, name);
    if (ofile != nullptr) msg_einfo(_("%B: warning: defined here\n"), ofile);
  } else {
    if (okind != ZEM_LINK_COMMON || nkind != ZEM_COMMON_KIND_COMMON)
      msg_internal_error("qv/qvmain", 1060);
    // Both sides are common, so the sizes choose the wording. With an old size of 16 and a new one
    // of 8, the new file's common is reported as overridden by the larger one; with 8 and 16 it
    // overrides the smaller; equal sizes give the "multiple common" warning.
    if (osize > nsize) {
      msg_einfo(_("%B: warning: common of `%T' overridden by larger common\n"), nfile, name);
      if (ofile != nullptr) msg_einfo(_("%B: warning: larger common is here\n"), ofile);
    } else if (nsize > osize) {
      msg_einfo(_("%B: warning: common of `%T' overriding smaller common\n"), nfile, name);
      if (ofile != nullptr) msg_einfo(_("%B: warning: smaller common is here\n"), ofile);
    } else {
      msg_einfo(_("%B: warning: multiple common of `%T'\n"), nfile, name);
      if (ofile != nullptr) msg_einfo(_("%B: warning: previous common is here\n"), ofile);
    }
  }
  return true;
}

// ---- slots 3 and 4: set elements and constructors ----

bool set_element_added(zem_link_params *, zem_link_hash_entry *set, int reloc_code,
                       zem_file *file, zem_section_record *section, uint32_t value) {
  if (qv_settings.warn_constructors)
    msg_einfo(_("%P: warning: global constructor %s used\n"), set->root.string);
  if (!qv_settings.build_constructors) return true;
  // The element carries no name here, unlike in constructor_seen. It therefore sorts as having no
  // priority, and the map shows its location instead.
  ctor_set_add(set, reloc_code, nullptr, section, value);
  if (set->type == ZEM_LINK_NEW) {
    // The linker defines the set itself, so it stays off the undefined list.
    set->type = ZEM_LINK_UNDEFINED;
    set->undef_owner = file;
  }
  return true;
}

bool constructor_seen(zem_link_params *params, bool is_constructor, const char *name,
                      zem_file *file, zem_section_record *section, uint32_t value) {
  // The warning is independent of whether sets are built, so it has to come before the early
  // return.
  if (qv_settings.warn_constructors)
    msg_einfo(_("%P: warning: global constructor %s used\n"), name);
  if (!qv_settings.build_constructors) return true;
  zem_file *output = params->output;
  const auto ctor = static_cast<zem_reloc_code>(ZEM_RELOC_CTOR);
  // A relocatable output must be able to carry the constructor relocation itself. In a final link
  // it is enough that either the output's target or the input's target knows it, because the value
  // is resolved here; howto_for_set falls back in the same way.
  if (output->target->howto_for_code(output, ctor) == nullptr &&
      (params->output_kind == ZEM_OUTPUT_RELOCATABLE ||
       file->target->howto_for_code(file, ctor) == nullptr))
    msg_einfo(_("%P%F: ZEM backend error: ZEM_RELOC_CTOR unsupported\n"));
  std::string set_name;
  // The set's name follows the symbol convention of the input's target. With a leading '_' a
  // constructor goes to "___CTOR_LIST__", and without one to "__CTOR_LIST__".
  if (char leading = file->target->symbol_leading_char) set_name += leading;
  set_name += is_constructor ? "__CTOR_LIST__" : "__DTOR_LIST__";
  zem_link_hash_entry *entry =
      zem_link_hash_lookup(params->hash, set_name.c_str(), true, true, true);
  // "%F" ends the link, so the entry can be used without another check below.
  if (entry == nullptr) msg_einfo(_("%P%F: zem_link_hash_lookup failed: %E\n"));
  // As in set_element_added, a fresh entry is made undefined by hand. An entry that an input has
  // already defined keeps its type, and ctor_set_build later leaves that set alone.
  if (entry->type == ZEM_LINK_NEW) {
    entry->type = ZEM_LINK_UNDEFINED;
    entry->undef_owner = file;
  }
  ctor_set_add(entry, ZEM_RELOC_CTOR, name, section, value);
  return true;
}

// ---- slot 5: warnings ----

// The first relocation of `file` against the symbol `name`, if any.
bool find_reloc_against(zem_file *file, const char *name, zem_section_record **section,
                        uint32_t *address) {
  // Relocations point into the file's symbol table, so the symbols have to be loaded before any
  // relocations are read.
  qv_load_symbols_or_die(file);
  std::vector<zem_reloc_record *> relocs;
  bool found = false;
  // A discarded copy's relocations count as well: it was taken off the list
  // only to spare the walks that pass over it.
  lang_for_each_input_section(file, [&](zem_section_record *s) {
    // The vector is reused from section to section; the reader clears it first, so no records are
    // left over from the section before.
    qv_read_relocs_or_die(file, s, &relocs);
    for (zem_reloc_record *r : relocs) {
      if (r == nullptr) break;
      zem_symbol_record *symbol = r->symbol_slot ? *r->symbol_slot : nullptr;
      // Symbols are compared by name and not by hash entry, so a local symbol of the same name
      // matches too. The outputs are written only on a match, and returning false then ends the
      // walk.
      if (symbol != nullptr && std::strcmp(symbol->name, name) == 0) {
        *section = s;
        *address = r->address;
        found = true;
        return false;
      }
    }
    return true;
  });
  return found;
}

// Prints a warning with the best location available: the given section and address, else a
// relocation against the symbol, else the file, else just the program's name. The relocation
// search reads symbols and relocations of whole files, so it runs only when there is a symbol and
// no section.
bool warning_seen(zem_link_params *params, const char *text, const char *symbol, zem_file *file,
                  zem_section_record *section, uint32_t address) {
  if (!qv_settings.warn_multiple_gp && std::strcmp(text, "using multiple gp values") == 0)
    return true;
  const char *warning = _("warning: ");
  if (section != nullptr) {
    msg_einfo("%C: %s%s\n", file, section, address, warning, text);
  } else if (file == nullptr) {
    msg_einfo("%P: %s%s\n", warning, text);
  } else if (symbol == nullptr) {
    msg_einfo("%B: %s%s\n", file, warning, text);
  } else {
    zem_section_record *at = nullptr;
    uint32_t where = 0;
    // The file that came with the warning is searched first, and the others follow in link order,
    // skipping it. The first match wins, so the location may lie in another file than the one
    // passed in.
    zem_file *found = find_reloc_against(file, symbol, &at, &where) ? file : nullptr;
    for (zem_file *other = params->input_files; found == nullptr && other != nullptr;
         other = static_cast<zem_file *>(other->link_next_or_table))
      if (other != file && find_reloc_against(other, symbol, &at, &where)) found = other;
    if (found != nullptr)
      msg_einfo("%C: %s%s\n", found, at, where, warning, text);
    else
      msg_einfo("%B: %s%s\n", file, warning, text);
  }
  return true;
}

// ---- slot 6: undefined symbols ----

bool undefined_reference(zem_link_params *params, const char *name, zem_file *file,
                         zem_section_record *section, uint32_t address, bool is_error) {
  if (in_name_table(params->ignore_hash, name)) return true;
  // The name is added after the test above, so the first report still gets through and later ones
  // for that name stop at the test.
  if (qv_settings.warn_once) add_to_name_table(&params->ignore_hash, name);
  if (have_last_undefined && last_undefined_name == name) {
    ++undefined_repeat_count;
  } else {
    undefined_repeat_count = 0;
    last_undefined_name = name;
    have_last_undefined = true;
  }
  // The counter is 0 for the first report of a run. Reports one to five are printed in full, the
  // sixth (counter 5) says that more follow, and from the seventh on nothing is printed. A silent
  // error must still stop the executable from being made, so the flag is cleared directly here.
  if (undefined_repeat_count > 5) {
    if (is_error) qv_settings.make_executable = false;
    return true;
  }
  const bool more = undefined_repeat_count == 5;
  if (section != nullptr) {
    if (more)
      msg_einfo(is_error ? _("%X%D: more undefined references to `%T' follow\n")
                         : _("%D: warning: more undefined references to `%T' follow\n"),
                file, section, address, name);
    else
      msg_einfo(is_error ? _("%X%C: undefined reference to `%T'\n")
                         : _("%C: warning: undefined reference to `%T'\n"),
                file, section, address, name);
  } else {
    if (more)
      msg_einfo(is_error ? _("%X%B: more undefined references to `%T' follow\n")
                         : _("%B: warning: more undefined references to `%T' follow\n"),
                file, name);
    else
      msg_einfo(is_error ? _("%X%B: undefined reference to `%T'\n")
                         : _("%B: warning: undefined reference to `%T'\n"),
                file, name);
  }
  return true;
}

// ---- slots 7 to 9: relocation problems ----

bool reloc_overflow(zem_link_params *params, zem_link_hash_entry *entry, const char *name,
                    const char *reloc_name, uint32_t addend, zem_file *file,
                    zem_section_record *section, uint32_t address) {
  // The limit counts down as overflows are reported, and -1 means silence. Starting from 2, two
  // overflows are printed in full, the third prints the "omitted" line and moves the limit from 0
  // to -1, and later ones return here. Other negative values skip the countdown and so set no
  // limit.
  if (qv_overflow_report_limit == -1) return true;
  // The location goes out before the limit is checked because the "omitted" line is a continuation
  // of it as well.
  msg_einfo("%X%H:", file, section, address);
  if (qv_overflow_report_limit >= 0 && qv_overflow_report_limit-- == 0) {
    msg_einfo(_(" additional relocation overflows omitted from the output\n"));
    return true;
  }
  if (entry != nullptr) {
    // Indirect and warning entries only lead to another one; the message should describe the
    // symbol at the end of that chain.
    while (entry->type == ZEM_LINK_INDIRECT || entry->type == ZEM_LINK_WARNING)
      entry = entry->link;
    switch (entry->type) {
      case ZEM_LINK_UNDEFINED:
      case ZEM_LINK_UNDEFWEAK:
        msg_einfo(_(" relocation truncated to fit: %s against undefined symbol `%T'"), reloc_name,
                  entry->root.string);
        break;
      case ZEM_LINK_DEFINED:
      case ZEM_LINK_DEFWEAK: {
        zem_section_record *def = entry->def_section;
        // The absolute section is not part of an input file, so the output is named as the place
        // of definition.
        zem_file *owner = zem_is_abs_section(def) ? params->output : def->owner;
        msg_einfo(_(" relocation truncated to fit: %s against symbol `%T' defined in %A section in %B"),
                  reloc_name, entry->root.string, def, owner);
        break;
      }
      default:
        msg_abort("qv/qvmain", 1422, "reloc_overflow");
    }
  } else {
    msg_einfo(_(" relocation truncated to fit: %s against `%T'"), reloc_name, name);
  }
  // The message is put together from pieces, so the addend and the line end come last, whichever
  // wording was chosen above.
  if (addend != 0) msg_einfo("+%v", addend);
  msg_einfo("\n");
  return true;
}

bool dangerous_relocation(zem_link_params *, const char *message, zem_file *file,
                          zem_section_record *section, uint32_t address) {
  msg_einfo(_("%X%H: dangerous relocation: %s\n"), file, section, address, message);
  return true;
}

bool reloc_to_unoutput_symbol(zem_link_params *, const char *name, zem_file *file,
                              zem_section_record *section, uint32_t address) {
  msg_einfo(_("%X%H: reloc refers to symbol `%T' which is not being output\n"), file, section,
            address, name);
  return true;
}

// ---- slot 10: symbol notices ----

bool cref_wanted() { return qv_run_options.cref || lang_nocrossrefs_lists != nullptr; }

// Serves two independent users: traced names, which are printed at once, and the cross-reference
// table, which also backs the NOCROSSREFS checks. With a null entry the call is not about a
// symbol, and `value` is then an action code and not an address.
bool symbol_notice(zem_link_params *params, zem_link_hash_entry *entry, zem_link_hash_entry *,
                   zem_file *file, zem_section_record *section, uint32_t value, unsigned) {
  if (entry == nullptr) {
    // As-needed bookkeeping: the value carries the action.
    return cref_wanted() ? cref_as_needed_action(file, static_cast<int>(value)) : true;
  }
  const char *name = entry->root.string;
  if (in_name_table(params->notice_hash, name)) {
    // The section tells the two cases apart: the undefined section means a mere reference, and any
    // other section, common included, is printed as a definition.
    if (zem_is_und_section(section))
      msg_info("%B: reference to %s\n", file, name);
    else
      msg_info("%B: definition of %s\n", file, name);
  }
  if (cref_wanted()) cref_add_reference(name, file, section, value);
  return true;
}

// ---- slot 14: segment overrides ----

bool segment_override_check(zem_link_params *, zem_section_record *current,
                            zem_section_record *previous, int new_segment) {
  // This check can turn "same segment" into "new segment" but not the reverse. It asks for a new
  // one when the two output sections lie in different memory regions, and a missing section or
  // statement leaves the decision at no.
  if (new_segment) return true;
  if (current == nullptr || previous == nullptr) return false;
  lang_output_node *a = lang_output_lookup(current->name, 0, false);
  lang_output_node *b = lang_output_lookup(previous->name, 0, false);
  if (a == nullptr || b == nullptr) return false;
  return a->region != b->region;
}

}  // namespace

// The initialisers are positional, so their order must match the fields of the record; the slot
// numbers in the headings above count from zero in this list. Some neighbours, such as
// dangerous_relocation and reloc_to_unoutput_symbol, have the same signature, so the compiler
// would accept them swapped.
const zem_link_report_ops qv_link_report_ops = {
    archive_member_added, multiple_definition, common_symbol_seen, set_element_added,
    constructor_seen,     warning_seen,        undefined_reference, reloc_overflow,
    dangerous_relocation, reloc_to_unoutput_symbol, symbol_notice, msg_einfo,
    msg_info,             msg_minfo,           segment_override_check, msg_veinfo,
    msg_vinfo,            msg_vminfo,
};

// The name tables belong to the link parameters and are left as they are.
void callbacks_reset_state() {
  last_undefined_name.clear();
  have_last_undefined = false;
  undefined_repeat_count = 0;
  archive_map_header_printed = false;
}

void name_set_add_traced(const char *name) { add_to_name_table(&qv_link_params.notice_hash, name); }

void name_set_add_wrapped(const char *name) { add_to_name_table(&qv_link_params.wrap_hash, name); }

void name_set_add_ignored(zem_link_params *params, const char *name) {
  add_to_name_table(&params->ignore_hash, name);
}

void read_retain_symbols_file(const char *path) {
  // The message does not end the function: a second file is still read, and its names replace
  // those of the first instead of adding to them.
  if (qv_link_params.strip == 2) msg_einfo(_("%X%P: error: duplicate retain-symbols-file\n"));
  FILE *file = std::fopen(path, "r");
  if (file == nullptr) {
    // Makes "%E" give the system's reason for the failed open. Returning here leaves the earlier
    // table and strip mode untouched.
    zem_set_error(ZEM_ERR_SYSTEM_CALL);
    msg_einfo(_("%X%P: %s: %E\n"), path);
    return;
  }
  if (zem_hash_table *previous = qv_link_params.keep_hash) {
    zem_hash_table_release(previous);
    std::free(previous);
  }
  qv_link_params.keep_hash = new_name_table(0);
  std::string word;
  // This is just a starting capacity; longer names grow the string.
  word.reserve(100);
  auto flush = [&] {
    if (word.empty()) return;
    if (zem_hash_lookup(qv_link_params.keep_hash, word.c_str(), true, true) == nullptr)
      msg_einfo(_("%P%F: zem_hash_lookup for insertion failed: %E\n"));
    word.clear();
  };
  // The character is kept as an int so that a byte of 0xFF is not mistaken for EOF.
  for (int c; (c = std::fgetc(file)) != EOF;) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
      flush();
    else
      word += static_cast<char>(c);
  }
  // The last name may end at the end of the file without white space after it. For "main\n\nfoo
  // bar" the loop stores main and foo, the empty line adds nothing, and this call stores bar.
  flush();
  if (qv_link_params.strip != 0)
    msg_einfo(_("%P: `-retain-symbols-file' overrides `-s' and `-S'\n"));
  qv_link_params.strip = 2;
  std::fclose(file);
}
