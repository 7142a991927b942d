// What the SysRq code shares with its in-kernel tests.
#pragma once

struct input_dev;
struct timer_list;
struct work_struct;

extern "C" {
// When set, a completed reset key sequence calls this (from the system
// work queue) instead of syncing and restarting the machine: the tests'
// stand-in for the restart.
extern void (*sysrq_reset_stand_in)(void);
// When set, a keyboard's disconnect calls this just before its filter
// state is freed, with that state's reset timer and replay work: what the
// tests check a keyboard's going leaves behind.
extern void (*sysrq_disconnect_observer)(const struct timer_list *reset_timer, struct work_struct *replay_work);
// Whether the keyboard filter is registered with the input core now.
bool sysrq_filter_registered(void);
// The reset timer of the filter's state on a keyboard, or NULL while the
// filter is not attached to it; valid while the device stays registered.
struct timer_list *sysrq_keyboard_reset_timer(struct input_dev *dev);
}
