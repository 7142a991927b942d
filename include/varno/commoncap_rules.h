// The capability rules that are arithmetic on plain values: decoding a
// file's "security.capability", the set fix-ups of a user ID change, the
// allowed capset changes and the securebits changes
// (security/commoncap_rules.cpp). The hooks of security/commoncap.cpp
// gather the values from the credentials and call these.
#pragma once

#include <varno/capability.h>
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
}
