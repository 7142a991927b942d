// Network device offload features: the bit numbers, the named sets, and
// the rules that make a requested set consistent and that combine the
// sets of devices stacked below one device. Pure logic, shared with the
// host tests.
#pragma once

#include <varno/types.h>

using netdev_features_t = u64;

// Feature bit numbers.
enum : int {
	NETIF_F_SG_BIT = 0,
	NETIF_F_IP_CSUM_BIT = 1,
	__UNUSED_NETIF_F_1 = 2,
	NETIF_F_HW_CSUM_BIT = 3,
	NETIF_F_IPV6_CSUM_BIT = 4,
	NETIF_F_HIGHDMA_BIT = 5,
	NETIF_F_FRAGLIST_BIT = 6,
	NETIF_F_HW_VLAN_CTAG_TX_BIT = 7,
	NETIF_F_HW_VLAN_CTAG_RX_BIT = 8,
	NETIF_F_HW_VLAN_CTAG_FILTER_BIT = 9,
	NETIF_F_VLAN_CHALLENGED_BIT = 10,
	NETIF_F_GSO_BIT = 11,
	NETIF_F_LLTX_BIT = 12,
	NETIF_F_NETNS_LOCAL_BIT = 13,
	NETIF_F_GRO_BIT = 14,
	NETIF_F_LRO_BIT = 15,
	NETIF_F_TSO_BIT = 16,
	NETIF_F_UFO_BIT = 17,
	NETIF_F_GSO_ROBUST_BIT = 18,
	NETIF_F_TSO_ECN_BIT = 19,
	NETIF_F_TSO6_BIT = 20,
	NETIF_F_FSO_BIT = 21,
	NETIF_F_GSO_GRE_BIT = 22,
	NETIF_F_GSO_GRE_CSUM_BIT = 23,
	NETIF_F_GSO_IPIP_BIT = 24,
	NETIF_F_GSO_SIT_BIT = 25,
	NETIF_F_GSO_UDP_TUNNEL_BIT = 26,
	NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27,
	NETIF_F_GSO_MPLS_BIT = 28,
	NETIF_F_FCOE_CRC_BIT = 29,
	NETIF_F_SCTP_CSUM_BIT = 30,
	NETIF_F_FCOE_MTU_BIT = 31,
	NETIF_F_NTUPLE_BIT = 32,
	NETIF_F_RXHASH_BIT = 33,
	NETIF_F_RXCSUM_BIT = 34,
	NETIF_F_NOCACHE_COPY_BIT = 35,
	NETIF_F_LOOPBACK_BIT = 36,
	NETIF_F_RXFCS_BIT = 37,
	NETIF_F_RXALL_BIT = 38,
	NETIF_F_HW_VLAN_STAG_TX_BIT = 39,
	NETIF_F_HW_VLAN_STAG_RX_BIT = 40,
	NETIF_F_HW_VLAN_STAG_FILTER_BIT = 41,
	NETIF_F_HW_L2FW_DOFFLOAD_BIT = 42,
	NETIF_F_BUSY_POLL_BIT = 43,
	NETDEV_FEATURE_COUNT = 44,
};

constexpr netdev_features_t netif_f(int bit) { return netdev_features_t{1} << bit; }
constexpr netdev_features_t NETIF_F_SG = netif_f(NETIF_F_SG_BIT);
constexpr netdev_features_t NETIF_F_IP_CSUM = netif_f(NETIF_F_IP_CSUM_BIT);
constexpr netdev_features_t NETIF_F_HW_CSUM = netif_f(NETIF_F_HW_CSUM_BIT);
constexpr netdev_features_t NETIF_F_IPV6_CSUM = netif_f(NETIF_F_IPV6_CSUM_BIT);
constexpr netdev_features_t NETIF_F_HIGHDMA = netif_f(NETIF_F_HIGHDMA_BIT);
constexpr netdev_features_t NETIF_F_FRAGLIST = netif_f(NETIF_F_FRAGLIST_BIT);
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_TX = netif_f(NETIF_F_HW_VLAN_CTAG_TX_BIT);
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_RX = netif_f(NETIF_F_HW_VLAN_CTAG_RX_BIT);
constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_FILTER = netif_f(NETIF_F_HW_VLAN_CTAG_FILTER_BIT);
constexpr netdev_features_t NETIF_F_VLAN_CHALLENGED = netif_f(NETIF_F_VLAN_CHALLENGED_BIT);
constexpr netdev_features_t NETIF_F_GSO = netif_f(NETIF_F_GSO_BIT);
constexpr netdev_features_t NETIF_F_LLTX = netif_f(NETIF_F_LLTX_BIT);
constexpr netdev_features_t NETIF_F_NETNS_LOCAL = netif_f(NETIF_F_NETNS_LOCAL_BIT);
constexpr netdev_features_t NETIF_F_GRO = netif_f(NETIF_F_GRO_BIT);
constexpr netdev_features_t NETIF_F_LRO = netif_f(NETIF_F_LRO_BIT);
constexpr netdev_features_t NETIF_F_TSO = netif_f(NETIF_F_TSO_BIT);
constexpr netdev_features_t NETIF_F_UFO = netif_f(NETIF_F_UFO_BIT);
constexpr netdev_features_t NETIF_F_GSO_ROBUST = netif_f(NETIF_F_GSO_ROBUST_BIT);
constexpr netdev_features_t NETIF_F_TSO_ECN = netif_f(NETIF_F_TSO_ECN_BIT);
constexpr netdev_features_t NETIF_F_TSO6 = netif_f(NETIF_F_TSO6_BIT);
constexpr netdev_features_t NETIF_F_FSO = netif_f(NETIF_F_FSO_BIT);
constexpr netdev_features_t NETIF_F_FCOE_CRC = netif_f(NETIF_F_FCOE_CRC_BIT);
constexpr netdev_features_t NETIF_F_SCTP_CSUM = netif_f(NETIF_F_SCTP_CSUM_BIT);
constexpr netdev_features_t NETIF_F_NTUPLE = netif_f(NETIF_F_NTUPLE_BIT);
constexpr netdev_features_t NETIF_F_RXHASH = netif_f(NETIF_F_RXHASH_BIT);
constexpr netdev_features_t NETIF_F_RXCSUM = netif_f(NETIF_F_RXCSUM_BIT);
constexpr netdev_features_t NETIF_F_NOCACHE_COPY = netif_f(NETIF_F_NOCACHE_COPY_BIT);
constexpr netdev_features_t NETIF_F_LOOPBACK = netif_f(NETIF_F_LOOPBACK_BIT);
constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_TX = netif_f(NETIF_F_HW_VLAN_STAG_TX_BIT);
constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_FILTER = netif_f(NETIF_F_HW_VLAN_STAG_FILTER_BIT);
constexpr netdev_features_t NETIF_F_BUSY_POLL = netif_f(NETIF_F_BUSY_POLL_BIT);

// The segmentation-offload bits follow the buffer's gso_type bits in
// order from bit 16, so a type maps onto the features it needs by a shift.
constexpr int NETIF_F_GSO_SHIFT = NETIF_F_TSO_BIT;
constexpr int NETIF_F_GSO_LAST = NETIF_F_GSO_MPLS_BIT;
constexpr netdev_features_t NETIF_F_GSO_MASK =
	(netif_f(NETIF_F_GSO_LAST + 1) - 1) & ~(netif_f(NETIF_F_GSO_SHIFT) - 1);
static_assert(NETIF_F_UFO_BIT - NETIF_F_GSO_SHIFT == 1 && NETIF_F_GSO_MPLS_BIT - NETIF_F_GSO_SHIFT == 12);

constexpr netdev_features_t NETIF_F_ALL_CSUM = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;
constexpr netdev_features_t NETIF_F_V4_CSUM = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM;
constexpr netdev_features_t NETIF_F_V6_CSUM = NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM;
constexpr netdev_features_t NETIF_F_ALL_TSO = NETIF_F_TSO | NETIF_F_TSO6 | NETIF_F_TSO_ECN;
// What the core does in software for every device.
constexpr netdev_features_t NETIF_F_SOFT_FEATURES = NETIF_F_GSO | NETIF_F_GRO;
// The segmentation the stack can do in software when a device cannot.
constexpr netdev_features_t NETIF_F_GSO_SOFTWARE = NETIF_F_TSO | NETIF_F_UFO | NETIF_F_TSO_ECN | NETIF_F_TSO6;
// A device above others gets these when any device below has them ...
constexpr netdev_features_t NETIF_F_ONE_FOR_ALL = NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_ROBUST | NETIF_F_SG |
						  NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED |
						  NETIF_F_ALL_CSUM;
// ... and keeps these only while every device below has them.
constexpr netdev_features_t NETIF_F_ALL_FOR_ALL = NETIF_F_NOCACHE_COPY | NETIF_F_FSO;

namespace netdev_features_rules {

// Why fix_features dropped bits; each names one message.
enum Dropped : unsigned int {
	mixed_checksums = 1U << 0,     // IP checksums beside the generic one
	tso_without_sg = 1U << 1,
	tso_without_csum = 1U << 2,
	tso6_without_csum = 1U << 3,
	gso_without_sg = 1U << 4,
	ufo_without_csum = 1U << 5,
	ufo_without_sg = 1U << 6,
};

struct Fixed {
	netdev_features_t features;
	unsigned int dropped; // Dropped bits, one per rule that fired
};

// Makes a wanted set consistent, in this order: the generic checksum
// excludes the protocol-specific ones; segmentation needs scatter-gather
// and a checksum for its protocol; ECN segmentation is nothing without
// plain TCP segmentation; software segmentation needs scatter-gather; UDP
// fragmentation needs checksums for both protocols and scatter-gather.
// Busy polling is on exactly when the driver can poll.
constexpr Fixed fix_features(netdev_features_t f, bool driver_busy_polls)
{
	unsigned int dropped = 0;
	if ((f & NETIF_F_HW_CSUM) && (f & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
		dropped |= mixed_checksums;
		f &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
	}
	if ((f & NETIF_F_ALL_TSO) && !(f & NETIF_F_SG)) {
		dropped |= tso_without_sg;
		f &= ~NETIF_F_ALL_TSO;
	} else if ((f & NETIF_F_TSO) && !(f & NETIF_F_V4_CSUM)) {
		dropped |= tso_without_csum;
		f &= ~(NETIF_F_TSO | NETIF_F_TSO_ECN);
	}
	if ((f & NETIF_F_TSO6) && !(f & NETIF_F_V6_CSUM)) {
		dropped |= tso6_without_csum;
		f &= ~NETIF_F_TSO6;
	}
	if ((f & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN)
		f &= ~NETIF_F_TSO_ECN;
	if ((f & NETIF_F_GSO) && !(f & NETIF_F_SG)) {
		dropped |= gso_without_sg;
		f &= ~NETIF_F_GSO;
	}
	if (f & NETIF_F_UFO) {
		if (!(f & NETIF_F_HW_CSUM) && (f & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) !=
						      (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) {
			dropped |= ufo_without_csum;
			f &= ~NETIF_F_UFO;
		}
		if ((f & NETIF_F_UFO) && !(f & NETIF_F_SG)) {
			dropped |= ufo_without_sg;
			f &= ~NETIF_F_UFO;
		}
	}
	if (driver_busy_polls)
		f |= NETIF_F_BUSY_POLL;
	else
		f &= ~NETIF_F_BUSY_POLL;
	return {f, dropped};
}

// The features a device above others offers once `one`, a device below
// it, is counted into `all`, for the bits of `mask` it may take over.
constexpr netdev_features_t increment_features(netdev_features_t all, netdev_features_t one,
					       netdev_features_t mask)
{
	if (mask & NETIF_F_HW_CSUM)
		mask |= NETIF_F_ALL_CSUM;
	mask |= NETIF_F_VLAN_CHALLENGED;
	all |= one & NETIF_F_ONE_FOR_ALL & mask;
	all &= one | ~NETIF_F_ALL_FOR_ALL;
	if (all & NETIF_F_HW_CSUM)
		all &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
	return all;
}

} // namespace netdev_features_rules
