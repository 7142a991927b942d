// Magic SysRq: emergency actions bound to single characters, run from
// /proc/sysrq-trigger, from the consoles (a serial line's break) and from
// keyboards (Alt+SysRq and the key, through the input filter "sysrq").
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// One action. The record is shared by every slot it fills and must stay
// alive while it is registered.
struct sysrq_key_op {
	void (*handler)(int key);
	const char *help_msg;   // shown in the help line
	const char *action_msg; // logged before the action runs
	int enable_mask;        // the sysrq_enable class that allows it
};

extern "C" {
// kernel.sysrq: 0 (keyboards may run nothing), 1 (everything) or a mask.
extern int sysrq_enabled;
// Set by the boot option sysrq_always_enabled: every action is allowed.
extern bool sysrq_always_enabled;

// Runs the action of key when SysRq is on, subject to the enable mask.
void handle_sysrq(int key);
// The dispatcher: check_mask false runs the action whatever the mask.
void __handle_sysrq(int key, bool check_mask);
// Fill or empty a slot: 0, or -1 when the slot did not match. A
// character with no slot registers nothing (0) and unregisters nothing
// (-1). Both wait until no processor still runs the slot's old action.
int register_sysrq_key(int key, const struct sysrq_key_op *op);
int unregister_sysrq_key(int key, const struct sysrq_key_op *op);
// Applies a new kernel.sysrq value; 0.
int sysrq_toggle_support(int enable_mask);
}
