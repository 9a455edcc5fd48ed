#!/bin/bash
# dvd_bench.sh QUORVEX [DIR]: the disc path on an authored DVD-Video folder
# (five minutes of PAL video at 7 Mbit/s with two AC-3 tracks and five
# chapters): sizes, best of three runs on one thread and on one per core,
# peak memory.
set -euo pipefail
quorvex=${1:?usage: dvd_bench.sh QUORVEX [DIR]}
dir=${2:-$(dirname "$0")/../build/bench-streams}
disc=$dir/dvd_disc_5min
mkdir -p "$dir"
if [[ ! -s $disc/VIDEO_TS/VTS_01_1.VOB ]]; then
    rm -rf "$disc" && mkdir -p "$disc"
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25:duration=300 \
        -f lavfi -i sine=f=440:d=300:r=48000 -f lavfi -i sine=f=660:d=300:r=48000 -map 0 -map 1 -map 2 \
        -vf noise=alls=12:allf=t -target pal-dvd -b:v 7000k -maxrate 9000k -c:a ac3 -b:a 192k "$disc/t1.mpg"
    cat > "$disc/disc.xml" <<X
<dvdauthor dest="$disc"><vmgm/><titleset><titles><audio lang="en"/><audio lang="fr"/>
<pgc><vob file="$disc/t1.mpg" chapters="0,1:00,2:00,3:00,4:00"/></pgc></titles></titleset></dvdauthor>
X
    VIDEO_FORMAT=pal dvdauthor -x "$disc/disc.xml" >/dev/null 2>&1
    rm "$disc/t1.mpg"
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for threads in 1 0; do
    top=0
    for _ in 1 2 3; do
        top=$("$quorvex" -f -T $threads --json -o "$out/small" "$disc" | python3 -c "
import json, sys
j = json.load(sys.stdin)
rate = j['input_bytes'] / max(j['seconds'], 1e-6) / 1e6
print(max(rate, $top))")
    done
    echo "-T $threads: $(printf '%.0f' "$top") MB/s (input bytes, best of three)"
done
"$quorvex" -f -T 1 -o "$out/small" "$disc"
/usr/bin/time -f "peak memory: %M KB" "$quorvex" -q -f -T 1 -o "$out/small" "$disc"
