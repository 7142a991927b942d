// Offload feature dependencies: what a wanted set becomes once its
// inconsistent bits are dropped, and how the sets of lower devices
// combine into the set of the device above them.
#include <gtest/gtest.h>

#include "../../include/varno/netdev_features.h"

namespace {

using namespace netdev_features_rules;

TEST(netdev_features, dependency_rules_drop_what_cannot_work)
{
	struct Case {
		const char *name;
		netdev_features_t wanted;
		bool busy_poll;
		netdev_features_t kept;
		unsigned int dropped;
	};
	constexpr netdev_features_t sg_hw = NETIF_F_SG | NETIF_F_HW_CSUM;
	constexpr netdev_features_t ip_both = NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
	const Case cases[] = {
		{"nothing wanted", 0, false, 0, 0},
		{"consistent set stays", sg_hw | NETIF_F_ALL_TSO | NETIF_F_UFO | NETIF_F_GSO, false,
		 sg_hw | NETIF_F_ALL_TSO | NETIF_F_UFO | NETIF_F_GSO, 0},
		{"generic and IP checksums mixed", NETIF_F_HW_CSUM | NETIF_F_IP_CSUM, false, NETIF_F_HW_CSUM,
		 mixed_checksums},
		{"generic and IPv6 checksums mixed", NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM, false, NETIF_F_HW_CSUM,
		 mixed_checksums},
		{"TSO without scatter-gather loses all three", NETIF_F_HW_CSUM | NETIF_F_ALL_TSO, false,
		 NETIF_F_HW_CSUM, tso_without_sg},
		{"ECN segmentation alone without scatter-gather", NETIF_F_TSO_ECN, false, 0, tso_without_sg},
		{"TSO without an IPv4 checksum", NETIF_F_SG | NETIF_F_IPV6_CSUM | NETIF_F_ALL_TSO, false,
		 NETIF_F_SG | NETIF_F_IPV6_CSUM | NETIF_F_TSO6, tso_without_csum},
		{"TSO with the IPv4 checksum", NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO, false,
		 NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO, 0},
		{"TSO6 without an IPv6 checksum", NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_TSO6, false,
		 NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO, tso6_without_csum},
		{"ECN segmentation as the only TSO bit", sg_hw | NETIF_F_TSO_ECN, false, sg_hw, 0},
		{"ECN segmentation beside TSO6", sg_hw | NETIF_F_TSO_ECN | NETIF_F_TSO6, false,
		 sg_hw | NETIF_F_TSO_ECN | NETIF_F_TSO6, 0},
		{"software segmentation without scatter-gather", NETIF_F_GSO | NETIF_F_GRO, false, NETIF_F_GRO,
		 gso_without_sg},
		{"UFO with one IP checksum", NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_UFO, false,
		 NETIF_F_SG | NETIF_F_IP_CSUM, ufo_without_csum},
		{"UFO with both IP checksums", NETIF_F_SG | ip_both | NETIF_F_UFO, false,
		 NETIF_F_SG | ip_both | NETIF_F_UFO, 0},
		{"UFO without scatter-gather", NETIF_F_HW_CSUM | NETIF_F_UFO, false, NETIF_F_HW_CSUM, ufo_without_sg},
		{"UFO without either", NETIF_F_UFO, false, 0, ufo_without_csum},
		{"busy polling follows the driver (on)", NETIF_F_SG, true, NETIF_F_SG | NETIF_F_BUSY_POLL, 0},
		{"busy polling follows the driver (off)", NETIF_F_SG | NETIF_F_BUSY_POLL, false, NETIF_F_SG, 0},
		// The mixed-checksum rule runs first: TSO then finds the generic
		// checksum and stays.
		{"mixed checksums then TSO", NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_TSO, false,
		 sg_hw | NETIF_F_TSO, mixed_checksums},
	};
	for (const Case &c : cases) {
		const Fixed fixed = fix_features(c.wanted, c.busy_poll);
		EXPECT_EQ(fixed.features, c.kept) << c.name;
		EXPECT_EQ(fixed.dropped, c.dropped) << c.name;
		// A fixed set is a fixed point.
		const Fixed again = fix_features(fixed.features, c.busy_poll);
		EXPECT_EQ(again.features, fixed.features) << c.name;
		EXPECT_EQ(again.dropped, 0U) << c.name;
	}
}

TEST(netdev_features, lower_devices_combine_into_the_upper_set)
{
	struct Case {
		const char *name;
		netdev_features_t all, one, mask, result;
	};
	constexpr netdev_features_t everything = ~netdev_features_t{0};
	const Case cases[] = {
		{"one-for-all bits are gained from any lower device", 0,
		 NETIF_F_SG | NETIF_F_TSO | NETIF_F_HIGHDMA | NETIF_F_LLTX, everything,
		 NETIF_F_SG | NETIF_F_TSO | NETIF_F_HIGHDMA},
		{"the mask limits what is gained", 0, NETIF_F_SG | NETIF_F_TSO, NETIF_F_SG, NETIF_F_SG},
		{"VLAN incapacity is always taken over", 0, NETIF_F_VLAN_CHALLENGED, 0, NETIF_F_VLAN_CHALLENGED},
		{"all-for-all bits stay only while every device has them",
		 NETIF_F_NOCACHE_COPY | NETIF_F_FSO, NETIF_F_FSO, everything, NETIF_F_FSO},
		{"a generic checksum in the mask admits the IP ones", 0, NETIF_F_IP_CSUM, NETIF_F_HW_CSUM,
		 NETIF_F_IP_CSUM},
		{"without it the IP checksum is masked out", 0, NETIF_F_IP_CSUM, NETIF_F_SG, 0},
		{"the generic checksum absorbs the IP ones", NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM, NETIF_F_HW_CSUM,
		 everything, NETIF_F_HW_CSUM},
		{"bits already held stay", NETIF_F_LRO, 0, everything, NETIF_F_LRO},
	};
	for (const Case &c : cases)
		EXPECT_EQ(increment_features(c.all, c.one, c.mask), c.result) << c.name;
}

} // namespace
