#!/bin/sh
# Installs what building and testing need on a fresh Debian machine, then
# fetches the dependency sources. Safe to run again: it only installs what
# is missing.
set -e

PACKAGES="cmake ninja-build g++ g++-multilib binutils make python3 libgtest-dev googletest \
qemu-system-x86 qemu-system-data seabios cpio xz-utils gzip bzip2 lzop lz4 busybox-static musl-tools dpkg-dev"

missing=""
for p in $PACKAGES; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
	if [ "$(id -u)" -ne 0 ]; then
		SUDO="sudo env DEBIAN_FRONTEND=noninteractive"
	else
		SUDO=
	fi
	echo "setup: installing$missing"
	$SUDO apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

if [ -x "$(dirname "$0")/fetch-deps.sh" ]; then
	"$(dirname "$0")/fetch-deps.sh"
fi
