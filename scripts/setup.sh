#!/bin/sh
# Installs what building and testing need on a fresh Debian machine, then
# fetches the dependency sources. Safe to run again: it only installs what
# is missing, and says nothing when nothing is. Each step that does
# something prints one line, with its progress on a terminal.
set -e

PACKAGES="cmake ninja-build g++ g++-multilib gcc-multilib libc6-dev-i386 libc6-dev-x32 binutils make python3 libgtest-dev googletest \
qemu-system-x86 qemu-system-data seabios ovmf cpio xz-utils gzip bzip2 lzop lz4 busybox-static musl-tools dpkg-dev openssl strace"

missing=""
for p in $PACKAGES; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
	if [ "$(id -u)" -eq 0 ]; then
		SUDO=
	elif command -v sudo >/dev/null 2>&1; then
		SUDO="sudo env DEBIAN_FRONTEND=noninteractive"
	else
		echo "setup: these packages are missing:$missing" >&2
		echo "setup: installing them needs root, and there is no sudo; run this as root, then make again:" >&2
		echo "    sh $(dirname "$0")/setup.sh" >&2
		exit 1
	fi
	export DEBIAN_FRONTEND=noninteractive
	log="$(mktemp)"
	status="$(mktemp)"
	trap 'rm -f "$log" "$status"' EXIT
	# One line that apt's progress (status lines on descriptor 3) rewrites
	# on a terminal; elsewhere the line is printed once.
	progress() {
		if [ -t 1 ]; then
			while IFS=: read -r kind _ percent _; do
				case "$kind" in
				dlstatus) printf '\r%s: downloading %3.0f%%' "$1" "$percent" ;;
				pmstatus) printf '\r%s: installing  %3.0f%%' "$1" "$percent" ;;
				esac
			done
			printf '\r%s: done          \n' "$1"
		else
			cat >/dev/null
		fi
	}
	# Runs apt-get with its output kept apart, shown only if it fails.
	apt_step() {
		label="$1"
		shift
		[ -t 1 ] || echo "$label ..."
		{ $SUDO apt-get -o APT::Status-Fd=3 "$@" 3>&1 >"$log" 2>&1 || echo $? >"$status"; } |
			progress "$label"
		if [ -s "$status" ]; then
			cat "$log" >&2
			echo "setup: apt-get $* failed" >&2
			exit 1
		fi
	}
	count=$(echo $missing | wc -w)
	apt_step "setup: [1/3] package lists" update -q
	# The line stays within 80 columns: "...: downloading 100%" included.
	apt_step "setup: [1/3] $count packages and what they need" \
		install -y -q --no-install-recommends $missing
fi

if [ -x "$(dirname "$0")/fetch-deps.sh" ]; then
	"$(dirname "$0")/fetch-deps.sh"
fi
if [ -x "$(dirname "$0")/fetch-i386-busybox.sh" ]; then
	"$(dirname "$0")/fetch-i386-busybox.sh"
fi
