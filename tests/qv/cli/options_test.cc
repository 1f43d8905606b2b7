// The options' effects on the configuration records, checked through the
// records' dump: each case lists exactly the fields that must differ from a
// parse of an empty command line, so a wrong field, a wrong default or a
// wrong end-of-parse adjustment all show up as a difference.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qv/cli/config_defaults.h"
#include "qv/cli/options.h"
#include "qv/link/qvemul.h"
#include "qv/link/qvfile.h"
#include "qv/msg/config.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvversion.h"
#include "testkit.h"

namespace {

using Lines = std::set<std::string>;

Lines split_lines(const std::string &text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// Start-up state as qv_main leaves it before parsing, with the switch that
// an emulation supporting shared objects sets.
void reset_for_parse() {
  // The parser works on global records, so what one command line set would still be there for the
  // next. The defaults are laid down first and the fields changed by hand after them, so that the
  // hand-set values are what the parser finds.
  qv_set_config_defaults();
  qv_settings.has_shared = true;
  qv_demangling = true;
  lang_reset_builders();
  lang_output_file_name = "a.out";
  lang_output_file_name_set = false;
  lang_init_statements();
  lang_version_reset();
  lang_input_flags = lang_input_flag_set{};
  exp_segment_starts = nullptr;
  emul_select("elf32ppc");
  // The option scanner keeps its place in this global; zero sends it to the start of the new
  // argument vector instead of the place where the last parse stopped.
  optscan_index = 0;
}

// The argument strings must stay alive: the parser keeps pointers to them.
void parse(const std::vector<std::string> &args) {
  // Static, so the strings last until the program ends. The outer vector may move its elements as
  // it grows, but a moved vector keeps its heap buffer, so pointers already handed to the parser
  // stay valid.
  static std::vector<std::vector<char>> storage;
  std::vector<char *> argv;
  storage.emplace_back(std::begin("qv"), std::end("qv"));
  argv.push_back(storage.back().data());
  for (const std::string &arg : args) {
    storage.emplace_back(arg.begin(), arg.end());
    // The terminator goes in before data() is taken, as push_back may reallocate the buffer.
    storage.back().push_back('\0');
    argv.push_back(storage.back().data());
  }
  // The vector ends with a null pointer like main's argv, and the count leaves it out: for -r
  // alone the vector holds qv, -r and null, and the count is 2.
  argv.push_back(nullptr);
  qv_parse_options(static_cast<int>(argv.size() - 1), argv.data());
}

// Version options print; that output is not what these tests look at.
Lines parsed(const std::vector<std::string> &args) {
  reset_for_parse();
  testing::internal::CaptureStdout();
  parse(args);
  // Fetching the text also ends the capture, which has to happen before another can begin. The
  // text itself is dropped.
  testing::internal::GetCapturedStdout();
  return split_lines(qv_dump_config());
}

// The fields that differ from the parse of no options.
Lines changes(const std::vector<std::string> &args) {
  // Both parses start from the same reset, so adjustments that happen even without options are in
  // the baseline too and cancel out. A changed field appears once, with its new value: -n turns
  // settings.demand_paged=1 into settings.demand_paged=0, and only the second is reported.
  Lines baseline = parsed({});
  Lines after = parsed(args);
  Lines changed;
  for (const std::string &line : after)
    if (!baseline.count(line)) changed.insert(line);
  return changed;
}

struct EffectCase {
  std::vector<std::string> args;
  Lines expected;
};

std::string describe(const std::vector<std::string> &args) {
  std::string text;
  for (const std::string &arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

void check_cases(const std::vector<EffectCase> &cases) {
  for (const EffectCase &c : cases) EXPECT_EQ(changes(c.args), c.expected) << describe(c.args);
}

const Lines kRelocatable = {"link.output_kind=2", "settings.build_constructors=0",
                            "settings.demand_paged=0", "settings.text_read_only=0",
                            "run.check_section_addresses=0"};

// Takes the base by value, so a shared constant is not altered. Adding a line does not replace
// another value of the same field: to go from run.check_section_addresses=0 to 1, the old line
// must be taken out with `without` first.
Lines with(Lines base, const Lines &more) {
  base.insert(more.begin(), more.end());
  return base;
}

Lines without(Lines base, const std::string &line) {
  base.erase(line);
  return base;
}

// Looks at the records twice: before any parse, where the plain defaults stand, and after an empty
// one, where the policy for unresolved symbols in objects has gone from 0 to 3. The second state
// is the baseline of `changes`, which is why a case that ends in 3 lists nothing for that field.
TEST(OptionDefaults, EmptyCommandLineSetsDefaultsAndErrorPolicies) {
  reset_for_parse();
  Lines before = split_lines(qv_dump_config());
  for (const char *line :
       {"settings.demand_paged=1", "settings.make_executable=1", "settings.build_constructors=1",
        "settings.text_read_only=1", "settings.rpath_separator=:",
        "settings.split_by_reloc=4294967295", "settings.split_by_file=4294967295",
        "settings.hash_table_size=0", "run.warn_mismatch=1", "run.warn_search_mismatch=1",
        "run.check_section_addresses=-1", "link.relax_mode=-1", "link.undecided_1=-1",
        "link.undecided_3=-1", "link.allow_undefined_version=1", "link.keep_memory=1",
        "link.combreloc=1", "link.strip_discarded=1", "link.emit_sysv_hash=1",
        "link.init_function=_init", "link.fini_function=_fini", "link.relax_pass_count=1",
        "link.spare_dynamic_tags=5", "link.path_separator=:", "link.callbacks=set",
        "link.unresolved_in_objects=0", "qv.qv_output_file_name=a.out",
        "qv.qv_small_data_size=8", "qv.qv_overflow_report_limit=10"})
    EXPECT_TRUE(before.count(line)) << line;
  // With no input files yet, the tail points at the head pointer itself, so the first append needs
  // no special case.
  EXPECT_EQ(qv_link_params.input_files_tail, &qv_link_params.input_files);

  Lines after = parsed({});
  EXPECT_TRUE(after.count("link.unresolved_in_objects=3"));
  EXPECT_TRUE(after.count("link.unresolved_in_shared_libs=3"));
}

TEST(OptionEffects, InputFlagsAndSearch) {
  // The flags are a running state, and the dump shows what is left of it at the end. So a pair of
  // opposites lists nothing, the last of the -a keywords counts, and --pop-state brings back what
  // stood at its --push-state: --whole-archive survives a --no-whole-archive given in between.
  check_cases({
      {{"-Bdynamic"}, {"flags.dynamic=1"}},
      {{"-dy"}, {"flags.dynamic=1"}},
      {{"-call_shared"}, {"flags.dynamic=1"}},
      {{"-Bdynamic", "-static"}, {}},
      {{"-Bdynamic", "-dn"}, {}},
      {{"-Bdynamic", "-non_shared"}, {}},
      {{"-a", "shared"}, {"flags.dynamic=1"}},
      {{"-a", "default"}, {"flags.dynamic=1"}},
      {{"-a", "shared", "-a", "archive"}, {}},
      {{"--whole-archive"}, {"flags.whole_archive=1"}},
      {{"--whole-archive", "--no-whole-archive"}, {}},
      {{"--as-needed"}, {"flags.as_needed=1"}},
      {{"--as-needed", "--no-as-needed"}, {}},
      {{"--copy-dt-needed-entries"}, {"flags.needed_for_dynamic=1"}},
      {{"--add-needed"}, {"flags.needed_for_dynamic=1"}},
      {{"--add-needed", "--no-copy-dt-needed-entries"}, {}},
      {{"--add-needed", "--no-add-needed"}, {}},
      {{"--push-state", "--whole-archive", "--as-needed", "--pop-state"}, {}},
      {{"--whole-archive", "--push-state", "--no-whole-archive", "--pop-state"},
       {"flags.whole_archive=1"}},
      {{"-nostdlib"}, {"settings.only_command_line_lib_dirs=1"}},
      {{"--accept-unknown-input-arch"}, {"run.accept_unknown_input_arch=1"}},
      {{"--accept-unknown-input-arch", "--no-accept-unknown-input-arch"}, {}},
      {{"--no-warn-mismatch"}, {"run.warn_mismatch=0"}},
      {{"--no-warn-search-mismatch"}, {"run.warn_search_mismatch=0"}},
      {{"a.o"}, {"qv.qv_has_input_file=1"}},
      {{"-lc"}, {"qv.qv_has_input_file=1"}},
      {{"-l", "c"}, {"qv.qv_has_input_file=1"}},
      {{"--start-group", "a.o"}, {"qv.qv_has_input_file=1"}},
      {{"-(", "a.o", "-)"}, {"qv.qv_has_input_file=1"}},
  });
}

TEST(OptionEffects, OutputKindAndLayout) {
  // A shared library tolerates unresolved symbols unless told otherwise, hence the two values of
  // 1. With --no-undefined the policy for objects is 3, the baseline value, so that case lists the
  // one for shared libraries alone.
  const Lines shared = {"link.output_kind=3", "link.unresolved_in_objects=1",
                        "link.unresolved_in_shared_libs=1"};
  // Spelling and number forms decide several cases. -G alone means -shared, but with a number it
  // sets the small-data size. Numbers follow C prefixes: 0x20 is 32 and 012 is 10. One dash makes
  // -omagic an -o with the file name magic, while --omagic is -N. Orphan-handling keywords ignore
  // case. -O stores 1 for 2 and for 1x, and a later -O 0 clears it.
  check_cases({
      {{"-r"}, kRelocatable},
      {{"--relocatable"}, kRelocatable},
      {{"-i"}, kRelocatable},
      {{"-Ur"}, without(kRelocatable, "settings.build_constructors=0")},
      {{"--task-link", "sym"},
       with(without(kRelocatable, "settings.build_constructors=0"), {"link.task_link=1"})},
      {{"-r", "--check-sections"},
       with(without(kRelocatable, "run.check_section_addresses=0"),
            {"run.check_section_addresses=1"})},
      {{"-shared"}, shared},
      {{"-Bshareable"}, shared},
      {{"-G"}, shared},
      {{"-G", "16"}, {"qv.qv_small_data_size=16"}},
      {{"-G", "0x20"}, {"qv.qv_small_data_size=32"}},
      {{"--gpsize=012"}, {"qv.qv_small_data_size=10"}},
      {{"-shared", "--no-undefined"}, {"link.output_kind=3", "link.unresolved_in_shared_libs=1"}},
      {{"-pie"}, {"link.output_kind=1"}},
      {{"--pic-executable"}, {"link.output_kind=1"}},
      {{"-N"}, {"settings.text_read_only=0", "settings.demand_paged=0"}},
      {{"--omagic"}, {"settings.text_read_only=0", "settings.demand_paged=0"}},
      {{"-N", "--no-omagic"}, {}},
      {{"-n"}, {"settings.demand_paged=0"}},
      {{"--nmagic"}, {"settings.demand_paged=0"}},
      {{"-Bdynamic", "-N"}, {"settings.text_read_only=0", "settings.demand_paged=0"}},
      {{"-Bdynamic", "-r"}, kRelocatable},
      {{"-omagic"}, {"lang.output_file_name=magic"}},
      {{"-o", "out"}, {"lang.output_file_name=out"}},
      {{"--output=out"}, {"lang.output_file_name=out"}},
      {{"-dT", "s.ld"}, {"run.default_script=s.ld"}},
      {{"--default-script=s.ld"}, {"run.default_script=s.ld"}},
      {{"--unique"}, {"settings.unique_orphan_sections=1"}},
      {{"--unique=.text"}, {}},
      {{"--orphan-handling=discard"}, {"settings.orphan_handling=1"}},
      {{"--orphan-handling=WARN"}, {"settings.orphan_handling=2"}},
      {{"--orphan-handling", "Error"}, {"settings.orphan_handling=3"}},
      {{"--orphan-handling=warn", "--orphan-handling=place"}, {}},
      {{"--sort-common"}, {"settings.sort_common=2"}},
      {{"--sort_common"}, {"settings.sort_common=2"}},
      {{"--sort-common=descending"}, {"settings.sort_common=2"}},
      {{"--sort-common=ascending"}, {"settings.sort_common=1"}},
      {{"--sort-section=name"}, {"run.sort_section=1"}},
      {{"--sort-section", "alignment"}, {"run.sort_section=2"}},
      {{"--gc-sections"}, {"link.gc_sections=1"}},
      {{"--gc-sections", "--no-gc-sections"}, {}},
      {{"--print-gc-sections"}, {"link.print_gc_sections=1"}},
      {{"--print-gc-sections", "--no-print-gc-sections"}, {}},
      {{"--gc-keep-exported"}, {"link.gc_keep_exported=1"}},
      {{"--check-sections"}, {"run.check_section_addresses=1"}},
      {{"--no-check-sections"}, {"run.check_section_addresses=0"}},
      {{"--relax"}, {"link.relax_mode=0"}},
      {{"--no-relax"}, {"link.relax_mode=2"}},
      {{"-q"}, {"link.emit_relocs=1"}},
      {{"--emit-relocs"}, {"link.emit_relocs=1"}},
      {{"--traditional-format"}, {"link.traditional_format=1"}},
      {{"--split-by-reloc"}, {"settings.split_by_reloc=32768"}},
      {{"--split-by-reloc=0x10"}, {"settings.split_by_reloc=16"}},
      {{"--split-by-file"}, {"settings.split_by_file=1"}},
      {{"--split-by-file=0x100"}, {"settings.split_by_file=256"}},
      {{"-d"}, {"run.force_common_definition=1"}},
      {{"-dc"}, {"run.force_common_definition=1"}},
      {{"-dp"}, {"run.force_common_definition=1"}},
      {{"--no-define-common"}, {"run.inhibit_common_definition=1"}},
      {{"-O", "2"}, {"link.optimize=1"}},
      {{"-O1x"}, {"link.optimize=1"}},
      {{"-O", "2", "-O", "0"}, {}},
      {{"--hash-size=31"}, {"settings.hash_table_size=31"}},
      {{"--reduce-memory-overheads"},
       {"link.reduce_memory_overheads=1", "settings.hash_table_size=1021"}},
      {{"--hash-size=5", "--reduce-memory-overheads"},
       {"link.reduce_memory_overheads=1", "settings.hash_table_size=5"}},
      {{"--no-keep-memory"}, {"link.keep_memory=0"}},
      {{"--embedded-relocs"}, {"run.embedded_relocs=1"}},
      {{"-EB"}, {"run.endian=1"}},
      {{"-EL"}, {"run.endian=2"}},
  });
}

// A later choice mostly replaces an earlier one, with exceptions. -h with an empty name leaves the
// earlier liba.so. -rpath drops a directory already there, comparing whole elements: after /a/b,
// /a is still added, while -rpath-link keeps repeats. With -r, -s is reduced to strip=1 and gives
// discard=3 unless -X has asked for 2.
TEST(OptionEffects, SymbolsAndDynamicLinking) {
  // -Bsymbolic and the dynamic-list options replace each other, so a case with both shows only the
  // later. run.symbolic records the request even without -shared, while link.symbolic needs it.
  // Once --dynamic-list-data has set run.dynamic_list to 1, --dynamic-list-cpp-new adds its list
  // but leaves the 1. For unresolved symbols, ignoring gives 1, warning 2 and the error policy 3:
  // --warn-unresolved-symbols with --allow-shlib-undefined ends as 2 for objects and 1 for shared
  // libraries.
  check_cases({
      {{"-s"}, {"link.strip=3"}},
      {{"--strip-all"}, {"link.strip=3"}},
      {{"-S"}, {"link.strip=1"}},
      {{"-r", "-s"}, with(kRelocatable, {"link.strip=1", "link.discard=3"})},
      {{"-r", "-s", "-X"}, with(kRelocatable, {"link.strip=1", "link.discard=2"})},
      {{"-x"}, {"link.discard=3"}},
      {{"-X"}, {"link.discard=2"}},
      {{"--discard-none"}, {"link.discard=1"}},
      {{"--no-strip-discarded"}, {"link.strip_discarded=0"}},
      {{"--no-strip-discarded", "--strip-discarded"}, {}},
      {{"-E"}, {"link.export_dynamic=1"}},
      {{"--export-dynamic"}, {"link.export_dynamic=1"}},
      {{"-E", "--no-export-dynamic"}, {}},
      {{"-I", "/lib/ld.so.1"}, {"run.interpreter=/lib/ld.so.1"}},
      {{"--dynamic-linker=/lib/ld.so.1"}, {"run.interpreter=/lib/ld.so.1"}},
      {{"--no-dynamic-linker"}, {"link.no_interpreter=1"}},
      {{"--no-dynamic-linker", "-I", "x"}, {"run.interpreter=x"}},
      {{"-h", "libx.so.1"}, {"run.soname=libx.so.1"}},
      {{"-soname=libx.so.1"}, {"run.soname=libx.so.1"}},
      {{"-soname", ""}, {}},
      {{"-h", "liba.so", "-h", ""}, {"run.soname=liba.so"}},
      {{"-rpath", "/a", "-rpath", "/b", "-rpath", "/a"}, {"run.rpath=/a:/b"}},
      {{"-rpath", "/a/b", "-rpath", "/a"}, {"run.rpath=/a/b:/a"}},
      {{"-rpath-link", "/a", "-rpath-link", "/a"}, {"run.rpath_link=/a:/a"}},
      {{"-R", "/nonexistent/qv-missing"}, {"run.rpath=/nonexistent/qv-missing"}},
      {{"-shared", "-F", "libf.so"},
       {"link.output_kind=3", "link.unresolved_in_objects=1", "link.unresolved_in_shared_libs=1",
        "run.filter_shlib=libf.so"}},
      {{"-shared", "-f", "a.so", "--auxiliary=b.so"},
       {"link.output_kind=3", "link.unresolved_in_objects=1", "link.unresolved_in_shared_libs=1",
        "run.auxiliary_filters=a.so,b.so"}},
      {{"-Bsymbolic"}, {"run.symbolic=1"}},
      {{"-shared", "-Bsymbolic"},
       {"link.output_kind=3", "link.unresolved_in_objects=1", "link.unresolved_in_shared_libs=1",
        "run.symbolic=1", "link.symbolic=1"}},
      {{"-pie", "-Bsymbolic-functions"},
       {"link.output_kind=1", "run.symbolic=2", "run.dynamic_list=1", "link.dynamic_data=1",
        "link.dynamic=1"}},
      {{"--dynamic-list-data"}, {"run.dynamic_list=1", "link.dynamic_data=1", "link.dynamic=1"}},
      {{"-Bsymbolic", "--dynamic-list-data"},
       {"run.dynamic_list=1", "link.dynamic_data=1", "link.dynamic=1"}},
      {{"--dynamic-list-cpp-new"},
       {"run.dynamic_list=2", "link.dynamic=1", "link.dynamic_list=set"}},
      {{"--dynamic-list-cpp-typeinfo"},
       {"run.dynamic_list=2", "link.dynamic=1", "link.dynamic_list=set"}},
      {{"--dynamic-list-data", "--dynamic-list-cpp-new"},
       {"run.dynamic_list=1", "link.dynamic_data=1", "link.dynamic=1", "link.dynamic_list=set"}},
      {{"-Bsymbolic", "--dynamic-list-cpp-new"},
       {"run.dynamic_list=2", "link.dynamic=1", "link.dynamic_list=set"}},
      {{"-shared", "--dynamic-list-cpp-new", "-Bsymbolic"},
       {"link.output_kind=3", "link.unresolved_in_objects=1", "link.unresolved_in_shared_libs=1",
        "run.symbolic=1", "link.symbolic=1"}},
      {{"--version-exports-section", "V1"}, {"run.version_exports_section=V1"}},
      {{"--default-symver"}, {"link.default_symver=1"}},
      {{"--default-imported-symver"}, {"link.default_imported_symver=1"}},
      {{"--no-undefined-version"}, {"link.allow_undefined_version=0"}},
      {{"--allow-multiple-definition"}, {"link.allow_multiple_definition=1"}},
      {{"--no-undefined"}, {}},
      {{"--allow-shlib-undefined"}, {"link.unresolved_in_shared_libs=1"}},
      {{"--allow-shlib-undefined", "--no-allow-shlib-undefined"}, {}},
      {{"--warn-unresolved-symbols"},
       {"link.unresolved_in_objects=2", "link.unresolved_in_shared_libs=2"}},
      {{"--warn-unresolved-symbols", "--error-unresolved-symbols"}, {}},
      {{"--warn-unresolved-symbols", "--no-undefined", "--allow-shlib-undefined"},
       {"link.unresolved_in_objects=2", "link.unresolved_in_shared_libs=1"}},
      {{"--unresolved-symbols=ignore-all"},
       {"link.unresolved_in_objects=1", "link.unresolved_in_shared_libs=1"}},
      {{"--unresolved-symbols=ignore-in-object-files"}, {"link.unresolved_in_objects=1"}},
      {{"--unresolved-symbols=ignore-in-shared-libs"}, {"link.unresolved_in_shared_libs=1"}},
      {{"--unresolved-symbols=report-all", "--warn-unresolved-symbols"},
       {"link.unresolved_in_objects=2", "link.unresolved_in_shared_libs=2"}},
      {{"-init", "start_up"}, {"link.init_function=start_up"}},
      {{"-fini", "wind_down"}, {"link.fini_function=wind_down"}},
      {{"--spare-dynamic-tags=7"}, {"link.spare_dynamic_tags=7"}},
      {{"--out-implib=lib.a"}, {"run.out_implib_filename=lib.a"}},
      {{"--warn-shared-textrel"}, {"link.warn_shared_textrel=1"}},
      {{"--warn-alternate-em"}, {"link.warn_alternate_machine=1"}},
      {{"-assert", "definitions"}, {}},
      {{"-assert", "pure-text"}, {}},
  });
}

TEST(OptionEffects, ReportsAndMessages) {
  // Some options reach further than their names: --cref also turns on link.notice_all, and
  // --verbose prints the version and moves the overflow limit from 10 to -2. A level of 2 adds
  // plugin symbols, while 1 is the same as giving no level. -M stores a dash in the field where
  // -Map stores a file name.
  check_cases({
      {{"-M"}, {"settings.map_filename=-"}},
      {{"--print-map"}, {"settings.map_filename=-"}},
      {{"-Map", "out.map"}, {"settings.map_filename=out.map"}},
      {{"--cref"}, {"run.cref=1", "link.notice_all=1"}},
      {{"--print-memory-usage"}, {"run.print_memory_usage=1"}},
      {{"--print-output-format"}, {"run.print_output_format=1"}},
      {{"-t"}, {"qv.qv_trace_files=1"}},
      {{"--trace"}, {"qv.qv_trace_files=1"}},
      {{"--stats"}, {"settings.stats=1"}},
      {{"--warn-common"}, {"settings.warn_common=1"}},
      {{"--warn-constructors"}, {"settings.warn_constructors=1"}},
      {{"--warn-multiple-gp"}, {"settings.warn_multiple_gp=1"}},
      {{"--warn-once"}, {"settings.warn_once=1"}},
      {{"--warn-section-align"}, {"settings.warn_section_align=1"}},
      {{"--fatal-warnings"}, {"settings.fatal_warnings=1"}},
      {{"--fatal-warnings", "--no-fatal-warnings"}, {}},
      {{"--noinhibit-exec"}, {"qv.qv_force_make_executable=1"}},
      {{"--noinhibit_exec"}, {"qv.qv_force_make_executable=1"}},
      {{"--force-exe-suffix"}, {"run.force_exe_suffix=1"}},
      {{"--no-demangle"}, {"qv.qv_demangling=0"}},
      {{"--no-demangle", "--demangle"}, {}},
      {{"-v"}, {"qv.qv_version_printed=1"}},
      {{"-V"}, {"qv.qv_version_printed=1"}},
      {{"--verbose"},
       {"qv.qv_version_printed=1", "qv.qv_verbose=1", "qv.qv_overflow_report_limit=-2"}},
      {{"--verbose=2"},
       {"qv.qv_version_printed=1", "qv.qv_verbose=1", "qv.qv_overflow_report_limit=-2",
        "qv.qv_report_plugin_symbols=1"}},
      {{"--verbose=1"},
       {"qv.qv_version_printed=1", "qv.qv_verbose=1", "qv.qv_overflow_report_limit=-2"}},
  });
}

TEST(OptionEffects, IgnoredOptionsChangeNothing) {
  // Some of these could be read as another option with a value attached: -flto as -f with lto,
  // which ends the program without -shared, and -qmagic as -q, which sets link.emit_relocs. -m and
  // --sysroot take a value but move none of the dumped fields.
  check_cases({
      {{"-g"}, {}},
      {{"-Qy"}, {}},
      {{"-qmagic"}, {}},
      {{"-flto"}, {}},
      {{"-flto=thin"}, {}},
      {{"-flto-partition=none"}, {}},
      {{"-fuse-qv=x"}, {}},
      {{"--map-whole-files"}, {}},
      {{"--no-map-whole-files"}, {}},
      {{"-m", "elf32lppc"}, {}},
      {{"-melf32lppc"}, {}},
      {{"--sysroot=/somewhere"}, {}},
  });
}

// Unlike the misuse in OptionErrors, this is reported without ending the program: make_executable
// goes to 0, the size stays 0, and the --stats after it still takes effect.
TEST(OptionEffects, HashSizeOfZeroFailsTheLinkButParsingGoesOn) {
  testing::internal::CaptureStderr();
  Lines after = parsed({"--hash-size=0", "--stats"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(after.count("settings.make_executable=0"));
  EXPECT_TRUE(after.count("settings.hash_table_size=0"));
  EXPECT_TRUE(after.count("settings.stats=1"));
  EXPECT_EQ(err, "qv: --hash-size needs a numeric argument\n");

  testing::internal::CaptureStderr();
  after = parsed({"--hash-size=abc"});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(after.count("settings.make_executable=0"));
}

// The wording depends on whether a name is already set. With none, the empty one is ignored and
// soname stays null; after liba.so, the warning says that the earlier name is kept.
TEST(OptionEffects, EmptySonameIsDroppedWithAWarning) {
  testing::internal::CaptureStderr();
  parsed({"-soname="});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qv: SONAME must not be empty string; ignored\n");
  EXPECT_EQ(qv_run_options.soname, nullptr);

  testing::internal::CaptureStderr();
  parsed({"-h", "liba.so", "-h", ""});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qv: SONAME must not be empty string; keeping previous one\n");
}

// The same option has two meanings, chosen by what is on disk: a directory is added to the run
// path, while an existing regular file is taken as an input. So the file has to be made first,
// though it may be empty. A path that does not exist goes to the run path, as
// SymbolsAndDynamicLinking shows.
TEST(OptionEffects, RWithADirectoryAddsItToTheRunPath) {
  testkit::TempDir dir;
  testkit::write_file(dir / "syms.o", "");
  EXPECT_EQ(changes({"-R", dir.path().string()}), Lines{"run.rpath=" + dir.path().string()});
  EXPECT_EQ(changes({"-R", (dir / "syms.o").string()}), Lines{"qv.qv_has_input_file=1"});
}

// Values are hexadecimal with or without 0x: 1000 is 0x1000 and abc is 0xabc. New segments go to
// the front of the list, so text, given first, comes last; its second value overwrites the first
// in place, leaving three entries for four options.
TEST(OptionEffects, SegmentOptionsKeepOneStartPerSegment) {
  reset_for_parse();
  parse({"-Ttext", "1000", "-Tdata=0x2000", "-Ttext", "2000", "-Ttext-segment", "abc"});
  std::vector<std::pair<std::string, uint32_t>> segments;
  for (exp_segment_start *s = exp_segment_starts; s; s = s->next)
    segments.emplace_back(s->name, s->value);
  std::vector<std::pair<std::string, uint32_t>> expected = {
      {"text-segment", 0xabc}, {"data", 0x2000}, {"text", 0x2000}};
  EXPECT_EQ(segments, expected);

  // Each option adds an address statement of its own, including the repeated -Ttext, so there are
  // 4 statements for 3 segments.
  int address_statements = 0;
  for (lang_node *n = lang_root_list.head; n; n = n->next)
    if (n->kind == LANG_ADDRESS) ++address_statements;
  EXPECT_EQ(address_statements, 4);
}

std::vector<std::string> search_dirs_after(const std::vector<std::string> &args) {
  reset_for_parse();
  // reset_for_parse makes no call for the search list itself, so it is emptied here; directories
  // from an earlier call could otherwise be counted again.
  search_reset();
  parse(args);
  std::vector<std::string> dirs;
  for (search_dir_entry *dir = search_dirs_head; dir; dir = dir->next) dirs.push_back(dir->name);
  return dirs;
}

TEST(OptionEffects, SearchDirectoriesFromLAndY) {
  using Dirs = std::vector<std::string>;
  // -Y's list is split at the end of parsing, after every -L.
  EXPECT_EQ(search_dirs_after({"-Y", "P,/lib;;/usr/lib", "-L", "/x"}),
            (Dirs{"/x", "/lib", "/usr/lib"}));
  // A second -Y replaces the first, where repeated -L options add up.
  EXPECT_EQ(search_dirs_after({"-Y", "/a", "-Y", "/b;/c"}), (Dirs{"/b", "/c"}));
  EXPECT_EQ(search_dirs_after({"-nostdlib", "-L/x", "--library-path=/y"}), (Dirs{"/x", "/y"}));
}

TEST(OptionEffects, EntryGivenOnTheCommandLine) {
  reset_for_parse();
  // The later of the two wins, whichever spelling it uses.
  parse({"-e", "_start", "--entry=main"});
  ASSERT_NE(lang_entry_symbol, nullptr);
  EXPECT_STREQ(lang_entry_symbol, "main");
  EXPECT_TRUE(lang_entry_from_command_line);
}

// Misuse that ends the program: status 1 and the message.
struct FatalCase {
  std::vector<std::string> args;
  std::string message;  // a regular expression over standard error
};

TEST(OptionErrors, FatalMisuse) {
  // A clash is refused in either order, so -r with -shared appears both ways. Numbers must be used
  // up whole: 8k, 2x, 10g and 0x1z all fail at their last letter. --section-start has one message
  // for a missing equals sign and another for an empty name or address. Brackets are escaped
  // because the messages are regular expressions, and a match anywhere in the output is enough, so
  // a pattern may hold just the beginning.
  const std::vector<FatalCase> cases = {
      {{"-r", "-shared"}, "qv: -r and -shared may not be used together\n"},
      {{"-r", "-pie"}, "qv: -r and -pie may not be used together\n"},
      {{"-shared", "-r"}, "qv: -r and -shared may not be used together\n"},
      {{"-pie", "-i"}, "qv: -r and -pie may not be used together\n"},
      {{"-rfoo"}, "qv: unrecognised option: -rfoo\n"},
      {{"--end-group"}, "qv: group ended before it began \\(--help for usage\\)\n"},
      {{"-(", "-)", "-)"}, "qv: group ended before it began"},
      {{"--pop-state"}, "qv: no state pushed before popping\n"},
      {{"-a", "dynamic"}, "qv: unrecognized -a option `dynamic'\n"},
      {{"-assert", "nothing"}, "qv: unrecognized -assert option `nothing'\n"},
      {{"--orphan-handling=keep"}, "qv: invalid argument to option \"--orphan-handling\"\n"},
      {{"--sort-common=up"}, "qv: invalid common section sorting option: up\n"},
      {{"--sort-section=size"}, "qv: invalid section sorting option: size\n"},
      {{"--unresolved-symbols=some"}, "qv: bad --unresolved-symbols option: some\n"},
      {{"-G", "8k"}, "qv: invalid number `8k'\n"},
      {{"--verbose=2x"}, "qv: invalid number `2x'\n"},
      {{"-Ttext", "10g"}, "qv: invalid hex number `10g'\n"},
      {{"--section-start", ".text"}, "qv: invalid argument to option \"--section-start\"\n"},
      {{"--section-start", "=100"}, "qv: missing argument\\(s\\) to option \"--section-start\"\n"},
      {{"--section-start", ".text="}, "qv: missing argument\\(s\\) to option \"--section-start\"\n"},
      {{"--section-start", ".text=0x1z"}, "qv: invalid hex number `0x1z'\n"},
      {{"--demangle=klingon"}, "qv: unknown demangling style `klingon'\n"},
      {{"-F", "libf.so"}, "qv: -F may not be used without -shared\n"},
      {{"-pie", "-f", "libf.so"}, "qv: -f may not be used without -shared\n"},
      {{"-plugin-opt", "x"}, "qv: bad -plugin-opt option\n"},
      {{"--frobnicate"},
       "qv: unrecognized option '--frobnicate'\nqv: use the --help option for usage information\n"},
      {{"a.o", "--output"},
       "qv: --output: missing argument\nqv: use the --help option for usage information\n"},
      {{"-soname"}, "qv: -soname: missing argument\n"},
      {{"--omagic=1"}, "qv: unrecognized option '--omagic=1'\n"},
  };
  for (const FatalCase &c : cases) {
    // Each case runs in a child, so its reset happens there and the parent goes on to the next
    // case. exit(0) is reached only if the parse returns, and then fails the test, which asks for
    // 1. The program name is set because the messages begin with it.
    EXPECT_EXIT(
        {
          reset_for_parse();
          qv_program_name = "qv";
          parse(c.args);
          std::exit(0);
        },
        testing::ExitedWithCode(1), c.message)
        << describe(c.args);
  }
}

// The switch is cleared after the reset, which turns it on; the other order would leave sharing
// allowed. -shared and -pie are both refused without it, the message naming the option used.
TEST(OptionErrors, SharedNeedsAnEmulationThatSupportsIt) {
  EXPECT_EXIT(
      {
        reset_for_parse();
        qv_settings.has_shared = false;
        parse({"-shared"});
        std::exit(0);
      },
      testing::ExitedWithCode(1), "qv: -shared not supported\n");
  EXPECT_EXIT(
      {
        reset_for_parse();
        qv_settings.has_shared = false;
        parse({"-pie"});
        std::exit(0);
      },
      testing::ExitedWithCode(1), "qv: -pie not supported\n");
}

TEST(OptionTable, HasEveryRowInOrder) {
  EXPECT_STREQ(qv_option_table[0].help_text, "Shared library control for HP/UX compatibility");
  EXPECT_STREQ(qv_option_table[QV_OPTION_COUNT - 1].long_option.long_name, "orphan-handling");
  std::set<std::string> names;
  for (const qv_option &option : qv_option_table) {
    // A row needs a short letter or a long name to be reachable at all, and its code may not
    // exceed QV_LAST_OPTION_CODE.
    EXPECT_TRUE(option.short_letter || option.long_option.long_name);
    EXPECT_LE(option.long_option.result_value, QV_LAST_OPTION_CODE);
    // Rows without a long name are passed over, as a string cannot be made from a null pointer.
    // `second` is false when the name was already in the set, which would mean two rows answering
    // to one long option.
    if (option.long_option.long_name) {
      EXPECT_TRUE(names.insert(option.long_option.long_name).second)
          << option.long_option.long_name;
    }
  }
}

}  // namespace
