#!/bin/sh
# The digest printed after a failed test run names each failed test with its
# reasons, and leaves out the tests that passed and the passing lines.
set -u
PYTHON=$1
DIGEST=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat > "$dir/LastTest.log" <<'EOT'
Start testing: Dec 16 13:16 UTC
----------------------------------------------------------
1/2 Testing: host.passing
1/2 Test: host.passing
Output:
----------------------------------------------------------
all fine
<end of output>
Test time =   0.16 sec
----------------------------------------------------------
Test Passed.
----------------------------------------------------------

2/2 Testing: boot.failing
2/2 Test: boot.failing
Output:
----------------------------------------------------------
[ 1.0] ktest: PASS suite.first_case
[ 1.1] ktest: suite.second_case: lib/x.cpp:3: expected 1 == 2
[ 1.1] ktest: FAIL suite.second_case
FAIL: 1 in-kernel tests failed
[ 1.3] ktest: 1 passed, 1 failed
<end of output>
Test time =   72 sec
----------------------------------------------------------
Test Failed.
EOT

"$PYTHON" "$DIGEST" "$dir/LastTest.log" > "$dir/out" 2>&1 || { cat "$dir/out"; echo "FAIL: the digest failed"; exit 1; }
for want in '---- boot.failing ----' 'ktest: FAIL suite.second_case' 'lib/x.cpp:3: expected 1 == 2' \
		'FAIL: 1 in-kernel tests failed'; do
	grep -qF -- "$want" "$dir/out" || { cat "$dir/out"; echo "FAIL: missing: $want"; exit 1; }
done
for unwanted in 'host.passing' 'ktest: PASS'; do
	if grep -qF -- "$unwanted" "$dir/out"; then
		cat "$dir/out"; echo "FAIL: not to be shown: $unwanted"; exit 1
	fi
done
echo ok
