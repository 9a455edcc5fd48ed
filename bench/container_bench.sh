#!/bin/bash
# container_bench.sh QUORVEX [DIR]: input throughput of the container path on
# a DVD VOB against the elementary-stream path on the same video (the VOB's
# video extracted with ffmpeg), best of five runs each.
set -euo pipefail
quorvex=${1:?usage: container_bench.sh QUORVEX [DIR]}
dir=${2:-$(dirname "$0")/../build/bench-streams}
mkdir -p "$dir"
vob=$dir/dvd_576i_ac3x2.vob
m2v=$dir/dvd_576i_ac3x2.m2v
if [[ ! -s $vob ]]; then
    # 15 s of DVD-like interlaced video at 8 Mbit/s and two 448 kbit/s AC-3 tracks.
    ffmpeg -nostdin -v error -y -f lavfi \
        -i "mandelbrot=s=720x576:r=50:end_scale=0.05,tinterlace=mode=interleave_top,setfield=tff" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000" -f lavfi -i "sine=frequency=660:sample_rate=48000" \
        -map 0 -map 1 -map 2 -frames:v 750 -c:v mpeg2video -flags +ildct+ilme -top 1 -bf 2 -g 12 \
        -alternate_scan 1 -intra_vlc 1 -b:v 8M -maxrate 9.8M -bufsize 1835008 -c:a ac3 -b:a 448k -shortest \
        -f dvd "$vob.tmp"
    mv "$vob.tmp" "$vob"
fi
[[ -s $m2v ]] || ffmpeg -nostdin -v error -y -i "$vob" -map 0:v -c copy -copyinkf -f mpeg2video "$m2v"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
best() {  # best MB/s of five runs over the input bytes of the file
    local file=$1 ext=${1##*.} top=0
    for _ in 1 2 3 4 5; do
        top=$("$quorvex" -f --json -o "$out/o.$ext" "$file" | python3 -c "
import json, sys
j = json.load(sys.stdin)
rate = j['input_bytes'] / max(j['elapsed_seconds'], 1e-6) / 1e6
print(max(rate, $top))")
    done
    echo "$top"
}
video_bytes=$(stat -c %s "$m2v")
vob_bytes=$(stat -c %s "$vob")
es=$(best "$m2v")
ct=$(best "$vob")
python3 - "$es" "$ct" "$video_bytes" "$vob_bytes" <<'PY'
import sys
es, ct, video, vob = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
video_rate = ct * video / vob
print(f"elementary stream {video:,} bytes: {es:.1f} MB/s")
print(f"DVD VOB {vob:,} bytes: {ct:.1f} MB/s of the whole file ({100 * ct / es:.0f}%), "
      f"{video_rate:.1f} MB/s of its video ({100 * video_rate / es:.0f}%)")
PY
