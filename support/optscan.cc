/*
 * Scans command-line options one per call, short and long, in the style of getopt_long. Each call
 * either continues a cluster of short options at the saved cursor or picks a new element, then
 * tries it as a long option where that applies and falls back to the short form. Position lives in
 * globals shared with the caller and in a private state record, so only one scan can be under way
 * at a time. In the permuting order, argv itself is rearranged so that skipped non-options end up
 * behind the options.
 */
#include "support/optscan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// The next argv element to scan. Setting it to 0 makes the next call start afresh and read the
// ordering and environment again.
int optscan_index = 1;
// Points into argv, not to a copy; null when the option just returned has no argument.
char *optscan_arg = nullptr;
// Zero silences the messages; return codes stay the same.
int optscan_report_errors = 1;
int optscan_bad_option = '?';

namespace {

enum class ordering { require_order, permute, return_in_order };

// Survives between calls. A null or exhausted cursor means that the next call must pick a new
// element.
struct scanner_state {
  bool initialized = false;
  char *cursor = nullptr;  // next character to examine in the current element
  int first_nonopt = 1;    // the skipped non-options: [first_nonopt, last_nonopt)
  int last_nonopt = 1;
  ordering order = ordering::permute;
  const char *posixly_correct = nullptr;
};

scanner_state state;
char empty_text[] = "";

// A lone "-" counts as an operand, not an option.
bool is_nonoption(const char *element) { return element[0] != '-' || element[1] == '\0'; }

char *end_of(char *text) { return text + std::strlen(text); }

// Trades the block of skipped non-options with the block of options scanned
// after it, each keeping its inner order.
void exchange(char **argv) {
  // With x y -a at 1 to 3, bottom is 1, middle 3 and top 4. Swapping one element at a time gives
  // -a y x, then -a x y.
  int bottom = state.first_nonopt, middle = state.last_nonopt, top = optscan_index;
  while (top > middle && middle > bottom) {
    // The shorter block is swapped with the far end of the longer one, which puts it in its final
    // place; the loop then handles what is left.
    if (top - middle > middle - bottom) {
      int length = middle - bottom;
      for (int i = 0; i < length; ++i) std::swap(argv[bottom + i], argv[top - length + i]);
      top -= length;
    } else {
      int length = top - middle;
      for (int i = 0; i < length; ++i) std::swap(argv[bottom + i], argv[middle + i]);
      bottom += length;
    }
  }
  // The non-options moved up by the number of options passed, so in the example the range becomes
  // [2, 4).
  state.first_nonopt += optscan_index - state.last_nonopt;
  state.last_nonopt = optscan_index;
}

void initialize(const char *option_string) {
  // Element 0 is the program name, so scanning starts at 1.
  if (optscan_index == 0) optscan_index = 1;
  state.first_nonopt = state.last_nonopt = optscan_index;
  state.cursor = nullptr;
  state.posixly_correct = std::getenv("POSIXLY_CORRECT");
  // A leading '-' outranks the environment variable, which counts as set even when its value is
  // empty.
  if (option_string[0] == '-')
    state.order = ordering::return_in_order;
  else if (option_string[0] == '+' || state.posixly_correct != nullptr)
    state.order = ordering::require_order;
  else
    state.order = ordering::permute;
  state.initialized = true;
}

template <typename... Args>
void report(const char *format, Args... args) {
  if (optscan_report_errors) std::fprintf(stderr, format, args...);
}

// A leading ':' lets callers tell a missing argument from an unknown option. Any '+' or '-' prefix
// has been stripped by then.
int missing_argument_code(const char *option_string) { return option_string[0] == ':' ? ':' : '?'; }

struct long_match {
  const optscan_long_option *row = nullptr;
  int index = -1;
  bool ambiguous = false;
};

// Finds the row named by [name, name_end): an exact name wins at once, one
// abbreviation is taken, two abbreviations are ambiguous.
long_match find_long(const optscan_long_option *table, const char *name, const char *name_end) {
  // The length stops at '=' or the end. With verbose and version in the table, "ver" is ambiguous
  // and "verb" picks verbose.
  std::size_t length = static_cast<std::size_t>(name_end - name);
  long_match match;
  for (int i = 0; table[i].long_name != nullptr; ++i) {
    if (std::strncmp(table[i].long_name, name, length) != 0) continue;
    // Returning a new match here discards any ambiguity noted earlier, so a full name wins
    // wherever it stands in the table.
    if (std::strlen(table[i].long_name) == length) return {&table[i], i, false};
    if (match.row == nullptr)
      match = {&table[i], i, false};
    else
      match.ambiguous = true;
  }
  return match;
}

int finish_long(const long_match &match, int *row_index) {
  // Long names use up the whole element, so the cursor is left at a terminator and the next call
  // moves on.
  state.cursor = end_of(state.cursor);
  if (row_index != nullptr) *row_index = match.index;
  // A row with store_to delivers its value there and returns 0; other rows return the value
  // itself.
  if (match.row->store_to != nullptr) {
    *match.row->store_to = match.row->result_value;
    return 0;
  }
  return match.row->result_value;
}

// -W name: the name is read as a long option.
int scan_w_form(int argc, char **argv, const char *option_string, const optscan_long_option *table,
                int *row_index, char c) {
  // In "-Wname" text remains, so the index still names this element and must be advanced. In "-W
  // name" scan_short has already advanced it.
  if (*state.cursor != '\0') {
    optscan_arg = state.cursor;
    ++optscan_index;
  } else if (optscan_index >= argc) {
    report("%s: option requires an argument -- %c\n", argv[0], c);
    optscan_bad_option = c;
    return missing_argument_code(option_string);
  } else {
    optscan_arg = argv[optscan_index++];
  }

  char *name = optscan_arg;
  char *name_end = name;
  while (*name_end != '\0' && *name_end != '=') ++name_end;
  state.cursor = name;
  long_match match = find_long(table, name, name_end);
  if (match.ambiguous) {
    report("%s: option `-W %s' is ambiguous\n", argv[0], optscan_arg);
    state.cursor = end_of(state.cursor);
    return '?';
  }
  // An unknown name is not an error here: 'W' is returned with optscan_arg still holding the text.
  if (match.row == nullptr) {
    state.cursor = nullptr;
    return 'W';
  }
  if (*name_end == '=') {
    if (match.row->arg_kind == OPTSCAN_NO_ARG) {
      report("%s: option `-W %s' doesn't allow an argument\n", argv[0], match.row->long_name);
      state.cursor = end_of(state.cursor);
      return '?';
    }
    optscan_arg = name_end + 1;
  } else if (match.row->arg_kind == OPTSCAN_REQUIRED_ARG) {
    if (optscan_index >= argc) {
      report("%s: option `%s' requires an argument\n", argv[0], argv[optscan_index - 1]);
      state.cursor = end_of(state.cursor);
      return missing_argument_code(option_string);
    }
    optscan_arg = argv[optscan_index++];
  } else {
    optscan_arg = nullptr;
  }
  return finish_long(match, row_index);
}

// Scans the element at optscan_index as a long option from the cursor. Sets
// *not_found (and returns 0) when no row matches and the caller may still
// read the element as short options.
int scan_long(int argc, char **argv, const char *option_string, const optscan_long_option *table,
              int *row_index, int long_only, bool *not_found) {
  char *element = argv[optscan_index];
  bool double_dash = element[1] == '-';
  char *name_end = state.cursor;
  while (*name_end != '\0' && *name_end != '=') ++name_end;
  // "--size=10" looks up "size"; the text after '=' is dealt with once the row is known.
  long_match match = find_long(table, state.cursor, name_end);

  if (match.ambiguous) {
    report("%s: option `%s' is ambiguous\n", argv[0], element);
    state.cursor = end_of(state.cursor);
    ++optscan_index;
    // No single row is at fault, so 0 is reported; argument errors below report the row's result
    // value instead.
    optscan_bad_option = 0;
    return '?';
  }
  if (match.row != nullptr) {
    ++optscan_index;
    if (*name_end == '=') {
      if (match.row->arg_kind == OPTSCAN_NO_ARG) {
        if (double_dash)
          report("%s: option `--%s' doesn't allow an argument\n", argv[0], match.row->long_name);
        else
          report("%s: option `%c%s' doesn't allow an argument\n", argv[0], element[0], match.row->long_name);
        state.cursor = end_of(state.cursor);
        optscan_bad_option = match.row->result_value;
        return '?';
      }
      // "--size=" yields an empty argument rather than a null one.
      optscan_arg = name_end + 1;
    } else if (match.row->arg_kind == OPTSCAN_REQUIRED_ARG) {
      if (optscan_index >= argc) {
        report("%s: option `%s' requires an argument\n", argv[0], element);
        state.cursor = end_of(state.cursor);
        optscan_bad_option = match.row->result_value;
        return missing_argument_code(option_string);
      }
      optscan_arg = argv[optscan_index++];
    }
    // An optional argument given without '=' leaves optscan_arg null, and the following element is
    // not consumed.
    return finish_long(match, row_index);
  }

  // With long_only, "-abc" may still be a cluster if its first letter is a short option. Neither
  // cursor nor index has moved, so scan_short can start at the same character.
  if (long_only && !double_dash && std::strchr(option_string, *state.cursor) != nullptr) {
    *not_found = true;
    return 0;
  }
  if (double_dash)
    report("%s: unrecognized option `--%s'\n", argv[0], state.cursor);
  else
    report("%s: unrecognized option `%c%s'\n", argv[0], element[0], state.cursor);
  // Pointing at an empty string abandons the rest of the element.
  state.cursor = empty_text;
  ++optscan_index;
  optscan_bad_option = 0;
  return '?';
}

int scan_short(int argc, char **argv, const char *option_string, const optscan_long_option *table,
               int *row_index) {
  char c = *state.cursor++;
  const char *spec = std::strchr(option_string, c);
  // The index advances with the last character, so the argument code below already sees the
  // following element: in "-ab", 'a' leaves it and 'b' moves it.
  if (*state.cursor == '\0') ++optscan_index;

  // ':' is punctuation in the option string, so finding it there does not make it an option.
  if (spec == nullptr || c == ':') {
    if (state.posixly_correct != nullptr)
      report("%s: illegal option -- %c\n", argv[0], c);
    else
      report("%s: invalid option -- %c\n", argv[0], c);
    optscan_bad_option = static_cast<unsigned char>(c);
    return '?';
  }
  // Without a table there is no long name to look up: 'W' is then plain.
  if (spec[0] == 'W' && spec[1] == ';' && table != nullptr)
    return scan_w_form(argc, argv, option_string, table, row_index, c);
  // A plain flag keeps the cursor, and the next call reads the following letter of the cluster.
  if (spec[1] != ':') return static_cast<unsigned char>(c);

  // Going through unsigned char keeps high characters positive, so they cannot be mistaken for the
  // -1 that ends the scan.
  int result = static_cast<unsigned char>(c);
  // With "o::", "-ofile" gives file, while "-o file" gives a null argument and leaves file as an
  // operand.
  if (spec[2] == ':') {
    // An optional argument is only ever the rest of the element.
    if (*state.cursor != '\0') {
      optscan_arg = state.cursor;
      ++optscan_index;
    }
  } else if (*state.cursor != '\0') {
    // With "o:", "-ofile" and "-o file" both give file; only here does the index still name the
    // current element.
    optscan_arg = state.cursor;
    ++optscan_index;
  } else if (optscan_index >= argc) {
    report("%s: option requires an argument -- %c\n", argv[0], c);
    optscan_bad_option = static_cast<unsigned char>(c);
    result = missing_argument_code(option_string);
  } else {
    optscan_arg = argv[optscan_index++];
  }
  // The argument took the rest of the element, so the next call must not read it as further
  // letters.
  state.cursor = nullptr;
  return result;
}

}  // namespace

int optscan_scan(int argc, char **argv, const char *option_string, const optscan_long_option *table,
                 int *row_index, int long_only) {
  optscan_arg = nullptr;
  if (optscan_index == 0 || !state.initialized) initialize(option_string);
  // Skipped only after initialize has read it, so that the prefix is not taken for an option
  // character.
  if (option_string[0] == '-' || option_string[0] == '+') ++option_string;

  if (state.cursor == nullptr || *state.cursor == '\0') {
    // The caller may have moved the index back.
    if (state.last_nonopt > optscan_index) state.last_nonopt = optscan_index;
    if (state.first_nonopt > optscan_index) state.first_nonopt = optscan_index;

    if (state.order == ordering::permute) {
      // Options were scanned since the last skipped block, so that block moves behind them before
      // more non-options join it. With no block pending, a new one starts at the index.
      if (state.first_nonopt != state.last_nonopt && state.last_nonopt != optscan_index)
        exchange(argv);
      else if (state.last_nonopt != optscan_index)
        state.first_nonopt = optscan_index;
      while (optscan_index < argc && is_nonoption(argv[optscan_index])) ++optscan_index;
      state.last_nonopt = optscan_index;
    }

    if (optscan_index < argc && std::strcmp(argv[optscan_index], "--") == 0) {
      // "--" is passed over like an option, so the exchange moves it ahead of earlier operands: "x
      // -- y" becomes "-- x y".
      ++optscan_index;
      if (state.first_nonopt != state.last_nonopt && state.last_nonopt != optscan_index)
        exchange(argv);
      else if (state.first_nonopt == state.last_nonopt)
        state.first_nonopt = optscan_index;
      // Everything after "--" joins the non-options, even elements that start with '-'.
      state.last_nonopt = argc;
      optscan_index = argc;
    }

    if (optscan_index >= argc) {
      // Steps back to the first skipped operand, so the caller finds the operands from
      // optscan_index up to argc.
      if (state.first_nonopt != state.last_nonopt) optscan_index = state.first_nonopt;
      return -1;
    }

    // Permuting has already skipped non-options, so only the other two orders get here: one stops
    // the scan, the other returns the element as the argument of code 1.
    if (is_nonoption(argv[optscan_index])) {
      if (state.order == ordering::require_order) return -1;
      optscan_arg = argv[optscan_index++];
      return 1;
    }
    char *element = argv[optscan_index];
    // Two dashes are skipped only when there is a table; without one, the second dash is read as a
    // short option character.
    state.cursor = element + 1 + (table != nullptr && element[1] == '-' ? 1 : 0);
  }

  char *element = argv[optscan_index];
  // With long_only, a single dash also starts a long name, except for a lone letter that is a
  // known short option, such as "-x".
  if (table != nullptr &&
      (element[1] == '-' ||
       (long_only && (element[2] != '\0' || std::strchr(option_string, element[1]) == nullptr)))) {
    bool not_found = false;
    int result = scan_long(argc, argv, option_string, table, row_index, long_only, &not_found);
    if (!not_found) return result;
  }
  return scan_short(argc, argv, option_string, table, row_index);
}

int optscan_next_short(int argc, char **argv, const char *option_string) {
  // The null table turns off long names and the "W;" form.
  return optscan_scan(argc, argv, option_string, nullptr, nullptr, 0);
}

int optscan_next_long(int argc, char **argv, const char *option_string, const optscan_long_option *table,
                      int *row_index) {
  return optscan_scan(argc, argv, option_string, table, row_index, 0);
}

int optscan_next_long_only(int argc, char **argv, const char *option_string, const optscan_long_option *table,
                           int *row_index) {
  return optscan_scan(argc, argv, option_string, table, row_index, 1);
}
