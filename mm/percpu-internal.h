// The per-CPU allocator's chunks and the state its files share.
//
// Every chunk holds one unit per possible processor, all laid out alike;
// an area allocated in a chunk exists at the same offset in every unit.
// A chunk's area map is a sorted array of unit offsets: area k covers
// [map[k] & ~1, map[k + 1] & ~1), bit 0 set while it is in use, and
// map[map_used] is the end of the chunk with bit 0 set (never free).
// Sizes and alignments are even, which keeps bit 0 free for the flag.
#pragma once

#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <varno/workqueue.h>

// Free space lists are indexed by the logarithm of the free size.
#define PCPU_SLOT_BASE_SHIFT 5
// Entries of the first chunk's start-up area maps.
#define PERCPU_DYNAMIC_EARLY_SLOTS 128
// Entries of a new chunk's map, and the step its growth doubles from.
#define PCPU_DFL_MAP_ALLOC 16

struct pcpu_chunk {
	struct list_head list; // in pcpu_slot[], under pcpu_lock
	int free_size;	       // free bytes per unit
	int contig_hint;       // upper bound of the largest free block
	void *base_addr;
	int map_used;  // areas in map; map[map_used] is the end sentinel
	int map_alloc; // capacity of map
	int *map;      // sorted area offsets, bit 0 set for areas in use
	void *data;    // a dynamic chunk's vmalloc areas, one per group
	int first_free; // no free area below this map entry
	bool immutable; // populated for good (the first chunk)
	unsigned long populated[]; // one bit per page of a unit
};

// Set once at boot by pcpu_setup_first_chunk.
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_atom_size;
extern int pcpu_nr_slots;
extern size_t pcpu_chunk_struct_size;
extern unsigned int pcpu_low_unit_cpu;
extern unsigned int pcpu_high_unit_cpu;
extern const int *pcpu_unit_map;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern struct pcpu_chunk *pcpu_first_chunk;
extern struct pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_reserved_chunk_limit;
extern struct list_head *pcpu_slot;

// Guards the slot lists and every chunk's map, free_size, contig_hint and
// first_free. Taken with interrupts saved: free_percpu may run in any
// context.
extern spinlock_t pcpu_lock;

// Destroys the spare wholly free chunks; queued on the system work queue
// by the free that leaves a second one behind.
extern struct work_struct pcpu_reclaim_work;

// Area maps and slots (percpu_area.cpp); all called under pcpu_lock.
int pcpu_size_to_slot(int size);
int pcpu_chunk_slot(const struct pcpu_chunk *chunk);
void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot);
// The capacity the map must grow to before an allocation, or 0.
int pcpu_need_to_extend(const struct pcpu_chunk *chunk);
// The offset of a new area of size bytes aligned to align, or -1.
int pcpu_alloc_area(struct pcpu_chunk *chunk, int size, int align);
// The first fit for size bytes aligned to align over the slots from that
// of size up, chunks in list order: the offset, with *chunk its chunk. Or
// -1 with *new_alloc nonzero: *chunk's map must first grow to that many
// entries (then walk again). Or -1 with *chunk null: no chunk has room.
int pcpu_alloc_from_slots(int size, int align, struct pcpu_chunk **chunk, int *new_alloc);
// Frees the in-use area at offset freeme; a bad offset stops the machine.
void pcpu_free_area(struct pcpu_chunk *chunk, int freeme);
int __pcpu_size_to_slot(int size);
