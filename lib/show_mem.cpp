// The memory summary printed on out-of-memory and on request.
//
// The page allocator does not exist yet: there are no nodes or zones to
// visit and no free-area report, so the summary counts nothing. The page
// allocator adds its zones (present pages to the total, present minus
// managed pages to the reserved count) when it arrives.
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/printk.h>

extern "C" void show_mem(unsigned int)
{
	unsigned long total = 0, reserved = 0, highmem = 0, hwpoisoned = 0;

	printk("Mem-Info:\n");
	printk("%lu pages RAM\n", total);
	printk("%lu pages HighMem/MovableOnly\n", highmem);
	printk("%lu pages reserved\n", reserved);
	printk("%lu pages hwpoisoned\n", hwpoisoned);
}
EXPORT_SYMBOL(show_mem);
