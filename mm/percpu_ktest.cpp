// Per-CPU areas after start-up: one copy of the template per possible
// processor, and the boot processor running on its own copy; and the
// dynamic areas of the per-CPU allocator.
#include "percpu-internal.h"

#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/stackprotector.h>
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/mm.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/preempt.h>

namespace {
DEFINE_PER_CPU(unsigned long, percpu_ktest_word) = 0x0123456789abcdefUL;

unsigned long gs_word(unsigned long offset)
{
	unsigned long v;
	asm volatile("movq %%gs:(%1), %0" : "=r"(v) : "r"(offset));
	return v;
}
} // namespace

KTEST(percpu, offsets_and_numbers_of_every_possible_cpu)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		KT_EXPECT_EQ(per_cpu(this_cpu_off, cpu), per_cpu_offset(cpu));
		KT_EXPECT_EQ(per_cpu(cpu_number, cpu), static_cast<int>(cpu));
		// No processor runs on the template any more.
		KT_EXPECT(per_cpu_offset(cpu) != reinterpret_cast<unsigned long>(__per_cpu_load));
		KT_EXPECT_EQ(per_cpu_offset(cpu), reinterpret_cast<unsigned long>(pcpu_base_addr) + pcpu_unit_offsets[cpu]);
	}
}

KTEST(percpu, copies_of_every_possible_cpu_are_distinct)
{
	unsigned int a, b;
	size_t static_size = static_cast<size_t>(__per_cpu_end - __per_cpu_start);
	for_each_possible_cpu(a) {
		// Each copy starts as the template (or as an earlier run left it).
		unsigned long w = per_cpu(percpu_ktest_word, a);
		KT_EXPECT(w == 0x0123456789abcdefUL || w == a + 1 || w == 0xfeedfacecafef00dUL);
		for_each_possible_cpu(b) {
			if (a >= b)
				continue;
			unsigned long pa = per_cpu_offset(a), pb = per_cpu_offset(b);
			// Whole areas do not overlap.
			KT_EXPECT(pa + static_size <= pb || pb + static_size <= pa);
		}
	}
	for_each_possible_cpu(a)
		per_cpu(percpu_ktest_word, a) = a + 1;
	for_each_possible_cpu(a)
		KT_EXPECT_EQ(per_cpu(percpu_ktest_word, a), static_cast<unsigned long>(a) + 1);
}

KTEST(percpu, gs_base_reaches_this_cpus_copy)
{
	// Every read and the write must meet the same processor's copy.
	PreemptDisableGuard stay_here;
	int cpu = smp_processor_id();
	unsigned long gs_base = native_read_msr(MSR_GS_BASE);
	KT_EXPECT_EQ(gs_base, per_cpu_offset(cpu));
	KT_EXPECT_EQ(this_cpu_read(this_cpu_off), per_cpu_offset(cpu));

	this_cpu_write(percpu_ktest_word, 0xfeedfacecafef00dUL);
	KT_EXPECT_EQ(per_cpu(percpu_ktest_word, cpu), 0xfeedfacecafef00dUL);
	KT_EXPECT_EQ(gs_word(reinterpret_cast<unsigned long>(&percpu_ktest_word)), 0xfeedfacecafef00dUL);
	KT_EXPECT_EQ(this_cpu_ptr(&percpu_ktest_word), &per_cpu(percpu_ktest_word, cpu));
}

KTEST(percpu, stack_canary_survives_the_move)
{
	// Compiled code reads the canary through %gs: the copy must hold the
	// boot task's value, or every protected function would panic.
	KT_EXPECT_EQ(this_cpu_stack_canary(), current->stack_canary);
	KT_EXPECT(current->stack_canary != 0);
}

KTEST(percpu, interrupt_stack_tops_point_into_each_area)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KT_EXPECT_EQ(reinterpret_cast<unsigned long>(per_cpu(irq_stack_ptr, cpu)),
			     per_cpu_offset(cpu) + 16384 - 64);
}

// ---- Dynamic areas -----------------------------------------------------------

namespace {

// The chunk whose units hold the per-CPU pointer's areas, or NULL.
struct pcpu_chunk *chunk_of(void *ptr)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(ptr) + reinterpret_cast<unsigned long>(pcpu_base_addr);
	SpinLockIrqSaveGuard guard(pcpu_lock);
	for (int slot = 0; slot < pcpu_nr_slots; slot++) {
		struct pcpu_chunk *chunk;
		list_for_each_entry(chunk, &pcpu_slot[slot], list) {
			const auto base = reinterpret_cast<unsigned long>(chunk->base_addr);
			if (addr >= base && addr < base + static_cast<unsigned long>(pcpu_unit_size))
				return chunk;
		}
	}
	return nullptr;
}

int chunks_in_slot(int slot)
{
	SpinLockIrqSaveGuard guard(pcpu_lock);
	int n = 0;
	struct pcpu_chunk *chunk;
	list_for_each_entry(chunk, &pcpu_slot[slot], list)
		n++;
	return n;
}

bool chunk_exists(const struct pcpu_chunk *wanted)
{
	SpinLockIrqSaveGuard guard(pcpu_lock);
	for (int slot = 0; slot < pcpu_nr_slots; slot++) {
		struct pcpu_chunk *chunk;
		list_for_each_entry(chunk, &pcpu_slot[slot], list)
			if (chunk == wanted)
				return true;
	}
	return false;
}

constexpr int max_areas = 512;
void *areas[max_areas];

} // namespace

KTEST(percpu, alloc_grows_into_new_chunks_and_the_spare_ones_are_reclaimed)
{
	// Largest areas until two chunks that did not exist before have
	// served one: the second is built only once the first is full.
	struct pcpu_chunk *fresh[2] = {nullptr, nullptr};
	int nr_fresh = 0, n = 0;
	const int spare_before = chunks_in_slot(pcpu_nr_slots - 1);
	while (nr_fresh < 2 && n < max_areas) {
		void *p = __alloc_percpu(PCPU_MIN_UNIT_SIZE, 8);
		KT_ASSERT(p != nullptr);
		areas[n++] = p;
		struct pcpu_chunk *chunk = chunk_of(p);
		KT_ASSERT(chunk != nullptr);
		KT_EXPECT(!chunk->immutable);
		if (chunk->free_size == pcpu_unit_size - PCPU_MIN_UNIT_SIZE && (!nr_fresh || chunk != fresh[0]))
			fresh[nr_fresh++] = chunk;
	}
	KT_ASSERT(nr_fresh == 2);
	KT_EXPECT(fresh[0] != fresh[1]);

	// Every processor's copy is whole, zeroed, and apart from the others.
	unsigned int cpu;
	for (int i = 0; i < n; i++) {
		for_each_possible_cpu(cpu) {
			auto *words = static_cast<unsigned long *>(per_cpu_ptr(areas[i], cpu));
			KT_EXPECT_EQ(words[0], 0UL);
			KT_EXPECT_EQ(words[PCPU_MIN_UNIT_SIZE / sizeof(long) - 1], 0UL);
			for (size_t w = 0; w < PCPU_MIN_UNIT_SIZE / sizeof(long); w++)
				words[w] = (static_cast<unsigned long>(i) << 16) | cpu;
		}
	}
	for (int i = 0; i < n; i++) {
		for_each_possible_cpu(cpu) {
			auto *words = static_cast<unsigned long *>(per_cpu_ptr(areas[i], cpu));
			bool whole = true;
			for (size_t w = 0; w < PCPU_MIN_UNIT_SIZE / sizeof(long); w++)
				whole &= words[w] == ((static_cast<unsigned long>(i) << 16) | cpu);
			KT_EXPECT(whole);
			// Each copy sits in the processor's unit of its chunk, on
			// the page the allocator mapped there.
			struct pcpu_chunk *chunk = chunk_of(areas[i]);
			const unsigned long unit =
				reinterpret_cast<unsigned long>(chunk->base_addr) + pcpu_unit_offsets[cpu];
			const auto addr = reinterpret_cast<unsigned long>(words);
			KT_EXPECT(addr >= unit && addr + PCPU_MIN_UNIT_SIZE <= unit + pcpu_unit_size);
			KT_EXPECT_EQ(per_cpu_ptr_to_phys(words),
				     page_to_phys(vmalloc_to_page(words)) + offset_in_page(words));
		}
	}

	for (int i = 0; i < n; i++)
		free_percpu(areas[i]);
	// The frees queued the reclaim (which may have run already).
	KT_EXPECT(work_pending(&pcpu_reclaim_work) || chunks_in_slot(pcpu_nr_slots - 1) == 1);

	// Once it has run one wholly free chunk stays as the spare.
	flush_work(&pcpu_reclaim_work);
	KT_EXPECT_EQ(chunks_in_slot(pcpu_nr_slots - 1), 1);
	void *p = __alloc_percpu(8, 8);
	KT_ASSERT(p != nullptr);
	free_percpu(p);
	flush_work(&pcpu_reclaim_work);
	KT_EXPECT_EQ(chunks_in_slot(pcpu_nr_slots - 1), 1);
	KT_EXPECT(!chunk_exists(fresh[0]) || !chunk_exists(fresh[1]));
	KT_EXPECT(spare_before <= 1);
}

KTEST(percpu, small_areas_come_from_the_first_chunk_at_each_cpus_offset)
{
	auto *p = alloc_percpu(u64);
	KT_ASSERT(p != nullptr);
	KT_EXPECT(chunk_of(p) == pcpu_first_chunk);
	const auto off = reinterpret_cast<unsigned long>(p);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		u64 *copy = per_cpu_ptr(p, cpu);
		const unsigned long unit = reinterpret_cast<unsigned long>(pcpu_base_addr) + pcpu_unit_offsets[cpu];
		KT_EXPECT_EQ(reinterpret_cast<unsigned long>(copy), unit + off);
		KT_EXPECT_EQ(*copy, 0ULL);
		// Embedded in the direct mapping, or mapped page by page in
		// vmalloc space (percpu_alloc=page).
		const auto a = reinterpret_cast<unsigned long>(copy);
		if (a >= VMALLOC_START && a <= VMALLOC_END)
			KT_EXPECT_EQ(per_cpu_ptr_to_phys(copy),
				     page_to_phys(vmalloc_to_page(copy)) + offset_in_page(copy));
		else
			KT_EXPECT_EQ(per_cpu_ptr_to_phys(copy), __pa(copy));
		*copy = 0xdeadbeefULL + cpu;
		// Beyond the image's static data: no kernel per-CPU variable.
		KT_EXPECT(!is_kernel_percpu_address(reinterpret_cast<unsigned long>(copy)));
	}
	free_percpu(p);
	// The same room again, zeroed.
	auto *q = alloc_percpu(u64);
	KT_ASSERT(q != nullptr);
	for_each_possible_cpu(cpu)
		KT_EXPECT_EQ(*per_cpu_ptr(q, cpu), 0ULL);
	free_percpu(q);
	free_percpu(nullptr);
}

KTEST(percpu, reserved_areas_lie_between_the_static_data_and_the_dynamic_area)
{
	const auto static_size = static_cast<unsigned long>(__per_cpu_end - __per_cpu_start);
	void *p = __alloc_reserved_percpu(64, 64);
	KT_ASSERT(p != nullptr);
	const auto off = reinterpret_cast<unsigned long>(p);
	KT_EXPECT(off >= static_size);
	KT_EXPECT(off + 64 <= static_cast<unsigned long>(pcpu_reserved_chunk_limit));
	KT_EXPECT(off % 64 == 0);
	free_percpu(p);
}

KTEST(percpu, kernel_percpu_addresses_are_the_static_copies)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		KT_EXPECT(is_kernel_percpu_address(reinterpret_cast<unsigned long>(&per_cpu(percpu_ktest_word, cpu))));
		KT_EXPECT(is_kernel_percpu_address(per_cpu_offset(cpu)));
		KT_EXPECT(!is_kernel_percpu_address(per_cpu_offset(cpu) +
						    static_cast<unsigned long>(__per_cpu_end - __per_cpu_start)));
	}
	KT_EXPECT(!is_kernel_percpu_address(reinterpret_cast<unsigned long>(&areas[0])));
}

KTEST(percpu, illegal_sizes_and_alignments_are_refused)
{
	struct {
		size_t size, align;
	} const bad[] = {{0, 8}, {PCPU_MIN_UNIT_SIZE + 1, 8}, {8, 8192}, {8, 24}, {~size_t{0}, 8}};
	for (const auto &c : bad)
		KT_EXPECT(__alloc_percpu(c.size, c.align) == nullptr);
	// The limits themselves are allowed; size 1 and align 1 are rounded.
	void *p = __alloc_percpu(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
	KT_EXPECT(p != nullptr);
	KT_EXPECT(reinterpret_cast<unsigned long>(per_cpu_ptr(p, 0)) % PAGE_SIZE == 0);
	free_percpu(p);
	void *a = __alloc_percpu(1, 1);
	void *b = __alloc_percpu(1, 1);
	KT_EXPECT(a && b);
	KT_EXPECT(reinterpret_cast<unsigned long>(a) % 2 == 0 && reinterpret_cast<unsigned long>(b) % 2 == 0);
	free_percpu(a);
	free_percpu(b);
}
