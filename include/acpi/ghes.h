// Generic hardware error sources: the firmware writes a generic error
// status block (UEFI CPER) and tells the system by polling, an interrupt,
// the SCI or an NMI; the driver reads, prints and hands on the record,
// then acknowledges the block by clearing its status word.
#pragma once

#include <acpi/apei.h>
#include <varno/cper.h>
#include <varno/list.h>
#include <varno/llist.h>
#include <varno/rcupdate.h>
#include <varno/timer.h>
#include <varno/types.h>

// A read block waits for its acknowledgement.
inline constexpr unsigned int GHES_TO_CLEAR = 0x0001;
// The source is being removed: its timer is not armed again.
inline constexpr unsigned int GHES_EXITING = 0x0002;

// One bound source.
struct ghes {
	struct acpi_hest_generic *generic;
	struct acpi_generic_status *estatus; // local copy, error_block_length bytes (at most 65536)
	u32 estatus_size;
	u64 buffer_paddr; // the firmware block read last
	unsigned long flags;
	struct list_head list; // SCI and NMI sources: in ghes_sci or ghes_nmi
	struct timer_list timer; // polled sources
	unsigned int irq; // external-interrupt sources
};

// A record that an NMI found, kept for the interrupt work; the copy of
// the status block follows it.
struct ghes_estatus_node {
	struct llist_node llnode;
	struct acpi_hest_generic *generic;
	struct ghes *ghes;
};
static_assert(sizeof(struct ghes_estatus_node) == 24);

// A record printed lately; the copy of the status block follows it.
struct ghes_estatus_cache {
	u32 estatus_len;
	int count; // atomic
	struct acpi_hest_generic *generic;
	u64 time_in; // scheduler clock, nanoseconds
	struct rcu_head rcu;
};

inline constexpr int GHES_ESTATUS_CACHES_SIZE = 4;
inline constexpr int GHES_ESTATUS_CACHE_ALLOCED_MAX = 6;

extern "C" {
// "ghes.disable": no generic source is used.
extern bool ghes_disable;
}
