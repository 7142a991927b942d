// Local-global locks.
//
// Nothing counts preemption here: the kernel reschedules only at explicit
// points, so the holder of a local lock keeps its processor.
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/lglock.h>

extern "C" {

// The per-processor locks are statically zero, which is unlocked.
void lg_lock_init(struct lglock *, const char *)
{
}
EXPORT_SYMBOL(lg_lock_init);

void lg_local_lock(struct lglock *lg)
{
	arch_spin_lock(this_cpu_ptr(lg->lock));
}
EXPORT_SYMBOL(lg_local_lock);

void lg_local_unlock(struct lglock *lg)
{
	arch_spin_unlock(this_cpu_ptr(lg->lock));
}
EXPORT_SYMBOL(lg_local_unlock);

void lg_local_lock_cpu(struct lglock *lg, int cpu)
{
	arch_spin_lock(per_cpu_ptr(lg->lock, cpu));
}
EXPORT_SYMBOL(lg_local_lock_cpu);

void lg_local_unlock_cpu(struct lglock *lg, int cpu)
{
	arch_spin_unlock(per_cpu_ptr(lg->lock, cpu));
}
EXPORT_SYMBOL(lg_local_unlock_cpu);

void lg_global_lock(struct lglock *lg)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		arch_spin_lock(per_cpu_ptr(lg->lock, cpu));
}
EXPORT_SYMBOL(lg_global_lock);

void lg_global_unlock(struct lglock *lg)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		arch_spin_unlock(per_cpu_ptr(lg->lock, cpu));
}
EXPORT_SYMBOL(lg_global_unlock);

} // extern "C"
