// Write congestion. Present form: no device writes back, so there is never
// congestion to wait for.
#include <varno/backing-dev.h>
#include <varno/mmzone.h>

extern "C" long wait_iff_congested(struct zone *, int, long)
{
	return 0;
}
