// The system's processor maps and the constant masks read by cpumask_of.
//
// Only the maps are kept here so far; bringing processors up and down
// through the hotplug notifiers belongs here as well.
#include <varno/cpumask.h>
#include <varno/export.h>

namespace {

// Changed only through set_cpu_* and init_cpu_* (atomic per bit); online
// and active change under the hotplug lock once it exists.
constinit struct cpumask cpu_possible_bits;
constinit struct cpumask cpu_present_bits;
constinit struct cpumask cpu_online_bits;
constinit struct cpumask cpu_active_bits;

} // namespace

extern "C" {
const struct cpumask *const cpu_possible_mask = &cpu_possible_bits;
const struct cpumask *const cpu_present_mask = &cpu_present_bits;
const struct cpumask *const cpu_online_mask = &cpu_online_bits;
const struct cpumask *const cpu_active_mask = &cpu_active_bits;

constinit const unsigned long cpu_all_bits[BITS_TO_LONGS(NR_CPUS)] = {
	~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL};
static_assert(BITS_TO_LONGS(NR_CPUS) == 8);

#define CPU_BIT_ROW(x) {1UL << (x)}
#define CPU_BIT_ROWS8(x)                                                           \
	CPU_BIT_ROW(x), CPU_BIT_ROW((x) + 1), CPU_BIT_ROW((x) + 2), CPU_BIT_ROW((x) + 3), \
		CPU_BIT_ROW((x) + 4), CPU_BIT_ROW((x) + 5), CPU_BIT_ROW((x) + 6),  \
		CPU_BIT_ROW((x) + 7)
constinit const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)] = {
	{0},
	CPU_BIT_ROWS8(0), CPU_BIT_ROWS8(8), CPU_BIT_ROWS8(16), CPU_BIT_ROWS8(24),
	CPU_BIT_ROWS8(32), CPU_BIT_ROWS8(40), CPU_BIT_ROWS8(48), CPU_BIT_ROWS8(56),
};
#undef CPU_BIT_ROWS8
#undef CPU_BIT_ROW
}
EXPORT_SYMBOL(cpu_possible_mask);
EXPORT_SYMBOL(cpu_present_mask);
EXPORT_SYMBOL(cpu_online_mask);
EXPORT_SYMBOL(cpu_active_mask);
EXPORT_SYMBOL(cpu_all_bits);
EXPORT_SYMBOL(cpu_bit_bitmap);

namespace {

void set_or_clear(unsigned int cpu, struct cpumask *mask, bool value)
{
	if (value)
		cpumask_set_cpu(cpu, mask);
	else
		cpumask_clear_cpu(static_cast<int>(cpu), mask);
}

} // namespace

extern "C" void set_cpu_possible(unsigned int cpu, bool possible)
{
	set_or_clear(cpu, &cpu_possible_bits, possible);
}

extern "C" void set_cpu_present(unsigned int cpu, bool present)
{
	set_or_clear(cpu, &cpu_present_bits, present);
}

// Coming online makes a processor active as well; going offline leaves the
// active bit to the scheduler, which clears it before the processor leaves.
extern "C" void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		cpumask_set_cpu(cpu, &cpu_online_bits);
		cpumask_set_cpu(cpu, &cpu_active_bits);
	} else {
		cpumask_clear_cpu(static_cast<int>(cpu), &cpu_online_bits);
	}
}

extern "C" void set_cpu_active(unsigned int cpu, bool active)
{
	set_or_clear(cpu, &cpu_active_bits, active);
}

extern "C" void init_cpu_present(const struct cpumask *src)
{
	cpumask_copy(&cpu_present_bits, src);
}

extern "C" void init_cpu_possible(const struct cpumask *src)
{
	cpumask_copy(&cpu_possible_bits, src);
}

extern "C" void init_cpu_online(const struct cpumask *src)
{
	cpumask_copy(&cpu_online_bits, src);
}
