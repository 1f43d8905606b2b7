// A linker plugin for the tests, built from the linker's own interface
// header. It claims text files that begin with the line "QVIR" and list one
// symbol a line:
//
//   KIND NAME [vis=default|protected|internal|hidden] [size=N] [comdat=KEY] [version=V]
//
// KIND is def, weakdef, undef, weakundef, common or a number (passed as is).
// Options (-plugin-opt):
//   echo            print every option the plugin got, in order
//   report          after all symbols are read, print the resolution of each
//                   claimed symbol (first symbol query)
//   report-exported the same through the second symbol query
//   obj=PATH        add PATH as an input after all symbols are read
//   lib=NAME        add the library NAME after all symbols are read
//   libpath=DIR     add DIR as a library search directory
//   messages        print one message at each of the levels 0 to 2
//   fatal           print a message at level 3
//   fail=WHERE      return an error status from onload, claim, all-read or cleanup
//   cleanup-note    print a message from the clean-up hook
//   shrink          cut every offered file to half its size before asking
//                   for its view, and print the status of that request
//   replace=NEW:OLD when the first file is offered, wait a moment (for the
//                   inputs after it to be read ahead) and rename NEW to OLD
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zem/formats/plugin_api.h"

namespace {

plugin_message_fn message;
plugin_add_symbols_fn add_symbols;
plugin_get_view_fn get_view;
plugin_get_input_file_fn get_input_file;
plugin_release_input_file_fn release_input_file;
plugin_get_symbols_fn get_symbols_prevailing;
plugin_get_symbols_fn get_symbols_exported;
plugin_add_input_file_fn add_input_file;
plugin_add_input_library_fn add_input_library;
plugin_set_extra_library_path_fn set_extra_library_path;

std::vector<std::string> options;
std::string fail_at;

bool has_option(const char *name) {
  for (const std::string &o : options)
    if (o == name) return true;
  return false;
}

std::vector<std::string> values_of(const char *prefix) {
  std::vector<std::string> values;
  const size_t length = std::strlen(prefix);
  for (const std::string &o : options)
    if (o.compare(0, length, prefix) == 0) values.push_back(o.substr(length));
  return values;
}

// One claimed file: its handle and its symbols (strings kept alive here).
struct Claimed {
  void *handle;
  std::string file_name;
  std::vector<std::string> texts;
  std::vector<plugin_symbol> symbols;
};
std::vector<std::unique_ptr<Claimed>> claimed_files;

char *keep(Claimed *file, const std::string &text) {
  file->texts.push_back(text);
  return file->texts.back().data();
}

int kind_of(const std::string &word) {
  static const char *const kKinds[] = {"def", "weakdef", "undef", "weakundef", "common"};
  for (int i = 0; i < 5; ++i)
    if (word == kKinds[i]) return i;
  return std::atoi(word.c_str());
}

int visibility_of(const std::string &word) {
  static const char *const kVisibilities[] = {"default", "protected", "internal", "hidden"};
  for (int i = 0; i < 4; ++i)
    if (word == kVisibilities[i]) return i;
  return std::atoi(word.c_str());
}

bool parse(const char *text, size_t size, Claimed *file) {
  std::string contents(text, size);
  if (contents.compare(0, 5, "QVIR\n") != 0) return false;
  file->texts.reserve(contents.size());  // pointers into it stay valid
  size_t line_start = 5;
  while (line_start < contents.size()) {
    size_t line_end = contents.find('\n', line_start);
    if (line_end == std::string::npos) line_end = contents.size();
    std::vector<std::string> words;
    size_t at = line_start;
    while (at < line_end) {
      size_t end = contents.find(' ', at);
      if (end == std::string::npos || end > line_end) end = line_end;
      if (end > at) words.push_back(contents.substr(at, end - at));
      at = end + 1;
    }
    line_start = line_end + 1;
    if (words.size() < 2) continue;
    plugin_symbol symbol{};
    symbol.def = kind_of(words[0]);
    symbol.name = keep(file, words[1]);
    for (size_t i = 2; i < words.size(); ++i) {
      const std::string &w = words[i];
      if (w.compare(0, 4, "vis=") == 0) symbol.visibility = visibility_of(w.substr(4));
      if (w.compare(0, 5, "size=") == 0) symbol.size = std::strtoull(w.c_str() + 5, nullptr, 0);
      if (w.compare(0, 7, "comdat=") == 0) symbol.comdat_key = keep(file, w.substr(7));
      if (w.compare(0, 8, "version=") == 0) symbol.version = keep(file, w.substr(8));
    }
    file->symbols.push_back(symbol);
  }
  return true;
}

// Puts other files in the place of inputs that the link has not opened yet.
void replace_inputs() {
  static bool done = false;
  if (done) return;
  done = true;
  const std::vector<std::string> replacements = values_of("replace=");
  if (!replacements.empty()) usleep(200000);
  for (const std::string &r : replacements) {
    const size_t colon = r.find(':');
    if (colon != std::string::npos) std::rename(r.substr(0, colon).c_str(), r.substr(colon + 1).c_str());
  }
}

int claim_file(const plugin_input_file *input, int *claimed) {
  const void *view = nullptr;
  replace_inputs();
  if (has_option("shrink")) {
    if (truncate(input->name, input->filesize / 2) != 0) return PLUGIN_ERR;
    message(PLUGIN_INFO, "view of %s: status %d", input->name, get_view(input->handle, &view));
    return PLUGIN_OK;
  }
  if (input->filesize < 5 || get_view(input->handle, &view) != PLUGIN_OK) return PLUGIN_OK;
  auto file = std::make_unique<Claimed>(Claimed{input->handle, input->name, {}, {}});
  if (!parse(static_cast<const char *>(view), static_cast<size_t>(input->filesize), file.get()))
    return PLUGIN_OK;
  *claimed = 1;
  if (fail_at == "claim") return PLUGIN_ERR;
  claimed_files.push_back(std::move(file));
  const Claimed &added = *claimed_files.back();
  return add_symbols(input->handle, static_cast<int>(added.symbols.size()), added.symbols.data());
}

int all_symbols_read() {
  const bool report = has_option("report");
  const bool report_exported = has_option("report-exported");
  for (const std::unique_ptr<Claimed> &file : claimed_files) {
    plugin_input_file input{};
    if (get_input_file(file->handle, &input) != PLUGIN_OK) return PLUGIN_ERR;
    plugin_get_symbols_fn query = report_exported ? get_symbols_exported : get_symbols_prevailing;
    if (report || report_exported) {
      query(file->handle, static_cast<int>(file->symbols.size()), file->symbols.data());
      for (const plugin_symbol &s : file->symbols)
        message(PLUGIN_INFO, "resolution %s %s %d", input.name, s.name, s.resolution);
    }
    release_input_file(file->handle);
  }
  if (has_option("messages")) {
    message(PLUGIN_INFO, "plain %s", "information");
    message(PLUGIN_WARNING, "careful with %s", "this");
    message(PLUGIN_ERROR, "something is wrong in %s", "the inputs");
  }
  if (has_option("fatal")) message(PLUGIN_FATAL, "cannot go on");
  for (const std::string &dir : values_of("libpath=")) set_extra_library_path(dir.c_str());
  for (const std::string &path : values_of("obj=")) add_input_file(path.c_str());
  for (const std::string &name : values_of("lib=")) add_input_library(name.c_str());
  return fail_at == "all-read" ? PLUGIN_ERR : PLUGIN_OK;
}

int cleanup() {
  if (has_option("cleanup-note")) message(PLUGIN_INFO, "cleaning up");
  return fail_at == "cleanup" ? 7 : PLUGIN_OK;
}

}  // namespace

// Calls the linker outside of any call from it (the linker must refuse).
extern "C" __attribute__((visibility("default"))) int qv_test_plugin_message_outside() {
  return message(PLUGIN_INFO, "called from outside");
}

// The library without an entry point exports it under another name.
#ifdef QV_TEST_PLUGIN_WITHOUT_ENTRY
#define QV_TEST_PLUGIN_ENTRY not_an_entry_point
#else
#define QV_TEST_PLUGIN_ENTRY onload
#endif

extern "C" __attribute__((visibility("default"))) int QV_TEST_PLUGIN_ENTRY(
    plugin_transfer_entry *vector) {
  plugin_register_claim_file_fn register_claim_file = nullptr;
  plugin_register_all_symbols_read_fn register_all_symbols_read = nullptr;
  plugin_register_cleanup_fn register_cleanup = nullptr;
  for (plugin_transfer_entry *v = vector; v->tag != PLUGIN_TAG_NULL; ++v) {
    switch (v->tag) {
      case PLUGIN_TAG_MESSAGE:
        message = v->u.message;
        break;
      case PLUGIN_TAG_OPTION:
        options.emplace_back(v->u.string);
        break;
      case PLUGIN_TAG_REGISTER_CLAIM_FILE:
        register_claim_file = v->u.register_claim_file;
        break;
      case PLUGIN_TAG_REGISTER_ALL_SYMBOLS_READ:
        register_all_symbols_read = v->u.register_all_symbols_read;
        break;
      case PLUGIN_TAG_REGISTER_CLEANUP:
        register_cleanup = v->u.register_cleanup;
        break;
      case PLUGIN_TAG_ADD_SYMBOLS:
        add_symbols = v->u.add_symbols;
        break;
      case PLUGIN_TAG_GET_VIEW:
        get_view = v->u.get_view;
        break;
      case PLUGIN_TAG_GET_INPUT_FILE:
        get_input_file = v->u.get_input_file;
        break;
      case PLUGIN_TAG_RELEASE_INPUT_FILE:
        release_input_file = v->u.release_input_file;
        break;
      case PLUGIN_TAG_GET_SYMBOLS_PREVAILING:
        get_symbols_prevailing = v->u.get_symbols;
        break;
      case PLUGIN_TAG_GET_SYMBOLS_EXPORTED:
        get_symbols_exported = v->u.get_symbols;
        break;
      case PLUGIN_TAG_ADD_INPUT_FILE:
        add_input_file = v->u.add_input_file;
        break;
      case PLUGIN_TAG_ADD_INPUT_LIBRARY:
        add_input_library = v->u.add_input_library;
        break;
      case PLUGIN_TAG_SET_EXTRA_LIBRARY_PATH:
        set_extra_library_path = v->u.set_extra_library_path;
        break;
      default:
        break;
    }
  }
  for (const std::string &f : values_of("fail=")) fail_at = f;
  if (has_option("echo"))
    for (const std::string &o : options) message(PLUGIN_INFO, "option %s", o.c_str());
  if (fail_at == "onload") return PLUGIN_ERR;
  register_claim_file(claim_file);
  register_all_symbols_read(all_symbols_read);
  register_cleanup(cleanup);
  return PLUGIN_OK;
}
