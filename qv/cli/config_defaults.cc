// The start-up defaults of the configuration records, and their dump.
#include "qv/cli/config_defaults.h"

#include <cinttypes>
#include <cstdlib>
#include <sstream>
#include <type_traits>

#include "qv/link/linkengine.h"
#include "qv/msg/config.h"
#include "qv/script/qvlang_builders.h"

// Puts the linker's global records and flags into their start-up state and prints them as text,
// one "record.name=value" line per field. The reset first assigns a value-initialised record and
// then sets the fields that start differently, so a new field needs a line here only if its
// initial value is not the wanted one. qv_dump_config reads the same globals through a local Dump,
// which picks the format from each value's type at compile time. It also prints
// lang_output_file_name, lang_input_flags and qv_demangling, which the reset leaves as they are.
void qv_set_config_defaults() {
  qv_settings = qv_settings_record{};
  qv_settings.build_constructors = true;
  qv_settings.rpath_separator = ':';
  qv_settings.split_by_reloc = UINT32_MAX;
  qv_settings.split_by_file = UINT32_MAX;
  qv_settings.make_executable = true;
  qv_settings.demand_paged = true;
  qv_settings.text_read_only = true;

  qv_link_params = zem_link_params{};
  // Here and in the next three fields, -1 lets a reader tell an untouched value from an explicit 0
  // or 1.
  qv_link_params.relax_mode = -1;
  qv_link_params.undecided_1 = -1;
  qv_link_params.undecided_2 = -1;
  qv_link_params.undecided_3 = -1;
  qv_link_params.callbacks = &qv_link_report_ops;
  // The tail of an empty list is the address of its head, so the first append through it fills the
  // head. This must come after the record is cleared, and a copy of the record would still point
  // into this one.
  qv_link_params.input_files_tail = &qv_link_params.input_files;
  qv_link_params.allow_undefined_version = 1;
  qv_link_params.keep_memory = 1;
  qv_link_params.combreloc = 1;
  qv_link_params.strip_discarded = 1;
  qv_link_params.emit_sysv_hash = 1;
  qv_link_params.init_function = "_init";
  qv_link_params.fini_function = "_fini";
  qv_link_params.relax_pass_count = 1;
  qv_link_params.spare_dynamic_tags = 5;
  qv_link_params.path_separator = ':';

  // The strings the options built belong to the record.
  std::free(qv_run_options.rpath);
  std::free(qv_run_options.rpath_link);
  std::free(qv_run_options.out_implib_filename);
  // This releases the array of pointers, not the names it points to. Null needs no test before any
  // of these frees.
  std::free(qv_run_options.auxiliary_filters);
  // Clearing comes after the frees: earlier it would lose the pointers, and without it the next
  // reset would free them twice.
  qv_run_options = qv_run_options_record{};
  qv_run_options.warn_mismatch = true;
  qv_run_options.warn_search_mismatch = true;
  qv_run_options.check_section_addresses = -1;

  qv_output_file_name = "a.out";
  qv_delete_output_on_failure = false;
  qv_force_make_executable = false;
  qv_version_printed = false;
  qv_trace_files = false;
  qv_verbose = false;
  qv_has_input_file = false;
  qv_small_data_size = 8;
  qv_overflow_report_limit = 10;
  qv_report_plugin_symbols = false;
}

namespace {

class Dump {
 public:
  // The branch order matters: character pointers print as text and must be tested before other
  // pointers, which print only "set" or "(null)" so that no address enters the dump. A plain char
  // prints as its character, with a zero shown as \0. The unary plus in the last branch promotes
  // small integers, so a uint8_t of 8 prints as "8" and not as a control character.
  template <typename T>
  void field(const char *record, const char *name, T value) {
    out_ << record << '.' << name << '=';
    if constexpr (std::is_same_v<T, const char *> || std::is_same_v<T, char *>)
      out_ << (value ? value : "(null)");
    else if constexpr (std::is_same_v<T, char>)
      out_ << (value ? std::string(1, value) : std::string("\\0"));
    else if constexpr (std::is_pointer_v<T>)
      out_ << (value ? "set" : "(null)");
    else if constexpr (std::is_same_v<T, bool>)
      out_ << (value ? 1 : 0);
    else
      out_ << +value;
    out_ << '\n';
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace

std::string qv_dump_config() {
  Dump d;
// The field's spelling is also its printed name, so renaming a field changes the dump.
#define S(f) d.field("settings", #f, qv_settings.f)
  S(demand_paged); S(make_executable); S(has_shared); S(build_constructors);
  S(warn_constructors); S(warn_common); S(warn_once); S(orphan_handling);
  S(warn_multiple_gp); S(warn_section_align); S(fatal_warnings); S(sort_common);
  S(text_read_only); S(stats); S(unique_orphan_sections);
  S(only_command_line_lib_dirs); S(sane_expr); S(rpath_separator);
  S(map_filename); S(split_by_reloc); S(split_by_file); S(hash_table_size);
  S(max_page_size); S(common_page_size);
#undef S
#define R(f) d.field("run", #f, qv_run_options.f)
  R(force_common_definition); R(inhibit_common_definition); R(embedded_relocs);
  R(force_exe_suffix); R(cref); R(warn_mismatch); R(warn_search_mismatch);
  R(check_section_addresses); R(accept_unknown_input_arch);
  R(out_implib_filename); R(print_output_format); R(print_memory_usage);
  R(endian); R(symbolic); R(dynamic_list); R(interpreter); R(soname); R(rpath);
  R(rpath_link); R(filter_shlib); R(version_exports_section); R(default_script);
  R(sort_section);
#undef R
  // Joins the null-terminated array with commas: "a" and "b" give "a,b". A null array and an empty
  // one both print as "(null)".
  std::string filters;
  for (const char **f = qv_run_options.auxiliary_filters; f && *f; ++f)
    filters += (filters.empty() ? "" : ",") + std::string(*f);
  d.field("run", "auxiliary_filters", filters.empty() ? "(null)" : filters.c_str());
// The cast gives the field its promoted type, so a bool or a narrow integer reaches Dump as an int
// and prints as a number.
#define L(f) d.field("link", #f, static_cast<decltype(+qv_link_params.f)>(qv_link_params.f))
  L(output_kind); L(symbolic); L(no_copy_relocs); L(export_dynamic);
  L(default_symver); L(gc_sections); L(gc_keep_exported); L(notice_all);
  L(plugins_active); L(strip_discarded); L(dynamic_data); L(strip); L(discard);
  L(common_symbol_type); L(unresolved_in_objects); L(unresolved_in_shared_libs);
  L(keep_memory); L(emit_relocs); L(relro); L(eh_frame_hdr_kind);
  L(warn_shared_textrel); L(text_relocs_are_errors); L(emit_sysv_hash);
  L(emit_vok_hash); L(reduce_memory_overheads); L(traditional_format);
  L(combreloc); L(default_imported_symver); L(new_dtags);
  L(no_generated_unwind_info); L(task_link); L(allow_multiple_definition);
  L(allow_undefined_version); L(dynamic); L(execstack); L(noexecstack);
  L(optimize); L(print_gc_sections); L(warn_alternate_machine);
  L(no_interpreter); L(compress_debug); L(stack_size); L(relax_mode);
  L(relax_pass_count); L(undecided_1); L(undecided_2); L(undecided_3);
  L(spare_dynamic_tags); L(dt_flags); L(dt_flags_1);
#undef L
// P keeps the declared type, so strings print their text and other pointers only whether they are
// set.
#define P(f) d.field("link", #f, qv_link_params.f)
  // Passed outside L, whose promotion would print ':' as 58.
  d.field("link", "path_separator", qv_link_params.path_separator);
  P(callbacks); P(keep_hash); P(notice_hash); P(wrap_hash); P(ignore_hash);
  P(init_function); P(fini_function); P(dynamic_list);
#undef P
  d.field("lang", "output_file_name", lang_output_file_name);
  // Adding 0u turns each flag into an unsigned number before the template sees it.
  d.field("flags", "dynamic", lang_input_flags.dynamic + 0u);
  d.field("flags", "needed_for_dynamic", lang_input_flags.needed_for_dynamic + 0u);
  d.field("flags", "as_needed", lang_input_flags.as_needed + 0u);
  d.field("flags", "whole_archive", lang_input_flags.whole_archive + 0u);
// The names keep their prefix, giving lines such as "qv.qv_verbose=0".
#define G(v) d.field("qv", #v, v)
  G(qv_output_file_name); G(qv_force_make_executable); G(qv_version_printed);
  G(qv_trace_files); G(qv_verbose); G(qv_demangling); G(qv_has_input_file);
  G(qv_small_data_size); G(qv_overflow_report_limit); G(qv_report_plugin_symbols);
#undef G
  return d.text();
}
