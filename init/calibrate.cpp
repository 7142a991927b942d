// The delay loop. Present form: there is no timer to calibrate against
// yet, so the loop keeps its preset value.
#include <varno/init.h>

extern "C" void __init calibrate_delay(void)
{
}
