// Multicast routing arithmetic, free of kernel state so that the host
// tests run the same code the kernel runs: the forwarding cache's hash line
// and an entry's output interfaces from the daemon's TTL thresholds.
#pragma once

#include <uapi/varno/mroute.h>
#include <varno/types.h>

inline constexpr int MFC_LINES = 64;               // hash lines of the resolved cache
inline constexpr unsigned char MFC_TTL_NONE = 255; // not an output interface

// The hash line of a resolved (source, group) entry; both addresses are the
// machine words that hold them in network order.
constexpr unsigned int MFC_HASH(u32 mcastgrp, u32 origin) { return (mcastgrp ^ (origin >> 2)) % MFC_LINES; }

// An entry's thresholds from the requested ones: every used interface below
// maxvif whose TTL is neither 0 nor 255 is an output, and [*minvif,
// *maxvif_out) is the smallest range holding them (32 and 0 when none).
constexpr void mfc_set_thresholds(const bool used[MAXVIFS], int maxvif, const unsigned char req[MAXVIFS],
				  unsigned char ttls[MAXVIFS], int *minvif, int *maxvif_out)
{
	*minvif = MAXVIFS;
	*maxvif_out = 0;
	for (int i = 0; i < MAXVIFS; i++)
		ttls[i] = MFC_TTL_NONE;
	for (int vifi = 0; vifi < maxvif && vifi < MAXVIFS; vifi++) {
		if (used[vifi] && req[vifi] && req[vifi] < MFC_TTL_NONE) {
			ttls[vifi] = req[vifi];
			if (*minvif > vifi)
				*minvif = vifi;
			if (*maxvif_out <= vifi)
				*maxvif_out = vifi + 1;
		}
	}
}

// The hash line of an IPv6 (origin, group) pair: the XOR of the eight
// 32-bit words of the two addresses, as the machine reads them, modulo the
// line count; (::, ::) is on line 0.
constexpr unsigned int mfc6_hash_line(const u32 mcastgrp[4], const u32 origin[4])
{
	u32 h = 0;
	for (int i = 0; i < 4; i++)
		h ^= mcastgrp[i] ^ origin[i];
	return h % MFC_LINES;
}
