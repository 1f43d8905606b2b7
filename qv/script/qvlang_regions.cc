// Memory regions as scripts declare and name them: lookup, aliases,
// attribute letters and the regions of an output-section statement.
#include <cstdio>
#include <cstring>

#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvlang_report.h"

// Holds the memory regions in one list in the order they were made, each with its own name and a
// chain of aliases that lead to the same object. lang_region_lookup makes a region when the name
// is missing, while exp_find_region just searches. Section statements get their two regions
// through lang_resolve_section_regions, which builds on that lookup.
lang_region *lang_region_list;

namespace {

// Address of the link that receives the next region, so additions keep their order without a walk
// through the list.
lang_region **region_list_tail = &lang_region_list;
constexpr const char *kDefaultRegion = "*default*";

bool region_has_name(const lang_region *region, const char *name) {
  if (std::strcmp(region->name, name) == 0) return true;
  for (const lang_region_name *alias = region->alias_next; alias != nullptr; alias = alias->next) {
    if (std::strcmp(alias->name, name) == 0) return true;
  }
  return false;
}

}  // namespace

// A missing name gets a region whether or not create is set; the flag decides which case is warned
// about. Declaring a known name warns and returns the existing region. Using an unknown one warns
// once, since later lookups find the region made here. Just a null name gives null.
lang_region *lang_region_lookup(const char *name, bool create) {
  if (name == nullptr) return nullptr;
  for (lang_region *region = lang_region_list; region != nullptr; region = region->next) {
    if (!region_has_name(region, name)) continue;
    if (create) lang_report(_("%P:%S: warning: redeclaration of memory region `%s'\n"), nullptr, name);
    return region;
  }
  if (!create && std::strcmp(name, kDefaultRegion) != 0)
    lang_report(_("%P:%S: warning: memory region `%s' not declared\n"), nullptr, name);
  lang_region *region = lang_node_new<lang_region>();
  region->name = lang_text_copy(name);
  // A new region has the largest 32-bit length until its declaration sets another.
  region->length = 0xffffffffu;
  *region_list_tail = region;
  region_list_tail = &region->next;
  return region;
}

// Gives null for an unknown name, with no warning and no new region, so evaluating an expression
// leaves the list unchanged.
lang_region *exp_find_region(const char *name) {
  for (lang_region *region = lang_region_list; region != nullptr; region = region->next) {
    if (region_has_name(region, name)) return region;
  }
  return nullptr;
}

void lang_add_region_alias(const char *alias, const char *region_name) {
  if (std::strcmp(alias, kDefaultRegion) == 0 || std::strcmp(region_name, kDefaultRegion) == 0)
    lang_report(_("%F%P:%S: error: alias for default memory region\n"), nullptr);
  lang_region *target = nullptr;
  // The walk goes on after the target is found, because the alias must be checked against the
  // names and aliases of every region.
  for (lang_region *region = lang_region_list; region != nullptr; region = region->next) {
    if (region_has_name(region, alias))
      lang_report(_("%F%P:%S: error: redefinition of memory region alias `%s'\n"), nullptr, alias);
    if (target == nullptr && region_has_name(region, region_name)) target = region;
  }
  if (target == nullptr)
    lang_report(_("%F%P:%S: error: memory region `%s' for alias `%s' does not exist\n"), nullptr,
                region_name, alias);
  // The target is used from here with no further test, so the error for a missing region must not
  // return.
  lang_region_name *added = lang_node_new<lang_region_name>();
  added->name = lang_text_copy(alias);
  added->next = target->alias_next;
  target->alias_next = added;
}

// Each '!' switches between the two masks for the letters after it. With invert false, "rx!w" adds
// 0x18 to flags and 0x20 to not_flags. Bits are only added, so repeated letters change nothing.
void lang_set_region_flags(lang_region *region, const char *letters, bool invert) {
  for (const char *p = letters; *p != '\0'; p++) {
    uint32_t bit = 0;
    switch (*p) {
      case 'A': case 'a': bit = 0x1; break;
      case 'I': case 'L': case 'i': case 'l': bit = 0x2; break;
      case 'R': case 'r': bit = 0x8; break;
      case 'W': case 'w': bit = 0x20; break;
      case 'X': case 'x': bit = 0x10; break;
      // This continue belongs to the for loop: it moves to the next letter and skips the storing
      // of a bit below.
      case '!': invert = !invert; continue;
      default: {
        // The formatter has no %c: the character is put in first.
        char text[64];
        std::snprintf(text, sizeof text, _("invalid character %c (%d) in flags"), *p, *p);
        lang_report("%P%F: %s\n", text);
      }
    }
    if (invert)
      region->not_flags |= bit;
    else
      region->flags |= bit;
  }
}

// The load region is found first because the section may share it. With region "*default*", load
// region "rom" and no address, both results are rom; with an address, the section keeps the
// default region. A null load region name gives a null load region.
void lang_resolve_section_regions(const char *region_name, const char *load_region_name, bool has_at,
                                  bool has_address, lang_region **region, lang_region **load_region) {
  *load_region = lang_region_lookup(load_region_name, false);
  if (load_region_name != nullptr && !has_address && std::strcmp(region_name, kDefaultRegion) == 0)
    *region = *load_region;
  else
    *region = lang_region_lookup(region_name, false);
  if (has_at && load_region_name != nullptr)
    lang_report(_("%X%P:%S: section has both a load address and a load region\n"), nullptr);
}

void lang_regions_reset() {
  // The tail must be reset with the head, or the next region would be attached to a forgotten one.
  lang_region_list = nullptr;
  region_list_tail = &lang_region_list;
}
