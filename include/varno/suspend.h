// System sleep: the power-management notifier chain, told before and
// after the system suspends or hibernates.
#pragma once

struct notifier_block;

// Events of the power-management chain.
#define PM_HIBERNATION_PREPARE 0x0001
#define PM_POST_HIBERNATION 0x0002
#define PM_SUSPEND_PREPARE 0x0003
#define PM_POST_SUSPEND 0x0004
#define PM_RESTORE_PREPARE 0x0005
#define PM_POST_RESTORE 0x0006

extern "C" {
int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
// Tells the chain; 0, or the error of the callback that refused.
int pm_notifier_call_chain(unsigned long val);
}
