// Response files as the qv program sees them: expanded at start-up, before
// any option is read.
#include "testkit.h"

using namespace testkit;

namespace {

TEST(ResponseFiles, DirectoryIsAnError) {
  TempDir dir;
  // The whole error text is compared, so any further message, such as one from the option parser,
  // would fail the test.
  CommandResult r = run_qv({"@" + dir.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, qv_binary().string() + ": error: @-file refers to a directory\n");
}

TEST(ResponseFiles, NestedFileNamingADirectoryIsExpandedFirst) {
  TempDir dir;
  // The directory is named only inside `outer`, so the error can appear only if arguments read
  // from a file are expanded in turn.
  write_file(dir / "outer", "@" + dir.path().string() + "\n");
  CommandResult r = run_qv({"@" + (dir / "outer").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, qv_binary().string() + ": error: @-file refers to a directory\n");
}

TEST(ResponseFiles, SelfNamingFileStopsAtTheLimit) {
  TempDir dir;
  const std::string self = "@" + (dir / "self").string();
  // Each expansion yields the same argument again, so only a limit on the number of expansions
  // ends the run.
  write_file(dir / "self", self + "\n");
  CommandResult r = run_qv({self});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, qv_binary().string() + ": error: too many @-files encountered\n");
}

TEST(ResponseFiles, MissingFileReachesTheOptionParserUnchanged) {
  TempDir dir;
  // Running in the fresh, empty directory ensures that the relative name `missing` matches no
  // file.
  CommandResult r = run_qv({"@missing"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // Both expansion errors above contain "@-file"; its absence, with the name still carrying its
  // "@", shows the argument was passed on literally.
  EXPECT_EQ(r.err.find("@-file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("@missing"), std::string::npos) << r.err;
}

}  // namespace
