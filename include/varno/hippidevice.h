// Link-layer support for Fibre Channel, FDDI and HIPPI drivers.
#pragma once

#include <uapi/varno/if_fc.h>
#include <uapi/varno/if_fddi.h>
#include <uapi/varno/if_hippi.h>
#include <varno/types.h>

struct net_device;
struct neigh_parms;
struct sk_buff;
struct sockaddr;

// What a HIPPI driver sends with a packet, in its control block.
struct hippi_cb {
	u32 ifield;
};

extern "C" {
void fc_setup(struct net_device *dev);
struct net_device *alloc_fcdev(int sizeof_priv);
void fddi_setup(struct net_device *dev);
struct net_device *alloc_fddidev(int sizeof_priv);
u16 fddi_type_trans(struct sk_buff *skb, struct net_device *dev);
int fddi_change_mtu(struct net_device *dev, int new_mtu);
void hippi_setup(struct net_device *dev);
struct net_device *alloc_hippi_dev(int sizeof_priv);
u16 hippi_type_trans(struct sk_buff *skb, struct net_device *dev);
int hippi_change_mtu(struct net_device *dev, int new_mtu);
int hippi_mac_addr(struct net_device *dev, void *p);
int hippi_neigh_setup_dev(struct net_device *dev, struct neigh_parms *p);
}
