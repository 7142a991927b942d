// Loadable modules. Present form: the module loader is not built yet, so
// no module is ever loaded: the queries below answer for an empty list,
// every owner is the kernel image itself (a NULL module) and references
// always succeed.
#pragma once

#include <varno/types.h>

struct module;

#define THIS_MODULE (static_cast<struct module *>(nullptr))

static inline bool try_module_get(struct module *) { return true; }
static inline void __module_get(struct module *) {}
static inline void module_put(struct module *) {}

extern "C" {
// The "Modules linked in:" line of reports.
void print_modules(void);
// Whether the address lies in a loaded module's code.
int is_module_text_address(unsigned long addr);
}
