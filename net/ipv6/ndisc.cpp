// Neighbour discovery: the IPv6 neighbour table with its defaults.
//
// The table is registered with the neighbour core so that devices can be
// flushed and listed, but no IPv6 neighbour is resolved yet (creating an
// entry fails) and no message goes out: a solicitation asked for is not
// sent, so DAD probes pass unanswered and router solicitations find no
// router.
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/string.h>
#include <varno/ndisc.h>
#include <varno/neighbour.h>

extern "C" u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	u32 key[4];
	memcpy(key, pkey, sizeof(key));
	const unsigned long id = reinterpret_cast<unsigned long>(dev);
	return ((key[0] ^ static_cast<u32>((id >> 32) ^ id)) * hash_rnd[0]) + key[1] * hash_rnd[1] +
	       key[2] * hash_rnd[2] + key[3] * hash_rnd[3];
}

extern "C" int ndisc_constructor(struct neighbour *) { return -EINVAL; }

static constexpr struct neigh_parms nd_default_parms()
{
	struct neigh_parms p{};
	p.reachable_time = 30 * HZ;
	p.data[NEIGH_VAR_MCAST_PROBES] = 3;
	p.data[NEIGH_VAR_UCAST_PROBES] = 3;
	p.data[NEIGH_VAR_APP_PROBES] = 0;
	p.data[NEIGH_VAR_RETRANS_TIME] = 1 * HZ;
	p.data[NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ;
	p.data[NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ;
	p.data[NEIGH_VAR_GC_STALETIME] = 60 * HZ;
	p.data[NEIGH_VAR_QUEUE_LEN_BYTES] = 64 * 1024;
	p.data[NEIGH_VAR_PROXY_QLEN] = 64;
	p.data[NEIGH_VAR_ANYCAST_DELAY] = 1 * HZ;
	p.data[NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10;
	p.data[NEIGH_VAR_LOCKTIME] = 0;
	return p;
}

static constexpr struct neigh_table make_nd_tbl()
{
	struct neigh_table t{};
	t.family = 10;
	t.key_len = 16;
	t.hash = ndisc_hash;
	t.constructor = ndisc_constructor;
	t.id = "ndisc_cache";
	t.parms = nd_default_parms();
	t.parms.tbl = &nd_tbl;
	t.gc_interval = 30 * HZ;
	t.gc_thresh1 = 128;
	t.gc_thresh2 = 512;
	t.gc_thresh3 = 1024;
	return t;
}

extern "C" {
constinit struct neigh_table nd_tbl = make_nd_tbl();

void ndisc_send_ns(struct net_device *, struct neighbour *, const struct in6_addr *, const struct in6_addr *,
		   const struct in6_addr *)
{
}

void ndisc_send_rs(struct net_device *, const struct in6_addr *, const struct in6_addr *) {}

int ndisc_init(void)
{
	neigh_table_init(&nd_tbl);
	return 0;
}
}
