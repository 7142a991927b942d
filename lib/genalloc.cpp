// The general-purpose pool allocator.
//
// Allocation and release take no lock: the chunk list is read under RCU
// (chunks are only ever added, at the front), and the bitmap words change
// by compare-and-exchange, so that a word already partly taken by another
// allocator makes this one back out and search again.
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/devres.h>
#include <varno/errno.h>
#include <varno/genalloc.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {

constexpr unsigned bits_per_long = 8 * sizeof(long);

size_t chunk_size(const gen_pool_chunk *chunk)
{
	return chunk->end_addr - chunk->start_addr + 1;
}

// Sets the bits of mask in *addr unless any of them is already set.
bool set_bits_ll(unsigned long *addr, unsigned long mask)
{
	unsigned long val = __atomic_load_n(addr, __ATOMIC_RELAXED);
	do {
		if (val & mask)
			return false;
	} while (!__atomic_compare_exchange_n(addr, &val, val | mask, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	return true;
}

// Clears the bits of mask in *addr if all of them are set.
bool clear_bits_ll(unsigned long *addr, unsigned long mask)
{
	unsigned long val = __atomic_load_n(addr, __ATOMIC_RELAXED);
	do {
		if ((val & mask) != mask)
			return false;
	} while (!__atomic_compare_exchange_n(addr, &val, val & ~mask, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	return true;
}

unsigned long first_word_mask(unsigned long start)
{
	return ~0UL << (start % bits_per_long);
}

unsigned long last_word_mask(unsigned long nbits)
{
	return ~0UL >> (-nbits % bits_per_long);
}

// Sets nr bits from start word by word; the number of bits left unset
// when a word was taken by someone else (0 on success).
template <bool (*Op)(unsigned long *, unsigned long)>
unsigned long bitmap_op_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + start / bits_per_long;
	const unsigned long end = start + nr;
	long left = static_cast<long>(nr);
	long bits_to_do = bits_per_long - start % bits_per_long;
	unsigned long mask = first_word_mask(start);

	while (left - bits_to_do >= 0) {
		if (!Op(p, mask))
			return left;
		left -= bits_to_do;
		bits_to_do = bits_per_long;
		mask = ~0UL;
		p++;
	}
	if (left) {
		mask &= last_word_mask(end);
		if (!Op(p, mask))
			return left;
	}
	return 0;
}

// Adds to the front of an RCU-read list: the entry is complete before
// readers can reach it.
void list_add_rcu_front(list_head *entry, list_head *head)
{
	entry->next = head->next;
	entry->prev = head;
	smp_wmb();
	rcu_assign_pointer(head->next, entry);
	entry->next->prev = entry;
}

template <typename F>
void for_each_chunk(gen_pool *pool, F f)
{
	rcu_read_lock();
	for (list_head *p = rcu_dereference(pool->chunks.next); p != &pool->chunks;
	     p = rcu_dereference(p->next)) {
		if (f(list_entry(p, gen_pool_chunk, next_chunk)))
			break;
	}
	rcu_read_unlock();
}

} // namespace

extern "C" struct gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
	auto *pool = static_cast<gen_pool *>(__kmalloc_node(sizeof(gen_pool), GFP_KERNEL, nid));
	if (!pool)
		return nullptr;
	spin_lock_init(&pool->lock);
	INIT_LIST_HEAD(&pool->chunks);
	pool->min_alloc_order = min_alloc_order;
	pool->algo = gen_pool_first_fit;
	pool->data = nullptr;
	return pool;
}

extern "C" int gen_pool_add_virt(struct gen_pool *pool, unsigned long virt, phys_addr_t phys,
				 size_t size, int nid)
{
	// The free count is an int: a chunk must fit it.
	if (size == 0 || size > 0x7fffffffUL || virt + size - 1 < virt)
		return -EINVAL;
	size_t nbits = size >> pool->min_alloc_order;
	size_t nbytes = sizeof(gen_pool_chunk) + (nbits + bits_per_long - 1) / bits_per_long * sizeof(long);
	auto *chunk = static_cast<gen_pool_chunk *>(__kmalloc_node(nbytes, gfp_t(GFP_KERNEL) | gfp_t(GFP_ZERO), nid));
	if (!chunk)
		return -ENOMEM;
	chunk->phys_addr = phys;
	chunk->start_addr = virt;
	chunk->end_addr = virt + size - 1;
	atomic_set(&chunk->avail, static_cast<int>(size));

	SpinLockGuard guard(pool->lock);
	list_add_rcu_front(&chunk->next_chunk, &pool->chunks);
	return 0;
}

extern "C" phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
	phys_addr_t paddr = static_cast<phys_addr_t>(-1);
	for_each_chunk(pool, [&](gen_pool_chunk *chunk) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			paddr = chunk->phys_addr + (addr - chunk->start_addr);
			return true;
		}
		return false;
	});
	return paddr;
}

extern "C" void gen_pool_destroy(struct gen_pool *pool)
{
	int order = pool->min_alloc_order;
	while (!list_empty(&pool->chunks)) {
		auto *chunk = list_first_entry(&pool->chunks, gen_pool_chunk, next_chunk);
		list_del(&chunk->next_chunk);
		unsigned long end_bit = chunk_size(chunk) >> order;
		// Memory still handed out is a caller's leak or a double use.
		BUG_ON(find_next_bit(chunk->bits, end_bit, 0) < end_bit);
		kfree(chunk);
	}
	kfree(pool);
}

extern "C" unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size)
{
	int order = pool->min_alloc_order;
	unsigned long addr = 0;

	if (size == 0)
		return 0;
	unsigned long nbits = (size + (1UL << order) - 1) >> order;

	for_each_chunk(pool, [&](gen_pool_chunk *chunk) {
		if (size > static_cast<size_t>(atomic_read(&chunk->avail)))
			return false;
		unsigned long end_bit = chunk_size(chunk) >> order;
		unsigned long start_bit = 0;
		for (;;) {
			start_bit = pool->algo(chunk->bits, end_bit, start_bit, nbits, pool->data);
			if (start_bit >= end_bit)
				return false;
			unsigned long remain = bitmap_op_ll<set_bits_ll>(chunk->bits, start_bit, nbits);
			if (remain) {
				// Another allocator took part of the run: give back what
				// this attempt took and look again.
				remain = bitmap_op_ll<clear_bits_ll>(chunk->bits, start_bit, nbits - remain);
				BUG_ON(remain);
				continue;
			}
			addr = chunk->start_addr + (start_bit << order);
			atomic_sub(static_cast<int>(nbits << order), &chunk->avail);
			return true;
		}
	});
	return addr;
}

extern "C" void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;
	unsigned long vaddr = gen_pool_alloc(pool, size);
	if (!vaddr)
		return nullptr;
	if (dma)
		*dma = gen_pool_virt_to_phys(pool, vaddr);
	return reinterpret_cast<void *>(vaddr);
}

extern "C" void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size)
{
	int order = pool->min_alloc_order;
	unsigned long nbits = (size + (1UL << order) - 1) >> order;
	bool done = false;

	for_each_chunk(pool, [&](gen_pool_chunk *chunk) {
		if (addr < chunk->start_addr || addr > chunk->end_addr)
			return false;
		BUG_ON(addr + size - 1 > chunk->end_addr || addr + size - 1 < addr);
		unsigned long start_bit = (addr - chunk->start_addr) >> order;
		unsigned long remain = bitmap_op_ll<clear_bits_ll>(chunk->bits, start_bit, nbits);
		BUG_ON(remain);
		atomic_add(static_cast<int>(nbits << order), &chunk->avail);
		done = true;
		return true;
	});
	BUG_ON(!done);
}

extern "C" void gen_pool_for_each_chunk(struct gen_pool *pool,
					void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk,
						     void *data),
					void *data)
{
	for_each_chunk(pool, [&](gen_pool_chunk *chunk) {
		func(pool, chunk, data);
		return false;
	});
}

extern "C" size_t gen_pool_avail(struct gen_pool *pool)
{
	size_t avail = 0;
	for_each_chunk(pool, [&](gen_pool_chunk *chunk) {
		avail += atomic_read(&chunk->avail);
		return false;
	});
	return avail;
}

extern "C" size_t gen_pool_size(struct gen_pool *pool)
{
	size_t size = 0;
	for_each_chunk(pool, [&](gen_pool_chunk *chunk) {
		size += chunk_size(chunk);
		return false;
	});
	return size;
}

extern "C" void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
	rcu_read_lock();
	pool->algo = algo ? algo : gen_pool_first_fit;
	pool->data = data;
	rcu_read_unlock();
}

extern "C" unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size,
					    unsigned long start, unsigned int nr, void *)
{
	return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

extern "C" unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size,
					   unsigned long start, unsigned int nr, void *)
{
	unsigned long start_bit = size, len = size + 1;
	unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);

	while (index < size) {
		unsigned long next_bit = find_next_bit(map, size, index + nr);
		if (next_bit - index < len) {
			len = next_bit - index;
			start_bit = index;
			if (len == nr)
				return start_bit;
		}
		index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
	}
	return start_bit;
}

// Pools owned by a device: the record holds the pool and destroys it when
// the driver detaches.
namespace {
void devm_gen_pool_release(struct device *, void *res)
{
	gen_pool_destroy(*static_cast<gen_pool **>(res));
}
} // namespace

extern "C" struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid)
{
	if (!devres_available())
		return nullptr;
	auto **ptr = static_cast<gen_pool **>(devres_alloc(devm_gen_pool_release, sizeof(gen_pool *), GFP_KERNEL));
	if (!ptr)
		return nullptr;
	gen_pool *pool = gen_pool_create(min_alloc_order, nid);
	if (!pool) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = pool;
	devres_add(dev, ptr);
	return pool;
}

extern "C" struct gen_pool *dev_get_gen_pool(struct device *dev)
{
	if (!devres_available())
		return nullptr;
	auto **p = static_cast<gen_pool **>(devres_find(dev, devm_gen_pool_release, nullptr, nullptr));
	return p ? *p : nullptr;
}
