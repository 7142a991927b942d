// The audit system-call classes the architecture registers at start-up,
// matched by the audit rules' class bits.
#include "audit.h"

#include <varno/audit.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {
// Written once per class at start-up; read without a lock afterwards. The
// lock only orders two registrations of the same class.
constinit DEFINE_SPINLOCK(audit_classes_lock);
constinit u32 *classes[AUDIT_SYSCALL_CLASSES];
} // namespace

extern "C" int audit_register_class(int cls, const u32 *list)
{
	if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES)
		return -EINVAL;
	auto *mask = static_cast<u32 *>(kcalloc(AUDIT_BITMASK_SIZE, sizeof(u32), GFP_KERNEL));
	if (!mask)
		return -ENOMEM;
	int err = audit_class_fill(mask, list);
	if (!err) {
		SpinLockGuard guard(audit_classes_lock);
		if (classes[cls]) {
			err = -EINVAL;
		} else {
			__atomic_store_n(&classes[cls], mask, __ATOMIC_RELEASE);
			mask = nullptr;
		}
	}
	kfree(mask);
	return err;
}

extern "C" int audit_match_class(int cls, unsigned int syscall)
{
	if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES)
		return 0;
	const u32 *mask = __atomic_load_n(&classes[cls], __ATOMIC_ACQUIRE);
	return mask && audit_class_has(mask, syscall);
}

// No rule sets are kept: no record type is excluded, every user message
// is logged, a rule change is refused and the list of rules is empty.
int audit_filter_type(int)
{
	return 0;
}

int audit_filter_user(int)
{
	return 1;
}

int audit_rule_change(int, u32, u32, const void *, size_t)
{
	return -EOPNOTSUPP;
}

int audit_list_rules_send(struct sk_buff *request, u32 seq)
{
	// The end of an empty multi-part listing.
	audit_send_reply(request, seq, AUDIT_LIST_RULES, 1, 1, nullptr, 0);
	return 0;
}
