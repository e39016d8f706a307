#!/bin/sh
# Run inside a fresh Debian root (packaging.fresh_root): installs the packages
# with apt-get, uses every piece as a user would, then purges them.
#   fresh_root_checks.sh PACKAGE...
# The .deb files, a sample and the two C89 hosts are in this script's folder.
set -eu
cd "$(dirname "$0")"
export DEBIAN_FRONTEND=noninteractive
step() { echo "== $*"; }

step "apt-get install of the packages, their Depends only"
apt-get install -y --no-install-recommends ./*.deb

step "wpgtool decode of a sample"
wpgtool info rings-1bit.wpg | grep "160 x 120 pixels, 1 bit per pixel"
wpgtool decode -o rings.png rings-1bit.wpg
python3 -c 'from PIL import Image; im = Image.open("rings.png"); im.load(); assert im.size == (160, 120), im.size'

step "gdk-pixbuf-thumbnailer of a sample, with the loader cache the trigger wrote"
grep libpixbufloader-wpg.so /usr/lib/*/gdk-pixbuf-2.0/2.10.0/loaders.cache
gdk-pixbuf-thumbnailer -s 64 rings-1bit.wpg thumb.png
python3 -c 'from PIL import Image; im = Image.open("thumb.png"); im.load(); assert im.size == (64, 48), im.size'

step "gio info names the MIME type"
gio info rings-1bit.wpg | grep "standard::content-type: application/x-wpg"

step "Python reads a sample through wpgflt and through Pillow"
python3 - <<'PY'
import wpgflt
import wpgflt.pillow  # noqa: F401 (registers the plugin)
from PIL import Image

image = wpgflt.read("rings-1bit.wpg")
assert (image.width, image.height, image.depth) == (160, 120, 1), image
with Image.open("rings-1bit.wpg") as im:
    im.load()
    assert im.size == (160, 120), im.size
from importlib import metadata
assert metadata.version("wpgflt") == wpgflt.__version__, metadata.version("wpgflt")
print("wpgflt", wpgflt.__version__, "from", wpgflt.__file__)
PY

for client in ./qt*_read_client; do
    [ -e "$client" ] || continue
    step "$client reads a sample through the installed Qt plugin"
    test "$(QT_QPA_PLATFORM=offscreen "$client" rings-1bit.wpg)" = "160 120 1"
done
if [ -e ./qt5_read_client ]; then
    test -f /usr/share/kservices5/wpgthumbnail.desktop
fi

step "C89 hosts built with the development package's pkg-config lines"
cc -std=c89 -pedantic -Wall -Wextra -Werror -o hostkit_consumer hostkit_consumer.c \
    $(pkg-config --cflags --libs wpghost)
test "$(./hostkit_consumer rings-1bit.wpg)" = "160 120 1 1"
cc -std=c89 -pedantic -Wall -Wextra -Werror -o consumer consumer.c $(pkg-config --cflags --libs wpgflt)
test "$(./consumer rings-1bit.wpg)" = "160 120 1 120"

step "apt-get purge of every package"
apt-get purge -y "$@"
echo "== all checks passed"
