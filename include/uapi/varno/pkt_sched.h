// Queueing-discipline records as user programs hand them in.
#pragma once

// How a packet-size table turns a packet's length into the length a
// discipline counts: the length plus overhead, aligned, cut into cells of
// 1 << cell_log bytes, each slot looked up in a table of tsize entries and
// the result shifted left by size_log.
struct tc_sizespec {
	unsigned char cell_log;
	unsigned char size_log;
	short cell_align;
	int overhead;
	unsigned int linklayer;
	unsigned int mpu;
	unsigned int mtu;
	unsigned int tsize;
};
static_assert(sizeof(struct tc_sizespec) == 24);
static_assert(__builtin_offsetof(struct tc_sizespec, size_log) == 1);
static_assert(__builtin_offsetof(struct tc_sizespec, cell_align) == 2);
static_assert(__builtin_offsetof(struct tc_sizespec, overhead) == 4);
static_assert(__builtin_offsetof(struct tc_sizespec, linklayer) == 8);
static_assert(__builtin_offsetof(struct tc_sizespec, mpu) == 12);
static_assert(__builtin_offsetof(struct tc_sizespec, mtu) == 16);
static_assert(__builtin_offsetof(struct tc_sizespec, tsize) == 20);

// Attributes of a discipline message; a kind's own settings travel nested
// in TCA_OPTIONS.
enum : int {
	TCA_UNSPEC = 0,
	TCA_KIND = 1,
	TCA_OPTIONS = 2,
};

// The options of the FIFO kinds: the limit, in packets ("pfifo",
// "pfifo_head_drop") or in bytes ("bfifo").
struct tc_fifo_qopt {
	unsigned int limit;
};
static_assert(sizeof(struct tc_fifo_qopt) == 4);
static_assert(__builtin_offsetof(struct tc_fifo_qopt, limit) == 0);

// The options of a priority-band kind: the number of bands and the band of
// each of the 16 priorities.
constexpr int TC_PRIO_MAX = 15;
struct tc_prio_qopt {
	int bands;
	unsigned char priomap[TC_PRIO_MAX + 1];
};
static_assert(sizeof(struct tc_prio_qopt) == 20);
static_assert(__builtin_offsetof(struct tc_prio_qopt, bands) == 0);
static_assert(__builtin_offsetof(struct tc_prio_qopt, priomap) == 4);
