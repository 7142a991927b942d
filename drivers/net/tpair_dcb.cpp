// The test pair's data-centre-bridging table: a test fixture, not a
// driver of any real hardware. Each end stores what it is set to and
// answers with it: state, priority groups both ways, per-priority flow
// control, traffic-class counts (8 and 8; setting 0 is refused),
// congestion notification, features, the exchange mode, the IEEE ETS, PFC
// and rate records; its capabilities are fixed, and its peer reports one
// application entry. Application priorities go to the system table (the
// end has no table of its own). Everything runs under the routing-netlink
// lock but the exchange-mode read, which takes no lock.
#include <varno/dcbnl.h>
#include <varno/errno.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "tpair_internal.h"

namespace {

constexpr int tcs = 8;

struct tc_params {
	u8 prio, pgid, bw_pct, up_map;
};

} // namespace

struct tpair_dcb {
	u8 state;
	u8 pfc_state;
	u8 dcbx;
	u8 numtcs[2];
	struct tc_params tc[2][tcs]; // transmit, receive
	u8 bwg[2][tcs];
	u8 pfc[tcs];
	u8 bcn_rp[tcs];
	u32 bcn_cfg[DCB_BCN_ATTR_RI - DCB_BCN_ATTR_BCNA_0 + 1];
	u8 feat[3];
	struct ieee_ets ets;
	struct ieee_pfc ieee_pfc;
	struct ieee_maxrate maxrate;
};

static struct tpair_dcb *dcb_of(struct net_device *dev)
{
	return tpair_dcb_of(dev);
}

struct tpair_dcb *tpair_dcb_alloc()
{
	auto *s = static_cast<struct tpair_dcb *>(kzalloc(sizeof(struct tpair_dcb), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->dcbx = 0x8 | 0x1; // IEEE, host-managed
	s->numtcs[0] = s->numtcs[1] = tcs;
	return s;
}

void tpair_dcb_free(struct tpair_dcb *state)
{
	kfree(state);
}

static u8 tpair_getstate(struct net_device *dev) { return dcb_of(dev)->state; }

static u8 tpair_setstate(struct net_device *dev, u8 state)
{
	dcb_of(dev)->state = state;
	return 0;
}

static void tpair_getpermhwaddr(struct net_device *dev, u8 *addr)
{
	memcpy(addr, dev->perm_addr, dev->addr_len);
}

template <int Dir>
static void tpair_settc(struct net_device *dev, int tc, u8 prio, u8 pgid, u8 bw_pct, u8 up_map)
{
	struct tc_params &p = dcb_of(dev)->tc[Dir][tc];
	// A parameter not given keeps its value.
	if (prio != DCB_ATTR_VALUE_UNDEFINED)
		p.prio = prio;
	if (pgid != DCB_ATTR_VALUE_UNDEFINED)
		p.pgid = pgid;
	if (bw_pct != DCB_ATTR_VALUE_UNDEFINED)
		p.bw_pct = bw_pct;
	if (up_map != DCB_ATTR_VALUE_UNDEFINED)
		p.up_map = up_map;
}

template <int Dir>
static void tpair_gettc(struct net_device *dev, int tc, u8 *prio, u8 *pgid, u8 *bw_pct, u8 *up_map)
{
	const struct tc_params &p = dcb_of(dev)->tc[Dir][tc];
	*prio = p.prio;
	*pgid = p.pgid;
	*bw_pct = p.bw_pct;
	*up_map = p.up_map;
}

template <int Dir> static void tpair_setbwg(struct net_device *dev, int group, u8 bw_pct)
{
	dcb_of(dev)->bwg[Dir][group] = bw_pct;
}

template <int Dir> static void tpair_getbwg(struct net_device *dev, int group, u8 *bw_pct)
{
	*bw_pct = dcb_of(dev)->bwg[Dir][group];
}

static void tpair_setpfccfg(struct net_device *dev, int prio, u8 setting) { dcb_of(dev)->pfc[prio] = setting; }
static void tpair_getpfccfg(struct net_device *dev, int prio, u8 *setting) { *setting = dcb_of(dev)->pfc[prio]; }
static u8 tpair_setall(struct net_device *) { return 0; }

static u8 tpair_getcap(struct net_device *, int capid, u8 *cap)
{
	switch (capid) {
	case DCB_CAP_ATTR_PG:
	case DCB_CAP_ATTR_PFC:
		*cap = 1;
		return 0;
	case DCB_CAP_ATTR_PG_TCS:
	case DCB_CAP_ATTR_PFC_TCS:
		*cap = 0x80; // eight classes
		return 0;
	case DCB_CAP_ATTR_DCBX:
		*cap = 0x8 | 0x4 | 0x1;
		return 0;
	default:
		return 1; // not reported
	}
}

static int tpair_getnumtcs(struct net_device *dev, int tcid, u8 *num)
{
	*num = dcb_of(dev)->numtcs[tcid - DCB_NUMTCS_ATTR_PG];
	return 0;
}

static int tpair_setnumtcs(struct net_device *dev, int tcid, u8 num)
{
	if (!num || num > tcs)
		return -EINVAL;
	dcb_of(dev)->numtcs[tcid - DCB_NUMTCS_ATTR_PG] = num;
	return 0;
}

static u8 tpair_getpfcstate(struct net_device *dev) { return dcb_of(dev)->pfc_state; }
static void tpair_setpfcstate(struct net_device *dev, u8 state) { dcb_of(dev)->pfc_state = state; }

static void tpair_getbcncfg(struct net_device *dev, int attr, u32 *value)
{
	*value = dcb_of(dev)->bcn_cfg[attr - DCB_BCN_ATTR_BCNA_0];
}

static void tpair_setbcncfg(struct net_device *dev, int attr, u32 value)
{
	dcb_of(dev)->bcn_cfg[attr - DCB_BCN_ATTR_BCNA_0] = value;
}

static void tpair_getbcnrp(struct net_device *dev, int prio, u8 *setting) { *setting = dcb_of(dev)->bcn_rp[prio]; }
static void tpair_setbcnrp(struct net_device *dev, int prio, u8 setting) { dcb_of(dev)->bcn_rp[prio] = setting; }

static u8 tpair_getfeatcfg(struct net_device *dev, int featid, u8 *flags)
{
	*flags = dcb_of(dev)->feat[featid - DCB_FEATCFG_ATTR_PG];
	return 0;
}

static u8 tpair_setfeatcfg(struct net_device *dev, int featid, u8 flags)
{
	dcb_of(dev)->feat[featid - DCB_FEATCFG_ATTR_PG] = flags;
	return 0;
}

static u8 tpair_getdcbx(struct net_device *dev) { return __atomic_load_n(&dcb_of(dev)->dcbx, __ATOMIC_RELAXED); }

static u8 tpair_setdcbx(struct net_device *dev, u8 mode)
{
	// Exactly one of the two versions, managed by the host.
	if ((mode & 0x1) == 0 || ((mode & 0x8) != 0) == ((mode & 0x4) != 0))
		return 1;
	__atomic_store_n(&dcb_of(dev)->dcbx, mode, __ATOMIC_RELAXED);
	return 0;
}

static int tpair_ieee_getets(struct net_device *dev, struct ieee_ets *ets)
{
	*ets = dcb_of(dev)->ets;
	ets->ets_cap = tcs;
	return 0;
}

// The bandwidths of the classes under the ETS algorithm (2) add up to 100.
static int tpair_ieee_setets(struct net_device *dev, struct ieee_ets *ets)
{
	unsigned int total = 0;
	for (int i = 0; i < tcs; i++) {
		if (ets->prio_tc[i] >= tcs)
			return -EINVAL;
		if (ets->tc_tsa[i] == 2)
			total += ets->tc_tx_bw[i];
	}
	if (total && total != 100)
		return -EINVAL;
	dcb_of(dev)->ets = *ets;
	return 0;
}

static int tpair_ieee_getmaxrate(struct net_device *dev, struct ieee_maxrate *maxrate)
{
	*maxrate = dcb_of(dev)->maxrate;
	return 0;
}

static int tpair_ieee_setmaxrate(struct net_device *dev, struct ieee_maxrate *maxrate)
{
	dcb_of(dev)->maxrate = *maxrate;
	return 0;
}

static int tpair_ieee_getpfc(struct net_device *dev, struct ieee_pfc *pfc)
{
	*pfc = dcb_of(dev)->ieee_pfc;
	pfc->pfc_cap = tcs;
	return 0;
}

static int tpair_ieee_setpfc(struct net_device *dev, struct ieee_pfc *pfc)
{
	dcb_of(dev)->ieee_pfc = *pfc;
	return 0;
}

static int tpair_peer_getappinfo(struct net_device *, struct dcb_peer_app_info *info, u16 *app_count)
{
	info->willing = 1;
	info->error = 0;
	*app_count = 1;
	return 0;
}

static int tpair_peer_getapptable(struct net_device *, struct dcb_app *table)
{
	table[0] = {1, 3, 3260}; // a port number at priority 3
	return 0;
}

static int tpair_cee_peer_getpg(struct net_device *, struct cee_pg *pg)
{
	pg->willing = 1;
	pg->tcs_supported = tcs;
	return 0;
}

static int tpair_cee_peer_getpfc(struct net_device *, struct cee_pfc *pfc)
{
	pfc->willing = 1;
	pfc->tcs_supported = tcs;
	return 0;
}

static constinit const struct dcbnl_rtnl_ops tpair_dcbnl_ops = {
	.ieee_getets = tpair_ieee_getets,
	.ieee_setets = tpair_ieee_setets,
	.ieee_getmaxrate = tpair_ieee_getmaxrate,
	.ieee_setmaxrate = tpair_ieee_setmaxrate,
	.ieee_getpfc = tpair_ieee_getpfc,
	.ieee_setpfc = tpair_ieee_setpfc,
	.ieee_getapp = nullptr,
	.ieee_setapp = nullptr,
	.ieee_delapp = nullptr,
	.ieee_peer_getets = nullptr,
	.ieee_peer_getpfc = nullptr,
	.getstate = tpair_getstate,
	.setstate = tpair_setstate,
	.getpermhwaddr = tpair_getpermhwaddr,
	.setpgtccfgtx = tpair_settc<0>,
	.setpgbwgcfgtx = tpair_setbwg<0>,
	.setpgtccfgrx = tpair_settc<1>,
	.setpgbwgcfgrx = tpair_setbwg<1>,
	.getpgtccfgtx = tpair_gettc<0>,
	.getpgbwgcfgtx = tpair_getbwg<0>,
	.getpgtccfgrx = tpair_gettc<1>,
	.getpgbwgcfgrx = tpair_getbwg<1>,
	.setpfccfg = tpair_setpfccfg,
	.getpfccfg = tpair_getpfccfg,
	.setall = tpair_setall,
	.getcap = tpair_getcap,
	.getnumtcs = tpair_getnumtcs,
	.setnumtcs = tpair_setnumtcs,
	.getpfcstate = tpair_getpfcstate,
	.setpfcstate = tpair_setpfcstate,
	.getbcncfg = tpair_getbcncfg,
	.setbcncfg = tpair_setbcncfg,
	.getbcnrp = tpair_getbcnrp,
	.setbcnrp = tpair_setbcnrp,
	.setapp = nullptr,
	.getapp = nullptr,
	.getfeatcfg = tpair_getfeatcfg,
	.setfeatcfg = tpair_setfeatcfg,
	.getdcbx = tpair_getdcbx,
	.setdcbx = tpair_setdcbx,
	.peer_getappinfo = tpair_peer_getappinfo,
	.peer_getapptable = tpair_peer_getapptable,
	.cee_peer_getpg = tpair_cee_peer_getpg,
	.cee_peer_getpfc = tpair_cee_peer_getpfc,
};

void tpair_dcb_setup(struct net_device *dev)
{
	dev->dcbnl_ops = &tpair_dcbnl_ops;
}
