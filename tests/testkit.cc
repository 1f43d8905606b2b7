/*
 * Gives the tests scratch folders, file reading and writing, and child processes. Whatever starts
 * a program goes through run(), which passes input and output through files in a scratch folder of
 * its own, waits for the child and reads the files back before that folder is removed. The helpers
 * for the qv binary, clang and the PowerPC emulator build their argument lists for it. Linking
 * this code in also registers a test environment that sets how death tests start their children.
 */
#include "testkit.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testkit {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qvtest.XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it gets the string's own buffer and
  // tmpl then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path &file, std::string_view contents) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

CommandResult run(const std::vector<std::string> &argv, const fs::path &cwd, std::string_view input) {
  // Files take output of any length, while a pipe that nobody reads until the child exits could
  // fill up and block it.
  TempDir io;
  const fs::path in_file = io / "stdin", out_file = io / "stdout", err_file = io / "stderr";
  write_file(in_file, input);

  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  CommandResult result;
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    int in = open(in_file.c_str(), O_RDONLY);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 marks a
    // failed set-up, 127 a program that could not be started.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 11 gives 128 + 11 = 139.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  return result;
}

bool have_tool(std::string_view name) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

fs::path qv_binary() { return QV_BINARY; }

CommandResult run_qv(const std::vector<std::string> &args, const fs::path &cwd) {
  std::vector<std::string> argv{qv_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cwd);
}

fs::path compile(const fs::path &source, std::string_view triple, const std::vector<std::string> &flags) {
  fs::path object = source;
  object.replace_extension(".o");
  std::vector<std::string> argv{"clang-19", "--target=" + std::string(triple), "-c", "-o", object.string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(source.string());
  CommandResult r = run(argv);
  // The failure is recorded without stopping the test, so the caller gets the path even when no
  // object was written.
  EXPECT_EQ(r.status, 0) << "clang-19 failed on " << source << ":\n" << r.err;
  return object;
}

CommandResult run_ppc(const fs::path &program, const std::vector<std::string> &args) {
  std::vector<std::string> argv{"qemu-ppc", "-L", kPpcSysroot.string(), program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

}  // namespace testkit

namespace {

// The process's worker pool outlives every test, and a worker may hold a
// lock (the chunk reserve's, the heap's) at the moment a death test forks:
// a child that only forked would wait for it forever. Each child starts the
// test program afresh instead.
class fresh_death_test_children : public testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[maybe_unused]] const testing::Environment *const death_test_children =
    testing::AddGlobalTestEnvironment(new fresh_death_test_children);

}  // namespace
