// The current-ABI demangler against an independent demangler over real
// names: the _Z symbols of the cross C++ library and of C++ objects made by
// clang-19. Only differences of presentation that this demangler prescribes
// are normalised away; every other difference fails the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "demangle/demangle.h"
#include "demangle/newabi_demangle.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;

// Sources whose objects carry lambdas (generic and local), unnamed types,
// packs, decltype expressions, thunks, guards, TLS wrappers, ABI tags and
// the standard containers.
constexpr const char *kFeatureSource = R"cc(
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>
namespace ns {
template <class T> struct Box {
  T v;
  template <class U> auto get(U u) const -> decltype(v + u) { return v + u; }
  operator T() const { return v; }
};
struct S { int f() const &; int f() &&; virtual ~S(); virtual int g(); static thread_local int tl; };
int S::f() const & { return 1; }
int S::f() && { return 2; }
S::~S() {}
int S::g() { return 3; }
thread_local int S::tl = 5;
struct D : virtual S { int g() override; };
int D::g() { return 4; }
}  // namespace ns
template <class... Ts> int count(Ts... ts) { return sizeof...(Ts) + (0 + ... + ts); }
template <int N> struct I { static int v() { return N; } };
template <class T> auto call(T t) -> decltype(t()) { return t(); }
template <class T, int N> void arr(T (&a)[N]) { (void)a; }
template <class T> void mp(int T::*p, int (T::*q)() const &) { (void)p; (void)q; }
template <class T, class... A> std::unique_ptr<T> mk(A &&...a) { return std::unique_ptr<T>(new T(static_cast<A &&>(a)...)); }
template <class T> auto neg(T t) -> decltype(-t) { return -t; }
template <class T> auto idx(T t) -> decltype(t[0]) { return t[0]; }
template <bool B> int bb() { return B; }
template <class T, class U> void g(T, U, T *, U *) {}
template <class T> struct W { template <class U> void h(U, U *) {} };
template <class T> int tf(T t) {
  auto l = [t](int x) { return x + (int)t; };
  return l(1);
}
inline int inl() {
  auto l = [](int a, char b) { return a + b; };
  return l(1, 'c') + call([] { return 2; });
}
template <class... F> struct overloaded : F... { using F::operator()...; };
template <class... F> overloaded(F...) -> overloaded<F...>;
int use() {
  std::vector<std::string> v{"a", "b"};
  std::map<int, std::vector<double>> m;
  m[1].push_back(2.0);
  std::function<int(int)> f = [k = 3](int x) { return x * k; };
  auto t = std::make_tuple(1, 2.0, 'c');
  ns::Box<int> b{3};
  int r = b.get(2.5) + b + count(1, 2, 3) + I<7>::v() + call([] { return 1; });
  int a[3] = {};
  arr(a);
  mp<ns::S>(nullptr, &ns::S::f);
  auto p = mk<ns::Box<long>>(5l);
  r += neg(3) + (int)idx(v.data()).size() + bb<true>() + bb<false>();
  static int guard_me = f(2);
  r += guard_me + ns::S::tl;
  auto l = [](auto x) { return x; };
  g(l, 1.0, &l, (double *)nullptr);
  W<int>().h(l, &l);
  struct { int z; } loc;
  g(loc, 1, &loc, (int *)nullptr);
  auto self = [](auto s, int) { return 1; };
  r += self(self, 1);
  std::variant<int, std::string, double> var = 2.0;
  r += std::visit(overloaded{[](int i) { return i; }, [](const std::string &x) { return (int)x.size(); },
                             [](double d) { return (int)d; }}, var);
  std::optional<std::string> o;
  o.emplace("x");
  r += tf(1) + tf('c') + inl();
  return r + std::get<0>(t) + (int)m.size() + (int)p->v + (int)o->size();
}
)cc";

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The _Z names that llvm-nm-19 lists for a file, without version suffixes.
void collect_names(const std::vector<std::string> &nm_args, std::set<std::string> *names) {
  std::vector<std::string> argv{"llvm-nm-19"};
  argv.insert(argv.end(), nm_args.begin(), nm_args.end());
  testkit::CommandResult r = testkit::run(argv);
  for (const std::string &line : lines_of(r.out)) {
    std::string name = line.substr(line.find_last_of(' ') + 1);
    if (name.rfind("_Z", 0) != 0) continue;
    names->insert(name.substr(0, name.find('@')));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Replaces every head + decimal digits + tail with the given text.
std::string rewrite_numbered(const std::string &s, std::string_view head, std::string_view tail,
                             std::string_view with, bool need_digits = false) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = s.find(head); at != std::string::npos; at = s.find(head, pos)) {
    std::size_t end = at + head.size();
    while (end < s.size() && is_digit(s[end])) ++end;
    bool digits = end > at + head.size();
    if (s.compare(end, tail.size(), tail) != 0 || (need_digits && !digits)) {
      out.append(s, pos, at + 1 - pos);
      pos = at + 1;
      continue;
    }
    out.append(s, pos, at - pos);
    out.append(with);
    pos = end + tail.size();
  }
  out.append(s, pos);
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// " [clone X]" as " (X)".
std::string rewrite_clones(std::string s) {
  for (std::size_t at = s.find(" [clone "); at != std::string::npos; at = s.find(" [clone ", at)) {
    std::size_t close = s.find(']', at);
    if (close == std::string::npos) break;
    s[close] = ')';
    s.replace(at, 8, " (");
  }
  return s;
}

// "operator<< <T>" as "operator<<<T>".
std::string rewrite_operator_space(std::string s) {
  for (std::size_t at = s.find("operator"); at != std::string::npos; at = s.find("operator", at + 1)) {
    std::size_t end = at + 8;
    while (end < s.size() && std::ispunct(static_cast<unsigned char>(s[end])) && s[end] != '(') ++end;
    if (end > at + 8 && s.compare(end, 2, " <") == 0) s.erase(end, 1);
  }
  return s;
}

// The presentation that this demangler prescribes, mapped onto the other
// demangler's: "> >", the clone suffix, lambda and unnamed-type wording,
// the spelling of nullptr's type and of the TLS routines, and the space
// between an operator name and its template arguments.
std::string normalise(std::string s) {
  while (s.find("> >") != std::string::npos) s = replace_all(s, "> >", ">>");
  s = replace_all(s, "decltype (", "decltype(");
  s = replace_all(s, "decltype(nullptr)", "std::nullptr_t");
  s = replace_all(s, "TLS wrapper function for", "thread-local wrapper routine for");
  s = replace_all(s, "TLS init function for", "thread-local initialization routine for");
  s = rewrite_clones(s);
  s = replace_all(s, "{lambda(", "'lambda'(");
  s = rewrite_numbered(s, "'lambda", "'(", "'lambda'(");
  s = rewrite_numbered(s, ")#", "}", ")", true);
  s = rewrite_numbered(s, "{unnamed type#", "}", "'unnamed'", true);
  s = rewrite_numbered(s, "'unnamed", "'", "'unnamed'");
  s = rewrite_numbered(s, "auto:", "", "auto", true);
  return rewrite_operator_space(s);
}

// Expressions are printed with this demangler's own parentheses, spacing and
// parameter names ({parm#1} for the first function parameter): compare them
// without parentheses and spaces.
std::string loosen(const std::string &s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 6, "{parm#") == 0) {
      std::size_t end = i + 6;
      int n = 0;
      while (end < s.size() && is_digit(s[end])) n = n * 10 + (s[end++] - '0');
      if (end < s.size() && s[end] == '}' && n > 0) {
        out += n == 1 ? std::string("fp") : "fp" + std::to_string(n - 2);
        i = end + 1;
        continue;
      }
    }
    if (s[i] != '(' && s[i] != ')' && s[i] != ' ') out += s[i];
    ++i;
  }
  return out;
}

// Forms outside this demangler's grammar, which it refuses: char8_t,
// decltype(auto), the three-way comparison operator, requires-clauses,
// template parameter declarations and lambda template parameters, and
// multi-level unresolved names.
bool outside_grammar(const std::string &mangled) {
  for (std::string_view form : {"Du", "Dc", "ss", "Q", "Tp", "Tn", "Ty", "Tt", "TL", "srN"})
    if (mangled.find(form) != std::string::npos) return true;
  for (std::size_t at = mangled.find("sr"); at != std::string::npos; at = mangled.find("sr", at + 1))
    if (at + 2 < mangled.size() && is_digit(mangled[at + 2])) return true;
  return false;
}

bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// In names that hold a generic lambda, the other demangler prints template
// parameters of the enclosing templates as "auto" where this demangler
// resolves them (and collapses references to them): each word "auto" of
// theirs, with any '&' after it, may stand for any text of ours.
bool matches_with_auto(std::string_view ours, std::string_view theirs) {
  std::size_t at = theirs.find("auto");
  while (at != std::string_view::npos &&
         ((at > 0 && is_identifier_char(theirs[at - 1])) ||
          (at + 4 < theirs.size() && is_identifier_char(theirs[at + 4]))))
    at = theirs.find("auto", at + 1);
  if (at == std::string_view::npos) return ours == theirs;
  if (ours.substr(0, at) != theirs.substr(0, at)) return false;
  std::size_t end = at + 4;
  while (end < theirs.size() && theirs[end] == '&') ++end;
  std::string_view rest = theirs.substr(end);
  for (std::size_t skip = at; skip <= ours.size(); ++skip)
    if (matches_with_auto(ours.substr(skip), rest)) return true;
  return false;
}

TEST(CxxfiltDiff, AgreesWithAnIndependentDemangler) {
  REQUIRE_TOOL("llvm-cxxfilt-19");
  REQUIRE_TOOL("llvm-nm-19");
  REQUIRE_TOOL("clang-19");

  std::set<std::string> names;
  const fs::path shared = testkit::kPpcSysroot / "lib" / "libstdc++.so.6";
  const fs::path archive = testkit::kPpcGccLib / "libstdc++.a";
  if (fs::exists(shared)) collect_names({"-D", shared.string()}, &names);
  if (fs::exists(archive)) collect_names({archive.string()}, &names);
  testkit::TempDir dir;
  testkit::write_file(dir / "features.cc", kFeatureSource);
  fs::path object = testkit::compile(dir / "features.cc", "powerpc-linux-gnu", {"-std=c++20", "-O0"});
  collect_names({object.string()}, &names);
  ASSERT_GT(names.size(), 1000u) << "too few names to compare";

  std::vector<std::string> mangled(names.begin(), names.end());
  std::string input;
  for (const std::string &name : mangled) input += name + "\n";
  testkit::CommandResult r = testkit::run({"llvm-cxxfilt-19"}, {}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> theirs = lines_of(r.out);
  ASSERT_EQ(theirs.size(), mangled.size());

  std::vector<std::string> differences;
  std::size_t agreed = 0;
  for (std::size_t i = 0; i < mangled.size(); ++i) {
    const std::string &name = mangled[i];
    if (theirs[i] == name) continue;  // the other demangler refuses it
    char *text = demangle_v3_name(name.c_str(), DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI);
    const bool refused = text == nullptr;
    std::string ours = refused ? "" : text;
    std::free(text);
    bool same;
    if (refused)
      same = outside_grammar(name);
    else
      same = normalise(ours) == normalise(theirs[i]) || loosen(normalise(ours)) == loosen(normalise(theirs[i])) ||
             matches_with_auto(normalise(ours), normalise(theirs[i]));
    if (same) {
      ++agreed;
    } else {
      differences.push_back(name + "\n  ours:   " + (refused ? "(refused)" : ours) +
                            "\n  theirs: " + theirs[i]);
    }
  }
  EXPECT_GT(agreed, 1000u);
  std::string report;
  for (std::size_t i = 0; i < differences.size() && i < 20; ++i) report += differences[i] + "\n";
  EXPECT_TRUE(differences.empty()) << differences.size() << " differences, the first:\n" << report;
}

}  // namespace
