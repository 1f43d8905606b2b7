#!/bin/sh
# The bundled example: compiles a small freestanding PowerPC program with
# clang-19, links it with qv under the default emulation's built-in script,
# and runs it under user-mode emulation.
set -eu
qv=${1:-build/qv}
here=$(dirname "$0")/hello
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$qv" --version
for source in start add; do
  clang-19 --target=powerpc-linux-gnu -O1 -fno-pic -ffreestanding -c "$here/$source.c" -o "$work/$source.o"
done
"$qv" -o "$work/hello" "$work/start.o" "$work/add.o"
status=0
qemu-ppc "$work/hello" || status=$?
echo "exit status: $status (expected 15)"
[ "$status" -eq 15 ]
