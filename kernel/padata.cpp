// Parallel processing with ordered completion. Object n of an instance
// goes to the n-th processor of the parallel mask (round robin); when its
// parallel step is done it waits on that processor's reorder list, and
// whoever finishes releases, in sequence order, every object whose turn
// has come to the serial queue of the processor its submitter chose.
//
// Locks: the instance's mutex serialises control operations and is taken
// with processor hot-plug held off; each queue's list has its own spin
// lock (taken with bottom halves off); the internal data's lock is only
// ever tried, by the one processor releasing objects in order. Submitters
// read the internal data under RCU with bottom halves off; a replacement
// waits for a grace period before it flushes the old data.
#include <varno/bottom_half.h>
#include <varno/cpu.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/padata.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#include <asm/page.h>

namespace {

// The reorder timer's period: one second.
constexpr unsigned long PADATA_REORDER_DELAY = HZ;

// Processor numbers from callers are checked before they index a mask.
bool padata_cpu_in_range(int cpu) { return cpu >= 0 && cpu < nr_cpu_ids; }

// The processor at position index (counted from 0) of the parallel mask.
int padata_index_to_cpu(struct parallel_data *pd, int cpu_index)
{
	int target_cpu = cpumask_first(&pd->cpumask.pcpu);
	for (int cpu = 0; cpu < cpu_index; cpu++)
		target_cpu = cpumask_next(target_cpu, &pd->cpumask.pcpu);
	return target_cpu;
}

// Numbers the object and picks the processor of its parallel step.
int padata_cpu_hash(struct parallel_data *pd)
{
	const unsigned int seq_nr = static_cast<unsigned int>(atomic_inc_return(&pd->seq_nr));
	const unsigned int cpu_index = seq_nr % cpumask_weight(&pd->cpumask.pcpu);
	return padata_index_to_cpu(pd, static_cast<int>(cpu_index));
}

void padata_parallel_worker(struct work_struct *work)
{
	auto *pqueue = container_of(work, struct padata_parallel_queue, work);
	BottomHalvesOff bh;
	LIST_HEAD(local_list);
	{
		SpinLockGuard guard(pqueue->parallel.lock);
		list_replace_init(&pqueue->parallel.list, &local_list);
	}
	while (!list_empty(&local_list)) {
		auto *padata = list_first_entry(&local_list, struct padata_priv, list);
		list_del_init(&padata->list);
		padata->parallel(padata);
	}
}

// The next object in sequence, taken off its reorder list; -ENODATA when
// it is still waiting for this processor's own parallel step, -EINPROGRESS
// when another processor still works on it.
struct padata_priv *padata_get_next(struct parallel_data *pd)
{
	const unsigned int num_cpus = cpumask_weight(&pd->cpumask.pcpu);
	const int cpu = padata_index_to_cpu(pd, static_cast<int>(pd->processed % num_cpus));
	struct padata_parallel_queue *next_queue = per_cpu_ptr(pd->pqueue, cpu);
	struct padata_list *reorder = &next_queue->reorder;
	{
		SpinLockGuard guard(reorder->lock);
		if (!list_empty(&reorder->list)) {
			auto *padata = list_first_entry(&reorder->list, struct padata_priv, list);
			list_del_init(&padata->list);
			atomic_dec(&pd->reorder_objects);
			pd->processed++;
			return padata;
		}
	}
	if (this_cpu_ptr(pd->pqueue)->cpu_index == next_queue->cpu_index)
		return static_cast<struct padata_priv *>(ERR_PTR(-ENODATA));
	return static_cast<struct padata_priv *>(ERR_PTR(-EINPROGRESS));
}

void padata_reorder(struct parallel_data *pd)
{
	struct padata_instance *pinst = pd->pinst;
	// Whoever holds the lock releases everything that is ready.
	SpinLockBhGuard guard(pd->lock, try_to_lock);
	if (!guard.owns_lock())
		return;
	for (;;) {
		struct padata_priv *padata = padata_get_next(pd);
		// Either way the next object is not here yet. Even when it waits
		// for this processor's own parallel step, it may be handed to
		// ordering from another processor, whose pass finds the lock
		// taken: the check below covers it as it covers any other.
		if (IS_ERR(padata))
			break;
		const int cb_cpu = padata->cb_cpu;
		struct padata_serial_queue *squeue = per_cpu_ptr(pd->squeue, cb_cpu);
		{
			SpinLockGuard serial_guard(squeue->serial.lock);
			list_add_tail(&padata->list, &squeue->serial.list);
		}
		queue_work_on(cb_cpu, pinst->wq, &squeue->work);
	}
	guard.unlock();
	// An object that arrived while the lock was held is not forgotten.
	// Its submitter counted it before it tried the lock; the barrier
	// keeps this read behind the release, so one of the two sees the
	// other.
	smp_mb();
	if (atomic_read(&pd->reorder_objects) && !(pinst->flags & PADATA_RESET))
		mod_timer(&pd->timer, jiffies + PADATA_REORDER_DELAY);
	else
		del_timer(&pd->timer);
}

void padata_reorder_timer(unsigned long arg) { padata_reorder(reinterpret_cast<struct parallel_data *>(arg)); }

void padata_serial_worker(struct work_struct *serial_work)
{
	auto *squeue = container_of(serial_work, struct padata_serial_queue, work);
	struct parallel_data *pd = squeue->pd;
	BottomHalvesOff bh;
	LIST_HEAD(local_list);
	{
		SpinLockGuard guard(squeue->serial.lock);
		list_replace_init(&squeue->serial.list, &local_list);
	}
	while (!list_empty(&local_list)) {
		auto *padata = list_first_entry(&local_list, struct padata_priv, list);
		list_del_init(&padata->list);
		padata->serial(padata);
		atomic_dec(&pd->refcnt);
	}
}

void padata_list_init(struct padata_list *pl)
{
	INIT_LIST_HEAD(&pl->list);
	spin_lock_init(&pl->lock);
}

struct parallel_data *padata_alloc_pd(struct padata_instance *pinst, const struct cpumask *pcpumask,
				      const struct cpumask *cbcpumask)
{
	auto *pd = static_cast<struct parallel_data *>(kzalloc(sizeof(struct parallel_data), GFP_KERNEL));
	if (!pd)
		return nullptr;
	pd->pqueue = alloc_percpu(struct padata_parallel_queue);
	pd->squeue = alloc_percpu(struct padata_serial_queue);
	if (!pd->pqueue || !pd->squeue) {
		free_percpu(pd->pqueue);
		free_percpu(pd->squeue);
		kfree(pd);
		return nullptr;
	}
	cpumask_and(&pd->cpumask.pcpu, pcpumask, cpu_online_mask);
	cpumask_and(&pd->cpumask.cbcpu, cbcpumask, cpu_online_mask);
	int cpu, cpu_index = 0;
	for_each_cpu(cpu, &pd->cpumask.pcpu) {
		struct padata_parallel_queue *pqueue = per_cpu_ptr(pd->pqueue, cpu);
		pqueue->pd = pd;
		pqueue->cpu_index = cpu_index++;
		padata_list_init(&pqueue->reorder);
		padata_list_init(&pqueue->parallel);
		INIT_WORK(&pqueue->work, padata_parallel_worker);
		atomic_set(&pqueue->num_obj, 0);
	}
	for_each_cpu(cpu, &pd->cpumask.cbcpu) {
		struct padata_serial_queue *squeue = per_cpu_ptr(pd->squeue, cpu);
		squeue->pd = pd;
		padata_list_init(&squeue->serial);
		INIT_WORK(&squeue->work, padata_serial_worker);
	}
	setup_timer(&pd->timer, padata_reorder_timer, reinterpret_cast<unsigned long>(pd));
	atomic_set(&pd->seq_nr, -1);
	atomic_set(&pd->reorder_objects, 0);
	atomic_set(&pd->refcnt, 0);
	pd->pinst = pinst;
	spin_lock_init(&pd->lock);
	return pd;
}

void padata_free_pd(struct parallel_data *pd)
{
	free_percpu(pd->pqueue);
	free_percpu(pd->squeue);
	kfree(pd);
}

// Runs everything in flight through. An object whose parallel step hands
// it to ordering later still counts in refcnt, so the data is kept until
// the last one has been through its serial step.
void padata_flush_queues(struct parallel_data *pd)
{
	int cpu;
	for_each_cpu(cpu, &pd->cpumask.pcpu) flush_work(&per_cpu_ptr(pd->pqueue, cpu)->work);
	del_timer_sync(&pd->timer);
	for (;;) {
		if (atomic_read(&pd->reorder_objects))
			padata_reorder(pd);
		for_each_cpu(cpu, &pd->cpumask.cbcpu) flush_work(&per_cpu_ptr(pd->squeue, cpu)->work);
		if (!atomic_read(&pd->refcnt))
			break;
		schedule_timeout_uninterruptible(1);
	}
	del_timer_sync(&pd->timer);
}

// Sets started even when invalid; -EINVAL then.
int __padata_start(struct padata_instance *pinst)
{
	pinst->flags |= PADATA_INIT;
	return (pinst->flags & PADATA_INVALID) ? -EINVAL : 0;
}

void __padata_stop(struct padata_instance *pinst)
{
	if (!(pinst->flags & PADATA_INIT))
		return;
	pinst->flags &= ~PADATA_INIT;
	synchronize_rcu();
	OnlineCpusGuard online;
	padata_flush_queues(pinst->pd);
}

// Publishes new internal data, then flushes and frees the old.
void padata_replace(struct padata_instance *pinst, struct parallel_data *pd_new)
{
	struct parallel_data *pd_old = pinst->pd;
	int notification_mask = 0;
	pinst->flags |= PADATA_RESET;
	rcu_assign_pointer(pinst->pd, pd_new);
	synchronize_rcu();
	if (!cpumask_equal(&pd_old->cpumask.pcpu, &pd_new->cpumask.pcpu))
		notification_mask |= PADATA_CPU_PARALLEL;
	if (!cpumask_equal(&pd_old->cpumask.cbcpu, &pd_new->cpumask.cbcpu))
		notification_mask |= PADATA_CPU_SERIAL;
	padata_flush_queues(pd_old);
	padata_free_pd(pd_old);
	if (notification_mask)
		blocking_notifier_call_chain(&pinst->cpumask_change_notifier, static_cast<unsigned long>(notification_mask),
					     &pd_new->cpumask);
	pinst->flags &= ~PADATA_RESET;
}

bool padata_validate_cpumask(struct padata_instance *pinst, const struct cpumask *cpumask)
{
	if (!cpumask_intersects(cpumask, cpu_online_mask)) {
		pinst->flags |= PADATA_INVALID;
		return false;
	}
	pinst->flags &= ~PADATA_INVALID;
	return true;
}

// Under the instance's mutex with hot-plug held off.
int __padata_set_cpumasks(struct padata_instance *pinst, const struct cpumask *pcpumask,
			  const struct cpumask *cbcpumask)
{
	bool valid = padata_validate_cpumask(pinst, pcpumask);
	if (!valid)
		__padata_stop(pinst);
	else if (!(valid = padata_validate_cpumask(pinst, cbcpumask)))
		__padata_stop(pinst);
	struct parallel_data *pd = padata_alloc_pd(pinst, pcpumask, cbcpumask);
	if (!pd)
		return -ENOMEM;
	cpumask_copy(&pinst->cpumask.pcpu, pcpumask);
	cpumask_copy(&pinst->cpumask.cbcpu, cbcpumask);
	padata_replace(pinst, pd);
	if (valid)
		(void)__padata_start(pinst);
	return 0;
}

int __padata_add_cpu(struct padata_instance *pinst, int cpu)
{
	if (!cpumask_test_cpu(cpu, cpu_online_mask))
		return 0;
	struct parallel_data *pd = padata_alloc_pd(pinst, &pinst->cpumask.pcpu, &pinst->cpumask.cbcpu);
	if (!pd)
		return -ENOMEM;
	padata_replace(pinst, pd);
	if (padata_validate_cpumask(pinst, &pinst->cpumask.pcpu) &&
	    padata_validate_cpumask(pinst, &pinst->cpumask.cbcpu))
		(void)__padata_start(pinst);
	return 0;
}

// Rebuilds the internal data without cpu. A processor going down is still
// in the online map while its down-prepare event runs, so it is left out
// of the new data's masks before the data is built and published: a mask
// left with no processor then stops the instance instead of being handed
// to submitters empty, and no submitter sees a mask change under it. A
// processor leaving only one mask (padata_remove_cpu) stays in the other.
int __padata_remove_cpu(struct padata_instance *pinst, int cpu, bool going_down)
{
	if (!cpumask_test_cpu(cpu, cpu_online_mask))
		return 0;
	struct cpumask pcpumask;
	struct cpumask cbcpumask;
	cpumask_copy(&pcpumask, &pinst->cpumask.pcpu);
	cpumask_copy(&cbcpumask, &pinst->cpumask.cbcpu);
	if (going_down) {
		cpumask_clear_cpu(cpu, &pcpumask);
		cpumask_clear_cpu(cpu, &cbcpumask);
	}
	// Built first: a refusal for want of memory leaves the instance
	// running on its old data, as the processor then stays.
	struct parallel_data *pd = padata_alloc_pd(pinst, &pcpumask, &cbcpumask);
	if (!pd)
		return -ENOMEM;
	if (!padata_validate_cpumask(pinst, &pcpumask) || !padata_validate_cpumask(pinst, &cbcpumask))
		__padata_stop(pinst);
	padata_replace(pinst, pd);
	return 0;
}

bool pinst_has_cpu(struct padata_instance *pinst, int cpu)
{
	return cpumask_test_cpu(cpu, &pinst->cpumask.pcpu) || cpumask_test_cpu(cpu, &pinst->cpumask.cbcpu);
}

int padata_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	auto *pinst = container_of(nfb, struct padata_instance, cpu_notifier);
	const int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	int err = 0;
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_ONLINE:
	case CPU_EV_DOWN_FAILED:
		if (!pinst_has_cpu(pinst, cpu))
			break;
		{
			MutexGuard guard(pinst->lock);
			err = __padata_add_cpu(pinst, cpu);
		}
		break;
	case CPU_EV_DOWN_PREPARE:
	case CPU_EV_UP_CANCELED:
		if (!pinst_has_cpu(pinst, cpu))
			break;
		{
			MutexGuard guard(pinst->lock);
			err = __padata_remove_cpu(pinst, cpu, true);
		}
		break;
	default:
		break;
	}
	return err ? notifier_from_errno(err) : NOTIFY_OK;
}

// ---- The instance's kobject ---------------------------------------------------

struct padata_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct padata_instance *pinst, struct attribute *attr, char *buf);
	ssize_t (*store)(struct padata_instance *pinst, struct attribute *attr, const char *buf, size_t count);
};

bool is_serial_attr(const struct attribute *attr) { return !strcmp(attr->name, "serial_cpumask"); }

ssize_t show_cpumask(struct padata_instance *pinst, struct attribute *attr, char *buf)
{
	MutexGuard guard(pinst->lock);
	const struct cpumask *cpumask = is_serial_attr(attr) ? &pinst->cpumask.cbcpu : &pinst->cpumask.pcpu;
	int len = bitmap_scnprintf(buf, PAGE_SIZE, cpumask->bits, nr_cpu_ids);
	if (PAGE_SIZE - static_cast<unsigned long>(len) < 2)
		return -EINVAL;
	buf[len++] = '\n';
	buf[len] = '\0';
	return len;
}

ssize_t store_cpumask(struct padata_instance *pinst, struct attribute *attr, const char *buf, size_t count)
{
	struct cpumask new_cpumask;
	cpumask_clear(&new_cpumask);
	int ret = bitmap_parse(buf, static_cast<unsigned int>(count), new_cpumask.bits, nr_cpumask_bits);
	if (ret < 0)
		return ret;
	const int mask_type = is_serial_attr(attr) ? PADATA_CPU_SERIAL : PADATA_CPU_PARALLEL;
	ret = padata_set_cpumask(pinst, mask_type, &new_cpumask);
	return ret ? ret : static_cast<ssize_t>(count);
}

padata_sysfs_entry serial_cpumask_attr = {{"serial_cpumask", 0644}, show_cpumask, store_cpumask};
padata_sysfs_entry parallel_cpumask_attr = {{"parallel_cpumask", 0644}, show_cpumask, store_cpumask};

struct attribute *padata_default_attrs[] = {
	&serial_cpumask_attr.attr,
	&parallel_cpumask_attr.attr,
	nullptr,
};

ssize_t padata_sysfs_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *pinst = container_of(kobj, struct padata_instance, kobj);
	auto *pentry = container_of(attr, struct padata_sysfs_entry, attr);
	return pentry->show ? pentry->show(pinst, attr, buf) : -EIO;
}

ssize_t padata_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *pinst = container_of(kobj, struct padata_instance, kobj);
	auto *pentry = container_of(attr, struct padata_sysfs_entry, attr);
	return pentry->store ? pentry->store(pinst, attr, buf, count) : -EIO;
}

const struct sysfs_ops padata_sysfs_ops = {
	.show = padata_sysfs_show,
	.store = padata_sysfs_store,
};

void padata_sysfs_release(struct kobject *kobj)
{
	auto *pinst = container_of(kobj, struct padata_instance, kobj);
	unregister_cpu_notifier(&pinst->cpu_notifier);
	padata_stop(pinst);
	padata_free_pd(pinst->pd);
	kfree(pinst);
}

const struct kobj_type padata_attr_type = {
	.release = padata_sysfs_release,
	.sysfs_ops = &padata_sysfs_ops,
	.default_attrs = padata_default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

} // namespace

extern "C" struct padata_instance *padata_alloc(struct workqueue_struct *wq, const struct cpumask *pcpumask,
						const struct cpumask *cbcpumask)
{
	auto *pinst = static_cast<struct padata_instance *>(kzalloc(sizeof(struct padata_instance), GFP_KERNEL));
	if (!pinst)
		return nullptr;
	{
		OnlineCpusGuard online;
		struct parallel_data *pd = nullptr;
		if (padata_validate_cpumask(pinst, pcpumask) && padata_validate_cpumask(pinst, cbcpumask))
			pd = padata_alloc_pd(pinst, pcpumask, cbcpumask);
		if (!pd) {
			kfree(pinst);
			return nullptr;
		}
		rcu_assign_pointer(pinst->pd, pd);
		pinst->wq = wq;
		cpumask_copy(&pinst->cpumask.pcpu, pcpumask);
		cpumask_copy(&pinst->cpumask.cbcpu, cbcpumask);
		pinst->flags = 0;
	}
	init_rwsem(&pinst->cpumask_change_notifier.rwsem);
	pinst->cpumask_change_notifier.head = nullptr;
	kobject_init(&pinst->kobj, &padata_attr_type);
	mutex_init(&pinst->lock);
	pinst->cpu_notifier.notifier_call = padata_cpu_callback;
	pinst->cpu_notifier.priority = 0;
	register_cpu_notifier(&pinst->cpu_notifier);
	return pinst;
}
EXPORT_SYMBOL(padata_alloc);

extern "C" struct padata_instance *padata_alloc_possible(struct workqueue_struct *wq)
{
	return padata_alloc(wq, cpu_possible_mask, cpu_possible_mask);
}
EXPORT_SYMBOL(padata_alloc_possible);

extern "C" void padata_free(struct padata_instance *pinst) { kobject_put(&pinst->kobj); }
EXPORT_SYMBOL(padata_free);

extern "C" int padata_do_parallel(struct padata_instance *pinst, struct padata_priv *padata, int cb_cpu)
{
	BottomHalvesOff bh; // the RCU reader section of the internal data
	struct parallel_data *pd = rcu_dereference_bh(pinst->pd);
	if (!(pinst->flags & PADATA_INIT) || (pinst->flags & PADATA_INVALID))
		return -EINVAL;
	// A number beyond the masks is in none of them.
	if (!padata_cpu_in_range(cb_cpu) || !cpumask_test_cpu(cb_cpu, &pd->cpumask.cbcpu))
		return -EINVAL;
	if ((pinst->flags & PADATA_RESET) || atomic_read(&pd->refcnt) >= MAX_OBJ_NUM)
		return -EBUSY;
	atomic_inc(&pd->refcnt);
	padata->pd = pd;
	padata->cb_cpu = cb_cpu;
	const int target_cpu = padata_cpu_hash(pd);
	padata->cpu = target_cpu;
	struct padata_parallel_queue *queue = per_cpu_ptr(pd->pqueue, target_cpu);
	{
		SpinLockGuard guard(queue->parallel.lock);
		list_add_tail(&padata->list, &queue->parallel.list);
	}
	queue_work_on(target_cpu, pinst->wq, &queue->work);
	return 0;
}
EXPORT_SYMBOL(padata_do_parallel);

extern "C" void padata_do_serial(struct padata_priv *padata)
{
	struct parallel_data *pd = padata->pd;
	{
		// The release pass looks for each sequence number on the
		// reorder list of the processor it was given to, so an object
		// finished later on another processor still goes there.
		// Bottom halves off: the reorder timer takes this lock too, and
		// an object may come here from outside the parallel worker.
		struct padata_parallel_queue *pqueue = per_cpu_ptr(pd->pqueue, padata->cpu);
		SpinLockBhGuard guard(pqueue->reorder.lock);
		atomic_inc(&pd->reorder_objects);
		list_add_tail(&padata->list, &pqueue->reorder.list);
	}
	padata_reorder(pd);
}
EXPORT_SYMBOL(padata_do_serial);

extern "C" int padata_set_cpumasks(struct padata_instance *pinst, const struct cpumask *pcpumask,
				   const struct cpumask *cbcpumask)
{
	MutexGuard guard(pinst->lock);
	OnlineCpusGuard online;
	return __padata_set_cpumasks(pinst, pcpumask, cbcpumask);
}
EXPORT_SYMBOL(padata_set_cpumasks);

extern "C" int padata_set_cpumask(struct padata_instance *pinst, int cpumask_type, const struct cpumask *cpumask)
{
	MutexGuard guard(pinst->lock);
	OnlineCpusGuard online;
	const struct cpumask *parallel_mask, *serial_mask;
	switch (cpumask_type) {
	case PADATA_CPU_PARALLEL:
		serial_mask = &pinst->cpumask.cbcpu;
		parallel_mask = cpumask;
		break;
	case PADATA_CPU_SERIAL:
		parallel_mask = &pinst->cpumask.pcpu;
		serial_mask = cpumask;
		break;
	default:
		return -EINVAL;
	}
	return __padata_set_cpumasks(pinst, parallel_mask, serial_mask);
}
EXPORT_SYMBOL(padata_set_cpumask);

extern "C" int padata_add_cpu(struct padata_instance *pinst, int cpu, int mask)
{
	if (!(mask & (PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL)) || !padata_cpu_in_range(cpu))
		return -EINVAL;
	MutexGuard guard(pinst->lock);
	OnlineCpusGuard online;
	if (mask & PADATA_CPU_SERIAL)
		cpumask_set_cpu(static_cast<unsigned int>(cpu), &pinst->cpumask.cbcpu);
	if (mask & PADATA_CPU_PARALLEL)
		cpumask_set_cpu(static_cast<unsigned int>(cpu), &pinst->cpumask.pcpu);
	return __padata_add_cpu(pinst, cpu);
}
EXPORT_SYMBOL(padata_add_cpu);

extern "C" int padata_remove_cpu(struct padata_instance *pinst, int cpu, int mask)
{
	if (!(mask & (PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL)) || !padata_cpu_in_range(cpu))
		return -EINVAL;
	MutexGuard guard(pinst->lock);
	OnlineCpusGuard online;
	if (mask & PADATA_CPU_SERIAL)
		cpumask_clear_cpu(cpu, &pinst->cpumask.cbcpu);
	if (mask & PADATA_CPU_PARALLEL)
		cpumask_clear_cpu(cpu, &pinst->cpumask.pcpu);
	return __padata_remove_cpu(pinst, cpu, false);
}
EXPORT_SYMBOL(padata_remove_cpu);

extern "C" int padata_start(struct padata_instance *pinst)
{
	MutexGuard guard(pinst->lock);
	return __padata_start(pinst);
}
EXPORT_SYMBOL(padata_start);

extern "C" void padata_stop(struct padata_instance *pinst)
{
	MutexGuard guard(pinst->lock);
	__padata_stop(pinst);
}
EXPORT_SYMBOL(padata_stop);

extern "C" int padata_register_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock)
{
	return blocking_notifier_chain_register(&pinst->cpumask_change_notifier, nblock);
}
EXPORT_SYMBOL(padata_register_cpumask_notifier);

extern "C" int padata_unregister_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock)
{
	return blocking_notifier_chain_unregister(&pinst->cpumask_change_notifier, nblock);
}
EXPORT_SYMBOL(padata_unregister_cpumask_notifier);
