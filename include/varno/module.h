// Loadable modules. Present form: the module loader is not built yet, so
// no module is ever loaded; the queries below answer for an empty list.
#pragma once

#include <varno/types.h>

extern "C" {
// The "Modules linked in:" line of reports.
void print_modules(void);
// Whether the address lies in a loaded module's code.
int is_module_text_address(unsigned long addr);
}
