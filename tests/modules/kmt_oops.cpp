// Test module: its initialisation writes through a pointer into the
// unmapped first page, so loading it oopses in the loading task. With
// panic_on_oops set the oops ends in a panic, and with a crash image
// loaded, in the crash kernel.
#include <varno/init.h>
#include <varno/module.h>
#include <varno/printk.h>

// Volatile, so that the compiler sees neither the address nor the store
// and must emit the plain write.
static unsigned long *volatile kmt_oops_target = reinterpret_cast<unsigned long *>(0x10);

static int __init kmt_oops_init(void)
{
	pr_info("kmt_oops: writing through %p\n", kmt_oops_target);
	*kmt_oops_target = 1;
	return 0;
}

module_init(kmt_oops_init);
