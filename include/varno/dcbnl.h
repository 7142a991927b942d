// Data-centre bridging: a driver's operation table, reached from
// net_device::dcbnl_ops, and the system-wide application-priority table
// drivers without their own can use.
#pragma once

#include <uapi/varno/dcbnl.h>
#include <varno/list.h>
#include <varno/types.h>

struct net_device;

// Every slot may be empty; each call is made under the routing-netlink
// lock, getdcbx also under the table's spin lock (so it must not sleep).
struct dcbnl_rtnl_ops {
	int (*ieee_getets)(struct net_device *dev, struct ieee_ets *ets);
	int (*ieee_setets)(struct net_device *dev, struct ieee_ets *ets);
	int (*ieee_getmaxrate)(struct net_device *dev, struct ieee_maxrate *maxrate);
	int (*ieee_setmaxrate)(struct net_device *dev, struct ieee_maxrate *maxrate);
	int (*ieee_getpfc)(struct net_device *dev, struct ieee_pfc *pfc);
	int (*ieee_setpfc)(struct net_device *dev, struct ieee_pfc *pfc);
	int (*ieee_getapp)(struct net_device *dev, struct dcb_app *app);
	int (*ieee_setapp)(struct net_device *dev, struct dcb_app *app);
	int (*ieee_delapp)(struct net_device *dev, struct dcb_app *app);
	int (*ieee_peer_getets)(struct net_device *dev, struct ieee_ets *ets);
	int (*ieee_peer_getpfc)(struct net_device *dev, struct ieee_pfc *pfc);
	u8 (*getstate)(struct net_device *dev);
	u8 (*setstate)(struct net_device *dev, u8 state);
	void (*getpermhwaddr)(struct net_device *dev, u8 *addr);
	void (*setpgtccfgtx)(struct net_device *dev, int tc, u8 prio, u8 pgid, u8 bw_pct, u8 up_map);
	void (*setpgbwgcfgtx)(struct net_device *dev, int group, u8 bw_pct);
	void (*setpgtccfgrx)(struct net_device *dev, int tc, u8 prio, u8 pgid, u8 bw_pct, u8 up_map);
	void (*setpgbwgcfgrx)(struct net_device *dev, int group, u8 bw_pct);
	void (*getpgtccfgtx)(struct net_device *dev, int tc, u8 *prio, u8 *pgid, u8 *bw_pct, u8 *up_map);
	void (*getpgbwgcfgtx)(struct net_device *dev, int group, u8 *bw_pct);
	void (*getpgtccfgrx)(struct net_device *dev, int tc, u8 *prio, u8 *pgid, u8 *bw_pct, u8 *up_map);
	void (*getpgbwgcfgrx)(struct net_device *dev, int group, u8 *bw_pct);
	void (*setpfccfg)(struct net_device *dev, int prio, u8 setting);
	void (*getpfccfg)(struct net_device *dev, int prio, u8 *setting);
	u8 (*setall)(struct net_device *dev);
	u8 (*getcap)(struct net_device *dev, int capid, u8 *cap);
	int (*getnumtcs)(struct net_device *dev, int tcid, u8 *num);
	int (*setnumtcs)(struct net_device *dev, int tcid, u8 num);
	u8 (*getpfcstate)(struct net_device *dev);
	void (*setpfcstate)(struct net_device *dev, u8 state);
	void (*getbcncfg)(struct net_device *dev, int attr, u32 *value);
	void (*setbcncfg)(struct net_device *dev, int attr, u32 value);
	void (*getbcnrp)(struct net_device *dev, int prio, u8 *setting);
	void (*setbcnrp)(struct net_device *dev, int prio, u8 setting);
	int (*setapp)(struct net_device *dev, u8 idtype, u16 id, u8 priority);
	int (*getapp)(struct net_device *dev, u8 idtype, u16 id);
	u8 (*getfeatcfg)(struct net_device *dev, int featid, u8 *flags);
	u8 (*setfeatcfg)(struct net_device *dev, int featid, u8 flags);
	u8 (*getdcbx)(struct net_device *dev);
	u8 (*setdcbx)(struct net_device *dev, u8 mode);
	int (*peer_getappinfo)(struct net_device *dev, struct dcb_peer_app_info *info, u16 *app_count);
	int (*peer_getapptable)(struct net_device *dev, struct dcb_app *table);
	int (*cee_peer_getpg)(struct net_device *dev, struct cee_pg *pg);
	int (*cee_peer_getpfc)(struct net_device *dev, struct cee_pfc *pfc);
};
static_assert(sizeof(struct dcbnl_rtnl_ops) == 44 * sizeof(void *));

// One entry of the application-priority table, and the record an
// application-table event carries.
struct dcb_app_type {
	int ifindex;
	struct dcb_app app;
	struct list_head list;
	u8 dcbx;
};

extern "C" {
int dcbnl_ieee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid);
int dcbnl_cee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid);
u8 dcb_getapp(struct net_device *dev, struct dcb_app *app);
int dcb_setapp(struct net_device *dev, struct dcb_app *app);
u8 dcb_ieee_getapp_mask(struct net_device *dev, struct dcb_app *app);
int dcb_ieee_setapp(struct net_device *dev, struct dcb_app *app);
int dcb_ieee_delapp(struct net_device *dev, struct dcb_app *app);
}
