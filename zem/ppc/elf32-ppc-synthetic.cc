// Names for the PLT call stubs of a linked PowerPC file: tools that list
// symbols show "function@plt" for each glink stub of the secure PLT, and
// "__glink" and "__glink_PLTresolve" for the branch table and resolver.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zem/core/endian.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/elf/elf.h"
#include "zem/ppc/elf32-ppc-plt.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

constexpr uint32_t kNop = 0x60000000;
constexpr uint32_t kDynEntrySize = 8;

// One allocated section's contents, read once.
struct section_words {
  zem_section_record *section = nullptr;
  std::vector<uint8_t> bytes;
  bool big_endian = true;

  bool read(zem_file *handle, zem_section_record *s) {
    section = s;
    bytes.resize(s->size);
    big_endian = handle->target->data_byte_order == ZEM_ENDIAN_BIG;
    return s->size == 0 || zem_read_section_contents(handle, s, bytes.data(), 0, s->size);
  }
  bool holds(uint32_t address, uint32_t length = 4) const {
    return section != nullptr && address >= section->address &&
           uint64_t{address} - section->address + length <= bytes.size();
  }
  uint32_t at(uint32_t address) const {
    const uint8_t *p = bytes.data() + (address - section->address);
    return big_endian ? zem_get_be32(p) : zem_get_le32(p);
  }
};

// The allocated section of `handle` whose addresses hold `address`.
zem_section_record *section_holding(zem_file *handle, uint32_t address) {
  for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
    if ((s->flags & ZEM_SEC_ALLOC) != 0 && address >= s->address &&
        uint64_t{address} < uint64_t{s->address} + s->size)
      return s;
  return nullptr;
}

// The address of the glink branch table: GOT+4 (the GOT found through the
// processor-specific tag of `.dynamic`), or else the first word of `.plt`.
bool find_glink(zem_file *handle, zem_section_record *plt, uint32_t *glink) {
  *glink = 0;
  if (zem_section_record *dynamic = zem_find_section(handle, ".dynamic")) {
    section_words d;
    if (!d.read(handle, dynamic)) return false;
    for (uint32_t at = dynamic->address; d.holds(at, kDynEntrySize); at += kDynEntrySize) {
      if (d.at(at) != DT_PPC_GOT) continue;
      const uint32_t got = d.at(at + 4);
      if (zem_section_record *s = section_holding(handle, got + 4)) {
        section_words g;
        if (!g.read(handle, s)) return false;
        if (g.holds(got + 4)) *glink = g.at(got + 4);
      }
      break;
    }
  }
  if (*glink == 0 && plt->size >= 4 && (plt->flags & ZEM_SEC_HAS_CONTENTS) != 0) {
    section_words p;
    if (!p.read(handle, plt)) return false;
    *glink = p.at(plt->address);
  }
  return true;
}

}  // namespace

int64_t ppc_elf_make_synthetic_symbols(zem_file *handle, int64_t symbol_count,
                                       zem_symbol_record **symbols, int64_t dynamic_count,
                                       zem_symbol_record **dynamic_symbols,
                                       zem_symbol_record **out) {
  *out = nullptr;
  if ((handle->file_flags & (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) == 0 || dynamic_count <= 0)
    return 0;
  zem_section_record *relocs = zem_find_section(handle, ".rela.plt");
  zem_section_record *plt = zem_find_section(handle, ".plt");
  if (relocs == nullptr || plt == nullptr) return 0;
  // The BSS PLT holds the code itself: the generic names apply.
  if ((plt->flags & ZEM_SEC_CODE) != 0)
    return zem_elf_make_plt_symbols(handle, symbol_count, symbols, dynamic_count, dynamic_symbols,
                                    out);

  uint32_t glink_address;
  if (!find_glink(handle, plt, &glink_address)) return -1;
  zem_section_record *glink = glink_address != 0 ? section_holding(handle, glink_address) : nullptr;
  if (glink == nullptr) return 0;
  section_words code;
  if (!code.read(handle, glink)) return -1;
  if (!code.holds(glink_address) || !code.holds(glink_address - 16, 16)) return 0;

  // The resolver: where the branch table's first word branches, or the
  // first word after the nops the table falls through.
  uint32_t resolver = 0;
  const uint32_t first = code.at(glink_address);
  if ((first & 0xfc000003) == 0x48000000) {
    resolver = glink_address + ((first & 0x3fffffc) ^ 0x2000000) - 0x2000000;
  } else {
    uint32_t at = glink_address;
    while (code.holds(at) && code.at(at) == kNop) at += 4;
    if (at != glink_address && code.holds(at)) resolver = at;
  }

  // Only the stubs of fixed-address outputs can be recognised.
  const uint32_t stub = glink_address - 16;
  if ((code.at(stub) & 0xffff0000) != 0x3d600000 ||
      (code.at(stub + 4) & 0xffff0000) != 0x816b0000 || code.at(stub + 8) != 0x7d6903a6 ||
      code.at(stub + 12) != 0x4e800420)
    return 0;

  if (!zem_elf32_load_relocs(handle, relocs, dynamic_symbols, true)) return -1;
  const zem_elf_section_header &header = zem_elf_section_data(relocs)->header;
  const uint32_t count = header.sh_entsize != 0 ? relocs->size / header.sh_entsize : 0;

  std::vector<std::string> names;
  names.reserve(count + 2);
  for (uint32_t i = 0; i < count; ++i) {
    const zem_reloc_record &r = relocs->relocations[i];
    std::string name = (*r.symbol_slot)->name;
    if (r.addend != 0) {
      char addend[16];
      snprintf(addend, sizeof addend, "+0x%x", r.addend);
      name += addend;
    }
    names.push_back(name + "@plt");
  }
  names.emplace_back("__glink");
  if (resolver != 0) names.emplace_back("__glink_PLTresolve");
  uint64_t text_bytes = 0;
  for (const std::string &name : names) text_bytes += name.size() + 1;
  const uint64_t records = names.size() * sizeof(zem_symbol_record);
  auto *block = static_cast<uint8_t *>(zem_heap_alloc(static_cast<int64_t>(records + text_bytes)));
  if (block == nullptr) return -1;
  auto *made = reinterpret_cast<zem_symbol_record *>(block);
  char *text = reinterpret_cast<char *>(block + records);
  auto add = [&](const zem_symbol_record &base, const std::string &name, uint32_t address) {
    zem_symbol_record symbol = base;
    memcpy(text, name.c_str(), name.size() + 1);
    symbol.name = text;
    text += name.size() + 1;
    symbol.section = glink;
    symbol.value = address - glink->address;
    symbol.user_data = nullptr;
    return symbol;
  };

  // From the last entry down, each stub lies below the next one.
  int64_t n = 0;
  uint32_t address = glink_address;
  for (uint32_t i = count; i-- > 0;) {
    const zem_symbol_record &target = **relocs->relocations[i].symbol_slot;
    address -=
        strcmp(target.name, "__tls_get_addr_opt") == 0 ? kTlsGetAddrOptStubSize : kGlinkStubSize;
    if (!code.holds(address)) break;
    zem_symbol_record symbol = add(target, names[i], address);
    if ((symbol.flags & ZEM_SYM_LOCAL) == 0) symbol.flags |= ZEM_SYM_GLOBAL;
    symbol.flags |= ZEM_SYM_SYNTHETIC;
    made[n++] = symbol;
  }
  zem_symbol_record marker{};
  marker.owner = handle;
  marker.flags = ZEM_SYM_GLOBAL | ZEM_SYM_SYNTHETIC;
  made[n++] = add(marker, names[count], glink_address);
  if (resolver != 0) made[n++] = add(marker, names[count + 1], resolver);
  *out = made;
  return n;
}
