// Statistics records of traffic-control objects as dumps carry them, and
// the parameters of a rate estimator.
#pragma once

// Attributes inside a statistics nest.
enum : int {
	TCA_STATS_UNSPEC = 0,
	TCA_STATS_BASIC = 1,
	TCA_STATS_RATE_EST = 2,
	TCA_STATS_QUEUE = 3,
	TCA_STATS_APP = 4,
	TCA_STATS_RATE_EST64 = 5,
	TCA_STATS_MAX = TCA_STATS_RATE_EST64,
};

struct gnet_stats_basic {
	unsigned long long bytes;
	unsigned int packets;
	unsigned int pad; // zero
};
static_assert(sizeof(struct gnet_stats_basic) == 16);
static_assert(__builtin_offsetof(struct gnet_stats_basic, packets) == 8);

// Bytes per second capped at 4294967295, packets per second.
struct gnet_stats_rate_est {
	unsigned int bps;
	unsigned int pps;
};
static_assert(sizeof(struct gnet_stats_rate_est) == 8);
static_assert(__builtin_offsetof(struct gnet_stats_rate_est, pps) == 4);

struct gnet_stats_rate_est64 {
	unsigned long long bps;
	unsigned long long pps;
};
static_assert(sizeof(struct gnet_stats_rate_est64) == 16);
static_assert(__builtin_offsetof(struct gnet_stats_rate_est64, pps) == 8);

struct gnet_stats_queue {
	unsigned int qlen;
	unsigned int backlog; // bytes
	unsigned int drops;
	unsigned int requeues;
	unsigned int overlimits;
};
static_assert(sizeof(struct gnet_stats_queue) == 20);
static_assert(__builtin_offsetof(struct gnet_stats_queue, backlog) == 4);
static_assert(__builtin_offsetof(struct gnet_stats_queue, drops) == 8);
static_assert(__builtin_offsetof(struct gnet_stats_queue, requeues) == 12);
static_assert(__builtin_offsetof(struct gnet_stats_queue, overlimits) == 16);

// A rate estimator samples every 2^interval seconds (-2 to 3) and weighs
// each sample by 2^-ewma_log.
struct gnet_estimator {
	signed char interval;
	unsigned char ewma_log;
};
static_assert(sizeof(struct gnet_estimator) == 2);
static_assert(__builtin_offsetof(struct gnet_estimator, ewma_log) == 1);
