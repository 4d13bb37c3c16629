#!/bin/sh
# Key latency between two machines while clipboard images cross the same link.
#
# Runs bench/key_latency.sh with, on host a, a new random 5 MiB PNG copied with xclip every
# few seconds (two images in turn, each held for CLIP_HOLD seconds): a reads each over INCR and
# sends it to b in chunks while the keys are measured. The key figures are key_latency.sh's.
#
#   bench/clipboard_key_latency.sh [build dir] [presses]   (root; default: build, 2000)
#
# CLIP_MIB (5) sets the image size, CLIP_HOLD (2) how long each image stays on the clipboard.
# Needs what key_latency.sh needs, plus xclip and python3.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
MIB=${CLIP_MIB:-5}
HOLD=${CLIP_HOLD:-2}
IMAGES=$(mktemp -d /tmp/vendaro-clipkey.XXXXXX)
trap 'rm -rf "$IMAGES"' EXIT INT TERM
python3 "$ROOT/bench/helpers/random_png.py" "$IMAGES/0.png" "$MIB"
python3 "$ROOT/bench/helpers/random_png.py" "$IMAGES/1.png" "$MIB"
echo "images: $(stat -c %s "$IMAGES/0.png") and $(stat -c %s "$IMAGES/1.png") bytes, a new one every $HOLD s"
sh "$ROOT/bench/key_latency.sh" --during a \
  "i=0; while :; do i=\$((1 - i)); timeout $HOLD xclip -quiet -selection clipboard -t image/png -i $IMAGES/\$i.png; done" \
  "$@"
