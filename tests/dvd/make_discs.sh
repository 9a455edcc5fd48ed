#!/bin/bash
# Authors the test discs with ffmpeg, spumux and dvdauthor: PAL and NTSC, a
# video manager menu and a title set menu with two subpicture buttons, two
# titles (the first with three chapters and two AC-3 tracks, the second with
# one track and a subtitle stream). Writes OUT/{pal,ntsc}/VIDEO_TS.
set -euo pipefail
out=$1
for tool in ffmpeg dvdauthor spumux; do
    command -v $tool >/dev/null || { echo "$tool not installed: no test discs"; mkdir -p "$out"; exit 0; }
done
rm -rf "$out"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -v error -y "$@"; }

for std in pal ntsc; do
    mkdir -p $std/src
    (
    cd $std/src
    if [[ $std == pal ]]; then target=pal-dvd size=720x576 rate=25; else target=ntsc-dvd size=720x480 rate=30000/1001; fi
    ff -f lavfi -i testsrc2=size=$size:rate=$rate:duration=6 -f lavfi -i sine=f=440:d=6:r=48000 \
       -f lavfi -i sine=f=660:d=6:r=48000 -map 0 -map 1 -map 2 -target $target -b:v 6000k -c:a ac3 -b:a 192k t1.mpg
    ff -f lavfi -i mandelbrot=size=$size:rate=$rate -f lavfi -i sine=f=330:d=3:r=48000 -t 3 -target $target -b:v 5000k t2raw.mpg
    ff -f lavfi -i smptebars=size=$size:rate=$rate:duration=2 -f lavfi -i anullsrc=r=48000:cl=stereo -t 2 -target $target m.mpg
    # Buttons and a subtitle: two-colour images on a transparent ground.
    h=${size#*x}
    ff -f lavfi -i "color=c=black@0.0:s=$size,format=rgba,drawbox=x=100:y=100:w=200:h=60:c=white:t=fill,drawbox=x=400:y=100:w=200:h=60:c=white:t=fill" -frames:v 1 buttons.png
    ff -f lavfi -i "color=c=black@0.0:s=$size,format=rgba,drawbox=x=200:y=$((h-100)):w=300:h=40:c=white:t=fill" -frames:v 1 sub.png
    cat > menu.xml <<X
<subpictures><stream><spu start="00:00:00.00" end="00:00:02.00" highlight="buttons.png" force="yes" autooutline="infer" autoorder="rows"/></stream></subpictures>
X
    cat > sub.xml <<X
<subpictures><stream><spu start="00:00:00.50" end="00:00:02.50" image="sub.png"/></stream></subpictures>
X
    VIDEO_FORMAT=$std spumux -m dvd menu.xml < m.mpg > menu.mpg 2>spumux-menu.log
    VIDEO_FORMAT=$std spumux -m dvd sub.xml < t2raw.mpg > t2.mpg 2>spumux-sub.log
    cat > disc.xml <<X
<dvdauthor dest="../disc">
 <vmgm><menus><pgc entry="title"><vob file="menu.mpg"/>
  <button>jump title 1;</button><button>jump title 2;</button><post>jump title 1;</post></pgc></menus></vmgm>
 <titleset>
  <menus><pgc entry="root"><vob file="menu.mpg"/>
   <button>jump title 1;</button><button>jump title 2;</button><post>jump title 1;</post></pgc></menus>
  <titles>
   <audio lang="en"/><audio lang="fr"/><subpicture lang="en"/>
   <pgc><vob file="t1.mpg" chapters="0,0:02,0:04"/><post>exit;</post></pgc>
   <pgc><vob file="t2.mpg"/><post>exit;</post></pgc>
  </titles>
 </titleset>
</dvdauthor>
X
    VIDEO_FORMAT=$std dvdauthor -x disc.xml > dvdauthor.log 2>&1
    )
done
echo "discs in $out"
