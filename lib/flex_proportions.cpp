// Flexible proportions. Every source counts its events; the global counter
// counts all of them. A new period ages the global count at once; each
// source catches up lazily (before its next event or read) by shifting
// its own count right by the periods it missed.
#include <varno/flex_proportions.h>
#include <varno/cpumask.h>
#include <varno/bitops.h>
#include <varno/irqflags.h>
#include <varno/spinlock.h>

namespace {

// The batch of the per-source per-CPU counters: 8 * (1 + floor(log2
// nr_cpu_ids)). The global counter keeps the system-wide batch: it is
// shared by every source, and folding it more often would only add
// contention on its lock.
s32 prop_batch()
{
	unsigned long n = nr_cpu_ids > 0 ? static_cast<unsigned long>(nr_cpu_ids) : 1;
	return 8 * (1 + static_cast<s32>(__ilog2_u64(n)));
}

// Brings a source up to the current period: age(behind) ages its count
// by the periods it missed. Only the first caller after a new period
// takes the lock; the others see the period already caught up.
template <typename Local, typename Age>
void reflect_period(fprop_global *p, Local *pl, Age age)
{
	unsigned int period = p->period;
	if (pl->period == period)
		return;
	RawSpinLockIrqSaveGuard guard(pl->lock);
	if (pl->period >= period)
		return;
	age(period - pl->period);
	pl->period = period;
}

void fprop_reflect_period_single(fprop_global *p, fprop_local_single *pl)
{
	reflect_period(p, pl, [pl](unsigned int behind) {
		if (behind < BITS_PER_LONG)
			pl->events >>= behind;
		else
			pl->events = 0;
	});
}

void fprop_reflect_period_percpu(fprop_global *p, fprop_local_percpu *pl)
{
	reflect_period(p, pl, [pl](unsigned int behind) {
		if (behind < BITS_PER_LONG) {
			s64 val = percpu_counter_read(&pl->events);
			if (val < static_cast<s64>(nr_cpu_ids) * prop_batch())
				val = percpu_counter_sum(&pl->events);
			__percpu_counter_add(&pl->events, -val + (val >> behind), prop_batch());
		} else {
			percpu_counter_set(&pl->events, 0);
		}
	});
}

// The source's share, read again if a new period began meanwhile: the
// source's count and the global count must both come from one period, or
// an aged global count set against an unaged source would report a share
// of 1.
template <typename ReadLocal>
void stable_fraction(fprop_global *p, unsigned long *numerator, unsigned long *denominator,
		     ReadLocal read_local)
{
	unsigned int seq;
	s64 num, den;
	do {
		seq = read_seqcount_begin(&p->sequence);
		num = read_local();
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));
	if (num < 0)
		num = 0;
	// The share never exceeds 1.
	if (den <= num)
		den = num ? num : 1;
	*numerator = static_cast<unsigned long>(num);
	*denominator = static_cast<unsigned long>(den);
}

} // namespace

extern "C" int fprop_global_init(struct fprop_global *p)
{
	p->period = 0;
	seqcount_init(&p->sequence);
	return percpu_counter_init(&p->events, 1);
}

extern "C" void fprop_global_destroy(struct fprop_global *p)
{
	percpu_counter_destroy(&p->events);
}

extern "C" bool fprop_new_period(struct fprop_global *p, int periods)
{
	IrqSaveGuard irqs;
	s64 events = percpu_counter_sum(&p->events);
	// Nothing but the initial 1: nothing to age.
	if (events <= 1)
		return false;
	write_seqcount_begin(&p->sequence);
	if (periods < 64)
		events -= events >> periods;
	// Counted by adding the negative, so events counted meanwhile stay.
	percpu_counter_add(&p->events, -events);
	p->period += periods;
	write_seqcount_end(&p->sequence);
	return true;
}

extern "C" int fprop_local_init_single(struct fprop_local_single *pl)
{
	pl->events = 0;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

extern "C" void fprop_local_destroy_single(struct fprop_local_single *) {}

extern "C" void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	fprop_reflect_period_single(p, pl);
	pl->events++;
	percpu_counter_add(&p->events, 1);
}

extern "C" void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
				      unsigned long *numerator, unsigned long *denominator)
{
	stable_fraction(p, numerator, denominator, [p, pl] {
		fprop_reflect_period_single(p, pl);
		return static_cast<s64>(pl->events);
	});
}

extern "C" int fprop_local_init_percpu(struct fprop_local_percpu *pl)
{
	int err = percpu_counter_init(&pl->events, 0);
	if (err)
		return err;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

extern "C" void fprop_local_destroy_percpu(struct fprop_local_percpu *pl)
{
	percpu_counter_destroy(&pl->events);
}

extern "C" void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	fprop_reflect_period_percpu(p, pl);
	__percpu_counter_add(&pl->events, 1, prop_batch());
	percpu_counter_add(&p->events, 1);
}

extern "C" void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
				      unsigned long *numerator, unsigned long *denominator)
{
	stable_fraction(p, numerator, denominator, [p, pl] {
		fprop_reflect_period_percpu(p, pl);
		return static_cast<s64>(percpu_counter_read_positive(&pl->events));
	});
}

extern "C" void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl,
				       int max_frac)
{
	if (max_frac < static_cast<int>(FPROP_FRAC_BASE)) {
		unsigned long numerator, denominator;
		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		if (numerator > ((static_cast<u64>(denominator) * max_frac) >> FPROP_FRAC_SHIFT))
			return;
	} else {
		fprop_reflect_period_percpu(p, pl);
	}
	__percpu_counter_add(&pl->events, 1, prop_batch());
	percpu_counter_add(&p->events, 1);
}
