// The device model's start-up. Present form: not built yet.
#include <varno/init.h>

extern "C" void __init driver_init(void)
{
}
