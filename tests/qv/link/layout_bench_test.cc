// A benchmark of the layout side of a link, not a timed test: with QV_BENCH=N
// set it links N synthetic raw binary inputs under a script with a memory
// region, sorted and excluding wildcards, orphans, empty-section removal and
// the relaxation loop, then writes the output and the link map, and prints
// the processor time of each phase. Without QV_BENCH it is skipped.
//
//   QV_BENCH=100000 qv_tests --gtest_filter='LayoutBench.*'
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver_fixture.h"
#include "platform/host.h"
#include "qv/link/layout.h"
#include "qv/link/linkmap.h"
#include "qv/link/mapping.h"
#include "qv/link/orphans.h"
#include "qv/link/qvwrite.h"
#include "qv/link/regions_usage.h"
#include "qv/link/select.h"
#include "qv/script/qvlang_builders.h"

namespace {

uint64_t strip_usec, relax_usec;

void timed_strip() {
  const uint64_t start = host_cpu_time_usec();
  lang_strip_empty_output_sections();
  strip_usec = host_cpu_time_usec() - start;
}

void timed_relaxation() {
  const uint64_t start = host_cpu_time_usec();
  lang_relaxation_loop(false);
  relax_usec = host_cpu_time_usec() - start;
}

const qv_emulation kLayoutEmulation = [] {
  qv_emulation e = drivertest::kQuietEmulation;
  e.name = "layout-bench";
  e.before_layout = timed_strip;
  e.after_layout = timed_relaxation;
  return e;
}();

class LayoutBench : public drivertest::EngineTest {};

TEST_F(LayoutBench, PhaseTimes) {
  const char *count_text = std::getenv("QV_BENCH");
  if (count_text == nullptr) GTEST_SKIP() << "set QV_BENCH to the number of inputs";
  const int count = std::atoi(count_text);
  emul_current = &kLayoutEmulation;

  std::string script =
      "OUTPUT_ARCH(powerpc:common) TARGET(binary)\n"
      "MEMORY { RAM (rwx) : ORIGIN = 0x10000, LENGTH = 256M }\n"
      "SECTIONS {\n"
      "  .first : { SORT_BY_NAME(*)(.data) } > RAM\n"
      "  .sorted : { SORT(*)(EXCLUDE_FILE(*7.bin) .data) } > RAM\n"
      "  .empty : { *(.nothing) } > RAM\n"
      "}\nINPUT(";
  for (int i = 0; i < count; ++i) {
    const std::string name = "in" + std::to_string(count - i) + ".bin";
    testkit::write_file(dir / name, std::string(1 + i % 13, 'x'));
    script += name + " ";
  }
  script += ")\n";
  search_set_output_arch("powerpc:common", ZEM_ARCH_UNKNOWN);
  lang_output_format = "binary";
  scripttest::parse(script);
  lang_add_output_statement("out.bin");

  const lang_layout_steps saved = lang_layout;
  lang_layout = {lang_run_assignments,        lang_evaluate_regions,       lang_allocate_commons,
                 lang_walk_wildcard_sections, lang_apply_sort_option,      lang_map_all_input_sections,
                 lang_process_inserts,        lang_place_orphans,          lang_size_all_sections};
  qv_link_params.relax_mode = 1;
  qv_link_params.relax_pass_count = 1;

  lang_link_driver();
  uint64_t start = host_cpu_time_usec();
  qv_write_output();
  const uint64_t write_usec = host_cpu_time_usec() - start;
  qv_settings.map_file = std::fopen("/dev/null", "w");
  start = host_cpu_time_usec();
  lang_print_map();
  const uint64_t map_usec = host_cpu_time_usec() - start;
  std::fclose(qv_settings.map_file);
  qv_settings.map_file = nullptr;
  lang_layout = saved;

  std::printf("%d inputs\n", count);
  for (const lang_phase_time &t : lang_driver_phase_times())
    std::printf("  %-20s %10.3f ms\n", t.name, t.usec / 1000.0);
  std::printf("  %-20s %10.3f ms\n", "strip empty", strip_usec / 1000.0);
  std::printf("  %-20s %10.3f ms\n", "relaxation loop", relax_usec / 1000.0);
  std::printf("  %-20s %10.3f ms\n", "link orders+write", write_usec / 1000.0);
  std::printf("  %-20s %10.3f ms\n", "link map", map_usec / 1000.0);
}

}  // namespace
