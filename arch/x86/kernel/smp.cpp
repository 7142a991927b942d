// Cross-processor operations. Only the boot processor runs so far, so there
// is no other processor to stop.
#include <varno/smp.h>

extern "C" void smp_send_stop(void)
{
}
