#!/bin/sh
# Writes the build's identity: release, version (build tag), builder and
# compiler, as a header the version banner and the UTS names are made from.
set -e
out=$1
release=$2
cxx=$3
# The builder is a fixed name unless the caller gives one, not the account
# and machine that happened to build: two machines building the same tree
# give the same image.
builder="${VARNO_BUILD_USER:-varno}@${VARNO_BUILD_HOST:-varno}"
compiler=$("$cxx" --version | head -n 1)
# The date is the last commit's (or SOURCE_DATE_EPOCH's), never the
# clock's, so that building the same tree twice gives the same image.
top=$(cd "$(dirname "$0")/.." && pwd)
stamp=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || true)}
stamp=${stamp:-0}
version="#1 SMP $(LC_ALL=C date -u -d "@$stamp" '+%a %b %e %H:%M:%S UTC %Y')"
tmp="$out.tmp"
cat > "$tmp" <<EOT
// Generated at build time.
#pragma once
#define UTS_RELEASE "$release"
#define UTS_VERSION "$version"
#define VARNO_COMPILE_BY "$builder"
#define VARNO_COMPILER "$compiler"
EOT
# Left untouched when unchanged, so that nothing is rebuilt for it.
if cmp -s "$tmp" "$out"; then
	rm -f "$tmp"
else
	mv "$tmp" "$out"
fi
