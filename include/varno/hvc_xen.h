// The Xen console: the hypervisor console's back end in a Xen guest, its
// early boot console and the raw print routine of the Xen start-up code.
#pragma once

#include <varno/compiler.h>
#include <varno/console.h>

extern "C" {
// The early console "xenboot", registered by "earlyprintk=xen".
extern struct console xenboot_console;

// After the domain resumed: the first console's interrupt follows its
// event channel.
void xen_console_resume(void);
// A NUL-terminated string to the hypervisor's console, usable before
// anything else works; outside Xen to port 0xE9 when Xen's CPUID leaves
// are found (a hypervisor that logs the port), else nowhere.
void xen_raw_console_write(const char *str);
void xen_raw_printk(const char *fmt, ...) __printf(1, 2);
}
