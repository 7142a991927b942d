// Key retention. Present form: not built yet; there are no keys.
#include <varno/init.h>

extern "C" void __init key_init(void)
{
}
