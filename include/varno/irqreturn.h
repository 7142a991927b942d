// What an interrupt handler answers; the answers of several handlers on one
// line are OR-ed.
#pragma once

enum irqreturn {
	IRQ_NONE = 0,        // not this device's interrupt
	IRQ_HANDLED = 1,     // handled
	IRQ_WAKE_THREAD = 2, // wake the registration's handler thread
};
typedef enum irqreturn irqreturn_t;

#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)
