// The hypercall page (arch/x86/xen/hypercall_page.S), exported for the
// modules that make hypercalls through the wrappers.
#include <asm/xen/hypercall.h>
#include <varno/export.h>

EXPORT_SYMBOL(hypercall_page);
