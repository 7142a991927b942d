// CUBIC's arithmetic, apart from the sockets: the per-connection record,
// the constants precomputed at registration, the cube root with its seed
// table, the window curve (one update per ACK in congestion avoidance),
// the reduction after a loss, the undo, the ACK-ratio average and
// HyStart's two exit tests.
//
// Everything is freestanding, integer-only and allocation-free. The
// kernel's tcp_cubic.cpp calls these with the socket lock held, passing
// its clocks (jiffies at HZ 250, wall-clock milliseconds) in; the host
// tests call the same routines with made-up clocks.
#pragma once

#include <varno/minmax.h>
#include <varno/types.h>

namespace tcp_cubic_rules {

inline constexpr u32 hz = 250;
inline constexpr u32 bictcp_beta_scale = 1024; // scale of beta
inline constexpr u32 bictcp_hz = 10;           // time in 1/1024 s: << 10

// HyStart's detection methods (bits of `found` and of `hystart_detect`).
inline constexpr u8 HYSTART_ACK_TRAIN = 0x1;
inline constexpr u8 HYSTART_DELAY = 0x2;
inline constexpr u32 HYSTART_MIN_SAMPLES = 8;
inline constexpr u32 HYSTART_DELAY_MIN = 4 << 3;  // 4 ms in 1/8 ms
inline constexpr u32 HYSTART_DELAY_MAX = 16 << 3; // 16 ms in 1/8 ms

// The per-connection state, kept in icsk_ca_priv.
struct bictcp {
	u32 cnt;
	u32 last_max_cwnd;
	u32 loss_cwnd;
	u32 last_cwnd;
	u32 last_time;
	u32 bic_origin_point;
	u32 bic_K;
	u32 delay_min;
	u32 epoch_start;
	u32 ack_cnt;
	u32 tcp_cwnd;
	u16 delayed_ack;
	u8 sample_cnt;
	u8 found;
	u32 round_start;
	u32 end_seq;
	u32 last_ack;
	u32 curr_rtt;
};
static_assert(sizeof(bictcp) == 64, "bictcp holds the members of the table, in order");

// The tunables (boot and run-time parameters "tcp_cubic.*").
struct parameters {
	int fast_convergence = 1;
	int beta = 717;
	int initial_ssthresh = 0;
	int bic_scale = 41;
	int tcp_friendliness = 1;
	int hystart = 1;
	int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
	int hystart_low_window = 16;
	int hystart_ack_delta = 2;
};

// Computed once at registration from beta and bic_scale.
struct constants {
	u32 beta_scale;
	u32 cube_rtt_scale;
	u64 cube_factor;
};

constexpr constants compute_constants(int beta, int bic_scale)
{
	constants c{};
	c.beta_scale = 8 * (bictcp_beta_scale + static_cast<u32>(beta)) / 3 / (bictcp_beta_scale - static_cast<u32>(beta));
	c.cube_rtt_scale = static_cast<u32>(bic_scale) * 10;
	c.cube_factor = (1ull << (10 + 3 * bictcp_hz)) / (static_cast<u64>(bic_scale) * 10);
	return c;
}
static_assert(compute_constants(717, 41).beta_scale == 15);
static_assert(compute_constants(717, 41).cube_rtt_scale == 410);
static_assert(compute_constants(717, 41).cube_factor == 2681735677ull);

// Seeds of the cube root: an index is the argument's top significant bits.
inline constexpr u8 cube_root_seeds[64] = {
	0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
	157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
	200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
	231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

// Index of the highest set bit counted from 1; 0 for 0.
constexpr u32 fls64(u64 a)
{
	u32 b = 0;
	while (a) {
		b++;
		a >>= 1;
	}
	return b;
}

// The cube root from the seed table and one Newton step.
constexpr u32 cubic_root(u64 a)
{
	u32 b = fls64(a);
	if (b < 7)
		return (static_cast<u32>(cube_root_seeds[static_cast<u32>(a)]) + 35) >> 6;
	b = ((b * 84) >> 8) - 1;
	const u32 shift = a >> (b * 3);
	u32 x = ((static_cast<u32>(cube_root_seeds[shift]) + 10) << b) >> 6;
	x = 2 * x + static_cast<u32>(a / (static_cast<u64>(x) * static_cast<u64>(x - 1)));
	x = (x * 341) >> 10;
	return x;
}
static_assert(cubic_root(0) == 0);
static_assert(cubic_root(27) == 3);
static_assert(cubic_root(8000) == 20);

inline void reset(bictcp &ca)
{
	ca.cnt = 0;
	ca.last_max_cwnd = 0;
	ca.last_cwnd = 0;
	ca.last_time = 0;
	ca.bic_origin_point = 0;
	ca.bic_K = 0;
	ca.delay_min = 0;
	ca.epoch_start = 0;
	ca.delayed_ack = 2 << 4; // two segments per ACK, times 16
	ca.ack_cnt = 0;
	ca.tcp_cwnd = 0;
	ca.found = 0;
}

// A new HyStart round: starts now (milliseconds) and ends when snd_nxt is
// acknowledged.
inline void hystart_reset(bictcp &ca, u32 now_ms, u32 snd_nxt)
{
	ca.round_start = ca.last_ack = now_ms;
	ca.end_seq = snd_nxt;
	ca.curr_rtt = 0;
	ca.sample_cnt = 0;
}

// The window's next step: sets cnt (ACKs per one-segment increase) for a
// window of cwnd at jiffies now.
inline void update(bictcp &ca, u32 cwnd, u32 now, const parameters &p, const constants &k)
{
	ca.ack_cnt++;
	if (ca.last_cwnd == cwnd && static_cast<s32>(now - ca.last_time) <= static_cast<s32>(hz / 32))
		return;
	ca.last_cwnd = cwnd;
	ca.last_time = now;

	if (ca.epoch_start == 0) {
		ca.epoch_start = now;
		ca.ack_cnt = 1;
		ca.tcp_cwnd = cwnd;
		if (ca.last_max_cwnd <= cwnd) {
			ca.bic_K = 0;
			ca.bic_origin_point = cwnd;
		} else {
			ca.bic_K = cubic_root(k.cube_factor * (ca.last_max_cwnd - cwnd));
			ca.bic_origin_point = ca.last_max_cwnd;
		}
	}

	// Time since the epoch began plus one minimum RTT, in 1/1024 s. The
	// minimum RTT is in 1/8 ms: (delay_min / 8) ms in jiffies, rounded up
	// as every milliseconds-to-jiffies conversion is.
	const u32 rtt_jiffies = ((ca.delay_min >> 3) * hz + 999) / 1000;
	const u64 t = (static_cast<u64>(now - ca.epoch_start) + rtt_jiffies) << bictcp_hz;
	const u32 tt = static_cast<u32>(t / hz);

	u64 offs = tt < ca.bic_K ? ca.bic_K - tt : tt - ca.bic_K;
	const u32 delta = static_cast<u32>((k.cube_rtt_scale * offs * offs * offs) >> (10 + 3 * bictcp_hz));
	const u32 target = tt < ca.bic_K ? ca.bic_origin_point - delta : ca.bic_origin_point + delta;

	ca.cnt = target > cwnd ? cwnd / (target - cwnd) : 100 * cwnd;

	// Before the first loss, at most 5 % growth per RTT.
	if (ca.last_max_cwnd == 0 && ca.cnt > 20)
		ca.cnt = 20;

	if (p.tcp_friendliness) {
		const u32 scale = k.beta_scale;
		const u32 d = (cwnd * scale) >> 3;
		while (d && ca.ack_cnt > d) {
			ca.ack_cnt -= d;
			ca.tcp_cwnd++;
		}
		if (ca.tcp_cwnd > cwnd) {
			const u32 max_cnt = cwnd / (ca.tcp_cwnd - cwnd);
			if (ca.cnt > max_cnt)
				ca.cnt = max_cnt;
		}
	}
	ca.cnt = (ca.cnt << 4) / ca.delayed_ack;
	if (ca.cnt == 0)
		ca.cnt = 1;
}

// The threshold after a loss at snd_cwnd (and the memory of W_max).
inline u32 recalc_ssthresh(bictcp &ca, u32 snd_cwnd, const parameters &p)
{
	ca.epoch_start = 0;
	const u32 beta = static_cast<u32>(p.beta);
	if (snd_cwnd < ca.last_max_cwnd && p.fast_convergence)
		ca.last_max_cwnd = (snd_cwnd * (bictcp_beta_scale + beta)) / (2 * bictcp_beta_scale);
	else
		ca.last_max_cwnd = snd_cwnd;
	ca.loss_cwnd = snd_cwnd;
	return max((snd_cwnd * beta) / bictcp_beta_scale, 2u);
}

inline u32 undo_cwnd(const bictcp &ca, u32 snd_cwnd) { return max(snd_cwnd, ca.loss_cwnd); }

// The ACK-ratio average, in the Open state: segments per ACK times 16.
inline void count_acked(bictcp &ca, u32 cnt)
{
	u32 ratio = ca.delayed_ack - (ca.delayed_ack >> 4) + cnt;
	ca.delayed_ack = static_cast<u16>(min(max(ratio, 1u), 4096u >> 3));
}

// HyStart's look at one RTT sample (delay in 1/8 ms) at wall-clock ms
// now: true when slow start should end here.
inline bool hystart_update(bictcp &ca, u32 delay, u32 now_ms, const parameters &p)
{
	if (!(ca.found & p.hystart_detect)) {
		if (static_cast<s32>(now_ms - ca.last_ack) <= p.hystart_ack_delta) {
			ca.last_ack = now_ms;
			if (now_ms - ca.round_start > ca.delay_min >> 4)
				ca.found |= HYSTART_ACK_TRAIN;
		}
		if (ca.sample_cnt < HYSTART_MIN_SAMPLES) {
			if (ca.curr_rtt == 0 || ca.curr_rtt > delay)
				ca.curr_rtt = delay;
			ca.sample_cnt++;
		} else if (ca.curr_rtt > ca.delay_min + min(max(ca.delay_min >> 4, HYSTART_DELAY_MIN), HYSTART_DELAY_MAX)) {
			ca.found |= HYSTART_DELAY;
		}
	}
	return (ca.found & p.hystart_detect) != 0;
}

// An RTT sample in microseconds: whether it is taken, and the minimum
// it sets. Samples in the first second of an epoch are dropped (they
// follow recovery and are inflated).
inline bool take_rtt_sample(bictcp &ca, s32 rtt_us, u32 now, u32 &delay)
{
	if (rtt_us < 0)
		return false;
	if (ca.epoch_start && static_cast<s32>(now - ca.epoch_start) < static_cast<s32>(hz))
		return false;
	delay = (static_cast<u32>(rtt_us) << 3) / 1000;
	if (delay == 0)
		delay = 1;
	if (ca.delay_min == 0 || ca.delay_min > delay)
		ca.delay_min = delay;
	return true;
}

} // namespace tcp_cubic_rules
