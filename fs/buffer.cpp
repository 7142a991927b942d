// Buffer heads. Present form: no block device exists yet.
#include <varno/init.h>

extern "C" void __init buffer_init(void)
{
}
