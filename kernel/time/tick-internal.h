// What the clock-event, tick, broadcast and tickless files share among
// themselves.
#pragma once

#include <varno/clockchips.h>
#include <varno/spinlock_types.h>

extern "C" {
// Guards both device lists and every tick-device change; taken with
// interrupts off.
extern raw_spinlock_t clockevents_lock;

// Per-CPU tick devices (indexed with per_cpu).
extern struct tick_device tick_cpu_device;

void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
		       const struct cpumask *cpumask);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_check_oneshot_broadcast_this_cpu(void);

// Broadcast device (tick-broadcast.cpp).
void tick_install_broadcast_device(struct clock_event_device *dev);
int tick_is_broadcast_device(struct clock_event_device *dev);
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu);
void tick_broadcast_on_off(unsigned long reason, int *oncpu);
int tick_broadcast_oneshot_control(unsigned long reason);
void tick_shutdown_broadcast(unsigned int *cpup);
void tick_shutdown_broadcast_oneshot(unsigned int *cpup);
void tick_suspend_broadcast(void);
int tick_resume_broadcast(void);
void tick_broadcast_switch_to_oneshot(void);
int tick_broadcast_oneshot_active(void);
int tick_broadcast_oneshot_available(void);
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq);
struct tick_device *tick_get_broadcast_device(void);
struct cpumask *tick_get_broadcast_mask(void);
struct cpumask *tick_get_broadcast_oneshot_mask(void);
void tick_broadcast_init(void);
void tick_broadcast_start_periodic(struct clock_event_device *bc);
void tick_broadcast_setup_oneshot(struct clock_event_device *bc);
void tick_resume_broadcast_oneshot(struct clock_event_device *bc);
void tick_handle_periodic_broadcast(struct clock_event_device *dev);

// Reconfigures a device for a new frequency and reprograms it
// (clockevents.cpp); the broadcast device's goes through the broadcast lock.
int __clockevents_update_freq(struct clock_event_device *dev, u32 freq);

// Tickless operation (tick-sched.cpp).
void tick_oneshot_notify(void);
int tick_check_oneshot_change(int allow_nohz);
void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);
void tick_sched_periodic_advanced_locked(void);
}

static inline bool clockevent_state_is(const struct clock_event_device *dev, enum clock_event_mode mode)
{
	return dev->mode == mode;
}
