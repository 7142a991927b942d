#!/bin/sh
# Privilege is asked through capable() and the security hooks, never by
# reading a task's effective capability set directly: only the capability
# and credential code may name cap_effective. In-kernel tests build the
# credentials they run with and are exempt.
set -u
top=$1
allowed='
security/commoncap.cpp
kernel/cred.cpp
kernel/user_namespace.cpp
include/varno/cred.h
include/varno/binfmts.h
fs/open.cpp
fs/proc/array.cpp
security/keys/process_keys.cpp
kernel/auditsc.cpp
'
# kernel/user_namespace.cpp gives a new namespace's creator its full set;
# fs/open.cpp builds the credentials of access(); fs/proc/array.cpp
# reports the set in /proc/PID/status; binfmts.h's is exec's flag of the
# same name; security/keys/process_keys.cpp copies a parent's credentials
# when it gives the parent a session keyring; kernel/auditsc.cpp reports
# the sets of a capability change and of an exec in their audit records.
cd "$top" || exit 1
bad=0
for f in $(grep -rl --include='*.cpp' --include='*.h' 'cap_effective' arch block crypto drivers fs include \
		init kernel lib mm net security 2>/dev/null); do
	case "$f" in
	*_ktest.cpp | *_ktest.h | include/varno/ktest_*.h) continue ;;
	esac
	if ! printf '%s\n' "$allowed" | grep -qx "$f"; then
		echo "FAIL: $f reads cap_effective outside the capability and credential code"
		bad=1
	fi
done
[ $bad -eq 0 ] && echo "cap_effective is read only by the capability and credential code"
exit $bad
