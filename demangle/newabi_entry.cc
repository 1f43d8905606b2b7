// The entry points of the current-ABI demangler.

#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "demangle/newabi_demangle.h"
#include "demangle/newabi_parse.h"

namespace {

using Comp = demangle_v3_component;

// Runs the whole demangling of one name: classify decides how to read it, a parser builds a
// component tree in a local workspace, and the printer sends the text to a sink. Both the string
// and the callback entry points go through demangle_v3_run; the string ones pass a growable buffer
// as the sink and finish_growbuf turns it into the result. The constructor and destructor queries
// parse the same way but walk the tree and print nothing.
constexpr std::int32_t kJavaOptions = DEMANGLE_OPT_JAVA | DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_RET_POSTFIX;

// The working arrays grow with the name (two components and a substitution
// slot per byte); a name longer than any real one, as a corrupt symbol table
// can hold, is refused instead.
constexpr std::size_t kMaxNameLength = std::size_t{1} << 20;

enum class InputKind { kMangled, kGlobalCtors, kGlobalDtors, kType };

// The bare type case accepts whatever text is left, so it must come last. Each byte test runs only
// if the ones before it matched, so short names are not read past their terminator.
bool classify(const char *mangled, std::int32_t options, InputKind *kind) {
  if (mangled[0] == '_' && mangled[1] == 'Z') {
    *kind = InputKind::kMangled;
    return true;
  }
  if (std::strncmp(mangled, "_GLOBAL_", 8) == 0 &&
      (mangled[8] == '.' || mangled[8] == '_' || mangled[8] == '$') &&
      (mangled[9] == 'I' || mangled[9] == 'D') && mangled[10] == '_') {
    *kind = mangled[9] == 'I' ? InputKind::kGlobalCtors : InputKind::kGlobalDtors;
    return true;
  }
  if ((options & DEMANGLE_OPT_TYPES) != 0) {
    *kind = InputKind::kType;
    return true;
  }
  return false;
}

// A "_GLOBAL_" key: a mangled encoding or a plain name after the prefix.
Comp *global_key(demangle_v3_parse *st, V3Kind kind) {
  // Skips the 8 bytes of "_GLOBAL_" plus separator, letter and underscore: "_GLOBAL__I_foo" leaves
  // "foo". An empty remainder makes v3_make_name return null, and the key is then refused.
  v3_advance(st, 11);
  Comp *keyed;
  if (v3_peek(st) == '_' && v3_peek_next(st) == 'Z') {
    v3_advance(st, 2);
    keyed = v3_encoding(st, false);
  } else {
    keyed = v3_make_name(st, st->cursor, static_cast<int>(st->end - st->cursor));
  }
  // Marks everything as read, so text that v3_encoding left over does not fail the end check in
  // demangle_v3_run.
  st->cursor = st->end;
  return v3_make_comp(st, kind, keyed, nullptr);
}

// The sink of demangle_v3_print_tree: the growable string.
char *finish_growbuf(demangle_v3_growbuf *buf, int ok, std::size_t *size) {
  if (!ok) {
    std::free(buf->text);
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  if (size != nullptr) *size = buf->allocation_failed ? 1 : buf->allocated;
  return buf->text;
}

}  // namespace

void demangle_v3_growbuf_sink(const char *text, std::size_t len, void *opaque) {
  auto *buf = static_cast<demangle_v3_growbuf *>(opaque);
  // After a failed allocation later chunks are dropped, while the printer runs on to its end.
  if (buf->allocation_failed) return;
  // One byte more than the text, for the terminator. Five bytes into an empty buffer need 6, so
  // the size goes 2, 4, 8.
  std::size_t need = buf->length + len + 1;
  if (need > buf->allocated) {
    std::size_t size = buf->allocated == 0 ? 2 : buf->allocated;
    while (size < need) size *= 2;
    char *grown = static_cast<char *>(std::realloc(buf->text, size));
    if (grown == nullptr) {
      // A failed realloc leaves the old block allocated, so it has to be freed here.
      std::free(buf->text);
      buf->text = nullptr;
      buf->length = 0;
      buf->allocated = 0;
      buf->allocation_failed = 1;
      return;
    }
    buf->text = grown;
    buf->allocated = size;
  }
  std::memcpy(buf->text + buf->length, text, len);
  buf->length += len;
  buf->text[buf->length] = '\0';
}

int demangle_v3_run(const char *mangled, std::int32_t options, demangle_v3_sink sink, void *opaque) {
  if (mangled == nullptr) return 0;
  InputKind kind;
  if (!classify(mangled, options, &kind)) return 0;
  std::size_t length = std::strlen(mangled);
  // Checked before the workspace is made, since its size is a multiple of the length.
  if (length > kMaxNameLength) return 0;
  demangle_v3_workspace work(length);
  if (!work.ok()) return 0;
  demangle_v3_parse st;
  demangle_v3_setup_parse(mangled, options, length, work.comps(), work.subs(), &st);

  Comp *tree;
  switch (kind) {
    case InputKind::kMangled: tree = v3_mangled_name(&st, true); break;
    case InputKind::kGlobalCtors: tree = global_key(&st, V3K_GLOBAL_CTORS); break;
    case InputKind::kGlobalDtors: tree = global_key(&st, V3K_GLOBAL_DTORS); break;
    default: tree = v3_type(&st); break;
  }
  // With DEMANGLE_OPT_PARAMS the whole name must have been consumed; without it, trailing text is
  // tolerated.
  if ((options & DEMANGLE_OPT_PARAMS) != 0 && v3_peek(&st) != '\0') return 0;
  if (tree == nullptr) return 0;
  // Printing has to finish here, because the workspace that holds the tree is destroyed on return.
  return demangle_v3_print_tree_to_sink(options, tree, sink, opaque);
}

char *demangle_v3_name_sized(const char *mangled, std::int32_t options, std::size_t *size) {
  demangle_v3_growbuf buf;
  int ok = demangle_v3_run(mangled, options, demangle_v3_growbuf_sink, &buf);
  // The buffer has no destructor, so finish_growbuf either frees the block or passes it to the
  // caller.
  return finish_growbuf(&buf, ok, size);
}

char *demangle_v3_name(const char *mangled, std::int32_t options) {
  return demangle_v3_name_sized(mangled, options, nullptr);
}

char *demangle_java_name(const char *mangled) { return demangle_v3_name_sized(mangled, kJavaOptions, nullptr); }

int demangle_v3_to_sink(const char *mangled, std::int32_t options, demangle_v3_sink sink, void *opaque) {
  return demangle_v3_run(mangled, options, sink, opaque);
}

int demangle_java_to_sink(const char *mangled, demangle_v3_sink sink, void *opaque) {
  return demangle_v3_run(mangled, kJavaOptions, sink, opaque);
}

char *demangle_v3_print_tree(std::int32_t options, demangle_v3_component *root, std::size_t estimate,
                             std::size_t *size) {
  demangle_v3_growbuf buf;
  if (estimate != 0) {
    // An estimate of 20 gives a first block of 32.
    std::size_t first = 2;
    while (first < estimate) first *= 2;
    buf.text = static_cast<char *>(std::malloc(first));
    if (buf.text == nullptr) {
      buf.allocation_failed = 1;
    } else {
      // Terminated at once, so a tree that prints nothing yields an empty string and not garbage.
      buf.text[0] = '\0';
      buf.allocated = first;
    }
  }
  int ok = demangle_v3_print_tree_to_sink(options, root, demangle_v3_growbuf_sink, &buf);
  return finish_growbuf(&buf, ok, size);
}

int demangle_v3_ctor_dtor_of(const char *mangled, int *ctor_kind, int *dtor_kind) {
  *ctor_kind = 0;
  *dtor_kind = 0;
  if (mangled == nullptr) return 0;
  std::size_t length = std::strlen(mangled);
  if (length > kMaxNameLength) return 0;
  demangle_v3_workspace work(length);
  if (!work.ok()) return 0;
  demangle_v3_parse st;
  demangle_v3_setup_parse(mangled, DEMANGLE_STYLE_VOK_V3, length, work.comps(), work.subs(), &st);
  // Follows the part of the tree that names the entity: the last piece of a qualified name, and
  // the name under a type or template arguments. For "_ZN3FooC1Ev" it goes from the typed name to
  // the qualified name to the constructor, and stores 1. Any other kind ends the search with 0.
  for (Comp *dc = v3_mangled_name(&st, true); dc != nullptr;) {
    switch (dc->kind) {
      case V3K_QUAL_NAME:
      case V3K_LOCAL_NAME:
        dc = v3_right(dc);
        break;
      case V3K_TYPED_NAME:
      case V3K_TEMPLATE:
        dc = v3_left(dc);
        break;
      case V3K_CTOR:
        *ctor_kind = dc->u.xtor.kind;
        return 1;
      case V3K_DTOR:
        *dtor_kind = dc->u.xtor.kind;
        return 1;
      default:
        return 0;
    }
  }
  return 0;
}

int demangle_v3_ctor_kind_of(const char *mangled) {
  int ctor = 0;
  int dtor = 0;
  // The return value can be ignored because both outputs are cleared first; a destructor or a
  // rejected name leaves ctor at 0.
  demangle_v3_ctor_dtor_of(mangled, &ctor, &dtor);
  return ctor;
}

int demangle_v3_dtor_kind_of(const char *mangled) {
  int ctor = 0;
  int dtor = 0;
  demangle_v3_ctor_dtor_of(mangled, &ctor, &dtor);
  return dtor;
}
