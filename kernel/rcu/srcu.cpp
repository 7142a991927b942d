// Sleepable RCU, smallest form: see include/varno/srcu.h.
//
// Why one flip is enough: a reader loads the phase, counts itself in it,
// then (after a full barrier) reads the protected data. If the writer saw
// the old phase's count at zero before the reader counted itself, the
// reader's data load comes after the writer's update, so it sees the new
// data; otherwise the writer waits for it.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/srcu.h>

extern "C" int init_srcu_struct(struct srcu_struct *sp)
{
	sp->completed = 0;
	atomic_set(&sp->readers[0], 0);
	atomic_set(&sp->readers[1], 0);
	init_waitqueue_head(&sp->wq);
	mutex_init(&sp->mutex);
	return 0;
}
EXPORT_SYMBOL_GPL(init_srcu_struct);

extern "C" void cleanup_srcu_struct(struct srcu_struct *sp)
{
	WARN_ON(atomic_read(&sp->readers[0]) || atomic_read(&sp->readers[1]));
}
EXPORT_SYMBOL_GPL(cleanup_srcu_struct);

extern "C" int srcu_read_lock(struct srcu_struct *sp)
{
	int idx = static_cast<int>(__atomic_load_n(&sp->completed, __ATOMIC_RELAXED) & 1);
	atomic_inc(&sp->readers[idx]);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return idx;
}
EXPORT_SYMBOL_GPL(srcu_read_lock);

extern "C" void srcu_read_unlock(struct srcu_struct *sp, int idx)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (atomic_dec_return(&sp->readers[idx]) == 0)
		wake_up(&sp->wq);
}
EXPORT_SYMBOL_GPL(srcu_read_unlock);

extern "C" void synchronize_srcu(struct srcu_struct *sp)
{
	mutex_lock(&sp->mutex);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	int idx = static_cast<int>(sp->completed & 1);
	__atomic_store_n(&sp->completed, sp->completed + 1, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wait_event(sp->wq, atomic_read(&sp->readers[idx]) == 0);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	mutex_unlock(&sp->mutex);
}
EXPORT_SYMBOL_GPL(synchronize_srcu);
