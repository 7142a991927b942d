// Dynamic per-CPU allocation, in the form the kernel has until the per-CPU
// chunk allocator takes over (and this file goes): a fixed reserve inside
// the static per-CPU area, so that every processor's copy of an allocation
// lies at the same offset from its area's start, as per_cpu_ptr requires.
//
// The reserve is cut into 16-byte units; `unit_map` holds, for the first
// unit of each allocation, its length in units, and marks the others used.
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

constexpr size_t reserve_size = 8 * SZ_1K;
constexpr size_t unit = 16;
constexpr size_t nr_units = reserve_size / unit;

// unit_map values besides a length: free, or a later unit of an allocation.
constexpr u16 unit_free = 0;
constexpr u16 unit_tail = 0xffff;

} // namespace

DEFINE_PER_CPU_PAGE_ALIGNED(char[reserve_size], pcpu_early_reserve);

namespace {

constinit DEFINE_SPINLOCK(pcpu_reserve_lock);
constinit u16 unit_map[nr_units]; // guarded by pcpu_reserve_lock

// First fit; the index of the first unit, or nr_units when none fits.
size_t find_run_locked(size_t units, size_t align_units)
{
	for (size_t start = 0; start + units <= nr_units; start += align_units) {
		size_t i = 0;
		while (i < units && unit_map[start + i] == unit_free)
			i++;
		if (i == units)
			return start;
	}
	return nr_units;
}

} // namespace

extern "C" {

// Zeroed on every possible processor; NULL when the reserve is exhausted.
void *__alloc_percpu(size_t size, size_t align)
{
	if (size == 0 || size > reserve_size || (align & (align - 1)) != 0 || align > SZ_4K)
		return nullptr;

	size_t units = DIV_ROUND_UP(size, unit);
	size_t align_units = max(align, unit) / unit;
	size_t start;
	{
		SpinLockIrqSaveGuard guard(pcpu_reserve_lock);
		start = find_run_locked(units, align_units);
		if (start == nr_units)
			return nullptr;
		unit_map[start] = static_cast<u16>(units);
		for (size_t i = 1; i < units; i++)
			unit_map[start + i] = unit_tail;
	}

	char *ptr = &pcpu_early_reserve[start * unit];
	int cpu;
	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(ptr, cpu), 0, units * unit);
	return ptr;
}
EXPORT_SYMBOL(__alloc_percpu);

void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	char *base = pcpu_early_reserve;
	char *p = static_cast<char *>(ptr);
	size_t off = static_cast<size_t>(p - base);
	if (WARN_ON_ONCE(p < base || off >= reserve_size || off % unit))
		return;

	SpinLockIrqSaveGuard guard(pcpu_reserve_lock);
	size_t start = off / unit;
	u16 units = unit_map[start];
	if (WARN_ON_ONCE(units == unit_free || units == unit_tail))
		return;
	for (size_t i = 0; i < units; i++)
		unit_map[start + i] = unit_free;
}
EXPORT_SYMBOL(free_percpu);

} // extern "C"
