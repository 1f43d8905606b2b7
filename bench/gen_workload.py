#!/usr/bin/env python3
"""Generate the C workload of the link benchmark.

Usage: gen_workload.py OUTDIR N [FUNCS] [TABLE]

Writes OUTDIR/u<i>.c for i in 0..N-1, OUTDIR/main.c and OUTDIR/expected.txt
(the exact output the linked program must print). Every unit holds FUNCS
private functions, one exported leaf, one exported entry and a constant
table of TABLE words; each entry calls the leaf of another unit, so every
unit refers to symbols defined elsewhere. main calls every entry in turn
and prints a checksum that this script computes by the same 32-bit
arithmetic. Files whose content is unchanged are left untouched, so a
rerun does not make the compiled objects stale.
"""
import os
import sys

MASK = 0xFFFFFFFF


def lcg(seed):
    state = (seed * 2654435761 + 12345) & MASK
    while True:
        state = (state * 1664525 + 1013904223) & MASK
        yield state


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

    def leaf(self, x):
        return (x * self.leaf_mul + self.table[x % len(self.table)]) & MASK

    def func(self, k, x):
        mul, add, shift, loops = self.funcs[k]
        for i in range(loops):
            x = ((x * mul + add) ^ (x >> shift)) & MASK
            x = (x + self.table[(x + i) % len(self.table)]) & MASK
        return x


def unit_source(u, funcs):
    i = u.index
    n = len(u.table)
    lines = [
        "#include <stdint.h>",
        "",
        f"uint32_t leaf_{u.callee}(uint32_t x);",
        f"uint32_t leaf_{i}(uint32_t x);",
        f"uint32_t unit_{i}(uint32_t x);",
        "",
        # A record type per unit gives each object its own debug types.
        f"struct rec_{i} {{",
        "  uint32_t value;",
        "  uint16_t step;",
        "  uint8_t loops;",
        "  char tag[12];",
        "};",
        "",
        f"const uint32_t tab_{i}[{n}] = {{",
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
            f"    r.value = mixed + tab_{i}[(mixed + n) % {n}u];",
            "  }",
            "  return r.value;",
            "}",
            "",
        ]
    lines += [
        f"uint32_t leaf_{i}(uint32_t x) {{",
        f"  return x * 0x{u.leaf_mul:08x}u + tab_{i}[x % {n}u];",
        "}",
        "",
        f"uint32_t unit_{i}(uint32_t x) {{",
    ]
    lines += [f"  x = f_{i}_{k}(x);" for k in range(funcs)]
    lines += [f"  return x ^ leaf_{u.callee}(x);", "}", ""]
    return "\n".join(lines)


def main_source(count):
    lines = ["#include <stdint.h>", "#include <stdio.h>", ""]
    lines += [f"uint32_t unit_{i}(uint32_t x);" for i in range(count)]
    lines += ["", "int main(void) {", "  uint32_t acc = 0x9e3779b9u;"]
    lines += [f"  acc = unit_{i}(acc ^ {i}u);" for i in range(count)]
    lines += [
        f'  printf("units {count} checksum %08x\\n", (unsigned)acc);',
        "  return 0;",
        "}",
        "",
    ]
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
    if len(sys.argv) not in (3, 4, 5):
        sys.exit(__doc__.strip().splitlines()[2])
    outdir = sys.argv[1]
    count = int(sys.argv[2])
    funcs = int(sys.argv[3]) if len(sys.argv) > 3 else 70
    table = int(sys.argv[4]) if len(sys.argv) > 4 else 600
    if count < 1 or funcs < 1 or table < 1:
        sys.exit("gen_workload.py: N, FUNCS and TABLE must be positive")
    os.makedirs(outdir, exist_ok=True)
    units = [Unit(i, count, funcs, table) for i in range(count)]
    for u in units:
        write_if_changed(os.path.join(outdir, f"u{u.index}.c"),
                         unit_source(u, funcs))
    write_if_changed(os.path.join(outdir, "main.c"), main_source(count))

    acc = 0x9E3779B9
    for u in units:
        x = acc ^ u.index
        for k in range(funcs):
            x = u.func(k, x)
        acc = x ^ units[u.callee].leaf(x)
    write_if_changed(os.path.join(outdir, "expected.txt"),
                     f"units {count} checksum {acc:08x}\n")


if __name__ == "__main__":
    main()
