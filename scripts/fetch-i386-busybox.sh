#!/bin/bash
# Fetches Debian's busybox-static for i386, the 32-bit programs' shell of
# the test archive, into third_party/src/busybox-static-i386-VERSION/, and
# Debian's libc6 for i386 (the 32-bit dynamic loader and C library the
# dynamic 32-bit test program runs with) into
# third_party/src/libc6-i386-VERSION/.
# Nothing of i386 is installed: the packages are downloaded (the
# architecture added to dpkg's list so that apt knows its index) and
# unpacked with dpkg-deb; the static busybox needs no libraries.
# Idempotent: does nothing when both are already unpacked.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="$root/third_party/src"

have_busybox=
for d in "$dest"/busybox-static-i386-*/bin/busybox; do
	[ -x "$d" ] && have_busybox=1
done
have_libc=
for d in "$dest"/libc6-i386-*/lib/ld-linux.so.2; do
	[ -e "$d" ] && have_libc=1
done
[ -n "$have_busybox" ] && [ -n "$have_libc" ] && exit 0

. "$root/scripts/root_prefix.sh"
root_prefix "the i386 busybox is missing; fetching it needs root"

echo "setup: the i386 busybox and C library ..."
if ! dpkg --print-foreign-architectures | grep -qx i386; then
	"${SUDO[@]}" dpkg --add-architecture i386
fi
"${SUDO[@]}" apt-get update -qq

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"	# apt's download user writes there
# fetch PACKAGE: PACKAGE's i386 .deb downloaded into $work; prints its path.
fetch() {
	if ! (cd "$work" && apt-get download -qq "$1:i386" >"$work/log" 2>&1); then
		cat "$work/log" >&2
		exit 1
	fi
	ls "$work"/"$1"_*_i386.deb
}
deb_version() {
	local version
	version="$(dpkg-deb -f "$1" Version)"
	echo "${version#*:}"	# without the epoch
}

if [ -z "$have_busybox" ]; then
	deb="$(fetch busybox-static)"
	out="$dest/busybox-static-i386-$(deb_version "$deb")"
	mkdir -p "$work/x" "$out/bin"
	dpkg-deb -x "$deb" "$work/x"
	install -m 0755 "$work/x/bin/busybox" "$out/bin/busybox"
fi

# The loader where 32-bit programs name it (/lib/ld-linux.so.2) and the
# libraries in the directory it searches first (/lib/i386-linux-gnu),
# both taken through the package's links.
if [ -z "$have_libc" ]; then
	deb="$(fetch libc6)"
	out="$dest/libc6-i386-$(deb_version "$deb")"
	mkdir -p "$work/libc" "$out/lib/i386-linux-gnu"
	dpkg-deb -x "$deb" "$work/libc"
	for d in "$work"/libc/lib/i386-linux-gnu "$work"/libc/usr/lib/i386-linux-gnu; do
		[ -d "$d" ] || continue
		for f in "$d"/ld-linux.so.2 "$d"/libc.so.6 "$d"/libm.so.6; do
			[ -e "$f" ] && install -m 0755 "$(readlink -f "$f")" "$out/lib/i386-linux-gnu/$(basename "$f")"
		done
	done
	install -m 0755 "$out/lib/i386-linux-gnu/ld-linux.so.2" "$out/lib/ld-linux.so.2"
fi
