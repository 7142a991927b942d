#!/bin/sh
# The rules-header check must refuse a function of a rules header that no
# kernel source calls: runs it on a small tree whose rules header has a
# routine the kernel calls (through a namespace alias), a helper only that
# routine calls, a routine only an in-kernel test calls, and one the kernel
# keeps a copy of under the same name; then on the tree mended.
set -u
PYTHON=$1
CHECK=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/fs" "$dir/include/varno"

cat > "$dir/fs/pipe_rules.h" <<'EOT'
#pragma once
namespace pipe_rules {
constexpr unsigned long helper(unsigned long n) { return n & 4095; }
constexpr unsigned long used(unsigned long n) { return helper(n) + 1; }
constexpr unsigned long tested_only(unsigned long n) { return n; }
constexpr unsigned long copied(unsigned long n) { return n < 4096 ? n : 4096; }
} // namespace pipe_rules
EOT
cat > "$dir/fs/pipe.cpp" <<'EOT'
#include "pipe_rules.h"
namespace rules = pipe_rules;
// copied(1) in a comment is no call, nor is "pipe_rules::copied(2)".
static unsigned long copied(unsigned long n) { return n > 4096 ? 4096 : n; }
unsigned long pipe_write(unsigned long n) { return rules::used(n) + copied(n); }
EOT
cat > "$dir/fs/pipe_ktest.cpp" <<'EOT'
#include "pipe_rules.h"
unsigned long tested(void) { return pipe_rules::tested_only(1); }
EOT

fail() {
	cat "$dir/out"
	echo "FAIL: $1"
	exit 1
}

if "$PYTHON" "$CHECK" "$dir" > "$dir/out" 2>&1; then
	fail "a rules function the kernel does not call passed the check"
fi
grep -qx "fs/pipe_rules.h:5: pipe_rules::tested_only: called by no kernel source" "$dir/out" ||
	fail "a function only an in-kernel test calls is not refused with file:line"
grep -qx "fs/pipe_rules.h:6: pipe_rules::copied: called by no kernel source" "$dir/out" ||
	fail "a function the kernel keeps its own copy of is not refused"
[ "$(grep -c "called by no kernel source$" "$dir/out")" -eq 2 ] ||
	fail "a called function, or a helper of one, was refused"

cat > "$dir/fs/pipe.cpp" <<'EOT'
#include "pipe_rules.h"
using namespace pipe_rules;
unsigned long pipe_write(unsigned long n) { return used(n) + tested_only(n) + copied(n); }
EOT
"$PYTHON" "$CHECK" --stamp "$dir/stamp" "$dir" > "$dir/out" 2>&1 ||
	fail "a tree whose rules functions the kernel calls was refused"
grep -q "fs/pipe.cpp" "$dir/stamp.d" || fail "the stamp's depfile does not name the sources read"
echo "ok: a rules function no kernel source calls is refused with file:line; called ones pass"
