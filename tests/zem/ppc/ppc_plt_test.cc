// The PowerPC PLT, glink and GOT layouts: the words of the call stubs and
// of the lazy-binding resolver, the GOT slots on both sides of the header,
// and the PLT slots of the BSS layout past 8192 entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ppc_fixtures.h"
#include "zem/core/endian.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/elf/elf.h"
#include "zem/elf/elfcode.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-plt.h"
#include "zem/targets/target_list.h"

namespace {

// A section placed at `address` of the output.
struct placed_section {
  zem_section_record out{};
  zem_section_record in{};
  std::vector<uint8_t> bytes;
  placed_section(const char *name, uint32_t address, uint32_t size = 0) : bytes(size) {
    out.name = name;
    out.address = address;
    in.name = name;
    in.output_section = &out;
    in.size = size;
    in.contents = bytes.empty() ? nullptr : bytes.data();
  }
  uint32_t word(uint32_t offset) const { return zem_get_be32(bytes.data() + offset); }
};

class PpcPlt : public ::testing::Test {
 protected:
  void SetUp() override {
    ppc_elf_options_reset();
    output_ = ppctest::memory_file("out");
    ASSERT_NE(output_, nullptr);
    params_.output = output_.get();
    params_.output_kind = ZEM_OUTPUT_EXECUTABLE;
    params_.hash = ppc_elf_new_link_table(output_.get());
    ASSERT_NE(params_.hash, nullptr);
  }
  void TearDown() override {
    params_.hash->release(output_.get());
    ppc_elf_options_reset();
  }

  ppc_elf_link_table *table() { return ppc_elf_table(&params_); }
  zem_elf_link_symbol *symbol(const char *name) {
    return zem_elf_sym(zem_link_hash_lookup(params_.hash, name, true, true, false));
  }
  // `_GLOBAL_OFFSET_TABLE_` at `address`.
  void set_got_pointer(placed_section &got, uint32_t address) {
    zem_elf_link_symbol *h = symbol("_GLOBAL_OFFSET_TABLE_");
    h->root.type = ZEM_LINK_DEFINED;
    h->root.def_section = &got.in;
    h->root.def_value = address - got.out.address;
    table()->elf.got_symbol = h;
  }
  std::vector<uint32_t> stub(const ppc_plt_ref &ref, const zem_section_record &plt,
                             const ppc_link_options &options) {
    uint8_t place[16];
    ppc_write_glink_stub(table(), &ref, &plt, place, &params_, options, true);
    std::vector<uint32_t> words;
    for (int i = 0; i < 4; ++i) words.push_back(zem_get_be32(place + 4 * i));
    return words;
  }

  zem_link_params params_{};
  ppctest::Handle output_;
};

TEST_F(PpcPlt, CallStubsLoadTheirPltWord) {
  placed_section plt(".plt", 0x10028000);
  placed_section got(".got", 0x10020000);
  placed_section got2(".got2", 0x10020000);
  set_got_pointer(got, 0x10020010);
  struct Case {
    const char *name;
    unsigned output_kind;
    bool ppc476;
    uint32_t plt_offset;
    zem_section_record *section;
    uint32_t addend;
    std::vector<uint32_t> words;
  } cases[] = {
      // lis 11,ha(P); lwz 11,lo(P)(11); mtctr 11; bctr -- the low half is
      // negative, so the high half carries.
      {"absolute",
       ZEM_OUTPUT_EXECUTABLE,
       false,
       0,
       nullptr,
       0,
       {0x3d601003, 0x816b8000, 0x7d6903a6, 0x4e800420}},
      // Within 32 KiB of the GOT pointer: lwz 11,D(30); mtctr; bctr; nop.
      {"near",
       ZEM_OUTPUT_SHARED,
       false,
       0,
       nullptr,
       0,
       {0x817e7ff0, 0x7d6903a6, 0x4e800420, 0x60000000}},
      {"near-ppc476",
       ZEM_OUTPUT_PIE,
       true,
       0,
       nullptr,
       0,
       {0x817e7ff0, 0x7d6903a6, 0x4e800420, 0x48000002}},
      // Farther: addis 11,30,ha(D); lwz 11,lo(D)(11); mtctr; bctr.
      {"far",
       ZEM_OUTPUT_SHARED,
       false,
       0x10,
       nullptr,
       0,
       {0x3d7e0001, 0x816b0000 | 0x8000, 0x7d6903a6, 0x4e800420}},
      // A reference keyed by `.got2` and 0x8000 has its own GOT pointer.
      {"got2",
       ZEM_OUTPUT_SHARED,
       false,
       0,
       &got2.in,
       0x8000,
       {0x817e0000, 0x7d6903a6, 0x4e800420, 0x60000000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    params_.output_kind = c.output_kind;
    ppc_link_options options = ppc_elf_link_options();
    options.ppc476_workaround = c.ppc476 ? 1 : 0;
    ppc_plt_ref ref{nullptr, c.addend, c.section, static_cast<int32_t>(c.plt_offset | 1), 0};
    EXPECT_EQ(stub(ref, plt.in, options), c.words);
  }
}

TEST_F(PpcPlt, ResolverFindsTheRelocationOfItsBranchTableSlot) {
  // Twelve 16-byte stubs, their twelve-word branch table less one word,
  // padding to 16 bytes, then the resolver.
  placed_section got(".got", 0x10020000);
  set_got_pointer(got, 0x10020010);
  const uint32_t glink_address = 0x10001000;
  placed_section glink(".glink", glink_address, 0);
  table()->glink = &glink.in;
  glink.in.size = 12 * kGlinkStubSize;
  const ppc_link_options &options = ppc_elf_link_options();
  ppc_lay_out_glink_resolver(table(), options);
  EXPECT_EQ(table()->glink_resolver_offset, 192u);
  EXPECT_EQ(glink.in.size, 240u + 64);
  glink.bytes.assign(glink.in.size, 0);
  glink.in.contents = glink.bytes.data();

  for (unsigned kind : {ZEM_OUTPUT_EXECUTABLE, ZEM_OUTPUT_SHARED}) {
    SCOPED_TRACE(kind);
    params_.output_kind = kind;
    ppc_write_glink_resolver(table(), &params_, options, 0x10020010, true);
    // The slots branch to the resolver, except the last eight, which fall
    // through into it.
    const uint32_t resolver = 240;
    for (uint32_t at = 192; at < 208; at += 4)
      EXPECT_EQ(glink.word(at), 0x48000000u | (resolver - at)) << at;
    for (uint32_t at = 208; at < resolver; at += 4) EXPECT_EQ(glink.word(at), 0x60000000u) << at;
    const uint32_t r0 = glink_address + 192;
    if (kind == ZEM_OUTPUT_EXECUTABLE) {
      const uint32_t g4 = 0x10020014;
      const std::vector<uint32_t> expect = {0x3d800000 | ((g4 + 0x8000) >> 16),
                                            0x3d6b0000 | (((0 - r0) + 0x8000) >> 16 & 0xffff),
                                            0x800c0000 | (g4 & 0xffff),
                                            0x396b0000 | ((0 - r0) & 0xffff),
                                            0x7c0903a6,
                                            0x7c0b5a14,
                                            0x818c0000 | ((g4 + 4) & 0xffff),
                                            0x7d605a14,
                                            0x4e800420};
      for (uint32_t i = 0; i < expect.size(); ++i)
        EXPECT_EQ(glink.word(resolver + 4 * i), expect[i]) << i;
    } else {
      const uint32_t b = glink_address + resolver + 12;
      const uint32_t d = 0x10020014 - b;
      EXPECT_EQ(glink.word(resolver), 0x3d6b0000u | (((b - r0) + 0x8000) >> 16));
      EXPECT_EQ(glink.word(resolver + 12), 0x396b0000u | ((b - r0) & 0xffff));
      EXPECT_EQ(glink.word(resolver + 28), 0x3d8c0000u | ((d + 0x8000) >> 16));
      EXPECT_EQ(glink.word(resolver + 32), 0x800c0000u | (d & 0xffff));
      EXPECT_EQ(glink.word(resolver + 36), 0x818c0000u | ((d + 4) & 0xffff));
    }
  }
}

TEST_F(PpcPlt, ResolverUsesLwzuWhenTheTwoGotWordsStraddleA64KBoundary) {
  placed_section glink(".glink", 0x10001000, 0);
  table()->glink = &glink.in;
  glink.in.size = kGlinkStubSize;
  ppc_link_options options = ppc_elf_link_options();
  ppc_lay_out_glink_resolver(table(), options);
  glink.bytes.assign(glink.in.size, 0);
  glink.in.contents = glink.bytes.data();
  const uint32_t resolver = glink.in.size - kGlinkResolverSize;
  ASSERT_EQ(resolver, 16u);

  // G+4 and G+8 have different high halves.
  const uint32_t g = 0x10017ff8;
  ppc_write_glink_resolver(table(), &params_, options, g, true);
  EXPECT_EQ(glink.word(resolver + 8), 0x840c7ffcu);   // lwzu 0,lo(G+4)(12)
  EXPECT_EQ(glink.word(resolver + 24), 0x818c0004u);  // lwz 12,4(12)

  // Position-independent: the same, relative to the resolver.
  params_.output_kind = ZEM_OUTPUT_SHARED;
  const uint32_t b = 0x10001000 + resolver + 12;
  const uint32_t g_pic = b + 0x17ffc - 4;
  ppc_write_glink_resolver(table(), &params_, options, g_pic, true);
  EXPECT_EQ(glink.word(resolver + 28), 0x3d8c0001u);  // addis 12,12,ha(G+4-B)
  EXPECT_EQ(glink.word(resolver + 32), 0x840c7ffcu);
  EXPECT_EQ(glink.word(resolver + 36), 0x818c0004u);

  // The ppc476 workaround: no nops in the resolver.
  options.ppc476_workaround = 1;
  ppc_write_glink_resolver(table(), &params_, options, g_pic, true);
  for (uint32_t at = resolver; at < glink.in.size; at += 4)
    EXPECT_NE(glink.word(at), 0x60000000u) << at;
  EXPECT_EQ(glink.word(resolver + 56), 0x48000002u);
}

TEST_F(PpcPlt, Ppc476StubsDoNotEndAPageWithABctr) {
  // Five stubs from 64 bytes below a page boundary: the fourth stub's bctr
  // is the last word of the page, and branches back to the third's.
  placed_section glink(".glink", 0x10000fc0, 0);
  table()->glink = &glink.in;
  glink.in.size = 5 * kGlinkStubSize;
  ppc_link_options options = ppc_elf_link_options();
  options.ppc476_workaround = 1;
  options.pagesize_log2 = 12;
  ppc_lay_out_glink_resolver(table(), options);
  EXPECT_EQ(glink.in.size % 64, 0u);
  glink.bytes.assign(glink.in.size, 0);
  glink.in.contents = glink.bytes.data();
  for (uint32_t stub = 0; stub < 5 * kGlinkStubSize; stub += kGlinkStubSize)
    zem_put_be32(0x4e800420, glink.bytes.data() + stub + 12);
  ppc_write_glink_resolver(table(), &params_, options, 0x10020000, true);
  EXPECT_EQ(glink.word(0x3c), 0x4bfffff0u);  // b .-16
  for (uint32_t at : {0x0cu, 0x1cu, 0x2cu, 0x4cu}) EXPECT_EQ(glink.word(at), 0x4e800420u) << at;
  // The branch table: with the workaround every slot branches to the
  // resolver.
  const uint32_t resolver = glink.in.size - kGlinkResolverSize;
  for (uint32_t at = table()->glink_resolver_offset; at < resolver; at += 4)
    EXPECT_EQ(glink.word(at), 0x48000000u | (resolver - at)) << at;
}

TEST_F(PpcPlt, GotSlotsFillTheGapBelowAHeaderPushedTo32K) {
  struct Case {
    int32_t plt_type;
    uint32_t header_size;
    uint32_t limit;
  } cases[] = {{PPC_PLT_NEW, 12, 32768}, {PPC_PLT_OLD, 16, 32764}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plt_type);
    zem_section_record got{};
    table()->elf.got_section = &got;
    table()->plt_type = c.plt_type;
    table()->got_header_size = c.header_size;
    table()->got_gap = 0;
    EXPECT_EQ(ppc_elf_allocate_got(table(), 30000), 0u);
    // Past the limit: the header takes its place there and the slot goes
    // above it; the rest below the header is kept for later slots.
    EXPECT_EQ(ppc_elf_allocate_got(table(), 8000), c.limit + c.header_size);
    EXPECT_EQ(table()->got_gap, c.limit - 30000);
    EXPECT_EQ(ppc_elf_allocate_got(table(), 2000), 30000u);
    EXPECT_EQ(ppc_elf_allocate_got(table(), c.limit - 32000), 32000u);
    EXPECT_EQ(table()->got_gap, 0u);
    EXPECT_EQ(ppc_elf_allocate_got(table(), 4), c.limit + c.header_size + 8000);
    EXPECT_EQ(got.size, c.limit + c.header_size + 8004);
  }
}

TEST_F(PpcPlt, BssPltEntriesPast8192TakeTwoSlotsAndKeepTheirRelocationIndex) {
  ppc_elf_link_table *t = table();
  t->plt_type = PPC_PLT_OLD;
  t->elf.dynamic_sections_made = 1;
  placed_section plt(".plt", 0x10100000);
  placed_section glink(".glink", 0x10001000);
  constexpr uint32_t kEntries = 8200;
  placed_section rela_plt(".rela.plt", 0x10000200);
  t->elf.plt_section = &plt.in;
  t->elf.plt_reloc_section = &rela_plt.in;
  t->glink = &glink.in;

  std::vector<zem_elf_link_symbol *> functions;
  for (uint32_t i = 0; i < kEntries; ++i) {
    const std::string name = "f" + std::to_string(i);
    zem_elf_link_symbol *h = symbol(name.c_str());
    h->root.type = ZEM_LINK_UNDEFINED;
    h->elf_type = ZEM_STT_FUNC;
    h->needs_plt = 1;
    h->dynsym_index = static_cast<int32_t>(i + 1);
    ASSERT_TRUE(ppc_elf_add_symbol_plt_ref(output_.get(), h, nullptr, 0));
    ASSERT_TRUE(ppc_elf_size_dynamic_symbol(&params_, t, h));
    functions.push_back(h);
  }
  // A function that the ELF linker made local is called directly: its
  // references are dropped and take no room.
  zem_elf_link_symbol *hidden = symbol("hidden");
  hidden->root.type = ZEM_LINK_DEFINED;
  hidden->root.def_section = &glink.in;
  hidden->elf_type = ZEM_STT_FUNC;
  hidden->needs_plt = 1;
  hidden->defined_by_object = 1;
  ASSERT_TRUE(ppc_elf_add_symbol_plt_ref(output_.get(), hidden, nullptr, 0));
  _zem_elf_localize_symbol(&params_, hidden, true);
  ASSERT_TRUE(ppc_elf_size_dynamic_symbol(&params_, t, hidden));
  EXPECT_EQ(ppc_sym(hidden)->plt_refs, nullptr);
  EXPECT_EQ(hidden->needs_plt, 0u);

  // 72 bytes of start code, 12 per entry, and 12 more per entry from the
  // 8193rd on.
  EXPECT_EQ(plt.in.size, 72 + 12 * kEntries + 12 * (kEntries - 8192));
  ASSERT_EQ(rela_plt.in.size, 12 * kEntries);
  rela_plt.bytes.assign(rela_plt.in.size, 0);
  rela_plt.in.contents = rela_plt.bytes.data();
  EXPECT_EQ(ppc_sym(functions[8191])->plt_refs->count, static_cast<int32_t>(72 + 8 * 8191));
  EXPECT_EQ(ppc_sym(functions[8192])->plt_refs->count, static_cast<int32_t>(72 + 8 * 8192));
  EXPECT_EQ(ppc_sym(functions[8193])->plt_refs->count, static_cast<int32_t>(72 + 8 * 8194));
  EXPECT_EQ(ppc_sym(functions[8199])->plt_refs->count, static_cast<int32_t>(72 + 8 * 8206));

  // Each JMP_SLOT lands at its own entry number, at its slot's address.
  for (uint32_t i : {0u, 8191u, 8192u, 8193u, 8199u}) {
    SCOPED_TRACE(i);
    zem_elf_raw_symbol out{};
    ASSERT_TRUE(ppc_elf_complete_dynamic_symbol(output_.get(), &params_, functions[i], &out));
    zem_elf_reloc_record rel{};
    zem_elf32_swap_rela_in(output_.get(), rela_plt.bytes.data() + 12 * i, &rel);
    EXPECT_EQ(rel.r_info, ((i + 1) << 8) | R_PPC_JMP_SLOT);
    EXPECT_EQ(rel.r_offset,
              0x10100000u + static_cast<uint32_t>(ppc_sym(functions[i])->plt_refs->count));
    EXPECT_EQ(out.st_shndx, 0u);
  }
}

// The classes that order `.rela.dyn`: by type, except that every entry of
// `.rela.iplt` runs a resolver and so sorts with the indirect functions.
TEST_F(PpcPlt, DynamicRelocationClassesFollowTypeAndSection) {
  placed_section rela_dyn(".rela.dyn", 0x1000);
  placed_section rela_iplt(".rela.iplt", 0x1100);
  table()->elf.ifunc_plt_reloc_section = &rela_iplt.in;
  const struct {
    uint32_t type;
    const zem_section_record *section;
    int expected;
  } cases[] = {
      {R_PPC_RELATIVE, &rela_dyn.in, 1},  {R_PPC_COPY, &rela_dyn.in, 2},
      {R_PPC_JMP_SLOT, &rela_dyn.in, 4},  {R_PPC_GLOB_DAT, &rela_dyn.in, 0},
      {R_PPC_ADDR32, &rela_dyn.in, 0},    {R_PPC_IRELATIVE, &rela_iplt.in, 3},
      {R_PPC_RELATIVE, &rela_iplt.in, 3}, {R_PPC_ADDR32, &rela_iplt.in, 3},
  };
  for (const auto &c : cases) {
    zem_elf_reloc_record rel{0x2000, (5u << 8) | c.type, 0};
    EXPECT_EQ(ppc_elf_dynamic_reloc_class(&params_, c.section, &rel), c.expected)
        << "type " << c.type << " in " << c.section->name;
  }
}

// A program with the secure PLT: the stubs below the branch table get the
// names of their functions, at the addresses that the linker's own stub
// labels give.
TEST(PpcPltSymbols, GlinkStubsOfALinkedProgramAreNamed) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-nm-19");
  const testkit::fs::path lib = testkit::kPpcSysroot / "lib";
  if (!testkit::fs::exists(lib / "libc.so.6")) GTEST_SKIP() << "no cross C library";
  testkit::TempDir dir;
  testkit::write_file(dir / "calls.c",
                      "#include <stdio.h>\n#include <unistd.h>\n"
                      "int main(void) { puts(\"a\"); return getpid() == 0; }\n");
  const auto object =
      testkit::compile(dir / "calls.c", "powerpc-linux-gnu", {"-O1", "-fPIC", "-msecure-plt"});
  const std::string program = (dir / "calls").string();
  const testkit::CommandResult link =
      testkit::run_qv({"-m", "elf32ppclinux", "--emit-stub-syms", "-dynamic-linker", "/lib/ld.so.1",
                       (lib / "crt1.o").string(), (lib / "crti.o").string(), object.string(),
                       "-L" + lib.string(), "-lc", (lib / "crtn.o").string(), "-o", program});
  ASSERT_EQ(link.status, 0) << link.err;

  // The linker's labels: "<addend>.plt_call32.<function>", "__glink".
  std::map<std::string, uint32_t> labels;
  std::istringstream nm(testkit::run({"llvm-nm-19", program}).out);
  for (std::string line; std::getline(nm, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name)  // undefined symbols have no address
      labels[name] = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
  }
  ASSERT_TRUE(labels.count("00000000.plt_call32.puts"))
      << testkit::run({"llvm-nm-19", program}).out;

  ppctest::Handle h = ppctest::open_as(program, &zem_elf32_powerpc_target);
  ASSERT_NE(h, nullptr);
  std::vector<zem_symbol_record *> dynamic(zem_elf_dynamic_symbol_table_size(h.get()) /
                                           sizeof(void *));
  const int64_t count = zem_elf_read_dynamic_symbol_table(h.get(), dynamic.data());
  ASSERT_GT(count, 0);
  zem_symbol_record *made = nullptr;
  const int64_t n =
      h->target->make_synthetic_symbols(h.get(), 0, nullptr, count, dynamic.data(), &made);
  ASSERT_GT(n, 0);
  std::map<std::string, uint32_t> named;
  for (int64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(made[i].flags & ZEM_SYM_SYNTHETIC) << made[i].name;
    named[made[i].name] = made[i].section->address + made[i].value;
  }
  free(made);
  for (const char *function : {"puts", "getpid"}) {
    SCOPED_TRACE(function);
    ASSERT_TRUE(named.count(std::string(function) + "@plt"));
    EXPECT_EQ(named[std::string(function) + "@plt"],
              labels[std::string("00000000.plt_call32.") + function]);
  }
  EXPECT_EQ(named["__glink"], labels["__glink"]);
  EXPECT_EQ(named["__glink_PLTresolve"], labels["__glink_PLTresolve"]);
}

}  // namespace
