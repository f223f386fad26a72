#!/usr/bin/env bash
# Peak resident memory of a long recording fed through a pipe, after 1 GiB
# and after 4 GiB of stream, for the cases whose memory must stay flat:
#   pps      a 1 Hz PPS with --timing --markers --pps-time, SigMF
#   dense    a marker every 300 pairs with --segment 10, SigMF, --timing --markers
#   monitor  a marker every 300 pairs served by --monitor, binary samples: the
#            monitor counts each edge and lets it go
# and, for the record, the dense line without --segment, whose table needs
# every edge until the end.
#
#   bench/recorder_memory.sh [BUILD [CASE...]]     (BUILD defaults to ./build)
#
# Prints one line a case: its peak RSS in MiB after each size and the ratio.
set -euo pipefail
build=${1:-build}
[ $# -gt 0 ] && shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(pps dense monitor dense_whole)
iqconv=$(realpath "$build/iqconv")
iqgen=$(realpath "$build/iqgen")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
rate=2400000

# Runs one case on a stream of the given bytes; prints the peak RSS in KiB.
peak() {
    local bytes=$1; shift
    local gen=$1; shift
    rm -rf out && mkdir out
    # shellcheck disable=SC2086
    "$iqgen" --bytes "$bytes" $gen | (cd out && /usr/bin/time -f %M "$iqconv" -i - "$@" 2>&1 >/dev/null | tail -1)
}

for case in "${cases[@]}"; do
    case $case in
    pps) gen="--pulse-period $rate --rate $rate"
         args=(-o rec.sigmf-data --sample-rate 2.4M --timing --markers m.csv --pps-time 2026-12-22T04:39:47Z) ;;
    dense) gen="--otm-every 300"
           args=(-o rec-%n.sigmf-data --sample-rate 2.4M --segment 10 --timing --markers m-%n.csv) ;;
    monitor) gen="--otm-every 300"
             args=(-o rec.cs16 --sample-rate 2.4M --monitor 127.0.0.1:0) ;;
    dense_whole) gen="--otm-every 300"
                 args=(-o rec.sigmf-data --sample-rate 2.4M --timing --markers m.csv) ;;
    esac
    one=$(peak $((1 << 30)) "$gen" "${args[@]}")
    four=$(peak $((4 << 30)) "$gen" "${args[@]}")
    awk -v c="$case" -v a="$one" -v b="$four" \
        'BEGIN { printf "%-12s 1 GiB %7.1f MiB   4 GiB %7.1f MiB   ratio %.3f\n", c, a / 1024, b / 1024, b / a }'
done
