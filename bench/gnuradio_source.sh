#!/usr/bin/env bash
# Times the GNU Radio block iqconv.source against the flowgraph a user has
# without it, each run a whole python3 process (bench/gnuradio_source.py):
#
#   bench/gnuradio_source.sh [-n RUNS] [-s MIB] [-p PERIOD] [-i WORDS] [-d DIR] [BUILD_DIR]   (default ./build)
#
#   -n RUNS    timed rounds (default 9), after one that warms the caches
#   -s MIB     size of each capture in MiB (default 512)
#   -p PERIOD  pairs between the PPS capture's pulses (default 24000)
#   -i WORDS   invalid words in the dense capture (default 100000)
#   -d DIR     where the scratch folder goes (default $TMPDIR, else /tmp)
#
# A is iqconv.source(capture, "fc32") into a null sink; B is a file source
# of the converter's int16 output of the same capture through IShort To
# Complex into a null sink, the same samples without the decode, the hold or
# the tags. Two captures: a PPS, a pulse every PERIOD pairs with the sample
# rate set to PERIOD so that the timeline sees one pulse a second (few edges,
# most pages with no flag), and the generator's marker every 300 pairs with
# WORDS invalid words (447,000 numbered edges in 512 MiB, each tagged, and
# the tags of the invalid runs). Each round runs A and B in turn, A first in
# one round and B in the next, and a row's ratio is the median of the
# per-round ratios A_i / B_i, with their range. Wall time is taken around each process from EPOCHREALTIME
# (/usr/bin/time's %e is to the hundredth); CPU-seconds (user + sys) and
# peak resident memory come from /usr/bin/time -f '%e %U %S %M'. The
# process's time includes starting python3 and loading GNU Radio, so the
# script's own time of the flowgraph's run is given too. A's peak memory on
# captures of half the size shows whether it grows with the capture. Removes
# its files when it ends.
set -euo pipefail
# EPOCHREALTIME and printf follow the locale's decimal point.
export LC_ALL=C

usage() {
    sed -n '5,11s/^# \{0,1\}//p' "$0"
}

runs=9
capture_mib=512
pulse_period=24000
invalid_words=100000
scratch=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
    case $1 in
    -n | -s | -p | -i | -d)
        [ $# -ge 2 ] || { usage >&2; exit 1; }
        case $1 in
        -n) runs=$2 ;;
        -s) capture_mib=$2 ;;
        -p) pulse_period=$2 ;;
        -i) invalid_words=$2 ;;
        -d) scratch=$2 ;;
        esac
        shift 2
        ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "unknown option $1" >&2; usage >&2; exit 1 ;;
    *) break ;;
    esac
done
build=${1:-./build}
for value in "$runs" "$capture_mib" "$pulse_period"; do
    [[ $value =~ ^[1-9][0-9]*$ ]] || { echo "RUNS, MIB and PERIOD must be positive whole numbers" >&2; exit 1; }
done
[[ $invalid_words =~ ^[0-9]+$ ]] || { echo "WORDS must be a whole number" >&2; exit 1; }

iqconv=$build/iqconv
iqgen=$build/iqgen
python=/usr/bin/python3
graph=$(cd "$(dirname "$0")" && pwd)/gnuradio_source.py
if ! [ -x "$iqconv" ] || ! [ -x "$iqgen" ]; then
    echo "no $iqconv or $iqgen: build $build first" >&2
    exit 1
fi
[ -d "$build/python/gnuradio/iqconv" ] || { echo "no $build/python/gnuradio/iqconv: the block was not built" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }
[ -x "$python" ] || { echo "needs Debian's $python with GNU Radio" >&2; exit 1; }
export GR_DONT_LOAD_PREFS=1
export PYTHONPATH=$build/python${PYTHONPATH:+:$PYTHONPATH}

work=$(mktemp -d "$scratch/iqconv-grbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

bytes=$((capture_mib * 1048576))
half_bytes=$((bytes / 2))
captures=(pps dense)
declare -A options rate
options[pps]="--pulse-period $pulse_period"
rate[pps]=$pulse_period
options[dense]="--otm-every 300 --invalid $invalid_words"
rate[dense]=2.4e6
for capture in "${captures[@]}"; do
    # shellcheck disable=SC2086  # the options are words
    "$iqgen" --bytes "$bytes" ${options[$capture]} >"$work/$capture.raw"
    # shellcheck disable=SC2086
    "$iqgen" --bytes "$half_bytes" ${options[$capture]} >"$work/$capture-half.raw"
    "$iqconv" -i "$work/$capture.raw" -o "$work/$capture.cs16" 2>/dev/null
done
# On a disk the files' writing back would otherwise overlap the first runs.
sync "$work"/*

# Runs a command, leaving its wall and CPU seconds, peak resident KiB, and
# the items and flowgraph seconds it printed in last_wall, last_cpu,
# last_rss, last_items and last_run.
measure() {
    local start end user sys
    start=$EPOCHREALTIME
    /usr/bin/time -f '%e %U %S %M' -o "$work/usage" "$@" >"$work/stdout" 2>"$work/stderr" || {
        echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
    end=$EPOCHREALTIME
    read -r _ user sys last_rss <"$work/usage"
    read -r last_items last_run <"$work/stdout"
    last_wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }')
    last_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
}

run_a() { measure "$python" "$graph" source "$1" --sample-rate "$2"; }
run_b() { measure "$python" "$graph" reference "$1"; }

# Prints the median of the numbers given.
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Prints the smallest and the largest of the numbers given, as MIN-MAX.
range() {
    printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'
}

mib() {
    awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

declare -A line_process line_graph line_rss_a
for capture in "${captures[@]}"; do
    walls_a=() walls_b=() wall_ratios=() cpus_a=() cpus_b=() rss_a=() rss_b=()
    graphs_a=() graphs_b=() graph_ratios=()
    for ((i = 0; i <= runs; i++)); do
        if ((i % 2)); then
            run_b "$work/$capture.cs16"
            b_wall=$last_wall b_cpu=$last_cpu b_rss=$last_rss b_items=$last_items b_run=$last_run
            run_a "$work/$capture.raw" "${rate[$capture]}"
        else
            run_a "$work/$capture.raw" "${rate[$capture]}"
            a_wall=$last_wall a_cpu=$last_cpu a_rss=$last_rss a_items=$last_items a_run=$last_run
            run_b "$work/$capture.cs16"
            b_wall=$last_wall b_cpu=$last_cpu b_rss=$last_rss b_items=$last_items b_run=$last_run
            last_wall=$a_wall last_cpu=$a_cpu last_rss=$a_rss last_items=$a_items last_run=$a_run
        fi
        # A timing of a graph that stopped early would be no timing at all.
        if [ "$last_items" != $((bytes / 4)) ] || [ "$b_items" != $((bytes / 4)) ]; then
            echo "$capture: A gave $last_items items and B $b_items, not $((bytes / 4))" >&2
            exit 1
        fi
        # The first round warms the caches and is not counted.
        [ "$i" -eq 0 ] && continue
        walls_a+=("$last_wall") walls_b+=("$b_wall") wall_ratios+=("$(ratio "$last_wall" "$b_wall")")
        cpus_a+=("$last_cpu") cpus_b+=("$b_cpu") rss_a+=("$last_rss") rss_b+=("$b_rss")
        graphs_a+=("$last_run") graphs_b+=("$b_run") graph_ratios+=("$(ratio "$last_run" "$b_run")")
    done
    line_process[$capture]=$(printf '%-8s %8.3f %8.3f %8.3f %11s %7.2f %7.2f %7s %7s' "$capture" \
        "$(median "${walls_a[@]}")" "$(median "${walls_b[@]}")" "$(median "${wall_ratios[@]}")" \
        "$(range "${wall_ratios[@]}")" "$(median "${cpus_a[@]}")" "$(median "${cpus_b[@]}")" \
        "$(mib "$(median "${rss_a[@]}")")" "$(mib "$(median "${rss_b[@]}")")")
    line_graph[$capture]=$(printf '%-8s %8.3f %8.3f %8.3f %11s' "$capture" "$(median "${graphs_a[@]}")" \
        "$(median "${graphs_b[@]}")" "$(median "${graph_ratios[@]}")" "$(range "${graph_ratios[@]}")")
    line_rss_a[$capture]=$(median "${rss_a[@]}")
done

# Peak memory is much the same run to run: three runs are enough.
declare -A half_rss
for capture in "${captures[@]}"; do
    rss=()
    for ((i = 0; i < 3; i++)); do
        run_a "$work/$capture-half.raw" "${rate[$capture]}"
        rss+=("$last_rss")
    done
    half_rss[$capture]=$(median "${rss[@]}")
done

echo "whole processes, $capture_mib MiB captures, $runs rounds (medians; A/B: of the per-round ratios)"
printf '%-8s %8s %8s %8s %11s %7s %7s %7s %7s\n' capture "A wall" "B wall" "A/B" "A/B range" "A cpu" "B cpu" \
    "A MiB" "B MiB"
for capture in "${captures[@]}"; do echo "${line_process[$capture]}"; done
echo
echo "the flowgraph's run alone (top_block.run(), timed in the script)"
printf '%-8s %8s %8s %8s %11s\n' capture "A s" "B s" "A/B" "A/B range"
for capture in "${captures[@]}"; do echo "${line_graph[$capture]}"; done
echo
echo "peak resident memory of A by capture size (median of 3 runs at half size)"
printf '%-8s %10s %10s %10s\n' capture "$((capture_mib / 2)) MiB" "$capture_mib MiB" "growth"
for capture in "${captures[@]}"; do
    printf '%-8s %10s %10s %10s\n' "$capture" "$(mib "${half_rss[$capture]}")" "$(mib "${line_rss_a[$capture]}")" \
        "$(mib $((line_rss_a[$capture] - half_rss[$capture])))"
done
echo
echo "A: iqconv.source(capture, \"fc32\") -> null_sink; B: file_source(int16 output) -> interleaved_short_to_complex -> null_sink"
echo "pps: --pulse-period $pulse_period, sample_rate $pulse_period; dense: --otm-every 300 --invalid $invalid_words, sample_rate 2.4e6"
echo "target: A/B <= 1.0 on pps, <= 1.2 on dense; A's memory flat in the capture's size"
