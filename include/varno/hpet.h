// The HPET character device's side of a High Precision Event Timer block:
// the register layout and the description a block is registered with.
#pragma once

#include <asm/hpet.h>
#include <varno/iomap.h>
#include <varno/types.h>

// One comparator's registers.
struct hpet_timer {
	u64 hpet_config;  // HPET_TN_* bits; bits 32 to 63: the routes it can use
	u64 hpet_compare;
	u64 hpet_fsb[2];  // front-side-bus route, not used
};
static_assert(sizeof(struct hpet_timer) == 0x20);

// The register block (1024 bytes).
struct hpet {
	u64 hpet_cap;	 // bits 8 to 12: comparators - 1; bit 13: 64-bit counter; bits 32 to 63: period in fs
	u64 res0;
	u64 hpet_config; // HPET_CFG_* bits
	u64 res1;
	u64 hpet_isr;	 // bit n: comparator n fired (level mode); read and written as 32 bits
	u64 res2[25];
	u64 hpet_mc;	 // the main counter
	u64 res3;
	struct hpet_timer hpet_timers[1]; // as many as hpet_cap says
};
static_assert(__builtin_offsetof(struct hpet, hpet_cap) == HPET_ID);
static_assert(__builtin_offsetof(struct hpet, hpet_config) == HPET_CFG);
static_assert(__builtin_offsetof(struct hpet, hpet_isr) == HPET_STATUS);
static_assert(__builtin_offsetof(struct hpet, hpet_mc) == HPET_COUNTER);
static_assert(__builtin_offsetof(struct hpet, hpet_timers) == HPET_Tn_CFG(0));
static_assert(__builtin_offsetof(struct hpet_timer, hpet_compare) == HPET_Tn_CMP(0) - HPET_Tn_CFG(0));
static_assert(__builtin_offsetof(struct hpet_timer, hpet_fsb) == HPET_Tn_ROUTE(0) - HPET_Tn_CFG(0));

// Comparators a block may describe.
inline constexpr unsigned int HPET_MAX_TIMERS = 32;
// Bytes of one register block, as a fixed-memory range maps it.
inline constexpr unsigned long HPET_REGISTER_BLOCK_SIZE = 1024;
static_assert(sizeof(struct hpet) <= HPET_REGISTER_BLOCK_SIZE);

// A block handed to hpet_alloc, as the platform or the firmware found it.
struct hpet_data {
	unsigned long hd_phys_address;
	void __iomem *hd_address; // the mapped registers
	unsigned short hd_nirqs;  // comparators described
	unsigned int hd_state;	  // bit n: comparator n is reserved by the system
	unsigned int hd_irq[HPET_MAX_TIMERS]; // each comparator's interrupt; 0 = none yet
};

extern "C" {
// 0 (also for a block already registered at the same address), -ENOMEM,
// or -ENODEV when the block's comparator count differs from hd_nirqs.
int hpet_alloc(struct hpet_data *hdp);
}
