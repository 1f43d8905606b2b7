// Start-up and shut-down steps of the program.
#include "qv/cli/startup.h"

#include <sys/stat.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/host.h"
#include "qv/cli/options.h"
#include "qv/link/linkengine.h"
#include "qv/link/qvemul.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvlex.h"
#include "support/argv.h"
#include "support/checked_alloc.h"
#include "support/filenames.h"
#include "zem/core/errors.h"
#include "zem/core/zemio.h"

// Supplies the steps that run around the link itself: failure handlers, clean-up, sysroot and
// emulation choice, main script reading, the .exe copy and the timing line. The sysroot and
// emulation steps scan the raw arguments themselves, because they run before the option parser.
// The handlers record failure in the settings, while the clean-up routines decide on deletion from
// the global output name, where null means keep the file. The main script step depends on the
// options having been parsed, since a script given there replaces the built-in one.
zem_assert_handler qv_previous_assert_handler = nullptr;
zem_error_handler qv_previous_error_handler = nullptr;

namespace {

// The suffix must be exactly four characters, as ".exe" is: the comparison starts four from the
// end, and shorter names are refused first so that it cannot start before the name.
bool ends_with_ignoring_case(const char *name, size_t length, const char *suffix) {
  return length >= 4 && strcasecmp(name + length - 4, suffix) == 0;
}

// True when the long-only scan would read "-NAME" as one of the table's
// long options (so it is no emulation name, whatever its first letter).
bool names_long_option(const char *name) {
  // Comparing only up to "=" lets "-NAME=VALUE" match by its name. The match is by prefix, so an
  // abbreviation counts as well: "abc=1" is compared over three characters and fits a long name
  // "abcdef".
  size_t length = std::strcspn(name, "=");
  for (const qv_option &option : qv_option_table) {
    const char *long_name = option.long_option.long_name;
    if (long_name && option.dash_style != QV_EXACTLY_TWO &&
        std::strncmp(long_name, name, length) == 0)
      return true;
  }
  return false;
}

bool is_ignored_m_option(const char *argument) {
  static constexpr const char *kIgnored[] = {
      "-mips1",  "-mips2",    "-mips3",    "-mips4",    "-mips5",    "-mips32",
      "-mips32r2", "-mips32r6", "-mips64", "-mips64r2", "-mips64r6", "-m486",
  };
  for (const char *ignored : kIgnored)
    if (std::strcmp(argument, ignored) == 0) return true;
  return names_long_option(argument + 1);
}

}  // namespace

void link_assert_handler(const char *format, const char *version, const char *source_file,
                         int line) {
  // Any failed library assertion fails the link: run_link later sees the cleared flag and exits
  // with 1, unless making the executable is forced. The error handler below does this only when
  // warnings are fatal.
  qv_settings.make_executable = false;
  qv_previous_assert_handler(format, version, source_file, line);
}

void link_error_handler(const char *format, va_list args) {
  if (qv_settings.fatal_warnings) qv_settings.make_executable = false;
  qv_previous_error_handler(format, args);
}

void qv_install_library_handlers() {
  // Call this once. A second call would save our own handlers as the previous ones, and each would
  // then call itself without end.
  qv_previous_assert_handler = zem_install_assert_handler(link_assert_handler);
  qv_previous_error_handler = zem_install_error_handler(link_error_handler);
}

void qv_widen_open_file_cache() {
  // A link reads its inputs in several passes; with each kept open from its
  // first read to the end, none is opened twice. Some descriptors stay free
  // for scripts, the map file and the like.
  constexpr uint64_t kKeptFree = 64;
  const uint64_t limit = host_open_file_limit();
  // A limit of 1024 gives a cache of 960 files. At 74 or below the library's own setting stays,
  // and the cap of 1048576 keeps a huge limit within the range of the cast.
  if (limit > kKeptFree + 10) zem_cache_limit = static_cast<unsigned>(std::min<uint64_t>(limit - kKeptFree, 1u << 20));
}

void link_exit_cleanup() {
  zem_cache_close_every_file();
  plugin_cleanup();
  if (qv_output_file_name != nullptr && qv_delete_output_on_failure)
    path_unlink_regular(qv_output_file_name);
}

void link_fault_cleanup() {
  // Only calls that are safe in a signal handler: no cache, no plugins.
  if (qv_output_file_name != nullptr && qv_delete_output_on_failure)
    path_unlink_regular(qv_output_file_name);
}

// The caller owns the returned path. A candidate that is missing or is not a directory is freed
// here, so the next program directory can be tried.
char *probe_builtin_sysroot(const char *program_dir) {
  char *path = relocate_install_dir(qv_program_name, program_dir, qv_install_sysroot);
  if (path == nullptr) return nullptr;
  struct stat status;
  if (stat(path, &status) == 0 && S_ISDIR(status.st_mode)) return path;
  std::free(path);
  return nullptr;
}

void qv_find_sysroot(int argc, char **argv) {
  const char *sysroot = nullptr;
  // The first match ends the loop, and the value points into the argument vector: "--sysroot=/a"
  // yields "/a". An empty value is still non-null, so it skips the built-in candidates and leaves
  // no canonical form, with length -1.
  for (int i = 1; i < argc && sysroot == nullptr; ++i)
    if (std::strncmp(argv[i], "--sysroot=", 10) == 0) sysroot = argv[i] + 10;
  if (sysroot == nullptr) sysroot = probe_builtin_sysroot(qv_install_bin_dir);
  if (sysroot == nullptr) sysroot = probe_builtin_sysroot(qv_install_target_bin_dir);
  if (sysroot == nullptr) sysroot = qv_install_sysroot;
  qv_sysroot = sysroot;
  std::free(qv_canonical_sysroot);
  qv_canonical_sysroot = *qv_sysroot ? canonical_path(qv_sysroot) : nullptr;
  qv_canonical_sysroot_length =
      qv_canonical_sysroot ? static_cast<int>(std::strlen(qv_canonical_sysroot)) : -1;
}

const char *qv_choose_emulation_name(int argc, char **argv, const char *default_name) {
  const char *name = default_name;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-m") == 0) {
      if (i + 1 == argc) msg_einfo(_("%P%F: missing argument to -m\n"));
      // Stepping past the value keeps it from being scanned as an option itself. The message
      // before it is fatal, so a trailing -m never gets here.
      name = argv[++i];
    } else if (std::strncmp(argv[i], "-m", 2) == 0 && argv[i][2] != '\0' &&
               !is_ignored_m_option(argv[i])) {
      name = argv[i] + 2;
    }
  }
  return name;
}

void qv_read_main_script() {
  if (qv_saved_script_file != nullptr) return;
  if (qv_run_options.default_script) {
    search_open_command_file(qv_run_options.default_script);
    script_input_kind = SCRIPT_INPUT_SCRIPT;
    script_parse();
  }
  // Tested again because opening the default script may have set the saved file; if it did, the
  // built-in script must not be read on top of it.
  if (qv_saved_script_file != nullptr) return;
  int is_file = 0;
  const char *script = emul_builtin_script(&is_file);
  if (script == nullptr) return;  // the emulation supplies no script yet
  // The emulation returns either a file name to open or the script text itself, and is_file tells
  // which. The current text pointer is set just for the second case and cleared after the parse.
  if (is_file) {
    search_open_default_script(script);
  } else {
    scan_push_string(script, _("built in linker script"), 1);
    qv_current_script_text = script;
  }
  script_input_kind = SCRIPT_INPUT_SCRIPT;
  script_parse();
  qv_current_script_text = nullptr;
}

void qv_print_script_in_use() {
  static const char kSeparator[] = "\n==================================================\n";
  if (qv_saved_script_file)
    msg_info(_("using external linker script:"));
  else
    msg_info(_("using internal linker script:"));
  msg_info("%s", kSeparator);
  if (qv_saved_script_file) {
    // Parsing has moved the file position, so printing starts with a rewind, and a second one
    // leaves the file at its start again.
    std::rewind(qv_saved_script_file);
    char buffer[8193];
    size_t n;
    while ((n = std::fread(buffer, 1, 8192, qv_saved_script_file)) > 0) {
      // The buffer has one byte more than the largest read, so the terminator fits even after a
      // full 8192 bytes.
      buffer[n] = '\0';
      msg_info("%s", buffer);
    }
    std::rewind(qv_saved_script_file);
  } else {
    int is_file = 0;
    if (const char *script = emul_builtin_script(&is_file)) msg_info("%s", script);
  }
  msg_info("%s", kSeparator);
}

void qv_force_exe_suffix_copy(const char *output_name) {
  size_t length = std::strlen(output_name);
  if (ends_with_ignoring_case(output_name, length, ".exe") ||
      ends_with_ignoring_case(output_name, length, ".dll"))
    return;
  char *copy_name = concat_strings(output_name, ".exe", nullptr);
  FILE *source = std::fopen(output_name, "rb");
  if (source == nullptr)
    msg_einfo(_("%P%F: unable to open for source of copy `%s'\n"), output_name);
  FILE *copy = std::fopen(copy_name, "wb");
  if (copy == nullptr)
    msg_einfo(_("%P%F: unable to open for destination of copy `%s'\n"), copy_name);
  // A copy that is not written whole must not survive as if it were good.
  bool failed = false;
  char block[4096];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, source)) > 0) {
    if (std::fwrite(block, 1, n, copy) != n) {
      msg_einfo(_("%P: Error writing file `%s'\n"), copy_name);
      failed = true;
      break;
    }
  }
  // A read that returns nothing can mean the end of the file or an error, and only this test tells
  // them apart.
  if (std::ferror(source)) {
    msg_einfo(_("%P: Error reading file `%s'\n"), output_name);
    failed = true;
  }
  std::fclose(source);
  // Closing flushes what is still buffered, so a full disk may show up only here.
  if (std::fclose(copy) != 0) {
    msg_einfo(_("%P: Error closing file `%s'\n"), copy_name);
    failed = true;
  }
  if (failed) {
    path_unlink_regular(copy_name);
    qv_output_file_name = nullptr;  // the output itself was closed whole: keep it
    exitlist_exit(1);
  }
  std::free(copy_name);
}

void qv_print_stats() {
  // Both readings are 64-bit, so a long link cannot make the time wrap.
  int64_t elapsed = static_cast<int64_t>(host_cpu_time_usec()) - qv_start_time;
  std::fflush(stdout);
  // The fraction is padded to six digits: 1000042 microseconds print as 1.000042.
  std::fprintf(stderr, _("%s: total time in link: %ld.%06ld\n"), qv_program_name,
               static_cast<long>(elapsed / 1000000), static_cast<long>(elapsed % 1000000));
  std::fflush(stderr);
}
