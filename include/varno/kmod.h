// Module requests through the user-mode module loader.
#pragma once

#include <varno/compiler.h>

extern "C" {
// Asks for the module with the formatted alias; with `wait`, returns after
// the loader has finished. 0 or a negative error.
int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
}

#define request_module(mod...) __request_module(true, mod)
#define request_module_nowait(mod...) __request_module(false, mod)
