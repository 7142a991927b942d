// The arithmetic of TCP's receiving side, apart from the sockets: reading
// the header options, the timestamp (PAWS) tests, sequence acceptance, the
// receiver's SACK blocks, ACK timing, the RTT estimator and RTO, window and
// buffer sizing, and the slots of the TIME-WAIT death row. The socket code
// in tcp_input.cpp, tcp_minisocks.cpp and inet_timewait_sock.cpp calls
// these with its own records; the host tests call them with plain values.
#pragma once

#include <varno/byteorder.h>
#include <varno/tcp_constants.h>
#include <varno/tcp_seq.h>
#include <varno/types.h>

#include "tcp_output_rules.h"

namespace tcp_input_rules {

// --- Header options -------------------------------------------------------

inline constexpr int max_window_shift = 14;
inline constexpr int fastopen_cookie_min = 4;
inline constexpr int fastopen_cookie_max = 16;
inline constexpr int fixed_header_len = 20;
inline constexpr u32 default_mss = 536;
inline constexpr u32 min_mss = 88;

// Seconds after which a remembered peer timestamp is no longer trusted, and
// after which a PAWS-failing RST is accepted.
inline constexpr long paws_24days = 60L * 60 * 24 * 24;
inline constexpr long paws_msl = 60;
inline constexpr u32 paws_window = 1;

// The tunables the option walk reads.
struct OptionSettings {
	bool window_scaling = true;
	bool sack = true;
	bool timestamps = true;
};

// What the walk reports beside the options record.
struct ParseReport {
	int sack_offset = 0;        // from the start of the TCP header; 0 = none
	int illegal_wscale = -1;    // a shift above 14 that was clamped, else -1
};

// The one option walk. `header` is the TCP header, `doff_bytes` its length
// as the data offset gives it (already checked against the packet by the
// receive path). Options is a record with the fields of the options
// record (saw_tstamp, tstamp_ok, ...); Cookie one with `len` and `val`.
// A malformed list ends the walk; what was accepted before stays.
template <class Options, class Cookie>
constexpr ParseReport parse_options(const u8 *header, int doff_bytes, bool syn, bool estab,
				    const OptionSettings &settings, Options &opt, Cookie *foc)
{
	ParseReport report;
	int length = doff_bytes - fixed_header_len;
	const u8 *ptr = header + fixed_header_len;

	opt.saw_tstamp = 0;
	while (length > 0) {
		const u8 kind = *ptr++;
		if (kind == TCPOPT_EOL)
			return report;
		if (kind == TCPOPT_NOP) {
			length--;
			continue;
		}
		if (length < 2)
			return report;
		const int size = *ptr++;
		if (size < 2 || size > length)
			return report;
		switch (kind) {
		case TCPOPT_MSS:
			if (size == 4 && syn && !estab) {
				u32 in_mss = get_be16(ptr);
				if (in_mss) {
					if (opt.user_mss && opt.user_mss < in_mss)
						in_mss = opt.user_mss;
					opt.mss_clamp = static_cast<u16>(in_mss);
				}
			}
			break;
		case TCPOPT_WINDOW:
			if (size == 3 && syn && !estab && settings.window_scaling) {
				int shift = *ptr;
				opt.wscale_ok = 1;
				if (shift > max_window_shift) {
					report.illegal_wscale = shift;
					shift = max_window_shift;
				}
				opt.snd_wscale = static_cast<u8>(shift);
			}
			break;
		case TCPOPT_TIMESTAMP:
			if (size == 10 && ((estab && opt.tstamp_ok) || (!estab && settings.timestamps))) {
				opt.saw_tstamp = 1;
				opt.rcv_tsval = get_be32(ptr);
				opt.rcv_tsecr = get_be32(ptr + 4);
			}
			break;
		case TCPOPT_SACK_PERM:
			if (size == 2 && syn && !estab && settings.sack) {
				opt.sack_ok = 1;
				opt.dsack = 0;
				opt.num_sacks = 0;
			}
			break;
		case TCPOPT_SACK:
			if (size >= 10 && (size - 2) % 8 == 0 && opt.sack_ok)
				report.sack_offset = static_cast<int>(ptr - 2 - header);
			break;
		case TCPOPT_EXP:
			// Fast Open cookie: magic, then 4 to 16 cookie bytes; an
			// odd length is not a cookie at all.
			if (size >= 4 && get_be16(ptr) == TCPOPT_FASTOPEN_MAGIC && foc && syn && !(size & 1)) {
				const int cookie_len = size - 4;
				if (cookie_len >= fastopen_cookie_min && cookie_len <= fastopen_cookie_max) {
					for (int i = 0; i < cookie_len; i++)
						foc->val[i] = ptr[2 + i];
					foc->len = static_cast<s8>(cookie_len);
				} else if (cookie_len != 0) {
					foc->len = -1;
				} else {
					foc->len = 0;
				}
			}
			break;
		default:
			break;
		}
		ptr += size - 2;
		length -= size;
	}
	return report;
}

// The established fast test: the 12-byte block NOP, NOP, 8, 10 right behind
// the fixed header. Returns true and the two values when it is there.
constexpr bool aligned_timestamp(const u8 *header, int doff_bytes, u32 &tsval, u32 &tsecr)
{
	if (doff_bytes != fixed_header_len + static_cast<int>(TCPOLEN_TSTAMP_ALIGNED))
		return false;
	const u8 *p = header + fixed_header_len;
	if (p[0] != TCPOPT_NOP || p[1] != TCPOPT_NOP || p[2] != TCPOPT_TIMESTAMP || p[3] != TCPOLEN_TIMESTAMP)
		return false;
	tsval = get_be32(p + 4);
	tsecr = get_be32(p + 8);
	return true;
}

// The echo the peer sent, with the connection's timestamp offset taken off
// (0 stays 0: it means "no echo").
constexpr u32 echo_less_offset(u32 tsecr, u32 tsoffset) { return tsecr ? tsecr - tsoffset : 0; }

// --- PAWS -------------------------------------------------------------------

struct PawsInput {
	u32 ts_recent;
	long ts_recent_stamp;   // seconds
	u32 rcv_tsval;
};

constexpr bool paws_check(const PawsInput &in, long now_seconds, u32 win)
{
	if (static_cast<s32>(in.ts_recent - in.rcv_tsval) <= static_cast<s32>(win))
		return true;
	if (now_seconds >= in.ts_recent_stamp + paws_24days)
		return true;
	// Peers that send zero timestamps in their handshake.
	return in.ts_recent == 0;
}

constexpr bool paws_reject(const PawsInput &in, long now_seconds, bool rst)
{
	if (paws_check(in, now_seconds, 0))
		return false;
	if (rst && now_seconds >= in.ts_recent_stamp + paws_msl)
		return false;
	return true;
}

// A pure ACK that only reorders with the data before it: it may fail PAWS
// without being dropped.
struct DisorderedAckInput {
	bool ack_flag;
	u32 seq, end_seq, ack_seq;  // ack_seq: the acknowledgement number
	u32 rcv_nxt, snd_una, snd_wl1, snd_wnd;
	u32 header_window;          // as on the wire
	u8 snd_wscale;
	u32 ts_recent, rcv_tsval;
	u32 rto;                    // jiffies
};

constexpr bool disordered_ack(const DisorderedAckInput &in)
{
	if (!in.ack_flag || in.seq != in.end_seq || in.seq != in.rcv_nxt || in.ack_seq != in.snd_una)
		return false;
	// It must not be one that would update the send window.
	if (after(in.seq, in.snd_wl1))
		return false;
	if (in.seq == in.snd_wl1 && (in.header_window << in.snd_wscale) > in.snd_wnd)
		return false;
	return static_cast<u32>(in.ts_recent - in.rcv_tsval) <= in.rto * 1024 / 250;
}

constexpr bool paws_discard(const PawsInput &in, long now_seconds, bool disordered)
{
	return !paws_check(in, now_seconds, paws_window) && !disordered;
}

// First estimate of the peer's segment size.
constexpr u32 initial_rcv_mss(u32 advmss, u32 mss_cache, u32 rcv_wnd)
{
	u32 hint = advmss < mss_cache ? advmss : mss_cache;
	if (rcv_wnd / 2 < hint)
		hint = rcv_wnd / 2;
	if (hint > default_mss)
		hint = default_mss;
	if (hint < min_mss)
		hint = min_mss;
	return hint;
}

// --- Sequence acceptance ----------------------------------------------------

// The part of the last offer still open.
constexpr u32 receive_window(u32 rcv_wup, u32 rcv_wnd, u32 rcv_nxt)
{
	const s32 win = static_cast<s32>(rcv_wup + rcv_wnd - rcv_nxt);
	return win < 0 ? 0 : static_cast<u32>(win);
}

// Established connections: the segment touches [rcv_wup, rcv_nxt + window].
constexpr bool sequence_acceptable(u32 seq, u32 end_seq, u32 rcv_wup, u32 rcv_nxt, u32 rcv_wnd)
{
	return !before(end_seq, rcv_wup) &&
	       !after(seq, rcv_nxt + receive_window(rcv_wup, rcv_wnd, rcv_nxt));
}

// Request and TIME-WAIT sockets: the segment lies in [s_win, e_win].
constexpr bool in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
	if (seq == s_win)
		return true;
	if (after(end_seq, s_win) && before(seq, e_win))
		return true;
	return seq == e_win && seq == end_seq;
}

// --- Challenge ACKs -----------------------------------------------------------

// At most `limit` challenge ACKs per second for the whole system. The two
// counters are shared without a lock; a race only lets one more through.
struct ChallengeLimiter {
	u32 timestamp = 0;
	u32 count = 0;

	constexpr bool allow(u32 now_seconds, u32 limit)
	{
		if (now_seconds != timestamp) {
			timestamp = now_seconds;
			count = 0;
		}
		return ++count <= limit;
	}
};

// --- ACK timing -------------------------------------------------------------

inline constexpr u32 ato_min = 10;          // jiffies: 40 ms
inline constexpr u32 delack_max = 50;       // jiffies: 200 ms
inline constexpr u8 max_quickacks = 16;

constexpr u8 incr_quickack(u32 rcv_wnd, u32 rcv_mss, u8 quick)
{
	u32 quickacks = rcv_mss ? rcv_wnd / (2 * rcv_mss) : 0;
	if (quickacks == 0)
		quickacks = 2;
	if (quickacks > quick)
		return static_cast<u8>(quickacks < max_quickacks ? quickacks : max_quickacks);
	return quick;
}

// The delayed-ACK timeout after a data segment `m` jiffies after the last.
struct AtoUpdate {
	u32 ato;
	bool incr_quickack;   // bump the quick-ACK count
	bool reclaim;         // the sender idled: give back surplus memory
};

constexpr AtoUpdate update_ato(u32 ato, u32 m, u32 rto)
{
	if (ato == 0)
		return {ato_min, true, false};
	if (m <= ato_min / 2)
		return {ato / 2 + ato_min / 2, false, false};
	if (m < ato) {
		u32 next = ato / 2 + m;
		return {next > rto ? rto : next, false, false};
	}
	if (m > rto)
		return {ato, true, true};
	return {ato, false, false};
}

// The peer's segment size as seen from what arrives. `pushed` tells the
// caller to set the pushed bits of the ACK state.
struct RcvMssUpdate {
	u16 rcv_mss;
	u16 last_seg_size;
	bool pushed;
};

constexpr RcvMssUpdate measure_rcv_mss(u16 rcv_mss, u16 last_seg_size, u32 len, u32 header_len,
				       u32 tcp_header_len, bool fin_syn_psh_urg)
{
	const u16 lss = last_seg_size;
	if (len >= rcv_mss)
		return {static_cast<u16>(len > 0xffff ? 0xffff : len), 0, false};
	const u32 total = len + header_len;
	if (total >= default_mss + fixed_header_len ||
	    (total >= min_mss + fixed_header_len && !fin_syn_psh_urg)) {
		const u32 seg = total - tcp_header_len;
		if (seg == lss)
			return {static_cast<u16>(seg), static_cast<u16>(seg), false};
		return {rcv_mss, static_cast<u16>(seg), true};
	}
	return {rcv_mss, 0, true};
}

// Receiver RTT in jiffies scaled by 8; sample 0 counts as 1.
constexpr u32 rcv_rtt_update(u32 rtt, u32 sample, bool win_dep)
{
	const u32 m = sample ? sample : 1;
	if (rtt == 0)
		return m << 3;
	if (!win_dep)
		return rtt + m - (rtt >> 3);
	return (m << 3) < rtt ? (m << 3) : rtt;
}

// --- RTT estimation and the RTO ------------------------------------------------

inline constexpr u32 hz = 250;
inline constexpr u32 usec_per_jiffy = 1000000 / hz;
inline constexpr u32 rto_min = hz / 5;       // 200 ms
inline constexpr u32 rto_max = 120 * hz;     // 120 s
inline constexpr u32 timeout_init = hz;      // 1 s
inline constexpr u32 timewait_len = 60 * hz; // 60 s

struct RttState {
	u32 srtt_us;      // x8
	u32 mdev_us;      // x4
	u32 mdev_max_us;
	u32 rttvar_us;
	u32 rtt_seq;
};

// One sample m (microseconds). snd_una and snd_nxt tell when a window of
// data has gone by so the variance may decay.
constexpr void rtt_estimator(RttState &s, long m, u32 snd_una, u32 snd_nxt, u32 rto_min_us)
{
	long srtt = s.srtt_us;
	if (srtt != 0) {
		m -= srtt >> 3;
		srtt += m;
		if (m < 0) {
			m = -m;
			m -= s.mdev_us >> 2;
			if (m > 0)
				m >>= 3;
		} else {
			m -= s.mdev_us >> 2;
		}
		s.mdev_us = static_cast<u32>(static_cast<long>(s.mdev_us) + m);
		if (s.mdev_us > s.mdev_max_us) {
			s.mdev_max_us = s.mdev_us;
			if (s.mdev_max_us > s.rttvar_us)
				s.rttvar_us = s.mdev_max_us;
		}
		if (after(snd_una, s.rtt_seq)) {
			if (s.mdev_max_us < s.rttvar_us)
				s.rttvar_us -= (s.rttvar_us - s.mdev_max_us) >> 2;
			s.rtt_seq = snd_nxt;
			s.mdev_max_us = rto_min_us;
		}
	} else {
		srtt = m << 3;
		s.mdev_us = static_cast<u32>(m << 1);
		s.rttvar_us = s.mdev_us > rto_min_us ? s.mdev_us : rto_min_us;
		s.mdev_max_us = s.rttvar_us;
		s.rtt_seq = snd_nxt;
	}
	s.srtt_us = srtt > 1 ? static_cast<u32>(srtt) : 1;
}

constexpr u32 usecs_to_jiffies(u64 us) { return static_cast<u32>((us + usec_per_jiffy - 1) / usec_per_jiffy); }

// The smallest RTO in microseconds. A route's locked minimum, kept in
// milliseconds, is held to the largest RTO (which bounds every RTO anyway),
// so that no metric wraps the product or rounds up to a zero floor.
constexpr u32 rto_min_us(bool route_locked, u32 route_ms)
{
	if (!route_locked)
		return rto_min * usec_per_jiffy;
	constexpr u32 largest_ms = rto_max * (usec_per_jiffy / 1000);
	return (route_ms < largest_ms ? route_ms : largest_ms) * 1000u;
}

// The RTO from the estimator, in jiffies, cut at 120 s.
constexpr u32 rto_from(const RttState &s)
{
	const u32 rto = usecs_to_jiffies((s.srtt_us >> 3) + static_cast<u64>(s.rttvar_us));
	return rto > rto_max ? rto_max : rto;
}

// The time between two send stamps: microseconds unless they make no sense
// or would overflow, then the jiffies difference.
inline constexpr u32 mstamp_jiffies_limit = 536870;
constexpr u32 mstamp_delta(u32 us_now, u32 jiffies_now, u32 us_then, u32 jiffies_then)
{
	const u32 delta_jiffies = jiffies_now - jiffies_then;
	if (delta_jiffies < mstamp_jiffies_limit) {
		const s32 delta_us = static_cast<s32>(us_now - us_then);
		if (delta_us > 0)
			return static_cast<u32>(delta_us);
	}
	return delta_jiffies * usec_per_jiffy;
}

// --- Send window ---------------------------------------------------------------

constexpr bool may_update_window(u32 ack, u32 snd_una, u32 ack_seq, u32 snd_wl1, u32 nwin, u32 snd_wnd)
{
	return after(ack, snd_una) || after(ack_seq, snd_wl1) || (ack_seq == snd_wl1 && nwin > snd_wnd);
}

// The header-prediction word, in host order: the data offset, the ACK flag
// and the window the next segment is expected to carry. The window is not
// cut to 16 bits: a wider one spoils the word, so that no header matches
// it, rather than making the fast path take a header whose window differs.
constexpr u32 prediction_flags(u32 tcp_header_len, u32 window)
{
	return ((tcp_header_len / 4) << 28) | (0x10u << 16) | window;
}

// The send buffer to hold two windows of segments.
constexpr u32 roundup_pow_of_two(u32 v)
{
	u32 r = 1;
	while (r < v)
		r <<= 1;
	return r;
}

constexpr int sndbuf_wanted(u32 mss_clamp, u32 mss_cache, u32 snd_cwnd, u32 reordering)
{
	const u32 mss = mss_clamp > mss_cache ? mss_clamp : mss_cache;
	const u32 per_mss = roundup_pow_of_two(mss + 624) + 256;
	u32 segs = snd_cwnd > 10 ? snd_cwnd : 10;
	if (reordering + 1 > segs)
		segs = reordering + 1;
	return static_cast<int>(2 * segs * per_mss);
}

// --- Receive window and buffer sizing --------------------------------------------

// The share of a buffer that may be offered as window is the sending side's
// rule; the receiver sizes its buffers by the same one.
using tcp_output_rules::win_from_space;

// How much rcv_ssthresh may grow for a segment of `len` bytes taking
// `truesize` bytes of memory; 0 when it may not.
constexpr u32 grow_window_increment(u32 len, u32 truesize, u32 rcv_ssthresh, u32 advmss, u32 rcv_mss,
				    int rmem_max, int adv_win_scale)
{
	u32 incr;
	if (static_cast<u32>(win_from_space(static_cast<int>(truesize), adv_win_scale)) <= len) {
		incr = 2 * advmss;
	} else {
		int truesize_win = win_from_space(static_cast<int>(truesize), adv_win_scale) >> 1;
		int window = win_from_space(rmem_max, adv_win_scale) >> 1;
		incr = 0;
		while (static_cast<int>(rcv_ssthresh) <= window) {
			if (truesize_win <= static_cast<int>(len)) {
				incr = 2 * rcv_mss;
				break;
			}
			truesize_win >>= 1;
			window >>= 1;
		}
	}
	if (incr == 0)
		return 0;
	return incr > 2 * len ? incr : 2 * len;
}

// The window clamp at the end of the handshake.
constexpr u32 initial_window_clamp(u32 window_clamp, int maxwin, u32 advmss, int app_win)
{
	if (static_cast<int>(window_clamp) >= maxwin) {
		window_clamp = static_cast<u32>(maxwin);
		if (app_win && maxwin > static_cast<int>(4 * advmss)) {
			const int reduced = maxwin - (maxwin >> app_win);
			window_clamp = static_cast<u32>(reduced > static_cast<int>(4 * advmss) ? reduced : static_cast<int>(4 * advmss));
		}
	}
	if (app_win && window_clamp > 2 * advmss && static_cast<int>(window_clamp + advmss) > maxwin) {
		const int reserved = maxwin - static_cast<int>(advmss);
		window_clamp = static_cast<u32>(static_cast<int>(2 * advmss) > reserved ? static_cast<int>(2 * advmss) : reserved);
	}
	return window_clamp;
}

// Receive-buffer autotuning: the buffer one measured RTT of reading needs;
// 0 when no growth is called for.
struct RcvbufTune {
	int rcvbuf;
	u32 window_clamp;
};

constexpr RcvbufTune rcvbuf_for(int copied, int space, u32 advmss, int rmem_max, int adv_win_scale)
{
	if (copied <= space || advmss == 0)
		return {0, 0};
	int rcvwin = 2 * copied + 16 * static_cast<int>(advmss);
	if (copied >= space + space / 4) {
		if (copied >= space + space / 2)
			rcvwin <<= 1;
		else
			rcvwin += rcvwin >> 1;
	}
	int rcvmem = static_cast<int>(advmss) + 880;
	while (win_from_space(rcvmem, adv_win_scale) < static_cast<int>(advmss))
		rcvmem += 128;
	int rcvbuf = rcvwin / static_cast<int>(advmss) * rcvmem;
	if (rcvbuf > rmem_max)
		rcvbuf = rmem_max;
	return {rcvbuf, static_cast<u32>(rcvwin)};
}

// FIN-WAIT-2 time after our FIN was acknowledged: the configured time, at
// least 3.5 RTOs.
constexpr int fin_wait2_timeout(int linger2, int fin_timeout, u32 rto)
{
	const int base = linger2 ? linger2 : fin_timeout;
	const int floor = static_cast<int>((rto << 2) - (rto >> 1));
	return base > floor ? base : floor;
}

// --- Receiver SACK blocks -----------------------------------------------------------

inline constexpr int max_sack_blocks = 4;

struct SackBlock {
	u32 start_seq;
	u32 end_seq;
};

// Widen `block` over [s, e] when they touch or overlap.
template <class Block>
constexpr bool sack_extend(Block &block, u32 s, u32 e)
{
	if (!after(s, block.end_seq) && !after(block.start_seq, e)) {
		if (before(s, block.start_seq))
			block.start_seq = s;
		if (after(e, block.end_seq))
			block.end_seq = e;
		return true;
	}
	return false;
}

// Merge later blocks that block 0 now covers.
template <class Block, class Count>
constexpr void sack_maybe_coalesce(Block *blocks, Count &num_sacks)
{
	Block *first = &blocks[0];
	int i = 1;
	while (i < static_cast<int>(num_sacks)) {
		if (sack_extend(*first, blocks[i].start_seq, blocks[i].end_seq)) {
			num_sacks--;
			for (int j = i; j < static_cast<int>(num_sacks); j++)
				blocks[j] = blocks[j + 1];
			continue;
		}
		i++;
	}
}

// An out-of-order segment [s, e] arrived: the block it touches moves to
// the front; otherwise a new block goes in front, the oldest falling off.
template <class Block, class Count>
constexpr void sack_new_ofo(Block *blocks, Count &num_sacks, u32 s, u32 e)
{
	const int cur = static_cast<int>(num_sacks);
	if (cur == 0) {
		blocks[0].start_seq = s;
		blocks[0].end_seq = e;
		num_sacks = 1;
		return;
	}
	for (int i = 0; i < cur; i++) {
		if (sack_extend(blocks[i], s, e)) {
			for (; i > 0; i--) {
				Block tmp = blocks[i];
				blocks[i] = blocks[i - 1];
				blocks[i - 1] = tmp;
			}
			if (cur > 1)
				sack_maybe_coalesce(blocks, num_sacks);
			return;
		}
	}
	int n = cur;
	if (n >= max_sack_blocks)
		n = max_sack_blocks - 1;
	for (int i = n; i > 0; i--)
		blocks[i] = blocks[i - 1];
	blocks[0].start_seq = s;
	blocks[0].end_seq = e;
	num_sacks = static_cast<Count>(n + 1);
}

// rcv_nxt advanced: drop the blocks it passed. Returns false when a dropped
// block reached beyond rcv_nxt (the queue and the blocks disagree).
template <class Block, class Count>
constexpr bool sack_remove(Block *blocks, Count &num_sacks, u32 rcv_nxt, bool ofo_empty)
{
	if (ofo_empty) {
		num_sacks = 0;
		return true;
	}
	bool consistent = true;
	int n = static_cast<int>(num_sacks);
	for (int i = 0; i < n;) {
		if (!after(blocks[i].start_seq, rcv_nxt)) {
			if (after(blocks[i].end_seq, rcv_nxt))
				consistent = false;
			for (int j = i + 1; j < n; j++)
				blocks[j - 1] = blocks[j];
			n--;
			continue;
		}
		i++;
	}
	num_sacks = static_cast<Count>(n);
	return consistent;
}

// --- Request sockets ------------------------------------------------------------

// The wait before the next SYN-ACK of a request after `timeouts` time-outs:
// base (1 s for TCP) doubled each time, at most cap (120 s for TCP). The
// count may reach 127, so the doubling stops at the cap instead of
// shifting past the word.
constexpr u32 synack_backoff(u32 timeouts, u32 base = timeout_init, u32 cap = rto_max)
{
	u64 t = base;
	for (u32 i = 0; i < timeouts && t < cap; ++i)
		t <<= 1;
	return t < cap ? static_cast<u32>(t) : cap;
}

// How many seconds ago a request's timestamp is taken to have been seen,
// the request keeping no time of its own: 2^timeouts, the SYN-ACK waits
// so far. From 2^31 seconds on any age passes the timestamp tests alike,
// so the estimate stops there.
constexpr long request_ts_age(u32 timeouts) { return timeouts < 31 ? 1L << timeouts : 1L << 31; }

// --- TIME-WAIT --------------------------------------------------------------------

// The initial sequence number of a connection that reopens a TIME-WAIT one:
// above anything the old one could have sent.
constexpr u32 timewait_reopen_isn(u32 tw_snd_nxt)
{
	const u32 isn = tw_snd_nxt + 65535 + 2;
	return isn ? isn : 1;
}

// The death row: a calendar of 32 short slots and a wheel of 8 long ones.
inline constexpr int twcal_table_bits = 5;
inline constexpr int twcal_table_size = 1 << twcal_table_bits;
inline constexpr u32 twcal_resolution = 1u << twcal_table_bits; // jiffies per calendar slot
inline constexpr int twdr_slots = 8;
inline constexpr int twdr_period = timewait_len / twdr_slots;
inline constexpr int twkill_quota = 100;

// Calendar slots the timeout spans (rounded up).
constexpr int calendar_slot(int timeo)
{
	return (timeo + static_cast<int>(twcal_resolution) - 1) >> twcal_table_bits;
}

constexpr bool goes_to_calendar(int timeo) { return calendar_slot(timeo) < twcal_table_size; }

// Slow-wheel periods ahead of the current slot.
constexpr int wheel_periods(int timeo, int timewait_length, int period)
{
	if (timeo >= timewait_length)
		return twdr_slots - 1;
	const int n = (timeo + period - 1) / period;
	return n < twdr_slots - 1 ? n : twdr_slots - 1;
}

constexpr int wheel_cell(int current_slot, int timeo, int timewait_length, int period)
{
	return (current_slot + wheel_periods(timeo, timewait_length, period)) & (twdr_slots - 1);
}

// One visit of a slow slot kills until the quota is passed: true when the
// kill just made (the n-th of this visit) ends the visit.
constexpr bool quota_exceeded(int killed) { return killed > twkill_quota; }

} // namespace tcp_input_rules
