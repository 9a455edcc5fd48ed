#!/bin/bash
# lambda_sweep.sh [-o DIR] [-r "RATIOS"] [-t "TARGETS"] [-j JOBS] [-a ALLOCATION] TOOL STREAM...
# A quick measure of the rate controller's lambda allocation: runs the
# rate-distortion mode on each STREAM at each ratio in RATIOS (default
# "0.7 0.6 0.5") and prints, per run, the size reached and PSNR-Y of the
# decoded output against the decoded input, with the spread of PSNR-Y over
# the GOPs (GOPs start at the input's I pictures, in display order; each
# GOP's PSNR-Y comes from its mean squared error). No re-encodes: variants of
# the allocation compare with one another at equal size, and quality.sh
# gives the comparison with ffmpeg.
#
# TOOL is the quorvex command (run as TOOL -q -f -T 1 --ratio R -o OUT IN) or
# quorvex_rd_stream (run as TOOL R IN OUT). With -a, ALLOCATION goes to
# quorvex_rd_stream as its --allocation option (see bench/rd_stream.cpp),
# to try a variant of the allocation without rebuilding.
#
# Prints one line per run (stream, target, ratio reached, PSNR-Y, the worst
# GOP's PSNR-Y, the best GOP's, their standard deviation, and the largest
# distance of a GOP's PSNR-Y from the mean of its two neighbours' - the
# content changes slowly from GOP to GOP, the allocation may not) and the means over
# the streams per target; writes the same to DIR/sweep.tsv (default
# build/sweep). Each output must decode cleanly in ffmpeg with the input's
# picture count, else its row says so.
#
# Two variants seldom reach quite the same size, and a hundredth of the input
# is worth a few tenths of a dB at strong reductions. With -t, the runs of
# each stream (RATIOS should then bracket TARGETS closely, e.g. -r "0.75 0.7
# 0.65 0.6 0.55 0.5 0.45" -t "0.7 0.6 0.5") also give PSNR-Y at exactly each
# ratio in TARGETS, interpolated linearly between the two runs whose sizes
# bracket it (rows "at"), with their means over the streams.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=$here/../build/sweep
ratios="0.7 0.6 0.5"
jobs=4
allocation=""
targets=""
usage='usage: lambda_sweep.sh [-o DIR] [-r "RATIOS"] [-t "TARGETS"] [-j JOBS] [-a ALLOCATION] TOOL STREAM...'
while getopts o:r:t:j:a: opt; do
    case $opt in
        o) dir=$OPTARG ;;
        r) ratios=$OPTARG ;;
        t) targets=$OPTARG ;;
        j) jobs=$OPTARG ;;
        a) allocation=$OPTARG ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[[ $# -ge 2 ]] || { echo "$usage" >&2; exit 2; }
tool=$1; shift
for t in ffmpeg ffprobe; do
    command -v $t >/dev/null || { echo "lambda_sweep.sh: $t is not installed" >&2; exit 1; }
done
mkdir -p "$dir"
work=$(mktemp -d "$dir/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# run STREAM RATIO: one row.
run() {
    local s=$1 r=$2 name out in_bytes out_bytes
    name=$(basename "$s")
    out=$work/$name.$r.m2v
    if [[ $command == 1 ]]; then
        "$tool" -q -f -T 1 --ratio "$r" -o "$out" "$s"
    elif [[ -n $allocation ]]; then
        "$tool" --allocation "$allocation" "$r" "$s" "$out" 2>/dev/null
    else
        "$tool" "$r" "$s" "$out" 2>/dev/null
    fi
    in_bytes=$(stat -c %s "$s")
    out_bytes=$(stat -c %s "$out")
    local ratio
    ratio=$(awk -v o="$out_bytes" -v i="$in_bytes" 'BEGIN { printf "%.4f", o / i }')
    if [[ -n $(ffmpeg -nostdin -v error -threads 1 -i "$out" -f null - 2>&1) ]]; then
        printf '%s\t%s\t%s\tdecode-error\t-\t-\t-\t-\n' "$name" "$r" "$ratio"
        return
    fi
    # Display-order picture types of the input, one per line.
    ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 "$s" |
        tr -d ', ' | grep -v '^$' >"$out.types"
    ffmpeg -nostdin -v error -threads 1 -i "$out" -i "$s" -lavfi "psnr=stats_file=$out.psnr" -f null -
    if [[ $(wc -l <"$out.psnr") != $(wc -l <"$out.types") ]]; then
        printf '%s\t%s\t%s\tpictures-differ\t-\t-\t-\t-\n' "$name" "$r" "$ratio"
        return
    fi
    # PSNR-Y from the mean MSE of all pictures and of each GOP (8-bit peak).
    sed -n 's/.*mse_y:\([0-9.]*\).*/\1/p' "$out.psnr" | paste - "$out.types" |
        awk -F'\t' -v n="$name" -v r="$r" -v q="$ratio" '
            function psnr(m) { return m > 0 ? 10 * log(255 * 255 / m) / log(10) : 99 }
            $2 == "I" && c > 0 { g[++k] = psnr(s / c); s = 0; c = 0 }
            { s += $1; c++; all += $1; total++ }
            END {
                if (c > 0) g[++k] = psnr(s / c)
                lo = 1e9; hi = -1e9; mean = 0
                for (i = 1; i <= k; i++) { if (g[i] < lo) lo = g[i]; if (g[i] > hi) hi = g[i]; mean += g[i] }
                mean /= k; v = 0
                for (i = 1; i <= k; i++) v += (g[i] - mean) ^ 2
                # The content changes from GOP to GOP, but slowly: a GOP far
                # from the mean of its neighbours is one the allocation made
                # worse (or better) than them. The last GOP may be cut short.
                jump = 0
                for (i = 2; i < k - 1; i++) {
                    d = g[i] - (g[i - 1] + g[i + 1]) / 2
                    if (d < 0) d = -d
                    if (d > jump) jump = d
                }
                printf "%s\t%s\t%s\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\n", n, r, q, psnr(all / total), lo, hi, sqrt(v / k), jump
            }'
}
# The quorvex command, or the benchmark tool (the help is read whole: with
# pipefail, grep -q stopping early could fail the command on a broken pipe).
command=0
if [[ $("$tool" --help 2>&1 || true) == *--ratio* ]]; then command=1; fi
export -f run
export tool allocation work command

tsv=$dir/sweep.tsv
header=$(printf 'stream\ttarget\tratio\tpsnr_y\tgop_min\tgop_max\tgop_sd\tgop_jump')
for s in "$@"; do for r in $ratios; do printf '%s\t%s\n' "$s" "$r"; done; done |
    xargs -P "$jobs" -L 1 bash -c 'run "$0" "$1"' | sort -k1,1 -k2,2gr >"$work/rows"
{
    echo "$header"
    cat "$work/rows"
    awk -F'\t' '$4 ~ /^[0-9.]+$/ { p[$2] += $4; q[$2] += $3; n[$2]++ }
        END { for (r in n) printf "mean\t%s\t%.4f\t%.2f\t-\t-\t-\t-\n", r, q[r] / n[r], p[r] / n[r] }' "$work/rows" |
        sort -k2,2gr
    [[ -z $targets ]] || awk -F'\t' -v targets="$targets" '
        $4 ~ /^[0-9.]+$/ { k = ++n[$1]; q[$1, k] = $3; p[$1, k] = $4 }
        END {
            split(targets, t, " ")
            for (s in n) for (i in t) {
                # The closest runs below and above the target.
                lo = -1; hi = 2
                for (k = 1; k <= n[s]; k++) {
                    if (q[s, k] <= t[i] && q[s, k] > lo) { lo = q[s, k]; plo = p[s, k] }
                    if (q[s, k] >= t[i] && q[s, k] < hi) { hi = q[s, k]; phi = p[s, k] }
                }
                if (lo < 0 || hi > 1) continue
                v = hi > lo ? plo + (phi - plo) * (t[i] - lo) / (hi - lo) : plo
                printf "at\t%s\t%s\t%.2f\n", s, t[i], v
                sum[t[i]] += v; cnt[t[i]]++
            }
            for (r in cnt) printf "at\tmean\t%s\t%.2f\n", r, sum[r] / cnt[r]
        }' "$work/rows" | sort -k2,2 -k3,3gr
} | tee "$tsv"
