#!/usr/bin/env bash
# Renders the brand mark into the icons stored in the program (src/config/icons.cpp): the 32x32
# PNG of the notification-area icon and the same picture as raw RGBA for the window icon.
# Needs imagemagick. Run by hand when the mark changes; the output is committed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
convert -background none -density 288 "$root/scripts/icons/brand_mark.svg" -resize 32x32 -strip \
  -define png:color-type=6 -define png:bit-depth=8 "png32:$tmp/icon.png"
convert "$tmp/icon.png" -depth 8 "rgba:$tmp/icon.rgba"

array() {
  od -An -v -tu1 "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/ /, /g' | fold -s -w 98 | sed 's/ $//; s/^/    /'
}

{
  echo '#include "config/icons.h"'
  echo
  echo 'namespace vendaro::config {'
  echo
  echo 'namespace {'
  echo
  echo "const unsigned char kTrayIconPng[] = {"
  array "$tmp/icon.png"
  echo '};'
  echo
  echo "const unsigned char kWindowIconRgba[] = {"
  array "$tmp/icon.rgba"
  echo '};'
  echo
  echo '}  // namespace'
  echo
  echo 'std::span<const unsigned char> tray_icon_png() { return kTrayIconPng; }'
  echo
  echo 'std::span<const unsigned char> window_icon_rgba() { return kWindowIconRgba; }'
  echo
  echo '}  // namespace vendaro::config'
} > "$root/src/config/icons.cpp"
