// Flexible proportions: the share of recent events that belongs to one of
// many sources, aged by periods (each period halves the weight of what
// came before, as many times as periods are declared).
#pragma once

#include <varno/percpu_counter.h>
#include <varno/seqlock.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

// Limits for the max variant are in units of 1 / FPROP_FRAC_BASE.
inline constexpr unsigned int FPROP_FRAC_SHIFT = 10;
inline constexpr unsigned long FPROP_FRAC_BASE = 1UL << FPROP_FRAC_SHIFT;

struct fprop_global {
	struct percpu_counter events; // starts at 1: a fraction never divides by 0
	unsigned int period;	      // periods declared so far
	seqcount_t sequence;	      // lets readers see a period change
};

struct fprop_local_single {
	unsigned long events;
	unsigned int period; // the global period caught up with
	raw_spinlock_t lock; // guards events and period while catching up
};

struct fprop_local_percpu {
	struct percpu_counter events;
	unsigned int period;
	raw_spinlock_t lock;
};

extern "C" {
int fprop_global_init(struct fprop_global *p);
void fprop_global_destroy(struct fprop_global *p);
bool fprop_new_period(struct fprop_global *p, int periods);

int fprop_local_init_single(struct fprop_local_single *pl);
void fprop_local_destroy_single(struct fprop_local_single *pl);
void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl);
void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
			   unsigned long *numerator, unsigned long *denominator);

int fprop_local_init_percpu(struct fprop_local_percpu *pl);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl);
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
			   unsigned long *numerator, unsigned long *denominator);
}
