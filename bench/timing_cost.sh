#!/usr/bin/env bash
# Times what --timing --markers add to a conversion: each round runs the same
# conversion without them (B) and with them (A), and a row's ratio is the
# median of the per-round ratios A_i / B_i, wall and CPU-seconds (user+sys).
#
#   bench/timing_cost.sh [-n RUNS] [-s MIB] [BUILD_DIR]   (default ./build)
#
# Two captures: a PPS every 2,400,000 pairs (one marker edge a second at
# 2.4 MHz, so most blocks hold no marker), and the generator's default, a
# marker every 300 pairs (447,000 edges in 512 MiB, a table of 36 MB). Works
# in /dev/shm when it exists and removes its files when it ends.
set -euo pipefail
export LC_ALL=C

runs=7
capture_mib=512
while [ $# -gt 0 ]; do
    case $1 in
    -n) runs=$2; shift 2 ;;
    -s) capture_mib=$2; shift 2 ;;
    -h | --help) sed -n '6s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) break ;;
    esac
done
build=${1:-build}
iqconv=$build/iqconv
iqgen=$build/iqgen
[ -x "$iqconv" ] && [ -x "$iqgen" ] || { echo "no $iqconv or $iqgen" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/iqconv-timing.XXXXXX")
trap 'rm -rf "$work"' EXIT

bytes=$((capture_mib * 1048576))
"$iqgen" --bytes "$bytes" --otm-every 2400000 >"$work/pps.raw"
"$iqgen" --bytes "$bytes" >"$work/dense.raw"

# shellcheck source=paired_runs.sh
. "$(dirname "$0")/paired_runs.sh"

printf '%-34s %9s %9s %9s %9s %12s\n' "capture, $capture_mib MiB, $runs runs" "A wall" "B wall" "A/B wall" "A/B cpu" "A/B spread"
for capture in pps dense; do
    wall_ratios=() cpu_ratios=() a_walls=() b_walls=()
    for ((i = 0; i <= runs; i++)); do
        # Each run writes a new file: emptying the last run's would cost the
        # second run of the pair the freeing of its pages.
        measure "$iqconv" -i "$work/$capture.raw" -o "$work/out.raw"
        b_wall=$last_wall b_cpu=$last_cpu
        rm -f "$work/out.raw"
        # Each line at its own rate, so that every edge of it is numbered:
        # at another rate the markers would get no second and the run exit 1.
        rate=2.4M
        [ "$capture" = dense ] && rate=300
        measure "$iqconv" -i "$work/$capture.raw" -o "$work/out.raw" --timing --markers "$work/m.csv" \
            --sample-rate "$rate" --pps-time 2026-12-22T04:00:00Z
        rm -f "$work/out.raw" "$work/m.csv"
        # The first round warms the caches and is not counted.
        [ "$i" -eq 0 ] && continue
        a_walls+=("$last_wall") b_walls+=("$b_wall")
        wall_ratios+=("$(awk -v a="$last_wall" -v b="$b_wall" 'BEGIN { printf "%.4f", a / b }')")
        cpu_ratios+=("$(awk -v a="$last_cpu" -v b="$b_cpu" 'BEGIN { printf "%.4f", a / b }')")
    done
    spread="$(printf '%s\n' "${wall_ratios[@]}" | sort -g | head -1)-$(printf '%s\n' "${wall_ratios[@]}" | sort -g | tail -1)"
    printf '%-34s %9.3f %9.3f %9.3f %9.3f %12s\n' "$capture" "$(median "${a_walls[@]}")" \
        "$(median "${b_walls[@]}")" "$(median "${wall_ratios[@]}")" "$(median "${cpu_ratios[@]}")" "$spread"
done
echo "A: --timing --markers --sample-rate 2.4M (dense: 300) --pps-time; B: the same conversion without them"
