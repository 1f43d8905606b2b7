#!/usr/bin/env bash
# Link benchmark: qv against ld.lld-19 (one thread and default threads) and
# mold on one large static 32-bit PowerPC program.
#
# It generates N C translation units (gen_workload.py; with the defaults
# about 2,000 units and well over 100 MB of objects with DWARF 4 debug
# information), compiles them once with clang-19 in parallel, and caches
# sources and objects under WORK/n<N>-f<FUNCS>-t<TABLE>/ (reruns only
# recompile what changed). Then every linker links the same inputs
# statically against the cross C library RUNS times; the table shows the
# median wall time and median peak memory, and whether the produced program
# prints the expected checksum under qemu-ppc. A linker that fails is
# reported with its first error line; the others are measured all the same.
#
# Time: the first full run compiles for about 1.5 minutes on 8 cores (longer
# on fewer); each peer link takes about a second, qv whatever it needs
# (capped by LINK_TIMEOUT). N=50 finishes in seconds.
#
# Options (environment variables):
#   N=2000            translation units
#   FUNCS=70          functions per unit      TABLE=600  table words per unit
#   WORK=bench/work   cache folder            JOBS=$(nproc) compile jobs
#   QV=build/qv       the qv binary           RUNS=3     links per linker
#   LINKERS="qv lld1 lld mold"   which rows to run (lld1 = --threads=1)
#   LINK_TIMEOUT=900  seconds per link        RUN_TIMEOUT=300 s per program run
# Example: N=50 RUNS=1 bench/run.sh

set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

N=${N:-2000}
FUNCS=${FUNCS:-70}
TABLE=${TABLE:-600}
WORK=${WORK:-$here/work}
JOBS=${JOBS:-$(nproc)}
QV=${QV:-$root/build/qv}
RUNS=${RUNS:-3}
LINKERS=${LINKERS:-qv lld1 lld mold}
LINK_TIMEOUT=${LINK_TIMEOUT:-900}
RUN_TIMEOUT=${RUN_TIMEOUT:-300}

SYSROOT=/usr/powerpc-linux-gnu
GCC=/usr/lib/gcc-cross/powerpc-linux-gnu/12
CFLAGS="--target=powerpc-linux-gnu -O2 -fno-pic -g -gdwarf-4 -Wall"

die() { echo "run.sh: $*" >&2; exit 1; }

# Installs a Debian package when running as root; returns non-zero when
# the package cannot be had.
install_pkg() {
  [ "$(id -u)" = 0 ] || return 1
  echo "installing $1 ..."
  apt-get install -y --no-install-recommends "$1" >/dev/null 2>&1 && return 0
  apt-get update >/dev/null 2>&1
  apt-get install -y --no-install-recommends "$1" >/dev/null 2>&1
}

command -v clang-19 >/dev/null || die "clang-19 is missing"
command -v qemu-ppc >/dev/null || die "qemu-ppc is missing"
command -v python3 >/dev/null || die "python3 is missing"
[ -e "$SYSROOT/lib/libc.a" ] || die "the cross C library is missing ($SYSROOT)"
[ -e "$GCC/libgcc.a" ] || die "the cross libgcc is missing ($GCC)"
if [ ! -x /usr/bin/time ]; then
  install_pkg time || die "/usr/bin/time is missing (package time)"
fi
case " $LINKERS " in
  *" mold "*) command -v mold >/dev/null || install_pkg mold \
    || echo "mold is missing and cannot be installed: its row is skipped" ;;
esac

dir=$WORK/n$N-f$FUNCS-t$TABLE
mkdir -p "$dir/obj" "$dir/links" || die "cannot make $dir"

# --- workload ------------------------------------------------------------
python3 "$here/gen_workload.py" "$dir/src" "$N" "$FUNCS" "$TABLE" \
  || die "generating the workload failed"

stale=()
for src in "$dir"/src/*.c; do
  obj=$dir/obj/$(basename "$src" .c).o
  [ "$obj" -nt "$src" ] || stale+=("$src")
done
if [ ${#stale[@]} -gt 0 ]; then
  echo "compiling ${#stale[@]} units with $JOBS jobs ..."
  start=$(date +%s)
  # Each object is written under a temporary name first, so an interrupted
  # run never leaves a truncated object that looks up to date.
  # shellcheck disable=SC2016 # the inner script expands its own variables
  printf '%s\n' "${stale[@]}" | BENCH_CFLAGS=$CFLAGS xargs -P "$JOBS" -n 20 sh -c '
    out=$0
    for src; do
      obj=$out/$(basename "$src" .c).o
      clang-19 $BENCH_CFLAGS -c "$src" -o "$obj.tmp" && mv "$obj.tmp" "$obj" || exit 1
    done' "$dir/obj" || die "compiling the workload failed"
  echo "compiled in $(( $(date +%s) - start )) s"
fi

objects=()
for i in $(seq 0 $((N - 1))); do objects+=("$dir/obj/u$i.o"); done
objects+=("$dir/obj/main.o")
printf '%s\n' "${objects[@]}" > "$dir/objects.rsp"
total=$(stat -c %s "${objects[@]}" | awk '{ s += $1 } END { printf "%.1f", s / 1048576 }')
echo "workload: ${#objects[@]} objects, $total MB, in $dir"

# --- links ---------------------------------------------------------------
link_args=(-static
  "$SYSROOT/lib/crt1.o" "$SYSROOT/lib/crti.o" "$GCC/crtbeginT.o"
  "@$dir/objects.rsp"
  --start-group "$SYSROOT/lib/libc.a" "$GCC/libgcc.a" "$GCC/libgcc_eh.a" --end-group
  "$GCC/crtend.o" "$SYSROOT/lib/crtn.o")

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

rows=()

# measure NAME TAG COMMAND... : links RUNS times (once if the link fails),
# runs the program and appends one row to the table.
measure() {
  local name=$1 tag=$2; shift 2
  local prog=$dir/links/prog.$tag log=$dir/links/$tag.log times=$dir/links/$tag.times
  local status=ok note="" rc=0
  : > "$times"
  echo "linking with $name ..."
  for _ in $(seq 1 "$RUNS"); do
    rm -f "$prog"
    timeout "$LINK_TIMEOUT" /usr/bin/time -f '%e %M' -o "$times.one" \
      "$@" -o "$prog" "${link_args[@]}" > "$log" 2>&1
    rc=$?
    if [ "$rc" -ne 0 ]; then
      status="link FAILED"
      if [ "$rc" = 124 ]; then note="no result within ${LINK_TIMEOUT} s"
      else
        note=$(grep -m1 -viE '^$|warning' "$log" || true)
        [ -n "$note" ] || note="exit status $rc, no message"
      fi
      tail -n 1 "$times.one" >> "$times" 2>/dev/null
      break
    fi
    tail -n 1 "$times.one" >> "$times"
  done
  rm -f "$times.one"
  local wall mem
  wall=$(awk '{ print $1 }' "$times" | median)
  mem=$(awk '{ print $2 }' "$times" | median)
  [ -n "$wall" ] && [ "$rc" != 124 ] || wall="-"
  [ -n "$mem" ] && [ "$rc" != 124 ] && mem=$(awk -v k="$mem" 'BEGIN { printf "%.1f", k / 1024 }') || mem="-"

  if [ "$rc" -eq 0 ]; then
    local out=$dir/links/$tag.out
    timeout "$RUN_TIMEOUT" qemu-ppc -L "$SYSROOT" "$prog" > "$out" 2>&1
    local run_rc=$?
    if [ "$run_rc" -eq 0 ] && cmp -s "$out" "$dir/src/expected.txt"; then
      status=ok
    else
      status="program FAILED"
      note="exit status $run_rc, printed '$(head -c 200 "$out" | head -n 1)'"
      note="$note, expected '$(cat "$dir/src/expected.txt")'"
    fi
  fi
  rows+=("$(printf '%-24s %8s %10s  %-15s %s' "$name" "$wall" "$mem" "$status" "$note")")
}

for which in $LINKERS; do
  case $which in
    qv)
      if [ -x "$QV" ]; then
        measure "qv" qv "$QV" -m elf32ppclinux --sysroot="$SYSROOT"
      else
        rows+=("$(printf '%-24s %8s %10s  %-15s %s' qv - - missing "no executable at $QV")")
      fi ;;
    lld1) measure "ld.lld-19 --threads=1" lld1 ld.lld-19 --threads=1 ;;
    lld) measure "ld.lld-19" lld ld.lld-19 ;;
    mold)
      if command -v mold >/dev/null; then
        # Without --no-fork mold leaves the work to a child process that
        # /usr/bin/time does not see, and the peak memory would be wrong.
        measure "mold" mold mold --no-fork
      else
        rows+=("$(printf '%-24s %8s %10s  %-15s %s' mold - - missing "not installed")")
      fi ;;
    *) die "unknown linker '$which' in LINKERS (known: qv lld1 lld mold)" ;;
  esac
done

echo
echo "$N units, $total MB of objects, median of $RUNS links ($(nproc) cores)"
printf '%-24s %8s %10s  %-15s %s\n' linker "wall s" "peak MB" program note
for row in "${rows[@]}"; do echo "$row"; done
