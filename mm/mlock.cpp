// Locking mappings in memory and faulting ranges in. Present form: pages
// are faulted in on first touch and nothing is kept off reclaim (there is
// no reclaim yet), so population and unlocking have nothing to do beyond
// the mapping's flag.
#include <varno/capability.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <uapi/varno/resource.h>

extern "C" int can_do_mlock(void)
{
	if (capable(CAP_IPC_LOCK))
		return 1;
	return rlimit(RLIMIT_MEMLOCK) != 0;
}

extern "C" int __mm_populate(unsigned long, unsigned long, int)
{
	return 0;
}

extern "C" void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long, unsigned long)
{
	vma->vm_flags &= ~VMA_LOCKED;
}
