// Dirty-page writeback. Present form: no page cache exists yet.
#include <varno/init.h>
#include <varno/writeback.h>

extern "C" void __init page_writeback_init(void)
{
}

struct zone;

// Dirty limits per zone come with the page cache; until then no zone is
// over its limit.
extern "C" bool zone_dirty_ok(struct zone *)
{
	return true;
}
