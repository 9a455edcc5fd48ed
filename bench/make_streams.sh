#!/bin/bash
# make_streams.sh [DIR]: generates the benchmark streams with ffmpeg into DIR
# (default build/bench-streams). Each file is made once; delete it to remake it.
# ffmpeg's encoders are deterministic for a given version, so the same
# ffmpeg gives the same bytes (the first stream equals the corpus stream
# m2_576i_ibbp_altscan_intravlc.m2v made by the same command).
set -eu
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=${1:-$here/../build/bench-streams}
mkdir -p "$dir"
command -v ffmpeg >/dev/null || { echo "make_streams.sh: ffmpeg is not installed" >&2; exit 1; }

make() {  # make NAME FFMPEG-ARGS...
    local name=$1; shift
    [[ -s $dir/$name ]] && return 0
    echo "generating $name" >&2
    ffmpeg -nostdin -v error "$@" -y "$dir/$name.tmp"
    mv "$dir/$name.tmp" "$dir/$name"
}

dvd_source="mandelbrot=s=720x576:r=50:end_scale=0.05,tinterlace=mode=interleave_top,setfield=tff"
dvd_flags=(-c:v mpeg2video -flags +ildct+ilme -top 1 -bf 2 -g 12 -alternate_scan 1 -intra_vlc 1)

# DVD-like: 720x576 interlaced, field DCT, B pictures, alternate scan, Table B-15, ~6 Mbit/s, 36 pictures.
make dvd_576i.m2v -f lavfi -i "$dvd_source" -frames:v 36 "${dvd_flags[@]}" \
    -b:v 6M -maxrate 9M -bufsize 1835008 -f mpeg2video
# The same, ~8 Mbit/s and 300 pictures (12 s).
make dvd_576i_long.m2v -f lavfi -i "$dvd_source" -frames:v 300 "${dvd_flags[@]}" \
    -b:v 8M -maxrate 9.8M -bufsize 1835008 -f mpeg2video
# 1920x1080 progressive, B pictures, ~20 Mbit/s, 60 pictures.
make hd_1080p.m2v -f lavfi \
    -i "smptehdbars=s=1920x1080:r=25[a];testsrc2=s=320x240:r=25[b];[a][b]overlay=x='200+t*400':y='300+t*80'" \
    -frames:v 60 -c:v mpeg2video -bf 2 -g 12 -b:v 20M -maxrate 25M -bufsize 9781248 -f mpeg2video
# Intra-only at quantiser 1 over noise: high rate, many escapes (Table B-14 for intra blocks).
make intra_q1_576p.m2v -f lavfi -i "mandelbrot=s=720x576:r=25,noise=alls=24:allf=t" \
    -frames:v 40 -c:v mpeg2video -g 1 -qscale:v 1 -qmin 1 -f mpeg2video
# MPEG-1 CIF, B pictures, 1.5 Mbit/s, 300 pictures.
make mpeg1_cif.m1v -f lavfi -i "testsrc2=s=352x288:r=25,scroll=h=0.004:v=0.002" \
    -frames:v 300 -c:v mpeg1video -bf 2 -g 12 -b:v 1500k -f mpeg1video

ls -l "$dir"/*.m?v >&2
