// A kernel thread is alone in its group and has no address space to share.
#include <varno/ktest.h>

extern "C" bool current_is_single_threaded(void);

KTEST(single_threaded, a_lone_kernel_thread_is_single_threaded)
{
	KT_EXPECT(current_is_single_threaded());
}
