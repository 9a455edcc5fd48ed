#!/bin/bash
# Generates the container fixtures of the container tests into DIR with
# ffmpeg: short clips with enough detail for the thinning to show.
set -euo pipefail
dir=${1:?usage: make_containers.sh DIR}
mkdir -p "$dir"
cd "$dir"
ff() { ffmpeg -nostdin -v error -y "$@"; }
pal="testsrc2=size=720x576:rate=25"
ntsc="testsrc2=size=720x480:rate=30000/1001"
mpeg2=(-c:v mpeg2video -b:v 6M -maxrate 9M -bufsize 1835k -g 12 -bf 2)
tone() { echo "sine=frequency=$1:sample_rate=48000:duration=$2"; }

# PAL DVD VOB (navigation packs), two AC-3 tracks whose audio starts 0.3 s after the video.
ff -f lavfi -i "$pal:duration=3" -itsoffset 0.3 -f lavfi -i "$(tone 440 2.7)" \
   -itsoffset 0.3 -f lavfi -i "$(tone 660 2.7)" -map 0 -map 1 -map 2 "${mpeg2[@]}" \
   -c:a ac3 -b:a 192k -metadata:s:a:0 language=eng -metadata:s:a:1 language=fra -f dvd pal_ac3.vob
# NTSC VOB with LPCM audio.
ff -f lavfi -i "$ntsc:duration=2" -f lavfi -i "$(tone 440 2)" "${mpeg2[@]}" -g 15 \
   -c:a pcm_dvd -f dvd ntsc_lpcm.vob
# A second VOB part: a longer VOB cut at a navigation pack after its first GOPs,
# so it starts with an open GOP whose leading B pictures lack their reference.
ff -f lavfi -i "$pal:duration=4" -f lavfi -i "$(tone 440 4)" "${mpeg2[@]}" -flags -cgop \
   -c:a ac3 -b:a 192k -f dvd long_open.vob
python3 - long_open.vob open_gop_part2.vob <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
navs = [i - 2048 * 0 for i in range(0, len(data), 2048) if data.find(b'\x00\x00\x01\xbf', i, i + 2048) >= 0]
start = navs[len(navs) // 2]
open(sys.argv[2], 'wb').write(data[start:])
PY
rm long_open.vob
# VCD MPEG-1 program stream.
ff -f lavfi -i "testsrc2=size=352x288:rate=25:duration=3" -f lavfi -i "$(tone 440 3)" -ac 2 -target pal-vcd vcd.mpg
# Transport stream with two programs, CBR at 12 Mbit/s, named services.
ff -f lavfi -i "$pal:duration=3" -f lavfi -i "$(tone 440 3)" \
   -f lavfi -i "testsrc=size=720x576:rate=25:duration=3" -f lavfi -i "$(tone 880 3)" \
   -map 0:v -map 1:a -map 2:v -map 3:a "${mpeg2[@]}" -c:a mp2 -b:a 192k \
   -program program_num=1:title=First:st=0:st=1 -program program_num=2:title=Second:st=2:st=3 \
   -muxrate 20M -mpegts_service_type digital_tv -f mpegts two_programs.ts
# Blu-ray style transport stream with 192-byte packets.
ff -f lavfi -i "$pal:duration=3" -f lavfi -i "$(tone 440 3)" "${mpeg2[@]}" -c:a ac3 \
   -mpegts_m2ts_mode 1 -f mpegts bluray.m2ts
# Matroska: AC-3, SRT and ASS subtitles, an attachment, chapters and titles.
cat > subs.srt <<'SRT'
1
00:00:00,500 --> 00:00:01,500
First line

2
00:00:02,000 --> 00:00:02,800
Second line
SRT
ff -i subs.srt subs.ass
cat > chapters.txt <<'META'
;FFMETADATA1
title=Container test
[CHAPTER]
TIMEBASE=1/1000
START=0
END=1500
title=Opening
[CHAPTER]
TIMEBASE=1/1000
START=1500
END=3000
title=Ending
META
printf 'attachment bytes\n' > notes.txt
ff -f lavfi -i "$pal:duration=3" -f lavfi -i "$(tone 440 3)" -i subs.srt -i subs.ass -i chapters.txt \
   -map 0:v -map 1:a -map 2:s -map 3:s -map_metadata 4 -map_chapters 4 "${mpeg2[@]}" -c:a ac3 -c:s copy \
   -metadata:s:a:0 language=ger -metadata:s:s:0 language=eng -metadata:s:s:1 language=fre \
   -metadata:s:s:1 title="Styled" -disposition:s:1 forced \
   -attach notes.txt -metadata:s:t mimetype=text/plain movie.mkv
rm -f subs.srt subs.ass chapters.txt notes.txt
# MP4 with B pictures: negative first DTS and an edit list.
ff -f lavfi -i "$pal:duration=3" -f lavfi -i "$(tone 440 3)" "${mpeg2[@]}" -c:a aac -b:a 128k camera.mp4
# QuickTime with PCM audio and a timecode track.
ff -f lavfi -i "$ntsc:duration=2" -f lavfi -i "$(tone 440 2)" "${mpeg2[@]}" -g 15 -c:a pcm_s16be \
   -timecode 01:00:00:00 xdcam.mov
# A recording with a 2 s signal gap: two recordings joined, the second's clock 2 s on.
ff -f lavfi -i "$pal:duration=2" -f lavfi -i "$(tone 440 2)" "${mpeg2[@]}" -c:a mp2 -f mpegts gap_a.ts
ff -f lavfi -i "$pal:duration=2" -f lavfi -i "$(tone 440 2)" "${mpeg2[@]}" -c:a mp2 -output_ts_offset 4 \
   -f mpegts gap_b.ts
cat gap_a.ts gap_b.ts > signal_gap.ts
rm gap_a.ts gap_b.ts
# A recording cut in the middle of a GOP, mid-packet at both ends.
ff -f lavfi -i "$pal:duration=4" -f lavfi -i "$(tone 440 4)" "${mpeg2[@]}" -c:a mp2 -f mpegts long.ts
python3 - long.ts cut_mid_gop.ts <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
start = (len(data) // 3) // 188 * 188 + 100
open(sys.argv[2], 'wb').write(data[start:len(data) - 3000])
PY
rm long.ts
# Refusals: H.264 in a transport stream, audio only, 4:2:2 MPEG-2 in QuickTime.
ff -f lavfi -i "$pal:duration=1" -c:v libx264 -preset ultrafast -f mpegts h264.ts
ff -f lavfi -i "$(tone 440 1)" -c:a mp2 -f mpeg audio_only.mpg
ff -f lavfi -i "$pal:duration=1" -c:v mpeg2video -pix_fmt yuv422p -b:v 20M chroma422.mov
