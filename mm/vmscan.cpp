// Page reclaim. Present form: there is no page cache, no anonymous memory
// and no swap, so nothing can be reclaimed: the background reclaimer is
// not woken, direct reclaim makes no progress and zone reclaim scans
// nothing. The allocation path treats these answers as "no progress".
#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/swap.h>

extern "C" {

void wakeup_kswapd(struct zone *, int, enum zone_type)
{
}

unsigned long try_to_free_pages(struct zonelist *, int, gfp_t, nodemask_t *)
{
	return 0;
}

// Not scanned.
int zone_reclaim(struct zone *, gfp_t, unsigned int)
{
	return -2;
}

bool zone_reclaimable(struct zone *)
{
	return false;
}

}
