// The out-of-memory killer. Present form: there are no user processes to
// choose from, so the killer frees nothing; the zone-list lock that
// serialises it is always granted.
#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/oom.h>
#include <varno/sched.h>
#include <varno/signal.h>

extern "C" {

bool oom_killer_disabled;

int try_set_zonelist_oom(struct zonelist *, gfp_t)
{
	return 1;
}

void clear_zonelist_oom(struct zonelist *, gfp_t)
{
}

void out_of_memory(struct zonelist *, gfp_t, int, nodemask_t *, bool)
{
}

// A user fault ran out of memory. Until the killer can choose a victim,
// the faulting task itself is the one killed: returning to retry the
// access would only fault again.
void pagefault_out_of_memory(void)
{
	force_sig(SIGKILL, current);
}

}
