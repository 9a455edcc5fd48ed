#!/bin/bash
# compare_threads.sh SCALING STREAM [THREADS...]
# One run: quorvex_scaling (SCALING) on STREAM for each thread count (default
# 1 2 4 8 0, 0 = a worker per core), then ffmpeg's decode of the same stream
# with -threads 1 and -threads N for each count, and the ratios of the
# throughputs. ffmpeg's figure is its decode time as -benchmark reports it
# (rtime), for
#   ffmpeg -nostdin -benchmark -threads N -i STREAM -f null -
# Prints the machine's core count and load average first: other work on the
# machine lowers the figures of many threads most.
set -euo pipefail
[[ $# -ge 2 ]] || { echo "usage: compare_threads.sh SCALING STREAM [THREADS...]" >&2; exit 2; }
scaling=$1 stream=$2; shift 2
counts=("$@"); [[ ${#counts[@]} -gt 0 ]] || counts=(1 2 4 8 0)
command -v ffmpeg >/dev/null || { echo "compare_threads.sh: ffmpeg is not installed" >&2; exit 1; }
cores=$(nproc)
bytes=$(stat -c %s "$stream")
echo "cores: $cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg); stream: $(basename "$stream"), $bytes bytes"

table=$("$scaling" "$stream" "${counts[@]}")
echo "$table"

ffmpeg_mbs() {
    local rtime
    rtime=$(ffmpeg -nostdin -benchmark -threads "$1" -i "$stream" -f null - 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
    awk -v b="$bytes" -v t="$rtime" 'BEGIN { printf "%.1f", b / 1e6 / t }'
}
f1=$(ffmpeg_mbs 1)
echo
printf '%-8s %12s %13s %13s %14s\n' threads quorvex_MB/s ffmpeg_-t1 "ffmpeg_-tN" "ratio_-t1/-tN"
echo "$table" | awk 'NR > 1 { print $1, $3 }' | while read -r t q; do
    n=$t; [[ $n == 0 ]] && n=$cores
    fn=$([[ $n == 1 ]] && echo "$f1" || ffmpeg_mbs "$n")
    awk -v t="$t" -v q="$q" -v f1="$f1" -v fn="$fn" -v n="$n" \
        'BEGIN { printf "%-8s %12.1f %13.1f %13.1f %6.2fx/%5.2fx\n", t (t == 0 ? "(" n ")" : ""), q, f1, fn, q / f1, q / fn }'
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
