#!/bin/bash
# quality.sh [-o DIR] [-r "RATIOS"] [-R TOOL] QUORVEX STREAM...
# quality.sh [-o DIR] -p "TSV..."
# Size against quality for each stream: the fixed rules, the rate-distortion
# mode at each ratio in RATIOS (default "0.95 0.9 0.8 0.7 0.6 0.5"; run as
# QUORVEX --ratio R, or as TOOL R IN OUT with -R, e.g.
# build/release/bench/quorvex_rd_stream; skipped when neither is there), and ffmpeg re-encodes (1-pass and 2-pass,
# -mbd rd -trellis 1 -bf 2 -g 12, one thread; 1-pass with -maxrate 1.5 x and
# -bufsize 1 x the bit rate) at the size of each of those outputs, or at
# RATIOS x the input where the mode is missing; the re-encodes use the input's
# codec (mpeg2video or mpeg1video). Quality is PSNR-Y and SSIM-Y
# of the decoded output against the decoded input (ffmpeg's psnr and ssim
# filters, picture by picture, averaged); CPU time is user + system of the
# command (both passes for 2-pass). A re-encode that misses its size by more
# than 2% is run again with the bit rate scaled by the miss, up to 3 times;
# where neither pass lands within 2% with ffmpeg's defaults, both are made
# again with quantiser 1 allowed (-qmin 1 -lmin 1 -mblmin 1; rows
# ffmpeg-Npass-q1).
#
# Writes DIR/quality.tsv (default build/quality) and prints it; with gnuplot
# installed, also DIR/quality.png with one panel per stream: PSNR-Y against
# output size / input size for the fixed rules, the mode and the best
# re-encode at each size. With -p, nothing is run: the quality.tsv files
# TSV... of earlier runs (e.g. one stream each, run in parallel with their
# own -o) are merged into DIR/quality.tsv and plotted.
#
# Each output must decode cleanly in ffmpeg; one that does not is reported as
# such (decode-error). The comparison needs both streams to hold the same
# pictures: an output with another picture count (quorvex drops the pictures
# of an open GOP at the start) is reported as pictures-differ, not compared.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=$here/../build/quality
ratios="0.95 0.9 0.8 0.7 0.6 0.5"
usage='usage: quality.sh [-o DIR] [-r "RATIOS"] [-R TOOL] QUORVEX STREAM... | [-o DIR] -p "TSV..."'
plot_from=
mode_tool=""
while getopts o:r:R:p: opt; do
    case $opt in
        o) dir=$OPTARG ;;
        r) ratios=$OPTARG ;;
        R) mode_tool=$OPTARG ;;
        p) plot_from=$OPTARG ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [[ -n $plot_from ]]; then
    [[ $# -eq 0 ]] || { echo "$usage" >&2; exit 2; }
    quorvex=true
else
    [[ $# -ge 2 ]] || { echo "$usage" >&2; exit 2; }
    quorvex=$1; shift
fi
for tool in ffmpeg ffprobe; do
    command -v $tool >/dev/null || { echo "quality.sh: $tool is not installed" >&2; exit 1; }
done
mkdir -p "$dir"
work=$(mktemp -d "$dir/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
# rd_command R IN OUT: sets cmd to the rate-distortion mode's command line.
has_mode=0
# (The help is read whole: with pipefail, grep -q stopping early could
# make the command fail on a broken pipe and the mode look missing.)
if [[ -n $mode_tool ]] || [[ $("$quorvex" --help 2>&1) == *--ratio* ]]; then has_mode=1; fi
rd_command() {
    if [[ -n $mode_tool ]]; then
        cmd=("$mode_tool" "$1" "$2" "$3")
    else
        cmd=("$quorvex" -q -f --ratio "$1" -o "$3" "$2")
    fi
}

# cpu CMD...: runs CMD, prints its user + system seconds.
cpu() {
    local t
    t=$(/usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -1) || { echo "quality.sh: failed: $*" >&2; return 1; }
    awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%.2f", a[1] + a[2] }'
}

# pictures FILE: the number of pictures ffmpeg decodes from FILE.
pictures() {
    ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1" |
        tr -dc 0-9
}

# quality OUT IN: "PSNR-Y SSIM-Y" of OUT against IN, or "decode-error -".
quality() {
    if [[ -n $(ffmpeg -nostdin -v error -threads 1 -i "$1" -f null - 2>&1) ]]; then
        echo "decode-error -"
        return
    fi
    local n_out n_in log
    n_out=$(pictures "$1")
    n_in=$(pictures "$2")
    if [[ $n_out != "$n_in" ]]; then
        echo "quality.sh: $1 has $n_out pictures, $2 $n_in: not compared" >&2
        echo "pictures-differ -"
        return
    fi
    log=$(ffmpeg -nostdin -threads 1 -i "$1" -i "$2" \
        -lavfi '[0:v]split[a][b];[1:v]split[c][d];[a][c]psnr;[b][d]ssim' -f null - 2>&1)
    local psnr ssim
    psnr=$(sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' <<<"$log" | tail -1)
    ssim=$(sed -n 's/.*SSIM Y:\([0-9.]*\).*/\1/p' <<<"$log" | tail -1)
    echo "${psnr:-?} ${ssim:-?}"
}

size() { stat -c %s "$1"; }

# reencode PASSES IN TARGET_BYTES SECONDS OUT [OPTION...]: a re-encode within
# 2% of the target if 3 tries allow, with the given extra ffmpeg options;
# prints its CPU seconds.
reencode() {
    local passes=$1 in=$2 target=$3 seconds=$4 out=$5
    shift 5
    local rate total=0 t got
    rate=$(awk -v b="$target" -v s="$seconds" 'BEGIN { printf "%d", b * 8 / s }')
    # passthrough: one picture out per picture in (from MPEG-1 input ffmpeg
    # would otherwise add one at the start, and every comparison would be off
    # by a picture).
    local codec
    codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of default=nw=1:nk=1 "$in" | head -1)
    local common=(-nostdin -v error -threads 1 -i "$in" -fps_mode passthrough -c:v "$codec" -mbd rd -trellis 1
                  -bf 2 -g 12 "$@")
    for _ in 1 2 3; do
        if [[ $passes == 1 ]]; then
            # Without a buffer to respect, 1-pass rate control overshoots
            # short streams by far.
            t=$(cpu ffmpeg "${common[@]}" -b:v "$rate" -maxrate $((rate * 3 / 2)) -bufsize "$rate" \
                -f mpeg2video -y "$out")
        else
            local log=$work/2pass
            t=$(cpu ffmpeg "${common[@]}" -b:v "$rate" -pass 1 -passlogfile "$log" -f null -)
            t=$(awk -v a="$t" -v b="$(cpu ffmpeg "${common[@]}" -b:v "$rate" -pass 2 -passlogfile "$log" \
                -f mpeg2video -y "$out")" 'BEGIN { printf "%.2f", a + b }')
        fi
        total=$(awk -v a="$total" -v b="$t" 'BEGIN { printf "%.2f", a + b }')
        got=$(size "$out")
        awk -v g="$got" -v t="$target" 'BEGIN { exit !(g > t * 1.02 || g < t * 0.98) }' || break
        rate=$(awk -v r="$rate" -v g="$got" -v t="$target" 'BEGIN { printf "%d", r * t / g }')
    done
    echo "$total"
}

tsv=$dir/quality.tsv
if [[ -n $plot_from ]]; then
    # shellcheck disable=SC2086 # a list of files
    awk 'FNR > 1 || NR == 1' $plot_from >"$work/merged"
    mv "$work/merged" "$tsv"
    cat "$tsv"
else
    printf 'stream\tmethod\ttarget\tbytes\tratio\tpsnr_y\tssim_y\tcpu_s\n' >"$tsv"
    printf 'stream\tmethod\ttarget\tbytes\tratio\tpsnr_y\tssim_y\tcpu_s\n'
fi
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" | tee -a "$tsv"; }

for s in "$@"; do
    name=$(basename "$s")
    in_bytes=$(size "$s")
    read -r frames rate < <(ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=nb_read_frames,r_frame_rate -of 'csv=p=0:s=\ ' "$s" | awk '{ print $2, $1 }')
    seconds=$(awk -v f="$frames" -v r="$rate" 'BEGIN { split(r, a, "/"); printf "%.6f", f * a[2] / a[1] }')
    ratio() { awk -v b="$1" -v i="$in_bytes" 'BEGIN { printf "%.4f", b / i }'; }

    targets=()
    out=$work/$name.fixed.m2v
    t=$(cpu "$quorvex" -q -f -o "$out" "$s")
    b=$(size "$out")
    read -r p q < <(quality "$out" "$s")
    row "$name" fixed - "$b" "$(ratio "$b")" "$p" "$q" "$t"
    targets+=("fixed:$b")
    for r in $ratios; do
        if [[ $has_mode == 1 ]]; then
            out=$work/$name.rd$r.m2v
            rd_command "$r" "$s" "$out"
            t=$(cpu "${cmd[@]}")
            b=$(size "$out")
            read -r p q < <(quality "$out" "$s")
            row "$name" rd "$r" "$b" "$(ratio "$b")" "$p" "$q" "$t"
            targets+=("$r:$b")
        else
            targets+=("$r:$(awk -v r="$r" -v i="$in_bytes" 'BEGIN { printf "%d", r * i }')")
        fi
    done
    for target in "${targets[@]}"; do
        label=${target%%:*} bytes=${target#*:}
        best=""
        # ffmpeg's defaults keep its quantiser at 2 or above, which caps the
        # size of a re-encode of a finely quantised stream (e.g. 55% of an
        # intra stream at quantiser 1); only where neither pass lands with
        # them are the re-encodes made again with quantiser 1 allowed.
        for setup in default q1; do
            extra=()
            [[ $setup == q1 ]] && extra=(-qmin 1 -lmin 1 -mblmin 1)
            for passes in 1 2; do
                out=$work/$name.ff$passes.$setup.$label.m2v
                t=$(reencode $passes "$s" "$bytes" "$seconds" "$out" "${extra[@]}")
                b=$(size "$out")
                read -r p q < <(quality "$out" "$s")
                method=ffmpeg-${passes}pass
                [[ $setup == q1 ]] && method+=-q1
                row "$name" "$method" "$label" "$b" "$(ratio "$b")" "$p" "$q" "$t"
                # The best re-encode within 2% of the size it was asked for.
                if [[ $p =~ ^[0-9.]+$|^inf$ ]] &&
                    awk -v g="$b" -v t="$bytes" 'BEGIN { exit !(g <= t * 1.02 && g >= t * 0.98) }'; then
                    if [[ -z $best ]] || awk -v p="$p" -v bp="${best%% *}" 'BEGIN { exit !(p > bp) }'; then
                        best="$p $q $b $t"
                    fi
                fi
            done
            [[ -n $best ]] && break
        done
        if [[ -n $best ]]; then
            read -r p q b t <<<"$best"
            row "$name" ffmpeg-best "$label" "$b" "$(ratio "$b")" "$p" "$q" "$t"
        fi
    done
done

if command -v gnuplot >/dev/null; then
    streams=$(awk -F'\t' 'NR > 1 { print $1 }' "$tsv" | uniq)
    n=$(wc -w <<<"$streams")
    cols=$(( n < 3 ? n : 3 )); rows=$(( (n + cols - 1) / cols ))
    {
        echo "set terminal pngcairo size $((cols * 520)),$((rows * 400)) font ',10'"
        echo "set output '$dir/quality.png'"
        echo "set datafile separator tab"
        echo "set multiplot layout $rows,$cols"
        echo "set xlabel 'output size / input size'; set ylabel 'PSNR-Y (dB)'; set key bottom right; set grid"
        for st in $streams; do
            echo "set title '$st' noenhanced"
            for m in fixed rd ffmpeg-best; do
                awk -F'\t' -v s="$st" -v m="$m" '$1 == s && $2 == m && $6 ~ /^[0-9.]+$/ { print $5 "\t" $6 }' "$tsv" |
                    sort -g >"$work/plot.$st.$m"
            done
            printf "plot '%s' using 1:2 with points pt 7 ps 1.5 title 'fixed rules', " "$work/plot.$st.fixed"
            printf "'%s' using 1:2 with linespoints pt 5 title 'rate-distortion mode', " "$work/plot.$st.rd"
            printf "'%s' using 1:2 with linespoints pt 9 title 'best ffmpeg re-encode'\n" "$work/plot.$st.ffmpeg-best"
        done
        echo "unset multiplot"
    } >"$work/plot.gp"
    # Empty series (a mode not in this build) only warn.
    gnuplot "$work/plot.gp" 2>&1 | grep -v 'empty\|no valid points\|Skipping data file' >&2 || true
    echo "quality.sh: plot in $dir/quality.png" >&2
fi
