// Memory pressure levels (see <varno/vmpressure.h>). Reclaim adds what it
// scanned and reclaimed for a group; once a window of pages has been
// scanned, a work item turns the ratio into a level and signals the
// group's listeners for that level or a lower one, or, when the group has
// none, its parent's.
#include <varno/errno.h>
#include <varno/eventfd.h>
#include <varno/memcontrol.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/vmpressure.h>

namespace {

// Only allocations user space can help with count.
constexpr gfp_t counted_gfp = GFP_HIGHMEM | GFP_MOVABLE | GFP_IO | GFP_FS;

struct vmpressure *work_to_vmpressure(struct work_struct *work)
{
	return container_of(work, struct vmpressure, work);
}

struct vmpressure *vmpressure_parent(struct vmpressure *vmpr)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(vmpressure_to_css(vmpr));
	memcg = parent_mem_cgroup(memcg);
	return memcg ? memcg_to_vmpressure(memcg) : nullptr;
}

// Signals every listener at or below the level; whether any was.
bool vmpressure_event(struct vmpressure *vmpr, enum vmpressure_levels level)
{
	bool signalled = false;
	MutexGuard guard(vmpr->events_lock);
	struct vmpressure_event *ev;
	list_for_each_entry(ev, &vmpr->events, node) {
		if (level >= ev->level) {
			eventfd_signal(ev->efd, 1);
			signalled = true;
		}
	}
	return signalled;
}

void vmpressure_work_fn(struct work_struct *work)
{
	struct vmpressure *vmpr = work_to_vmpressure(work);
	unsigned long scanned;
	unsigned long reclaimed;
	{
		SpinLockGuard guard(vmpr->sr_lock);
		// A second run queued after the counts were taken finds none.
		scanned = vmpr->scanned;
		if (!scanned)
			return;
		reclaimed = vmpr->reclaimed;
		vmpr->scanned = 0;
		vmpr->reclaimed = 0;
	}
	const enum vmpressure_levels level = vmpressure_calc_level(scanned, reclaimed);
	do {
		if (vmpressure_event(vmpr, level))
			break;
	} while ((vmpr = vmpressure_parent(vmpr)));
}

} // namespace

extern "C" {

enum vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed)
{
	const unsigned long pressure = vmpressure_pressure(scanned, reclaimed);
	pr_debug("%s: %3lu  (s: %lu  r: %lu)\n", "vmpressure_calc_level", pressure, scanned, reclaimed);
	return vmpressure_level(pressure);
}

void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, unsigned long scanned, unsigned long reclaimed)
{
	if (mem_cgroup_disabled() || !(gfp & counted_gfp))
		return;
	// A pass that found nothing to scan says nothing about pressure.
	if (!scanned)
		return;
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
	if (!vmpr)
		return;
	{
		SpinLockGuard guard(vmpr->sr_lock);
		vmpr->scanned += scanned;
		vmpr->reclaimed += reclaimed;
		scanned = vmpr->scanned;
	}
	if (scanned < vmpressure_win)
		return;
	schedule_work(&vmpr->work);
}

void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio)
{
	// A full window with nothing reclaimed: critical.
	if (static_cast<unsigned int>(prio) > static_cast<unsigned int>(vmpressure_level_critical_prio))
		return;
	vmpressure(gfp, memcg, vmpressure_win, 0);
}

int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	const int level = vmpressure_parse_level(args);
	if (level < 0)
		return level;
	auto *ev = static_cast<struct vmpressure_event *>(kzalloc(sizeof(struct vmpressure_event), GFP_KERNEL));
	if (!ev)
		return -ENOMEM;
	ev->efd = eventfd;
	ev->level = static_cast<enum vmpressure_levels>(level);
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
	MutexGuard guard(vmpr->events_lock);
	list_add(&ev->node, &vmpr->events);
	return 0;
}

void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
	struct vmpressure_event *found = nullptr;
	{
		MutexGuard guard(vmpr->events_lock);
		struct vmpressure_event *ev;
		list_for_each_entry(ev, &vmpr->events, node) {
			if (ev->efd == eventfd) {
				list_del(&ev->node);
				found = ev;
				break;
			}
		}
	}
	kfree(found);
}

void vmpressure_init(struct vmpressure *vmpr)
{
	vmpr->scanned = 0;
	vmpr->reclaimed = 0;
	spin_lock_init(&vmpr->sr_lock);
	mutex_init(&vmpr->events_lock);
	INIT_LIST_HEAD(&vmpr->events);
	INIT_WORK(&vmpr->work, vmpressure_work_fn);
}

void vmpressure_cleanup(struct vmpressure *vmpr)
{
	// No delivery may run once the group's events are gone.
	flush_work(&vmpr->work);
}

} // extern "C"
