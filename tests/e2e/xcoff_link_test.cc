// qv and XCOFF inputs and outputs: the XCOFF record is listed right after the
// default ELF record.
#include <gtest/gtest.h>

#include <string>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::CommandResult;

TEST(XcoffLink, HelpListsTheXcoffRecordSecond) {
  CommandResult r = testkit::run_qv({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(testkit::contains(r.out + r.err, "supported targets: elf32-powerpc aixcoff-rs6000 "))
      << r.out;
}

}  // namespace
