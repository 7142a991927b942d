// The per-CPU allocator's first chunk: every possible processor's copy of
// the image's per-CPU template, with room for modules' per-CPU data and a
// first dynamic area, laid out in groups of nearby processors and placed
// at boot either embedded in boot memory or page by page in vmalloc space.
#include "percpu-internal.h"

#include <asm/pgtable.h>
#include <varno/scope_exit.h>
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/memblock.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

// Distance between processors of one node.
#define LOCAL_DISTANCE 10

extern "C" {
const char *const pcpu_fc_names[PCPU_FC_NR] = {"auto", "embed", "page"};
enum pcpu_fc pcpu_chosen_fc __initdata = PCPU_FC_AUTO;

void *pcpu_base_addr;
const unsigned long *pcpu_unit_offsets;
}

// Set once at boot by pcpu_setup_first_chunk.
int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
int pcpu_atom_size;
int pcpu_nr_slots;
size_t pcpu_chunk_struct_size;
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;
const int *pcpu_unit_map;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
struct pcpu_chunk *pcpu_first_chunk;
struct pcpu_chunk *pcpu_reserved_chunk;
int pcpu_reserved_chunk_limit;
struct list_head *pcpu_slot;

constinit DEFINE_SPINLOCK(pcpu_lock);

extern "C" struct pcpu_alloc_info *__init pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
	size_t base_size = ALIGN(sizeof(struct pcpu_alloc_info) +
					 static_cast<size_t>(nr_groups) * sizeof(struct pcpu_group_info),
				 alignof(unsigned int));
	size_t ai_size = base_size + static_cast<size_t>(nr_units) * sizeof(unsigned int);

	void *ptr = memblock_virt_alloc_nopanic(PAGE_ALIGN(ai_size), 0);
	if (!ptr)
		return nullptr;
	auto *ai = static_cast<struct pcpu_alloc_info *>(ptr);
	ai->groups[0].cpu_map = reinterpret_cast<unsigned int *>(static_cast<char *>(ptr) + base_size);
	for (int unit = 0; unit < nr_units; unit++)
		ai->groups[0].cpu_map[unit] = NR_CPUS;
	ai->nr_groups = nr_groups;
	ai->__ai_size = PAGE_ALIGN(ai_size);
	return ai;
}

extern "C" void __init pcpu_free_alloc_info(struct pcpu_alloc_info *ai)
{
	memblock_free_early(__pa(ai), ai->__ai_size);
}

// The multiple of m at or above x (m need not be a power of two).
template <typename T>
static constexpr T roundup_multiple(T x, T m)
{
	return (x + m - 1) / m * m;
}

static unsigned long rounddown_pow_of_two(unsigned long n)
{
	return 1UL << (fls_long(n) - 1);
}

static int decimal_width(unsigned int v)
{
	int width = 1;
	while (v >= 10) {
		v /= 10;
		width++;
	}
	return width;
}

// Prints the layout, one allocation (upa units) per "[group] cpus" block.
static void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
	char empty_str[] = "--------";
	int group_width = decimal_width(static_cast<unsigned int>(ai->nr_groups));
	int cpu_width = decimal_width(num_possible_cpus());
	empty_str[min(cpu_width, static_cast<int>(sizeof(empty_str)) - 1)] = '\0';

	int upa = static_cast<int>(ai->alloc_size / ai->unit_size);
	int width = upa * (cpu_width + 1) + group_width + 3;
	int apl = static_cast<int>(rounddown_pow_of_two(static_cast<unsigned long>(max(60 / width, 1))));

	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size,
	       ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size,
	       ai->atom_size);

	int alloc = 0, alloc_end = 0;
	for (int group = 0; group < ai->nr_groups; group++) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		int unit = 0, unit_end = 0;

		BUG_ON(gi->nr_units % upa);
		for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
			if (!(alloc % apl)) {
				printk("\n");
				printk("%spcpu-alloc: ", lvl);
			}
			printk("[%0*d] ", group_width, group);

			for (unit_end += upa; unit < unit_end; unit++)
				if (gi->cpu_map[unit] != NR_CPUS)
					printk("%0*u ", cpu_width, gi->cpu_map[unit]);
				else
					printk("%s ", empty_str);
		}
	}
	printk("\n");
}

extern "C" struct pcpu_alloc_info *__init
pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
		      pcpu_fc_cpu_distance_fn_t cpu_distance_fn)
{
	static int group_map[NR_CPUS] __initdata;
	static int group_cnt[NR_CPUS] __initdata;
	const size_t static_size = static_cast<size_t>(__per_cpu_end - __per_cpu_start);
	int nr_groups = 1, nr_units = 0;
	unsigned int cpu, tcpu;

	memset(group_map, 0, sizeof(group_map));
	memset(group_cnt, 0, sizeof(group_cnt));

	// The dynamic area takes what rounding the unit to pages leaves.
	size_t size_sum = PAGE_ALIGN(static_size + reserved_size +
				     max(dyn_size, static_cast<size_t>(PERCPU_DYNAMIC_EARLY_SIZE)));
	dyn_size = size_sum - static_size - reserved_size;

	// As many units per allocation as fit, each a whole number of pages
	// and all of them filling the allocation exactly.
	size_t min_unit_size = max(size_sum, static_cast<size_t>(PCPU_MIN_UNIT_SIZE));
	size_t alloc_size = roundup_multiple(min_unit_size, atom_size);
	auto upa_fits = [alloc_size](size_t upa) {
		return !(alloc_size % upa) && !((alloc_size / upa) & ~PAGE_MASK);
	};
	size_t upa = alloc_size / min_unit_size;
	while (!upa_fits(upa))
		upa--;
	size_t max_upa = upa;

	// Processors join the first group none of whose members is remote.
	for_each_possible_cpu(cpu) {
		int group = 0;
	next_group:
		for_each_possible_cpu(tcpu) {
			if (cpu == tcpu)
				break;
			if (group_map[tcpu] == group && cpu_distance_fn &&
			    (cpu_distance_fn(cpu, tcpu) > LOCAL_DISTANCE ||
			     cpu_distance_fn(tcpu, cpu) > LOCAL_DISTANCE)) {
				group++;
				nr_groups = max(nr_groups, group + 1);
				goto next_group;
			}
		}
		group_map[cpu] = group;
		group_cnt[group]++;
	}

	// The fewest allocations that waste no more than a third of the
	// processors' worth of units; among equals, the smaller upa.
	int last_allocs = INT_MAX;
	size_t best_upa = 1;
	for (upa = max_upa; upa; upa--) {
		int allocs = 0, wasted = 0;
		if (!upa_fits(upa))
			continue;
		for (int group = 0; group < nr_groups; group++) {
			int this_allocs = DIV_ROUND_UP(group_cnt[group], static_cast<int>(upa));
			allocs += this_allocs;
			wasted += this_allocs * static_cast<int>(upa) - group_cnt[group];
		}
		if (wasted > static_cast<int>(num_possible_cpus() / 3))
			continue;
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	upa = best_upa;

	for (int group = 0; group < nr_groups; group++)
		nr_units += roundup_multiple(group_cnt[group], static_cast<int>(upa));

	struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
	if (!ai)
		return static_cast<struct pcpu_alloc_info *>(ERR_PTR(-ENOMEM));
	unsigned int *cpu_map = ai->groups[0].cpu_map;
	for (int group = 0; group < nr_groups; group++) {
		ai->groups[group].cpu_map = cpu_map;
		cpu_map += roundup_multiple(group_cnt[group], static_cast<int>(upa));
	}

	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / upa;
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;

	int unit = 0;
	for (int group = 0; group < nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		gi->base_offset = static_cast<unsigned long>(unit) * ai->unit_size;
		for_each_possible_cpu(cpu)
			if (group_map[cpu] == group)
				gi->cpu_map[gi->nr_units++] = cpu;
		gi->nr_units = roundup_multiple(gi->nr_units, static_cast<int>(upa));
		unit += gi->nr_units;
	}
	BUG_ON(unit != nr_units);

	return ai;
}

// An inconsistent description of the first chunk stops the machine.
static void __init pcpu_setup_failed(const char *what, const struct pcpu_alloc_info *ai,
				     const char *cpus_buf)
{
	pr_emerg("PERCPU: failed to initialize, %s", what);
	pr_emerg("PERCPU: cpu_possible_mask=%s\n", cpus_buf);
	pcpu_dump_alloc_info(KERN_EMERG, ai);
	BUG();
}

#define PCPU_SETUP_BUG_ON(cond)                                                    \
	do {                                                                       \
		if (unlikely(cond))                                                \
			pcpu_setup_failed(#cond, ai, cpus_buf);                    \
	} while (0)

static struct pcpu_chunk *__init pcpu_first_chunk_part(void *base_addr, int *map, int map_alloc)
{
	auto *chunk = static_cast<struct pcpu_chunk *>(memblock_virt_alloc(pcpu_chunk_struct_size, 0));
	INIT_LIST_HEAD(&chunk->list);
	chunk->base_addr = base_addr;
	chunk->map = map;
	chunk->map_alloc = map_alloc;
	chunk->immutable = true;
	bitmap_fill(chunk->populated, pcpu_unit_pages);
	return chunk;
}

extern "C" int __init pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
{
	static char cpus_buf[4096] __initdata;
	static int smap[PERCPU_DYNAMIC_EARLY_SLOTS] __initdata;
	static int dmap[PERCPU_DYNAMIC_EARLY_SLOTS] __initdata;
	size_t dyn_size = ai->dyn_size;
	size_t size_sum = ai->static_size + ai->reserved_size + dyn_size;
	unsigned int cpu;

	cpulist_scnprintf(cpus_buf, sizeof(cpus_buf), cpu_possible_mask);

	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
	PCPU_SETUP_BUG_ON(!ai->static_size);
	PCPU_SETUP_BUG_ON((unsigned long)__per_cpu_start & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(!base_addr);
	PCPU_SETUP_BUG_ON((unsigned long)base_addr & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
	PCPU_SETUP_BUG_ON(ai->unit_size & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
	PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);

	auto *group_offsets = static_cast<unsigned long *>(
		memblock_virt_alloc(ai->nr_groups * sizeof(unsigned long), 0));
	auto *group_sizes = static_cast<size_t *>(memblock_virt_alloc(ai->nr_groups * sizeof(size_t), 0));
	auto *unit_map = static_cast<int *>(memblock_virt_alloc(nr_cpu_ids * sizeof(int), 0));
	auto *unit_off = static_cast<unsigned long *>(
		memblock_virt_alloc(nr_cpu_ids * sizeof(unsigned long), 0));

	for (cpu = 0; cpu < static_cast<unsigned int>(nr_cpu_ids); cpu++)
		unit_map[cpu] = static_cast<int>(UINT_MAX);

	pcpu_low_unit_cpu = NR_CPUS;
	pcpu_high_unit_cpu = NR_CPUS;

	int unit = 0;
	for (int group = 0; group < ai->nr_groups; group++, unit += ai->groups[group - 1].nr_units) {
		const struct pcpu_group_info *gi = &ai->groups[group];

		group_offsets[group] = gi->base_offset;
		group_sizes[group] = gi->nr_units * ai->unit_size;

		for (int i = 0; i < gi->nr_units; i++) {
			cpu = gi->cpu_map[i];
			if (cpu == NR_CPUS)
				continue;

			PCPU_SETUP_BUG_ON(cpu > static_cast<unsigned int>(nr_cpu_ids));
			PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
			PCPU_SETUP_BUG_ON(unit_map[cpu] != static_cast<int>(UINT_MAX));

			unit_map[cpu] = unit + i;
			unit_off[cpu] = gi->base_offset + i * ai->unit_size;

			if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
				pcpu_low_unit_cpu = cpu;
			if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
				pcpu_high_unit_cpu = cpu;
		}
	}
	pcpu_nr_units = unit;

	for_each_possible_cpu(cpu)
		PCPU_SETUP_BUG_ON(unit_map[cpu] == static_cast<int>(UINT_MAX));

	pcpu_dump_alloc_info(KERN_DEBUG, ai);

	pcpu_nr_groups = ai->nr_groups;
	pcpu_group_offsets = group_offsets;
	pcpu_group_sizes = group_sizes;
	pcpu_unit_map = unit_map;
	pcpu_unit_offsets = unit_off;

	pcpu_unit_pages = static_cast<int>(ai->unit_size >> PAGE_SHIFT);
	pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
	pcpu_atom_size = static_cast<int>(ai->atom_size);
	pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) +
				 BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

	pcpu_nr_slots = __pcpu_size_to_slot(pcpu_unit_size) + 2;
	pcpu_slot = static_cast<struct list_head *>(
		memblock_virt_alloc(pcpu_nr_slots * sizeof(pcpu_slot[0]), 0));
	for (int i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&pcpu_slot[i]);

	// The static area and the reserved area (or, without one, the
	// dynamic area) form the static chunk.
	struct pcpu_chunk *schunk = pcpu_first_chunk_part(base_addr, smap, PERCPU_DYNAMIC_EARLY_SLOTS);
	if (ai->reserved_size) {
		schunk->free_size = static_cast<int>(ai->reserved_size);
		pcpu_reserved_chunk = schunk;
		pcpu_reserved_chunk_limit = static_cast<int>(ai->static_size + ai->reserved_size);
	} else {
		schunk->free_size = static_cast<int>(dyn_size);
		dyn_size = 0; // the dynamic area is served by the static chunk
	}
	schunk->contig_hint = schunk->free_size;
	schunk->map[0] = 1;
	schunk->map[1] = static_cast<int>(ai->static_size);
	schunk->map_used = 1;
	if (schunk->free_size)
		schunk->map[++schunk->map_used] = 1 | static_cast<int>(ai->static_size + schunk->free_size);
	else
		schunk->map[1] |= 1;

	// With a reserved area, the dynamic area is a chunk of its own over
	// the same units.
	struct pcpu_chunk *dchunk = nullptr;
	if (dyn_size) {
		dchunk = pcpu_first_chunk_part(base_addr, dmap, PERCPU_DYNAMIC_EARLY_SLOTS);
		dchunk->contig_hint = dchunk->free_size = static_cast<int>(dyn_size);
		dchunk->map[0] = 1;
		dchunk->map[1] = pcpu_reserved_chunk_limit;
		dchunk->map[2] = (pcpu_reserved_chunk_limit + dchunk->free_size) | 1;
		dchunk->map_used = 2;
	}

	pcpu_first_chunk = dchunk ? dchunk : schunk;
	pcpu_chunk_relocate(pcpu_first_chunk, -1);

	pcpu_base_addr = base_addr;
	return 0;
}

extern "C" int __init pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size,
					     size_t atom_size,
					     pcpu_fc_cpu_distance_fn_t cpu_distance_fn,
					     pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn)
{
	void *base = reinterpret_cast<void *>(ULONG_MAX);

	struct pcpu_alloc_info *ai =
		pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
	if (IS_ERR(ai))
		return static_cast<int>(PTR_ERR(ai));

	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	size_t areas_size = PAGE_ALIGN(ai->nr_groups * sizeof(void *));

	void **areas = static_cast<void **>(memblock_virt_alloc_nopanic(areas_size, 0));
	// The table of areas goes on every path, after the layout.
	ScopeExit free_areas_table([&] {
		if (areas)
			memblock_free_early(__pa(areas), areas_size);
	});
	ScopeExit free_info([&] { pcpu_free_alloc_info(ai); });
	if (!areas)
		return -ENOMEM;

	// Until each group has its area, a failure gives back those it has.
	ScopeExit free_group_areas([&] {
		for (int group = 0; group < ai->nr_groups; group++)
			if (areas[group])
				free_fn(areas[group], ai->groups[group].nr_units * ai->unit_size);
	});

	// One allocation per group, on the node of its first processor.
	for (int group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		unsigned int cpu = NR_CPUS;

		for (int i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
			cpu = gi->cpu_map[i];
		BUG_ON(cpu == NR_CPUS);

		void *ptr = alloc_fn(cpu, gi->nr_units * ai->unit_size, atom_size);
		if (!ptr)
			return -ENOMEM;
		areas[group] = ptr;
		base = min(ptr, base);
	}
	// Parts of the areas are given back below: from here a failure must not
	// free them whole.
	free_group_areas.release();

	// Copy the template into each used unit; give back unused units and
	// the part of each unit beyond the areas.
	for (int group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		char *ptr = static_cast<char *>(areas[group]);

		for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			if (gi->cpu_map[i] == NR_CPUS) {
				free_fn(ptr, ai->unit_size);
				continue;
			}
			memcpy(ptr, __per_cpu_load, ai->static_size);
			free_fn(ptr + size_sum, ai->unit_size - size_sum);
		}
	}

	{
		size_t max_distance = 0;
		for (int group = 0; group < ai->nr_groups; group++) {
			ai->groups[group].base_offset = static_cast<unsigned long>(
				static_cast<char *>(areas[group]) - static_cast<char *>(base));
			max_distance = max(max_distance, static_cast<size_t>(ai->groups[group].base_offset));
		}
		max_distance += ai->unit_size;

		// Dynamic chunks repeat the groups' distances in vmalloc space.
		if (max_distance > VMALLOC_TOTAL * 3 / 4) {
			pr_warning("PERCPU: max_distance=0x%zx too large for vmalloc space 0x%lx\n",
				   max_distance, VMALLOC_TOTAL);
			return -EINVAL;
		}
	}

	pr_info("PERCPU: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n", size_sum >> PAGE_SHIFT, base,
		ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);

	return pcpu_setup_first_chunk(ai, base);
}

// Maps one page of kernel virtual space whose page table the platform has
// populated.
static int __init pcpu_map_page_early(unsigned long addr, void *page)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return -ENOMEM;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud))
		return -ENOMEM;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd) || pmd_large(*pmd))
		return -ENOMEM;
	set_pte(pte_offset_kernel(pmd, addr), pfn_pte(__pa(page) >> PAGE_SHIFT, PAGE_KERNEL));
	return 0;
}

extern "C" int __init pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn,
					    pcpu_fc_free_fn_t free_fn,
					    pcpu_fc_populate_pte_fn_t populate_pte_fn)
{
	static struct vm_struct vm;
	char psize_str[16];

	snprintf(psize_str, sizeof(psize_str), "%luK", PAGE_SIZE >> 10);

	struct pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, 0, PAGE_SIZE, nullptr);
	if (IS_ERR(ai))
		return static_cast<int>(PTR_ERR(ai));
	BUG_ON(ai->nr_groups != 1);
	BUG_ON(ai->groups[0].nr_units != static_cast<int>(num_possible_cpus()));

	int unit_pages = static_cast<int>(ai->unit_size >> PAGE_SHIFT);
	size_t pages_size = PAGE_ALIGN(unit_pages * num_possible_cpus() * sizeof(void *));
	auto **pages = static_cast<void **>(memblock_virt_alloc(pages_size, 0));
	// The layout goes after the page table, on every path.
	ScopeExit free_info([&] { pcpu_free_alloc_info(ai); });
	ScopeExit free_pages_table([&] { memblock_free_early(__pa(pages), pages_size); });

	// Every page of every unit, from the platform's node-local memory.
	unsigned int j = 0;
	for (int unit = 0; unit < static_cast<int>(num_possible_cpus()); unit++) {
		unsigned int cpu = ai->groups[0].cpu_map[unit];
		for (int i = 0; i < unit_pages; i++) {
			void *ptr = alloc_fn(cpu, PAGE_SIZE, PAGE_SIZE);
			if (!ptr) {
				pr_warning("PERCPU: failed to allocate %s page for cpu%u\n", psize_str, cpu);
				while (j-- > 0)
					free_fn(pages[j], PAGE_SIZE);
				return -ENOMEM;
			}
			pages[j++] = ptr;
		}
	}

	// All units side by side in vmalloc space.
	vm.flags = VM_ALLOC;
	vm.size = num_possible_cpus() * ai->unit_size;
	vm_area_register_early(&vm, PAGE_SIZE);

	for (int unit = 0; unit < static_cast<int>(num_possible_cpus()); unit++) {
		unsigned long unit_addr = reinterpret_cast<unsigned long>(vm.addr) + unit * ai->unit_size;

		for (int i = 0; i < unit_pages; i++)
			populate_pte_fn(unit_addr + (static_cast<unsigned long>(i) << PAGE_SHIFT));

		for (int i = 0; i < unit_pages; i++) {
			int rc = pcpu_map_page_early(unit_addr + (static_cast<unsigned long>(i) << PAGE_SHIFT),
						 pages[unit * unit_pages + i]);
			if (rc < 0)
				panic("failed to map percpu area, err=%d\n", rc);
		}
		// Every processor's copy of the template.
		memcpy(reinterpret_cast<void *>(unit_addr), __per_cpu_load, ai->static_size);
	}

	pr_info("PERCPU: %d %s pages/cpu @%p s%zu r%zu d%zu\n", unit_pages, psize_str, vm.addr,
		ai->static_size, ai->reserved_size, ai->dyn_size);

	return pcpu_setup_first_chunk(ai, vm.addr);
}

// "percpu_alloc=embed" or "percpu_alloc=page".
static int __init percpu_alloc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "embed"))
		pcpu_chosen_fc = PCPU_FC_EMBED;
	else if (!strcmp(str, "page"))
		pcpu_chosen_fc = PCPU_FC_PAGE;
	else
		pr_warning("PERCPU: unknown allocator %s specified\n", str);
	return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);

// The start-up maps live in start-up data: move them to slab memory before
// that goes.
extern "C" void __init percpu_init_late(void)
{
	struct pcpu_chunk *target_chunks[] = {pcpu_first_chunk, pcpu_reserved_chunk};

	for (struct pcpu_chunk *chunk : target_chunks) {
		if (!chunk)
			continue;
		const size_t size = PERCPU_DYNAMIC_EARLY_SLOTS * sizeof(chunk->map[0]);
		int *map = static_cast<int *>(kzalloc(size, GFP_KERNEL));
		BUG_ON(!map);

		SpinLockIrqSaveGuard guard(pcpu_lock);
		memcpy(map, chunk->map, size);
		chunk->map = map;
	}
}
