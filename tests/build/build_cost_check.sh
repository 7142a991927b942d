#!/bin/sh
# The build cost script keeps each output's last run from a log that holds
# several (each run's times start again at 0) and counts an edge with two
# outputs once.
set -u
PYTHON=$1
SCRIPT=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '%s\n' '# ninja log v5' \
	'0	9000	1	CMakeFiles/kernel_objs.dir/a.cpp.o	aa' \
	'0	5000	1	tests/modules/m.ko	mm' \
	'0	5000	1	tests/modules/m.symvers	mm' \
	'0	2000	2	CMakeFiles/kernel_objs.dir/a.cpp.o	ab' \
	'2000	3500	2	CMakeFiles/kernel_objs.dir/b.cpp.o	bb' > "$dir/.ninja_log"
"$PYTHON" "$SCRIPT" "$dir" > "$dir/out" || { cat "$dir/out"; echo "FAIL: the script failed"; exit 1; }
fail() {
	cat "$dir/out"
	echo "FAIL: $1"
	exit 1
}
grep -Eq '^image objects +2 edges +3\.5 s' "$dir/out" || fail "the image's objects are not their last runs (2 + 1.5 s)"
grep -Eq '^modules +1 edges +5\.0 s' "$dir/out" || fail "an edge with two outputs is not counted once"
grep -Eq '^all +3 edges +8\.5 s' "$dir/out" || fail "the total is not 8.5 s over 3 edges"
echo "ok: last runs kept, an edge with two outputs counted once"
