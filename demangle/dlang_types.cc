// D types: qualifiers, arrays, pointers, function and delegate types with
// their calling conventions, attributes and parameters, and named types.

#include "demangle/dlang_reader.h"

namespace {

// Basic types by their letters 'a' to 'w'.
constexpr std::string_view kBasicTypes[] = {
    "char",  "bool",   "creal", "double",  "real",   "float", "byte",  "ubyte",
    "int",   "ireal",  "uint",  "long",    "ulong",  "none",  "ifloat", "idouble",
    "cfloat", "cdouble", "short", "ushort", "wchar", "void",  "dchar",
};

// The text of a type wrapped in a qualifier, as "const(" T ")".
const char *wrapped(demangle_d_reader &reader, demangle_d_string &out, const char *p,
                    std::string_view open) {
  // The input xi gives const(int), and Oxi nests to shared(const(int)). The closing parenthesis is
  // written even when the inner type fails; the null position is what marks the text as unusable.
  out.append(open);
  p = reader.type(out, p);
  out.append(')');
  return p;
}

}  // namespace

// Reads one type by its first letter and recurses for the parts. Suffixes such as [] and * are
// appended after the recursive call, so PAi reads outside in but prints inside out, as int[]*.
const char *demangle_d_reader::type(demangle_d_string &out, const char *p) {
  // Counts this level until the function returns, by whichever path; ok() turns false beyond the
  // limit shared with symbols and identifiers.
  nesting guard(*this);
  if (p == nullptr || !guard.ok()) return nullptr;

  switch (*p) {
    case 'O':
      return wrapped(*this, out, p + 1, "shared(");
    case 'x':
      return wrapped(*this, out, p + 1, "const(");
    case 'y':
      return wrapped(*this, out, p + 1, "immutable(");
    case 'N':
      if (p[1] == 'g') return wrapped(*this, out, p + 2, "inout(");
      if (p[1] == 'h') return wrapped(*this, out, p + 2, "__vector(");
      return nullptr;
    case 'A':
      p = type(out, p + 1);
      out.append("[]");
      return p;
    case 'G': {
      const char *digits = ++p;
      while (dlang::is_digit(*p)) ++p;
      // The bound is copied as written and never converted, so it cannot overflow: G3i gives
      // int[3].
      std::string_view bound(digits, static_cast<std::size_t>(p - digits));
      p = type(out, p);
      out.append('[');
      out.append(bound);
      out.append(']');
      return p;
    }
    case 'H': {
      // The key type comes first in the input but last in the text, so it is held aside: Hia gives
      // char[int].
      demangle_d_string key;
      p = type(key, p + 1);
      p = type(out, p);
      out.append('[');
      out.append(key.view());
      out.append(']');
      return p;
    }
    case 'P':
      // A function pointer is printed with the word function instead of a star: PFiZv gives
      // void(int) function.
      if (dlang::is_call_convention(p[1])) {
        p = function_type(out, p + 1);
        out.append("function");
        return p;
      }
      p = type(out, p + 1);
      out.append('*');
      return p;
    case 'D': {
      // The modifiers stand before the function type but are printed after the word delegate:
      // DxFZv gives void() delegate const.
      demangle_d_string modifiers;
      p = type_modifiers(modifiers, p + 1);
      p = function_type(out, p);
      out.append("delegate");
      out.append(modifiers.view());
      return p;
    }
    case 'B': {
      long count = 0;
      p = dlang::read_number(p + 1, count);
      out.append("Tuple!(");
      // A count larger than the input can supply stops at the first element that fails to parse.
      // B2ia gives Tuple!(int, char).
      for (long i = 0; p != nullptr && i < count; ++i) {
        if (i != 0) out.append(", ");
        p = type(out, p);
      }
      out.append(')');
      return p;
    }
    case 'C':  // class
    case 'E':  // enum
    case 'I':  // interface
    case 'S':  // struct
    case 'T':  // typedef
      // The kind letter is dropped and only the name is shown. With this symbol kind no trailing
      // type is read and the input need not end, so the caller can go on after the name.
      return symbol(out, p + 1, D_SYM_TYPE_NAME);
    case 'z':
      if (p[1] == 'i') {
        out.append("cent");
      } else if (p[1] == 'k') {
        out.append("ucent");
      } else {
        return nullptr;
      }
      return p + 2;
    default:
      // The range check keeps the index inside the table; i, for example, is entry 8, int. The
      // terminating NUL fails here too, so a missing type is an error.
      if (*p >= 'a' && *p <= 'w') {
        out.append(kBasicTypes[*p - 'a']);
        return p + 1;
      }
      return nullptr;
  }
}

// Each modifier is written with a leading space, because it follows a closing parenthesis or the
// word delegate. Shared and inout may be followed by more modifiers, while const and immutable end
// the run.
const char *demangle_d_reader::type_modifiers(demangle_d_string &out, const char *p) {
  if (p == nullptr) return nullptr;
  for (;;) {
    switch (*p) {
      case 'N':
        if (p[1] != 'g') return nullptr;
        out.append(" inout");
        p += 2;
        break;
      case 'O':
        out.append(" shared");
        ++p;
        break;
      case 'x':
        out.append(" const");
        return p + 1;
      case 'y':
        out.append(" immutable");
        return p + 1;
      default:
        return p;
    }
  }
}

const char *demangle_d_reader::call_convention(demangle_d_string &out, const char *p) {
  if (p == nullptr) return nullptr;
  switch (*p) {
    // The default convention is accepted without any text.
    case 'F': break;
    case 'U': out.append("extern(C) "); break;
    case 'W': out.append("extern(Windows) "); break;
    case 'V': out.append("extern(Pascal) "); break;
    case 'R': out.append("extern(C++) "); break;
    case 'Y': out.append("extern(Objective-C) "); break;
    default: return nullptr;
  }
  return p + 1;
}

const char *demangle_d_reader::attributes(demangle_d_string &out, const char *p) {
  while (p != nullptr && *p == 'N') {
    switch (p[1]) {
      case 'a': out.append("pure "); break;
      case 'b': out.append("nothrow "); break;
      case 'c': out.append("ref "); break;
      case 'd': out.append("@property "); break;
      case 'e': out.append("@trusted "); break;
      case 'f': out.append("@safe "); break;
      case 'i': out.append("@nogc "); break;
      case 'j': out.append("return "); break;
      case 'g':
      case 'h':
      case 'k':
        // Stops with p still on the N, since type reads Ng and Nh and function_params reads Nk.
        // Thus NaNgi yields "pure " here and leaves Ngi, an inout(int) parameter.
        return p;  // belongs to the first parameter
      default:
        return nullptr;
    }
    p += 2;
  }
  return p;
}

const char *demangle_d_reader::function_params(demangle_d_string &out, const char *p) {
  bool first = true;
  while (p != nullptr && *p != '\0') {
    switch (*p) {
      case 'X':  // variadic without separator
        // The dots join the last parameter directly, so iX gives int... while iY gives int, ...
        // with a comma.
        out.append("...");
        return p + 1;
      case 'Y':
        if (!first) out.append(", ");
        out.append("...");
        return p + 1;
      case 'Z':
        return p + 1;
      default:
        break;
    }
    if (!first) out.append(", ");
    first = false;
    // The prefixes are accepted in this order only, with at most one of J, K and L: MNkKi gives
    // scope return ref int.
    if (*p == 'M') {
      out.append("scope ");
      ++p;
    }
    if (p[0] == 'N' && p[1] == 'k') {
      out.append("return ");
      p += 2;
    }
    switch (*p) {
      case 'J': out.append("out "); ++p; break;
      case 'K': out.append("ref "); ++p; break;
      case 'L': out.append("lazy "); ++p; break;
      default: break;
    }
    p = type(out, p);
  }
  // Reaching the end of the input without a terminator is not a failure here; function_type then
  // fails when it looks for the return type.
  return p;
}

// Printed as: return type "(" parameters ") " attributes, after the calling
// convention.
const char *demangle_d_reader::function_type(demangle_d_string &out, const char *p) {
  p = call_convention(out, p);
  // The input order is convention, attributes, parameters, return type, so three pieces are
  // collected before printing. UNbiZv gives extern(C) void(int) nothrow, with a trailing space for
  // the word that the caller appends.
  demangle_d_string attrs;
  demangle_d_string params;
  demangle_d_string result;
  p = attributes(attrs, p);
  p = function_params(params, p);
  p = type(result, p);
  out.append(result.view());
  out.append('(');
  out.append(params.view());
  out.append(") ");
  out.append(attrs.view());
  return p;
}
