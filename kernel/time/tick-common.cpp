// The periodic tick. Present form: no clock event device exists yet, so
// nothing ticks.
#include <varno/init.h>

extern "C" void __init tick_init(void)
{
}
