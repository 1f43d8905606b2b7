// Every test of the linker runs after the start-up steps that connect the
// layers, as the program does: the library's start-up, the list of
// emulations and the script language's message printers.
#include <gtest/gtest.h>

#include "qv/emul/emulations.h"
#include "qv/script/qvlang_report.h"
#include "zem/targets/target_list.h"

namespace {

struct LinkerStart : ::testing::Environment {
  void SetUp() override {
    zem_initialise();
    emul_install_list();
    lang_install_message_printers();
  }
};

const ::testing::Environment *const kStart = ::testing::AddGlobalTestEnvironment(new LinkerStart);

}  // namespace
