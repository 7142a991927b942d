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
}
