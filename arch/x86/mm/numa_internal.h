// The NUMA discovery's working records, shared by the node set-up
// (numa.cpp, numa_meminfo.cpp) and the discovery methods (srat.cpp,
// amdtopology.cpp).
#pragma once

#include <varno/nodemask.h>
#include <varno/types.h>

constexpr int NR_NODE_MEMBLKS = MAX_NUMNODES * 2;
// An APIC id that no processor has.
constexpr unsigned int NUMA_BAD_APICID = 0xffff;
constexpr int MAX_LOCAL_APIC = 32768;

// One range of physical memory on one node: [start, end).
struct numa_memblk {
	u64 start;
	u64 end;
	int nid; // -1 in an unused slot
};

// The blocks found by a discovery method, packed in the first nr_blks slots.
struct numa_meminfo {
	int nr_blks;
	struct numa_memblk blk[NR_NODE_MEMBLKS];
};

extern "C" {
// Boot-time state, written single-threaded before the other processors run.
extern struct numa_meminfo numa_meminfo;
extern nodemask_t numa_nodes_parsed;
extern int numa_off;
extern int acpi_numa; // -1: SRAT not used; 1: a usable entry was seen
extern s16 __apicid_to_node[MAX_LOCAL_APIC];
extern u8 *numa_distance; // the value 1 marks a failed allocation
extern int numa_distance_cnt;

int numa_add_memblk(int nid, u64 start, u64 end);
int numa_add_memblk_to(int nid, u64 start, u64 end, struct numa_meminfo *mi);
void numa_remove_memblk_from(int idx, struct numa_meminfo *mi);
int numa_cleanup_meminfo(struct numa_meminfo *mi);
bool numa_meminfo_cover_memory(const struct numa_meminfo *mi);
void numa_reset_distance(void);
void numa_set_distance(int from, int to, int distance);

// Finds and reserves the distance table's bytes (page aligned, below the
// mapped limit); null when none are found. The free gives them back.
u8 *numa_alloc_distance_table(size_t size);
void numa_free_distance_table(u8 *table, size_t size);

// Node emulation ("numa=fake="): the text after "fake=", and the split run
// by each discovery attempt on its cleaned blocks.
extern int emu_nid_to_phys[MAX_NUMNODES];
void numa_emu_cmdline(char *text);
void numa_emulation(struct numa_meminfo *mi, int numa_dist_cnt);

// The discovery methods: 0 or a negative error number.
int x86_acpi_numa_init(void);
int amd_numa_init(void);
}
