// System sleep: the power-management notifier chain, told before and
// after the system suspends or hibernates.
#pragma once

#include <varno/pm_sleep_rules.h>

struct notifier_block;

// Events of the power-management chain.
#define PM_HIBERNATION_PREPARE 0x0001
#define PM_POST_HIBERNATION 0x0002
#define PM_SUSPEND_PREPARE 0x0003
#define PM_POST_SUSPEND 0x0004
#define PM_RESTORE_PREPARE 0x0005
#define PM_POST_RESTORE 0x0006

extern "C" {
// The outcomes of transitions; the device phases count their failures.
extern struct suspend_stats suspend_stats;
// Non-zero: devices that ask for it suspend and resume asynchronously.
extern int pm_async_enabled;
// Every device callback of a transition logs its time.
extern bool pm_print_times_enabled;

int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
// Tells the chain; 0, or the error of the callback that refused.
int pm_notifier_call_chain(unsigned long val);
}
