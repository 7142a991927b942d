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
	TCA_STATS = 3,  // struct tc_stats, for old tools (output)
	TCA_XSTATS = 4, // the kind's own statistics (output)
	TCA_RATE = 5,   // struct gnet_estimator
	TCA_FCNT = 6,
	TCA_STATS2 = 7, // nested statistics (output)
	TCA_STAB = 8,   // nested size table
	TCA_MAX = TCA_STAB,
};

// Handles: a 16-bit major number in the high half, a 16-bit minor in the
// low one. A discipline is major:0, its classes major:minor.
constexpr unsigned int TC_H_MAJ_MASK = 0xFFFF0000U;
constexpr unsigned int TC_H_MIN_MASK = 0x0000FFFFU;
constexpr unsigned int TC_H_UNSPEC = 0U;
constexpr unsigned int TC_H_ROOT = 0xFFFFFFFFU;    // parent of a device's root discipline
constexpr unsigned int TC_H_INGRESS = 0xFFFFFFF1U; // parent of its ingress discipline
constexpr unsigned int TC_H_MAJ(unsigned int h) { return h & TC_H_MAJ_MASK; }
constexpr unsigned int TC_H_MIN(unsigned int h) { return h & TC_H_MIN_MASK; }
constexpr unsigned int TC_H_MAKE(unsigned int maj, unsigned int min)
{
	return (maj & TC_H_MAJ_MASK) | (min & TC_H_MIN_MASK);
}

// The flat statistics of old tools.
struct tc_stats {
	unsigned long long bytes;
	unsigned int packets;
	unsigned int drops;
	unsigned int overlimits;
	unsigned int bps;
	unsigned int pps;
	unsigned int qlen;
	unsigned int backlog;
};
static_assert(sizeof(struct tc_stats) == 40);
static_assert(__builtin_offsetof(struct tc_stats, packets) == 8);
static_assert(__builtin_offsetof(struct tc_stats, drops) == 12);
static_assert(__builtin_offsetof(struct tc_stats, overlimits) == 16);
static_assert(__builtin_offsetof(struct tc_stats, bps) == 20);
static_assert(__builtin_offsetof(struct tc_stats, pps) == 24);
static_assert(__builtin_offsetof(struct tc_stats, qlen) == 28);
static_assert(__builtin_offsetof(struct tc_stats, backlog) == 32);

// Link layers of rate and size tables (low 4 bits).
enum : unsigned char {
	TC_LINKLAYER_UNAWARE = 0,
	TC_LINKLAYER_ETHERNET = 1,
	TC_LINKLAYER_ATM = 2,
};
constexpr unsigned char TC_LINKLAYER_MASK = 0x0F;

// A rate as kinds receive it in their options, with the 256-entry table of
// transmission times that follows it in its own attribute.
struct tc_ratespec {
	unsigned char cell_log;
	unsigned char linklayer;
	unsigned short overhead;
	short cell_align;
	unsigned short mpu;
	unsigned int rate; // bytes per second
};
static_assert(sizeof(struct tc_ratespec) == 12);
static_assert(__builtin_offsetof(struct tc_ratespec, linklayer) == 1);
static_assert(__builtin_offsetof(struct tc_ratespec, overhead) == 2);
static_assert(__builtin_offsetof(struct tc_ratespec, cell_align) == 4);
static_assert(__builtin_offsetof(struct tc_ratespec, mpu) == 6);
static_assert(__builtin_offsetof(struct tc_ratespec, rate) == 8);
constexpr int TC_RTAB_SIZE = 1024;

// Attributes of the TCA_STAB nest.
enum : int {
	TCA_STAB_UNSPEC = 0,
	TCA_STAB_BASE = 1, // struct tc_sizespec
	TCA_STAB_DATA = 2, // tsize u16 values
	TCA_STAB_MAX = TCA_STAB_DATA,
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
