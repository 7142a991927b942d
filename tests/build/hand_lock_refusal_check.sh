#!/bin/sh
# The hand-taken-lock check must refuse a bare lock and say where it is:
# runs it on a small tree with one bare pair and one guarded lock, then with
# the bare site allowed, then with an allow-list entry that matches nothing.
set -u
PYTHON=$1
CHECK=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/fs"

cat > "$dir/fs/bad.cpp" <<'EOT'
// spin_lock(&in_a_comment) is not a call.
static void guarded(spinlock_t &l)
{
	SpinLockGuard guard(l);
}

static int by_hand(spinlock_t *l)
{
	const char *s = "spin_lock(in a string)";
	spin_lock(l);
	spin_unlock(l);
	return s != nullptr;
}
EOT

fail() {
	cat "$dir/out"
	echo "FAIL: $1"
	exit 1
}

: > "$dir/allow"
if "$PYTHON" "$CHECK" --allow "$dir/allow" "$dir" fs > "$dir/out" 2>&1; then
	fail "a bare spin_lock passed the check"
fi
grep -qx "fs/bad.cpp:10: by_hand: spin_lock taken by hand" "$dir/out" ||
	fail "the refusal does not name fs/bad.cpp:10 and its function"
[ "$(grep -c "taken by hand$" "$dir/out")" -eq 1 ] || fail "comments, strings or guards were counted"

echo "fs/bad.cpp by_hand hands the lock over in this test" > "$dir/allow"
"$PYTHON" "$CHECK" --allow "$dir/allow" "$dir" fs > "$dir/out" 2>&1 ||
	fail "an allowed site was refused"

echo "fs/bad.cpp guarded no longer takes anything by hand" >> "$dir/allow"
if "$PYTHON" "$CHECK" --allow "$dir/allow" "$dir" fs > "$dir/out" 2>&1; then
	fail "a stale allow-list entry passed"
fi
grep -q "allow-list entry fs/bad.cpp guarded matches no call" "$dir/out" ||
	fail "the stale entry is not named"
echo "ok: bare locks are refused with file:line, allowed ones pass, stale entries fail"
