// Exponentially weighted moving average, in fixed point.
#pragma once

struct ewma {
	unsigned long internal; // the average scaled by 2^factor; 0 before the first sample
	unsigned long factor;	// log2 of the scale
	unsigned long weight;	// log2 of the weight of the past
};

extern "C" {
// factor and weight must be non-zero powers of two.
void ewma_init(struct ewma *avg, unsigned long factor, unsigned long weight);
struct ewma *ewma_add(struct ewma *avg, unsigned long val);
}

static inline unsigned long ewma_read(const struct ewma *avg)
{
	return avg->internal >> avg->factor;
}
