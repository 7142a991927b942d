#!/bin/sh
# The hand-taken-lock check must refuse a bare lock and say where it is:
# runs it on a small tree with one bare pair and one guarded lock, then with
# the bare site allowed, then with an allow-list entry that matches nothing;
# then on a tree of its default folders with a lock taken in a one-line
# macro, a socket lock taken by hand in ipc/ and net/, and a lock taken
# through the entry point behind the lock calls.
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

rm -rf "$dir/fs"
mkdir -p "$dir/ipc" "$dir/net" "$dir/include"
cat > "$dir/include/take.h" <<'EOT'
#define TAKE_QUEUE_LOCK(q) spin_lock(&(q)->lock)
#define SOCK_GUARD(sk) SockLockGuard guard(sk)
EOT
cat > "$dir/ipc/msg.cpp" <<'EOT'
static void queue_by_hand(struct msg_queue *q)
{
	mutex_lock(&q->mutex);
	mutex_unlock(&q->mutex);
}

static void entry_by_hand(struct msg_queue *q)
{
	unsigned long flags = _raw_spin_lock_irqsave(&q->lock);
	_raw_spin_unlock_irqrestore(&q->lock, flags);
}
EOT
cat > "$dir/net/af.cpp" <<'EOT'
void lock_sock(struct sock *sk);
static int sock_by_hand(struct sock *sk)
{
	lock_sock(sk);
	release_sock(sk);
	return 0;
}
EOT
: > "$dir/allow"
if "$PYTHON" "$CHECK" --allow "$dir/allow" "$dir" > "$dir/out" 2>&1; then
	fail "a lock in a macro, in ipc/ or a socket lock passed the check"
fi
for site in "include/take.h:1: TAKE_QUEUE_LOCK: spin_lock" "ipc/msg.cpp:3: queue_by_hand: mutex_lock" \
	    "ipc/msg.cpp:9: entry_by_hand: _raw_spin_lock_irqsave" "net/af.cpp:4: sock_by_hand: lock_sock"; do
	grep -qx "$site taken by hand" "$dir/out" || fail "not refused: $site"
done
[ "$(grep -c "taken by hand$" "$dir/out")" -eq 4 ] || fail "a guard or a declaration was counted"

printf '%s\n' "include/take.h TAKE_QUEUE_LOCK test" "ipc/msg.cpp queue_by_hand test" "ipc/msg.cpp entry_by_hand test" \
	"net/af.cpp sock_by_hand test" > "$dir/allow"
"$PYTHON" "$CHECK" --allow "$dir/allow" --stamp "$dir/stamp" "$dir" > "$dir/out" 2>&1 ||
	fail "allowed sites were refused"
grep -q "ipc/msg.cpp" "$dir/stamp.d" && grep -q "/ipc *\\\\*$" "$dir/stamp.d" ||
	fail "the stamp's depfile does not name the files and folders read"
echo "ok: bare locks (also in macros, ipc/, entry points and socket locks) are refused with file:line, allowed ones pass, stale entries fail"
