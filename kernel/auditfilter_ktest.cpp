// The audit system-call classes registered at start-up, and the refusals
// of audit_register_class.
#include <varno/audit.h>
#include <varno/errno.h>
#include <varno/ktest.h>

KTEST(audit_classes, registered_at_start_up_and_matched)
{
	const struct {
		int cls;
		unsigned int nr;
		int member;
	} cases[] = {
		{AUDIT_CLASS_DIR_WRITE, 82, 1},	   {AUDIT_CLASS_DIR_WRITE, 89, 0}, {AUDIT_CLASS_DIR_WRITE_32, 38, 1},
		{AUDIT_CLASS_CHATTR, 265, 1},	   {AUDIT_CLASS_READ, 267, 1},	   {AUDIT_CLASS_READ_32, 305, 1},
		{AUDIT_CLASS_WRITE, 49, 1},	   {AUDIT_CLASS_WRITE_32, 194, 1}, {AUDIT_CLASS_SIGNAL, 62, 1},
		{AUDIT_CLASS_SIGNAL_32, 238, 1},   {AUDIT_CLASS_SIGNAL, 2048, 0},  {10, 62, 0},
		{AUDIT_SYSCALL_CLASSES, 62, 0},	   {-1, 62, 0},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(audit_match_class(c.cls, c.nr), c.member);
}

KTEST(audit_classes, bad_registrations_are_refused)
{
	static const u32 list[] = {1, 2, AUDIT_CLASS_END};
	static const u32 bad_list[] = {1, AUDIT_CLASS_MAX_CALL, AUDIT_CLASS_END};
	KT_EXPECT_EQ(audit_register_class(AUDIT_SYSCALL_CLASSES, list), -EINVAL);
	KT_EXPECT_EQ(audit_register_class(-1, list), -EINVAL);
	// Already registered at start-up.
	KT_EXPECT_EQ(audit_register_class(AUDIT_CLASS_SIGNAL, list), -EINVAL);
	KT_EXPECT_EQ(audit_match_class(AUDIT_CLASS_SIGNAL, 1), 0);
	// A bad list leaves a free class free.
	KT_EXPECT_EQ(audit_register_class(15, bad_list), -EINVAL);
	KT_EXPECT_EQ(audit_match_class(15, 1), 0);
}
