#!/bin/bash
# compare_ffmpeg.sh [-r ROUNDS] [-t SECONDS] BENCH STREAM...
# Runs quorvex_bench (BENCH) and ffmpeg's single-thread decode of each stream
# alternately, ROUNDS times (default 7), and prints the median input
# throughput of each and their ratio. The ratio, not the absolute figures, is
# what to compare across machines and runs. ratio_rounds is the median of the
# ratios of each round's pair of measurements, which holds up better than the
# ratio of the medians when other work on the machine comes and goes.
#
# ffmpeg's figure is its decode time as its own -benchmark reports it (rtime:
# the decoding loop, without process start-up and library loading), for
#   ffmpeg -nostdin -benchmark -threads 1 -i STREAM -f null -
# The wall time of that whole command is printed too: on short streams it is
# mostly start-up, so the ratio against it flatters the library.
set -euo pipefail
rounds=7
min_time=0.5
usage="usage: compare_ffmpeg.sh [-r ROUNDS] [-t SECONDS] BENCH STREAM..."
while getopts r:t: opt; do
    case $opt in
        r) rounds=$OPTARG ;;
        t) min_time=$OPTARG ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[[ $# -ge 2 ]] || { echo "$usage" >&2; exit 2; }
bench=$1; shift
command -v ffmpeg >/dev/null || { echo "compare_ffmpeg.sh: ffmpeg is not installed" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-24s %6s %12s %12s %12s %9s %12s %10s\n' stream rounds quorvex_MB/s ffmpeg_MB/s ffmpeg_wall ratio \
    ratio_rounds ratio_wall
for s in "$@"; do
    bytes=$(stat -c %s "$s")
    q=(); f=(); fw=(); pr=()
    for ((i = 0; i < rounds; i++)); do
        q+=("$("$bench" --no-fork --min-time "$min_time" "$s" | awk 'NR == 2 { print $3 }')")
        t0=$(date +%s%N)
        rtime=$(ffmpeg -nostdin -benchmark -threads 1 -i "$s" -f null - 2>&1 |
                sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
        t1=$(date +%s%N)
        f+=("$(awk -v b="$bytes" -v t="$rtime" 'BEGIN { printf "%.3f", b / 1e6 / t }')")
        fw+=("$(awk -v b="$bytes" -v t="$((t1 - t0))" 'BEGIN { printf "%.3f", b * 1e3 / t }')")
        pr+=("$(awk -v q="${q[-1]}" -v f="${f[-1]}" 'BEGIN { printf "%.4f", q / f }')")
    done
    qm=$(printf '%s\n' "${q[@]}" | median)
    fm=$(printf '%s\n' "${f[@]}" | median)
    fwm=$(printf '%s\n' "${fw[@]}" | median)
    prm=$(printf '%s\n' "${pr[@]}" | median)
    awk -v n="$(basename "$s")" -v r="$rounds" -v q="$qm" -v f="$fm" -v w="$fwm" -v p="$prm" \
        'BEGIN { printf "%-24s %6d %12.2f %12.2f %12.2f %8.2fx %11.2fx %9.2fx\n", n, r, q, f, w, q / f, p, q / w }'
done
