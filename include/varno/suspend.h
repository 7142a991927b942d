// System sleep: the power-management notifier chain, told before and
// after the system suspends or hibernates, and the platform's callbacks
// for the transitions.
#pragma once

#include <varno/atomic.h>
#include <varno/pm_sleep_rules.h>
#include <varno/suspend_rules.h>

struct mutex;
struct notifier_block;
struct kobject;
struct workqueue_struct;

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

// A label of the state file and the state it enters (0: not offered).
struct pm_sleep_state {
	const char *label;
	suspend_state_t state;
};

// Test levels: a suspend stops at the named point, waits and resumes as if
// woken (TEST_NONE runs the whole sequence).
enum {
	TEST_NONE = 0,
	TEST_CORE = 1,
	TEST_CPUS = 2,
	TEST_PLATFORM = 3,
	TEST_DEVICES = 4,
	TEST_FREEZER = 5,
	__TEST_AFTER_LAST = 6,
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
// The level a suspend stops at (TEST_*), and the levels' names.
extern int pm_test_level;
extern const char *const pm_tests[__TEST_AFTER_LAST];
// The labels of the state file, indexed by state (kernel/power/suspend.cpp).
extern struct pm_sleep_state pm_states[PM_SUSPEND_MAX];
// The "power" directory at the top of sysfs; hibernation adds its files.
extern struct kobject *power_kobj;
// The freezable work queue "pm" of run-time power management.
extern struct workqueue_struct *pm_wq;

// Every system transition (suspend, hibernation, the snapshot device)
// runs under the power-management mutex; a transition only tries it.
extern struct mutex pm_mutex;
// Takes pm_mutex with the freezer told not to wait for this task, and
// lets it go: use SystemSleepGuard.
void lock_system_sleep(void);
void unlock_system_sleep(void);

int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
// Tells the chain; 0, or the error of the callback that refused.
int pm_notifier_call_chain(unsigned long val);

// The platform callbacks (kernel/power/suspend.cpp): installing them
// recomputes the state file's labels.
void suspend_set_ops(const struct platform_suspend_ops *ops);
void freeze_set_ops(const struct platform_freeze_ops *ops);
// A ready valid callback: only mem.
int suspend_valid_only_mem(suspend_state_t state);
// Ends a suspend to idle: a wake-up event was reported (any context).
void freeze_wake(void);
// Interrupts off and on around the platform's entry.
void arch_suspend_disable_irqs(void);
void arch_suspend_enable_irqs(void);
// Warns when a mandatory callback is missing; platform mode becomes the
// default.
void hibernation_set_ops(const struct platform_hibernation_ops *ops);
// The installed callbacks, null when none.
const struct platform_suspend_ops *suspend_get_ops(void);
const struct platform_hibernation_ops *hibernation_get_ops(void);
// Whether state is one the platform (or suspend to idle) can enter.
bool valid_state(suspend_state_t state);
// Enters system sleep state (freeze, standby or mem): sync, freeze tasks,
// suspend devices, enter (a platform state on the boot processor alone;
// suspend to idle waits for a wake-up event), resume. -EINVAL for other
// states and one the platform cannot enter, -EBUSY while a transition
// runs.
int pm_suspend(suspend_state_t state);
// The device and platform part of a sleep; called with pm_mutex held
// (hibernation's suspend mode and the snapshot device use it too).
int suspend_devices_and_enter(suspend_state_t state);
// Whether a hibernation can be started (the "disk" label of the state
// file).
bool hibernation_available(void);

// The processor's privileged state around suspend to RAM and the
// hibernation snapshot and restore (arch/x86/power/cpu.cpp).
void save_processor_state(void);
void restore_processor_state(void);

// Switches the display to the suspend console and back (kernel/power/
// console.cpp); the result of the first is ignored by callers.
int pm_prepare_console(void);
void pm_restore_console(void);

// Hibernates: takes the snapshot, writes the image to swap and powers
// the machine down as the disk mode says (kernel/power/hibernate.cpp);
// fails with -EPERM, "PM: Hibernation not available.", when hibernation is
// switched off.
int hibernate(void);
}

// Holds pm_mutex through lock_system_sleep for the rest of a scope.
class SystemSleepGuard {
public:
	[[nodiscard]] SystemSleepGuard() { lock_system_sleep(); }
	~SystemSleepGuard() { unlock_system_sleep(); }
	SystemSleepGuard(const SystemSleepGuard &) = delete;
	SystemSleepGuard &operator=(const SystemSleepGuard &) = delete;
};

// Hibernation
// The kernel-driven hibernation and the snapshot device share these
// (kernel/power/hibernate.cpp).
extern "C" {
// 1 while nobody uses the hibernation machinery: taken by hibernate, the
// boot-time restore and the snapshot device's opener.
extern atomic_t snapshot_device_available;
// The "freezer" test level ended the last snapshot early.
extern bool freezer_test_done;
// Makes the image in memory; returns in the kernel that made it and again
// in the restored system (in_suspend tells them apart).
int hibernation_snapshot(int platform_mode);
// Jumps into the loaded image; returns only on failure.
int hibernation_restore(int platform_mode);
// Powers down through the platform's hibernation state; -ENOSYS without
// the platform's callbacks.
int hibernation_platform_enter(void);
// True between the platform's begin and the devices' resume of a
// platform power-down.
bool system_entering_hibernation(void);
// The power-down mode (1 platform, 2 shutdown, 3 reboot, 4 suspend).
int hibernation_get_mode(void);
// The check for an image on the resume device and its restore: 0 when
// there is nothing to look for, else the reason no image was restored.
int software_resume(void);
// The throughput report of a long step.
void swsusp_show_speed(s64 start_ns, s64 stop_ns, unsigned int nr_pages, const char *msg);
}
