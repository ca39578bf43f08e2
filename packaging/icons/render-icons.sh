#!/usr/bin/env bash
# Renders the program's icon from its drawings into the hicolor PNG sizes and the
# Windows icon file. Run by hand after changing a drawing; the results are committed.
# Needs gdk-pixbuf with its SVG loader (as GTK has) and ImageMagick for the .ico.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/render.c" <<'C'
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  GError* error = NULL;
  int size = atoi(argv[2]);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
  if (!pixbuf || !gdk_pixbuf_save(pixbuf, argv[3], "png", &error, NULL)) {
    g_printerr("%s\n", error->message);
    return 1;
  }
  return 0;
}
C
cc "$work/render.c" -o "$work/render" $(pkg-config --cflags --libs gdk-pixbuf-2.0)
name=com.kavrel.pluginsmanager
for size in 16 24 32 48 64 128 256; do
  # The small sizes use a bolder drawing that stays legible at a few pixels.
  drawing=$name.svg
  [ "$size" -le 24 ] && drawing=$name-small.svg
  mkdir -p "hicolor/${size}x${size}/apps"
  "$work/render" "$drawing" "$size" "hicolor/${size}x${size}/apps/$name.png"
done
mkdir -p ../windows
convert $(for s in 16 24 32 48 64 256; do echo "hicolor/${s}x${s}/apps/$name.png"; done) ../windows/kavrel-plugins-manager.ico
