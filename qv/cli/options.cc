// The command-line parser: the scanner's tables built from the option
// table, the two argument rewrites, the scan loop with the emulation's
// hooks, and the adjustments that need the whole command line.
#include "qv/cli/options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "qv/link/linkengine.h"
#include "qv/link/qvemul.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvversion.h"
#include "support/checked_alloc.h"

namespace {

struct ScannerTables {
  char *short_options;
  optscan_long_option *long_table;
  optscan_long_option *two_dash_table;
};

// The tables live for the run: the emulation may keep pointers into them.
ScannerTables scanner_tables;

void release_tables(ScannerTables &t) {
  std::free(t.short_options);
  std::free(t.long_table);
  std::free(t.two_dash_table);
}

const ScannerTables &build_tables() {
  ScannerTables &t = scanner_tables;
  release_tables(t);  // from an earlier parse, if any
  t.short_options = static_cast<char *>(checked_malloc(3 * QV_OPTION_COUNT + 2));
  t.long_table = static_cast<optscan_long_option *>(
      checked_calloc(QV_OPTION_COUNT + 1, sizeof(optscan_long_option)));
  t.two_dash_table = static_cast<optscan_long_option *>(
      checked_calloc(QV_OPTION_COUNT + 1, sizeof(optscan_long_option)));
  int short_length = 0, long_count = 0, two_dash_count = 0;
  t.short_options[short_length++] = '-';
  for (const qv_option &option : qv_option_table) {
    if (option.short_letter) {
      t.short_options[short_length++] = option.short_letter;
      if (option.long_option.arg_kind == OPTSCAN_REQUIRED_ARG) {
        t.short_options[short_length++] = ':';
      } else if (option.long_option.arg_kind == OPTSCAN_OPTIONAL_ARG) {
        t.short_options[short_length++] = ':';
        t.short_options[short_length++] = ':';
      }
    }
    if (option.long_option.long_name) {
      if (option.dash_style == QV_EXACTLY_TWO)
        t.two_dash_table[two_dash_count++] = option.long_option;
      else
        t.long_table[long_count++] = option.long_option;
    }
  }
  t.short_options[short_length] = '\0';
  emul_extend_option_tables(short_length, &t.short_options, long_count, &t.long_table,
                            two_dash_count, &t.two_dash_table);
  return t;
}

// A lone "-G" (last, or not followed by a number) asks for a shared object;
// "-lNAME" becomes "--library=NAME" so that it never reads as a long option.
void rewrite_arguments(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-G") == 0 &&
        (i + 1 == argc || !std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))))
      argv[i] = const_cast<char *>("--shared");
    else if (std::strncmp(argv[i], "-l", 2) == 0 && argv[i][2] != '\0') {
      char *library = static_cast<char *>(checked_malloc(std::strlen(argv[i]) + 9));
      std::strcpy(library, "--library=");
      std::strcat(library, argv[i] + 2);
      argv[i] = library;
    }
  }
}

[[noreturn]] void usage_hint() {
  msg_einfo(_("%P%F: use the --help option for usage information\n"));
  __builtin_unreachable();
}

// Both scans refused the argument: name a missing argument when the
// argument is an option that requires one, else report it unrecognised.
[[noreturn]] void report_bad_argument(const char *argument) {
  for (int i = QV_OPTION_COUNT - 1; i >= 0; --i) {
    const qv_option &option = qv_option_table[i];
    if (!option.long_option.long_name || option.long_option.arg_kind != OPTSCAN_REQUIRED_ARG)
      continue;
    size_t skip = option.dash_style == QV_ONE_DASH ? 1 : 2;
    if (std::strlen(argument) >= skip &&
        std::strcmp(option.long_option.long_name, argument + skip) == 0) {
      msg_einfo(_("%P: %s: missing argument\n"), argument);
      usage_hint();
    }
  }
  msg_einfo(_("%P: unrecognized option '%s'\n"), argument);
  usage_hint();
}

void split_search_path(const char *path) {
  const char *p = path;
  while (*p) {
    const char *end = std::strchr(p, ';');
    size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (length != 0) {
      char *dir = static_cast<char *>(checked_memdup(p, length, length + 1));
      search_add_dir(dir, true);
    }
    p += length;
    if (*p == ';') ++p;
  }
}

// -Bsymbolic binds everything locally in position-independent output and
// so needs no dynamic list; otherwise the dynamic-list mode decides which
// symbols must be dynamic.
void apply_symbolic_and_dynamic_list(unsigned kind) {
  qv_link_params.dynamic_list = lang_dynamic_list_get();
  bool position_independent = kind == ZEM_OUTPUT_PIE || kind == ZEM_OUTPUT_SHARED;
  if (position_independent && qv_run_options.symbolic == QV_SYMBOLIC_ALL) {
    qv_link_params.symbolic = 1;
    qv_link_params.dynamic_list = nullptr;
    qv_run_options.dynamic_list = QV_DYNAMIC_LIST_UNSET;
    return;
  }
  if (position_independent && qv_run_options.symbolic == QV_SYMBOLIC_FUNCTIONS)
    qv_run_options.dynamic_list = QV_DYNAMIC_LIST_DATA;
  if (qv_run_options.dynamic_list == QV_DYNAMIC_LIST_DATA) {
    qv_link_params.dynamic_data = 1;
    qv_link_params.dynamic = 1;
  } else if (qv_run_options.dynamic_list == QV_DYNAMIC_LIST_FILES) {
    qv_link_params.dynamic = 1;
  }
}

void finish_options(qv_parse_state &state) {
  if (qv_run_options.soname && *qv_run_options.soname == '\0') {
    msg_einfo(_("%P: SONAME must not be empty string; ignored\n"));
    qv_run_options.soname = nullptr;
  }
  for (; state.open_groups > 0; --state.open_groups) lang_close_group();
  if (state.search_path) split_search_path(state.search_path);

  if (qv_link_params.unresolved_in_objects == ZEM_UNRESOLVED_UNSET)
    qv_link_params.unresolved_in_objects = state.report_method;
  if (qv_link_params.unresolved_in_shared_libs == ZEM_UNRESOLVED_UNSET)
    qv_link_params.unresolved_in_shared_libs = state.report_method;

  unsigned kind = qv_link_params.output_kind;
  if (kind == ZEM_OUTPUT_RELOCATABLE && qv_run_options.check_section_addresses < 0)
    qv_run_options.check_section_addresses = 0;

  apply_symbolic_and_dynamic_list(kind);

  if (kind != ZEM_OUTPUT_SHARED) {
    if (qv_run_options.filter_shlib) msg_einfo(_("%P%F: -F may not be used without -shared\n"));
    if (qv_run_options.auxiliary_filters)
      msg_einfo(_("%P%F: -f may not be used without -shared\n"));
  }

  // A relocatable output keeps its relocations, so -r -s acts as -r -S -x.
  if (kind == ZEM_OUTPUT_RELOCATABLE && qv_link_params.strip == 3) {
    qv_link_params.strip = 1;
    if (qv_link_params.discard == 0) qv_link_params.discard = 3;
  }
}

}  // namespace

void qv_parse_options(int argc, char **argv) {
  const ScannerTables &tables = build_tables();
  rewrite_arguments(argc, argv);
  qv_parse_state state;
  for (;;) {
    // An index of 0 asks the scanner to start again, at element 1.
    int index = optscan_index == 0 ? 1 : optscan_index;
    if (state.last_index != index) {
      if (emul_preparse_arguments(argc, argv)) continue;
      state.last_index = index;
    }
    optscan_report_errors = 0;
    int code = optscan_next_long_only(argc, argv, tables.short_options, tables.long_table, nullptr);
    if (code == '?') {
      optscan_index = state.last_index;
      code = optscan_next_long(argc, argv, "-", tables.two_dash_table, nullptr);
    }
    if (emul_handle_extra_option(code)) continue;
    if (code == -1) break;
    if (code > QV_LAST_OPTION_CODE) usage_hint();
    if (code == '?') report_bad_argument(argv[state.last_index]);
    if (!qv_apply_option(code, state, argv)) usage_hint();
  }
  finish_options(state);
}
