// What the virtual-terminal files share among themselves and with their
// in-kernel tests.
#pragma once

struct console;

extern "C" {
// The kernel-message console ("tty").
extern struct console vt_console_driver;
// Seconds of inactivity before the screen blanks, 0 never; console lock.
extern int blankinterval;
// Power-saving level used after blanking, 0 to 3; console lock.
extern int vesa_blank_mode;
}
