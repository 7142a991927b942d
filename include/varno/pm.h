// Device power management: the callback table a bus, class, device type,
// driver or power domain gives, and the power state every device carries,
// used by the system-sleep phases and by runtime power management.
#pragma once

#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/list.h>
#include <varno/pm_sleep_rules.h>
#include <varno/spinlock_types.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

struct device;
struct wakeup_source;
struct dev_pm_qos;

// A power-management event: one of the PMEV_ values.
struct pm_message {
	int event;
};
typedef struct pm_message pm_message_t;

struct dev_pm_ops {
	int (*prepare)(struct device *dev);
	void (*complete)(struct device *dev);
	int (*suspend)(struct device *dev);
	int (*resume)(struct device *dev);
	int (*freeze)(struct device *dev);
	int (*thaw)(struct device *dev);
	int (*poweroff)(struct device *dev);
	int (*restore)(struct device *dev);
	int (*suspend_late)(struct device *dev);
	int (*resume_early)(struct device *dev);
	int (*freeze_late)(struct device *dev);
	int (*thaw_early)(struct device *dev);
	int (*poweroff_late)(struct device *dev);
	int (*restore_early)(struct device *dev);
	int (*suspend_noirq)(struct device *dev);
	int (*resume_noirq)(struct device *dev);
	int (*freeze_noirq)(struct device *dev);
	int (*thaw_noirq)(struct device *dev);
	int (*poweroff_noirq)(struct device *dev);
	int (*restore_noirq)(struct device *dev);
	int (*runtime_suspend)(struct device *dev);
	int (*runtime_resume)(struct device *dev);
	int (*runtime_idle)(struct device *dev);
};

// A power domain: one table that takes precedence over the device's own.
struct dev_pm_domain {
	struct dev_pm_ops ops;
};

enum rpm_status {
	RPM_ACTIVE = 0,
	RPM_RESUMING = 1,
	RPM_SUSPENDED = 2,
	RPM_SUSPENDING = 3,
};

// What the work item is to do.
enum rpm_request {
	RPM_REQ_NONE = 0,
	RPM_REQ_IDLE = 1,
	RPM_REQ_SUSPEND = 2,
	RPM_REQ_AUTOSUSPEND = 3,
	RPM_REQ_RESUME = 4,
};

// Data a bus or power domain keeps per device, shared by reference:
// dev_pm_get_subsys_data attaches it (or counts one more user) and
// dev_pm_put_subsys_data detaches it with the last user. The pointer in
// `power.subsys_data` changes only under `power.lock`.
struct pm_subsys_data {
	spinlock_t lock; // guards clock_list
	unsigned int refcount;
	struct list_head clock_list; // of struct pm_clock_entry
};

// Power state of a device. Everything from `lock` on is guarded by `lock`
// (taken with interrupts off) unless its comment says otherwise.
//
// The system-sleep flags record which callbacks of a transition ran, so
// that resume runs only the matching ones; a phase changes them while it
// handles the device, one phase at a time. is_prepared is written
// under the device lock, which the "async" file takes to read it.
struct dev_pm_info {
	pm_message_t power_state;
	bool can_wakeup : 1;
	bool async_suspend : 1; // may be suspended and resumed asynchronously
	bool is_prepared : 1;	// a system transition prepared it; "async" stays
	bool is_suspended : 1; // a system-sleep suspend callback ran
	bool is_noirq_suspended : 1;
	bool is_late_suspended : 1;
	bool ignore_children : 1;
	bool early_init : 1;
	bool direct_complete : 1; // left runtime-suspended through the transition; under lock
	spinlock_t lock;
	struct list_head entry;	      // in one of the phase lists; dpm_list_mtx
	struct completion completion; // done when the device finished the current phase
	struct wakeup_source *wakeup; // its wake-up source while enabled; under lock
	bool wakeup_path : 1;	      // it, or a device below it, may wake the system; under lock
	bool syscore : 1;	      // left to the system-core steps: the phases skip it

	// Runtime power management.
	struct timer_list suspend_timer; // expiry starts a scheduled suspend
	unsigned long timer_expires;	 // 0: not armed
	struct work_struct work;	 // runs asynchronous requests on pm_wq
	wait_queue_head_t wait_queue;	 // woken when a transition or idle notification ends
	atomic_t usage_count;		 // usage references; changed without the lock
	atomic_t child_count;		 // active children; changed without the lock
	unsigned int disable_depth : 3;	 // nesting of disables; a new device is at 1
	bool idle_notification : 1;	 // an idle callback runs
	bool request_pending : 1;	 // the work item is queued
	bool deferred_resume : 1;	 // a resume was asked for while suspending
	bool run_wake : 1;		 // can signal wake-up at run time; kept across init
	bool runtime_auto : 1;		 // user space allows runtime suspend
	bool no_callbacks : 1;		 // no runtime callbacks: the rules alone decide
	bool irq_safe : 1;		 // callbacks may run with interrupts off
	bool use_autosuspend : 1;
	bool timer_autosuspends : 1; // the armed timer is an autosuspend timer
	bool memalloc_noio : 1;	     // callbacks allocate without starting I/O
	enum rpm_request request;
	enum rpm_status runtime_status;
	int runtime_error; // the last callback's result; non-zero blocks transitions
	int autosuspend_delay; // milliseconds; negative forbids autosuspend
	unsigned long last_busy; // jiffies of the last activity
	unsigned long active_jiffies;
	unsigned long suspended_jiffies;
	unsigned long accounting_timestamp;
	struct pm_subsys_data *subsys_data; // null until the first get
	// Quality-of-service constraints: null until first used, then the
	// live set, then ERR_PTR(-ENODEV) once the device is being removed.
	// Published and retired under `lock`.
	struct dev_pm_qos *qos;
	// Told the device's latency-tolerance aggregate (-1: no constraint);
	// a device without it takes no latency-tolerance requests.
	void (*set_latency_tolerance)(struct device *dev, s32 value);
};

extern "C" {
// The freezable work queue "pm", on which runtime requests run.
extern struct workqueue_struct *pm_wq;

// Per-device subsystem data: 0 or -ENOMEM; 1 from the put that detached
// the record (or found none), else 0.
int dev_pm_get_subsys_data(struct device *dev);
int dev_pm_put_subsys_data(struct device *dev);

// Generic callbacks for buses and power domains: each runs the bound
// driver's callback of the same phase and returns its result, or 0 when
// there is no driver, no table or no such callback.
int pm_generic_prepare(struct device *dev);
int pm_generic_suspend(struct device *dev);
int pm_generic_suspend_late(struct device *dev);
int pm_generic_suspend_noirq(struct device *dev);
int pm_generic_freeze(struct device *dev);
int pm_generic_freeze_late(struct device *dev);
int pm_generic_freeze_noirq(struct device *dev);
int pm_generic_poweroff(struct device *dev);
int pm_generic_poweroff_late(struct device *dev);
int pm_generic_poweroff_noirq(struct device *dev);
int pm_generic_thaw(struct device *dev);
int pm_generic_thaw_early(struct device *dev);
int pm_generic_thaw_noirq(struct device *dev);
int pm_generic_resume(struct device *dev);
int pm_generic_resume_early(struct device *dev);
int pm_generic_resume_noirq(struct device *dev);
int pm_generic_restore(struct device *dev);
int pm_generic_restore_early(struct device *dev);
int pm_generic_restore_noirq(struct device *dev);
int pm_generic_runtime_suspend(struct device *dev);
int pm_generic_runtime_resume(struct device *dev);
// The driver's complete, then an asynchronous runtime idle request.
void pm_generic_complete(struct device *dev);

// System sleep of devices. The suspend entry points return 0 or the
// first error, and leave what they could not finish to the caller's
// resume; the resume ones go through every device, whatever fails.
int dpm_suspend_start(pm_message_t state); // prepare, then suspend
int dpm_suspend_end(pm_message_t state);   // late, then noirq
void dpm_resume_start(pm_message_t state); // noirq resume, then early resume
void dpm_resume_end(pm_message_t state);   // resume, then complete
int dpm_prepare(pm_message_t state);
int dpm_suspend(pm_message_t state);
void dpm_resume(pm_message_t state);
void dpm_complete(pm_message_t state);
// Hold the phase lists still (device_move reorders them under it).
void device_pm_lock(void);
void device_pm_unlock(void);
// Calls fn for every registered device in registration order, under the
// list lock; nothing without fn.
void dpm_for_each_dev(void *data, void (*fn)(struct device *dev, void *data));
// Waits for dev to finish the current phase when either may run
// asynchronously; the phase's first error.
int device_pm_wait_for_dev(struct device *subordinate, struct device *dev);
// Logs a non-zero result of callback fn, called by function.
void __suspend_report_result(const char *function, void *fn, int ret);
// Whether display device dev needs the console switched to a text
// console around system suspend (repeated calls update the entry); and
// forgetting dev.
void pm_vt_switch_required(struct device *dev, bool required);
void pm_vt_switch_unregister(struct device *dev);
}
