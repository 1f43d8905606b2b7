// The linker's message formatter: printf-like formats whose directives name
// the linker's own objects (files, sections, places in code, symbols,
// relocations, script positions), and the channels that messages go to.
//
// Directives: %% %A %B %C %D %E %F %G %H %I %P %R %S %T %V %v %W %X and the
// standard %d %u %s %p %ld %lu. %F ends the program with status 1 once the
// message is printed; %X makes the link fail at its end.
#pragma once

#include <cstdarg>
#include <cstdio>

#include <libintl.h>

struct zem_file;

// Looks a text up in the linker's message catalog (domain "qv").
#define _(text) gettext(text)
// Marks a text for the catalog without looking it up.
#define N_(text) (text)

void msg_vformat(FILE *stream, const char *format, va_list args, bool is_warning);
void msg_fprintf(FILE *stream, const char *format, ...);
// Information, to standard output.
void msg_info(const char *format, ...);
void msg_vinfo(const char *format, va_list args);
// Warnings and errors, to standard error.
void msg_einfo(const char *format, ...);
void msg_veinfo(const char *format, va_list args);
// Map text, to the map file when one is open. "%!" queues an as-needed
// library (name, referencing file, symbol) for the link map instead.
void msg_minfo(const char *format, ...);
void msg_vminfo(const char *format, va_list args);
void msg_map_space();
void msg_map_newline();

[[noreturn]] void msg_internal_error(const char *source_file, int line);
[[noreturn]] void msg_abort(const char *source_file, int line, const char *function);

// One shared object that was included because a symbol needed it.
struct msg_as_needed_entry {
  msg_as_needed_entry *next;
  const char *soname;
  zem_file *referencing_file;
  const char *symbol;
};
// The deferred as-needed list, oldest first.
msg_as_needed_entry *msg_as_needed_list();
// Empties the as-needed list and forgets the remembered "In function"
// header, as at the start of a link.
void msg_reset();
