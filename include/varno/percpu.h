// Per-CPU variables.
//
// The image carries one template of every per-CPU variable, linked at offset
// 0 in ".data..percpu". Each processor's GS base points at its own copy, so a
// variable's link address is its offset inside any processor's area.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

#ifndef VARNO_HOST_TEST
#include <asm/percpu.h>
#endif

#define NR_CPUS 512

#define DEFINE_PER_CPU_SECTION(type, name, sec) __section(".data..percpu" sec) __typeof__(type) name
#define DEFINE_PER_CPU(type, name) DEFINE_PER_CPU_SECTION(type, name, "")
#define DEFINE_PER_CPU_FIRST(type, name) DEFINE_PER_CPU_SECTION(type, name, "..first")
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) DEFINE_PER_CPU_SECTION(type, name, "..read_mostly")
#define DEFINE_PER_CPU_ALIGNED(type, name)                                         \
	DEFINE_PER_CPU_SECTION(type, name, "..shared_aligned") __aligned(64)
#define DEFINE_PER_CPU_SHARED_ALIGNED(type, name)                                  \
	DEFINE_PER_CPU_SECTION(type, name, "..shared_aligned") __aligned(64)
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name)                                    \
	DEFINE_PER_CPU_SECTION(type, name, "..page_aligned") __aligned(4096)
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DECLARE_PER_CPU_READ_MOSTLY(type, name) extern __typeof__(type) name
#define DECLARE_PER_CPU_SHARED_ALIGNED(type, name) extern __typeof__(type) name __aligned(64)
#define DECLARE_PER_CPU_PAGE_ALIGNED(type, name) extern __typeof__(type) name __aligned(4096)
#define DECLARE_PER_CPU_FIRST(type, name) extern __typeof__(type) name

extern "C" {
// Offset of each processor's area from the template's link address (0).
extern unsigned long __per_cpu_offset[NR_CPUS];
extern char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
}

DECLARE_PER_CPU_READ_MOSTLY(unsigned long, this_cpu_off);
DECLARE_PER_CPU_READ_MOSTLY(int, cpu_number);

#define per_cpu_offset(cpu) (__per_cpu_offset[(cpu)])

// Early per-CPU maps: values that start-up code records for each processor
// before the per-CPU areas exist (in a start-up array reached through
// name##_early_ptr), copied into the per-CPU variable when the areas are
// set up, after which the pointer is cleared and readers use the variable.
template <typename T>
struct early_per_cpu_map_storage {
	T map[NR_CPUS];
	constexpr explicit early_per_cpu_map_storage(T init) : map()
	{
		for (T &v : map)
			v = init;
	}
};

#define DEFINE_EARLY_PER_CPU(type, name, initvalue)                                \
	DEFINE_PER_CPU(type, name) = initvalue;                                    \
	constinit early_per_cpu_map_storage<type> name##_early_map                 \
		__section(".init.data")(initvalue);                                \
	type *name##_early_ptr = name##_early_map.map
#define DEFINE_EARLY_PER_CPU_READ_MOSTLY(type, name, initvalue)                    \
	DEFINE_PER_CPU_READ_MOSTLY(type, name) = initvalue;                        \
	constinit early_per_cpu_map_storage<type> name##_early_map                 \
		__section(".init.data")(initvalue);                                \
	type *name##_early_ptr = name##_early_map.map
#define DECLARE_EARLY_PER_CPU(type, name)                                          \
	DECLARE_PER_CPU(type, name);                                               \
	extern early_per_cpu_map_storage<type> name##_early_map;                   \
	extern type *name##_early_ptr
#define DECLARE_EARLY_PER_CPU_READ_MOSTLY(type, name) DECLARE_EARLY_PER_CPU(type, name)

#define early_per_cpu_ptr(name) (name##_early_ptr)
#define early_per_cpu_map(name, idx) (name##_early_map.map[idx])
#define early_per_cpu(name, cpu)                                                   \
	(*(early_per_cpu_ptr(name) ? &early_per_cpu_ptr(name)[cpu] : &per_cpu(name, cpu)))

// The first chunk of the per-CPU allocator: one unit per possible
// processor, each holding a copy of the template, room for the per-CPU
// data of modules and a first dynamic area.
#define PERCPU_MODULE_RESERVE (8 << 10)
#define PERCPU_DYNAMIC_RESERVE (20 << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (12 << 10)
#define PCPU_MIN_UNIT_SIZE (32 << 10)

// Units of processors near each other, contiguous in memory.
struct pcpu_group_info {
	int nr_units;
	unsigned long base_offset;
	// The processor of each unit; NR_CPUS for an unused unit.
	unsigned int *cpu_map;
};

// How the first chunk is laid out; built at boot from boot memory.
struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t __ai_size; // the whole block, rounded to pages
	int nr_groups;
	struct pcpu_group_info groups[];
};

enum pcpu_fc {
	PCPU_FC_AUTO,
	PCPU_FC_EMBED,
	PCPU_FC_PAGE,
	PCPU_FC_NR,
};

// Platform callbacks of the first-chunk builders.
typedef void *(pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void (pcpu_fc_free_fn_t)(void *ptr, size_t size);
typedef void (pcpu_fc_populate_pte_fn_t)(unsigned long addr);
typedef int (pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

extern "C" {
extern const char *const pcpu_fc_names[PCPU_FC_NR];
// Each processor's unit offset in the first chunk (nr_cpu_ids entries).
extern const unsigned long *pcpu_unit_offsets;
extern enum pcpu_fc pcpu_chosen_fc;
extern void *pcpu_base_addr;

struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
struct pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
					      size_t atom_size,
					      pcpu_fc_cpu_distance_fn_t cpu_distance_fn);
int pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t cpu_distance_fn,
			   pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn);
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn,
			  pcpu_fc_free_fn_t free_fn, pcpu_fc_populate_pte_fn_t populate_pte_fn);
void percpu_init_late(void);

// Dynamic per-CPU areas: one allocation gives a pointer that per_cpu_ptr
// turns into each possible processor's copy; every copy starts zeroed.
// NULL on failure. May sleep; free_percpu does not.
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
// Whether addr lies in some processor's copy of the image's per-CPU data.
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);

// Gives every possible processor its area and moves the boot processor
// onto its own.
void setup_per_cpu_areas(void);
}

#define alloc_percpu(type) static_cast<type *>(__alloc_percpu(sizeof(type), alignof(type)))

#ifdef VARNO_HOST_TEST
// Host unit tests run the code on one pretend processor whose area is the
// template itself.
#define this_cpu_read(var) (var)
#define this_cpu_write(var, val) ((var) = (val))
#define __this_cpu_read(var) (var)
#define __this_cpu_write(var, val) ((var) = (val))
#define per_cpu_ptr(ptr, cpu) ((void)(cpu), (ptr))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
#define this_cpu_ptr(ptr) (ptr)
#define raw_cpu_ptr(ptr) (ptr)
static inline int raw_smp_processor_id() { return 0; }
#define smp_processor_id() raw_smp_processor_id()
static inline unsigned long raw_smp_processor_index() { return 0; }
#else
#define this_cpu_read(var) this_cpu_read_impl(var)
#define this_cpu_write(var, val) this_cpu_write_impl(var, val)
#define __this_cpu_read(var) this_cpu_read_impl(var)
#define __this_cpu_write(var, val) this_cpu_write_impl(var, val)

template <typename T>
static __always_inline T *per_cpu_ptr_impl(T *ptr, unsigned long offset)
{
	return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(ptr) + offset);
}
#define per_cpu_ptr(ptr, cpu) per_cpu_ptr_impl((ptr), __per_cpu_offset[(cpu)])
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
#define this_cpu_ptr(ptr) per_cpu_ptr_impl((ptr), this_cpu_read(this_cpu_off))
#define raw_cpu_ptr(ptr) this_cpu_ptr(ptr)

static __always_inline int raw_smp_processor_id() { return this_cpu_read(cpu_number); }
#define smp_processor_id() raw_smp_processor_id()
// The same number as an array index, with no widening instruction.
static __always_inline unsigned long raw_smp_processor_index() { return this_cpu_read_index(cpu_number); }
#endif
