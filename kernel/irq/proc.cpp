// /proc/irq. Present form: proc is not built yet.
#include <varno/init.h>

extern "C" void __init init_irq_proc(void)
{
}
