// Input sections relocated on worker threads: the output file, the
// reports and their order, and the link's result are those of the link
// without workers, also when workers give sections up.
#include "final_link_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/work_pool.h"
#include "zem/core/endian.h"
#include "zem/elflink/elflink-relocate-ahead.h"

namespace elflinktest {
namespace {

std::vector<std::string> &reports() {
  static std::vector<std::string> list;
  return list;
}
void report(const char *format, ...) { reports().push_back(format); }
void report_list(const char *format, va_list) { reports().push_back(format); }
// Undefined symbols named "fatal..." stop the link.
bool report_undefined(zem_link_params *, const char *name, zem_file *, zem_section_record *section,
                      uint32_t, bool) {
  reports().push_back(std::string("undefined ") + name + " in " + section->name);
  return strncmp(name, "fatal", 5) != 0;
}
const zem_link_report_ops kAheadReport = [] {
  zem_link_report_ops ops = kReport;
  ops.on_undefined_symbol = report_undefined;
  ops.on_error_message = ops.on_info_message = ops.on_map_message = report;
  ops.on_error_vmessage = ops.on_info_vmessage = ops.on_map_vmessage = report_list;
  return ops;
}();

// A backend whose relocations add the symbol's address to a word (all the
// inputs here have), reporting symbols that are not defined.
int add_addresses(zem_file *, zem_link_params *params, zem_file *input, zem_section_record *section,
                  uint8_t *contents, zem_elf_reloc_record *relocs, zem_elf_raw_symbol *locals,
                  zem_section_record **sections) {
  const zem_elf_file_data *data = zem_elf_data(input);
  const uint32_t local_count = data->symtab_header.sh_info;
  for (uint32_t i = 0; i < section->reloc_count; ++i) {
    const zem_elf_reloc_record &r = relocs[i];
    const uint32_t index = zem_elf_r_sym(r.r_info);
    uint32_t value = static_cast<uint32_t>(r.r_addend);
    if (index < local_count) {
      const zem_section_record *s = sections[index];
      if (s != nullptr && s->output_section != nullptr)
        value += s->output_section->address + s->output_offset + locals[index].st_value;
    } else {
      const zem_elf_link_symbol *h =
          zem_elf_follow_links(zem_elf_sym(data->symbol_links[index - local_count]));
      if (!zem_link_is_defined(&h->root)) {
        if (!params->callbacks->on_undefined_symbol(params, h->root.root.string, input, section,
                                                    r.r_offset, true))
          return 0;
        continue;
      }
      const zem_section_record *s = h->root.def_section;
      if (s->output_section != nullptr)
        value += h->root.def_value + s->output_offset + s->output_section->address;
    }
    zem_put_be32(zem_get_be32(contents + r.r_offset) + value, contents + r.r_offset);
  }
  return 1;
}
const zem_elf_target_hooks kAddHooks = [] {
  zem_elf_target_hooks h = zem_elf32_generic_hooks;
  h.relocate_section = reinterpret_cast<zem_elf_opaque_hook>(add_addresses);
  return h;
}();
const zem_target_record kAddRecord = [] {
  zem_target_record r = kFinalRecord;
  r.backend_data = &kAddHooks;
  return r;
}();

struct LinkResult {
  bool linked;
  std::vector<std::string> reports;
  std::string output;  // the file's bytes after a successful link
};

class RelocateAheadTest : public ElfFinalLinkTest {
 protected:
  void TearDown() override {
    elf_use_relocation_pool_for_testing(nullptr);
    elf_use_output_write_for_testing(nullptr);
    ElfFinalLinkTest::TearDown();
  }

  // Links the sources (".c" compiled with debugging information, ".s"
  // assembled) with a pool of the given workers.
  LinkResult link(unsigned workers, const std::vector<std::pair<std::string, std::string>> &sources) {
    work_pool pool(workers);
    elf_use_relocation_pool_for_testing(&pool);
    reports().clear();
    EXPECT_TRUE(start(ZEM_OUTPUT_EXECUTABLE, &kAddRecord));
    params_.callbacks = &kAheadReport;
    for (const auto &[name, text] : sources) {
      testkit::write_file(dir_ / name, text);
      const auto path = testkit::compile(dir_ / name, "powerpc-unknown-eabi", {"-g", "-O1"});
      elftest::Handle h = elftest::open_elf(path.string(), &kLinkBig);
      EXPECT_NE(h, nullptr);
      inputs_.push_back(std::move(h));
      zem_file *f = inputs_.back().get();
      *tail_ = f;
      tail_ = reinterpret_cast<zem_file **>(&f->link_next_or_table);
      EXPECT_TRUE(zem_elf_add_file_symbols(f, &params_));
    }
    gather(".text", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_CODE, 0x10000);
    gather(".data", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0x20000);
    gather(".bss", ZEM_SEC_ALLOC, 0x30000);
    for (const char *debug : {".debug_abbrev", ".debug_info", ".debug_str_offsets", ".debug_str",
                              ".debug_addr", ".debug_line", ".debug_line_str"})
      gather(debug, ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DEBUGGING, 0);
    LinkResult result{output_->target->run_final_link(output_, &params_), reports(), ""};
    params_.hash->release(output_);
    params_.hash = nullptr;
    if (result.linked) {
      EXPECT_TRUE(zem_close_handle(output_));
      result.output = testkit::read_file(dir_ / "out");
    } else {
      zem_close_handle_unwritten(output_);
    }
    output_ = nullptr;
    inputs_.clear();
    return result;
  }

  void expect_same_with_workers(const std::vector<std::pair<std::string, std::string>> &sources) {
    const LinkResult serial = link(0, sources);
    for (unsigned workers : {1u, 3u}) {
      const LinkResult ahead = link(workers, sources);
      EXPECT_EQ(ahead.linked, serial.linked) << workers;
      EXPECT_EQ(ahead.reports, serial.reports) << workers;
      EXPECT_TRUE(ahead.output == serial.output) << workers << " workers: the output differs";
    }
  }
};

// A C unit with a global, a static function and a function named `name`.
std::string unit(const std::string &name) {
  const std::string counter = name + "_counter";
  return "int " + counter + ";\nstatic int twice(int x) { return 2 * x + " + counter + "; }\nint " +
         name + "(int x) { " + counter + " += x; return twice(x); }\n";
}

TEST_F(RelocateAheadTest, OutputOfCompiledUnitsDoesNotDependOnTheWorkers) {
  const LinkResult serial = link(0, {{"a.c", unit("f")}, {"b.c", unit("g")}, {"c.c", unit("h")}});
  ASSERT_TRUE(serial.linked);
  ASSERT_GT(serial.output.size(), 1000u);
  expect_same_with_workers({{"a.c", unit("f")}, {"b.c", unit("g")}, {"c.c", unit("h")}});
}

std::atomic<int> worker_writes{0};
// Refuses every other write the workers make, as a full device would.
bool refuse_every_other(int descriptor, const uint8_t *bytes, uint64_t count, uint64_t at) {
  if (worker_writes++ % 2 == 0) {
    errno = ENOSPC;
    return false;
  }
  return static_cast<uint64_t>(pwrite(descriptor, bytes, count, static_cast<off_t>(at))) == count;
}

// The workers write a batch's sections that lie next to one another in the
// output as one range; a range the file refuses is redone in order by the
// serial code, whose own writes then decide the link's fate.
TEST_F(RelocateAheadTest, SectionsWhoseWriteIsRefusedAreRedone) {
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"a.c", unit("f")}, {"b.c", unit("g")}, {"c.c", unit("h")}, {"d.c", unit("k")}};
  elf_use_output_write_for_testing(refuse_every_other);
  worker_writes = 0;
  expect_same_with_workers(sources);
  EXPECT_GT(worker_writes.load(), 1);
}

// Reports from sections given up by the workers and redone in order, loaded
// or not, interleave as in the serial link; a failing report stops the link
// where the serial link stops.
TEST_F(RelocateAheadTest, ReportsKeepTheirOrderAndFailuresTheirPlace) {
  // The second input's reference in `section` is to `symbol`, the other
  // inputs' references in every section are to missing symbols. A section
  // group in each input has the relocations of its sections read ahead.
  auto source = [](const std::string &name, const std::string &section, const std::string &symbol) {
    std::string text = ".section .text.once,\"axG\",@progbits,once_" + name + ",comdat\n.long 0\n";
    for (const char *place : {".text", ".data", ".section .debug_info,\"\",@progbits"})
      text += std::string(place) + "\n.long " + (section == place ? symbol : "missing") + "_" +
              name + "_" + (place[1] == 's' ? "debug" : place + 1) + "\n";
    return text;
  };
  const struct {
    const char *section;
    const char *symbol;
  } cases[] = {{".text", "fatal"}, {".data", "fatal"},
               {".section .debug_info,\"\",@progbits", "fatal"}, {".data", "missing"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.symbol);
    expect_same_with_workers({{"a.s", source("a", "", "")},
                              {"b.s", source("b", c.section, c.symbol)},
                              {"c.c", unit("h")},
                              {"d.s", source("d", "", "")}});
  }
  // A section larger than the link keeps in flight makes the main thread
  // wait for the oldest sections, and redo them, while later ones are out.
  expect_same_with_workers({{"a.s", source("a", "", "")},
                            {"b.s", source("b", "", "")},
                            {"big.s", ".data\n.zero 40000000\n"},
                            {"d.s", source("d", "", "")}});
  const LinkResult failing = link(3, {{"a.s", source("a", "", "")},
                                      {"b.s", source("b", ".data", "fatal")},
                                      {"d.s", source("d", "", "")}});
  EXPECT_FALSE(failing.linked);
  ASSERT_EQ(failing.reports.size(), 5u);
  EXPECT_EQ(failing.reports.front(), "undefined missing_a_text in .text");
  EXPECT_EQ(failing.reports.back(), "undefined fatal_b_data in .data");
}

}  // namespace
}  // namespace elflinktest
