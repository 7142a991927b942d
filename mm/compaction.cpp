// Memory compaction. Present form: page migration does not exist yet, so
// every request is skipped; the allocation path then goes on to reclaim.
#include <varno/compaction.h>
#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>

extern "C" unsigned long try_to_compact_pages(struct zonelist *, int, gfp_t, nodemask_t *, int, bool *)
{
	return 0; // skipped
}
