// Constructor sets: the statements a set becomes, the priority order of
// SORT(CONSTRUCTORS), relocatable links, and the checks on new elements.
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "qv/script/qvlang_builders.h"
#include "zem/core/reloc.h"
#include "zem/targets/target_list.h"

namespace {

using drivertest::count_of;
using drivertest::stderr_of;

// The raw binary format with the library's generic relocation lookup added, so that ZEM_RELOC_CTOR
// can be resolved to a description when a set is built.
const zem_target_record kSetTarget = [] {
  zem_target_record r = zem_binary_target;
  r.howto_for_code = _zem_default_howto_for_code;
  return r;
}();

class CtorSetTest : public drivertest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A raw binary output whose format describes the set relocation as the
    // library's generic 32-bit one (on a 32-bit machine).
    zem_file *output = make_output();
    ASSERT_TRUE(output->target->set_architecture(output, ZEM_ARCH_POWERPC, ZEM_MACH_PPC_COMMON));
    output->target = &kSetTarget;
    input = binary_input("in.bin", 64);
    data = zem_find_section(input, ".data");
    set = zem_link_hash_lookup(qv_link_params.hash, "__CTOR_LIST__", true, true, false);
  }

  // Builds the sets and returns the resulting statements as text, one per line. Elements must have
  // been added before the call.
  std::string built() {
    ctor_set_build();
    return scripttest::dump(lang_constructor_list.head);
  }

  zem_file *input = nullptr;
  zem_section_record *data = nullptr;
  zem_link_hash_entry *set = nullptr;
};

TEST_F(CtorSetTest, Priorities) {
  struct Case {
    const char *name;
    int priority;
  } cases[] = {
      {"_GLOBAL_$I$00100$f", 100}, {"__GLOBAL_.I.7x", 7}, {"GLOBAL_$D$65535", 65535},
      {"_GLOBAL_$X$1", -1},        {"_GLOBAL_$I.1", -1},  {"_GLOBAL_$I$x", -1},
      {"_GLOBAL_", -1},            {"ctor", -1},          {nullptr, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ctor_set_priority(c.name), c.priority) << (c.name ? c.name : "(none)");
}

// A set is stored as its element count, the elements' addresses and a closing zero: 3, three
// addresses, 0.
TEST_F(CtorSetTest, ThreeElementsMakeFiveWords) {
  for (uint32_t value : {0u, 4u, 8u}) ctor_set_add(set, ZEM_RELOC_CTOR, nullptr, data, value);
  // 284 is the LONG data statement.
  EXPECT_EQ(built(),
            "assign . = ALIGN (0x4)\n"
            "assign __CTOR_LIST__ = .\n"
            "data 284 0x3\n"
            "data 284 in.bin:.data+0x0\n"
            "data 284 in.bin:.data+0x4\n"
            "data 284 in.bin:.data+0x8\n"
            "data 284 0x0\n");
  // Adding an element also marks its section to be kept, since the set may be the only thing that
  // refers to it.
  EXPECT_TRUE((data->flags & ZEM_SEC_KEEP) != 0);
}

TEST_F(CtorSetTest, SortedByDescendingPriorityKeepingOrderOfEquals) {
  lang_constructors_sorted = true;
  qv_link_params.output_kind = ZEM_OUTPUT_RELOCATABLE;
  const char *names[] = {"plain_a", "_GLOBAL_$I$00050$g", "plain_b", "_GLOBAL_$I$00100$f"};
  // The priorities are -1, 50, -1 and 100, so the order becomes 100, 50 and then the two plain
  // names. Those compare equal and must stay as added, plain_a before plain_b, which calls for a
  // stable sort.
  for (uint32_t i = 0; i < 4; ++i) ctor_set_add(set, ZEM_RELOC_CTOR, names[i], data, i * 4);
  ctor_set_build();
  // A relocatable link gets one relocation per element instead of addresses.
  std::vector<std::string> order;
  for (lang_node *n = lang_constructor_list.head; n != nullptr; n = n->next)
    if (n->kind == LANG_RELOC) order.push_back(static_cast<lang_reloc_node *>(n)->symbol_name);
  EXPECT_EQ(order, (std::vector<std::string>{"_GLOBAL_$I$00100$f", "_GLOBAL_$I$00050$g",
                                             "plain_a", "plain_b"}));
}

TEST_F(CtorSetTest, SetDefinedByAnInputIsNotBuilt) {
  ctor_set_add(set, ZEM_RELOC_CTOR, nullptr, data, 0);
  // The definition arrives after the element was added, so the check has to be made when the set
  // is built: an input that defines the symbol itself supplies the whole set.
  set->type = ZEM_LINK_DEFINED;
  set->def_section = data;
  EXPECT_EQ(built(), "");
}

TEST_F(CtorSetTest, MixedRelocationsAreRefused) {
  ctor_set_add(set, ZEM_RELOC_CTOR, nullptr, data, 0);
  const std::string err =
      stderr_of([&] { ctor_set_add(set, ZEM_RELOC_CTOR + 1, nullptr, data, 4); });
  EXPECT_EQ(err, "qv: Different relocs used in set __CTOR_LIST__\n");
  EXPECT_FALSE(qv_settings.make_executable);
  // Three words are the count 1, one address and the closing zero, so the refused element was left
  // out; had it been taken there would be four.
  EXPECT_EQ(count_of(built(), "data 284"), 3);
}

}  // namespace
