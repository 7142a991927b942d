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
