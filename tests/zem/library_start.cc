// Every test of the library runs after the library's start-up, as every
// program that uses the library does.
#include <gtest/gtest.h>

#include "zem/targets/target_list.h"

namespace {

struct LibraryStart : ::testing::Environment {
  void SetUp() override { zem_initialise(); }
};

const ::testing::Environment *const kStart = ::testing::AddGlobalTestEnvironment(new LibraryStart);

}  // namespace
