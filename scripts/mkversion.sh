#!/bin/sh
# Writes the version banner source: release, builder, compiler and build tag.
set -e
out=$1
release=$2
cxx=$3
builder="$(id -un 2>/dev/null || echo build)@$(hostname 2>/dev/null || echo localhost)"
compiler=$("$cxx" --version | head -n 1)
tag="#1 SMP $(LC_ALL=C date -u)"
tmp="$out.tmp"
cat > "$tmp" <<EOT
// Generated at build time.
extern "C" {
extern const char varno_banner[];
const char varno_banner[] = "Varno version $release ($builder) ($compiler) $tag\n";
}
EOT
mv "$tmp" "$out"
