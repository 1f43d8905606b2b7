// The link driver run end to end over stand-in layout phases: opening the
// output, the entry address, overlapping sections, overflowed regions,
// required symbols, .startof./.sizeof. symbols and the byte-order choice of
// the output target.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "qv/link/qvemul.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang_builders.h"

namespace {

using drivertest::stderr_of;

// What the stand-in mapping phase does to the output (set by each test).
void (*map_step)(zem_file *output) = nullptr;

void nothing() {}
void nothing_in_phase(int) {}
void no_wildcards(lang_wildcard_node *, lang_section_visit_fn, void *) {}
void no_sizing(bool *, bool) {}
// A test that leaves map_step null gets an output without sections. The step runs after the inputs
// are loaded, so it may use lang_loaded_chain.
void stand_in_mapping() {
  if (map_step != nullptr) map_step(qv_link_params.output);
}

// The initialisers go by position and must keep the order of the fields of lang_layout_steps.
// Several phases have the same signature, so exchanging two of them would still compile.
const lang_layout_steps kStandInLayout = {
    nothing_in_phase, nothing, nothing, no_wildcards, nothing,
    stand_in_mapping, nothing, nothing, no_sizing,
};

// Adds an output section with its addresses and size already final, as no real layout phase runs
// to compute them. The run address (vma) and load address (lma) are separate so that a test can
// make just one of them overlap.
zem_section_record *add_section(zem_file *output, const char *name, uint32_t flags,
                                uint32_t vma, uint32_t lma, uint32_t size) {
  zem_section_record *s = zem_add_section_with_flags(output, name, flags);
  s->address = vma;
  s->load_address = lma;
  s->size = size;
  return s;
}

class DriverTest : public drivertest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The phases are global, so the real ones are saved before being replaced and TearDown puts
    // them back for other tests. map_step is reset as well, or the previous test's step would run
    // in this one.
    saved_layout = lang_layout;
    lang_layout = kStandInLayout;
    map_step = nullptr;
    search_set_output_arch("powerpc:common", ZEM_ARCH_UNKNOWN);
    lang_output_format = "binary";
    binary_input("in.bin", 32);
    // TARGET has to come before INPUT: it sets the format for the inputs that follow, and a raw
    // file has nothing in its contents by which a format could be recognised.
    scripttest::parse("TARGET(binary) INPUT(in.bin)");
    lang_add_output_statement("out.bin");
  }
  void TearDown() override {
    lang_layout = saved_layout;
    EngineTest::TearDown();
  }

  // Runs the whole driver and returns what it wrote to stderr; an empty string means that it
  // reported nothing. The results are read afterwards from the global link state.
  std::string link() {
    return stderr_of([] { lang_link_driver(); });
  }

  lang_layout_steps saved_layout{};
};

TEST_F(DriverTest, OpensTheOutputAndLoadsTheInputs) {
  EXPECT_EQ(link(), "");
  zem_file *output = qv_link_params.output;
  ASSERT_NE(output, nullptr);
  EXPECT_STREQ(output->target->name, "binary");
  // Once the output has been opened, a link that fails later must not leave a partial file behind.
  EXPECT_TRUE(qv_delete_output_on_failure);
  ASSERT_NE(lang_loaded_chain, nullptr);
  EXPECT_STREQ(lang_loaded_chain->file->file_name, "in.bin");
  EXPECT_TRUE(qv_settings.make_executable);
}

// One form of the entry option. A start of 0 means that the start address is not compared, only
// the message.
struct EntryCase {
  const char *entry;
  bool with_text;
  uint32_t start;
  const char *message;
};

class DriverEntryTest : public DriverTest, public testing::WithParamInterface<EntryCase> {};

TEST_P(DriverEntryTest, EntryAddress) {
  const EntryCase &c = GetParam();
  // map_step is a plain function pointer, so its lambda can capture nothing and reads this static
  // instead. The value is assigned on a separate line because an initialiser would run for the
  // first parameter only.
  static bool with_text;
  with_text = c.with_text;
  map_step = [](zem_file *output) {
    if (!with_text) return;
    zem_section_record *text =
        add_section(output, ".text", ZEM_SEC_ALLOC | ZEM_SEC_LOAD, 0x10000074, 0x10000074, 32);
    // Places the input's 32 bytes 0x10 into .text, so that the end symbol of in.bin gets a known
    // address: 0x10000074 + 0x10 + 32 = 0x100000a4.
    zem_section_record *data = zem_find_section(lang_loaded_chain->file, ".data");
    data->output_section = text;
    data->output_offset = 0x10;
  };
  lang_set_entry_symbol(c.entry, true);
  EXPECT_EQ(link(), c.message);
  if (c.start != 0) {
    EXPECT_EQ(qv_link_params.output->start_address, c.start);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DriverEntryTest,
    testing::Values(
        EntryCase{"0x1000", true, 0x1000, ""},
        EntryCase{"_binary_in_bin_end", true, 0x10000074 + 0x10 + 32, ""},
        EntryCase{"foo", true, 0x10000074,
                  "qv: warning: cannot find entry symbol foo; defaulting to 10000074\n"},
        EntryCase{"foo", false, 0,
                  "qv: warning: cannot find entry symbol foo; not setting start address\n"}));

TEST_F(DriverTest, OverlappingLoadAddressesAndOverlays) {
  map_step = [](zem_file *output) {
    const uint32_t loaded = ZEM_SEC_ALLOC | ZEM_SEC_LOAD;
    add_section(output, ".a", loaded, 0x1000, 0x100, 0x20);
    // The load range of .a is 0x100 to 0x11f and that of .b 0x110 to 0x11f, so they collide
    // although their run addresses lie far apart. One error is expected, and it names the load
    // addresses.
    add_section(output, ".b", loaded, 0x2000, 0x110, 0x10);
    // Two sections that are not loaded start together: an overlay.
    add_section(output, ".o1", ZEM_SEC_ALLOC, 0x3000, 0x3000, 0x10);
    add_section(output, ".o2", ZEM_SEC_ALLOC, 0x3000, 0x3000, 0x10);
    // Lies at the start of .a's load range but has no bytes, so it cannot overlap anything.
    add_section(output, ".empty", loaded, 0x100, 0x100, 0);
  };
  EXPECT_EQ(link(), "qv: section .b LMA [00000110,0000011f] overlaps section .a LMA "
                    "[00000100,0000011f]\n");
  EXPECT_FALSE(qv_settings.make_executable);
}

TEST_F(DriverTest, OverlappingRunAddresses) {
  map_step = [](zem_file *output) {
    add_section(output, ".a", ZEM_SEC_ALLOC, 0x1000, 0x1000, 0x20);
    // Starts inside .a (0x1000 to 0x101f) but not at the same address, so it does not count as an
    // overlay like .o1 and .o2 in the test above.
    add_section(output, ".b", ZEM_SEC_ALLOC, 0x1010, 0x1010, 0x20);
  };
  EXPECT_EQ(link(), "qv: section .b VMA [00001010,0000102f] overlaps section .a VMA "
                    "[00001000,0000101f]\n");
}

TEST_F(DriverTest, OverflowedRegionsAreSummed) {
  scripttest::parse("MEMORY { rom : ORIGIN = 0x100, LENGTH = 0x10 }");
  lang_region *rom = lang_region_lookup("rom", false);
  rom->origin = 0x100;
  rom->length = 0x10;
  rom->current = 0x118;
  rom->overflow_reported = true;
  map_step = [](zem_file *output) {
    add_section(output, ".a", ZEM_SEC_ALLOC | ZEM_SEC_LOAD, 0x100, 0x100, 0x10);
    // Begins where .a ends, so the region's total is the only message.
    add_section(output, ".b", ZEM_SEC_ALLOC | ZEM_SEC_LOAD, 0x110, 0x110, 0x8);
  };
  EXPECT_EQ(link(), "qv: region `rom' overflowed by 8 bytes\n");
  EXPECT_FALSE(qv_settings.make_executable);
}

TEST_F(DriverTest, RequiredSymbolsAndSectionSymbols) {
  lang_add_required_symbol("needed");
  // Loading in.bin as raw binary defines this symbol, so only `needed' is reported.
  lang_add_required_symbol("_binary_in_bin_start");
  // The name is the prefix .sizeof. followed by the section name .text, hence the two dots in a
  // row.
  lang_add_undefined_request(".sizeof..text", false);
  lang_add_undefined_request(".startof..text", false);
  map_step = [](zem_file *output) {
    add_section(output, ".text", ZEM_SEC_ALLOC | ZEM_SEC_LOAD, 0x400, 0x400, 0x24);
  };
  EXPECT_EQ(link(), "qv: required symbol `needed' not defined\n");
  EXPECT_FALSE(qv_settings.make_executable);
  zem_link_hash_table *hash = qv_link_params.hash;
  zem_link_hash_entry *size = zem_link_hash_lookup(hash, ".sizeof..text", false, false, true);
  zem_link_hash_entry *start = zem_link_hash_lookup(hash, ".startof..text", false, false, true);
  ASSERT_EQ(size->type, ZEM_LINK_DEFINED);
  // A size is a plain number and so belongs to the absolute section. The start symbol below is
  // instead offset 0 within .text, so its address is that of the section.
  EXPECT_EQ(size->def_section, &zem_abs_section);
  EXPECT_EQ(size->def_value, 0x24u);
  ASSERT_EQ(start->type, ZEM_LINK_DEFINED);
  EXPECT_STREQ(start->def_section->name, ".text");
  EXPECT_EQ(start->def_value, 0u);
}

TEST_F(DriverTest, ProgramHeadersCollectTheirSections) {
  scripttest::parse(
      "PHDRS { text PT_LOAD; data PT_LOAD FLAGS(6); }\n"
      "SECTIONS { .text : { *(.text) } :text  .data : { *(.data) } :data\n"
      "  .bss : { *(.bss) }  .bad : { *(.bad) } :nowhere }");
  map_step = [](zem_file *output) {
    // Ties each section to its statement in the script, which the real mapping phase would do; the
    // program header names are recorded on those statements.
    for (const char *name : {".text", ".data", ".bss", ".bad"})
      lang_output_lookup(name, 0, false)->section =
          add_section(output, name, ZEM_SEC_ALLOC, 0, 0, 0);
  };
  EXPECT_EQ(link(), "qv: section `.bad' assigned to non-existent phdr `nowhere'\n");
  const std::vector<lang_recorded_phdr> &phdrs = lang_recorded_phdrs();
  ASSERT_EQ(phdrs.size(), 2u);
  auto names = [](const lang_recorded_phdr &p) {
    std::string text;
    for (zem_section_record *s : p.sections) text += std::string(s->name) + " ";
    return text;
  };
  EXPECT_EQ(names(phdrs[0]), ".text ");
  EXPECT_EQ(names(phdrs[1]), ".data .bss ");  // .bss inherits the list before it
  // has_flags tells a header without FLAGS apart from one whose flags were given, since a flags
  // value of 0 alone could mean either. The type 1 below is PT_LOAD.
  EXPECT_FALSE(phdrs[0].has_flags);
  EXPECT_TRUE(phdrs[1].has_flags);
  EXPECT_EQ(phdrs[1].flags, 6u);
  EXPECT_EQ(phdrs[1].type, 1u);
}

// At file scope because the hooks are plain function pointers and their lambdas cannot capture a
// local list. The test clears it before linking, so that a repeated run does not add to the
// earlier calls.
std::vector<std::string> hook_calls;

TEST_F(DriverTest, EmulationHooksRunInOrder) {
  // Static because emul_current keeps a pointer to it, which must stay valid until the fixture is
  // torn down. Hooks not replaced here stay those of the quiet emulation.
  static const qv_emulation recording = [] {
    qv_emulation e = drivertest::kQuietEmulation;
    e.apply_output_arch = [] { hook_calls.push_back("apply_output_arch"); };
    e.make_output_sections = [] { hook_calls.push_back("make_output_sections"); };
    e.after_inputs_opened = [] { hook_calls.push_back("after_inputs_opened"); };
    e.before_layout = [] { hook_calls.push_back("before_layout"); };
    e.after_layout = [] { hook_calls.push_back("after_layout"); };
    e.final_checks = [] { hook_calls.push_back("final_checks"); };
    return e;
  }();
  emul_current = &recording;
  hook_calls.clear();
  EXPECT_EQ(link(), "");
  EXPECT_EQ(hook_calls,
            (std::vector<std::string>{"apply_output_arch", "make_output_sections",
                                      "after_inputs_opened", "before_layout", "after_layout",
                                      "final_checks"}));
}

TEST_F(DriverTest, AsNeededLibrariesInTheMap) {
  char *text = nullptr;
  size_t size = 0;
  qv_settings.map_file = open_memstream(&text, &size);
  // Normally null here, as no input has been loaded yet. The entries then show the symbol alone in
  // the parentheses, without a file.
  zem_file *referrer = lang_loaded_chain == nullptr ? nullptr : lang_loaded_chain->file;
  msg_minfo("%!", "libm.so.6", referrer, "cos");
  msg_minfo("%!", "libsomething-with-a-long-name.so", referrer, "sym");
  EXPECT_EQ(link(), "");
  // The stream must be closed before text and size are read, since open_memstream sets them only
  // on a flush or close. The global pointer is then cleared so that nothing writes to the closed
  // stream.
  std::fclose(qv_settings.map_file);
  qv_settings.map_file = nullptr;
  const std::string map(text, size);
  std::free(text);
  // The second column starts at 30. libm.so.6 has 9 characters and gets 21 spaces; the longer name
  // has 32, so its symbol goes on a new line after 30 spaces.
  EXPECT_NE(map.find("\nAs-needed library included to satisfy reference by file (symbol)\n\n"
                     "libm.so.6" + std::string(21, ' ') + "(cos)\n"
                     "libsomething-with-a-long-name.so\n" + std::string(30, ' ') + "(sym)\n"),
            std::string::npos)
      << map;
}

// Garbage collection needs something to start from. A relocatable link has no default entry to
// fall back on, so with neither an entry nor an undefined symbol given the link stops.
TEST_F(DriverTest, RelocatableGcNeedsARoot) {
  qv_link_params.output_kind = ZEM_OUTPUT_RELOCATABLE;
  qv_link_params.gc_sections = 1;
  EXPECT_EXIT(lang_link_driver(), testing::ExitedWithCode(1),
              "gc-sections requires either an entry or an undefined symbol");
}

// A phase left null must end the link with a message and not with a call through a null pointer.
TEST_F(DriverTest, MissingLayoutPhaseStopsWithAnInternalError) {
  lang_layout.map_input_sections = nullptr;
  EXPECT_EXIT(lang_link_driver(), testing::ExitedWithCode(1), "internal error");
}

// A target that already has the requested byte order comes back unchanged, and so does a name that
// is not known; the function does not return null for it.
TEST_F(DriverTest, ByteOrderChoosesTheTwinTarget) {
  qv_run_options.endian = QV_ENDIAN_LITTLE;
  EXPECT_STREQ(lang_target_for_byte_order("elf32-powerpc"), "elf32-powerpcle");
  EXPECT_STREQ(lang_target_for_byte_order("elf32-powerpcle"), "elf32-powerpcle");
  qv_run_options.endian = QV_ENDIAN_BIG;
  EXPECT_STREQ(lang_target_for_byte_order("elf32-powerpcle"), "elf32-powerpc");
  EXPECT_STREQ(lang_target_for_byte_order("no-such-target"), "no-such-target");
}

}  // namespace
