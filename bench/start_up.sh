#!/usr/bin/env bash
# Times how long iqconv takes to start and end on a small input, against cat.
#
#   bench/start_up.sh [-n PAIRS] [BUILD_DIR]   (default ./build)
#
#   -n PAIRS  timed pairs of each row (default 300)
#
# On the bundled 64 KiB sample a run is over in a few milliseconds, so what
# it costs is starting the process: loading its libraries, the runtime's
# set-up, the threads. Two rows pair a command (A) with cat copying the same
# sample to a file (B), A then B, PAIRS times, after a warm-up:
#   sample    iqconv -i examples/sample.raw -o FILE
#   version   iqconv --version
# A row's ratio is the median of the per-pair wall-time ratios A_i / B_i,
# each time taken around the whole process (fork, exec, wait) with
# EPOCHREALTIME. CPU-seconds per run come from the shell's accounting of its
# children over PAIRS runs of the command alone. Works in /dev/shm when it
# exists (else a temporary folder) and removes its files when it ends.
set -euo pipefail
export LC_ALL=C

usage() {
    sed -n '3,5s/^# \{0,1\}//p' "$0"
}

pairs=300
while [ $# -gt 0 ]; do
    case $1 in
    -n | --pairs)
        [ $# -ge 2 ] || { usage >&2; exit 1; }
        pairs=$2
        shift 2
        ;;
    -h | --help)
        usage
        exit 0
        ;;
    -*)
        echo "unknown option $1" >&2
        usage >&2
        exit 1
        ;;
    *)
        break
        ;;
    esac
done
build_dir=${1:-./build}
script_dir=$(cd "$(dirname "$0")" && pwd)
iqconv=$build_dir/iqconv
sample=$script_dir/../examples/sample.raw
[ -x "$iqconv" ] || { echo "no iqconv in $build_dir" >&2; exit 1; }
[ -f "$sample" ] || { echo "no sample at $sample" >&2; exit 1; }

if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    work=$(mktemp -d /dev/shm/iqconv-start.XXXXXX)
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/iqconv-start.XXXXXX")
fi
trap 'rm -rf "$work"' EXIT
cp "$sample" "$work/sample.raw"

# Runs one row's command.
run_a() {
    case $1 in
    sample) "$iqconv" -i "$work/sample.raw" -o "$work/a.raw" 2>/dev/null ;;
    version) "$iqconv" --version >/dev/null ;;
    esac
}

# Runs the reference.
run_b() {
    cat "$work/sample.raw" >"$work/b.raw"
}

# Sets the variable named by $1 to the children's CPU-seconds so far (user +
# sys), from the shell's own times: a command substitution would run it in a
# subshell, which has no children.
children_cpu() {
    times >"$work/times"
    # Its second line reads "0m0.123s 0m0.045s".
    printf -v "$1" '%s' "$(tail -n 1 "$work/times" |
        awk '{ split($1, u, "m"); split($2, s, "m"); printf "%.6f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')"
}

# Prints the median of numbers on standard input.
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf 'iqconv %s, %d pairs a row, sample %d bytes, %s\n' "$("$iqconv" --version | cut -d' ' -f2)" \
    "$pairs" "$(stat -c %s "$sample")" "$(nproc) processors"
printf '%-8s %12s %12s %9s %14s %14s\n' row "A median us" "B median us" "A/B" "A CPU-ms/run" "B CPU-ms/run"
for row in sample version; do
    for _ in 1 2 3 4 5; do run_a "$row"; run_b; done
    # Only the clock is read between the commands: no subshell, no file.
    stamps=()
    for ((i = 0; i < pairs; ++i)); do
        t0=$EPOCHREALTIME; run_a "$row"; t1=$EPOCHREALTIME; run_b; t2=$EPOCHREALTIME
        stamps+=("$t0 $t1 $t2")
    done
    printf '%s\n' "${stamps[@]}" |
        awk -v dir="$work" '{ a = ($2 - $1) * 1e6; b = ($3 - $2) * 1e6
            printf "%.1f\n", a > (dir "/a_times"); printf "%.1f\n", b > (dir "/b_times")
            printf "%.6f\n", a / b > (dir "/ratios") }'
    children_cpu c0; for ((i = 0; i < pairs; ++i)); do run_a "$row"; done
    children_cpu c1; for ((i = 0; i < pairs; ++i)); do run_b; done
    children_cpu c2
    printf '%-8s %12s %12s %9.3f %14.3f %14.3f\n' "$row" "$(median <"$work/a_times")" \
        "$(median <"$work/b_times")" "$(median <"$work/ratios")" \
        "$(awk -v a="$c0" -v b="$c1" -v n="$pairs" 'BEGIN { print (b - a) * 1000 / n }')" \
        "$(awk -v a="$c1" -v b="$c2" -v n="$pairs" 'BEGIN { print (b - a) * 1000 / n }')"
done
echo "target: A/B <= 1.5 for both rows"
