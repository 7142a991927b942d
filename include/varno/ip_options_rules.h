// The IPv4 header-option parser and the fragment cleaner, free of packet
// buffers and routes so that the host tests run them over byte arrays.
//
// Offsets reported (the option fields of struct ip_options and the error
// pointer) count from the start of the IP header: the option bytes begin
// 20 bytes in, for a packet's header as for a socket's option block.
#pragma once

#include <varno/types.h>

// What the options of one IPv4 header hold, found by parsing them. Offsets
// count from the start of the IP header; 0 means the option is absent. A
// socket's block is followed by its raw option bytes (`__data`, at most 40).
struct ip_options {
	u32 faddr;   // first hop of a user source route, network order
	u32 nexthop; // next hop found in a received source route, network order
	u8 optlen;   // option bytes; a multiple of 4 for a socket's options
	u8 srr;
	u8 rr;
	u8 ts;
	u8 is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1, ts_needaddr : 1;
	u8 router_alert;
	u8 cipso;
	u8 __pad2;
	u8 __data[0]; // a socket's option bytes follow here
};
static_assert(sizeof(struct ip_options) == 16);

// Option types (the first byte of each option) and their parts.
enum : u8 {
	IPOPT_END = 0,
	IPOPT_NOOP = 1,
	IPOPT_RR = 7,
	IPOPT_TIMESTAMP = 68,
	IPOPT_SEC = 130,
	IPOPT_LSRR = 131,
	IPOPT_CIPSO = 134,
	IPOPT_SID = 136,
	IPOPT_SSRR = 137,
	IPOPT_RA = 148,
	IPOPT_COPY = 0x80, // the option goes into every fragment
};

// Timestamp flags (low 4 bits of the option's fourth byte).
enum : u8 {
	IPOPT_TS_TSONLY = 0,
	IPOPT_TS_TSANDADDR = 1,
	IPOPT_TS_PRESPEC = 3,
};

namespace ip_options_rules {

constexpr unsigned int header_len = 20;

inline u32 load32(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return v;
}
inline void store32(u8 *p, u32 v) { __builtin_memcpy(p, &v, 4); }

// Parses the optlen bytes at options into opt (whose optlen is set).
// `packet` says whether they are a received header's options (filled in
// place) or a user's option block (checked for privileges, the source
// route's first hop moved to faddr). The environment answers:
//   bool routed()          the packet has a route: addresses are recorded
//   u32 spec_dst()         this host's address for the packet
//   u32 now()              milliseconds since midnight UTC, network order
//   bool is_unicast(u32)   an ordinary unicast address (not this host's)
//   bool capable()         the user may set any option
// Returns 0, or -1 with *error_at the offset of the bad byte.
template <typename Env>
int compile(struct ip_options &opt, u8 *options, bool packet, Env &env, unsigned int *error_at);

// Replaces every option whose copied bit is clear with no-operation bytes,
// for the fragments after the first. Stops at the end of the list or at an
// option whose length is broken.
inline void clean_for_fragment(u8 *options, int len)
{
	u8 *p = options;
	int l = len;
	while (l > 0) {
		if (*p == IPOPT_END)
			return;
		if (*p == IPOPT_NOOP) {
			l--;
			p++;
			continue;
		}
		if (l < 2)
			return;
		const int optlen = p[1];
		if (optlen < 2 || optlen > l)
			return;
		if (!(*p & IPOPT_COPY))
			__builtin_memset(p, IPOPT_NOOP, static_cast<unsigned long>(optlen));
		l -= optlen;
		p += optlen;
	}
}

} // namespace ip_options_rules

namespace ip_options_rules {

namespace detail {

// One parse of an option list: what compile() reads each option with. The
// option parsers return nullptr when the option is sound, else its bad byte.
template <typename Env>
struct Compiler {
	struct ip_options &opt;
	u8 *options;
	bool packet;
	Env &env;
	bool have_spec_dst = false;
	u32 spec_dst = 0;

	u8 offset_of(const u8 *at) const
	{
		return static_cast<u8>(header_len + static_cast<unsigned int>(at - options));
	}

	u32 local_address()
	{
		if (!have_spec_dst) {
			spec_dst = env.spec_dst();
			have_spec_dst = true;
		}
		return spec_dst;
	}

	// Loose or strict source route: a user's first hop moves to faddr.
	const u8 *source_route(u8 *p, int optlen)
	{
		if (optlen < 3)
			return p + 1;
		if (p[2] < 4)
			return p + 2;
		if (opt.srr)
			return p;
		if (!packet) {
			if (p[2] != 4 || optlen < 7 || ((optlen - 3) & 3))
				return p + 1;
			opt.faddr = load32(p + 3);
			if (optlen > 7)
				__builtin_memmove(p + 3, p + 7, static_cast<unsigned long>(optlen - 7));
		}
		opt.is_strictroute = (*p == IPOPT_SSRR);
		opt.srr = offset_of(p);
		return nullptr;
	}

	const u8 *record_route(u8 *p, int optlen)
	{
		if (opt.rr)
			return p;
		if (optlen < 3)
			return p + 1;
		if (p[2] < 4)
			return p + 2;
		if (p[2] <= optlen) {
			if (p[2] + 3 > optlen)
				return p + 2;
			if (env.routed()) {
				store32(p + p[2] - 1, local_address());
				opt.is_changed = 1;
			}
			p[2] += 4;
			opt.rr_needaddr = 1;
		}
		opt.rr = offset_of(p);
		return nullptr;
	}

	// Fills the next free slot of a timestamp option by its flag.
	const u8 *timestamp_slot(u8 *p, int optlen)
	{
		u8 *time_at = nullptr;
		if (p[2] + 3 > optlen)
			return p + 2;
		switch (p[3] & 0xF) {
		case IPOPT_TS_TSONLY:
			if (packet)
				time_at = p + p[2] - 1;
			opt.ts_needtime = 1;
			p[2] += 4;
			break;
		case IPOPT_TS_TSANDADDR:
			if (p[2] + 7 > optlen)
				return p + 2;
			if (env.routed()) {
				store32(p + p[2] - 1, local_address());
				time_at = p + p[2] + 3;
			}
			opt.ts_needaddr = 1;
			opt.ts_needtime = 1;
			p[2] += 8;
			break;
		case IPOPT_TS_PRESPEC:
			if (p[2] + 7 > optlen)
				return p + 2;
			if (env.is_unicast(load32(p + p[2] - 1)))
				return nullptr;
			if (packet)
				time_at = p + p[2] + 3;
			opt.ts_needtime = 1;
			p[2] += 8;
			break;
		default:
			if (!packet && !env.capable())
				return p + 3;
			break;
		}
		if (time_at) {
			store32(time_at, env.now());
			opt.is_changed = 1;
		}
		return nullptr;
	}

	const u8 *timestamp(u8 *p, int optlen)
	{
		if (opt.ts)
			return p;
		if (optlen < 4)
			return p + 1;
		if (p[2] < 5)
			return p + 2;
		if (p[2] <= optlen) {
			if (const u8 *bad = timestamp_slot(p, optlen))
				return bad;
		} else if ((p[3] & 0xF) != IPOPT_TS_PRESPEC) {
			// Full: count one more host that could not record.
			const unsigned int overflow = p[3] >> 4;
			if (overflow == 15)
				return p + 3;
			if (packet) {
				p[3] = static_cast<u8>((p[3] & 0xF) | ((overflow + 1) << 4));
				opt.is_changed = 1;
			}
		}
		opt.ts = offset_of(p);
		return nullptr;
	}

	const u8 *cipso(u8 *p, int optlen)
	{
		if ((!packet && !env.capable()) || opt.cipso)
			return p;
		opt.cipso = offset_of(p);
		if (optlen < 8)
			return p + 1;
		if (load32(p + 2) == 0)
			return p + 2;
		// Each tag: type, length (counting both), data.
		for (int tag = 6; tag < optlen;) {
			if (tag + 1 >= optlen || p[tag + 1] == 0 || p[tag + 1] > optlen - tag)
				return p + (tag + 1 < optlen ? tag + 1 : tag);
			tag += p[tag + 1];
		}
		return nullptr;
	}

	// One option of optlen bytes (at least 2, within the list).
	const u8 *option(u8 *p, int optlen)
	{
		switch (*p) {
		case IPOPT_SSRR:
		case IPOPT_LSRR:
			return source_route(p, optlen);
		case IPOPT_RR:
			return record_route(p, optlen);
		case IPOPT_TIMESTAMP:
			return timestamp(p, optlen);
		case IPOPT_RA:
			if (optlen < 4)
				return p + 1;
			if (p[2] == 0 && p[3] == 0)
				opt.router_alert = offset_of(p);
			return nullptr;
		case IPOPT_CIPSO:
			return cipso(p, optlen);
		default:
			if (!packet && !env.capable())
				return p;
			return nullptr;
		}
	}
};

} // namespace detail

template <typename Env>
int compile(struct ip_options &opt, u8 *options, bool packet, Env &env, unsigned int *error_at)
{
	detail::Compiler<Env> parse{opt, options, packet, env};
	u8 *p = options;
	int l = opt.optlen;
	auto fail = [&](const u8 *at) {
		*error_at = header_len + static_cast<unsigned int>(at - options);
		return -1;
	};

	while (l > 0) {
		if (*p == IPOPT_END) {
			// Whatever follows the end of the list must be zero.
			for (p++, l--; l > 0; p++, l--) {
				if (*p) {
					*p = IPOPT_END;
					opt.is_changed = 1;
				}
			}
			return 0;
		}
		if (*p == IPOPT_NOOP) {
			l--;
			p++;
			continue;
		}
		if (l < 2)
			return fail(p);
		const int optlen = p[1];
		if (optlen < 2 || optlen > l)
			return fail(p);
		if (const u8 *bad = parse.option(p, optlen))
			return fail(bad);
		l -= optlen;
		p += optlen;
	}
	return 0;
}

} // namespace ip_options_rules
