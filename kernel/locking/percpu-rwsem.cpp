// Per-CPU reader-writer semaphores.
//
// Readers on different processors write no shared cache line while no
// writer exists; the price is two expedited grace periods per writer. A
// writer first raises write_ctr and waits for a grace period, after which
// every reader that could still take the fast path has left it; it then
// takes rw_sem, moves the fast counts into slow_read_ctr and sleeps until
// that drains to zero.
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/percpu-rwsem.h>
#include <varno/percpu.h>
#include <varno/percpu_counter.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>

extern "C" {

int __percpu_init_rwsem(struct percpu_rw_semaphore *brw, const char *name, void *key)
{
	brw->fast_read_ctr = static_cast<unsigned int *>(__alloc_percpu(sizeof(unsigned int), alignof(unsigned int)));
	if (unlikely(!brw->fast_read_ctr))
		return -ENOMEM;
	__init_rwsem(&brw->rw_sem, name, key);
	atomic_set(&brw->write_ctr, 0);
	atomic_set(&brw->slow_read_ctr, 0);
	init_waitqueue_head(&brw->write_waitq);
	return 0;
}
EXPORT_SYMBOL(__percpu_init_rwsem);

void percpu_free_rwsem(struct percpu_rw_semaphore *brw)
{
	free_percpu(brw->fast_read_ctr);
	brw->fast_read_ctr = nullptr;
}
EXPORT_SYMBOL(percpu_free_rwsem);

void percpu_down_read(struct percpu_rw_semaphore *brw)
{
	_cond_resched();
	// Without preemption counting the task keeps this processor between
	// the test and the increment; the writer's grace period waits for
	// exactly such sections.
	if (likely(!atomic_read(&brw->write_ctr))) {
		(*this_cpu_ptr(brw->fast_read_ctr))++;
		return;
	}
	down_read(&brw->rw_sem);
	atomic_inc(&brw->slow_read_ctr);
	// The raw release: the reader is accounted in slow_read_ctr now.
	__up_read(&brw->rw_sem);
}
EXPORT_SYMBOL(percpu_down_read);

void percpu_up_read(struct percpu_rw_semaphore *brw)
{
	if (likely(!atomic_read(&brw->write_ctr))) {
		(*this_cpu_ptr(brw->fast_read_ctr))--;
		return;
	}
	// A reader that entered fast is counted in the sum the writer moved
	// into slow_read_ctr.
	if (atomic_dec_and_test(&brw->slow_read_ctr))
		wake_up_all(&brw->write_waitq);
}
EXPORT_SYMBOL(percpu_up_read);

void percpu_down_write(struct percpu_rw_semaphore *brw)
{
	atomic_inc(&brw->write_ctr);
	// Every processor has passed a quiescent state: no reader is between
	// its test of write_ctr and its fast-path change any more.
	synchronize_sched_expedited();
	down_write(&brw->rw_sem);

	unsigned int sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned int *ctr = per_cpu_ptr(brw->fast_read_ctr, cpu);
		sum += *ctr;
		*ctr = 0;
	}
	atomic_add(static_cast<int>(sum), &brw->slow_read_ctr);

	wait_event(brw->write_waitq, !atomic_read(&brw->slow_read_ctr));
}
EXPORT_SYMBOL(percpu_down_write);

void percpu_up_write(struct percpu_rw_semaphore *brw)
{
	up_write(&brw->rw_sem);
	// Readers that see write_ctr drop to 0 must also see everything the
	// writer did.
	synchronize_sched_expedited();
	atomic_dec(&brw->write_ctr);
}
EXPORT_SYMBOL(percpu_up_write);

} // extern "C"
