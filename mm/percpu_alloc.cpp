// Dynamic per-CPU allocation: areas handed out from the first chunk and
// from chunks built in vmalloc space, one region per processor group
// placed at the first chunk's group distances, whose pages are allocated
// and mapped when an area first needs them.
//
// Lock order: pcpu_alloc_mutex, then pcpu_lock. The mutex serialises
// allocation (with map growth, chunk creation and population) against
// reclaim and guards the scratch buffers; pcpu_lock is dropped whenever
// memory is allocated, so every decision taken under it is re-checked
// after retaking it.
#include "percpu-internal.h"

#include <asm/numa.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>

namespace {

// The largest area and alignment one allocation may ask for.
constexpr size_t pcpu_max_size = PCPU_MIN_UNIT_SIZE;
constexpr size_t pcpu_max_align = PAGE_SIZE;

// Maps and chunk records: zeroed kernel memory.
constexpr gfp_t pcpu_map_gfp = gfp_t{GFP_KERNEL} | GFP_ZERO;
static_assert(pcpu_map_gfp == 0x80d0);
// The pages behind dynamic chunks.
constexpr gfp_t pcpu_page_gfp = gfp_t{GFP_KERNEL} | GFP_HIGHMEM | GFP_COLD;
static_assert(pcpu_page_gfp == 0x1d2);

constinit DEFINE_MUTEX(pcpu_alloc_mutex);

// Scratch buffers of population and reclaim, kept once allocated:
// nr_units * unit_pages page pointers and a unit_pages-bit bitmap.
// Guarded by pcpu_alloc_mutex.
struct page **pcpu_scratch_pages;
unsigned long *pcpu_scratch_bitmap;

// Allocation failures still to be reported. Guarded by pcpu_alloc_mutex.
int pcpu_warn_limit = 10;

// A free before the work queues exist left a second wholly free chunk
// behind: the next allocation reclaims the spare ones before it looks
// for room. Guarded by pcpu_lock.
bool pcpu_reclaim_pending;

// pcpu_lock with interrupts saved, released and retaken around the
// allocations made in the middle of pcpu_alloc; released at scope end if
// held.
class PcpuLockHold {
public:
	[[nodiscard]] PcpuLockHold() { lock(); }
	~PcpuLockHold()
	{
		if (held_)
			unlock();
	}
	PcpuLockHold(const PcpuLockHold &) = delete;
	PcpuLockHold &operator=(const PcpuLockHold &) = delete;

	void lock()
	{
		flags_ = lock_guard_ops::Spin::lock_irqsave(&pcpu_lock);
		held_ = true;
	}
	bool held() const { return held_; }
	void unlock()
	{
		held_ = false;
		lock_guard_ops::Spin::unlock_irqrestore(&pcpu_lock, flags_);
	}

private:
	unsigned long flags_ = 0;
	bool held_ = false;
};

void *pcpu_mem_zalloc(size_t size)
{
	if (WARN_ON_ONCE(!slab_is_available()))
		return nullptr;
	if (size <= PAGE_SIZE)
		return kzalloc(size, pcpu_map_gfp);
	return vzalloc(size);
}

void pcpu_mem_free(void *ptr, size_t size)
{
	if (size <= PAGE_SIZE)
		kfree(ptr);
	else
		vfree(ptr);
}

// Grows the map to new_alloc entries unless someone did meanwhile.
int pcpu_extend_area_map(struct pcpu_chunk *chunk, int new_alloc)
{
	const size_t new_size = static_cast<size_t>(new_alloc) * sizeof(int);
	auto *new_map = static_cast<int *>(pcpu_mem_zalloc(new_size));
	if (!new_map)
		return -ENOMEM;

	int *old = new_map;
	size_t old_size = new_size;
	{
		SpinLockIrqSaveGuard guard(pcpu_lock);
		if (new_alloc > chunk->map_alloc) {
			old = chunk->map;
			old_size = static_cast<size_t>(chunk->map_alloc) * sizeof(int);
			memcpy(new_map, old, old_size);
			chunk->map = new_map;
			chunk->map_alloc = new_alloc;
		}
	}
	pcpu_mem_free(old, old_size);
	return 0;
}

// ---- Chunks in vmalloc space ------------------------------------------------

unsigned long pcpu_chunk_addr(const struct pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
	return reinterpret_cast<unsigned long>(chunk->base_addr) + pcpu_unit_offsets[cpu] +
	       (static_cast<unsigned long>(page_idx) << PAGE_SHIFT);
}

int pcpu_page_idx(unsigned int cpu, int page_idx)
{
	return pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx;
}

struct pcpu_chunk *pcpu_alloc_chunk()
{
	auto *chunk = static_cast<struct pcpu_chunk *>(pcpu_mem_zalloc(pcpu_chunk_struct_size));
	if (!chunk)
		return nullptr;
	chunk->map = static_cast<int *>(pcpu_mem_zalloc(PCPU_DFL_MAP_ALLOC * sizeof(int)));
	if (!chunk->map) {
		pcpu_mem_free(chunk, pcpu_chunk_struct_size);
		return nullptr;
	}
	chunk->map_alloc = PCPU_DFL_MAP_ALLOC;
	chunk->map[0] = 0;
	chunk->map[1] = pcpu_unit_size | 1;
	chunk->map_used = 1;
	INIT_LIST_HEAD(&chunk->list);
	chunk->free_size = pcpu_unit_size;
	chunk->contig_hint = pcpu_unit_size;
	return chunk;
}

void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
	pcpu_mem_free(chunk->map, static_cast<size_t>(chunk->map_alloc) * sizeof(int));
	pcpu_mem_free(chunk, pcpu_chunk_struct_size);
}

// An empty chunk: its groups' address ranges, no pages yet.
struct pcpu_chunk *pcpu_create_chunk()
{
	struct pcpu_chunk *chunk = pcpu_alloc_chunk();
	if (!chunk)
		return nullptr;
	struct vm_struct **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups,
						   static_cast<size_t>(pcpu_atom_size));
	if (!vms) {
		pcpu_free_chunk(chunk);
		return nullptr;
	}
	chunk->data = vms;
	chunk->base_addr = static_cast<char *>(vms[0]->addr) - pcpu_group_offsets[0];
	return chunk;
}

void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
	if (chunk->data)
		pcpu_free_vm_areas(static_cast<struct vm_struct **>(chunk->data), pcpu_nr_groups);
	pcpu_free_chunk(chunk);
}

// The scratch page array and a copy of the chunk's populated bitmap.
// Reclaim may not allocate: the buffers exist once anything was
// populated.
bool pcpu_get_scratch(const struct pcpu_chunk *chunk, bool may_alloc)
{
	if (!pcpu_scratch_pages && may_alloc)
		pcpu_scratch_pages = static_cast<struct page **>(pcpu_mem_zalloc(
			static_cast<size_t>(pcpu_nr_units) * pcpu_unit_pages * sizeof(struct page *)));
	if (!pcpu_scratch_bitmap && may_alloc)
		pcpu_scratch_bitmap = static_cast<unsigned long *>(
			pcpu_mem_zalloc(BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long)));
	if (!pcpu_scratch_pages || !pcpu_scratch_bitmap)
		return false;
	bitmap_copy(pcpu_scratch_bitmap, chunk->populated, static_cast<unsigned int>(pcpu_unit_pages));
	return true;
}

// Runs of clear (or set) bits of a unit_pages-bit bitmap inside
// [start, end): calls fn(rs, re) for each.
template <bool Set, typename Fn>
void for_each_run(const unsigned long *bitmap, int start, int end, Fn fn)
{
	const auto size = static_cast<unsigned long>(end);
	auto next_in = [&](unsigned long from) {
		return Set ? find_next_bit(bitmap, size, from) : find_next_zero_bit(bitmap, size, from);
	};
	auto next_out = [&](unsigned long from) {
		return Set ? find_next_zero_bit(bitmap, size, from) : find_next_bit(bitmap, size, from);
	};
	for (unsigned long rs = next_in(static_cast<unsigned long>(start)); rs < size;) {
		const unsigned long re = next_out(rs + 1);
		fn(static_cast<int>(rs), static_cast<int>(re));
		if (re >= size)
			break;
		rs = next_in(re + 1);
	}
}

// One TLB flush over the run in every unit.
void pcpu_post_unmap_tlb_flush(const struct pcpu_chunk *chunk, int ps, int pe)
{
	flush_tlb_kernel_range(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, ps),
			       pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, pe));
}

// Frees the scratch pages recorded for the unpopulated pages of [ps, pe).
void pcpu_free_unpopulated_pages(const struct pcpu_chunk *chunk, int ps, int pe)
{
	struct page **pages = pcpu_scratch_pages;
	unsigned int cpu;
	for_each_run<false>(chunk->populated, ps, pe, [&](int rs, int re) {
		for_each_possible_cpu(cpu) {
			for (int i = rs; i < re; i++) {
				struct page *&page = pages[pcpu_page_idx(cpu, i)];
				if (page)
					__free_page(page);
				page = nullptr;
			}
		}
	});
}

// Allocates and maps, in every unit, the pages of [ps, pe) not yet there.
int pcpu_populate_chunk(struct pcpu_chunk *chunk, int ps, int pe)
{
	bool all_there = true;
	for_each_run<false>(chunk->populated, ps, pe, [&](int, int) { all_there = false; });
	if (all_there)
		return 0;
	WARN_ON(chunk->immutable);
	if (!pcpu_get_scratch(chunk, true))
		return -ENOMEM;

	struct page **pages = pcpu_scratch_pages;
	unsigned int cpu;
	bool failed = false;
	for_each_run<false>(chunk->populated, ps, pe, [&](int rs, int re) {
		for_each_possible_cpu(cpu)
			for (int i = rs; i < re; i++)
				pages[pcpu_page_idx(cpu, i)] = nullptr;
	});
	for_each_run<false>(chunk->populated, ps, pe, [&](int rs, int re) {
		for_each_possible_cpu(cpu) {
			for (int i = rs; i < re && !failed; i++) {
				struct page *page = alloc_pages_node(early_cpu_to_node(static_cast<int>(cpu)),
								     pcpu_page_gfp, 0);
				pages[pcpu_page_idx(cpu, i)] = page;
				failed = !page;
			}
		}
	});
	if (failed) {
		pcpu_free_unpopulated_pages(chunk, ps, pe);
		return -ENOMEM;
	}

	int err = 0;
	for_each_run<false>(chunk->populated, ps, pe, [&](int rs, int re) {
		for_each_possible_cpu(cpu) {
			if (err)
				return;
			const int mapped = map_kernel_range_noflush(
				pcpu_chunk_addr(chunk, cpu, rs), static_cast<unsigned long>(re - rs) << PAGE_SHIFT,
				PAGE_KERNEL, &pages[pcpu_page_idx(cpu, rs)]);
			if (mapped < 0)
				err = mapped;
		}
		if (err)
			return;
		// free_percpu finds the chunk of an address through its page.
		for_each_possible_cpu(cpu)
			for (int i = rs; i < re; i++)
				pages[pcpu_page_idx(cpu, i)]->index = reinterpret_cast<unsigned long>(chunk);
		bitmap_set(pcpu_scratch_bitmap, static_cast<unsigned int>(rs), re - rs);
	});
	if (err) {
		// Undo every mapping of the range that is not an old one:
		// clearing an entry that was never set is harmless.
		for_each_run<false>(chunk->populated, ps, pe, [&](int rs, int re) {
			for_each_possible_cpu(cpu)
				unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, rs),
							   static_cast<unsigned long>(re - rs) << PAGE_SHIFT);
			pcpu_post_unmap_tlb_flush(chunk, rs, re);
		});
		pcpu_free_unpopulated_pages(chunk, ps, pe);
		return err;
	}
	bitmap_copy(chunk->populated, pcpu_scratch_bitmap, static_cast<unsigned int>(pcpu_unit_pages));
	return 0;
}

// Unmaps and frees every page of a chunk that is to be destroyed. No TLB
// flush: the chunk's addresses are only reused after the vmalloc layer's
// lazy purge has flushed them.
void pcpu_depopulate_chunk(struct pcpu_chunk *chunk)
{
	const auto unit_pages = static_cast<unsigned int>(pcpu_unit_pages);
	if (bitmap_empty(chunk->populated, unit_pages))
		return;
	WARN_ON(chunk->immutable);
	BUG_ON(!pcpu_get_scratch(chunk, false));

	struct page **pages = pcpu_scratch_pages;
	unsigned int cpu;
	for_each_run<true>(chunk->populated, 0, pcpu_unit_pages, [&](int rs, int re) {
		for_each_possible_cpu(cpu) {
			for (int i = rs; i < re; i++) {
				struct page *page = vmalloc_to_page(reinterpret_cast<void *>(pcpu_chunk_addr(chunk, cpu, i)));
				WARN_ON(!page);
				pages[pcpu_page_idx(cpu, i)] = page;
			}
			unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, rs),
						   static_cast<unsigned long>(re - rs) << PAGE_SHIFT);
		}
		bitmap_clear(pcpu_scratch_bitmap, static_cast<unsigned int>(rs), re - rs);
	});
	for_each_run<true>(chunk->populated, 0, pcpu_unit_pages, [&](int rs, int re) {
		for_each_possible_cpu(cpu)
			for (int i = rs; i < re; i++)
				if (struct page *page = pages[pcpu_page_idx(cpu, i)])
					__free_page(page);
	});
	bitmap_copy(chunk->populated, pcpu_scratch_bitmap, unit_pages);
}

// Destroys every wholly free chunk but the first of the last slot, which
// stays as the spare. Called with pcpu_alloc_mutex held.
void pcpu_reclaim()
{
	LIST_HEAD(todo);
	{
		SpinLockIrqSaveGuard guard(pcpu_lock);
		pcpu_reclaim_pending = false;
		struct list_head *head = &pcpu_slot[pcpu_nr_slots - 1];
		struct pcpu_chunk *chunk, *next;
		list_for_each_entry_safe(chunk, next, head, list) {
			WARN_ON(chunk->immutable);
			if (chunk == list_first_entry(head, struct pcpu_chunk, list))
				continue;
			list_move(&chunk->list, &todo);
		}
	}
	struct pcpu_chunk *chunk, *next;
	list_for_each_entry_safe(chunk, next, &todo, list) {
		list_del(&chunk->list);
		pcpu_depopulate_chunk(chunk);
		pcpu_destroy_chunk(chunk);
	}
}

// Reclaim needs pcpu_alloc_mutex, which free_percpu, callable in atomic
// context, cannot take: it runs from the system work queue.
void pcpu_reclaim_workfn(struct work_struct *)
{
	MutexGuard mutex(pcpu_alloc_mutex);
	pcpu_reclaim();
}

void *pcpu_addr_to_ptr(unsigned long addr)
{
	return reinterpret_cast<void *>(addr - reinterpret_cast<unsigned long>(pcpu_base_addr));
}

unsigned long pcpu_ptr_to_addr(const void *ptr)
{
	return reinterpret_cast<unsigned long>(ptr) + reinterpret_cast<unsigned long>(pcpu_base_addr);
}

// The chunk an area's address (in the unit layout) belongs to.
struct pcpu_chunk *pcpu_chunk_addr_search(unsigned long addr)
{
	const auto first_start = reinterpret_cast<unsigned long>(pcpu_first_chunk->base_addr);
	if (addr >= first_start && addr < first_start + static_cast<unsigned long>(pcpu_unit_size)) {
		if (pcpu_reserved_chunk &&
		    addr < first_start + static_cast<unsigned long>(pcpu_reserved_chunk_limit))
			return pcpu_reserved_chunk;
		return pcpu_first_chunk;
	}
	// Unit 0 need not be mapped: look at this processor's copy.
	addr += pcpu_unit_offsets[raw_smp_processor_id()];
	struct page *page = vmalloc_to_page(reinterpret_cast<void *>(addr));
	BUG_ON(!page);
	return reinterpret_cast<struct pcpu_chunk *>(page->index);
}

void *pcpu_alloc(size_t size, size_t align, bool reserved)
{
	size = ALIGN(size, 2);
	align = max(align, static_cast<size_t>(2));
	// A non-power-of-two alignment would misplace areas (even odd
	// offsets, which the map cannot hold): refused like the others.
	if (unlikely(!size || size > pcpu_max_size || align > pcpu_max_align || (align & (align - 1)))) {
		WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}
	const int isize = static_cast<int>(size), ialign = static_cast<int>(align);

	MutexGuard mutex(pcpu_alloc_mutex);
	const char *err = nullptr;
	struct pcpu_chunk *chunk = nullptr;
	int off = -1;
	PcpuLockHold lock;
	// Read under the lock the walk takes anyway: no extra round trip on
	// the common path.
	if (unlikely(pcpu_reclaim_pending)) {
		lock.unlock();
		pcpu_reclaim();
		lock.lock();
	}

	if (reserved && pcpu_reserved_chunk) {
		chunk = pcpu_reserved_chunk;
		if (isize > chunk->contig_hint) {
			err = "alloc from reserved chunk failed";
			goto fail;
		}
		while (int new_alloc = pcpu_need_to_extend(chunk)) {
			lock.unlock();
			if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
				err = "failed to extend area map of reserved chunk";
				goto fail;
			}
			lock.lock();
		}
		off = pcpu_alloc_area(chunk, isize, ialign);
		if (off < 0) {
			err = "alloc from reserved chunk failed";
			goto fail;
		}
	} else {
		for (;;) {
			int new_alloc;
			off = pcpu_alloc_from_slots(isize, ialign, &chunk, &new_alloc);
			if (off >= 0)
				break;
			if (new_alloc) {
				// Decisions taken under the lock are stale once it
				// is retaken: walk again from the start.
				lock.unlock();
				if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
					err = "failed to extend area map";
					goto fail;
				}
				lock.lock();
				continue;
			}

			// Nothing has room: a new chunk, tried from the start.
			lock.unlock();
			struct pcpu_chunk *fresh = pcpu_create_chunk();
			if (!fresh) {
				err = "failed to allocate new chunk";
				goto fail;
			}
			lock.lock();
			pcpu_chunk_relocate(fresh, -1);
		}
	}

	lock.unlock();
	if (pcpu_populate_chunk(chunk, off / static_cast<int>(PAGE_SIZE),
				static_cast<int>(DIV_ROUND_UP(off + isize, static_cast<int>(PAGE_SIZE))))) {
		lock.lock();
		pcpu_free_area(chunk, off);
		err = "failed to populate";
		goto fail;
	}

	{
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			memset(reinterpret_cast<void *>(pcpu_chunk_addr(chunk, cpu, 0) + static_cast<unsigned long>(off)), 0,
			       size);
	}
	return pcpu_addr_to_ptr(reinterpret_cast<unsigned long>(chunk->base_addr) + static_cast<unsigned long>(off));

fail:
	if (lock.held())
		lock.unlock();
	if (pcpu_warn_limit) {
		pr_warning("PERCPU: allocation failed, size=%zu align=%zu, %s\n", size, align, err);
		dump_stack();
		if (!--pcpu_warn_limit)
			pr_info("PERCPU: limit reached, disable warning\n");
	}
	return nullptr;
}

} // namespace

DECLARE_WORK(pcpu_reclaim_work, pcpu_reclaim_workfn);

extern "C" {

void *__alloc_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, false);
}
EXPORT_SYMBOL(__alloc_percpu);

// From the reserved area of the first chunk: the static per-CPU data of
// modules.
void *__alloc_reserved_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, true);
}

void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	const unsigned long addr = pcpu_ptr_to_addr(ptr);

	SpinLockIrqSaveGuard guard(pcpu_lock);
	struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
	pcpu_free_area(chunk, static_cast<int>(addr - reinterpret_cast<unsigned long>(chunk->base_addr)));

	// A wholly free chunk beside another one in the last slot: one of
	// them is spare.
	if (chunk->free_size == pcpu_unit_size) {
		struct pcpu_chunk *pos;
		list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], list) {
			if (pos != chunk) {
				if (keventd_up())
					schedule_work(&pcpu_reclaim_work);
				else
					pcpu_reclaim_pending = true;
				break;
			}
		}
	}
}
EXPORT_SYMBOL(free_percpu);

bool is_kernel_percpu_address(unsigned long addr)
{
	const auto static_size = static_cast<unsigned long>(__per_cpu_end - __per_cpu_start);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const unsigned long start = per_cpu_offset(cpu);
		if (addr >= start && addr < start + static_size)
			return true;
	}
	return false;
}

phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	const auto a = reinterpret_cast<unsigned long>(addr);
	const auto first_start = reinterpret_cast<unsigned long>(pcpu_first_chunk->base_addr);
	const auto unit_size = static_cast<unsigned long>(pcpu_unit_size);
	bool in_first_chunk = false;

	if (a >= first_start + pcpu_unit_offsets[pcpu_low_unit_cpu] &&
	    a < first_start + pcpu_unit_offsets[pcpu_high_unit_cpu] + unit_size) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			const unsigned long start = first_start + pcpu_unit_offsets[cpu];
			if (a >= start && a < start + unit_size) {
				in_first_chunk = true;
				break;
			}
		}
	}
	if (in_first_chunk && !(a >= VMALLOC_START && a <= VMALLOC_END))
		return __pa(addr);
	return page_to_phys(vmalloc_to_page(addr)) + offset_in_page(addr);
}
EXPORT_SYMBOL_GPL(per_cpu_ptr_to_phys);

} // extern "C"
