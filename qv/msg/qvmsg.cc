// The message formatter and its channels.
#include "qv/msg/qvmsg.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "qv/msg/config.h"
#include "qv/msg/msg_objects.h"
#include "support/checked_alloc.h"
#include "support/filenames.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"

namespace {

// A va_list that helpers can consume from, whatever the host's va_list is.
struct ArgList {
  va_list ap;
};

// The "In function" header last printed by %C or %H, so that consecutive
// messages about one function print it once.
struct PlaceMemory {
  // Compared by address only and not owned, whereas source and function are private copies that
  // forget_place frees.
  zem_file *file = nullptr;
  char *source = nullptr;
  char *function = nullptr;
};
PlaceMemory place_memory;

// May be called when nothing is remembered, since freeing null does nothing; the reset to null
// keeps a second call from freeing twice.
void forget_place() {
  std::free(place_memory.source);
  std::free(place_memory.function);
  place_memory = PlaceMemory{};
}

char *copy_or_null(const char *text) { return text ? checked_strdup(text) : nullptr; }

msg_as_needed_entry *as_needed_head = nullptr;
// Points at the link the next entry goes into: the head while the list is empty, else the last
// entry's next. Appending thus needs no walk and no special case.
msg_as_needed_entry **as_needed_tail = &as_needed_head;

// The hexadecimal digits of an address without leading zeros.
void format_short_hex(char *buffer, uint32_t value) {
  // The buffer must hold 9 bytes: up to eight digits and the terminator. Zero gives "0".
  std::snprintf(buffer, 9, "%" PRIx32, value);
}

void print_place(FILE *stream, char directive, zem_file *file, zem_section_record *section,
                 uint32_t offset) {
  bool keep_memory = false;
  bool complete = false;
  if (file == nullptr) {
    msg_print_file(stream, nullptr);
    std::fputc(':', stream);
  } else {
    msg_source_position where;
    if (!msg_find_source_position(file, section, offset, &where)) {
      msg_print_file(stream, file);
      std::fputc(':', stream);
    } else {
      bool wants_header = directive == 'C' || directive == 'H';
      if (where.function && wants_header) {
        // An unknown source now matches whatever source is remembered, but a remembered place
        // without a source never matches, so its header is printed again.
        bool same = place_memory.file && place_memory.source && place_memory.function &&
                    place_memory.file == file &&
                    (where.source == nullptr ||
                     fname_compare(where.source, place_memory.source) == 0) &&
                    std::strcmp(where.function, place_memory.function) == 0;
        if (!same) {
          msg_fprintf(stream, _("%B: In function `%T':\n"), file, where.function);
          forget_place();
          place_memory.file = file;
          // Copied so that later comparisons do not depend on how long the lookup's strings last.
          place_memory.source = copy_or_null(where.source);
          place_memory.function = copy_or_null(where.function);
        }
        keep_memory = true;
      } else {
        msg_print_file(stream, file);
        std::fputc(':', stream);
      }
      if (where.source) std::fprintf(stream, "%s:", where.source);
      if (directive == 'G' && where.function) {
        msg_fprintf(stream, "%T", where.function);
        complete = true;
      } else if (where.source && where.line != 0) {
        std::fprintf(stream, directive == 'H' ? "%u:" : "%u", where.line);
        complete = directive != 'H';
      }
    }
  }
  if (!complete) msg_fprintf(stream, "(%A+0x%v)", section, offset);
  // A place printed without a header breaks the run, so the next %C or %H names its function again
  // even if it is the same one.
  if (!keep_memory) forget_place();
}

[[noreturn]] void fatal_exit() { exitlist_exit(1); }

}  // namespace

// Copies plain text through and expands each directive, taking arguments strictly in the order the
// directives appear; their types must match what each case reads. It works on its own copy of the
// argument list. Printers called from here may format again through msg_fprintf, which passes
// is_warning as false.
void msg_vformat(FILE *stream, const char *format, va_list args, bool is_warning) {
  ArgList list;
  va_copy(list.ap, args);
  bool fatal = false;
  const char *p = format;
  while (*p) {
    const char *run = p;
    while (*p && *p != '%') ++p;
    if (p != run) std::fwrite(run, 1, static_cast<size_t>(p - run), stream);
    if (*p == '\0') break;
    ++p;  // the '%'
    char directive = *p;
    // A lone '%' at the end of the format is printed as it stands.
    if (directive == '\0') {
      std::fputc('%', stream);
      break;
    }
    ++p;
    switch (directive) {
      case '%':
        std::fputc('%', stream);
        break;
      case 'A':
        msg_print_section(stream, va_arg(list.ap, zem_section_record *));
        break;
      case 'B':
        msg_print_file(stream, va_arg(list.ap, zem_file *));
        break;
      case 'C':
      case 'D':
      case 'G':
      case 'H': {
        // One directive takes three arguments, read in separate statements because the evaluation
        // order of function arguments is not fixed.
        zem_file *file = va_arg(list.ap, zem_file *);
        zem_section_record *section = va_arg(list.ap, zem_section_record *);
        uint32_t offset = va_arg(list.ap, uint32_t);
        print_place(stream, directive, file, section, offset);
        break;
      }
      case 'E':
        std::fputs(zem_error_text(zem_current_error()), stream);
        break;
      case 'F':
        // Takes no argument and only notes the request, so the rest of the message is still
        // printed wherever %F stands in the format.
        fatal = true;
        break;
      case 'I':
        msg_print_input_node(stream, va_arg(list.ap, lang_input_node *));
        break;
      case 'P':
        std::fputs(qv_program_name, stream);
        break;
      case 'R':
        msg_print_reloc(stream, va_arg(list.ap, zem_reloc_record *));
        break;
      case 'S':
        msg_print_script_position(stream, va_arg(list.ap, exp_node *));
        break;
      case 'T':
        msg_print_symbol(stream, va_arg(list.ap, const char *));
        break;
      case 'V':
        std::fprintf(stream, "%08" PRIx32, va_arg(list.ap, uint32_t));
        break;
      case 'v': {
        char digits[9];
        format_short_hex(digits, va_arg(list.ap, uint32_t));
        std::fputs(digits, stream);
        break;
      }
      case 'W': {
        char digits[9];
        format_short_hex(digits, va_arg(list.ap, uint32_t));
        // Right-aligns the number in ten columns: 0x1c has two digits, so six spaces come before
        // "0x1c".
        std::fprintf(stream, "%*s0x%s", static_cast<int>(8 - std::strlen(digits)), "", digits);
        break;
      }
      case 'X':
        // Takes no argument and does not stop the program; it only marks the link as failed.
        qv_settings.make_executable = false;
        break;
      case 'd':
        std::fprintf(stream, "%d", va_arg(list.ap, int));
        break;
      case 'u':
        std::fprintf(stream, "%u", va_arg(list.ap, unsigned));
        break;
      case 's': {
        const char *text = va_arg(list.ap, const char *);
        std::fputs(text ? text : "(null)", stream);
        break;
      }
      case 'p':
        std::fprintf(stream, "%p", va_arg(list.ap, void *));
        break;
      case 'l':
        // p is already past the 'l', so the type letter is consumed only when it is known;
        // otherwise it stays and is printed as ordinary text.
        if (*p == 'd') {
          std::fprintf(stream, "%ld", va_arg(list.ap, long));
          ++p;
        } else if (*p == 'u') {
          std::fprintf(stream, "%lu", va_arg(list.ap, unsigned long));
          ++p;
        } else {
          std::fputs("%l", stream);
        }
        break;
      default:
        // An unknown directive is echoed without taking an argument, so the directives after it
        // still read the ones meant for them.
        std::fputc('%', stream);
        std::fputc(directive, stream);
        break;
    }
  }
  va_end(list.ap);
  // With fatal warnings on, any message sent through msg_veinfo marks the link as failed, even
  // without %X.
  if (is_warning && qv_settings.fatal_warnings) qv_settings.make_executable = false;
  if (fatal) {
    std::fflush(stream);
    fatal_exit();
  }
}

void msg_fprintf(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  msg_vformat(stream, format, args, false);
  va_end(args);
}

void msg_vinfo(const char *format, va_list args) { msg_vformat(stdout, format, args, false); }

void msg_info(const char *format, ...) {
  va_list args;
  va_start(args, format);
  msg_vinfo(format, args);
  va_end(args);
}

void msg_veinfo(const char *format, va_list args) {
  // Pending standard output goes first, so that the two streams keep their order when they share a
  // terminal or file.
  std::fflush(stdout);
  msg_vformat(stderr, format, args, true);
  std::fflush(stderr);
}

void msg_einfo(const char *format, ...) {
  va_list args;
  va_start(args, format);
  msg_veinfo(format, args);
  va_end(args);
}

void msg_vminfo(const char *format, va_list args) {
  if (qv_settings.map_file == nullptr) return;
  // The format must be exactly "%!". Nothing is printed then: the three arguments are queued for
  // msg_as_needed_list. Only the pointers are stored, so what they point to must outlive the list.
  // Without a map file the entry is dropped as well.
  if (std::strcmp(format, "%!") == 0) {
    auto *entry = static_cast<msg_as_needed_entry *>(checked_malloc(sizeof(msg_as_needed_entry)));
    entry->next = nullptr;
    entry->soname = va_arg(args, const char *);
    entry->referencing_file = va_arg(args, zem_file *);
    entry->symbol = va_arg(args, const char *);
    *as_needed_tail = entry;
    as_needed_tail = &entry->next;
  } else {
    msg_vformat(qv_settings.map_file, format, args, false);
  }
}

void msg_minfo(const char *format, ...) {
  va_list args;
  va_start(args, format);
  msg_vminfo(format, args);
  va_end(args);
}

// The caller must have a map file open, as there is no test for it here or in msg_map_newline.
void msg_map_space() { std::fputc(' ', qv_settings.map_file); }

void msg_map_newline() { std::fputc('\n', qv_settings.map_file); }

msg_as_needed_entry *msg_as_needed_list() { return as_needed_head; }

void msg_reset() {
  while (as_needed_head != nullptr) {
    // Read before the entry is freed. Only the entries belong to the list, not the names and file
    // they point to.
    msg_as_needed_entry *next = as_needed_head->next;
    std::free(as_needed_head);
    as_needed_head = next;
  }
  // The tail may still point into a freed entry, so it must return to the head before anything is
  // appended. Pointers obtained earlier from msg_as_needed_list are no longer valid.
  as_needed_tail = &as_needed_head;
  forget_place();
}

void msg_internal_error(const char *source_file, int line) {
  msg_einfo("%F%P: internal error %s %d\n", source_file, line);
  std::abort();  // not reached: %F has ended the program
}

void msg_abort(const char *source_file, int line, const char *function) {
  if (function)
    msg_einfo(_("%P: internal error: aborting at %s:%d in %s\n"), source_file, line, function);
  else
    msg_einfo(_("%P: internal error: aborting at %s:%d\n"), source_file, line);
  // The first message has no %F so that it returns and this second one can follow; the %F here
  // then ends the program with status 1.
  msg_einfo(_("%P%F: please report this bug\n"));
  std::abort();  // not reached
}
