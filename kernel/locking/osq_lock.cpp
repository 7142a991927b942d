// The optimistic spin queue: an MCS-style queue of per-processor nodes.
//
// A processor spins on at most one sleeping lock at a time, so one node per
// processor is enough. Each queued spinner polls only its own node's
// `locked`, in its own processor's memory; the predecessor sets it when the
// node becomes head. A spinner that must reschedule leaves the queue
// without losing its successor.
#include <asm/processor.h>
#include <varno/osq_lock.h>
#include <varno/percpu.h>
#include <varno/sched.h>

namespace {

DEFINE_PER_CPU(struct optimistic_spin_node, osq_node);

int encode_cpu(int cpu_nr)
{
	return cpu_nr + 1;
}

struct optimistic_spin_node *decode_cpu(int encoded)
{
	return per_cpu_ptr(&osq_node, encoded - 1);
}

template <typename T>
T *xchg_ptr(T **p, T *v)
{
	return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

template <typename T>
bool cmpxchg_ptr(T **p, T *old, T *v)
{
	return __atomic_compare_exchange_n(p, &old, v, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

// The wait-next step: returns this node's successor once it is linked, or
// NULL when this node was last (the queue then ends at prev, or is empty).
struct optimistic_spin_node *osq_wait_next(struct optimistic_spin_queue *lock,
					   struct optimistic_spin_node *node,
					   struct optimistic_spin_node *prev)
{
	const int curr = encode_cpu(smp_processor_id());
	const int old = prev ? prev->cpu : OSQ_UNLOCKED_VAL;

	for (;;) {
		if (atomic_read(&lock->tail) == curr && atomic_cmpxchg(&lock->tail, curr, old) == curr)
			return nullptr;
		if (READ_ONCE(node->next)) {
			struct optimistic_spin_node *next = xchg_ptr(&node->next, static_cast<optimistic_spin_node *>(nullptr));
			if (next)
				return next;
		}
		cpu_relax();
	}
}

} // namespace

extern "C" bool osq_lock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node = this_cpu_ptr(&osq_node);
	const int curr = encode_cpu(smp_processor_id());

	node->locked = 0;
	node->next = nullptr;
	node->cpu = curr;

	const int old = atomic_xchg(&lock->tail, curr);
	if (old == OSQ_UNLOCKED_VAL)
		return true;

	struct optimistic_spin_node *prev = decode_cpu(old);
	node->prev = prev;
	WRITE_ONCE(prev->next, node);

	while (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE)) {
		if (need_resched())
			goto unqueue;
		cpu_relax();
	}
	return true;

unqueue:
	// Step one: unlink from the predecessor. It may itself be leaving and
	// relink this node to its own predecessor meanwhile, so re-read prev.
	for (;;) {
		if (READ_ONCE(prev->next) == node && cmpxchg_ptr(&prev->next, node, static_cast<optimistic_spin_node *>(nullptr)))
			break;
		// Handed the queue meanwhile: take it.
		if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			return true;
		cpu_relax();
		prev = READ_ONCE(node->prev);
	}

	// Step two: find the successor, or make prev the tail.
	struct optimistic_spin_node *next = osq_wait_next(lock, node, prev);
	if (!next)
		return false;

	// Step three: link successor and predecessor directly.
	WRITE_ONCE(next->prev, prev);
	WRITE_ONCE(prev->next, next);
	return false;
}

extern "C" void osq_unlock(struct optimistic_spin_queue *lock)
{
	const int curr = encode_cpu(smp_processor_id());

	if (atomic_cmpxchg(&lock->tail, curr, OSQ_UNLOCKED_VAL) == curr)
		return;

	struct optimistic_spin_node *node = this_cpu_ptr(&osq_node);
	struct optimistic_spin_node *next = xchg_ptr(&node->next, static_cast<optimistic_spin_node *>(nullptr));
	if (next) {
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
		return;
	}
	next = osq_wait_next(lock, node, nullptr);
	if (next)
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
}
