// Shared pieces of the XCOFF tests: a C source with the constructs whose
// csects, storage classes and relocations matter, opening objects and
// archives through the XCOFF record, and the library's view of an object in
// the same form as `llvm-readobj-19` prints it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../testkit.h"
#include "zem/core/errors.h"
#include "zem/core/format.h"
#include "zem/xcoff/xcoff.h"

namespace xcoff_test {

namespace fs = std::filesystem;

inline constexpr const char *kSource = R"(
int counter = 7;
int zeroed;
static int hidden_s = 3;
__attribute__((weak)) int weakv = 1;
__attribute__((visibility("hidden"))) int hid(int x) { return x + hidden_s; }
const char *msg = "hello world, a string constant";
extern int ext(int);
int (*fp)(int) = ext;
int a_rather_long_function_name(int x) {
  switch (x) { case 0: return 3; case 1: return 9; case 2: return 12; case 3: return 44;
               case 4: return 5; default: return ext(x); }
}
__attribute__((weak)) int wf(void) { return counter + zeroed; }
)";

struct Closer {
  void operator()(zem_file *h) const { zem_close_handle(h); }
};
using Handle = std::unique_ptr<zem_file, Closer>;

// Opens a file and recognises it in the given kind through "aixcoff-rs6000";
// null when it is not recognised.
inline Handle open_xcoff(const fs::path &path, unsigned kind = ZEM_KIND_OBJECT) {
  zem_file *h = zem_open_read(path.c_str(), "aixcoff-rs6000");
  if (h == nullptr) return nullptr;
  if (!zem_identify_format(h, kind)) {
    zem_close_handle(h);
    return nullptr;
  }
  return Handle(h);
}

// Compiles kSource (or `source`) for AIX with the given flags.
inline fs::path compile_aix(const testkit::TempDir &dir, const std::string &name,
                            const std::vector<std::string> &flags,
                            const char *source = kSource) {
  testkit::write_file(dir / (name + ".c"), source);
  std::vector<std::string> all{"-O2"};
  all.insert(all.end(), flags.begin(), flags.end());
  return testkit::compile(dir / (name + ".c"), "powerpc-ibm-aix", all);
}

// The canonical symbols of a handle.
inline std::vector<zem_symbol_record *> symbols_of(zem_file *h) {
  const int64_t bytes = h->target->symbol_table_size(h);
  EXPECT_GT(bytes, 0);
  std::vector<zem_symbol_record *> symbols(static_cast<size_t>(bytes) / sizeof(void *) + 1);
  const int64_t count = h->target->read_symbol_table(h, symbols.data());
  EXPECT_GE(count, 0) << zem_error_text(zem_current_error());
  symbols.resize(count < 0 ? 0 : static_cast<size_t>(count));
  return symbols;
}

}  // namespace xcoff_test
