// The 16-bit stack fix-up. Present form: there are no user LDT segments
// yet, so no return to a 16-bit stack needs it.
#include <varno/init.h>

extern "C" void __init init_espfix_bsp(void)
{
}
