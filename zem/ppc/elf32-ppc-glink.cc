// The code of `.glink`: one call stub per PLT reference that needs one,
// then (with the secure PLT of a dynamic link) a branch table that the PLT
// words point at until the dynamic linker binds them, and the lazy-binding
// resolver that turns the branch-table slot into a relocation offset and
// enters the dynamic linker.
#include <algorithm>
#include <iterator>

#include "zem/core/endian.h"
#include "zem/core/link_params.h"
#include "zem/core/section.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-plt.h"

namespace {

constexpr uint32_t kNop = 0x60000000;
constexpr uint32_t kBranchToNext = 0x48000002;  // the ppc476 stand-in for a nop
constexpr uint32_t kMtctr11 = 0x7d6903a6;
constexpr uint32_t kBctr = 0x4e800420;
constexpr uint32_t kLwzu0_12 = 0x840c0000;
constexpr uint32_t kLwz12_4_12 = 0x818c0004;

uint32_t ha(uint32_t x) { return ((x + 0x8000) >> 16) & 0xffff; }
uint32_t lo(uint32_t x) { return x & 0xffff; }

constexpr uint32_t kPicResolver[16] = {
    0x3d6b0000,  // addis 11,11,ha(B-R0)
    0x7c0802a6,  // mflr 0
    0x429f0005,  // bcl 20,31,.+4
    0x396b0000,  // addi 11,11,lo(B-R0)
    0x7d8802a6,  // mflr 12
    0x7c0803a6,  // mtlr 0
    0x7d6c5850,  // sub 11,11,12
    0x3d8c0000,  // addis 12,12,ha(G+4-B)
    0x800c0000,  // lwz 0,lo(G+4-B)(12)
    0x818c0000,  // lwz 12,lo(G+8-B)(12)
    0x7c0903a6,  // mtctr 0
    0x7c0b5a14,  // add 0,11,11
    0x7d605a14,  // add 11,0,11
    0x4e800420,  // bctr
    kNop,       kNop,
};

constexpr uint32_t kAbsoluteResolver[16] = {
    0x3d800000,  // lis 12,ha(G+4)
    0x3d6b0000,  // addis 11,11,ha(-R0)
    0x800c0000,  // lwz 0,lo(G+4)(12)
    0x396b0000,  // addi 11,11,lo(-R0)
    0x7c0903a6,  // mtctr 0
    0x7c0b5a14,  // add 0,11,11
    0x818c0000,  // lwz 12,lo(G+8)(12)
    0x7d605a14,  // add 11,0,11
    0x4e800420,  // bctr
    kNop,       kNop, kNop, kNop, kNop, kNop, kNop,
};

}  // namespace

void ppc_write_glink_stub(const ppc_elf_link_table *table, const ppc_plt_ref *ref,
                          const zem_section_record *plt, uint8_t *place,
                          const zem_link_params *params, const ppc_link_options &options,
                          bool big_endian) {
  const uint32_t p = ppc_output_address(plt) + (static_cast<uint32_t>(ref->count) & ~1u);
  uint32_t words[4];
  if (ppc_is_pic_output(params)) {
    const uint32_t g = ref->section != nullptr && ref->addend >= 0x8000
                           ? ppc_output_address(ref->section) + ref->addend
                           : ppc_symbol_address(table->elf.got_symbol);
    const uint32_t d = p - g;
    if (d + 0x8000 < 0x10000) {
      words[0] = 0x817e0000 | lo(d);  // lwz 11,d(30)
      words[1] = kMtctr11;
      words[2] = kBctr;
      words[3] = options.ppc476_workaround ? kBranchToNext : kNop;
    } else {
      words[0] = 0x3d7e0000 | ha(d);  // addis 11,30,ha(d)
      words[1] = 0x816b0000 | lo(d);  // lwz 11,lo(d)(11)
      words[2] = kMtctr11;
      words[3] = kBctr;
    }
  } else {
    words[0] = 0x3d600000 | ha(p);  // lis 11,ha(p)
    words[1] = 0x816b0000 | lo(p);  // lwz 11,lo(p)(11)
    words[2] = kMtctr11;
    words[3] = kBctr;
  }
  for (int i = 0; i < 4; ++i) ppc_put_word(place + 4 * i, words[i], big_endian);
}

void ppc_lay_out_glink_resolver(ppc_elf_link_table *table, const ppc_link_options &options) {
  zem_section_record *glink = table->glink;
  const uint32_t stubs = glink->size;
  table->glink_resolver_offset = stubs;
  uint32_t size = stubs + stubs / 4 - 4;
  const uint32_t align = options.ppc476_workaround ? 64 : 16;
  size = (size + align - 1) & ~(align - 1);
  glink->size = size + kGlinkResolverSize;
}

void ppc_write_glink_resolver(const ppc_elf_link_table *table, const zem_link_params *params,
                              const ppc_link_options &options, uint32_t got_pointer,
                              bool big_endian) {
  const zem_section_record *glink = table->glink;
  uint8_t *contents = glink->contents;
  if (contents == nullptr || glink->size < table->glink_resolver_offset + kGlinkResolverSize)
    return;
  const uint32_t resolver = glink->size - kGlinkResolverSize;
  const uint32_t base = ppc_output_address(glink);

  // The branch table: every slot branches to the resolver, except the last
  // eight, which fall through into it.
  const uint32_t table_start = table->glink_resolver_offset;
  for (uint32_t at = table_start; at < resolver; at += 4) {
    uint32_t word = 0x48000000 | ((resolver - at) & 0x3fffffc);
    if (resolver - at <= 8 * 4 && !options.ppc476_workaround) word = kNop;
    ppc_put_word(contents + at, word, big_endian);
  }

  // The ppc476 may prefetch across a page boundary past a bctr: the last
  // word of each page among the stubs branches back to the stub's bctr
  // instead.
  if (options.ppc476_workaround && options.pagesize_log2 > 0) {
    const uint64_t page = uint64_t{1} << options.pagesize_log2;
    for (uint64_t boundary = (base + page) & ~(page - 1); boundary <= uint64_t{base} + table_start;
         boundary += page) {
      const uint64_t last = boundary - base - 4;
      if (ppc_get_word(contents + last, big_endian) != kBctr) continue;
      const bool bctr_before =
          last >= 16 && ppc_get_word(contents + last - 16, big_endian) == kBctr;
      ppc_put_word(contents + last, bctr_before ? 0x4bfffff0 : 0x4bffffec, big_endian);
    }
  }

  uint32_t words[16];
  const uint32_t r0 = base + table_start;
  if (ppc_is_pic_output(params)) {
    std::copy(std::begin(kPicResolver), std::end(kPicResolver), words);
    const uint32_t b = base + resolver + 12;
    words[0] += ha(b - r0);
    words[3] += lo(b - r0);
    words[7] += ha(got_pointer + 4 - b);
    if (ha(got_pointer + 4 - b) == ha(got_pointer + 8 - b)) {
      words[8] += lo(got_pointer + 4 - b);
      words[9] += lo(got_pointer + 8 - b);
    } else {
      words[8] = kLwzu0_12 + lo(got_pointer + 4 - b);
      words[9] = kLwz12_4_12;
    }
  } else {
    std::copy(std::begin(kAbsoluteResolver), std::end(kAbsoluteResolver), words);
    words[0] += ha(got_pointer + 4);
    words[1] += ha(0 - r0);
    words[3] += lo(0 - r0);
    if (ha(got_pointer + 4) == ha(got_pointer + 8)) {
      words[2] += lo(got_pointer + 4);
      words[6] += lo(got_pointer + 8);
    } else {
      words[2] = kLwzu0_12 + lo(got_pointer + 4);
      words[6] = kLwz12_4_12;
    }
  }
  for (uint32_t i = 0; i < 16; ++i) {
    if (words[i] == kNop && options.ppc476_workaround) words[i] = kBranchToNext;
    ppc_put_word(contents + resolver + 4 * i, words[i], big_endian);
  }
}
