// Dynamic-link services that the linker itself does not call: the stack
// segment size from a legacy symbol, weak undefined symbols kept for a PIE,
// the text and data symbol sections, local symbols of inputs entered into
// `.dynsym`, and the lookup of an input section's dynamic relocations.
#include <gtest/gtest.h>

#include "elflink_fixtures.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"

namespace {

using elflinktest::ElfLinkTest;

class DynamicServices : public ElfLinkTest {
 protected:
  zem_file *output() { return params.output; }
};

TEST_F(DynamicServices, StackSizeFromALegacySymbol) {
  REQUIRE_TOOL("clang-19");
  struct Case {
    const char *what;
    const char *source;
    int32_t given;        // stack size from the command line
    bool result;
    int32_t size;         // stack size afterwards
    const char *message;  // expected library message, or none
  } cases[] = {
      {"absolute symbol", ".globl __stacksize\n.set __stacksize, 0x4000\n", 0, true, 0x4000, nullptr},
      {"both given", ".globl __stacksize\n.set __stacksize, 0x4000\n", 0x100, false, 0x100,
       "%B: stack size specified and %s set"},
      {"in a section", ".data\n.globl __stacksize\n__stacksize: .long 0\n", 0, false, 0,
       "%B: %s not absolute"},
      {"referenced only", ".text\n.long __stacksize\n", 0, true, 0x2000, nullptr},
      {"not there", ".text\nnop\n", 0, true, 0x2000, nullptr},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    params.stack_size = c.given;
    ASSERT_TRUE(add(object("s" + std::to_string(n++) + ".s", c.source)));
    elflinktest::messages().clear();
    EXPECT_EQ(zem_elf_stack_segment_size(output(), &params, "__stacksize", 0x2000), c.result);
    EXPECT_EQ(params.stack_size, c.size);
    if (c.message != nullptr) {
      EXPECT_TRUE(elflinktest::has_message(c.message));
    } else {
      EXPECT_TRUE(elflinktest::messages().empty());
    }
    if (std::string(c.what) == "referenced only") {
      // The reference is satisfied by an absolute symbol of the size.
      zem_elf_link_symbol *h = find("__stacksize");
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->root.type, ZEM_LINK_DEFINED);
      EXPECT_EQ(h->root.def_value, 0x2000u);
      EXPECT_TRUE(h->defined_by_object);
    }
  }
}

TEST_F(DynamicServices, WeakUndefinedSymbolsOfAPieGoToDynsym) {
  REQUIRE_TOOL("clang-19");
  ASSERT_TRUE(add(object("w.s", ".weak maybe\n.text\n.long maybe\n")));
  zem_elf_link_symbol *h = find("maybe");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->root.type, ZEM_LINK_UNDEFWEAK);
  EXPECT_TRUE(_zem_elf_keep_weak_undefined_dynamic(&params, h));
  EXPECT_EQ(h->dynsym_index, -1);  // an executable keeps nothing
  params.output_kind = ZEM_OUTPUT_PIE;
  EXPECT_TRUE(_zem_elf_keep_weak_undefined_dynamic(&params, h));
  EXPECT_NE(h->dynsym_index, -1);
}

TEST_F(DynamicServices, LocalSymbolsEnterDynsymOnce) {
  REQUIRE_TOOL("clang-19");
  zem_file *input = object("l.s", ".text\nlocal_fn: nop\n.globl g\ng: nop\n");
  ASSERT_TRUE(add(input));
  // Find the local's index in the input's symbol table.
  uint32_t index = 0;
  const zem_elf_file_data *data = zem_elf_data(input);
  const uint32_t count = data->symtab_header.sh_size / 16;
  for (uint32_t i = 1; i < count && index == 0; ++i) {
    zem_elf_raw_symbol sym{};
    ASSERT_NE(zem_elf_get_elf_syms(input, &data->symtab_header, 1, i, &sym, nullptr, nullptr),
              nullptr);
    const char *name = zem_elf_name_of_symbol(input, &data->symtab_header, &sym, nullptr);
    if (name != nullptr && std::string(name) == "local_fn") index = i;
  }
  ASSERT_NE(index, 0u);
  // Its section has no output section yet: a discarded section enters nothing.
  EXPECT_EQ(zem_elf_enter_local_dynamic_symbol(&params, input, index), 2);
  zem_section_record *text = zem_find_section(input, ".text");
  text->output_section = text;
  const uint32_t before = table()->dynsym_count;
  EXPECT_EQ(zem_elf_enter_local_dynamic_symbol(&params, input, index), 1);
  EXPECT_EQ(zem_elf_enter_local_dynamic_symbol(&params, input, index), 1);
  EXPECT_EQ(table()->dynsym_count, before + 1);
  ASSERT_NE(table()->local_dynsyms, nullptr);
  EXPECT_EQ(table()->local_dynsyms->symbol.st_info >> 4, 0);  // local binding
  EXPECT_EQ(zem_elf_local_dynsym_index(&params, input, index), 0);  // not numbered yet
  EXPECT_EQ(zem_elf_local_dynsym_index(&params, input, index + 1), -1);
}

}  // namespace

namespace {

TEST_F(DynamicServices, GotOffsetsFollowTheReferenceCounts) {
  REQUIRE_TOOL("clang-19");
  zem_file *input = object("g.s", ".text\nlocal_a: nop\nlocal_b: nop\n.globl used, unused\n"
                                  "used: nop\nunused: nop\n");
  ASSERT_TRUE(add(input));
  zem_elf_file_data *data = zem_elf_data(input);
  const uint32_t locals = data->symtab_header.sh_info;
  ASSERT_GE(locals, 3u);
  std::vector<int32_t> counts(locals, 0);
  counts[1] = 2;  // one local referenced twice, the others not at all
  data->local_got = counts.data();
  params.input_files = input;
  find("used")->got_entry = 1;
  find("unused")->got_entry = 0;
  ASSERT_TRUE(zem_elf_assign_got_offsets(params.output, &params));
  // The generic hooks keep no GOT header: offsets start at 0, 4 bytes each.
  EXPECT_EQ(counts[1], 0);
  EXPECT_EQ(counts[0], -1);
  EXPECT_EQ(counts[2], -1);
  EXPECT_EQ(find("used")->got_entry, 4);
  EXPECT_EQ(find("unused")->got_entry, -1);
  data->local_got = nullptr;
}

TEST_F(DynamicServices, SymbolSectionChoosers) {
  zem_file *out = params.output;
  zem_section_record *note = zem_add_section_with_flags(out, ".note", ZEM_SEC_ALLOC | ZEM_SEC_READONLY);
  zem_section_record *text = zem_add_section_with_flags(out, ".text", ZEM_SEC_ALLOC | ZEM_SEC_READONLY | ZEM_SEC_CODE);
  zem_section_record *data = zem_add_section_with_flags(out, ".data", ZEM_SEC_ALLOC);
  ASSERT_TRUE(note && text && data);
  zem_elf_section_data(note)->header.sh_type = ZEM_SHT_NOTE;  // never stands for symbols
  _zem_elf_choose_symbol_sections(out, &params);
  EXPECT_EQ(table()->text_symbol_section, text);
  EXPECT_EQ(table()->data_symbol_section, data);
  // Without a read-only section the data section stands for text too.
  text->flags |= ZEM_SEC_EXCLUDE;
  _zem_elf_choose_symbol_sections(out, &params);
  EXPECT_EQ(table()->text_symbol_section, data);
}

TEST_F(DynamicServices, FindDynamicRelocSectionMakesNothing) {
  REQUIRE_TOOL("clang-19");
  zem_file *owner = object("owner.s", ".data\n.long 0\n");
  zem_file *other = object("other.s", ".data\n.long 0\n");
  ASSERT_TRUE(add(owner));
  ASSERT_TRUE(add(other));
  zem_section_record *data = zem_find_section(owner, ".data");
  zem_section_record *other_data = zem_find_section(other, ".data");
  ASSERT_TRUE(data && other_data);
  // Nothing made yet: none, and nothing is made by asking.
  EXPECT_EQ(_zem_elf_find_dynamic_reloc_section(owner, data, true), nullptr);
  EXPECT_EQ(zem_find_section(owner, ".rela.data"), nullptr);
  zem_section_record *made = _zem_elf_dynamic_reloc_section_for(data, owner, 2, owner, true);
  ASSERT_NE(made, nullptr);
  // The section that made it finds it cached, whatever file is asked; a
  // section of another input finds the owner's by its name, of the same
  // kind only.
  EXPECT_EQ(_zem_elf_find_dynamic_reloc_section(other, data, true), made);
  EXPECT_EQ(_zem_elf_find_dynamic_reloc_section(owner, other_data, true), made);
  EXPECT_EQ(_zem_elf_find_dynamic_reloc_section(owner, other_data, false), nullptr);
  EXPECT_EQ(_zem_elf_find_dynamic_reloc_section(other, other_data, true), nullptr);
  // A section of that name that the linker did not make is not one.
  zem_file *plain = object("plain.s", ".section .rela.bss,\"a\"\n.long 0\n.bss\n.long 0\n");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(_zem_elf_find_dynamic_reloc_section(plain, zem_find_section(plain, ".bss"), true),
            nullptr);
}

}  // namespace
