#!/bin/bash
# Fetches Debian's busybox-static for i386, the 32-bit programs' shell of
# the test archive, into third_party/src/busybox-static-i386-VERSION/.
# Nothing of i386 is installed: the package is downloaded (its
# architecture added to dpkg's list so that apt knows its index) and
# unpacked with dpkg-deb; the static program needs no libraries.
# Idempotent: does nothing when the program is already unpacked.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="$root/third_party/src"

for d in "$dest"/busybox-static-i386-*/bin/busybox; do
	[ -x "$d" ] && exit 0
done

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
	if ! command -v sudo >/dev/null 2>&1; then
		echo "setup: the i386 busybox is missing; fetching it needs root, and there is no sudo;" >&2
		echo "setup: run this as root, then make again:" >&2
		echo "    sh $root/scripts/setup.sh" >&2
		exit 1
	fi
	SUDO=(sudo env DEBIAN_FRONTEND=noninteractive)
fi
export DEBIAN_FRONTEND=noninteractive

echo "setup: the i386 busybox ..."
if ! dpkg --print-foreign-architectures | grep -qx i386; then
	"${SUDO[@]}" dpkg --add-architecture i386
fi
"${SUDO[@]}" apt-get update -qq

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"	# apt's download user writes there
if ! (cd "$work" && apt-get download -qq busybox-static:i386 >"$work/log" 2>&1); then
	cat "$work/log" >&2
	exit 1
fi
deb="$(ls "$work"/busybox-static_*_i386.deb)"
version="$(dpkg-deb -f "$deb" Version)"
version="${version#*:}"	# without the epoch
out="$dest/busybox-static-i386-$version"
mkdir -p "$work/x" "$out/bin"
dpkg-deb -x "$deb" "$work/x"
install -m 0755 "$work/x/bin/busybox" "$out/bin/busybox"
