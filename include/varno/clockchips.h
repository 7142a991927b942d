// Clock event devices: programmable timers that interrupt periodically or
// once at a programmed time, and the tick layer that chooses among them.
//
// A driver fills a struct clock_event_device and registers it (usually with
// clockevents_config_and_register); the tick layer installs `event_handler`,
// which the driver's interrupt calls with the device. All registration,
// exchange and notification runs under clockevents_lock with interrupts off.
#pragma once

#include <varno/cpumask.h>
#include <varno/ktime.h>
#include <varno/list.h>
#include <varno/types.h>

struct module;

enum clock_event_mode {
	CLOCK_EVT_MODE_UNUSED = 0,   // registered, not used by the tick layer
	CLOCK_EVT_MODE_SHUTDOWN = 1,
	CLOCK_EVT_MODE_PERIODIC = 2,
	CLOCK_EVT_MODE_ONESHOT = 3,
	CLOCK_EVT_MODE_RESUME = 4,   // transient: given to set_mode on resume
};

// Capability bits (`features`).
constexpr unsigned int CLOCK_EVT_CAP_PERIODIC = 0x1;
constexpr unsigned int CLOCK_EVT_CAP_ONESHOT = 0x2;
constexpr unsigned int CLOCK_EVT_CAP_KTIME = 0x4;   // absolute times via set_next_ktime
constexpr unsigned int CLOCK_EVT_CAP_C3STOP = 0x8;  // stops in deep idle
constexpr unsigned int CLOCK_EVT_CAP_DUMMY = 0x10;  // placeholder relying on broadcast
constexpr unsigned int CLOCK_EVT_CAP_DYNIRQ = 0x20;
constexpr unsigned int CLOCK_EVT_CAP_PERCPU = 0x40; // never the broadcast device
constexpr unsigned int CLOCK_EVT_CAP_HRTIMER = 0x80;

// Reasons for clockevents_notify.
enum clock_event_nofitiers {
	CLOCK_EVT_NOTIFY_ADD = 0,
	CLOCK_EVT_NOTIFY_BROADCAST_ON = 1,
	CLOCK_EVT_NOTIFY_BROADCAST_OFF = 2,
	CLOCK_EVT_NOTIFY_BROADCAST_FORCE = 3,
	CLOCK_EVT_NOTIFY_BROADCAST_ENTER = 4,
	CLOCK_EVT_NOTIFY_BROADCAST_EXIT = 5,
	CLOCK_EVT_NOTIFY_SUSPEND = 6,
	CLOCK_EVT_NOTIFY_RESUME = 7,
	CLOCK_EVT_NOTIFY_CPU_DYING = 8,
	CLOCK_EVT_NOTIFY_CPU_DEAD = 9,
};

struct clock_event_device {
	void (*event_handler)(struct clock_event_device *dev);
	// Programs an event `evt` device ticks from now; 0 or an error (the
	// time is then taken to have passed already).
	int (*set_next_event)(unsigned long evt, struct clock_event_device *dev);
	int (*set_next_ktime)(ktime_t expires, struct clock_event_device *dev);
	ktime_t next_event; // KTIME_MAX when nothing is programmed
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;  // ticks = (ns * mult) >> shift
	u32 shift;
	enum clock_event_mode mode;
	unsigned int features;
	unsigned long retries;
	void (*broadcast)(const struct cpumask *mask);
	void (*set_mode)(enum clock_event_mode mode, struct clock_event_device *dev);
	void (*suspend)(struct clock_event_device *dev);
	void (*resume)(struct clock_event_device *dev);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;
	const char *name;
	int rating;
	int irq; // negative when the device has no interrupt line
	int bound_on;
	const struct cpumask *cpumask;
	struct list_head list; // clockevent_devices or clockevents_released
	struct module *owner;
};

// Per-CPU tick device.
enum tick_device_mode {
	TICKDEV_MODE_PERIODIC = 0,
	TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

extern "C" {
void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config(struct clock_event_device *dev, u32 freq);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
// Programs the next event at absolute time `expires`; 0 or -ETIME.
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_set_mode(struct clock_event_device *dev, enum clock_event_mode mode);
void clockevents_shutdown(struct clock_event_device *dev);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev);
void clockevents_handle_noop(struct clock_event_device *dev);
int clockevents_notify(unsigned long reason, void *arg);
void clockevents_suspend(void);
void clockevents_resume(void);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);

// Tick layer.
extern int tick_do_timer_cpu; // -2 before any tick device, -1 when nobody has the duty
extern ktime_t tick_next_period;
extern ktime_t tick_period;
void tick_check_new_device(struct clock_event_device *newdev);
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *newdev);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_handover_do_timer(int *cpup);
void tick_shutdown(unsigned int *cpup);
void tick_suspend(void);
void tick_resume(void);
struct tick_device *tick_get_device(int cpu);
int tick_is_oneshot_available(void);
int tick_oneshot_mode_active(void);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
int tick_init_highres(void);
void tick_setup_oneshot(struct clock_event_device *newdev,
			void (*handler)(struct clock_event_device *), ktime_t next_event);
int tick_program_event(ktime_t expires, int force);
void tick_resume_oneshot(void);
void tick_init(void);
// The clock source changed: a processor may now switch to one-shot mode.
void tick_clock_notify(void);
// For a platform without a global timer: a high-resolution timer on a
// processor that stays awake plays the broadcast device.
void tick_setup_hrtimer_broadcast(void);
}
