// The arithmetic of SYN cookies, apart from the sockets and the hash: the
// MSS table index, the 32-bit cookie (keyed hash, peer ISN, minute counter
// in the top 8 bits, the MSS index masked by a second hash in the low 24),
// its check across the counter's wrap, and the option bits the SYN-ACK's
// timestamp carries. The keyed hash is the caller's: a callable
// hash(count, c) giving the 32-bit hash of the connection's tuple with
// count under secret c. syncookies.cpp calls every routine here.
#pragma once

#include <varno/types.h>

namespace syncookie_rules {

inline constexpr u32 COOKIEBITS = 24;
inline constexpr u32 COOKIEMASK = (1u << COOKIEBITS) - 1;
// One counter step per minute at HZ 250.
inline constexpr unsigned long counter_period = 60 * 250;
// A cookie is good during its minute and the next.
inline constexpr u32 max_counter_age = 1;

// The MSS table of IPv4, ascending.
inline constexpr u16 msstab_v4[] = {536, 1300, 1440, 1460};
inline constexpr u32 msstab_v4_size = sizeof(msstab_v4) / sizeof(msstab_v4[0]);
// The MSS table of IPv6, ascending.
inline constexpr u16 msstab_v6[] = {1220, 1420, 1440, 8940};
inline constexpr u32 msstab_v6_size = sizeof(msstab_v6) / sizeof(msstab_v6[0]);

constexpr u32 cookie_counter(unsigned long now_jiffies) { return static_cast<u32>(now_jiffies / counter_period); }

// The largest index whose value is at most mss (0 below them all).
template <u32 N>
constexpr u32 mss_index(const u16 (&table)[N], u32 mss)
{
	u32 index = N - 1;
	while (index > 0 && mss < table[index])
		index--;
	return index;
}

template <typename Hash>
constexpr u32 secure_syn_cookie(Hash &&hash, u32 sseq, u32 count, u32 data)
{
	return hash(0u, 0) + sseq + (count << COOKIEBITS) + ((hash(count, 1) + data) & COOKIEMASK);
}

// The data (MSS index) of a cookie made no more than maxdiff counter steps
// before count, or ~0u when it is not one.
template <typename Hash>
constexpr u32 check_syn_cookie(Hash &&hash, u32 cookie, u32 sseq, u32 count, u32 maxdiff)
{
	cookie -= hash(0u, 0) + sseq;
	const u32 diff = (count - (cookie >> COOKIEBITS)) & ((0xffffffffu >> COOKIEBITS));
	if (diff > maxdiff)
		return ~0u;
	return (cookie - hash(count - diff, 1)) & COOKIEMASK;
}

// The options a SYN-ACK's timestamp carries in its low 6 bits.
inline constexpr u32 TSBITS = 6;
inline constexpr u32 TSMASK = (1u << TSBITS) - 1;
inline constexpr u32 TS_OPT_WSCALE_MASK = 0xf; // 15: no window scaling
inline constexpr u32 TS_OPT_SACK = 1u << 4;
inline constexpr u32 TS_OPT_ECN = 1u << 5;

constexpr u32 timestamp_options(bool wscale_ok, u32 snd_wscale, bool sack_ok, bool ecn_ok)
{
	u32 options = wscale_ok ? (snd_wscale & TS_OPT_WSCALE_MASK) : TS_OPT_WSCALE_MASK;
	if (sack_ok)
		options |= TS_OPT_SACK;
	if (ecn_ok)
		options |= TS_OPT_ECN;
	return options;
}

// The SYN-ACK's timestamp value: the clock with its low bits replaced by
// the options, never later than the clock.
constexpr u32 cookie_timestamp(u32 now, u32 options)
{
	u32 ts = (now & ~TSMASK) | options;
	if (ts > now)
		ts = (((ts >> TSBITS) - 1) << TSBITS) | options;
	return ts;
}

// What an echoed timestamp says, and whether the namespace allows it.
struct timestamp_decoding {
	bool accept;
	bool sack_ok;
	bool ecn_ok;
	bool wscale_ok;
	u32 snd_wscale;
};

struct timestamp_policy {
	bool timestamps; // sysctl_tcp_timestamps
	bool sack;       // sysctl_tcp_sack
	bool ecn;        // the namespace's sysctl_tcp_ecn
	bool window_scaling;
};

constexpr timestamp_decoding decode_timestamp(u32 tsecr, const timestamp_policy &policy)
{
	timestamp_decoding d = {};
	if (!policy.timestamps)
		return d;
	const u32 options = tsecr & TSMASK;
	d.sack_ok = (options & TS_OPT_SACK) != 0;
	d.ecn_ok = (options & TS_OPT_ECN) != 0;
	if ((d.ecn_ok && !policy.ecn) || (d.sack_ok && !policy.sack))
		return d;
	const u32 wscale = options & TS_OPT_WSCALE_MASK;
	if (wscale == TS_OPT_WSCALE_MASK) {
		d.accept = true;
		return d;
	}
	d.wscale_ok = true;
	d.snd_wscale = wscale;
	d.accept = policy.window_scaling;
	return d;
}

} // namespace syncookie_rules
