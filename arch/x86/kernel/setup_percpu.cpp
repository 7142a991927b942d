// Per-CPU areas: every possible processor gets its copy of the per-CPU
// template from the first chunk of the per-CPU allocator, and the boot
// processor moves from the template onto its own copy.
#define pr_fmt(fmt) "setup_percpu: " fmt

#include <asm/apic.h>
#include <asm/numa.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/mmzone.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>

// The first chunk: modules' per-CPU data, then the first dynamic area;
// the embedding allocator works in 2 MiB atoms.
#define PERCPU_FIRST_CHUNK_RESERVE PERCPU_MODULE_RESERVE
#define PCPU_ATOM_SIZE PMD_SIZE
// Per-CPU memory comes from above the ISA DMA zone when it can.
#define PCPU_ALLOC_GOAL 0x1000000UL

#define IRQ_STACK_SIZE 16384

union irq_stack_union;
extern "C" {
extern union irq_stack_union irq_stack_union;
}

// Defined with the boot processor's entry; modules reach other processors'
// per-CPU data through it.
EXPORT_SYMBOL(__per_cpu_offset);

static int __init pcpu_cpu_distance(unsigned int from, unsigned int to)
{
	if (early_cpu_to_node(static_cast<int>(from)) == early_cpu_to_node(static_cast<int>(to)))
		return LOCAL_DISTANCE;
	return REMOTE_DISTANCE;
}

// Boot memory for a processor's units, from its node when it has one.
static void *__init pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align)
{
	int node = early_cpu_to_node(static_cast<int>(cpu));
	void *ptr;

	// Until the memory nodes are discovered no processor has one (its node
	// reads NUMA_NO_NODE); a node that is offline or has no node data has
	// no memory to give either.
	if (node < 0 || node >= MAX_NUMNODES || !node_online(node) || !NODE_DATA(node)) {
		ptr = memblock_virt_alloc_try_nid_nopanic(size, align, PCPU_ALLOC_GOAL,
							  BOOTMEM_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
		pr_info("cpu %d has no node %d or node-local memory\n", cpu, node);
		pr_debug("per cpu data for cpu%d %lu bytes at %016lx\n", cpu, size,
			 ptr ? __pa(ptr) : 0UL);
	} else {
		ptr = memblock_virt_alloc_try_nid_nopanic(size, align, PCPU_ALLOC_GOAL,
							  BOOTMEM_ALLOC_ACCESSIBLE, node);
		pr_debug("per cpu data for cpu%d %lu bytes on node%d at %016lx\n", cpu, size, node,
			 ptr ? __pa(ptr) : 0UL);
	}
	return ptr;
}

static void __init pcpu_fc_free(void *ptr, size_t size)
{
	memblock_free_early(__pa(ptr), size);
}

static void __init pcpup_populate_pte(unsigned long addr)
{
	populate_extra_pte(addr);
}

extern "C" void __init setup_per_cpu_areas(void)
{
	int rc = -EINVAL;

	pr_info("NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%d nr_node_ids:%d\n", NR_CPUS,
		nr_cpumask_bits, nr_cpu_ids, nr_node_ids);

	if (pcpu_chosen_fc != PCPU_FC_PAGE) {
		const size_t dyn_size = PERCPU_MODULE_RESERVE + PERCPU_DYNAMIC_RESERVE -
					PERCPU_FIRST_CHUNK_RESERVE;
		rc = pcpu_embed_first_chunk(PERCPU_FIRST_CHUNK_RESERVE, dyn_size, PCPU_ATOM_SIZE,
					    pcpu_cpu_distance, pcpu_fc_alloc, pcpu_fc_free);
		if (rc < 0)
			pr_warning("%s allocator failed (%d), falling back to page size\n",
				   pcpu_fc_names[pcpu_chosen_fc], rc);
	}
	if (rc < 0)
		rc = pcpu_page_first_chunk(PERCPU_FIRST_CHUNK_RESERVE, pcpu_fc_alloc, pcpu_fc_free,
					   pcpup_populate_pte);
	if (rc < 0)
		panic("cannot initialize percpu area (err=%d)", rc);

	// The template is linked at 0, so a processor's offset is the
	// address of its unit.
	unsigned long delta = reinterpret_cast<unsigned long>(pcpu_base_addr) -
			      reinterpret_cast<unsigned long>(__per_cpu_start);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu_offset(cpu) = delta + pcpu_unit_offsets[cpu];
		per_cpu(this_cpu_off, cpu) = per_cpu_offset(cpu);
		per_cpu(cpu_number, cpu) = static_cast<int>(cpu);
		per_cpu(x86_cpu_to_apicid, cpu) = early_per_cpu_map(x86_cpu_to_apicid, cpu);
		per_cpu(x86_bios_cpu_apicid, cpu) = early_per_cpu_map(x86_bios_cpu_apicid, cpu);
		per_cpu(irq_stack_ptr, cpu) =
			reinterpret_cast<char *>(&per_cpu(irq_stack_union, cpu)) + IRQ_STACK_SIZE - 64;
		per_cpu(x86_cpu_to_node_map, cpu) = early_per_cpu_map(x86_cpu_to_node_map, cpu);
		// A processor on a node without memory still knows its node.
		set_cpu_numa_node(static_cast<int>(cpu), early_cpu_to_node(static_cast<int>(cpu)));

		// The boot processor ran on the template until now.
		if (!cpu)
			switch_to_new_gdt(static_cast<int>(cpu));
	}

	early_per_cpu_ptr(x86_cpu_to_apicid) = nullptr;
	early_per_cpu_ptr(x86_bios_cpu_apicid) = nullptr;
	early_per_cpu_ptr(x86_cpu_to_node_map) = nullptr;
	setup_node_to_cpumask_map();

	setup_cpu_local_masks();
}
