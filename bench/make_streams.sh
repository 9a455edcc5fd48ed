#!/bin/bash
# make_streams.sh [DIR]: generates the benchmark streams into DIR (default
# build/bench-streams) with ffmpeg and, for the last one, mjpegtools'
# mpeg2enc. Each file is made once; delete it to make it again.
#
# The encoders are deterministic for a given version, so the same ffmpeg and
# mpeg2enc give the same bytes; dvd_576i.m2v is the command that made the
# corpus stream m2_576i_ibbp_altscan_intravlc.m2v and equals it with ffmpeg
# 5.1 (Debian 12). Every command is written out in full below, as it runs,
# with OUT standing for the file it makes.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=${1:-$here/../build/bench-streams}
mkdir -p "$dir"
command -v ffmpeg >/dev/null || { echo "make_streams.sh: ffmpeg is not installed" >&2; exit 1; }

# needs NAME: true when NAME has yet to be made; names the temporary file.
needs() {
    [[ -s $dir/$1 ]] && return 1
    echo "generating $1" >&2
    tmp=$dir/$1.tmp
}
done_as() { mv "$tmp" "$dir/$1"; }

# DVD-like: 720x576 interlaced, field DCT and field motion, B pictures,
# alternate scan, Table B-15 for intra blocks, ~6 Mbit/s, 36 pictures.
if needs dvd_576i.m2v; then
    ffmpeg -nostdin -v error -f lavfi \
        -i "mandelbrot=s=720x576:r=50:end_scale=0.05,tinterlace=mode=interleave_top,setfield=tff" \
        -frames:v 36 -c:v mpeg2video -flags +ildct+ilme -top 1 -bf 2 -g 12 -alternate_scan 1 -intra_vlc 1 \
        -b:v 6M -maxrate 9M -bufsize 1835008 -f mpeg2video -y "$tmp"
    done_as dvd_576i.m2v
fi

# The same at ~8 Mbit/s, 300 pictures (12 s).
if needs dvd_576i_long.m2v; then
    ffmpeg -nostdin -v error -f lavfi \
        -i "mandelbrot=s=720x576:r=50:end_scale=0.05,tinterlace=mode=interleave_top,setfield=tff" \
        -frames:v 300 -c:v mpeg2video -flags +ildct+ilme -top 1 -bf 2 -g 12 -alternate_scan 1 -intra_vlc 1 \
        -b:v 8M -maxrate 9.8M -bufsize 1835008 -f mpeg2video -y "$tmp"
    done_as dvd_576i_long.m2v
fi

# The long one, 17 times over (about 200 MB, 5,100 pictures): long enough
# that starting the worker threads does not count. Each copy is a whole
# sequence, so the file is a valid stream.
if needs dvd_576i_200mb.m2v; then
    for _ in $(seq 17); do cat "$dir/dvd_576i_long.m2v"; done >"$tmp"
    done_as dvd_576i_200mb.m2v
fi

# 1920x1080 progressive, B pictures, ~20 Mbit/s (the moving overlay on the
# bars, with film-grain-like noise that changes every picture), 60 pictures.
if needs hd_1080p.m2v; then
    ffmpeg -nostdin -v error -f lavfi \
        -i "smptehdbars=s=1920x1080:r=25[a];testsrc2=s=320x240:r=25[b];[a][b]overlay=x='200+t*400':y='300+t*80',noise=alls=8:allf=t" \
        -frames:v 60 -c:v mpeg2video -bf 2 -g 12 -b:v 20M -maxrate 25M -bufsize 9781248 -f mpeg2video -y "$tmp"
    done_as hd_1080p.m2v
fi

# Intra-only at quantiser 1 over noise: high rate, many escapes, Table B-14
# for intra blocks.
if needs intra_q1_576p.m2v; then
    ffmpeg -nostdin -v error -f lavfi -i "mandelbrot=s=720x576:r=25,noise=alls=24:allf=t" \
        -frames:v 40 -c:v mpeg2video -g 1 -qscale:v 1 -qmin 1 -f mpeg2video -y "$tmp"
    done_as intra_q1_576p.m2v
fi

# MPEG-1 CIF, B pictures, 1.5 Mbit/s, 300 pictures.
if needs mpeg1_cif.m1v; then
    ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=352x288:r=25,scroll=h=0.004:v=0.002" \
        -frames:v 300 -c:v mpeg1video -bf 2 -g 12 -b:v 1500k -f mpeg1video -y "$tmp"
    done_as mpeg1_cif.m1v
fi

# A second encoder's choices: mpeg2enc's DVD profile at 7.5 Mbit/s, 720x576,
# 100 pictures (skipped when mpeg2enc is not installed).
if command -v mpeg2enc >/dev/null && needs dvd_mpeg2enc_576.m2v; then
    ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=720x576:r=25,noise=alls=6:allf=t" \
        -frames:v 100 -pix_fmt yuv420p -f yuv4mpegpipe - |
        mpeg2enc -v 0 -f 8 -b 7500 -o "$tmp"
    done_as dvd_mpeg2enc_576.m2v
fi

ls -l "$dir"/*.m?v >&2
