// Platform time set-up. Present form: no timer device is driven yet.
#include <varno/init.h>

extern "C" void __init time_init(void)
{
}
