#!/usr/bin/env bash
# Renders the application images from assets/new-logo.svg: the emblem on a transparent square for
# assets/logo.png (256) and assets/icon.png (512), and the files of icons/ (PNG sizes, a Windows .ico with six
# sizes whose 256-pixel image is logo.png byte for byte, and a macOS .icns). The outputs are committed; run this
# again after changing the drawing.
# Needs librsvg2-bin (rsvg-convert), imagemagick (convert), icnsutils (png2icns) and python3.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
assets="$root/assets"
icons="$root/icons"
for tool in rsvg-convert convert png2icns python3; do
  command -v "$tool" >/dev/null || { echo "render-artwork.sh: $tool is missing" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The emblem alone: the logo's drawing seen through a square window around its left part, which leaves the
# wordmark outside.
sed -e 's|width="151" height="23" viewBox="0 0 151 23"|width="28" height="28" viewBox="-1.734 -2.552 28 28"|' \
  "$assets/new-logo.svg" >"$work/emblem.svg"
grep -q 'viewBox="-1.734 -2.552 28 28"' "$work/emblem.svg" || { echo "render-artwork.sh: unexpected SVG root" >&2; exit 1; }

for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert --width "$size" --height "$size" --format png "$work/emblem.svg" --output "$work/$size.png"
done

mkdir -p "$icons"
cp "$work/256.png" "$assets/logo.png"
cp "$work/512.png" "$assets/icon.png"
cp "$work/32.png" "$icons/32x32.png"
cp "$work/128.png" "$icons/128x128.png"
cp "$work/256.png" "$icons/128x128@2x.png"

# 32-bit BGRA rows for the small .ico images.
for size in 16 24 32 48 64; do
  convert "$work/$size.png" -depth 8 "RGBA:$work/$size.rgba"
done

python3 - "$work" "$icons/icon.ico" <<'PY'
import struct, sys
work, out = sys.argv[1], sys.argv[2]

def bmp_entry(size):
    rgba = open(f"{work}/{size}.rgba", "rb").read()
    assert len(rgba) == size * size * 4
    rows = [rgba[y * size * 4:(y + 1) * size * 4] for y in range(size)]
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        for x in range(size):
            r, g, b, a = row[x * 4:x * 4 + 4]
            pixels += bytes((b, g, r, a))
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x in range(size):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)

images = [(s, bmp_entry(s)) for s in (16, 24, 32, 48, 64)]
images.append((256, open(f"{work}/256.png", "rb").read()))  # stored as PNG, the same bytes as logo.png
offset = 6 + 16 * len(images)
directory = struct.pack("<HHH", 0, 1, len(images))
body = b""
for size, data in images:
    dim = 0 if size >= 256 else size
    directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
    body += data
open(out, "wb").write(directory + body)
PY

png2icns "$icons/icon.icns" "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" "$work/256.png" \
  "$work/512.png" >/dev/null
echo "render-artwork.sh: wrote assets/logo.png, assets/icon.png and icons/"
