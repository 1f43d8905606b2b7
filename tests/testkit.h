// Helpers shared by the unit and end-to-end tests: scratch folders, running
// programs with their output captured, and the PowerPC cross tools.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const fs::path &path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH) with the other elements as arguments, in the
// given folder when one is named; standard input is the given text.
CommandResult run(const std::vector<std::string> &argv, const fs::path &cwd = {},
                  std::string_view input = {});

// Whether `part` occurs in `text`.
inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string read_file(const fs::path &file);
void write_file(const fs::path &file, std::string_view contents);

// True when the named program can be found in PATH.
bool have_tool(std::string_view name);

// The qv binary under test.
fs::path qv_binary();
CommandResult run_qv(const std::vector<std::string> &args, const fs::path &cwd = {});

// Compiles one C, C++ or assembly source (chosen by the file name's suffix)
// for the given clang target triple into an object file. Fails the test with
// the compiler's messages when it does not compile.
fs::path compile(const fs::path &source, std::string_view triple,
                 const std::vector<std::string> &flags = {});

// Runs a big-endian 32-bit PowerPC Linux program under user-mode emulation
// against the cross C library.
CommandResult run_ppc(const fs::path &program, const std::vector<std::string> &args = {});

// Where the cross C library and the cross compiler's support files live.
inline const fs::path kPpcSysroot = "/usr/powerpc-linux-gnu";
inline const fs::path kPpcGccLib = "/usr/lib/gcc-cross/powerpc-linux-gnu/12";

}  // namespace testkit

// Skips the test when a tool is missing, except in CI, where every tool the
// project's set-up installs must be there.
#define REQUIRE_TOOL(name)                                                     \
  do {                                                                         \
    if (!::testkit::have_tool(name)) {                                         \
      if (std::getenv("CI") != nullptr) FAIL() << "missing tool: " << (name); \
      GTEST_SKIP() << "missing tool: " << (name);                              \
    }                                                                          \
  } while (0)
