// The early console's internals, shared with its tests.
#pragma once

#include <varno/types.h>

// Port base and baud-rate divisor an "earlyprintk" serial value selects;
// base is the port in use when the value names none.
struct early_serial_setting {
	int base;
	unsigned int divisor;
};
struct early_serial_setting early_serial_parse(const char *s, int base);

// The VGA text screen the early console draws on.
struct early_vga_screen {
	u16 *mem;
	int max_xpos;
	int max_ypos;
	int current_xpos;
	int current_ypos;
};
extern struct early_vga_screen early_vga;

struct console;
void early_vga_write(struct console *con, const char *str, unsigned n);
