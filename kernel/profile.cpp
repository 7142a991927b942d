// Kernel profiling. Present form: the "profile=" option is not built yet,
// so there is no buffer to allocate.
#include <varno/init.h>
#include <varno/profile.h>

extern "C" int __init profile_init(void)
{
	return 0;
}

// Nothing is recorded while there is no profile buffer.
extern "C" void profile_tick(int)
{
}
