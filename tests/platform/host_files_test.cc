#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/host.h"
#include "testkit.h"

TEST(HostFiles, WritingAnExistingFileKeepsItsOtherBytes) {
  testkit::TempDir dir;
  const std::string name = (dir / "f").string();
  testkit::write_file(name, "0123456789");
  std::FILE *stream = host_open_existing_for_writing(name.c_str());
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(host_stream_is_write_only(stream));
  ASSERT_EQ(std::fseek(stream, 4, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite("ab", 1, 2, stream), 2u);
  char c;
  EXPECT_EQ(std::fread(&c, 1, 1, stream), 0u);  // it cannot read
  std::fclose(stream);
  EXPECT_EQ(testkit::read_file(name), "0123ab6789");

  EXPECT_EQ(host_open_existing_for_writing((dir / "missing").c_str()), nullptr);
  std::FILE *both = std::fopen(name.c_str(), "r+b");
  ASSERT_NE(both, nullptr);
  EXPECT_FALSE(host_stream_is_write_only(both));
  std::fclose(both);
}
