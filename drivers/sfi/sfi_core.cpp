// Simple Firmware Interface. Present form: not present on these machines.
#include <varno/init.h>

extern "C" void __init sfi_init_late(void)
{
}
