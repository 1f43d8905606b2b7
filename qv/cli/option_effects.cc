// The effect of every option of the table, in the order of the option
// codes' groups: inputs, output kind and layout, symbols and dynamic
// linking, reports and messages, and the accepted-but-ignored options.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "demangle/demangle.h"
#include "qv/cli/help.h"
#include "qv/cli/options.h"
#include "qv/link/linkengine.h"
#include "qv/link/qvemul.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvlex.h"
#include "qv/script/qvversion.h"
#include "support/argv.h"
#include "support/checked_alloc.h"
#include "zem/core/zem.h"

namespace {

// Reads a whole number in C notation (decimal, 0x hexadecimal, 0 octal).
// False when characters follow the number.
bool read_number(const char *text, unsigned long *value) {
  // Base 0 lets the prefix choose the notation: 0x10 gives 16 and 010 gives 8. The value is stored
  // even when the result is false, so 12k stores 12 and returns false. An empty string gives 0 and
  // returns true.
  char *end = nullptr;
  *value = std::strtoul(text, &end, 0);
  return *end == '\0';
}

// The base is fixed at 16, so 10 means 16 without any prefix. Text left over after the digits is
// reported with %F, which callers count on to end the run.
uint32_t read_hex_address(const char *text) {
  const char *end = nullptr;
  uint32_t value = zem_parse_address(text, &end, 16);
  if (*end != '\0') msg_einfo(_("%P%F: invalid hex number `%s'\n"), text);
  return value;
}

// Runs the script parser over a script file named on the command line.
void read_script_file(const char *name, int input_kind) {
  search_open_command_file(name);
  // script_parse takes no arguments: the opened file and this kind are its input, so both must be
  // in place before the call.
  script_input_kind = input_kind;
  script_parse();
}

void read_linker_script(const char *name) {
  // The handle of the script read before is visible as the previous one only while the new script
  // is being parsed. It is cleared afterwards, so that later parsing doesn't see it. Unlike
  // read_side_script, this leaves qv_saved_script_file as the parse left it.
  qv_previous_script_file = qv_saved_script_file;
  read_script_file(name, SCRIPT_INPUT_SCRIPT);
  qv_previous_script_file = nullptr;
}

// Version scripts and dynamic lists leave the main-script handle alone.
void read_side_script(const char *name, int input_kind) {
  // The handle is put back after the parse, so a following -T still sees the last main script as
  // the previous one.
  FILE *main_script = qv_saved_script_file;
  read_script_file(name, input_kind);
  qv_saved_script_file = main_script;
}

// Parses the option's text as a small script of its own, from a string instead of a file. The
// counter is passed along with the name "--defsym", so the first use is number 1 and the second
// number 2, which tells several uses apart. The text pointer is set for the length of the parse
// only.
void read_defsym(const char *text) {
  static unsigned defsym_count = 0;
  ++defsym_count;
  qv_current_script_text = text;
  scan_push_string(text, "--defsym", defsym_count);
  script_input_kind = SCRIPT_INPUT_DEFSYM;
  script_parse();
  qv_current_script_text = nullptr;
}

// The segment options: one start per segment name, the latest value winning,
// and one address statement per option.
void set_segment_start(const char *section_name, const char *text) {
  // The address is read before the list is touched, so a bad number changes nothing there.
  uint32_t value = read_hex_address(text);
  // Segment names are kept without the leading dot: ".text-segment" is stored as "text-segment".
  // The name points into the caller's string, which must therefore outlive the list; the callers
  // here pass literals.
  const char *segment_name = section_name + 1;
  exp_segment_start *segment = exp_segment_starts;
  while (segment && std::strcmp(segment->name, segment_name) != 0) segment = segment->next;
  if (segment) {
    // A repeated option changes only the value. The record stays the same one, so address
    // statements that already point to it remain valid, and its used flag is kept.
    segment->value = value;
  } else {
    segment = lang_node_new<exp_segment_start>();
    segment->name = segment_name;
    segment->value = value;
    segment->used = false;
    segment->next = exp_segment_starts;
    exp_segment_starts = segment;
  }
  // The statement gets the section name with its dot, the value as an expression and the shared
  // segment record.
  lang_add_section_address(section_name, exp_make_number(value), segment);
}

// Splits NAME=ADDRESS at the first equals sign: ".foo=1000" gives the name ".foo" and the address
// 0x1000, which is 4096. The section is tied to no segment record, hence the null.
void set_section_start(const char *text) {
  const char *equals = std::strchr(text, '=');
  if (equals == nullptr) msg_einfo(_("%P%F: invalid argument to option \"--section-start\"\n"));
  // The sign in first place means that the name is missing, and the sign in last place that the
  // address is. Reading equals[1] relies on the %F message above not returning when there is no
  // sign at all.
  if (equals == text || equals[1] == '\0')
    msg_einfo(_("%P%F: missing argument(s) to option \"--section-start\"\n"));
  // The name has no terminator of its own inside the argument, so its characters are copied out by
  // length.
  const char *name = lang_text_copy(text, static_cast<size_t>(equals - text));
  uint32_t value = read_hex_address(equals + 1);
  lang_add_section_address(name, exp_make_number(value), nullptr);
}

// Switches to relocatable output for -r, -i, -Ur and the task link. A relocatable link excludes
// shared and PIE output; make_shared and make_pie hold the opposite checks, so the conflict is
// found in whichever order the options come.
void make_relocatable(int code, qv_parse_state &state, char **argv) {
  // An index that has not moved means that the scanner is still inside the same argv word, so the
  // letter is only the start of a longer word. The whole word is then reported, rather than its
  // first letter being obeyed as an option.
  if (optscan_index == state.last_index)
    msg_einfo(_("%P%F: unrecognised option: %s\n"), argv[optscan_index]);
  if (qv_link_params.output_kind == ZEM_OUTPUT_SHARED)
    msg_einfo(_("%P%F: -r and %s may not be used together\n"), "-shared");
  if (qv_link_params.output_kind == ZEM_OUTPUT_PIE)
    msg_einfo(_("%P%F: -r and %s may not be used together\n"), "-pie");
  qv_link_params.output_kind = ZEM_OUTPUT_RELOCATABLE;
  qv_settings.build_constructors = code == 195;  // -Ur keeps the tables
  // The page layout settings and the dynamic input flag are reset together with the output kind. A
  // later option can set them again, as the settings simply keep the last value.
  qv_settings.demand_paged = false;
  qv_settings.text_read_only = false;
  lang_input_flags.dynamic = 0;
}

// Adds a directory to the run path list unless it is there already. The list is one allocated
// string owned by the run options, and the reference lets the new string replace it in place.
void add_rpath(const char *path) {
  char *&rpath = qv_run_options.rpath;
  if (rpath == nullptr) {
    rpath = checked_strdup(path);
    return;
  }
  size_t length = std::strlen(path);
  for (const char *entry = rpath; entry; ) {
    const char *end = std::strchr(entry, qv_settings.rpath_separator);
    size_t entry_length = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
    // Both the length and the characters must match, so only whole entries count as duplicates.
    // With a colon as separator and the list "/a:/bc", adding "/a" changes nothing, while adding
    // "/b" gives "/a:/bc:/b".
    if (entry_length == length && std::strncmp(entry, path, length) == 0) return;
    entry = end ? end + 1 : nullptr;
  }
  // The separator is a single character in the settings, but the joining function takes strings,
  // so it is given a terminator.
  char separator[2] = {qv_settings.rpath_separator, '\0'};
  // The old list is passed twice, as the string to replace and as the first piece of the new one.
  // The null ends the list of pieces.
  rpath = concat_strings_replace(rpath, rpath, separator, path, nullptr);
}

// Appends in the same way as add_rpath but without the search for duplicates, so a directory given
// twice appears twice.
void add_rpath_link(const char *path) {
  char *&list = qv_run_options.rpath_link;
  if (list == nullptr) {
    list = checked_strdup(path);
    return;
  }
  char separator[2] = {qv_settings.rpath_separator, '\0'};
  list = concat_strings_replace(list, list, separator, path, nullptr);
}

// Keeps the filters as an array ended by a null pointer, with no stored count, so the length is
// found by walking it. The names are not copied and must stay alive as long as the array.
void add_auxiliary_filter(const char *name) {
  const char **&filters = qv_run_options.auxiliary_filters;
  size_t count = 0;
  while (filters && filters[count]) ++count;
  // Two slots more than the old count: one for the new name and one for the terminator. The first
  // call starts from a null array and gets 2 slots, the second gets 3.
  filters = static_cast<const char **>(checked_realloc(filters, (count + 2) * sizeof(char *)));
  filters[count] = name;
  filters[count + 1] = nullptr;
}

// The same option has two meanings, told apart by the file system. An existing path that is not a
// directory is read for its symbols only; a directory, or a path that cannot be examined, is added
// to the run path.
void just_symbols_or_rpath(const char *name) {
  struct stat status;
  if (stat(name, &status) == 0 && !S_ISDIR(status.st_mode))
    lang_append_input_node(name, LANG_FILE_JUST_SYMBOLS, nullptr);
  else
    add_rpath(name);
}

void set_soname(const char *name) {
  // An empty name is refused only when it would replace a non-empty one. As the first name given
  // it is accepted and stored.
  if (*name == '\0' && qv_run_options.soname && *qv_run_options.soname != '\0') {
    msg_einfo(_("%P: SONAME must not be empty string; keeping previous one\n"));
    return;
  }
  qv_run_options.soname = name;
}

// Chooses shared output, replacing an earlier PIE choice, and fills in the unresolved-symbol
// policies that are still unset. A policy chosen earlier on the command line is kept, and one
// given later overwrites the value set here.
void make_shared() {
  if (!qv_settings.has_shared) msg_einfo(_("%P%F: -shared not supported\n"));
  if (qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE)
    msg_einfo(_("%P%F: -r and -shared may not be used together\n"));
  qv_link_params.output_kind = ZEM_OUTPUT_SHARED;
  if (qv_link_params.unresolved_in_objects == ZEM_UNRESOLVED_UNSET)
    qv_link_params.unresolved_in_objects = ZEM_UNRESOLVED_IGNORE;
  if (qv_link_params.unresolved_in_shared_libs == ZEM_UNRESOLVED_UNSET)
    qv_link_params.unresolved_in_shared_libs = ZEM_UNRESOLVED_IGNORE;
}

// Makes the same checks as make_shared but leaves the policies for unresolved symbols alone.
void make_pie() {
  if (!qv_settings.has_shared) msg_einfo(_("%P%F: -pie not supported\n"));
  if (qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE)
    msg_einfo(_("%P%F: -r and -pie may not be used together\n"));
  qv_link_params.output_kind = ZEM_OUTPUT_PIE;
}

// Translates the method name into one policy for object files and one for shared libraries. The
// report argument is what reporting means at this point, an error or a warning. With warnings
// chosen, "ignore-in-shared-libs" gives a warning for objects and ignores shared libraries.
void set_unresolved_policy(const char *method, unsigned report) {
  unsigned objects, shared;
  if (std::strcmp(method, "ignore-all") == 0) {
    objects = shared = ZEM_UNRESOLVED_IGNORE;
  } else if (std::strcmp(method, "report-all") == 0) {
    objects = shared = report;
  } else if (std::strcmp(method, "ignore-in-object-files") == 0) {
    objects = ZEM_UNRESOLVED_IGNORE;
    shared = report;
  } else if (std::strcmp(method, "ignore-in-shared-libs") == 0) {
    objects = report;
    shared = ZEM_UNRESOLVED_IGNORE;
  } else {
    msg_einfo(_("%P%F: bad --unresolved-symbols option: %s\n"), method);
    return;
  }
  // Both fields are written together, and only after the name has been recognised, so a bad name
  // never leaves half a policy.
  qv_link_params.unresolved_in_objects = objects;
  qv_link_params.unresolved_in_shared_libs = shared;
}

// A dynamic list of files (mode 2) unless all data symbols were asked for;
// it also cancels -Bsymbolic.
void note_dynamic_list() {
  if (qv_run_options.dynamic_list != QV_DYNAMIC_LIST_DATA)
    qv_run_options.dynamic_list = QV_DYNAMIC_LIST_FILES;
  // Only the full symbolic mode is cancelled; the functions-only mode stays. The order counts,
  // since a -Bsymbolic that follows the list sets the mode again.
  if (qv_run_options.symbolic == QV_SYMBOLIC_ALL) qv_run_options.symbolic = QV_SYMBOLIC_UNSET;
}

// Without a style name this only turns demangling on and leaves the selected style as it is. A
// lookup result of 0 means an unknown name.
void set_demangling(const char *style_name) {
  qv_demangling = true;
  if (style_name == nullptr) return;
  int style = demangle_style_by_name(style_name);
  if (style == 0) msg_einfo(_("%F%P: unknown demangling style `%s'\n"), style_name);
  demangle_select_style(style);
}

void set_verbose(const char *level) {
  // These effects come before the level is read, so they apply with or without one. Noting that
  // the version was printed matters to code that would otherwise print it again.
  qv_print_version(1);
  qv_version_printed = true;
  qv_verbose = true;
  qv_overflow_report_limit = -2;
  if (level == nullptr) return;
  unsigned long value;
  if (!read_number(level, &value)) msg_einfo(_("%P%F: invalid number `%s'\n"), level);
  // Levels 0 and 1 act like no level at all; from 2 on, the plugin symbols are reported as well.
  if (value > 1) qv_report_plugin_symbols = true;
}

void pop_input_flags() {
  lang_pushed_flags *saved = lang_input_flags.pushed;
  if (saved == nullptr) msg_einfo(_("%P%F: no state pushed before popping\n"));
  // The saved flags hold the pushed pointer as it was before the push, so this one copy restores
  // the flags and also takes the record off the stack. The record may be freed only after the
  // copy.
  lang_input_flags = saved->flags;
  std::free(saved);
}

// Saves the current input flags on a stack linked through lang_input_flags.pushed. The flags
// themselves stay in force, so options after the push change them from their present state.
void push_input_flags() {
  auto *saved = static_cast<lang_pushed_flags *>(checked_malloc(sizeof(lang_pushed_flags)));
  // The copy must be made before pushed is redirected. It then holds the older record, or null at
  // the bottom, which is what pop_input_flags puts back.
  saved->flags = lang_input_flags;
  saved->next = lang_input_flags.pushed;
  lang_input_flags.pushed = saved;
}

// Neither string may be null, so options with an optional argument test for null first.
bool equals(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

}  // namespace

// Non-null only while read_defsym is parsing the text of an option; a script read from a file
// leaves it null.
const char *qv_current_script_text = nullptr;

// Carries out one scanned option and returns false only for a code it doesn't know. Options
// written as letters use the character as their code, the others a number. Effects take place at
// once, so the order of the command line matters. What must last from one call to the next, such
// as the open group count and the reporting method, is kept in the state.
bool qv_apply_option(int code, qv_parse_state &state, char **argv) {
  const char *arg = optscan_arg;
  switch (code) {
    // Inputs and libraries.
    case 1:
      // Code 1 brings an argument that is an input file name rather than an option.
      lang_append_input_node(arg, LANG_FILE_PLAIN, nullptr);
      break;
    case 'l':
      lang_append_input_node(arg, LANG_FILE_LIBRARY, nullptr);
      break;
    case 'L':
      search_add_dir(arg, true);
      break;
    case 'R':
      just_symbols_or_rpath(arg);
      break;
    case 'b':
      lang_add_target_statement(arg);
      break;
    case 'A':
      search_add_arch(arg);
      break;
    case '(':
      lang_open_group();
      ++state.open_groups;
      break;
    case ')':
      // The count tested here is raised by the opening case above, so a closing parenthesis
      // without a partner is caught before the group is closed.
      if (state.open_groups == 0)
        msg_einfo(_("%P%F: group ended before it began (--help for usage)\n"));
      lang_close_group();
      --state.open_groups;
      break;
    case 151:
      // The input flags are running state: a value set here stays until another option changes it
      // or a pop brings back the saved ones.
      lang_input_flags.dynamic = 1;
      break;
    case 172:
      lang_input_flags.dynamic = 0;
      break;
    case 'a':
      // "default" means the same as "shared"; it does not return to an earlier setting.
      if (equals(arg, "archive"))
        lang_input_flags.dynamic = 0;
      else if (equals(arg, "shared") || equals(arg, "default"))
        lang_input_flags.dynamic = 1;
      else
        msg_einfo(_("%P%F: unrecognized -a option `%s'\n"), arg);
      break;
    case 213:
      lang_input_flags.whole_archive = 1;
      break;
    case 173:
      lang_input_flags.whole_archive = 0;
      break;
    case 216:
      lang_input_flags.as_needed = 1;
      break;
    case 217:
      lang_input_flags.as_needed = 0;
      break;
    case 214:
      lang_input_flags.needed_for_dynamic = 1;
      break;
    case 215:
      lang_input_flags.needed_for_dynamic = 0;
      break;
    case 262:
      push_input_flags();
      break;
    case 263:
      pop_input_flags();
      break;
    case 243:
      qv_settings.only_command_line_lib_dirs = true;
      break;
    case 'Y':
      // A leading "P," is dropped, so "P,/usr/lib" is kept as "/usr/lib". The path is only stored
      // here, and the last one given wins.
      state.search_path = std::strncmp(arg, "P,", 2) == 0 ? arg + 2 : arg;
      break;
    case 247:
      qv_run_options.accept_unknown_input_arch = true;
      break;
    case 248:
      qv_run_options.accept_unknown_input_arch = false;
      break;
    case 169:
      qv_run_options.warn_mismatch = false;
      break;
    case 170:
      qv_run_options.warn_search_mismatch = false;
      break;
    case 256:
      plugin_load(arg);
      break;
    case 257:
      if (plugin_add_option(arg) != 0) msg_einfo(_("%P%F: bad -plugin-opt option\n"));
      break;

    // Output kind and layout.
    case 'o':
      lang_set_output_name(arg, false);
      break;
    case 174:
      lang_set_output_format(arg, nullptr, nullptr, false);
      break;
    case 'r':
    case 'i':
    case 195:
      make_relocatable(code, state, argv);
      break;
    case 187:
      qv_link_params.task_link = 1;
      // Passes 195 instead of its own code, because make_relocatable turns on the building of
      // constructors for that code alone.
      make_relocatable(195, state, argv);
      break;
    case 180:
      make_shared();
      break;
    case 249:
      make_pie();
      break;
    case 'N':
      // Differs from -n below in that the text also becomes writable. Code 244 turns both layout
      // settings back on but leaves the dynamic input flag as it is.
      qv_settings.text_read_only = false;
      qv_settings.demand_paged = false;
      lang_input_flags.dynamic = 0;
      break;
    case 244:
      qv_settings.text_read_only = true;
      qv_settings.demand_paged = true;
      break;
    case 'n':
      qv_settings.demand_paged = false;
      lang_input_flags.dynamic = 0;
      break;
    case 'T':
      read_linker_script(arg);
      break;
    case 258:
      // Only the name is remembered here, whereas -T reads and parses its script on the spot.
      qv_run_options.default_script = arg;
      break;
    case 'c':
      // Read without the handling of the previous script that -T has.
      read_script_file(arg, SCRIPT_INPUT_MRI);
      break;
    case 'e':
      lang_set_entry_symbol(arg, true);
      break;
    case 'u':
      lang_add_undefined_request(arg, true);
      break;
    case 265:
      lang_add_required_symbol(arg);
      break;
    case 188:
      set_segment_start(".bss", arg);
      break;
    case 189:
      set_segment_start(".data", arg);
      break;
    case 190:
      set_segment_start(".text", arg);
      break;
    case 191:
      set_segment_start(".text-segment", arg);
      break;
    case 192:
      set_segment_start(".rodata-segment", arg);
      break;
    case 193:
      set_segment_start(".ldata-segment", arg);
      break;
    case 231:
      set_section_start(arg);
      break;
    case 232:
      // With an argument one section pattern is added; without one, the setting covers orphan
      // sections in general.
      if (arg)
        lang_add_unique_section(arg);
      else
        qv_settings.unique_orphan_sections = true;
      break;
    case 266:
      // These words are compared without regard to case, unlike those of the two sorting options
      // below.
      if (strcasecmp(arg, "place") == 0)
        qv_settings.orphan_handling = QV_ORPHAN_PLACE;
      else if (strcasecmp(arg, "discard") == 0)
        qv_settings.orphan_handling = QV_ORPHAN_DISCARD;
      else if (strcasecmp(arg, "warn") == 0)
        qv_settings.orphan_handling = QV_ORPHAN_WARN;
      else if (strcasecmp(arg, "error") == 0)
        qv_settings.orphan_handling = QV_ORPHAN_ERROR;
      else
        msg_einfo(_("%P%F: invalid argument to option \"--orphan-handling\"\n"));
      break;
    case 182:
      // The missing argument must be tested first, as equals cannot take a null. It counts as
      // "descending".
      if (arg == nullptr || equals(arg, "descending"))
        qv_settings.sort_common = QV_SORT_COMMON_DESCENDING;
      else if (equals(arg, "ascending"))
        qv_settings.sort_common = QV_SORT_COMMON_ASCENDING;
      else
        msg_einfo(_("%P%F: invalid common section sorting option: %s\n"), arg);
      break;
    case 183:
      if (equals(arg, "name"))
        qv_run_options.sort_section = QV_SORT_SECTION_NAME;
      else if (equals(arg, "alignment"))
        qv_run_options.sort_section = QV_SORT_SECTION_ALIGNMENT;
      else
        msg_einfo(_("%P%F: invalid section sorting option: %s\n"), arg);
      break;
    case 220:
    case 221:
      // Paired on and off options share one body, and the comparison yields the value: 220 stores
      // true, 221 false. The last of the pair on the command line wins.
      qv_link_params.gc_sections = code == 220;
      break;
    case 222:
    case 223:
      qv_link_params.print_gc_sections = code == 222;
      break;
    case 224:
      qv_link_params.gc_keep_exported = 1;
      break;
    case 226:
    case 227:
      qv_run_options.check_section_addresses = code == 226 ? 1 : 0;
      break;
    case 175:
      qv_link_params.relax_mode = 0;
      break;
    case 176:
      qv_link_params.relax_mode = 2;
      break;
    case 'q':
      qv_link_params.emit_relocs = 1;
      break;
    case 194:
      qv_link_params.traditional_format = 1;
      break;
    case 211:
      // Without an argument the limit is 32768. A given number may use any C notation.
      qv_settings.split_by_reloc =
          arg ? static_cast<uint32_t>(std::strtoul(arg, nullptr, 0)) : 32768;
      break;
    case 212:
      if (arg) {
        const char *end = nullptr;
        qv_settings.split_by_file = zem_parse_address(arg, &end, 0);
      } else {
        qv_settings.split_by_file = 1;
      }
      break;
    case 'd':
      qv_run_options.force_common_definition = true;
      break;
    case 242:
      qv_run_options.inhibit_common_definition = true;
      break;
    case 'G': {
      unsigned long size;
      if (!read_number(arg, &size)) msg_einfo(_("%P%F: invalid number `%s'\n"), arg);
      qv_small_data_size = static_cast<int32_t>(size);
      break;
    }
    case 'O':
      // Any number other than 0 turns optimization on, so -O1 and -O2 have the same effect here.
      qv_link_params.optimize = std::strtoul(arg, nullptr, 0) != 0;
      break;
    case 225: {
      unsigned long size;
      // A size of 0 is refused like a malformed number. This message has no %F, and the else
      // branch makes sure that the previous size is kept.
      if (!read_number(arg, &size) || size == 0)
        msg_einfo(_("%P%X: --hash-size needs a numeric argument\n"));
      else
        qv_settings.hash_table_size = size;
      break;
    }
    case 255:
      qv_link_params.reduce_memory_overheads = 1;
      // Only fills in a size when none has been chosen. A --hash-size given earlier is kept, and
      // one given later replaces the 1021.
      if (qv_settings.hash_table_size == 0) qv_settings.hash_table_size = 1021;
      break;
    case 168:
      qv_link_params.keep_memory = 0;
      break;
    case 161:
      qv_run_options.embedded_relocs = true;
      break;
    case 159:
      qv_run_options.endian = QV_ENDIAN_BIG;
      break;
    case 160:
      qv_run_options.endian = QV_ENDIAN_LITTLE;
      break;

    // Symbols and dynamic linking.
    case 's':
      // Both strip options write the same field, so the last one wins: -s followed by -S leaves 1.
      // The discard options below work in the same way.
      qv_link_params.strip = 3;
      break;
    case 'S':
      qv_link_params.strip = 1;
      break;
    case 177:
      read_retain_symbols_file(arg);
      break;
    case 'x':
      qv_link_params.discard = 3;
      break;
    case 'X':
      qv_link_params.discard = 2;
      break;
    case 240:
      qv_link_params.discard = 1;
      break;
    case 245:
    case 246:
      qv_link_params.strip_discarded = code == 245;
      break;
    case 'y':
      name_set_add_traced(arg);
      break;
    case 218:
      name_set_add_wrapped(arg);
      break;
    case 261:
      name_set_add_ignored(&qv_link_params, arg);
      break;
    case 153:
      read_defsym(arg);
      break;
    case 'E':
    case 162:
      qv_link_params.export_dynamic = 1;
      break;
    case 163:
      qv_link_params.export_dynamic = 0;
      break;
    case 'I':
    case 155:
      qv_run_options.interpreter = arg;
      // Naming an interpreter takes back an earlier request for none. In the opposite order the
      // name stays stored, but the flag is set.
      qv_link_params.no_interpreter = 0;
      break;
    case 156:
      qv_link_params.no_interpreter = 1;
      break;
    case 'h':
    case 181:
      set_soname(arg);
      break;
    case 178:
      add_rpath(arg);
      break;
    case 179:
      add_rpath_link(arg);
      break;
    case 'F':
      qv_run_options.filter_shlib = arg;
      break;
    case 'f':
      add_auxiliary_filter(arg);
      break;
    case 185:
      qv_run_options.symbolic = QV_SYMBOLIC_ALL;
      break;
    case 186:
      qv_run_options.symbolic = QV_SYMBOLIC_FUNCTIONS;
      break;
    case 200:
      // The list is parsed first and the mode noted afterwards. The main script handle is
      // preserved, so the file doesn't pass for a linker script.
      read_side_script(arg, SCRIPT_INPUT_DYNAMIC_LIST);
      note_dynamic_list();
      break;
    case 201:
      lang_dynamic_list_add_new_delete();
      note_dynamic_list();
      break;
    case 202:
      lang_dynamic_list_add_typeinfo();
      note_dynamic_list();
      break;
    case 203:
      // Data mode is the one that note_dynamic_list doesn't overwrite, so it holds even if a list
      // file follows.
      qv_run_options.dynamic_list = QV_DYNAMIC_LIST_DATA;
      if (qv_run_options.symbolic == QV_SYMBOLIC_ALL) qv_run_options.symbolic = QV_SYMBOLIC_UNSET;
      break;
    case 198:
      read_side_script(arg, SCRIPT_INPUT_VERSION);
      break;
    case 199:
      qv_run_options.version_exports_section = arg;
      break;
    case 238:
      qv_link_params.default_symver = 1;
      break;
    case 239:
      qv_link_params.default_imported_symver = 1;
      break;
    case 237:
      qv_link_params.allow_undefined_version = 0;
      break;
    case 236:
      qv_link_params.allow_multiple_definition = 1;
      break;
    case 228:
      // Uses the reporting method in force at this point, as the two cases for shared libraries
      // and named policies do. A later switch between warnings and errors still converts the
      // stored value.
      qv_link_params.unresolved_in_objects = state.report_method;
      break;
    case 234:
      qv_link_params.unresolved_in_shared_libs = ZEM_UNRESOLVED_IGNORE;
      break;
    case 235:
      qv_link_params.unresolved_in_shared_libs = state.report_method;
      break;
    case 250:
      set_unresolved_policy(arg, state.report_method);
      break;
    case 251:
      // Turns errors already chosen into warnings and makes warnings the method for options still
      // to come. Policies that ignore symbols or are still unset are left alone. The next case
      // does the exact reverse.
      if (qv_link_params.unresolved_in_objects == ZEM_UNRESOLVED_ERROR)
        qv_link_params.unresolved_in_objects = ZEM_UNRESOLVED_WARN;
      if (qv_link_params.unresolved_in_shared_libs == ZEM_UNRESOLVED_ERROR)
        qv_link_params.unresolved_in_shared_libs = ZEM_UNRESOLVED_WARN;
      state.report_method = ZEM_UNRESOLVED_WARN;
      break;
    case 252:
      if (qv_link_params.unresolved_in_objects == ZEM_UNRESOLVED_WARN)
        qv_link_params.unresolved_in_objects = ZEM_UNRESOLVED_ERROR;
      if (qv_link_params.unresolved_in_shared_libs == ZEM_UNRESOLVED_WARN)
        qv_link_params.unresolved_in_shared_libs = ZEM_UNRESOLVED_ERROR;
      state.report_method = ZEM_UNRESOLVED_ERROR;
      break;
    case 229:
      qv_link_params.init_function = arg;
      break;
    case 230:
      qv_link_params.fini_function = arg;
      break;
    case 241:
      qv_link_params.spare_dynamic_tags = static_cast<uint32_t>(std::strtoul(arg, nullptr, 0));
      break;
    case 158:
      qv_run_options.out_implib_filename = checked_strdup(arg);
      break;
    case 253:
      qv_link_params.warn_shared_textrel = 1;
      break;
    case 254:
      qv_link_params.warn_alternate_machine = 1;
      break;
    case 150:
      // The four known words are accepted without any effect; only other words are reported.
      if (!equals(arg, "definitions") && !equals(arg, "nodefinitions") &&
          !equals(arg, "nosymbolic") && !equals(arg, "pure-text"))
        msg_einfo(_("%P%F: unrecognized -assert option `%s'\n"), arg);
      break;

    // Reports, warnings and messages.
    case 'M':
      qv_settings.map_filename = "-";
      break;
    case 166:
      qv_settings.map_filename = arg;
      break;
    case 152:
      qv_run_options.cref = true;
      qv_link_params.notice_all = 1;
      break;
    case 264:
      qv_run_options.print_memory_usage = true;
      break;
    case 259:
      qv_run_options.print_output_format = true;
      break;
    case 260:
      if (*qv_sysroot) std::printf("%s\n", qv_sysroot);
      // There is no break because the call doesn't return; otherwise control would run on into the
      // next case.
      exitlist_exit(0);
    case 't':
      qv_trace_files = true;
      break;
    case 184:
      qv_settings.stats = true;
      break;
    case 204:
      qv_settings.warn_common = true;
      break;
    case 205:
      qv_settings.warn_constructors = true;
      break;
    case 208:
      qv_settings.warn_multiple_gp = true;
      break;
    case 209:
      qv_settings.warn_once = true;
      break;
    case 210:
      qv_settings.warn_section_align = true;
      break;
    case 206:
    case 207:
      qv_settings.fatal_warnings = code == 206;
      break;
    case 171:
      qv_force_make_executable = true;
      break;
    case 219:
      qv_run_options.force_exe_suffix = true;
      break;
    case 154:
      set_demangling(arg);
      break;
    case 167:
      qv_demangling = false;
      break;
    case 197:
      // Ends the program after the version line, whereas -v and -V go on with the link and note
      // that the version has been printed.
      qv_print_version(0);
      exitlist_exit(0);
    case 'v':
      qv_print_version(0);
      qv_version_printed = true;
      break;
    case 'V':
      qv_print_version(1);
      qv_version_printed = true;
      break;
    case 196:
      set_verbose(arg);
      break;
    case 164:
      qv_print_help();
    case 233:
      emul_list_options(stdout);
      std::exit(0);

    // Accepted and ignored.
    case 165:
    case 'g':
    case 'm':
    case 157:
      // These codes end in a true result, so the caller can tell an ignored option from an unknown
      // one.
      break;
    default:
      return false;
  }
  return true;
}
