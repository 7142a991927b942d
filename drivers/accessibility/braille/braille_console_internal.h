// What the braille console's in-kernel tests look at: the attached console,
// the view shown and the screen view's window, which are braille_lock's,
// and the sound switch.
#pragma once

#include <varno/spinlock_types.h>

#include "braille_console_rules.h"

struct console;

namespace braille_console {
extern spinlock_t braille_lock;
extern struct console *braille_co;
extern int console_show;
extern braille_console_rules::Window window;
// braille_console.sound: the keys beep.
extern bool sound;
} // namespace braille_console
