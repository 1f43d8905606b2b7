/*
 * Gathers the file names that loading will open exactly as written, in statement order, and hands
 * them to a prefetcher. Starting only pays off before the inputs are loaded, because nodes that
 * already have a file are passed over; stopping belongs after loading.
 */
#include "qv/link/inputs_ahead.h"

#include <string>
#include <vector>

#include "qv/link/inputs.h"
#include "qv/msg/config.h"
#include "qv/script/qvlang.h"
#include "zem/core/input_prefetch.h"
#include "zem/elf/elf-prefetch-plan.h"

namespace {

void collect_named_inputs(const lang_node *first, std::vector<std::string> *names) {
  for (const lang_node *s = first; s != nullptr; s = s->next) {
    if (s->kind == LANG_GROUP) {
      // A group's members are statements of their own, kept in a nested list.
      collect_named_inputs(static_cast<const lang_group_node *>(s)->children.head, names);
    } else if (s->kind == LANG_INPUT_FILE) {
      const auto *node = static_cast<const lang_input_node *>(s);
      // Inputs found by a search have no final path yet.
      if (node->real && node->file == nullptr && !node->search_dirs && !node->sysrooted &&
          !node->from_library && !node->just_symbols)
        names->push_back(node->file_name);
    }
  }
}

}  // namespace

void lang_read_inputs_ahead() {
  std::vector<std::string> names;
  collect_named_inputs(lang_root_list.head, &names);
  // Plugins claim inputs as they are recognised, on the main thread.
  zem_prefetch_inputs(std::move(names), zem_elf32_prefetch_plan, zem_elf32_digest_object,
                      !qv_link_params.plugins_active, lang_copies_leave_lists_as_added());
}

void lang_stop_reading_inputs_ahead() { zem_prefetch_stop(); }
