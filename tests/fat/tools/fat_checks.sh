#!/usr/bin/env bash
# Checks images from qel_mkimage with tools written by others: sfdisk (the
# MBR), fsck.fat (the volume), minfo (the boot record) and an mcopy -s round
# trip compared with diff -r against the source folder.
#
#   fat_checks.sh QEL_MKIMAGE [WORKDIR]
set -euo pipefail
MK=$1
WORK=${2:-$(mktemp -d)}
mkdir -p "$WORK"
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0
FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }

# ---- source folders ----
SRC=$WORK/src
rm -rf "$SRC" && mkdir -p "$SRC/Nested Folder/deeper/deepest" "$SRC/EMPTYDIR" "$SRC/sub"
echo "short" > "$SRC/README.TXT"
echo "lower case short name" > "$SRC/lower.txt"
echo "thirteen" > "$SRC/abcdefghi.txt"         # 13 characters: two slots, no terminator
echo "fourteen" > "$SRC/abcdefghij.txt"        # 14 characters: three slots
echo "long" > "$SRC/A long file name with spaces.document"
echo "alias clash 1" > "$SRC/Long File Name One.txt"
echo "alias clash 2" > "$SRC/Long File Name Two.txt"
head -c 70000 /dev/urandom > "$SRC/Nested Folder/binary.bin"
: > "$SRC/Nested Folder/empty file"
echo "deep" > "$SRC/Nested Folder/deeper/deepest/leaf.c"
for i in $(seq 1 40); do echo "file $i" > "$SRC/sub/member number $i.dat"; done
head -c 5000 /dev/urandom > "$SRC/sub/x"

FULL=$WORK/fullroot
rm -rf "$FULL" && mkdir -p "$FULL"
for i in $(seq -w 1 255); do echo "$i" > "$FULL/F$i.TXT"; done     # 255 x 2 slots + label = 511
OVER=$WORK/overroot
rm -rf "$OVER" && cp -r "$FULL" "$OVER" && echo x > "$OVER/G001.TXT"

# check IMG MBR(0/1) FOLDER(optional)
check() {
  local img=$1 mbr=$2 folder=${3:-} name=$4 sectors_total=$(($5 * 512))
  local vol=$WORK/vol.img
  if [ "$mbr" = 1 ]; then
    local j
    j=$(sfdisk -J "$img") || { fail "$name: sfdisk"; return; }
    read -r start size type < <(python3 -c '
import json,sys
t=json.loads(sys.argv[1])["partitiontable"]; p=t["partitions"]
assert len(p)==1, "partitions"
print(p[0]["start"], p[0]["size"], p[0]["type"])' "$j") || { fail "$name: partition count"; return; }
    [ "$start" = 63 ] || fail "$name: start $start"
    [ $(( (start + size) % 2016 )) = 0 ] || fail "$name: end $((start + size)) not on a cylinder"
    case "$type" in 1|6|b) ;; *) fail "$name: type $type";; esac
    # The image file holds the written extent only; the rest is a hole.
    rm -f "$vol"
    dd if="$img" of="$vol" bs=1M iflag=skip_bytes skip=$((start * 512)) status=none
    truncate -s $((size * 512)) "$vol"
  else
    vol=$img
    truncate -s "$sectors_total" "$vol"
  fi
  local out
  if ! out=$(fsck.fat -n "$vol" 2>&1); then fail "$name: fsck.fat: $out"; return; fi
  if echo "$out" | grep -v -e '^fsck.fat' -e 'files,' -e 'Free cluster summary uninitialized' | grep -q .; then
    fail "$name: fsck.fat remarks: $out"
  fi
  minfo -i "$vol" :: >/dev/null 2>&1 || fail "$name: minfo"
  if [ -n "$folder" ]; then
    local back=$WORK/back
    rm -rf "$back" && mkdir -p "$back"
    if ! mcopy -s -n -m -i "$vol" '::*' "$back/" 2>"$WORK/mcopy.err"; then fail "$name: mcopy $(cat "$WORK/mcopy.err")"; fi
    diff -r "$folder" "$back" >/dev/null || fail "$name: round trip differs: $(diff -rq "$folder" "$back" | head -3)"
  fi
}

# With 2057, 110880 (behind its MBR) and 4096512 sectors the FAT keeps its
# formula's size, one sector less than N + 2 entries would take; with 532760
# the formula's FAT falls short and is widened.
SIZES="12:2016 12:2057 12:4031 12:32767 16:32768 16:65598 16:110880 16:532760 16:745920 16:2000000 16:4096512
       16:4194303 32:4194304 32:16006128"
for entry in $SIZES; do
  fat=${entry%%:*}; sectors=${entry##*:}
  for mbr in 0 1; do
    flags=(--sectors "$sectors" --fat "$fat" --label QELTEST --time 20240229123456 --seed 7)
    [ "$mbr" = 1 ] && flags+=(--mbr --active)
    for withFolder in 0 1; do
      name="FAT$fat/$sectors/mbr$mbr/folder$withFolder"
      args=("${flags[@]}")
      [ "$withFolder" = 1 ] && args+=(--folder "$SRC")
      if ! "$MK" "${args[@]}" --out "$WORK/img" >/dev/null; then fail "$name: qel_mkimage"; continue; fi
      check "$WORK/img" "$mbr" "$([ "$withFolder" = 1 ] && echo "$SRC")" "$name" "$sectors"
    done
  done
  if [ "$fat" = 32 ]; then
    name="FAT32/$sectors/aligned"
    if "$MK" --sectors "$sectors" --fat 32 --label QELTEST --align --mbr --folder "$SRC" --out "$WORK/img" >/dev/null; then
      check "$WORK/img" 1 "$SRC" "$name" "$sectors"
    else
      fail "$name: qel_mkimage"
    fi
  fi
done

# Reserved-sector alignment on FAT16: at 524566 sectors the formula's FAT
# covers the clusters once the alignment is done; at 532760 and 536856 it
# falls short and is widened, taking reserved sectors the alignment added or,
# where there are too few, adding more.
for sectors in 524566 532760 536856; do
  name="FAT16/$sectors/aligned"
  if "$MK" --sectors "$sectors" --fat 16 --label QELTEST --align --folder "$SRC" --out "$WORK/img" >/dev/null; then
    check "$WORK/img" 0 "$SRC" "$name" "$sectors"
  else
    fail "$name: qel_mkimage"
  fi
done

# A full FAT12/16 root takes every slot; one entry more fails the import.
for fat in 12 16; do
  sectors=$([ $fat = 12 ] && echo 4031 || echo 65598)
  "$MK" --sectors "$sectors" --fat "$fat" --label QELTEST --folder "$FULL" --out "$WORK/img" >/dev/null \
    || fail "FAT$fat full root: import"
  check "$WORK/img" 0 "$FULL" "FAT$fat/full root" "$sectors"
  rc=0; "$MK" --sectors "$sectors" --fat "$fat" --label QELTEST --folder "$OVER" --full-size --out "$WORK/img" >/dev/null 2>&1 || rc=$?
  [ "$rc" = 3 ] || fail "FAT$fat over-full root: exit $rc, want 3"
  fsck.fat -n "$WORK/img" >/dev/null 2>&1 || fail "FAT$fat over-full root: image damaged"
done

# The empty label is stored as 11 blanks (which fsck.fat reports, so no fsck here).
"$MK" --sectors 65598 --fat 16 --out "$WORK/img" >/dev/null
[ "$(dd if="$WORK/img" bs=1 skip=43 count=11 status=none)" = "           " ] || fail "empty label not 11 blanks"

# Below one cylinder an image with an MBR is refused.
rc=0; "$MK" --sectors 2015 --fat 12 --mbr --out "$WORK/img" >/dev/null 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "2015 sectors with MBR: exit $rc, want 2"

if [ "$FAILS" -ne 0 ]; then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all FAT checks passed"
