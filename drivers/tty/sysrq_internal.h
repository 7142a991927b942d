// What the SysRq code shares with its in-kernel tests.
#pragma once

extern "C" {
// When set, a completed reset key sequence calls this (from the system
// work queue) instead of syncing and restarting the machine: the tests'
// stand-in for the restart.
extern void (*sysrq_reset_stand_in)(void);
// Whether the keyboard filter is registered with the input core now.
bool sysrq_filter_registered(void);
}
