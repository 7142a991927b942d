// Task credentials. Present form: every task runs with the kernel's own
// credentials; there is no cache of copies yet.
#include <varno/init.h>

extern "C" void __init cred_init(void)
{
}
