// Interrupt descriptors. Present form: no interrupt line has a handler
// yet, so there are no descriptors.
#include <varno/init.h>

extern "C" int __init early_irq_init(void)
{
	return 0;
}
