// Writing an object's statistics into a netlink message: a nest of typed
// records, and for old tools the flat tc_stats and the kind's data as
// attributes of their own, written when the dump finishes.
#include <varno/export.h>
#include <varno/gen_stats.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>

// A failed write: the kept kind data goes, the lock is let go, and the
// caller trims the message.
static int gnet_stats_fail(struct gnet_dump *d)
{
	kfree(d->xstats);
	d->xstats = nullptr;
	d->xstats_len = 0;
	spin_unlock_bh(d->lock);
	return -1;
}

static int gnet_stats_copy(struct gnet_dump *d, int type, const void *buf, int size)
{
	if (nla_put(d->skb, type, size, buf) < 0)
		return gnet_stats_fail(d);
	return 0;
}

extern "C" int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type, int xstats_type,
					    spinlock_t *lock, struct gnet_dump *d)
{
	*d = {};
	spin_lock_bh(lock); // held by the dump until gnet_stats_finish_copy or its first failure
	d->lock = lock;
	d->skb = skb;
	d->compat_tc_stats = tc_stats_type;
	d->compat_xstats = xstats_type;
	if (type) {
		d->tail = reinterpret_cast<struct nlattr *>(skb_tail_pointer(skb));
		return gnet_stats_copy(d, type, nullptr, 0);
	}
	return 0;
}
EXPORT_SYMBOL(gnet_stats_start_copy_compat);

extern "C" int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d)
{
	return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}
EXPORT_SYMBOL(gnet_stats_start_copy);

extern "C" int gnet_stats_copy_basic(struct gnet_dump *d, const struct gnet_stats_basic_packed *b)
{
	if (d->compat_tc_stats) {
		d->tc_stats.bytes = b->bytes;
		d->tc_stats.packets = b->packets;
	}
	if (d->tail) {
		const struct gnet_stats_basic sb = {.bytes = b->bytes, .packets = b->packets, .pad = 0};
		return gnet_stats_copy(d, TCA_STATS_BASIC, &sb, sizeof(sb));
	}
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_basic);

extern "C" int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_basic_packed *b,
					const struct gnet_stats_rate_est64 *r)
{
	if (b && !gen_estimator_active(b, r))
		return 0;
	const u64 cap = 0xFFFFFFFFULL;
	const struct gnet_stats_rate_est est = {.bps = static_cast<u32>(r->bps < cap ? r->bps : cap),
						.pps = static_cast<u32>(r->pps)};
	if (d->compat_tc_stats) {
		d->tc_stats.bps = est.bps;
		d->tc_stats.pps = est.pps;
	}
	if (d->tail) {
		if (gnet_stats_copy(d, TCA_STATS_RATE_EST, &est, sizeof(est)) < 0)
			return -1;
		if (est.bps != r->bps)
			return gnet_stats_copy(d, TCA_STATS_RATE_EST64, r, sizeof(*r));
	}
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_rate_est);

extern "C" int gnet_stats_copy_queue(struct gnet_dump *d, const struct gnet_stats_queue *q)
{
	if (d->compat_tc_stats) {
		d->tc_stats.drops = q->drops;
		d->tc_stats.qlen = q->qlen;
		d->tc_stats.backlog = q->backlog;
		d->tc_stats.overlimits = q->overlimits;
	}
	if (d->tail)
		return gnet_stats_copy(d, TCA_STATS_QUEUE, q, sizeof(*q));
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_queue);

extern "C" int gnet_stats_copy_app(struct gnet_dump *d, const void *st, int len)
{
	if (d->compat_xstats) {
		d->xstats = kmemdup(st, static_cast<size_t>(len), GFP_ATOMIC);
		if (!d->xstats)
			return gnet_stats_fail(d);
		d->xstats_len = len;
	}
	if (d->tail)
		return gnet_stats_copy(d, TCA_STATS_APP, st, len);
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_app);

extern "C" int gnet_stats_finish_copy(struct gnet_dump *d)
{
	if (d->tail)
		d->tail->nla_len = static_cast<u16>(skb_tail_pointer(d->skb) - reinterpret_cast<unsigned char *>(d->tail));
	if (d->compat_tc_stats && gnet_stats_copy(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats)) < 0)
		return -1;
	if (d->compat_xstats && d->xstats &&
	    gnet_stats_copy(d, d->compat_xstats, d->xstats, d->xstats_len) < 0)
		return -1;
	kfree(d->xstats);
	d->xstats = nullptr;
	d->xstats_len = 0;
	spin_unlock_bh(d->lock);
	return 0;
}
EXPORT_SYMBOL(gnet_stats_finish_copy);
