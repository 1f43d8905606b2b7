// The relaxation loop: trips repeat within a pass while the target asks for
// another one, every pass runs at least one trip, and only the last sizing
// (without relaxation) checks the regions.
#include <string>
#include <utility>
#include <vector>

#include "driver_fixture.h"
#include "qv/link/layout.h"
#include "qv/link/mapping.h"
#include "qv/script/qvlang_builders.h"
#include "zem/core/target.h"

namespace {

// (pass, trip) of every call of the target's relaxation.
std::vector<std::pair<int, int>> relax_calls;
int again_wanted;
zem_target_record relaxing_target;

bool count_relax(zem_file *, zem_section_record *, zem_link_params *params, bool *again) {
  relax_calls.emplace_back(params->relax_pass_count, params->relax_trip);
  if (params->relax_pass_count == 0 && again_wanted > 0) {
    --again_wanted;
    *again = true;
  }
  return true;
}

// Gives every loaded input a target that counts its relaxation calls.
void use_relaxing_target() {
  for (lang_input_node *n = lang_loaded_chain; n != nullptr; n = n->next_loaded) {
    relaxing_target = *n->file->target;
    relaxing_target.relax_one_section = count_relax;
    n->file->target = &relaxing_target;
  }
}

const qv_emulation kRelaxEmulation = [] {
  qv_emulation e = drivertest::kQuietEmulation;
  e.name = "relax-test";
  e.after_inputs_opened = use_relaxing_target;
  e.after_layout = [] { lang_relaxation_loop(false); };
  return e;
}();

class RelaxationLoop : public drivertest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    emul_current = &kRelaxEmulation;
    relax_calls.clear();
    search_set_output_arch("powerpc:common", ZEM_ARCH_UNKNOWN);
    lang_output_format = "binary";
    testkit::write_file(dir / "a.bin", std::string(16, 'x'));
  }
};

TEST_F(RelaxationLoop, TripsRepeatWhileTheTargetAsks) {
  scripttest::parse(
      "OUTPUT_ARCH(powerpc:common) TARGET(binary)\n"
      "MEMORY { ROM : ORIGIN = 0x1000, LENGTH = 8 }\n"
      "SECTIONS { .text : { a.bin(.data) } > ROM }\nINPUT(a.bin)\n");
  lang_add_output_statement("out.bin");
  qv_link_params.relax_mode = 1;
  qv_link_params.relax_pass_count = 2;
  again_wanted = 2;
  const std::string err = drivertest::stderr_of([] { lang_link_driver(); });
  const std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 1}, {0, 2}, {1, 0}};
  EXPECT_EQ(relax_calls, expected);
  // The overflow is reported once, by the final checked sizing.
  EXPECT_EQ(drivertest::count_of(err, "will not fit in region `ROM'"), 1) << err;
}

TEST_F(RelaxationLoop, NoRelaxationWithoutTheMode) {
  scripttest::parse(
      "OUTPUT_ARCH(powerpc:common) TARGET(binary)\n"
      "SECTIONS { .text 0x1000 : { a.bin(.data) } }\nINPUT(a.bin)\n");
  lang_add_output_statement("out.bin");
  qv_link_params.relax_mode = -1;
  drivertest::stderr_of([] { lang_link_driver(); });
  EXPECT_TRUE(relax_calls.empty());
  EXPECT_EQ(lang_output_lookup(".text", 0, false)->section->size, 16u);
}

}  // namespace
