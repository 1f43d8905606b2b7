#!/usr/bin/env python3
"""Generate the C or C++ workload of the link benchmark.

Usage: gen_workload.py [--cxx] [--prefix P] OUTDIR N [FUNCS] [TABLE]

Writes OUTDIR/u<i>.c for i in 0..N-1, OUTDIR/main.c and OUTDIR/expected.txt
(the exact output the linked program must print). Every unit holds FUNCS
private functions, one exported leaf, one exported entry and a constant
table of TABLE words; each entry calls the leaf of another unit, so every
unit refers to symbols defined elsewhere. main calls every entry in turn
and prints a checksum that this script computes by the same 32-bit
arithmetic. Files whose content is unchanged are left untouched, so a
rerun does not make the compiled objects stale.

With --cxx the units are C++ (u<i>.cc, main.cc and a shared common.h):
each private function fills a std::vector, folds it through function
templates, catches the exception one call in eight throws and calls a
virtual function of a class template. The templates are instantiated from
a small shared pool of parameters and kept out of line, so nearly every
instantiation, vtable and type information object is a COMDAT group that
many units define; the program needs the C++ library.

With --prefix P the global names become P_leaf_<i>, P_unit_<i> and
P_tab_<i>, and main.* defines `void P_main(void)`, which prints its
checksum line, instead of `main`: workloads of different prefixes link into
one program whose own main calls each P_main.
"""
import os
import sys

MASK = 0xFFFFFFFF


def lcg(seed):
    state = (seed * 2654435761 + 12345) & MASK
    while True:
        state = (state * 1664525 + 1013904223) & MASK
        yield state


# Prefix of the global names ("" or "P_"), set by --prefix.
PREFIX = ""


def g(name):
    return PREFIX + name


# Template parameters of the C++ workload come from this many values.
TEMPLATE_POOL = 64


class Unit:
    """Constants of one translation unit and a model of its functions."""

    def __init__(self, index, count, funcs, table):
        rnd = lcg(index + 1)
        self.index = index
        self.callee = (index * 7 + 1) % count
        self.table = [next(rnd) for _ in range(table)]
        self.leaf_mul = next(rnd) | 1
        # Per function: multiplier, addend, shift (1..15), loop count (1..4).
        self.funcs = [(next(rnd) | 1, next(rnd), 1 + next(rnd) % 15,
                       1 + next(rnd) % 4) for _ in range(funcs)]
        # C++ functions: the two template parameters (from the shared pool).
        self.params = [((index * 31 + k * 17) % TEMPLATE_POOL,
                        (index * 13 + k * 7) % TEMPLATE_POOL)
                       for k in range(funcs)]

    def leaf(self, x):
        return (x * self.leaf_mul + self.table[x % len(self.table)]) & MASK

    def func(self, k, x):
        mul, add, shift, loops = self.funcs[k]
        for i in range(loops):
            x = ((x * mul + add) ^ (x >> shift)) & MASK
            x = (x + self.table[(x + i) % len(self.table)]) & MASK
        return x


def cxx_mix(k, x):
    return ((x * (2 * k + 1) + k) & MASK) ^ (x >> (k % 13 + 1))


def cxx_func(u, k, x):
    """Model of the C++ function f_<i>_<k>."""
    _, step, _, loops = u.funcs[k]
    key, stage = u.params[k]
    acc = key
    for n in range(loops):
        acc = cxx_mix(key, acc ^ ((x + n * step) & MASK))
    if (acc & 7) == (key & 7):
        r = ((acc ^ key) + 0x9E37) & MASK  # the exception's path
    else:
        r = cxx_mix(key, acc)
    r = (cxx_mix(stage, r) + stage) & MASK
    return (r + u.table[r % len(u.table)]) & MASK


CXX_COMMON = """// Shared by every unit of the C++ benchmark workload.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace bench {

// Kept out of line, so that each unit that uses an instantiation defines it
// in a COMDAT group of its own.
template <unsigned K>
__attribute__((noinline)) uint32_t mix(uint32_t x) {
  return (x * (2u * K + 1u) + K) ^ (x >> (K % 13u + 1u));
}

struct Rejected : std::runtime_error {
  uint32_t value;
  explicit Rejected(uint32_t v) : std::runtime_error("rejected"), value(v) {}
};

template <unsigned K>
__attribute__((noinline)) uint32_t guarded(uint32_t x) {
  if ((x & 7u) == (K & 7u)) throw Rejected(x ^ K);
  return mix<K>(x);
}

template <unsigned K>
__attribute__((noinline)) uint32_t fold(const std::vector<uint32_t> &v) {
  uint32_t acc = K;
  for (uint32_t e : v) acc = mix<K>(acc ^ e);
  return acc;
}

struct Stage {
  virtual ~Stage() = default;
  virtual uint32_t run(uint32_t x) const = 0;
};

template <unsigned K>
struct MixStage : Stage {
  uint32_t run(uint32_t x) const override { return mix<K>(x) + K; }
};

}  // namespace bench
"""


def cxx_unit_source(u, funcs):
    i = u.index
    n = len(u.table)
    lines = [
        '#include "common.h"',
        "",
        f'extern "C" uint32_t {g("leaf")}_{u.callee}(uint32_t x);',
        f'extern "C" uint32_t {g("leaf")}_{i}(uint32_t x);',
        f'extern "C" uint32_t {g("unit")}_{i}(uint32_t x);',
        "",
        f"static const uint32_t {g('tab')}_{i}[{n}] = {{",
    ]
    for start in range(0, n, 6):
        row = ", ".join(f"0x{v:08x}u" for v in u.table[start:start + 6])
        lines.append(f"  {row},")
    lines += ["};", ""]
    for k in range(funcs):
        _, step, _, loops = u.funcs[k]
        key, stage = u.params[k]
        lines += [
            f"__attribute__((noinline)) static uint32_t f_{i}_{k}(uint32_t x) {{",
            "  std::vector<uint32_t> v;",
            f"  for (uint32_t n = 0; n < {loops}u; ++n) v.push_back(x + n * 0x{step:08x}u);",
            "  uint32_t r;",
            "  try {",
            f"    r = bench::guarded<{key}>(bench::fold<{key}>(v));",
            "  } catch (const bench::Rejected &e) {",
            "    r = e.value + 0x9e37u;",
            "  }",
            f"  bench::MixStage<{stage}> stage;",
            "  const bench::Stage *volatile call = &stage;  // a real virtual call",
            "  r = call->run(r);",
            f"  return r + {g('tab')}_{i}[r % {n}u];",
            "}",
            "",
        ]
    lines += [
        f'extern "C" uint32_t {g("leaf")}_{i}(uint32_t x) {{',
        f"  return x * 0x{u.leaf_mul:08x}u + {g('tab')}_{i}[x % {n}u];",
        "}",
        "",
        f'extern "C" uint32_t {g("unit")}_{i}(uint32_t x) {{',
    ]
    lines += [f"  x = f_{i}_{k}(x);" for k in range(funcs)]
    lines += [f"  return x ^ {g('leaf')}_{u.callee}(x);", "}", ""]
    return "\n".join(lines)


def unit_source(u, funcs):
    i = u.index
    n = len(u.table)
    lines = [
        "#include <stdint.h>",
        "",
        f"uint32_t {g('leaf')}_{u.callee}(uint32_t x);",
        f"uint32_t {g('leaf')}_{i}(uint32_t x);",
        f"uint32_t {g('unit')}_{i}(uint32_t x);",
        "",
        # A record type per unit gives each object its own debug types.
        f"struct rec_{i} {{",
        "  uint32_t value;",
        "  uint16_t step;",
        "  uint8_t loops;",
        "  char tag[12];",
        "};",
        "",
        f"const uint32_t {g('tab')}_{i}[{n}] = {{",
    ]
    for start in range(0, n, 6):
        row = ", ".join(f"0x{v:08x}u" for v in u.table[start:start + 6])
        lines.append(f"  {row},")
    lines += ["};", ""]
    for k, (mul, add, shift, loops) in enumerate(u.funcs):
        lines += [
            f"__attribute__((noinline)) static uint32_t f_{i}_{k}(uint32_t x) {{",
            f"  struct rec_{i} r = {{ x, {shift}, {loops}, \"u{i % 10000:04d}f{k % 1000:03d}\" }};",
            "  for (uint32_t n = 0; n < r.loops; n++) {",
            f"    uint32_t mixed = (r.value * 0x{mul:08x}u + 0x{add:08x}u) ^ (r.value >> r.step);",
            f"    r.value = mixed + {g('tab')}_{i}[(mixed + n) % {n}u];",
            "  }",
            "  return r.value;",
            "}",
            "",
        ]
    lines += [
        f"uint32_t {g('leaf')}_{i}(uint32_t x) {{",
        f"  return x * 0x{u.leaf_mul:08x}u + {g('tab')}_{i}[x % {n}u];",
        "}",
        "",
        f"uint32_t {g('unit')}_{i}(uint32_t x) {{",
    ]
    lines += [f"  x = f_{i}_{k}(x);" for k in range(funcs)]
    lines += [f"  return x ^ {g('leaf')}_{u.callee}(x);", "}", ""]
    return "\n".join(lines)


def main_source(count, cxx):
    lines = ["#include <stdint.h>", "#include <stdio.h>", ""]
    if cxx:
        lines += ['extern "C" {']
    lines += [f"uint32_t {g('unit')}_{i}(uint32_t x);" for i in range(count)]
    if cxx:
        lines += ["}"]
    linkage = 'extern "C" ' if cxx else ""
    entry = f"{linkage}void {g('main')}(void)" if PREFIX else "int main(void)"
    lines += ["", entry + " {", "  uint32_t acc = 0x9e3779b9u;"]
    lines += [f"  acc = {g('unit')}_{i}(acc ^ {i}u);" for i in range(count)]
    lines += [f'  printf("{PREFIX}units {count} checksum %08x\\n", (unsigned)acc);']
    lines += [] if PREFIX else ["  return 0;"]
    lines += ["}", ""]
    return "\n".join(lines)


def write_if_changed(path, text):
    try:
        with open(path, encoding="ascii") as old:
            if old.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "w", encoding="ascii") as new:
        new.write(text)
    os.replace(path + ".tmp", path)


def main():
    global PREFIX
    args = sys.argv[1:]
    cxx = bool(args) and args[0] == "--cxx"
    if cxx:
        args = args[1:]
    if len(args) > 1 and args[0] == "--prefix":
        PREFIX = args[1] + "_"
        args = args[2:]
    if len(args) not in (2, 3, 4):
        sys.exit(__doc__.strip().splitlines()[2])
    outdir = args[0]
    count = int(args[1])
    funcs = int(args[2]) if len(args) > 2 else 70
    table = int(args[3]) if len(args) > 3 else 600
    if count < 1 or funcs < 1 or table < 1:
        sys.exit("gen_workload.py: N, FUNCS and TABLE must be positive")
    os.makedirs(outdir, exist_ok=True)
    units = [Unit(i, count, funcs, table) for i in range(count)]
    suffix = ".cc" if cxx else ".c"
    if cxx:
        write_if_changed(os.path.join(outdir, "common.h"), CXX_COMMON)
    for u in units:
        text = cxx_unit_source(u, funcs) if cxx else unit_source(u, funcs)
        write_if_changed(os.path.join(outdir, f"u{u.index}{suffix}"), text)
    write_if_changed(os.path.join(outdir, "main" + suffix),
                     main_source(count, cxx))

    func = cxx_func if cxx else Unit.func
    acc = 0x9E3779B9
    for u in units:
        x = acc ^ u.index
        for k in range(funcs):
            x = func(u, k, x)
        acc = x ^ units[u.callee].leaf(x)
    write_if_changed(os.path.join(outdir, "expected.txt"),
                     f"{PREFIX}units {count} checksum {acc:08x}\n")


if __name__ == "__main__":
    main()
