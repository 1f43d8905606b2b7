// A benchmark of the link engine, not a timed test: with QV_BENCH=N set it
// links N synthetic raw binary inputs (one section and three symbols each)
// under a script that names every tenth file, with the cross-reference table
// on, and prints the processor time of every phase of the driver and of the
// cross-reference table. Without QV_BENCH it is skipped.
//
//   QV_BENCH=100000 qv_tests --gtest_filter='DriverBench.*'
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver_fixture.h"
#include "platform/host.h"
#include "qv/script/qvlang_builders.h"

namespace {

// Layout phases that are not in the build are timed as doing nothing.
void no_phase() {}
void no_phase_in(int) {}
void no_wildcards(lang_wildcard_node *, lang_section_visit_fn, void *) {}
void no_sizing(bool *, bool) {}

class DriverBench : public drivertest::EngineTest {};

TEST_F(DriverBench, PhaseTimes) {
  const char *count_text = std::getenv("QV_BENCH");
  if (count_text == nullptr) GTEST_SKIP() << "set QV_BENCH to the number of inputs";
  const int count = std::atoi(count_text);

  std::string script = "OUTPUT_ARCH(powerpc:common) TARGET(binary)\nSECTIONS {\n";
  for (int i = 0; i < count; i += 10)
    script += "  .named" + std::to_string(i) + " : { in" + std::to_string(i) + ".bin(.data) }\n";
  script += "  .data : { *(.data) }\n}\nINPUT(";
  for (int i = 0; i < count; ++i) {
    const std::string name = "in" + std::to_string(i) + ".bin";
    testkit::write_file(dir / name, "0123456789abcdef");
    script += name + " ";
  }
  script += ")\n";
  search_set_output_arch("powerpc:common", ZEM_ARCH_UNKNOWN);
  lang_output_format = "binary";
  scripttest::parse(script);
  lang_add_output_statement("out.bin");

  const lang_layout_steps saved = lang_layout;
  std::string missing;
  auto fill = [&](auto &slot, auto stand_in, const char *name) {
    if (slot == nullptr) {
      slot = stand_in;
      missing += std::string(" ") + name;
    }
  };
  fill(lang_layout.run_assignments, no_phase_in, "assignments");
  fill(lang_layout.evaluate_regions, no_phase, "regions");
  fill(lang_layout.allocate_commons, no_phase, "commons");
  fill(lang_layout.walk_wildcard, no_wildcards, "wildcards");
  fill(lang_layout.apply_sort_option, no_phase, "sorting");
  fill(lang_layout.map_input_sections, no_phase, "mapping");
  fill(lang_layout.process_inserts, no_phase, "inserts");
  fill(lang_layout.place_orphans, no_phase, "orphans");
  fill(lang_layout.size_all_sections, no_sizing, "sizing");
  qv_run_options.cref = true;
  qv_link_params.notice_all = 1;

  lang_link_driver();
  const uint64_t cref_start = host_cpu_time_usec();
  FILE *sink = std::fopen("/dev/null", "w");
  cref_print_table(sink);
  std::fclose(sink);
  const uint64_t cref_usec = host_cpu_time_usec() - cref_start;
  lang_layout = saved;

  std::printf("%d inputs; phases not in this build:%s\n", count, missing.empty() ? " none" : missing.c_str());
  for (const lang_phase_time &t : lang_driver_phase_times())
    std::printf("  %-20s %10.3f ms\n", t.name, t.usec / 1000.0);
  std::printf("  %-20s %10.3f ms\n", "cross references", cref_usec / 1000.0);
}

}  // namespace
