// The plugin host's guard: an operation of the transfer vector that a
// plugin calls while no call into it is in progress changes nothing and
// ends the link with an internal error.
#include <gtest/gtest.h>

#include "platform/host.h"
#include "qv/link/linkengine.h"
#include "qv/msg/config.h"

namespace {

TEST(PluginHostDeathTest, OperationsOutsideAPluginCallAreInternalErrors) {
  EXPECT_EXIT(
      {
        qv_link_params.callbacks = &qv_link_report_ops;
        plugin_load(QV_TEST_PLUGIN);
        plugin_load_all();
        void *library = host_dl_open(QV_TEST_PLUGIN);
        auto call =
            reinterpret_cast<int (*)()>(host_dl_symbol(library, "qv_test_plugin_message_outside"));
        call();
      },
      testing::ExitedWithCode(1), "internal error qv/plugin [0-9]+\n");
}

}  // namespace
