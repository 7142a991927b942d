// The capability rules that are arithmetic on plain values: decoding a
// file's "security.capability", the set fix-ups of a user ID change, the
// allowed capset changes and the securebits changes
// (security/commoncap_rules.cpp). The hooks of security/commoncap.cpp
// gather the values from the credentials and call these.
#pragma once

#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/types.h>
#include <varno/uidgid.h>

// Securebits: 0 no implicit root capabilities, 2 no set-uid fix-up, 4 keep
// capabilities across a set-uid away from root; each odd bit locks the bit
// below it.
constexpr unsigned int SECURE_NOROOT = 0;
constexpr unsigned int SECURE_NO_SETUID_FIXUP = 2;
constexpr unsigned int SECURE_KEEP_CAPS = 4;
constexpr unsigned int SECURE_KEEP_CAPS_LOCKED = 5;
// The lock bits, and every defined bit.
constexpr unsigned int SECURE_ALL_LOCKS = 0x2a;
constexpr unsigned int SECUREBITS_DEFINED = 0x3f;
static constexpr inline unsigned int issecure_mask(unsigned int bit) { return 1u << bit; }

// The kinds of set*uid change security_task_fix_setuid is told about.
constexpr int LSM_SETID_ID = 1;
constexpr int LSM_SETID_RE = 2;
constexpr int LSM_SETID_RES = 4;
constexpr int LSM_SETID_FS = 8;

// Why a set-id change is unsafe (varno_binprm::unsafe).
inline constexpr int LSM_UNSAFE_SHARE = 1;
inline constexpr int LSM_UNSAFE_PTRACE = 2;
inline constexpr int LSM_UNSAFE_PTRACE_CAP = 4;
inline constexpr int LSM_UNSAFE_NO_NEW_PRIVS = 8;

// The user IDs a set*uid change compares, before or after.
struct cap_uid_set {
	kuid_t uid;
	kuid_t euid;
	kuid_t suid;
	kuid_t fsuid;
};

// A task's four capability sets.
struct cap_task_sets {
	kernel_cap_t effective;
	kernel_cap_t inheritable;
	kernel_cap_t permitted;
	kernel_cap_t bset;
};

// The credentials an exec computes.
struct cap_exec_creds {
	kuid_t uid;
	kuid_t euid;
	kgid_t gid;
	kgid_t egid;
	kernel_cap_t permitted;
};

// The capability walk, from the target namespace towards the root: the
// credentials (living in cred_ns, with euid and the effective set) hold cap
// when they live in the namespace reached and have it effective, or own a
// namespace on the way whose parent they live in. Ns is any record with
// `parent` and `owner`; init_ns is the root. 0 or -EPERM.
template <typename Ns>
constexpr int cap_capable_walk(const Ns *cred_ns, kuid_t euid, const kernel_cap_t &effective, const Ns *targ_ns,
			       const Ns *init_ns, int cap)
{
	for (;;) {
		if (targ_ns == cred_ns)
			return cap_raised(effective, cap) ? 0 : -EPERM;
		// The credentials live in no ancestor of the initial namespace.
		if (targ_ns == init_ns)
			return -EPERM;
		// The owner of a child namespace holds every capability in it.
		if (targ_ns->parent == cred_ns && uid_eq(targ_ns->owner, euid))
			return 0;
		targ_ns = targ_ns->parent;
	}
}

extern "C" {
// The permitted and effective sets after a user ID change of kind flags
// (LSM_SETID_*) from old_ids to new_ids; securebits are the changing
// task's, root_uid is uid 0 of the old credentials' namespace. -EINVAL for
// an unknown kind, else 0.
int cap_setuid_fixup(int flags, unsigned int securebits, kuid_t root_uid, const struct cap_uid_set *old_ids,
		     const struct cap_uid_set *new_ids, kernel_cap_t *permitted, kernel_cap_t *effective);

// Whether capset may move a task from old to the requested sets: 0 or
// -EPERM. may_setpcap: the caller holds CAP_SETPCAP in its own namespace.
int cap_capset_allowed(bool may_setpcap, const struct cap_task_sets *old, const kernel_cap_t *effective,
		       const kernel_cap_t *inheritable, const kernel_cap_t *permitted);

// PR_SET_KEEPCAPS: the securebits that follow value, or -EINVAL / -EPERM.
int cap_keepcaps_change(unsigned int securebits, unsigned long value, unsigned int *result);

// PR_SET_SECUREBITS: 0 when securebits may become value, else -EPERM.
int cap_securebits_change(unsigned int securebits, unsigned long value, bool may_setpcap);

// PR_CAPBSET_READ: 1 or 0 for a capability number, -EINVAL beyond the last.
int cap_bset_read(const kernel_cap_t *bset, unsigned long cap);

// Exec, a file's capabilities: the new permitted set from the file's
// forced and allowed sets through the bounding and inheritable sets, the
// file's effective flag and whether it has capabilities at all. -EPERM
// (permitted cleared) when the file is marked effective and a forced
// capability falls outside the bounding set.
int cap_exec_file_caps(const struct cpu_vfs_cap_data *vcaps, const kernel_cap_t *bset,
		       const kernel_cap_t *inheritable, kernel_cap_t *permitted, bool *effective,
		       bool *has_cap);

// Exec, the root rules (skipped under the no-root securebit): a set-user-ID
// or real root gets the old bounding and inheritable sets, an effective
// root the effective flag. Returns true, changing nothing, for a
// set-user-ID-root program that has file capabilities run by non-root.
bool cap_exec_root_rules(unsigned int securebits, kuid_t root_uid, const struct cap_exec_creds *new_creds,
			 bool has_cap, const kernel_cap_t *old_bset, const kernel_cap_t *old_inheritable,
			 kernel_cap_t *permitted, bool *effective);

// Whether the new credentials gain anything over the old task's: another
// euid or egid than its real ones, or permitted capabilities it lacks.
bool cap_exec_gains(const struct cap_exec_creds *new_creds, kuid_t old_uid, kgid_t old_gid,
		    const kernel_cap_t *old_permitted);

// Exec under an unsafe condition (unsafe: LSM_UNSAFE_*): a gain is cut to
// the old permitted set, and the IDs fall back to the real ones when
// may_setuid (asked only for a gain) says the caller lacks CAP_SETUID, or
// under no_new_privs. A trace by a tracer holding CAP_SETUID alone is not unsafe.
void cap_exec_limit_unsafe(struct cap_exec_creds *new_creds, kuid_t old_uid, kgid_t old_gid,
			   const kernel_cap_t *old_permitted, unsigned int unsafe, bool (*may_setuid)(void));
}
