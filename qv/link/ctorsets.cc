// Constructor sets: collecting the elements the library reports and turning
// every set into statements (alignment, the set symbol, the count, one entry
// per element and a terminating zero) on `lang_constructor_list`.
#include "qv/link/ctorsets.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvtokens.h"
#include "zem/core/linker.h"
#include "zem/core/zem.h"

namespace {

// One entry of a set. The name may be null and is kept as a pointer, so its text must last until
// the set is built. The value is an offset within the section.
struct ctor_set_element {
  const char *name;
  zem_section_record *section;
  uint32_t value;
};

// The relocation code is fixed by the first element. A set is created together with that element,
// which passes both checks in ctor_set_add, so `elements` is not empty.
struct ctor_set {
  zem_link_hash_entry *symbol;
  int reloc_code;
  std::vector<ctor_set_element> elements;
};

// The sets, oldest first (built newest first); found by their entry.
std::vector<ctor_set> sets;
bool built = false;

// Sets are matched by the address of their hash entry. The returned pointer refers into the vector
// and goes stale when another set is added.
ctor_set *find_set(const zem_link_hash_entry *symbol) {
  for (ctor_set &set : sets)
    if (set.symbol == symbol) return &set;
  return nullptr;
}

const char *set_name(const ctor_set &set) { return set.symbol->root.string; }

// The data token for a relocation field of `size` bytes.
int data_token_for(const zem_howto_record *howto, const ctor_set &set) {
  switch (zem_get_reloc_size(howto)) {
    case 1:
      return BYTE;
    case 2:
      return SHORT;
    case 4:
      return LONG;
    case 8:
      return howto->overflow == OVERFLOW_SIGNED ? SQUAD : QUAD;
    default:
      msg_einfo(_("%P%X: Unsupported size %d for set %s\n"),
                static_cast<int>(zem_get_reloc_size(howto)), set_name(set));
      return LONG;
  }
}

// Finds how the set's relocation is applied, asking the output's target first. Null means that an
// error has been reported and the set is to be dropped.
const zem_howto_record *howto_for_set(const ctor_set &set) {
  zem_file *output = qv_link_params.output;
  const auto code = static_cast<zem_reloc_code>(set.reloc_code);
  const char *code_name = zem_reloc_code_to_name(set.reloc_code);
  if (const zem_howto_record *howto = output->target->howto_for_code(output, code)) return howto;
  // A relocatable output has to store the relocation itself, so an input's target cannot help. A
  // final link resolves the value and may use the input's description.
  if (qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE) {
    msg_einfo(_("%P%X: %s does not support reloc %s for set %s\n"), output->target->name,
              code_name, set_name(set));
    return nullptr;
  }
  // The first element can speak for the rest, because ctor_set_add refuses owners whose target
  // differs from its own.
  const ctor_set_element &first = set.elements.front();
  zem_file *owner = first.section->owner;
  if (owner != nullptr) {
    if (const zem_howto_record *howto = owner->target->howto_for_code(owner, code)) return howto;
    msg_einfo(_("%P%X: %s does not support reloc %s for set %s\n"), owner->target->name,
              code_name, set_name(set));
  } else {
    msg_einfo(_("%P%X: Special section %s does not support reloc %s for set %s\n"),
              first.section->name, code_name, set_name(set));
  }
  return nullptr;
}

void print_map_line(const ctor_set &set, const ctor_set_element &element) {
  static bool header_printed = false;
  if (!header_printed) {
    msg_minfo("%s", _("\nSet                 Symbol\n\n"));
    header_printed = true;
  }
  const char *name = set_name(set);
  size_t length = std::strlen(name);
  msg_minfo("%s", name);
  // The second column starts at 20: "__CTOR_LIST__" has 13 characters and gets 7 spaces. Names of
  // 19 or more get their own line, which also keeps the subtraction from wrapping.
  if (length >= 19) {
    msg_minfo("\n");
    length = 0;
  }
  msg_minfo("%s", std::string(20 - length, ' ').c_str());
  if (element.name != nullptr)
    msg_minfo("%T\n", element.name);
  else
    msg_minfo("%G\n", element.section->owner, element.section, element.value);
}

// Emits the table in its memory order. Three elements of size 4 give an alignment to 4, the
// symbol, LONG(3), three entries and LONG(0), 20 bytes in all.
void build_set(ctor_set &set) {
  const zem_howto_record *howto = howto_for_set(set);
  if (howto == nullptr) return;
  const int token = data_token_for(howto, set);
  const uint32_t size = zem_get_reloc_size(howto);
  lang_add_assignment_statement(
      exp_make_assign(".", exp_make_unary(ALIGN_K, exp_make_number(size)), false));
  // Set after the alignment, so the symbol points at the count itself and not at padding.
  lang_add_assignment_statement(exp_make_assign(set_name(set), exp_make_name(NAME, "."), false));
  lang_add_data_statement(token, exp_make_number(static_cast<uint32_t>(set.elements.size())));
  const bool relocatable = qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE;
  for (const ctor_set_element &e : set.elements) {
    if (qv_settings.map_file != nullptr) print_map_line(set, e);
    // The table refers to these sections, so they are marked to be kept. The absolute section is
    // shared by the whole link and must not be marked.
    if (!zem_is_abs_section(e.section)) e.section->flags |= ZEM_SEC_KEEP;
    // Addresses are not final in a relocatable output, so the entry stays a relocation for the
    // next link.
    if (relocatable)
      lang_add_reloc_statement(set.reloc_code, howto, e.section, e.name, exp_make_number(e.value));
    else
      lang_add_data_statement(token, exp_make_section_value(e.section, e.value));
  }
  lang_add_data_statement(token, exp_make_number(0));
}

}  // namespace

int ctor_set_priority(const char *name) {
  if (name == nullptr) name = "";
  while (*name == '_') ++name;
  if (std::strncmp(name, "GLOBAL_", 7) != 0) return -1;
  const char *p = name + 7;
  // Checked one by one so that nothing past the end of a short name is read; p[3] may then be the
  // terminator, which is not a digit.
  if (p[0] == '\0' || p[1] == '\0' || p[2] == '\0') return -1;
  if (p[0] != p[2] || (p[1] != 'I' && p[1] != 'D') ||
      !std::isdigit(static_cast<unsigned char>(p[3])))
    return -1;
  int priority = 0;
  for (const char *d = p + 3; std::isdigit(static_cast<unsigned char>(*d)); ++d)
    priority = priority * 10 + (*d - '0');
  return priority;
}

void ctor_set_add(zem_link_hash_entry *symbol, int reloc_code, const char *name,
                  zem_section_record *section, uint32_t value) {
  ctor_set *set = find_set(symbol);
  if (set == nullptr) {
    sets.push_back({symbol, reloc_code, {}});
    set = &sets.back();
  }
  // A mismatched element is reported and left out, while the set keeps what it already has.
  if (set->reloc_code != reloc_code) {
    msg_einfo(_("%P%X: Different relocs used in set %s\n"), set_name(*set));
    return;
  }
  if (!set->elements.empty()) {
    const zem_file *a = set->elements.front().section->owner;
    const zem_file *b = section->owner;
    // Elements without an owning file, as in special sections, have no format to compare and are
    // accepted.
    if (a != nullptr && b != nullptr && std::strcmp(a->target->name, b->target->name) != 0) {
      msg_einfo(_("%P%X: Different object file formats composing set %s\n"), set_name(*set));
      return;
    }
  }
  set->elements.push_back({name, section, value});
}

void ctor_set_build() {
  if (built) return;
  built = true;
  if (lang_constructors_sorted)
    for (ctor_set &set : sets)
      std::stable_sort(set.elements.begin(), set.elements.end(),
                       [](const ctor_set_element &a, const ctor_set_element &b) {
                         // Higher priorities come first and names without one (-1) last: 200,
                         // none, 100 becomes 200, 100, none. The stable sort keeps equal
                         // priorities in the order they were reported.
                         return ctor_set_priority(a.name) > ctor_set_priority(b.name);
                       });
  lang_list_clear(&lang_constructor_list);
  // The statement builders append to the current list, so it is switched for the loop and must be
  // restored afterwards.
  push_stat_ptr(&lang_constructor_list);
  for (auto set = sets.rbegin(); set != sets.rend(); ++set) {
    const uint8_t kind = set->symbol->type;
    // An input has already defined this symbol, so building the set would define it again.
    if (kind == ZEM_LINK_DEFINED || kind == ZEM_LINK_DEFWEAK) continue;
    build_set(*set);
  }
  pop_stat_ptr();
}

// The sets hold pointers into the link's hash table and sections, so they must not outlive that
// link.
void ctor_set_reset() {
  sets.clear();
  built = false;
}
