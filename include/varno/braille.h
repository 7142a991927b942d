// The braille console: a braille display on a serial console, handed over
// by the console code when a "console=" choice carries braille options.
#pragma once

struct console;

extern "C" {
// Attaches console (which must carry CON_BRL) to the display driver: 1 when
// attached, 0 without the flag, -ENODEV when a braille console is attached
// already, or the error of the console's setup.
int braille_register_console(struct console *console, int index, char *console_options,
			     char *braille_options);
// Detaches the attached braille console: 1, 0 when console lacks the flag,
// -EINVAL when it is not the attached one.
int braille_unregister_console(struct console *console);
}
