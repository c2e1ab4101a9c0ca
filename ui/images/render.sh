#!/usr/bin/env bash
# Renders the committed PNG images of the pages and the application icons from the SVG
# sources beside this script. Run it after changing a source and commit the PNGs; the build
# itself only embeds the PNGs. Needs rsvg-convert (Debian package librsvg2-bin) and the
# DejaVu fonts (fonts-dejavu-core) for the wordmark.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ui="$(dirname "$here")"
rsvg-convert -w 96 -h 96 "$here/mirvel-symbol.svg" -o "$ui/mirvel-symbol.png"
rsvg-convert -w 182 -h 50 "$here/mirvel-wordmark.svg" -o "$ui/mirvel-wordmark.png"
rsvg-convert -w 128 -h 128 "$here/icon.svg" -o "$ui/icon.png"
# The application icon in the sizes a Linux desktop asks for (window list, tray, menus).
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$here/icon.svg" -o "$ui/icons/${size}x${size}.png"
done
