// The PC keyboard controller's services for other drivers: raw commands,
// a filter on received bytes, ownership of a serio port, and the chip lock
// that keeps the controller to one user.
#pragma once

#include <varno/i8042_rules.h>
#include <varno/types.h>

struct serio;

// Returns true to drop the byte (read with status `str`) before it reaches
// the port.
using i8042_filter_fn = bool (*)(unsigned char data, unsigned char str, struct serio *serio);

extern "C" {
int i8042_command(unsigned char *param, int command);
int i8042_install_filter(i8042_filter_fn filter);
int i8042_remove_filter(i8042_filter_fn filter);
bool i8042_check_port_owner(const struct serio *port);
void i8042_lock_chip(void);
void i8042_unlock_chip(void);
// PnP detection (at start-up, before the controller is probed): registers
// the keyboard and auxiliary PnP drivers, takes the ports and interrupts
// they found, checked against the defaults, and returns whether nothing
// had to be replaced. With no device found the drivers are unregistered
// and the defaults stay (false).
bool i8042_pnp_init(void);
// Unregisters whichever PnP driver is registered.
void i8042_pnp_exit(void);
}
