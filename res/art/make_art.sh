#!/bin/sh
# Regenerates the program's bitmaps and icon (ImageMagick). The outputs are
# checked in; run this only after changing a drawing.
set -e
cd "$(dirname "$0")"
bmp() { convert "$@" -type truecolor "BMP3:$OUT"; }
OUT=pass.bmp bmp -size 32x32 xc:'#c0c0c0' -fill '#20a020' -draw 'circle 16,16 16,2' -stroke white -strokewidth 4 -fill none -draw 'polyline 8,17 14,23 24,10'
OUT=fail.bmp bmp -size 32x32 xc:'#c0c0c0' -fill '#d02020' -draw 'circle 16,16 16,2' -stroke white -strokewidth 4 -draw 'line 10,10 22,22' -draw 'line 22,10 10,22'
OUT=run_pass.bmp bmp -size 64x64 xc:'#c0c0c0' -fill '#20a020' -draw 'roundrectangle 2,2 61,61 8,8' -fill white -pointsize 22 -gravity center -annotate 0 'PASS'
OUT=run_fail.bmp bmp -size 64x64 xc:'#c0c0c0' -fill '#d02020' -draw 'roundrectangle 2,2 61,61 8,8' -fill white -pointsize 22 -gravity center -annotate 0 'FAIL'
OUT=run_stopped.bmp bmp -size 64x64 xc:'#c0c0c0' -fill '#d0a000' -draw 'roundrectangle 2,2 61,61 8,8' -fill black -pointsize 20 -gravity center -annotate 0 'STOP'
OUT=run_stopped_fail.bmp bmp -size 64x64 xc:'#c0c0c0' -fill '#a03000' -draw 'roundrectangle 2,2 61,61 8,8' -fill white -pointsize 20 -gravity center -annotate 0 'STOP'
OUT=retest.bmp bmp -size 32x32 xc:'#c0c0c0' -fill '#2060d0' -draw 'circle 16,16 16,2' -fill white -pointsize 20 -gravity center -annotate 0 'R'
OUT=socket_full.bmp bmp -size 16x16 xc:'#c0c0c0' -fill '#20c020' -stroke black -draw 'circle 8,8 8,2'
OUT=socket_empty.bmp bmp -size 16x16 xc:'#c0c0c0' -fill '#c0c0c0' -stroke black -draw 'circle 8,8 8,2'
OUT=idle_drive.bmp bmp -size 32x32 xc:'#c0c0c0' -fill '#808080' -draw 'rectangle 8,4 24,28' -fill '#f0f0f0' -draw 'rectangle 11,24 21,31'
OUT=idle_drive_failed.bmp bmp -size 32x32 xc:'#c0c0c0' -fill '#d02020' -draw 'rectangle 8,4 24,28' -fill '#f0f0f0' -draw 'rectangle 11,24 21,31'
OUT=status.bmp bmp -size 64x64 xc:'#c0c0c0' -fill '#303030' -draw 'roundrectangle 4,4 59,59 6,6' -fill '#96c832' -pointsize 18 -gravity center -annotate 0 'QEL'
OUT=empty.bmp bmp -size 32x32 xc:'#c0c0c0'
# Icon: a flash drive with a tick, 32x32 and 16x16.
convert -size 32x32 xc:none -fill '#2050a0' -draw 'roundrectangle 6,10 25,31 3,3' -fill '#d0d0d0' -draw 'rectangle 10,2 21,10' \
  -fill '#96c832' -stroke '#96c832' -strokewidth 3 -draw 'line 10,21 14,25' -draw 'line 14,25 22,15' icon32.png
convert icon32.png -resize 16x16 icon16.png
convert icon32.png icon16.png qel.ico
rm -f icon32.png icon16.png
