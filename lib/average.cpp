// Exponentially weighted moving average: each sample counts 1/weight, the
// past (weight - 1)/weight.
#include <varno/average.h>
#include <varno/bitops.h>
#include <varno/bug.h>

namespace {
bool is_power_of_2(unsigned long n)
{
	return n != 0 && (n & (n - 1)) == 0;
}
} // namespace

extern "C" void ewma_init(struct ewma *avg, unsigned long factor, unsigned long weight)
{
	WARN_ON(!is_power_of_2(weight) || !is_power_of_2(factor));
	// A zero would make every read a division by nothing; fall back to 1.
	avg->weight = weight ? __ilog2_u64(weight) : 0;
	avg->factor = factor ? __ilog2_u64(factor) : 0;
	avg->internal = 0;
}

extern "C" struct ewma *ewma_add(struct ewma *avg, unsigned long val)
{
	unsigned long internal = __atomic_load_n(&avg->internal, __ATOMIC_RELAXED);
	unsigned long next = internal ?
		(((internal << avg->weight) - internal) + (val << avg->factor)) >> avg->weight :
		(val << avg->factor);
	__atomic_store_n(&avg->internal, next, __ATOMIC_RELAXED);
	return avg;
}
