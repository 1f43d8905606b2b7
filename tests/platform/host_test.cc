/*
 * Runs the platform layer's path, process, library-loading and null-device functions against the
 * live system and compares the results with values worked out from temporary directories, the
 * process's own settings and the C library. The tests share no fixture. Where one changes PATH,
 * the working directory or the affinity mask, which belong to the whole process, it saves the old
 * value, collects results, puts the value back and then compares. The test that must end in a
 * signal does so in a child process.
 */
#include "platform/host.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "testkit.h"

namespace {

using testkit::TempDir;

TEST(HostPaths, FullPathJoinsAndNormalises) {
  std::string cwd = *host_current_dir();
  // A relative or empty input is taken from the current directory, and `..` at the root stays
  // there: /../../x loses both and gives /x.
  const std::pair<const char *, std::string> cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/./b//c/", "/a/b/c"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/", "/"},
      {"x/y", cwd + "/x/y"},
      {"./x/../y", cwd + "/y"},
      {"", cwd},
  };
  for (const auto &[input, expected] : cases) EXPECT_EQ(*host_full_path(input), expected) << input;
}

TEST(HostPaths, FullPathDoesNotResolveLinks) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  std::string link = (dir / "link").string();
  // The link and its target share a parent, so this result is the same read either way; the line
  // after it tells the two apart, as resolving the link would give real/f.
  EXPECT_EQ(*host_full_path(link + "/../x"), dir.path().string() + "/x");
  EXPECT_EQ(*host_full_path(link + "/f"), link + "/f");
}

TEST(HostPaths, JoinAddsOneSeparator) {
  EXPECT_EQ(host_path_join("/a", "b"), "/a/b");
  EXPECT_EQ(host_path_join("/a/", "b"), "/a/b");
  EXPECT_EQ(host_path_join("", "b"), "b");
}

TEST(HostPaths, LowerCasingTouchesOnlyAsciiLetters) {
  char text[] = "Mixed/CASE-\xc9t\xe9.O";
  host_lower_ascii(text, sizeof text - 1);
  EXPECT_STREQ(text, "mixed/case-\xc9t\xe9.o");
  char partial[] = "ABC";
  // The count bounds the work, not the terminator: with 2, the C stays.
  host_lower_ascii(partial, 2);
  EXPECT_STREQ(partial, "abC");
}

TEST(HostPaths, SearchPathFindsRegularFilesOnly) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "first").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "second").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "first" / "tool").c_str(), 0700), 0);  // a directory does not count
  testkit::write_file(dir / "second" / "tool", "");
  testkit::write_file(dir / "local", "");

  // Copied at once, because the setenv calls below may invalidate the pointer getenv returned.
  const char *old = std::getenv("PATH");
  std::string saved = old != nullptr ? old : "";
  std::string first = (dir / "first").string(), second = (dir / "second").string();
  setenv("PATH", (first + ":" + second + "/").c_str(), 1);
  std::optional<std::string> tool = host_search_path("tool");
  std::optional<std::string> absent = host_search_path("absent");
  std::optional<std::string> windows = host_search_path("tool.exe");
  setenv("PATH", (first + "::").c_str(), 1);  // an empty element is the current directory
  std::string here = *host_current_dir();
  // The directory has to change for the empty element to reach the file, and the hit comes back
  // relative, as ./local.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::optional<std::string> local = host_search_path("local");
  ASSERT_EQ(chdir(here.c_str()), 0);
  unsetenv("PATH");
  std::optional<std::string> no_path = host_search_path("tool");
  setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(tool, second + "/tool");
  EXPECT_FALSE(absent);
  EXPECT_FALSE(windows);
  EXPECT_EQ(local, "./local");
  EXPECT_FALSE(no_path);
}

TEST(HostProcess, CpuTimeAdvancesInMicroseconds) {
  std::uint64_t start = host_cpu_time_usec();
  volatile std::uint64_t sink = 0;
  // The volatile sink keeps the loop from being optimised away. The upper bound checks the unit:
  // 0.1 s of work is 100000 microseconds, but counted in nanoseconds it would be 100000000, over
  // the limit of 60000000.
  for (std::uint64_t i = 0; i < 30000000; ++i) sink = sink + i;
  std::uint64_t end = host_cpu_time_usec();
  EXPECT_GT(end, start);
  EXPECT_LT(end - start, 60u * 1000 * 1000);
}

// A thread pinned to one processor may use one, whatever the machine has;
// unpinned it may use at least one and no more than the machine has.
TEST(HostProcess, UsableProcessorsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const unsigned usable = host_usable_processors();
  EXPECT_GE(usable, 1u);
  EXPECT_LE(usable, static_cast<unsigned>(CPU_COUNT(&all)));

  cpu_set_t one;
  CPU_ZERO(&one);
  // The pinned processor is taken from the allowed set, as asking for one outside it could fail.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = host_usable_processors();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
}

TEST(HostProcess, UuidsAreRandomVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::uint8_t id[16];
    ASSERT_TRUE(host_uuid_bytes(id));
    // The version is the high half of byte 6 and the variant the top two bits of byte 8: 0x4f
    // gives 4, 0xbf gives 2.
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] >> 6, 2);
    seen.insert(std::string(reinterpret_cast<char *>(id), 16));
  }
  EXPECT_EQ(seen.size(), 20u);
}

// The last words run once, then the fault ends the process as it would have.
TEST(HostProcessDeathTest, FatalFaultsCallTheLastWordsFirst) {
  EXPECT_EXIT(
      {
        host_on_fatal_fault([] { (void)!write(2, "last words\n", 11); });
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "last words");
}

TEST(HostDl, LoadsAndLooksUpSymbols) {
  void *library = host_dl_open("libc.so.6");
  ASSERT_NE(library, nullptr) << host_dl_error();
  auto *length = reinterpret_cast<std::size_t (*)(const char *)>(host_dl_symbol(library, "strlen"));
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_EQ(host_dl_symbol(library, "no_such_symbol_here"), nullptr);
  EXPECT_NE(std::strlen(host_dl_error()), 0u);
  EXPECT_EQ(host_dl_close(library), 0);

  EXPECT_EQ(host_dl_open("/nonexistent/plugin.so"), nullptr);
  EXPECT_NE(std::strstr(host_dl_error(), "plugin.so"), nullptr);
}

TEST(HostMisc, NullDeviceDiscardsWhatIsWritten) {
  std::FILE *sink = std::fopen(host_null_device, "r+");
  ASSERT_NE(sink, nullptr);
  EXPECT_GE(std::fputs("gone", sink), 0);
  EXPECT_EQ(std::fflush(sink), 0);
  // An update stream needs a reposition between writing and reading; the end of file then shows
  // that nothing was kept.
  std::rewind(sink);
  EXPECT_EQ(std::fgetc(sink), EOF);
  std::fclose(sink);
}

}  // namespace
