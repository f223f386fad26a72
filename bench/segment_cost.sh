#!/usr/bin/env bash
# Times what --segment adds to a SigMF recording: each round runs the same
# conversion of a capture with a PPS a second at 2.4 MHz as one recording
# (B) and cut every 10 s (A), and a row's ratio is the median of the
# per-round ratios A_i / B_i, wall and CPU-seconds (user+sys).
#
#   bench/segment_cost.sh [-n RUNS] [-s MIB] [-d DIR] [BUILD_DIR]   (default ./build)
#
# The recordings are written in DIR (default /dev/shm, else /tmp): give a
# folder on a disk to count the syncs that make each closed recording
# durable. The capture itself lies in /dev/shm when it exists.
set -euo pipefail
export LC_ALL=C

runs=9
capture_mib=512
out_base=
while [ $# -gt 0 ]; do
    case $1 in
    -n) runs=$2; shift 2 ;;
    -s) capture_mib=$2; shift 2 ;;
    -d) out_base=$2; shift 2 ;;
    -h | --help) sed -n '7s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) break ;;
    esac
done
build=${1:-build}
iqconv=$(realpath "$build/iqconv")
iqgen=$(realpath "$build/iqgen")
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/iqconv-segment.XXXXXX")
out=$(mktemp -d "${out_base:-$base}/iqconv-segment-out.XXXXXX")
trap 'rm -rf "$work" "$out"' EXIT

"$iqgen" --bytes $((capture_mib * 1048576)) --pulse-period 2400000 --rate 2400000 >"$work/pps.raw"
common=(-i "$work/pps.raw" --sample-rate 2.4M --pps-time 2026-12-22T04:39:47Z)

# shellcheck source=paired_runs.sh
. "$(dirname "$0")/paired_runs.sh"

wall_ratios=() cpu_ratios=() a_walls=() b_walls=()
for ((i = 0; i <= runs; i++)); do
    measure "$iqconv" "${common[@]}" -o "$out/one.sigmf-data"
    b_wall=$last_wall b_cpu=$last_cpu
    rm -f "$out"/*
    measure "$iqconv" "${common[@]}" -o "$out/rec-%n.sigmf-data" --segment 10
    rm -f "$out"/*
    # The first round warms the caches and is not counted.
    [ "$i" -eq 0 ] && continue
    a_walls+=("$last_wall") b_walls+=("$b_wall")
    wall_ratios+=("$(awk -v a="$last_wall" -v b="$b_wall" 'BEGIN { printf "%.4f", a / b }')")
    cpu_ratios+=("$(awk -v a="$last_cpu" -v b="$b_cpu" 'BEGIN { printf "%.4f", a / b }')")
done
printf '%-40s %9s %9s %9s %9s\n' "$capture_mib MiB, $runs runs, in ${out_base:-$base}" "A wall" "B wall" "A/B wall" "A/B cpu"
printf '%-40s %9.3f %9.3f %9.3f %9.3f\n' "--segment 10 (A) vs one recording (B)" "$(median "${a_walls[@]}")" \
    "$(median "${b_walls[@]}")" "$(median "${wall_ratios[@]}")" "$(median "${cpu_ratios[@]}")"
