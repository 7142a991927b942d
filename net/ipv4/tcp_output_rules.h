// The arithmetic of TCP's sending side, apart from the sockets: the option
// set of a segment and its wire form, the window offered to the peer, the
// MSS conversions, the send-loop tests (congestion quota, receive window,
// Nagle, TSO deferral, split point), window restart and validation, the
// retransmit-timer give-up rule, loss-probe and delayed-ACK times, Reno's
// growth steps and the close transition table.
//
// Functions that read many members of the connection take it as a template
// parameter, so that the kernel passes its tcp_sock and host tests a small
// record with the same member names. Everything here is freestanding and
// allocation-free; the kernel code in tcp_output.cpp, tcp_timer.cpp,
// tcp_cong.cpp and tcp.cpp calls it with the socket lock held.
#pragma once

#include <varno/minmax.h>
#include <varno/tcp_constants.h>
#include <varno/tcp_seq.h>
#include <varno/types.h>

namespace tcp_output_rules {

struct tcp_fastopen_cookie_view {
	int len; // negative: no cookie option
	const u8 *val;
};


// ---------------------------------------------------------------------
// Options of an outgoing segment.

inline constexpr unsigned max_option_space = MAX_TCP_OPTION_SPACE;

enum : u16 {
	OUTOPT_SACK_PERM = 0x0001,
	OUTOPT_TIMESTAMP = 0x0002,
	OUTOPT_MD5 = 0x0004,
	OUTOPT_WSCALE = 0x0008,
	OUTOPT_FASTOPEN_COOKIE = 0x0100,
};

} // namespace tcp_output_rules

// The option set of one outgoing segment: filled by the selection below,
// read by the writer.
struct tcp_out_options {
	u16 options;          // OUTOPT_*
	u16 mss;              // 0: no MSS option
	u8 ws;                // window-scale shift to advertise
	u8 num_sack_blocks;
	u8 hash_size;
	u8 *hash_location;    // where the 16-byte MD5 digest goes
	u32 tsval;
	u32 tsecr;
	tcp_output_rules::tcp_fastopen_cookie_view fastopen_cookie;
};


namespace tcp_output_rules {

// Room a Fast Open cookie option takes: kind, length, magic and the cookie,
// rounded up to whole words.
constexpr unsigned fastopen_option_space(int cookie_len)
{
	return (TCPOLEN_EXP_FASTOPEN_BASE + static_cast<unsigned>(cookie_len) + 3) & ~3u;
}

namespace detail {
inline u8 *put16(u8 *p, u16 v)
{
	p[0] = static_cast<u8>(v >> 8);
	p[1] = static_cast<u8>(v);
	return p + 2;
}
inline u8 *put32(u8 *p, u32 v)
{
	p[0] = static_cast<u8>(v >> 24);
	p[1] = static_cast<u8>(v >> 16);
	p[2] = static_cast<u8>(v >> 8);
	p[3] = static_cast<u8>(v);
	return p + 4;
}
inline u8 *put4(u8 *p, u8 a, u8 b, u8 c, u8 d)
{
	p[0] = a;
	p[1] = b;
	p[2] = c;
	p[3] = d;
	return p + 4;
}
} // namespace detail

// Writes the options of opts in their fixed order starting at p; every
// group fills whole words. blocks holds num_sack_blocks SACK blocks (the
// D-SACK block first when one is reported); Block has start_seq and
// end_seq. Returns the end of what was written; opts.hash_location points
// at the digest's room when MD5 is written.
template <class Block>
u8 *write_options(u8 *p, tcp_out_options &opts, const Block *blocks)
{
	using namespace detail;
	u16 options = opts.options;
	if (options & OUTOPT_MD5) {
		p = put4(p, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_MD5SIG, TCPOLEN_MD5SIG);
		opts.hash_location = p;
		for (int i = 0; i < 16; i++)
			*p++ = 0;
	}
	if (opts.mss) {
		*p++ = TCPOPT_MSS;
		*p++ = TCPOLEN_MSS;
		p = put16(p, opts.mss);
	}
	if (options & OUTOPT_TIMESTAMP) {
		if (options & OUTOPT_SACK_PERM) {
			// SACK-permitted rides in the timestamp's padding.
			p = put4(p, TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP);
			options &= static_cast<u16>(~OUTOPT_SACK_PERM);
		} else {
			p = put4(p, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP);
		}
		p = put32(p, opts.tsval);
		p = put32(p, opts.tsecr);
	}
	if (options & OUTOPT_SACK_PERM)
		p = put4(p, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM);
	if (options & OUTOPT_WSCALE)
		p = put4(p, TCPOPT_NOP, TCPOPT_WINDOW, TCPOLEN_WINDOW, opts.ws);
	if (opts.num_sack_blocks) {
		p = put4(p, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK,
		         static_cast<u8>(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK * opts.num_sack_blocks));
		for (unsigned i = 0; i < opts.num_sack_blocks; i++) {
			p = put32(p, blocks[i].start_seq);
			p = put32(p, blocks[i].end_seq);
		}
	}
	if ((options & OUTOPT_FASTOPEN_COOKIE) && opts.fastopen_cookie.len >= 0) {
		const int len = opts.fastopen_cookie.len;
		*p++ = TCPOPT_EXP;
		*p++ = static_cast<u8>(TCPOLEN_EXP_FASTOPEN_BASE + len);
		p = put16(p, TCPOPT_FASTOPEN_MAGIC);
		for (int i = 0; i < len; i++)
			*p++ = opts.fastopen_cookie.val[i];
		// Cookies have even lengths: pad the last word with NOPs.
		for (unsigned used = TCPOLEN_EXP_FASTOPEN_BASE + static_cast<unsigned>(len); used & 3; used++)
			*p++ = TCPOPT_NOP;
	}
	return p;
}

// Option selection for a segment without SYN.
struct established_input {
	bool md5;
	bool tstamp_ok;
	u32 tsval;
	u32 tsecr;
	unsigned num_sacks; // SACK blocks pending
	bool dsack;         // a D-SACK block pending
};

constexpr unsigned established_options(const established_input &in, tcp_out_options &opts)
{
	unsigned size = 0;
	opts.options = 0;
	opts.mss = 0;
	opts.num_sack_blocks = 0;
	if (in.md5) {
		opts.options |= OUTOPT_MD5;
		size += TCPOLEN_MD5SIG_ALIGNED;
	}
	if (in.tstamp_ok) {
		opts.options |= OUTOPT_TIMESTAMP;
		opts.tsval = in.tsval;
		opts.tsecr = in.tsecr;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	const unsigned eff_sacks = in.num_sacks + (in.dsack ? 1 : 0);
	if (eff_sacks) {
		const unsigned remaining = max_option_space - TCPOLEN_SACK_BASE_ALIGNED - size;
		const unsigned n = min(eff_sacks, remaining / TCPOLEN_SACK_PERBLOCK);
		if (n) {
			opts.num_sack_blocks = static_cast<u8>(n);
			size += TCPOLEN_SACK_BASE_ALIGNED + n * TCPOLEN_SACK_PERBLOCK;
		}
	}
	return size;
}

// Option selection for a SYN.
struct syn_input {
	bool md5;
	u16 mss;            // the advertised MSS (already lowered to the route's)
	bool timestamps;    // the timestamps setting
	u32 tsval;
	u32 tsecr;
	bool window_scaling;
	u8 rcv_wscale;
	bool sack;
	bool fastopen_request; // a Fast Open request is pending
	tcp_fastopen_cookie_view cookie;
};

struct syn_result {
	unsigned size;
	bool syn_fastopen; // the cookie option went into the SYN
};

constexpr syn_result syn_options(const syn_input &in, tcp_out_options &opts)
{
	unsigned remaining = max_option_space;
	opts.options = 0;
	opts.num_sack_blocks = 0;
	bool syn_fastopen = false;
	if (in.md5) {
		opts.options |= OUTOPT_MD5;
		remaining -= TCPOLEN_MD5SIG_ALIGNED;
	}
	opts.mss = in.mss;
	remaining -= TCPOLEN_MSS_ALIGNED;
	if (in.timestamps && !in.md5) {
		opts.options |= OUTOPT_TIMESTAMP;
		opts.tsval = in.tsval;
		opts.tsecr = in.tsecr;
		remaining -= TCPOLEN_TSTAMP_ALIGNED;
	}
	if (in.window_scaling) {
		opts.ws = in.rcv_wscale;
		opts.options |= OUTOPT_WSCALE;
		remaining -= TCPOLEN_WSCALE_ALIGNED;
	}
	if (in.sack) {
		opts.options |= OUTOPT_SACK_PERM;
		if (!(opts.options & OUTOPT_TIMESTAMP))
			remaining -= TCPOLEN_SACKPERM_ALIGNED;
	}
	if (in.fastopen_request && in.cookie.len >= 0) {
		const unsigned need = fastopen_option_space(in.cookie.len);
		if (remaining >= need) {
			opts.options |= OUTOPT_FASTOPEN_COOKIE;
			opts.fastopen_cookie = in.cookie;
			remaining -= need;
			syn_fastopen = true;
		}
	}
	return {max_option_space - remaining, syn_fastopen};
}

// Option selection for a SYN-ACK from the request's permissions.
struct synack_input {
	bool md5;
	u16 mss;
	bool wscale_ok;
	u8 rcv_wscale;
	bool tstamp_ok;
	u32 tsval;
	u32 tsecr;
	bool sack_ok;
	tcp_fastopen_cookie_view cookie; // len < 0: none
};

struct synack_result {
	unsigned size;
	bool tstamp_ok; // the request's timestamp permission after selection
};

constexpr synack_result synack_options(const synack_input &in, tcp_out_options &opts)
{
	unsigned remaining = max_option_space;
	bool tstamp_ok = in.tstamp_ok;
	opts.options = 0;
	opts.num_sack_blocks = 0;
	if (in.md5) {
		opts.options |= OUTOPT_MD5;
		remaining -= TCPOLEN_MD5SIG_ALIGNED;
		// MD5 and SACK leave no room for timestamps as well.
		if (in.sack_ok)
			tstamp_ok = false;
	}
	opts.mss = in.mss;
	remaining -= TCPOLEN_MSS_ALIGNED;
	if (in.wscale_ok) {
		opts.ws = in.rcv_wscale;
		opts.options |= OUTOPT_WSCALE;
		remaining -= TCPOLEN_WSCALE_ALIGNED;
	}
	if (tstamp_ok) {
		opts.options |= OUTOPT_TIMESTAMP;
		opts.tsval = in.tsval;
		opts.tsecr = in.tsecr;
		remaining -= TCPOLEN_TSTAMP_ALIGNED;
	}
	if (in.sack_ok) {
		opts.options |= OUTOPT_SACK_PERM;
		if (!tstamp_ok)
			remaining -= TCPOLEN_SACKPERM_ALIGNED;
	}
	if (in.cookie.len >= 0) {
		const unsigned need = fastopen_option_space(in.cookie.len);
		if (remaining >= need) {
			opts.options |= OUTOPT_FASTOPEN_COOKIE;
			opts.fastopen_cookie = in.cookie;
			remaining -= need;
		}
	}
	return {max_option_space - remaining, tstamp_ok};
}

// ---------------------------------------------------------------------
// The window offered to the peer.

// Bytes of window a buffer space stands for, after the share kept for
// buffer overhead.
constexpr int win_from_space(int space, int adv_win_scale)
{
	return adv_win_scale <= 0 ? (space >> -adv_win_scale) : space - (space >> adv_win_scale);
}

struct window_state {
	int rcvbuf;
	int rmem_alloc;       // receive memory in use
	int adv_win_scale;
	u32 window_clamp;
	u32 rcv_mss;          // icsk_ack.rcv_mss
	bool memory_pressure; // TCP as a whole is under memory pressure
	u32 advmss;
	u32 rcv_ssthresh;     // in/out
	u8 rcv_wscale;
	u32 rcv_wnd;
	bool quick_cleared;   // out: quick-ACK credit must be dropped
};

// The receive window to offer now, in bytes, before scaling. Signed 32-bit
// arithmetic throughout, as the wire logic expects.
constexpr u32 select_window_space(window_state &s)
{
	int mss = static_cast<int>(s.rcv_mss);
	int free_space = win_from_space(s.rcvbuf - s.rmem_alloc, s.adv_win_scale);
	const int allowed = win_from_space(s.rcvbuf, s.adv_win_scale);
	const int full = min(static_cast<int>(s.window_clamp), allowed);
	s.quick_cleared = false;
	if (mss > full)
		mss = full;
	// A peer MSS not yet known must not divide by zero below.
	if (mss <= 0)
		mss = 1;
	if (free_space < full / 2) {
		s.quick_cleared = true;
		if (s.memory_pressure)
			s.rcv_ssthresh = min(s.rcv_ssthresh, 4u * s.advmss);
		free_space &= ~((1 << s.rcv_wscale) - 1);
		if (free_space < (allowed >> 4) || free_space < mss)
			return 0;
	}
	if (free_space > static_cast<int>(s.rcv_ssthresh))
		free_space = static_cast<int>(s.rcv_ssthresh);
	int window;
	if (s.rcv_wscale) {
		// Round up so that scaling never turns a small window into 0.
		window = free_space;
		window = ((window >> s.rcv_wscale) + ((window & ((1 << s.rcv_wscale) - 1)) ? 1 : 0)) << s.rcv_wscale;
	} else {
		window = static_cast<int>(s.rcv_wnd);
		if (window <= free_space - mss || window > free_space)
			window = (free_space / mss) * mss;
		else if (mss == full && free_space > window + (full >> 1))
			window = free_space;
	}
	return static_cast<u32>(window);
}

enum class window_count : u8 { none, want_zero_and_to_zero, want_zero, to_zero, from_zero };

struct window_choice {
	u16 wire;             // the header's window field
	u32 rcv_wnd;          // new rcv_wnd
	bool wanted_zero;     // the fresh choice was 0 but the offer could not shrink
	bool to_zero;         // the offer became 0 from non-zero
	bool from_zero;       // the offer reopened from 0
};

// The window field of a segment without SYN: never shrink what was
// offered, then scale and limit it.
constexpr window_choice select_window(u32 rcv_wnd, u32 rcv_wup, u32 rcv_nxt, u8 rcv_wscale,
                                      bool workaround_signed, u32 new_win)
{
	window_choice c{};
	const u32 old_win = rcv_wnd;
	const s32 open = static_cast<s32>(rcv_wup + rcv_wnd - rcv_nxt);
	const u32 cur_win = open < 0 ? 0 : static_cast<u32>(open);
	if (new_win < cur_win) {
		if (new_win == 0)
			c.wanted_zero = true;
		new_win = (cur_win + (1u << rcv_wscale) - 1) & ~((1u << rcv_wscale) - 1);
	}
	c.rcv_wnd = new_win;
	if (!rcv_wscale && workaround_signed)
		new_win = min(new_win, 32767u);
	else
		new_win = min(new_win, 65535u << rcv_wscale);
	new_win >>= rcv_wscale;
	if (new_win == 0) {
		if (old_win)
			c.to_zero = true;
	} else if (old_win == 0) {
		c.from_zero = true;
	}
	c.wire = static_cast<u16>(new_win);
	return c;
}

struct initial_window {
	u32 rcv_wnd;
	u32 window_clamp;
	u8 rcv_wscale;
};

// The window offered in a SYN or SYN-ACK and the shift to ask for.
constexpr initial_window select_initial_window(int space, u32 mss, u32 window_clamp, bool wscale_ok,
                                               u32 init_rcv_wnd, bool workaround_signed, int rmem_max_setting,
                                               int rmem_max_core)
{
	initial_window w{};
	if (space < 0)
		space = 0;
	if (window_clamp == 0)
		window_clamp = 65535u << 14;
	u32 sp = min(static_cast<u32>(space), window_clamp);
	if (sp > mss && mss)
		sp = (sp / mss) * mss;
	w.rcv_wnd = workaround_signed ? min(sp, 32767u) : sp;
	w.rcv_wscale = 0;
	if (wscale_ok) {
		u32 s = min(static_cast<u32>(max(rmem_max_setting, rmem_max_core)), window_clamp);
		while (s > 65535 && w.rcv_wscale < 14) {
			s >>= 1;
			w.rcv_wscale++;
		}
	}
	if (mss > (1u << w.rcv_wscale)) {
		u32 init_cwnd = 20;
		if (mss > 1460)
			init_cwnd = max(29200u / mss, 2u);
		if (init_rcv_wnd)
			init_cwnd = init_rcv_wnd;
		w.rcv_wnd = min(w.rcv_wnd, init_cwnd * mss);
	}
	w.window_clamp = min(65535u << w.rcv_wscale, window_clamp);
	return w;
}

// Default initial receive window in segments.
constexpr u32 default_init_rwnd(u32 mss)
{
	return mss > 1460 ? max(29200u / mss, 2u) : 20u;
}

// ---------------------------------------------------------------------
// Urgent pointer.

struct urgent_pointer {
	bool urg;
	u16 pointer;
};

constexpr urgent_pointer urgent_for(u32 snd_up, u32 snd_una, u32 snd_nxt, u32 seq)
{
	if (snd_up == snd_una || !before(seq, snd_up))
		return {false, 0};
	if (before(snd_up, seq + 0x10000))
		return {true, static_cast<u16>(snd_up - seq)};
	if (after(seq + 0xFFFF, snd_nxt))
		return {true, 0xFFFF};
	return {false, 0};
}

// ---------------------------------------------------------------------
// MSS and MTU.

// Floor of a segment's payload, whatever the path says.
inline constexpr int min_mss = static_cast<int>(TCP_MIN_SND_MSS);

struct mss_path {
	int net_header_len;  // the family's network header
	int frag_header_len; // added when every packet must carry a fragment header, else 0
	int ext_hdr_len;     // icsk_ext_hdr_len
	int tcp_header_len;
	int mss_clamp;
};

constexpr int mtu_to_mss(const mss_path &p, int pmtu)
{
	int mss_now = pmtu - p.net_header_len - 20 - p.frag_header_len;
	if (mss_now > p.mss_clamp)
		mss_now = p.mss_clamp;
	mss_now -= p.ext_hdr_len;
	if (mss_now < min_mss)
		mss_now = min_mss;
	return mss_now - (p.tcp_header_len - 20);
}

constexpr int mss_to_mtu(const mss_path &p, int mss)
{
	return mss + p.tcp_header_len + p.ext_hdr_len + p.net_header_len + p.frag_header_len;
}

// An MSS no larger than half the peer's largest window, so that the peer
// can always take two segments.
constexpr int bound_to_half_wnd(u32 max_window, int pktsize, int tcp_header_len)
{
	int cutoff = max_window > 512 - 1 ? static_cast<int>(max_window / 2) : static_cast<int>(max_window);
	if (cutoff && pktsize > cutoff)
		return max(cutoff, 68 - tcp_header_len);
	return pktsize;
}

// ---------------------------------------------------------------------
// The send loop's tests.

enum : int {
	TCP_NAGLE_OFF = 1,
	TCP_NAGLE_CORK = 2,
	TCP_NAGLE_PUSH = 4,
};

// A short segment is still unacknowledged.
constexpr bool minshall_check(u32 snd_sml, u32 snd_una, u32 snd_nxt)
{
	return after(snd_sml, snd_una) && !after(snd_sml, snd_nxt);
}

// True when the segment is to be held.
constexpr bool nagle_check(bool partial, int nonagle, u32 packets_out, bool minshall)
{
	return partial && ((nonagle & TCP_NAGLE_CORK) || (!nonagle && packets_out && minshall));
}

constexpr bool nagle_test(int nonagle, bool urgent_mode, bool fin, bool partial, u32 packets_out, bool minshall)
{
	if (nonagle & TCP_NAGLE_PUSH)
		return true;
	if (urgent_mode || fin)
		return true;
	return !nagle_check(partial, nonagle, packets_out, minshall);
}

// Segments in flight as the congestion window counts them. The counters
// are kept from wrapping, so the sum never underflows in practice; a
// negative result reads as 0.
constexpr u32 packets_in_flight(u32 packets_out, u32 retrans_out, u32 sacked_out, u32 lost_out)
{
	const u64 up = static_cast<u64>(packets_out) + retrans_out;
	const u64 down = static_cast<u64>(sacked_out) + lost_out;
	return up > down ? static_cast<u32>(up - down) : 0;
}

// Congestion quota for the next buffer.
constexpr u32 cwnd_quota(bool fin_single_segment, u32 in_flight, u32 snd_cwnd)
{
	if (fin_single_segment)
		return 1;
	return in_flight < snd_cwnd ? snd_cwnd - in_flight : 0;
}

// The buffer's first MSS (or all of it) lies inside the peer's window.
constexpr bool snd_wnd_test(u32 seq, u32 end_seq, u32 len, u32 mss, u32 snd_una, u32 snd_wnd)
{
	u32 end = end_seq;
	if (len > mss)
		end = seq + mss;
	return !after(end, snd_una + snd_wnd);
}

struct defer_input {
	bool fin;
	bool ca_open;
	u32 tso_deferred;   // 0, or (jiffies * 2) + 1 when deferral began
	u32 now;            // jiffies
	u32 in_flight;
	u32 snd_una;
	u32 snd_wnd;
	u32 seq;
	u32 snd_cwnd;
	u32 mss_cache;
	u32 gso_max_size;
	u32 xmit_size_goal_segs;
	bool is_tail;
	u32 len;
	int win_divisor;
};

struct defer_result {
	bool defer;
	u32 tso_deferred; // new value
	bool cwnd_limited;
};

// Whether a multi-segment buffer waits for more room (so that it leaves as
// one large TSO buffer).
constexpr defer_result tso_should_defer(const defer_input &in)
{
	const defer_result send_now{false, 0, false};
	if (in.fin || !in.ca_open)
		return send_now;
	if (in.tso_deferred && ((in.now & 0x7fffffffu) - (in.tso_deferred >> 1)) > 1)
		return send_now;
	const u32 send_win = in.snd_una + in.snd_wnd - in.seq;
	const u32 cong_win = (in.snd_cwnd - in.in_flight) * in.mss_cache;
	const u32 limit = min(send_win, cong_win);
	if (limit >= min(in.gso_max_size, in.xmit_size_goal_segs * in.mss_cache))
		return send_now;
	if (!in.is_tail && limit >= in.len)
		return send_now;
	if (in.win_divisor) {
		u32 chunk = min(in.snd_wnd, in.snd_cwnd * in.mss_cache);
		chunk /= static_cast<u32>(in.win_divisor);
		if (limit >= chunk)
			return send_now;
	} else if (limit > 3 * in.mss_cache) {
		return send_now;
	}
	defer_result r{true, in.tso_deferred, false};
	if (!r.tso_deferred)
		r.tso_deferred = 1 | (in.now << 1);
	if (cong_win < send_win && cong_win < in.len)
		r.cwnd_limited = true;
	return r;
}

// How much of a multi-segment buffer to send now.
constexpr u32 mss_split_point(u32 seq, u32 len, u32 mss, u32 max_segs, bool is_tail, u32 snd_una, u32 snd_wnd,
                              int nonagle, u32 packets_out, bool minshall)
{
	const u32 window = snd_una + snd_wnd - seq;
	const u32 max_len = mss * max_segs;
	if (max_len <= window && !is_tail)
		return max_len;
	const u32 needed = min(len, window);
	if (max_len <= needed)
		return max_len;
	const u32 partial = mss ? needed % mss : 0;
	if (nagle_check(partial != 0, nonagle, packets_out, minshall))
		return needed - partial;
	return needed;
}

// Segment count of a buffer of len bytes at mss.
constexpr u32 tso_segs_for(u32 len, u32 mss, bool checksum_none)
{
	if (len <= mss || checksum_none || mss == 0)
		return 1;
	return (len + mss - 1) / mss;
}

// ---------------------------------------------------------------------
// The congestion window outside the algorithm.

enum : u8 {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
};

constexpr u32 current_ssthresh(u32 snd_cwnd, u32 snd_ssthresh, u8 ca_state)
{
	if ((1u << ca_state) & ((1u << TCP_CA_CWR) | (1u << TCP_CA_Recovery)))
		return snd_ssthresh;
	return max(snd_ssthresh, (snd_cwnd >> 1) + (snd_cwnd >> 2));
}

constexpr u32 init_cwnd(u32 route_metric, u32 clamp)
{
	const u32 cwnd = route_metric ? route_metric : TCP_INIT_CWND;
	return min(cwnd, clamp);
}

struct cwnd_after_idle {
	u32 snd_cwnd;
	u32 snd_ssthresh;
};

// The window after an idle period of delta jiffies (more than one RTO):
// halved once per further full RTO, never below the restart window.
constexpr cwnd_after_idle cwnd_restart(u32 snd_cwnd, u32 snd_ssthresh, u8 ca_state, u32 initial, u32 delta, u32 rto)
{
	const u32 restart_cwnd = min(initial, snd_cwnd);
	const u32 ssthresh = current_ssthresh(snd_cwnd, snd_ssthresh, ca_state);
	s64 d = static_cast<s64>(delta);
	u32 cwnd = snd_cwnd;
	while (rto && (d -= rto) > 0 && cwnd > restart_cwnd)
		cwnd >>= 1;
	return {max(cwnd, restart_cwnd), ssthresh};
}

// Congestion-window limited as window growth understands it.
template <class Tp>
constexpr bool is_cwnd_limited(const Tp &tp)
{
	if (tp.snd_cwnd <= tp.snd_ssthresh)
		return tp.snd_cwnd < 2 * tp.max_packets_out;
	return tp.is_cwnd_limited;
}

// After a send round: remember whether it was cwnd-limited, and decay a
// window the application did not use. restart_allowed: slow start after
// idle is on; app_limited_decay: the state is Open and the user side has
// room.
template <class Tp>
constexpr void cwnd_validate(Tp &tp, bool cwnd_limited, u32 now, u32 rto, bool restart_allowed, bool app_limited_decay,
                             u32 initial, u8 ca_state)
{
	if (!before(tp.snd_una, tp.max_packets_seq) || tp.packets_out > tp.max_packets_out) {
		tp.max_packets_out = tp.packets_out;
		tp.max_packets_seq = tp.snd_nxt;
		tp.is_cwnd_limited = cwnd_limited;
	}
	if (is_cwnd_limited(tp)) {
		tp.snd_cwnd_used = 0;
		tp.snd_cwnd_stamp = now;
		return;
	}
	if (tp.packets_out > tp.snd_cwnd_used)
		tp.snd_cwnd_used = tp.packets_out;
	if (restart_allowed && static_cast<u32>(now - tp.snd_cwnd_stamp) >= rto) {
		if (app_limited_decay) {
			const u32 win_used = max(tp.snd_cwnd_used, initial);
			if (win_used < tp.snd_cwnd) {
				tp.snd_ssthresh = current_ssthresh(tp.snd_cwnd, tp.snd_ssthresh, ca_state);
				tp.snd_cwnd = (tp.snd_cwnd + win_used) >> 1;
			}
			tp.snd_cwnd_used = 0;
		}
		tp.snd_cwnd_stamp = now;
	}
}

// Subtract from an in-flight counter without wrapping. Returns false when
// the counter was too small (the caller warns): an unsigned count that
// wrapped would stall the sender or inflate the window.
constexpr bool counter_sub(u32 &counter, u32 d)
{
	if (counter >= d) {
		counter -= d;
		return true;
	}
	counter = 0;
	return false;
}

// ---------------------------------------------------------------------
// Send path from the user.

// Linear bytes of a new send buffer.
constexpr int select_size(bool scatter_gather, bool gso_ok, u32 mss_cache)
{
	int tmp = static_cast<int>(mss_cache);
	if (scatter_gather) {
		if (gso_ok) {
			tmp = 1424; // one page's worth less the buffer bookkeeping
		} else {
			const int pgbreak = 4096 - 624;
			if (tmp >= pgbreak && tmp <= pgbreak + 16 * 4096)
				tmp = pgbreak;
		}
	}
	return tmp;
}

struct size_goal_input {
	u32 mss_now;
	bool large_allowed;
	bool gso_ok;
	u32 header_len;
	u32 pacing_rate;
	u32 min_tso_segs;
	u32 gso_max_size;
	u32 gso_max_segs;
	u32 max_window;
	int tcp_header_len;
};

// Size goal of a send-path buffer; xmit_size_goal_segs is updated.
constexpr u32 xmit_size_goal(const size_goal_input &in, u16 &xmit_size_goal_segs)
{
	u32 goal = in.mss_now;
	if (in.large_allowed && in.gso_ok) {
		const u32 g = max(in.pacing_rate / 2000, in.min_tso_segs * in.mss_now);
		const u32 room = in.gso_max_size > 1 + in.header_len ? in.gso_max_size - 1 - in.header_len : 0;
		goal = min(g, room);
		goal = static_cast<u32>(bound_to_half_wnd(in.max_window, static_cast<int>(goal), in.tcp_header_len));
		const u32 old = xmit_size_goal_segs * in.mss_now;
		if (old <= goal && goal < old + in.mss_now) {
			goal = old;
		} else {
			u32 segs = in.mss_now ? goal / in.mss_now : 0;
			if (in.gso_max_segs && segs > in.gso_max_segs)
				segs = in.gso_max_segs;
			xmit_size_goal_segs = static_cast<u16>(segs);
			goal = segs * in.mss_now;
		}
	}
	return max(goal, in.mss_now);
}

// ---------------------------------------------------------------------
// Timers.

// Time after which boundary retransmissions (with back-off from base,
// capped at the maximum RTO) have passed.
constexpr u32 retransmit_give_up_time(u32 boundary, bool syn)
{
	const u32 base = syn ? TCP_TIMEOUT_INIT : TCP_RTO_MIN;
	u32 thresh = 0;
	for (u32 q = TCP_RTO_MAX / base; q > 1; q >>= 1)
		thresh++;
	if (boundary <= thresh)
		return ((2u << boundary) - 1) * base;
	return ((2u << thresh) - 1) * base + (boundary - thresh) * TCP_RTO_MAX;
}

// Whether the retransmissions begun at start have run past the boundary
// (or the user's time-out when non-zero).
constexpr bool retransmits_timed_out(u32 retransmits, u32 start, u32 now, u32 boundary, u32 timeout, bool syn)
{
	if (!retransmits)
		return false;
	if (!timeout)
		timeout = retransmit_give_up_time(boundary, syn);
	return static_cast<u32>(now - start) >= timeout;
}

constexpr int orphan_retries(int setting, bool soft_error, bool alive)
{
	int retries = setting;
	if (soft_error && !alive)
		retries = 0;
	if (retries == 0 && alive)
		retries = 8;
	return retries;
}

// The shift tcp_check_oom is asked with on a time-out.
constexpr int out_of_resources_shift(u32 now, u32 lsndtime, bool do_reset, bool soft_error)
{
	int shift = 0;
	if (static_cast<u32>(now - lsndtime) > 60000 || !do_reset)
		shift++;
	if (soft_error)
		shift++;
	return shift;
}

// FIN-WAIT-2 time for an orphan: linger2 or the setting, at least 3.5 RTO.
constexpr int fin_time(int linger2, int fin_timeout_setting, u32 rto)
{
	int tmo = linger2 ? linger2 : fin_timeout_setting;
	const int floor = static_cast<int>((rto << 2) - (rto >> 1));
	return tmo < floor ? floor : tmo;
}

// RTO times 2^backoff, capped.
constexpr u32 rto_backoff(u32 rto, u32 backoff, u32 cap)
{
	u64 when = static_cast<u64>(rto) << (backoff > 31 ? 31 : backoff);
	return when > cap ? cap : static_cast<u32>(when);
}

// The loss-probe time, in jiffies; rto_left is the time to the pending RTO
// (0 when it is already due or none is armed).
constexpr u32 loss_probe_timeout(u32 srtt_jiffies, u32 packets_out, u32 rto_left)
{
	u32 timeout = srtt_jiffies << 1;
	if (packets_out == 1) {
		const u32 single = srtt_jiffies + (srtt_jiffies >> 1) + TCP_DELACK_MAX;
		timeout = max(timeout, single);
	}
	timeout = max(timeout, TCP_TLP_MIN_TIMEOUT);
	if (rto_left && timeout > rto_left)
		timeout = rto_left;
	return timeout;
}

// Delay of a delayed ACK.
constexpr u32 delayed_ack_time(u32 ato, bool interactive_or_pushed, u32 srtt_jiffies)
{
	if (ato > TCP_DELACK_MIN) {
		u32 max_ato = interactive_or_pushed ? TCP_DELACK_MAX : TCP_ATO_MAX;
		if (srtt_jiffies)
			max_ato = min(max_ato, max(srtt_jiffies, TCP_DELACK_MIN));
		ato = min(ato, max_ato);
	}
	return ato;
}

// ---------------------------------------------------------------------
// Reno.

template <class Tp>
constexpr void slow_start(Tp &tp, u32 acked)
{
	u32 cwnd = tp.snd_cwnd + acked;
	if (cwnd > tp.snd_ssthresh)
		cwnd = tp.snd_ssthresh + 1;
	tp.snd_cwnd = min(cwnd, tp.snd_cwnd_clamp);
}

template <class Tp>
constexpr void cong_avoid_ai(Tp &tp, u32 w)
{
	if (tp.snd_cwnd_cnt >= w) {
		if (tp.snd_cwnd < tp.snd_cwnd_clamp)
			tp.snd_cwnd++;
		tp.snd_cwnd_cnt = 0;
	} else {
		tp.snd_cwnd_cnt++;
	}
}

constexpr u32 reno_ssthresh(u32 snd_cwnd)
{
	return max(snd_cwnd >> 1, 2u);
}

template <class Tp>
constexpr void reno_cong_avoid(Tp &tp, u32 acked)
{
	if (!is_cwnd_limited(tp))
		return;
	if (tp.snd_cwnd <= tp.snd_ssthresh)
		slow_start(tp, acked);
	else
		cong_avoid_ai(tp, tp.snd_cwnd);
}

// ---------------------------------------------------------------------
// Close.

enum : u8 {
	TCP_ACTION_FIN = 0x80,
	TCP_STATE_MASK = 0x0f,
};

// Next state on close by current state (low 4 bits), with TCP_ACTION_FIN
// when a FIN is to be sent.
inline constexpr u8 close_new_state[12] = {
	/* 0                */ 7,
	/* TCP_ESTABLISHED  */ 4 | TCP_ACTION_FIN,
	/* TCP_SYN_SENT     */ 7,
	/* TCP_SYN_RECV     */ 4 | TCP_ACTION_FIN,
	/* TCP_FIN_WAIT1    */ 4,
	/* TCP_FIN_WAIT2    */ 5,
	/* TCP_TIME_WAIT    */ 7,
	/* TCP_CLOSE        */ 7,
	/* TCP_CLOSE_WAIT   */ 9 | TCP_ACTION_FIN,
	/* TCP_LAST_ACK     */ 9,
	/* TCP_LISTEN       */ 7,
	/* TCP_CLOSING      */ 11,
};

// Too many orphans, counted with the given shift (a count read as negative
// is 0).
constexpr bool orphans_over(long orphans, int shift, long max_orphans)
{
	if (orphans < 0)
		orphans = 0;
	return (orphans << shift) > max_orphans;
}

} // namespace tcp_output_rules
