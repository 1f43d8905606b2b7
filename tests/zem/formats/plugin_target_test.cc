// The "plugin" format record: recognition only through the registered hook,
// the description of inputs (own files, members of normal and thin
// archives) and the conversion of a plugin's symbols.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testkit.h"
#include "zem/core/archive.h"
#include "zem/core/core_queries.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/format.h"
#include "zem/core/member.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/formats/plugin.h"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

struct HandleDeleter {
  void operator()(zem_file *h) const { zem_close_handle(h); }
};
using Handle = std::unique_ptr<zem_file, HandleDeleter>;

// Every test leaves the hook as it found it: none.
class PluginTarget : public ::testing::Test {
 protected:
  void TearDown() override { plugin_target_set_recognition_hook(nullptr); }
};

TEST_F(PluginTarget, OnlyTheHookRecognisesFiles) {
  TempDir dir;
  testkit::write_file(dir / "ir.txt", "QVIR\ndef x\n");
  Handle file(zem_open_read((dir / "ir.txt").c_str(), nullptr));
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(zem_identify_format(file.get(), ZEM_KIND_OBJECT));
  EXPECT_FALSE(plugin_target_hook_accepts(file.get()));

  static zem_file *asked;
  plugin_target_set_recognition_hook([](zem_file *h) -> const zem_target_record * {
    asked = h;
    return &zem_plugin_target;
  });
  EXPECT_TRUE(plugin_target_hook_accepts(file.get()));
  EXPECT_EQ(asked, file.get());
  Handle again(zem_open_read((dir / "ir.txt").c_str(), nullptr));
  ASSERT_TRUE(zem_identify_format(again.get(), ZEM_KIND_OBJECT));
  EXPECT_TRUE(plugin_target_is_this_target(again->target));
  EXPECT_FALSE(plugin_target_is_this_target(zem_default_target()));
}

TEST_F(PluginTarget, DescribesOwnFilesAndArchiveMembers) {
  REQUIRE_TOOL("llvm-ar-19");
  TempDir dir;
  testkit::write_file(dir / "one.txt", "first member");
  testkit::write_file(dir / "two.txt", "second");
  for (const char *thin : {"", "--thin"}) {
    const std::string name = *thin ? "thin.a" : "normal.a";
    std::vector<std::string> argv{"llvm-ar-19", "rcS"};
    if (*thin) argv.push_back(thin);
    argv.insert(argv.end(), {name, "one.txt", "two.txt"});
    ASSERT_EQ(testkit::run(argv, dir.path()).status, 0);
    const std::string path = (dir / name).string();
    Handle archive(zem_open_read(path.c_str(), "plugin"));
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(zem_identify_format(archive.get(), ZEM_KIND_ARCHIVE)) << name;
    zem_file *first = zem_archive_next_member(archive.get(), nullptr);
    zem_file *second = zem_archive_next_member(archive.get(), first);
    ASSERT_NE(second, nullptr) << name;

    plugin_input_file described{};
    ASSERT_TRUE(plugin_target_fill_file_description(second, &described)) << name;
    EXPECT_EQ(described.filesize, 6) << name;
    EXPECT_GE(described.fd, 0);
    if (*thin) {
      // A member of a thin archive is a file of its own.
      EXPECT_EQ(std::string(described.name), second->file_name);
      EXPECT_EQ(described.offset, 0);
    } else {
      // A member of a normal archive is a stretch of the archive.
      EXPECT_EQ(std::string(described.name), path);
      const std::string bytes = testkit::read_file(path);
      EXPECT_EQ(bytes.substr(static_cast<size_t>(described.offset), 6), "second");
    }
  }
  // A plain file: itself, from offset 0, its whole size.
  Handle plain(zem_open_read((dir / "one.txt").c_str(), nullptr));
  plugin_input_file described{};
  ASSERT_TRUE(plugin_target_fill_file_description(plain.get(), &described));
  EXPECT_EQ(described.offset, 0);
  EXPECT_EQ(described.filesize, 12);
}

TEST_F(PluginTarget, ConvertsThePluginsSymbols) {
  TempDir dir;
  testkit::write_file(dir / "ir.txt", "QVIR\n");
  Handle file(zem_open_read((dir / "ir.txt").c_str(), "plugin"));
  ASSERT_NE(file, nullptr);
  char names[6][8] = {"def", "weakdef", "undef", "weakund", "common", "odd"};
  plugin_symbol symbols[6] = {};
  const int kinds[6] = {0, 1, 2, 3, 4, 9};
  for (int i = 0; i < 6; ++i) {
    symbols[i].name = names[i];
    symbols[i].def = kinds[i];
  }
  plugin_format_data data{6, symbols};
  file->format_data = &data;

  static int assertions;
  assertions = 0;
  zem_assert_handler previous =
      zem_install_assert_handler([](const char *, const char *, const char *source, int) {
        if (std::string(source) == "zem/plugin") ++assertions;
      });
  const zem_target_record *t = &zem_plugin_target;
  ASSERT_EQ(t->symbol_table_size(file.get()),
            7 * static_cast<int64_t>(sizeof(zem_symbol_record *)));
  zem_symbol_record *out[7];
  ASSERT_EQ(t->read_symbol_table(file.get(), out), 6);
  EXPECT_EQ(out[6], nullptr);
  struct Expected {
    uint32_t flags;
    bool undefined, common;
  } expected[5] = {{ZEM_SYM_GLOBAL, false, false},
                   {ZEM_SYM_GLOBAL | ZEM_SYM_WEAK, false, false},
                   {ZEM_SYM_GLOBAL, true, false},
                   {ZEM_SYM_GLOBAL | ZEM_SYM_WEAK, true, false},
                   {ZEM_SYM_GLOBAL, false, true}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(out[i]->name, names[i]);
    EXPECT_EQ(out[i]->flags, expected[i].flags) << i;
    EXPECT_EQ(zem_is_und_section(out[i]->section), expected[i].undefined) << i;
    EXPECT_EQ((out[i]->section->flags & ZEM_SEC_IS_COMMON) != 0, expected[i].common) << i;
    EXPECT_EQ(out[i]->user_data, &symbols[i]);
    EXPECT_EQ(out[i]->owner, file.get());
  }
  EXPECT_STREQ(out[0]->section->name, ".text");
  // A kind outside the enumeration is reported and gets no flags.
  EXPECT_EQ(assertions, 1);
  EXPECT_EQ(out[5]->flags, 0u);
  EXPECT_EQ(out[5]->section, nullptr);

  // A negative count is reported too, and reads as no symbols.
  data.symbol_count = -2;
  EXPECT_EQ(t->symbol_table_size(file.get()), 0);
  EXPECT_EQ(assertions, 2);
  // Slots that mean nothing for such a file are reported, the run goes on.
  EXPECT_EQ(t->headers_size(file.get(), nullptr), 0);
  EXPECT_TRUE(t->copy_file_private_data(file.get(), file.get()));
  EXPECT_EQ(assertions, 4);
  zem_install_assert_handler(previous);
  file->format_data = nullptr;
}

// The plugin record's answer to whether a core belongs to a program: the
// generic comparison of base names.
TEST(CoreQueries, GenericComparisonOfBaseNames) {
  TempDir dir;
  testkit::write_file(dir / "f", "x");
  static const char *command;
  zem_target_record core_record = zem_plugin_target;
  core_record.core_failing_command = [](zem_file *) { return command; };
  Handle core(zem_open_read((dir / "f").c_str(), nullptr));
  Handle program(zem_open_read((dir / "f").c_str(), nullptr));
  ASSERT_NE(core, nullptr);
  const zem_target_record *saved = core->target;
  core->target = &core_record;
  core->kind = ZEM_KIND_CORE;
  program->kind = ZEM_KIND_OBJECT;
  EXPECT_EQ(zem_plugin_target.core_matches_program, zem_generic_core_matches_program);
  struct Case {
    const char *command, *program;
    bool matches;
  } cases[] = {
      {"/usr/bin/Prog", "build/PROG", true},
      {"/usr/bin/prog", "c:\\tools\\prog", false},
      {nullptr, "anything", true},
      {"prog", "other", false},
  };
  for (const Case &c : cases) {
    command = c.command;
    free(const_cast<char *>(program->file_name));
    program->file_name = strdup(c.program);
    EXPECT_EQ(zem_core_matches_program(core.get(), program.get()), c.matches) << c.program;
  }
  // Only a core answers; an object file is the wrong kind for a core.
  EXPECT_EQ(zem_core_failing_command(program.get()), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  EXPECT_FALSE(zem_core_matches_program(program.get(), core.get()));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
  core->target = saved;
  core->kind = ZEM_KIND_UNKNOWN;
  program->kind = ZEM_KIND_UNKNOWN;
}

}  // namespace
