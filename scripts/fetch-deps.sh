#!/bin/bash
# Fetch the Debian source packages of the libraries the kernel links
# (compiled by third_party/CMakeLists.txt with the kernel's own flags) and
# the tools their build and tests need (dpkg-source, xz).
# Idempotent: does nothing when every source tree is already unpacked.
# Needs root (or sudo) on a Debian 12 (bookworm) machine the first time it runs.
#
# Sources are taken from the release suite itself (not its updates), so
# every machine builds the same versions.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="$root/third_party/src"
packages=(zlib xz-utils lzo2 lz4 libgcrypt20 libgpg-error)

# A package counts as present when its unpacked tree (NAME-VERSION/) exists.
have_source() {
	local d
	for d in "$dest/$1"-[0-9]*/; do
		[ -d "$d" ] && return 0
	done
	return 1
}

missing=()
for p in "${packages[@]}"; do
	have_source "$p" || missing+=("$p")
done
tools=()
command -v xz >/dev/null 2>&1 || tools+=(xz-utils)
if [ ${#missing[@]} -gt 0 ] && ! command -v dpkg-source >/dev/null 2>&1; then
	tools+=(dpkg-dev)
fi
[ ${#missing[@]} -eq 0 ] && [ ${#tools[@]} -eq 0 ] && exit 0

# Installing and adding the source index need root (or sudo); downloading
# and unpacking the sources do not, so the trees belong to the caller.
. "$root/scripts/root_prefix.sh"
root_prefix "missing ${missing[*]} ${tools[*]}; fetching them needs root"

apt_updated=0
apt_update() {
	if [ $apt_updated -eq 0 ]; then
		"${SUDO[@]}" apt-get update -qq
		apt_updated=1
	fi
}

if [ ${#tools[@]} -gt 0 ]; then
	if ! "${SUDO[@]}" apt-get install -y -qq "${tools[@]}" >/dev/null 2>&1; then
		apt_update
		"${SUDO[@]}" apt-get install -y -qq "${tools[@]}" >/dev/null
	fi
fi
[ ${#missing[@]} -eq 0 ] && exit 0

suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
if [ -z "$suite" ]; then
	echo "fetch-deps: cannot tell the Debian suite from /etc/os-release" >&2
	exit 1
fi

can_fetch() {
	apt-get source --print-uris -qq "${missing[0]}/$suite" >/dev/null 2>&1
}

has_deb_src() {
	grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list \
		/etc/apt/sources.list.d/*.list ||
		grep -qsE '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources
}

# The Debian archive the machine already installs from, in either format.
archive_uri() {
	local uri
	uri="$(grep -hE '^[[:space:]]*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null |
		awk '{ for (i = 2; i <= NF; i++) print $i }' |
		grep -E '/debian/?$' | head -n1 || true)"
	if [ -z "$uri" ]; then
		uri="$(grep -hE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list \
			/etc/apt/sources.list.d/*.list 2>/dev/null |
			sed -E 's/\[[^]]*\]//' | awk '{ print $2 }' |
			grep -E '/debian/?$' | head -n1 || true)"
	fi
	echo "${uri:-http://deb.debian.org/debian}"
}

if ! can_fetch && has_deb_src; then
	# Maybe only the package lists are stale or were cleaned.
	apt_update
fi
if ! can_fetch; then
	# A deb-src entry of our own for the release suite, beside the system's
	# entries (which are left as they are).
	list=/etc/apt/sources.list.d/varno-deb-src.sources
	echo "setup: [2/3] adding the source index $list (every later apt-get update fetches it too)"
	{
		echo "Types: deb-src"
		echo "URIs: $(archive_uri)"
		echo "Suites: $suite"
		echo "Components: main"
		if [ -f /usr/share/keyrings/debian-archive-keyring.gpg ]; then
			echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
		fi
	} | "${SUDO[@]}" tee "$list" >/dev/null
	apt_updated=0
	apt_update
	if ! can_fetch; then
		echo "fetch-deps: no source index for $suite even with $list" >&2
		exit 1
	fi
fi

# Download where APT's unprivileged downloader may write, then move the
# unpacked trees into place, so an interrupted run leaves nothing half-done.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
chown _apt "$work" 2>/dev/null || true
mkdir -p "$dest"
n=0
for p in "${missing[@]}"; do
	n=$((n + 1))
	line="setup: [2/3] fetching source packages: $n/${#missing[@]} ($p)"
	if [ -t 1 ]; then
		printf '\r%-72s' "$line"
	else
		echo "$line"
	fi
	(cd "$work" && apt-get source -qq "$p/$suite" >/dev/null)
	for d in "$work/$p"-[0-9]*/; do
		[ -d "$d" ] && mv "$d" "$dest/"
	done
	rm -rf "${work:?}"/*
done
[ -t 1 ] && printf '\r%-72s\n' "setup: [2/3] fetching source packages: done"
exit 0
