// Kernel profiling. Present form: the "profile=" option is not built yet,
// so there is no buffer to allocate.
#include <varno/init.h>

extern "C" int __init profile_init(void)
{
	return 0;
}
