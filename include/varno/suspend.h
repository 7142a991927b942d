// System sleep: the power-management notifier chain, told before and
// after the system suspends or hibernates, and the platform's callbacks
// for the transitions.
#pragma once

#include <varno/pm_sleep_rules.h>

struct notifier_block;

// System suspend states.
typedef int suspend_state_t;
inline constexpr suspend_state_t PM_SUSPEND_ON = 0;
inline constexpr suspend_state_t PM_SUSPEND_FREEZE = 1;
inline constexpr suspend_state_t PM_SUSPEND_STANDBY = 2;
inline constexpr suspend_state_t PM_SUSPEND_MEM = 3;
inline constexpr suspend_state_t PM_SUSPEND_MIN = PM_SUSPEND_FREEZE;
inline constexpr suspend_state_t PM_SUSPEND_MAX = 4;

// The platform's part of a suspend, called in the order of the fields
// (prepare and finish around the late device phases, wake before the
// early resume); recover after a device that failed to suspend. Any may
// be null but valid and enter.
struct platform_suspend_ops {
	int (*valid)(suspend_state_t state);
	int (*begin)(suspend_state_t state);
	int (*prepare)(void);
	int (*prepare_late)(void);
	int (*enter)(suspend_state_t state);
	void (*wake)(void);
	void (*finish)(void);
	bool (*suspend_again)(void);
	void (*end)(void);
	void (*recover)(void);
};

// Around suspend to idle.
struct platform_freeze_ops {
	int (*begin)(void);
	void (*end)(void);
};

// The platform's part of hibernation.
struct platform_hibernation_ops {
	int (*begin)(void);
	void (*end)(void);
	int (*pre_snapshot)(void);
	void (*finish)(void);
	int (*prepare)(void);
	int (*enter)(void);
	void (*leave)(void);
	int (*pre_restore)(void);
	void (*restore_cleanup)(void);
	void (*recover)(void);
};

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

// The platform callbacks (kernel/power/suspend.cpp): installing them
// records which of standby and mem are valid.
void suspend_set_ops(const struct platform_suspend_ops *ops);
void freeze_set_ops(const struct platform_freeze_ops *ops);
// Warns when a mandatory callback is missing; platform mode becomes the
// default.
void hibernation_set_ops(const struct platform_hibernation_ops *ops);
// The installed callbacks, null when none.
const struct platform_suspend_ops *suspend_get_ops(void);
const struct platform_hibernation_ops *hibernation_get_ops(void);
// Whether state is one the platform (or suspend to idle) can enter.
bool valid_state(suspend_state_t state);
// Enters system sleep state (freeze, standby or mem): sync, freeze tasks,
// suspend devices, enter (a platform state on the boot processor alone),
// resume; -EINVAL for other states and for one the platform cannot enter.
// Suspend to idle resumes at once: nothing waits for a wake-up event yet.
int pm_suspend(suspend_state_t state);
// Hibernates; fails with "PM: Hibernation not available." while the
// system keeps no snapshot image.
int hibernate(void);
}
