// The test pair's parts kept in files of their own: its device-tool and
// data-centre-bridging tables. Test-only: no hardware stands behind them.
#pragma once

#include <varno/types.h>

struct net_device;
struct sk_buff;
struct tpair_ethtool;

// The end's device-tool state (set while the end is initialised).
struct tpair_ethtool *tpair_ethtool_of(const struct net_device *dev);

// At set-up: the end's device-tool table and the offloads it adds.
void tpair_ethtool_setup(struct net_device *dev);
// At initialisation and uninitialisation: the state the table answers from.
struct tpair_ethtool *tpair_ethtool_alloc();
void tpair_ethtool_free(struct tpair_ethtool *state);

// The end's data-centre-bridging table and state, likewise.
struct tpair_dcb;
struct tpair_dcb *tpair_dcb_of(const struct net_device *dev);
void tpair_dcb_setup(struct net_device *dev);
struct tpair_dcb *tpair_dcb_alloc();
void tpair_dcb_free(struct tpair_dcb *state);

// The end's link layer, chosen when the pair is made: Ethernet (the
// default), Fibre Channel, FDDI or HIPPI, as a hardware type. 0, or
// -EINVAL for another type.
int tpair_set_link_type(struct net_device *dev, u32 type);
// Hands a frame sent on the other end to `peer` as its link layer frames
// it; the receive result (NET_RX_DROP when refused, the frame freed).
// Ethernet ends go through the core's forward instead.
int tpair_link_receive(struct net_device *peer, struct sk_buff *skb);
