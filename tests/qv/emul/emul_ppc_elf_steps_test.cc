// The ELF steps of the PowerPC emulations around the layout, in a link
// with an ELF link table: script assignments handed to the ELF linker,
// `__ehdr_start` while the dynamic sections are sized, the stack note of a
// relocatable link, the build-id note and the unwind-table header choices.
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "qv/emul/eelf32ppc.h"
#include "qv/emul/eelf32ppc_elfops.h"
#include "qv/link/mapping.h"
#include "qv/script/qvexp.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink.h"

namespace {

struct Recorded {
  std::string name;
  bool provide, hidden;
};
std::vector<Recorded> recorded;
// Starts at 0xff so that the `__ehdr_start` test also fails when the sizing step is not reached at
// all.
uint8_t ehdr_type_while_sizing = 0xff;

class PpcElfSteps : public drivertest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    saved_services = ppc_emul_elf;
    ppc_emul_reset_states();
    ppc_elf_options_reset();
    recorded.clear();
    ehdr_type_while_sizing = 0xff;
    // An ELF link table over a raw output: the ELF steps run, and the
    // PowerPC-only ones stay out.
    zem_file *output = zem_open_write("out.bin", "binary");
    ASSERT_NE(output, nullptr);
    zem_assign_format(output, ZEM_KIND_OBJECT);
    qv_link_params.output = output;
    qv_link_params.hash = zem_elf_new_link_table(output);
    ASSERT_NE(qv_link_params.hash, nullptr);
    exp_eval_state.phase = PHASE_MARK;
    // Mode 2 means relaxation was turned off, so ppc_emul_before_layout makes no trampoline
    // decision here.
    qv_link_params.relax_mode = 2;
  }
  void TearDown() override {
    ppc_emul_elf = saved_services;
    EngineTest::TearDown();
  }

  // A linked input whose one section has the given name and size.
  zem_file *input(const std::string &file_name, const char *section_name, size_t size = 16) {
    zem_file *file = binary_input(file_name, size);
    zem_change_section_name(file, file->first_section, section_name);
    // The name is copied because file_name may be a temporary of the caller that is gone once this
    // returns.
    lang_input_node *node = lang_new_input_statement(lang_text_copy(file_name.c_str()),
                                                     LANG_FILE_PLAIN, nullptr, true);
    node->file = file;
    lang_add_to_link(node);
    return file;
  }

  ppc_emul e = ppc_emul_context(0);
  ppc_emul_elf_ops saved_services{};
};

TEST_F(PpcElfSteps, ScriptAssignmentsAreRecordedExceptDot) {
  // Returns true so that the step goes on to the next assignment.
  ppc_emul_elf.note_script_assignment = [](zem_file *, zem_link_params *, const char *name,
                                           bool provide, bool hidden) {
    recorded.push_back({name, provide, hidden});
    return true;
  };
  scripttest::parse(
      "a = 1; . = 0x100; PROVIDE (b = a + 1); PROVIDE_HIDDEN (c = 2); HIDDEN (d = 3);\n"
      "SECTIONS { .text : { x = 1; } }\n");
  ppc_emul_before_layout(e);
  std::string text;
  for (const Recorded &r : recorded)
    text += r.name + (r.provide ? "/p" : "") + (r.hidden ? "/h" : "") + " ";
  // The two assignments to `.` would show up as entries of their own, and there are none.
  // PROVIDE_HIDDEN sets both marks, HIDDEN only the second, and x shows that assignments inside an
  // output section are reached too.
  EXPECT_EQ(text, "a b/p c/p/h d/h x ");
}

TEST_F(PpcElfSteps, EhdrStartIsDefinedWhileDynamicSectionsAreSized) {
  zem_link_hash_entry *h =
      zem_link_hash_lookup(qv_link_params.hash, "__ehdr_start", true, false, false);
  // Makes the symbol look referenced but not defined, the state in which the step has to supply a
  // definition.
  h->type = ZEM_LINK_UNDEFINED;
  // Looks at the symbol from inside the sizing step, the only moment when the temporary definition
  // can be seen. Creation is off in the lookup, so it finds the existing entry.
  ppc_emul_elf.size_dynsym_hash_dynstr = [](zem_file *, zem_link_params *params) {
    zem_link_hash_entry *entry =
        zem_link_hash_lookup(params->hash, "__ehdr_start", false, false, false);
    ehdr_type_while_sizing = entry->type;
    return true;
  };
  ppc_emul_before_layout(e);
  EXPECT_EQ(ehdr_type_while_sizing, ZEM_LINK_DEFINED);
  // The definition is taken back after sizing, while the hidden visibility stays.
  EXPECT_EQ(h->type, ZEM_LINK_UNDEFINED);
  EXPECT_EQ(zem_elf_visibility(zem_elf_sym(h)->st_other), ZEM_STV_HIDDEN);
}

TEST_F(PpcElfSteps, RelocatableLinksGetAStackNoteOnlyWhenAsked) {
  zem_file *first = input("a.bin", ".data");
  qv_link_params.output_kind = ZEM_OUTPUT_RELOCATABLE;
  ppc_emul_after_inputs_opened(e);
  EXPECT_EQ(zem_find_section(first, ".note.VOK-stack"), nullptr);

  qv_link_params.noexecstack = 1;
  // Second run over the same input, so the only difference is noexecstack. The note is added to
  // the first input, not to the output.
  ppc_emul_after_inputs_opened(e);
  zem_section_record *note = zem_find_section(first, ".note.VOK-stack");
  ASSERT_NE(note, nullptr);
  // One comparison for two facts: the read-only bit is set and the code bit is clear.
  EXPECT_EQ(note->flags & (ZEM_SEC_READONLY | ZEM_SEC_CODE), ZEM_SEC_READONLY);
}

TEST_F(PpcElfSteps, BuildIdNeedsAnElfInput) {
  input("a.bin", ".data");
  // The input is raw binary, so there is no ELF file to hold the note. The style is emptied
  // without a message.
  e.state.build_id_style = "sha1";
  const std::string err = drivertest::stderr_of([&] { ppc_emul_after_inputs_opened(e); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(e.state.build_id_style, "");
}

TEST_F(PpcElfSteps, UnwindTableHeaderChoices) {
  input("a.bin", ".eh_frame", 8);  // 8 bytes or less: no table
  // With 12 bytes this one counts as a real table, so it is b.bin that leads to the warning below.
  input("b.bin", ".eh_frame", 12);
  qv_link_params.eh_frame_hdr_kind = 1;
  // The header lives in an ELF input; without one it cannot be made.
  EXPECT_EQ(drivertest::stderr_of([&] { ppc_emul_after_inputs_opened(e); }),
            "qv: warning: Cannot create .eh_frame_hdr section, --eh-frame-hdr ignored.\n");
  // Traditional format drops the header request before an ELF input is looked for, so the warning
  // goes away too.
  qv_link_params.traditional_format = 1;
  EXPECT_EQ(drivertest::stderr_of([&] { ppc_emul_after_inputs_opened(e); }), "");
  qv_link_params.traditional_format = 0;

  // Compact entries now meet the DWARF2 table of b.bin. The link exits with status 1, in the child
  // process that EXPECT_EXIT starts.
  input("c.bin", ".eh_frame_entry.f");
  EXPECT_EXIT(ppc_emul_after_inputs_opened(e), testing::ExitedWithCode(1),
              "qv: compact frame descriptions incompatible with DWARF2 .eh_frame from c.bin\n");
}

TEST_F(PpcElfSteps, FailedUnwindEditFailsTheLinkAndSkipsTheLayout) {
  // A negative result means the edit failed.
  ppc_emul_elf.drop_discarded_info = [](zem_file *, zem_link_params *) { return -1; };
  zem_set_error(ZEM_ERR_BAD_VALUE);
  // An unchanged count after the call shows that no further assignment pass ran, so the layout was
  // skipped.
  const uint32_t passes = lang_assignment_pass_count;
  const std::string err = drivertest::stderr_of([&] { ppc_emul_after_layout(e); });
  // rfind from position 0 tests for a prefix, which leaves the text of the error itself open.
  EXPECT_EQ(err.rfind("qv: .eh_frame/.stab edit: ", 0), 0u) << err;
  EXPECT_EQ(lang_assignment_pass_count, passes);
  EXPECT_FALSE(qv_settings.make_executable);
}

}  // namespace
