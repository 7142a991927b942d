// High-resolution timers. Present form: not built yet.
#include <varno/init.h>

extern "C" void __init hrtimers_init(void)
{
}
