// Version and help output.
#include "qv/cli/help.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv/cli/options.h"
#include "qv/link/qvemul.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "support/checked_alloc.h"
#include "zem/core/target.h"

namespace {

// Prints the linker's version line and its help listing. The listing walks qv_option_table, where
// a row with help text opens an entry and the following rows without help text are its synonyms.
// print_option_entries finds such a group, print_forms writes its spellings and returns the column
// reached, and the help text is then padded out to a shared column. The targets, the emulations
// and the emulation options follow the table. Printing the version returns to the caller, while
// printing the help ends the program.
constexpr const char *kVersion = "(VOK Orvakit) 1.0";
constexpr int kHelpColumn = 30;

// The help of the options that every ELF emulation understands.
constexpr const char *kElfOptionHelp[] = {
    N_("  --qv-generated-unwind-info  Generate exception handling info for PLT\n"
       "  --no-qv-generated-unwind-info\n"
       "                              Don't generate exception handling info for PLT\n"),
    N_("  --build-id[=STYLE]          Generate build ID note\n"),
    N_("  --compress-debug-sections=[none|zlib|zlib-vok|zlib-gabi]\n"
       "                              Compress DWARF debug sections using zlib\n"),
    N_("                               Default: none\n"),
    N_("  -z common-page-size=SIZE    Set common page size to SIZE\n"),
    N_("  -z max-page-size=SIZE       Set maximum page size to SIZE\n"),
    N_("  -z defs                     Report unresolved symbols in object files.\n"),
    N_("  -z muldefs                  Allow multiple definitions\n"),
    N_("  -z execstack                Mark executable as requiring executable stack\n"),
    N_("  -z noexecstack              Mark executable as not requiring executable stack\n"),
    N_("  --audit=AUDITLIB            Specify a library to use for auditing\n"),
    N_("  -Bgroup                     Selects group name lookup rules for DSO\n"),
    N_("  --disable-new-dtags         Disable new dynamic tags\n"),
    N_("  --enable-new-dtags          Enable new dynamic tags\n"),
    N_("  --eh-frame-hdr              Create .eh_frame_hdr section\n"),
    N_("  --no-eh-frame-hdr           Do not create .eh_frame_hdr section\n"),
    N_("  --exclude-libs=LIBS         Make all symbols in LIBS hidden\n"),
    N_("  --hash-style=STYLE          Set hash style to sysv, vok or both\n"),
    N_("  -P AUDITLIB, --depaudit=AUDITLIB\n"
       "\t\t\t      Specify a library to use for auditing dependencies\n"),
    N_("  -z combreloc                Merge dynamic relocs into one section and sort\n"),
    N_("  -z nocombreloc              Don't merge dynamic relocs into one section\n"),
    N_("  -z global                   Make symbols in DSO available for subsequently\n"
       "\t\t\t       loaded objects\n"),
    N_("  -z initfirst                Mark DSO to be initialized first at runtime\n"),
    N_("  -z interpose                Mark object to interpose all DSOs but executable\n"),
    N_("  -z lazy                     Mark object lazy runtime binding (default)\n"),
    N_("  -z loadfltr                 Mark object requiring immediate process\n"),
    N_("  -z nocopyreloc              Don't create copy relocs\n"),
    N_("  -z nodefaultlib             Mark object not to use default search paths\n"),
    N_("  -z nodelete                 Mark DSO non-deletable at runtime\n"),
    N_("  -z nodlopen                 Mark DSO not available to dlopen\n"),
    N_("  -z nodump                   Mark DSO not available to dldump\n"),
    N_("  -z now                      Mark object non-lazy runtime binding\n"),
    N_("  -z origin                   Mark object requiring immediate $ORIGIN\n"
       "\t\t\t\tprocessing at runtime\n"),
    N_("  -z relro                    Create RELRO program header\n"),
    N_("  -z norelro                  Don't create RELRO program header (default)\n"),
    N_("  -z common                   Generate common symbols with STT_COMMON type\n"),
    N_("  -z nocommon                 Generate common symbols with STT_OBJECT type\n"),
    N_("  -z stacksize=SIZE           Set size of stack segment\n"),
    N_("  -z text                     Treat DT_TEXTREL in shared object as error\n"),
    N_("  -z notext                   Don't treat DT_TEXTREL in shared object as error\n"),
    N_("  -z textoff                  Don't treat DT_TEXTREL in shared object as error\n"),
};

// Prints the forms of one help entry: the row at `first` and the synonym
// rows after it; returns the column reached.
int print_forms(int first, int end) {
  // Starts at 2 because the caller has already printed two spaces. Each piece printed below must
  // add its length here, or the help text loses its alignment. For letter o, argument FILE and the
  // two-dash name output, the text is "-o FILE, --output FILE" and the column runs 2, 9, 24.
  int column = 2;
  bool any = false;
  for (int i = first; i < end; ++i) {
    const qv_option &option = qv_option_table[i];
    // The short spellings get a pass of their own, so they come before the long names whatever the
    // order of the rows. A hidden synonym is left out without affecting the other forms.
    if (option.short_letter == 0 || option.dash_style == QV_HIDDEN) continue;
    std::printf("%s-%c", any ? ", " : "", option.short_letter);
    column += (any ? 2 : 0) + 2;
    any = true;
    if (option.arg_name) {
      const char *name = _(option.arg_name);
      // An optional argument is printed directly against the letter, without the space that a
      // required one gets.
      if (option.long_option.arg_kind != OPTSCAN_OPTIONAL_ARG) {
        std::putchar(' ');
        ++column;
      }
      std::fputs(name, stdout);
      // strlen counts bytes, so a translated argument name with multi-byte characters counts for
      // more columns than it shows.
      column += static_cast<int>(std::strlen(name));
    }
  }
  for (int i = first; i < end; ++i) {
    const qv_option &option = qv_option_table[i];
    if (option.long_option.long_name == nullptr || option.dash_style == QV_HIDDEN) continue;
    bool two_dashes = option.dash_style == QV_TWO_DASHES || option.dash_style == QV_EXACTLY_TWO;
    std::printf("%s-%s%s", any ? ", " : "", two_dashes ? "-" : "", option.long_option.long_name);
    column += (any ? 2 : 0) + 1 + (two_dashes ? 1 : 0) +
              static_cast<int>(std::strlen(option.long_option.long_name));
    any = true;
    if (option.arg_name) {
      const char *name = _(option.arg_name);
      std::printf(" %s", name);
      column += 1 + static_cast<int>(std::strlen(name));
    }
  }
  return column;
}

// Steps through the table one group at a time. The visibility of a group is decided by its first
// row: if that row is hidden, or has no help text, its synonyms are skipped with it.
void print_option_entries() {
  int i = 0;
  while (i < QV_OPTION_COUNT) {
    int end = i + 1;
    while (end < QV_OPTION_COUNT && qv_option_table[end].help_text == nullptr) ++end;
    const qv_option &option = qv_option_table[i];
    if (option.help_text != nullptr && option.dash_style != QV_HIDDEN) {
      std::fputs("  ", stdout);
      int column = print_forms(i, end);
      // At column 30 or beyond there is no room for a gap, so the help text moves to a new line
      // with the full 30 spaces. Column 29 still fits, with one space. The reset also keeps the
      // width passed to printf above zero; a negative width would mean left-justified padding.
      if (column >= kHelpColumn) {
        std::putchar('\n');
        column = 0;
      }
      std::printf("%*s%s\n", kHelpColumn - column, "", _(option.help_text));
    }
    i = end;
  }
}

}  // namespace

// Only bit 0 of the mode is looked at. The emulation list is walked up to its null pointer.
void qv_print_version(int mode) {
  std::printf(_("VOK qv %s\n"), kVersion);
  if (mode & 1) {
    std::fputs(_("  Supported emulations:\n"), stdout);
    for (const qv_emulation *const *e = emul_list; *e; ++e) std::printf("   %s\n", (*e)->name);
  }
}

void qv_print_help() {
  std::printf(_("Usage: %s [options] file...\n"), qv_program_name);
  std::fputs(_("Options:\n"), stdout);
  print_option_entries();
  // This row is not in the option table, so its padding is fixed by hand: 7 characters of "
  // @FILE" plus 23 spaces reach kHelpColumn, 30. A change of that constant needs a change here
  // too.
  std::printf("  @FILE%23s%s", "", _("Read options from FILE\n"));

  std::printf(_("%s: supported targets:"), qv_program_name);
  // The array belongs to the caller and is freed here, but the names in it are not. A null result
  // just leaves the list empty, and the line is still ended below.
  if (const char **names = zem_list_target_names()) {
    for (const char **name = names; *name; ++name) std::printf(" %s", *name);
    std::free(names);
  }
  std::putchar('\n');

  std::printf(_("%s: supported emulations: "), qv_program_name);
  emul_list_emulations(stdout);
  std::putchar('\n');

  std::printf(_("%s: emulation specific options:\n"), qv_program_name);
  std::fputs(_("ELF emulations:\n"), stdout);
  // The table only marks its texts with N_, so the translation is looked up here, at print time.
  // The entries carry their own newlines.
  for (const char *text : kElfOptionHelp) std::fputs(_(text), stdout);
  emul_list_options(stdout);
  std::putchar('\n');
  // The listing is flushed first, so that it is out whatever exitlist_exit does before the process
  // ends.
  std::fflush(stdout);
  exitlist_exit(0);
}
