// The security association database and what binds to it: per namespace,
// associations by destination (with request id), by source and by SPI,
// their insertion, replacement, lookups, deletion, flush and walks,
// lifetimes on a per-association timer and table growth; freeing is left
// to a work item so that the last put may come from a softirq. Beside it
// the transform types of each family and the key managers.
//
// Lock order: an association's own lock before the namespace's
// xfrm_state_lock (bottom halves off); hash_resize_mutex before both.
// xfrm_state_gc_lock guards only the collection lists.
#include <uapi/varno/socket.h>
#include <uapi/varno/time.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/kmod.h>
#include <varno/ktime.h>
#include <varno/module.h>
#include <varno/lockdep.h>
#include <varno/net_namespace.h>
#include <varno/prandom.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>
#include <varno/xfrm.h>
#include <varno/xfrm_rules.h>

#include "xfrm_state_internal.h"

namespace {

// The types in every family table's type_map.
DEFINE_RWLOCK(xfrm_type_lock);

// Key managers: written under xfrm_km_lock, read under RCU.
LIST_HEAD(xfrm_km_list);
DEFINE_SPINLOCK(xfrm_km_lock);

// Most buckets an association table grows to.
constexpr unsigned int xfrm_state_hashmax = 1U << 20;
constexpr unsigned int initial_hmask = 7;
DEFINE_MUTEX(hash_resize_mutex);
DEFINE_SPINLOCK(xfrm_state_gc_lock);

const u32 *words(const union xfrm_address_t &a) { return a.a6; }

unsigned int dst_hash(struct netns_xfrm *nx, const union xfrm_address_t *daddr, const union xfrm_address_t *saddr,
		      u32 reqid, unsigned short family)
{
	return xfrm_rules::state_dst_hash(family, words(*daddr), words(*saddr), reqid, nx->state_hmask);
}

unsigned int src_hash(struct netns_xfrm *nx, const union xfrm_address_t *daddr, const union xfrm_address_t *saddr,
		      unsigned short family)
{
	return xfrm_rules::state_src_hash(family, words(*daddr), words(*saddr), nx->state_hmask);
}

unsigned int spi_hash(struct netns_xfrm *nx, const union xfrm_address_t *daddr, u32 spi, u8 proto,
		      unsigned short family)
{
	return xfrm_rules::state_spi_hash(family, words(*daddr), spi, proto, nx->state_hmask);
}

// Whether two addresses of family are equal (4 bytes for IPv4).
bool addr_equal(const union xfrm_address_t *a, const union xfrm_address_t *b, unsigned short family)
{
	if (family == AF_INET6)
		return !memcmp(a, b, sizeof(*a));
	return a->a4 == b->a4;
}

bool mark_match(u32 mark, const struct xfrm_state *x) { return (mark & x->mark.m) == x->mark.v; }

// Whether an association's outbound use is limited by packets or bytes.
constexpr u64 unlimited = ~0ULL;

// A relative lifetime timer of secs seconds; too many give the longest.
void start_lifetime_timer(struct xfrm_state *x, long secs)
{
	tasklet_hrtimer_start(&x->mtimer, ktime_set(secs, 0), HRTIMER_MODE_REL);
}

} // namespace

namespace {

void xfrm_hash_grow_check(struct netns_xfrm *nx, bool have_hash_collision)
{
	if (have_hash_collision && nx->state_hmask + 1 < xfrm_state_hashmax && nx->state_num > nx->state_hmask)
		schedule_work(&nx->state_hash_work);
}

// Under xfrm_state_lock: links an association in every table it belongs
// to and starts its timers.
void __xfrm_state_insert(struct xfrm_state *x)
{
	struct netns_xfrm *nx = net_xfrm(x->xs_net);
	lockdep_assert_held(&nx->xfrm_state_lock);
	list_add(&x->km.all, &nx->state_all);
	hlist_add_head(&x->bydst,
		       nx->state_bydst + dst_hash(nx, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family));
	hlist_add_head(&x->bysrc, nx->state_bysrc + src_hash(nx, &x->id.daddr, &x->props.saddr, x->props.family));
	if (x->id.spi)
		hlist_add_head(&x->byspi,
			       nx->state_byspi + spi_hash(nx, &x->id.daddr, x->id.spi, x->id.proto, x->props.family));
	start_lifetime_timer(x, 1);
	if (x->replay_maxage)
		mod_timer(&x->rtimer, jiffies + x->replay_maxage);
	nx->state_num++;
	xfrm_hash_grow_check(nx, x->bydst.next != nullptr);
}

// Under xfrm_state_lock: older associations of xnew's flow are stale.
void __xfrm_state_bump_genids(struct xfrm_state *xnew)
{
	struct netns_xfrm *nx = net_xfrm(xnew->xs_net);
	const unsigned short family = xnew->props.family;
	const u32 reqid = xnew->props.reqid;
	const u32 mark = xnew->mark.v & xnew->mark.m;
	struct xfrm_state *x;
	hlist_for_each_entry(x, nx->state_bydst + dst_hash(nx, &xnew->id.daddr, &xnew->props.saddr, reqid, family), bydst) {
		if (x->props.family == family && x->props.reqid == reqid && mark_match(mark, x) &&
		    addr_equal(&x->id.daddr, &xnew->id.daddr, family) &&
		    addr_equal(&x->props.saddr, &xnew->props.saddr, family))
			x->genid++;
	}
}

struct xfrm_state *__xfrm_state_lookup(struct netns_xfrm *nx, u32 mark, const union xfrm_address_t *daddr, u32 spi,
				       u8 proto, unsigned short family)
{
	struct xfrm_state *x;
	hlist_for_each_entry(x, nx->state_byspi + spi_hash(nx, daddr, spi, proto, family), byspi) {
		if (x->props.family != family || x->id.spi != spi || x->id.proto != proto ||
		    !addr_equal(&x->id.daddr, daddr, family) || !mark_match(mark, x))
			continue;
		xfrm_state_hold(x);
		return x;
	}
	return nullptr;
}

struct xfrm_state *__xfrm_state_lookup_byaddr(struct netns_xfrm *nx, u32 mark, const union xfrm_address_t *daddr,
					      const union xfrm_address_t *saddr, u8 proto, unsigned short family)
{
	struct xfrm_state *x;
	hlist_for_each_entry(x, nx->state_bysrc + src_hash(nx, daddr, saddr, family), bysrc) {
		if (x->props.family != family || x->id.proto != proto || !addr_equal(&x->id.daddr, daddr, family) ||
		    !addr_equal(&x->props.saddr, saddr, family) || !mark_match(mark, x))
			continue;
		xfrm_state_hold(x);
		return x;
	}
	return nullptr;
}

// The association x would collide with: by SPI, or by addresses for
// protocols without one.
struct xfrm_state *__xfrm_state_locate(struct netns_xfrm *nx, struct xfrm_state *x, bool use_spi,
				       unsigned short family)
{
	const u32 mark = x->mark.v & x->mark.m;
	if (use_spi)
		return __xfrm_state_lookup(nx, mark, &x->id.daddr, x->id.spi, x->id.proto, family);
	return __xfrm_state_lookup_byaddr(nx, mark, &x->id.daddr, &x->props.saddr, x->id.proto, family);
}

struct xfrm_state *__xfrm_find_acq_byseq(struct netns_xfrm *nx, u32 mark, u32 seq)
{
	for (unsigned int i = 0; i <= nx->state_hmask; i++) {
		struct xfrm_state *x;
		hlist_for_each_entry(x, nx->state_bydst + i, bydst) {
			if (x->km.seq == seq && mark_match(mark, x) && x->km.state == XFRM_STATE_ACQ) {
				xfrm_state_hold(x);
				return x;
			}
		}
	}
	return nullptr;
}

// Under xfrm_state_lock: the larval association of these parameters,
// held; made (and linked, without SPI) when create is set.
struct xfrm_state *__find_acq_core(struct net *net, const struct xfrm_mark *m, unsigned short family, u8 mode,
				   u32 reqid, u8 proto, const union xfrm_address_t *daddr,
				   const union xfrm_address_t *saddr, int create)
{
	struct netns_xfrm *nx = net_xfrm(net);
	const unsigned int h = dst_hash(nx, daddr, saddr, reqid, family);
	const u32 mark = m->v & m->m;
	struct xfrm_state *x;
	hlist_for_each_entry(x, nx->state_bydst + h, bydst) {
		if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
		    x->km.state != XFRM_STATE_ACQ || x->id.spi != 0 || x->id.proto != proto || !mark_match(mark, x) ||
		    !addr_equal(&x->id.daddr, daddr, family) || !addr_equal(&x->props.saddr, saddr, family))
			continue;
		xfrm_state_hold(x);
		return x;
	}
	if (!create)
		return nullptr;
	x = xfrm_state_alloc(net);
	if (!x)
		return nullptr;
	switch (family) {
	case AF_INET:
		x->sel.daddr.a4 = daddr->a4;
		x->sel.saddr.a4 = saddr->a4;
		x->sel.prefixlen_d = 32;
		x->sel.prefixlen_s = 32;
		x->props.saddr.a4 = saddr->a4;
		x->id.daddr.a4 = daddr->a4;
		break;
	case AF_INET6:
		x->sel.daddr = *daddr;
		x->sel.saddr = *saddr;
		x->sel.prefixlen_d = 128;
		x->sel.prefixlen_s = 128;
		x->props.saddr = *saddr;
		x->id.daddr = *daddr;
		break;
	default:
		break;
	}
	x->km.state = XFRM_STATE_ACQ;
	x->id.proto = proto;
	x->props.family = family;
	x->props.mode = mode;
	x->props.reqid = reqid;
	x->mark.v = m->v;
	x->mark.m = m->m;
	x->lft.hard_add_expires_seconds = nx->sysctl_acq_expires;
	xfrm_state_hold(x);
	start_lifetime_timer(x, nx->sysctl_acq_expires);
	list_add(&x->km.all, &nx->state_all);
	hlist_add_head(&x->bydst, nx->state_bydst + h);
	hlist_add_head(&x->bysrc, nx->state_bysrc + src_hash(nx, daddr, saddr, family));
	nx->state_num++;
	xfrm_hash_grow_check(nx, x->bydst.next != nullptr);
	return x;
}

// Doubles the three tables, rehashing every association.
void xfrm_hash_resize(struct work_struct *work)
{
	struct netns_xfrm *nx = container_of(work, struct netns_xfrm, state_hash_work);
	MutexGuard guard(hash_resize_mutex);
	const unsigned int osize = (nx->state_hmask + 1) * sizeof(struct hlist_head);
	const unsigned int nsize = osize * 2;
	struct hlist_head *ndst = xfrm_hash_alloc(nsize);
	if (!ndst)
		return;
	struct hlist_head *nsrc = xfrm_hash_alloc(nsize);
	if (!nsrc) {
		xfrm_hash_free(ndst, nsize);
		return;
	}
	struct hlist_head *nspi = xfrm_hash_alloc(nsize);
	if (!nspi) {
		xfrm_hash_free(ndst, nsize);
		xfrm_hash_free(nsrc, nsize);
		return;
	}
	struct hlist_head *odst, *osrc, *ospi;
	{
		SpinLockBhGuard lock(nx->xfrm_state_lock);
		const unsigned int nhashmask = nsize / sizeof(struct hlist_head) - 1;
		for (int i = static_cast<int>(nx->state_hmask); i >= 0; i--) {
			struct xfrm_state *x;
			struct hlist_node *tmp;
			hlist_for_each_entry_safe(x, tmp, nx->state_bydst + i, bydst) {
				const u32 *d = words(x->id.daddr), *s = words(x->props.saddr);
				const u16 family = x->props.family;
				hlist_add_head(&x->bydst,
					       ndst + xfrm_rules::state_dst_hash(family, d, s, x->props.reqid, nhashmask));
				hlist_add_head(&x->bysrc, nsrc + xfrm_rules::state_src_hash(family, d, s, nhashmask));
				if (x->id.spi)
					hlist_add_head(&x->byspi, nspi + xfrm_rules::state_spi_hash(family, d, x->id.spi,
												  x->id.proto, nhashmask));
			}
		}
		odst = nx->state_bydst;
		osrc = nx->state_bysrc;
		ospi = nx->state_byspi;
		nx->state_bydst = ndst;
		nx->state_bysrc = nsrc;
		nx->state_byspi = nspi;
		nx->state_hmask = nhashmask;
	}
	xfrm_hash_free(odst, osize);
	xfrm_hash_free(osrc, osize);
	xfrm_hash_free(ospi, osize);
}

void xfrm_state_gc_destroy(struct xfrm_state *x)
{
	tasklet_hrtimer_cancel(&x->mtimer);
	del_timer_sync(&x->rtimer);
	kfree(x->aalg);
	kfree(x->ealg);
	kfree(x->calg);
	kfree(x->aead);
	kfree(x->encap);
	kfree(x->coaddr);
	kfree(x->replay_esn);
	kfree(x->preplay_esn);
	if (x->inner_mode)
		xfrm_put_mode(x->inner_mode);
	if (x->inner_mode_iaf)
		xfrm_put_mode(x->inner_mode_iaf);
	if (x->outer_mode)
		xfrm_put_mode(x->outer_mode);
	if (x->type) {
		if (x->type->destructor)
			x->type->destructor(x);
		xfrm_put_type(x->type);
	}
	security_xfrm_state_free(x);
	kfree(x);
}

void xfrm_state_gc_task(struct work_struct *work)
{
	struct netns_xfrm *nx = container_of(work, struct netns_xfrm, state_gc_work);
	struct hlist_head gc_list;
	INIT_HLIST_HEAD(&gc_list);
	{
		SpinLockBhGuard guard(xfrm_state_gc_lock);
		hlist_move_list(&nx->state_gc_list, &gc_list);
	}
	struct xfrm_state *x;
	struct hlist_node *tmp;
	hlist_for_each_entry_safe(x, tmp, &gc_list, gclist)
		xfrm_state_gc_destroy(x);
}

} // namespace

namespace xfrm_state_internal {

bool lifetime_check_locked(struct xfrm_state *x, long now, long &next)
{
	lockdep_assert_held(&x->lock);
	bool warn = false;
	long add_time = static_cast<long>(x->curlft.add_time);
	const long use_time = x->curlft.use_time ? static_cast<long>(x->curlft.use_time) : now;
	if (x->lft.hard_add_expires_seconds) {
		long tmo = static_cast<long>(x->lft.hard_add_expires_seconds) + add_time - now;
		if (tmo <= 0) {
			if (!(x->xflags & XFRM_SOFT_EXPIRE))
				return true;
			// The wall clock jumped past the hard limit while the
			// soft one was armed: keep the soft expiry's distance.
			// The soft check below measures from the shifted
			// creation time too: from the old one the jump would
			// always fire the soft expiry at once.
			add_time = now - x->saved_tmo - 1;
			x->curlft.add_time = static_cast<u64>(add_time);
			tmo = static_cast<long>(x->lft.hard_add_expires_seconds) - x->saved_tmo;
		}
		if (tmo < next)
			next = tmo;
	}
	if (x->lft.hard_use_expires_seconds) {
		const long tmo = static_cast<long>(x->lft.hard_use_expires_seconds) + use_time - now;
		if (tmo <= 0)
			return true;
		if (tmo < next)
			next = tmo;
	}
	if (x->km.dying)
		return false;
	if (x->lft.soft_add_expires_seconds) {
		const long tmo = static_cast<long>(x->lft.soft_add_expires_seconds) + add_time - now;
		if (tmo <= 0) {
			warn = true;
			x->xflags &= ~XFRM_SOFT_EXPIRE;
		} else if (tmo < next) {
			next = tmo;
			x->xflags |= XFRM_SOFT_EXPIRE;
			x->saved_tmo = tmo;
		}
	}
	if (x->lft.soft_use_expires_seconds) {
		const long tmo = static_cast<long>(x->lft.soft_use_expires_seconds) + use_time - now;
		if (tmo <= 0)
			warn = true;
		else if (tmo < next)
			next = tmo;
	}
	x->km.dying = warn;
	if (warn)
		km_state_expired(x, 0, 0);
	return false;
}

} // namespace xfrm_state_internal

using xfrm_state_internal::lifetime_check_locked;

namespace {

enum hrtimer_restart xfrm_timer_handler(struct hrtimer *me)
{
	struct tasklet_hrtimer *ttimer = container_of(me, struct tasklet_hrtimer, timer);
	struct xfrm_state *x = container_of(ttimer, struct xfrm_state, mtimer);
	const long now = static_cast<long>(get_seconds());
	// The tasklet runs with bottom halves off.
	SpinLockGuard guard(x->lock);
	if (x->km.state == XFRM_STATE_DEAD)
		return HRTIMER_NORESTART;
	long next = LONG_MAX;
	if (x->km.state != XFRM_STATE_EXPIRED && !lifetime_check_locked(x, now, next)) {
		if (next != LONG_MAX)
			start_lifetime_timer(x, next);
		return HRTIMER_NORESTART;
	}
	if (x->km.state == XFRM_STATE_ACQ && x->id.spi == 0)
		x->km.state = XFRM_STATE_EXPIRED;
	const int err = __xfrm_state_delete(x);
	if (!err)
		km_state_expired(x, 1, 0);
	xfrm_audit_state_delete(x, err ? 0 : 1, false);
	return HRTIMER_NORESTART;
}

// Whether an association passes a walk's address filter.
bool filter_match(const struct xfrm_state *x, const struct xfrm_address_filter *filter)
{
	if (!filter)
		return true;
	if ((filter->family == AF_INET || filter->family == AF_INET6) && x->props.family != filter->family)
		return false;
	if (x->props.family == AF_INET6)
		return xfrm_rules::addr6_match(x->props.saddr.a6, filter->saddr.a6, filter->splen) &&
		       xfrm_rules::addr6_match(x->id.daddr.a6, filter->daddr.a6, filter->dplen);
	return xfrm_rules::addr4_match(x->props.saddr.a4, filter->saddr.a4, filter->splen) &&
	       xfrm_rules::addr4_match(x->id.daddr.a4, filter->daddr.a4, filter->dplen);
}

// Under xfrm_state_lock: the security module's refusal of deleting any
// association of proto, with its record.
int flush_security_check(struct netns_xfrm *nx, u8 proto, bool task_valid)
{
	for (unsigned int i = 0; i <= nx->state_hmask; i++) {
		struct xfrm_state *x;
		hlist_for_each_entry(x, nx->state_bydst + i, bydst) {
			if (!xfrm_id_proto_match(x->id.proto, proto))
				continue;
			if (const int err = security_xfrm_state_delete(x)) {
				xfrm_audit_state_delete(x, 0, task_valid);
				return err;
			}
		}
	}
	return 0;
}

} // namespace

namespace {

// The families' association routines: read under RCU, written under the
// lock.
struct xfrm_state_afinfo *state_afinfo[xfrm_policy_afinfo_max];
DEFINE_SPINLOCK(xfrm_state_afinfo_lock);

// Runs fn on the family's table inside an RCU read section; false when
// the family has none.
template <typename Fn>
bool with_state_afinfo(unsigned int family, Fn fn)
{
	if (family >= xfrm_policy_afinfo_max)
		return false;
	RcuReadGuard guard;
	struct xfrm_state_afinfo *afinfo = rcu_dereference(state_afinfo[family]);
	if (!afinfo)
		return false;
	fn(afinfo);
	return true;
}

// The association of a larval state: its selector from the flow (with
// the flow's family), the rest from the template and addresses (with the
// template's). A family without routines leaves its part as it is.
void xfrm_init_tempstate(struct xfrm_state *x, const struct flowi *fl, const struct xfrm_tmpl *tmpl,
			 const union xfrm_address_t *daddr, const union xfrm_address_t *saddr, unsigned short family)
{
	with_state_afinfo(family, [&](struct xfrm_state_afinfo *afinfo) { afinfo->init_tempsel(&x->sel, fl); });
	with_state_afinfo(tmpl->encap_family,
			  [&](struct xfrm_state_afinfo *afinfo) { afinfo->init_temprop(x, tmpl, daddr, saddr); });
}

// Whether an association's addresses are those asked for: its source may
// be left open on either side.
bool xfrm_state_addr_check(const struct xfrm_state *x, const union xfrm_address_t *daddr,
			   const union xfrm_address_t *saddr, unsigned short family)
{
	static constexpr union xfrm_address_t any = {};
	switch (family) {
	case AF_INET:
		return daddr->a4 == x->id.daddr.a4 &&
		       (saddr->a4 == x->props.saddr.a4 || !saddr->a4 || !x->props.saddr.a4);
	case AF_INET6:
		return addr_equal(daddr, &x->id.daddr, AF_INET6) &&
		       (addr_equal(saddr, &x->props.saddr, AF_INET6) || addr_equal(saddr, &any, AF_INET6) ||
			addr_equal(&x->props.saddr, &any, AF_INET6));
	default:
		return false;
	}
}

// What the search of a template's association has seen so far.
struct Resolution {
	struct xfrm_state *best = nullptr;
	bool acquire_in_progress = false;
	int error = 0;
};

void xfrm_state_look_at(struct xfrm_policy *pol, struct xfrm_state *x, const struct flowi *fl, Resolution &r)
{
	switch (x->km.state) {
	case XFRM_STATE_VALID: {
		if ((x->sel.family && !xfrm_selector_match(&x->sel, fl, x->sel.family)) ||
		    !security_xfrm_state_pol_flow_match(x, pol, fl))
			return;
		const struct xfrm_state *best = r.best;
		if (!best || best->km.dying > x->km.dying ||
		    (best->km.dying == x->km.dying && best->curlft.add_time < x->curlft.add_time))
			r.best = x;
		return;
	}
	case XFRM_STATE_ACQ:
		r.acquire_in_progress = true;
		return;
	case XFRM_STATE_ERROR:
	case XFRM_STATE_EXPIRED:
		if (xfrm_selector_match(&x->sel, fl, x->sel.family) && security_xfrm_state_pol_flow_match(x, pol, fl))
			r.error = -ESRCH;
		return;
	default:
		return;
	}
}

// Whether an association could serve the template at all.
bool tmpl_candidate(const struct xfrm_state *x, const struct xfrm_tmpl *tmpl, u32 mark)
{
	return x->props.family == tmpl->encap_family && x->props.reqid == tmpl->reqid && mark_match(mark, x) &&
	       !(x->props.flags & XFRM_STATE_WILDRECV) && x->props.mode == tmpl->mode &&
	       x->id.proto == tmpl->id.proto && (!tmpl->id.spi || tmpl->id.spi == x->id.spi);
}

atomic_t acqseq = ATOMIC_INIT(0);

DEFINE_RWLOCK(xfrm_mode_lock);

// A copy of an algorithm record of len bytes, or NULL for none.
template <typename T>
T *dup_record(const T *orig, size_t len, bool &failed)
{
	if (!orig)
		return nullptr;
	void *copy = kmemdup(orig, len, GFP_KERNEL);
	if (!copy)
		failed = true;
	return static_cast<T *>(copy);
}

size_t key_bytes(unsigned int bits) { return (bits + 7) / 8; }

// A new association in x's namespace with x's identity, settings, keys
// and replay window size (not its counters); NULL when memory or its
// binding fails.
struct xfrm_state *xfrm_state_clone(struct xfrm_state *orig)
{
	struct xfrm_state *x = xfrm_state_alloc(orig->xs_net);
	if (!x)
		return nullptr;
	x->id = orig->id;
	x->sel = orig->sel;
	x->lft = orig->lft;
	x->props.mode = orig->props.mode;
	x->props.replay_window = orig->props.replay_window;
	x->props.reqid = orig->props.reqid;
	x->props.family = orig->props.family;
	x->props.saddr = orig->props.saddr;
	bool failed = false;
	if (orig->aalg) {
		x->aalg = dup_record(orig->aalg, sizeof(*orig->aalg) + key_bytes(orig->aalg->alg_key_len), failed);
		x->props.aalgo = orig->props.aalgo;
	}
	if (orig->aead)
		x->aead = dup_record(orig->aead, sizeof(*orig->aead) + key_bytes(orig->aead->alg_key_len), failed);
	if (orig->ealg) {
		x->ealg = dup_record(orig->ealg, sizeof(*orig->ealg) + key_bytes(orig->ealg->alg_key_len), failed);
		x->props.ealgo = orig->props.ealgo;
	}
	if (orig->calg) {
		x->calg = dup_record(orig->calg, sizeof(*orig->calg) + key_bytes(orig->calg->alg_key_len), failed);
		x->props.calgo = orig->props.calgo;
	}
	x->encap = dup_record(orig->encap, sizeof(*orig->encap), failed);
	x->coaddr = dup_record(orig->coaddr, sizeof(*orig->coaddr), failed);
	if (const struct xfrm_replay_state_esn *esn = orig->replay_esn) {
		// A fresh window of the same size, and its reported copy.
		const size_t len = sizeof(*esn) + esn->bmp_len * sizeof(u32);
		x->replay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(len, GFP_KERNEL));
		x->preplay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(len, GFP_KERNEL));
		if (!x->replay_esn || !x->preplay_esn) {
			failed = true;
		} else {
			x->replay_esn->bmp_len = esn->bmp_len;
			x->replay_esn->replay_window = esn->replay_window;
			memcpy(x->preplay_esn, x->replay_esn, len);
		}
	}
	x->mark = orig->mark;
	if (failed || xfrm_init_state(x) < 0) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_release(x);
		return nullptr;
	}
	x->props.flags = orig->props.flags;
	x->props.extra_flags = orig->props.extra_flags;
	x->tfcpad = orig->tfcpad;
	x->replay_maxdiff = orig->replay_maxdiff;
	x->replay_maxage = orig->replay_maxage;
	x->curlft.add_time = orig->curlft.add_time;
	x->km.state = orig->km.state;
	x->km.seq = orig->km.seq;
	return x;
}

} // namespace

extern "C" {

struct xfrm_state *xfrm_state_alloc(struct net *net)
{
	auto *x = static_cast<struct xfrm_state *>(kzalloc(sizeof(struct xfrm_state), GFP_ATOMIC));
	if (!x)
		return nullptr;
	x->xs_net = net;
	atomic_set(&x->refcnt, 1);
	atomic_set(&x->tunnel_users, 0);
	INIT_LIST_HEAD(&x->km.all);
	INIT_HLIST_NODE(&x->bydst);
	INIT_HLIST_NODE(&x->bysrc);
	INIT_HLIST_NODE(&x->byspi);
	tasklet_hrtimer_init(&x->mtimer, xfrm_timer_handler, CLOCK_BOOTTIME, HRTIMER_MODE_ABS);
	setup_timer(&x->rtimer, xfrm_replay_timer_handler, reinterpret_cast<unsigned long>(x));
	x->curlft.add_time = get_seconds();
	x->lft.soft_byte_limit = unlimited;
	x->lft.soft_packet_limit = unlimited;
	x->lft.hard_byte_limit = unlimited;
	x->lft.hard_packet_limit = unlimited;
	x->replay_maxage = 0;
	x->replay_maxdiff = 0;
	x->inner_mode = nullptr;
	x->inner_mode_iaf = nullptr;
	spin_lock_init(&x->lock);
	return x;
}
EXPORT_SYMBOL(xfrm_state_alloc);

void __xfrm_state_destroy(struct xfrm_state *x)
{
	WARN_ON(x->km.state != XFRM_STATE_DEAD);
	struct netns_xfrm *nx = net_xfrm(x->xs_net);
	{
		SpinLockBhGuard guard(xfrm_state_gc_lock);
		hlist_add_head(&x->gclist, &nx->state_gc_list);
	}
	schedule_work(&nx->state_gc_work);
}
EXPORT_SYMBOL(__xfrm_state_destroy);

int __xfrm_state_delete(struct xfrm_state *x)
{
	if (x->km.state == XFRM_STATE_DEAD)
		return -ESRCH;
	x->km.state = XFRM_STATE_DEAD;
	struct netns_xfrm *nx = net_xfrm(x->xs_net);
	{
		SpinLockBhGuard guard(nx->xfrm_state_lock);
		list_del(&x->km.all);
		hlist_del(&x->bydst);
		hlist_del(&x->bysrc);
		if (!hlist_unhashed(&x->byspi))
			hlist_del_init(&x->byspi);
		nx->state_num--;
	}
	// The tables' reference; the caller's keeps the association.
	xfrm_state_release(x);
	return 0;
}
EXPORT_SYMBOL(__xfrm_state_delete);

int xfrm_state_delete(struct xfrm_state *x)
{
	SpinLockBhGuard guard(x->lock);
	return __xfrm_state_delete(x);
}
EXPORT_SYMBOL(xfrm_state_delete);

void xfrm_state_delete_tunnel(struct xfrm_state *x)
{
	struct xfrm_state *t = x->tunnel;
	if (!t)
		return;
	// The last user other than the tables takes the tunnel with it.
	if (atomic_read(&t->tunnel_users) == 2)
		xfrm_state_delete(t);
	atomic_dec(&t->tunnel_users);
	xfrm_state_release(t);
	x->tunnel = nullptr;
}
EXPORT_SYMBOL(xfrm_state_delete_tunnel);

void xfrm_state_insert(struct xfrm_state *x)
{
	struct netns_xfrm *nx = net_xfrm(x->xs_net);
	SpinLockBhGuard guard(nx->xfrm_state_lock);
	__xfrm_state_bump_genids(x);
	__xfrm_state_insert(x);
}
EXPORT_SYMBOL(xfrm_state_insert);

int xfrm_state_add(struct xfrm_state *x)
{
	struct net *net = x->xs_net;
	struct netns_xfrm *nx = net_xfrm(net);
	const unsigned short family = x->props.family;
	const bool use_spi = xfrm_id_proto_match(x->id.proto, IPSEC_PROTO_ANY);
	const u32 mark = x->mark.v & x->mark.m;
	struct xfrm_state *larval = nullptr;  // replaced: deleted after the lock
	struct xfrm_state *to_put = nullptr;  // only released
	int err = 0;
	{
		SpinLockBhGuard guard(nx->xfrm_state_lock);
		if (struct xfrm_state *x1 = __xfrm_state_locate(nx, x, use_spi, family)) {
			to_put = x1;
			err = -EEXIST;
		} else {
			if (use_spi && x->km.seq) {
				larval = __xfrm_find_acq_byseq(nx, mark, x->km.seq);
				if (larval && (larval->id.proto != x->id.proto ||
					       !addr_equal(&larval->id.daddr, &x->id.daddr, family))) {
					to_put = larval;
					larval = nullptr;
				}
			}
			if (use_spi && !larval)
				larval = __find_acq_core(net, &x->mark, family, x->props.mode, x->props.reqid, x->id.proto,
							 &x->id.daddr, &x->props.saddr, 0);
			__xfrm_state_bump_genids(x);
			__xfrm_state_insert(x);
		}
	}
	if (larval) {
		xfrm_state_delete(larval);
		xfrm_state_release(larval);
	}
	if (to_put)
		xfrm_state_release(to_put);
	return err;
}
EXPORT_SYMBOL(xfrm_state_add);

int xfrm_state_update(struct xfrm_state *x)
{
	struct netns_xfrm *nx = net_xfrm(x->xs_net);
	const bool use_spi = xfrm_id_proto_match(x->id.proto, IPSEC_PROTO_ANY);
	enum class Found { refresh, internal, larval };
	Found found = Found::refresh;
	struct xfrm_state *x1;
	{
		SpinLockBhGuard guard(nx->xfrm_state_lock);
		x1 = __xfrm_state_locate(nx, x, use_spi, x->props.family);
		if (!x1)
			return -ESRCH;
		if (atomic_read(&x1->tunnel_users)) {
			found = Found::internal; // not for a key manager to change
		} else if (x1->km.state == XFRM_STATE_ACQ) {
			__xfrm_state_insert(x); // in the larval one's place
			found = Found::larval;
		}
	}
	if (found == Found::internal) {
		xfrm_state_release(x1);
		return -EEXIST;
	}
	if (found == Found::larval) {
		xfrm_state_delete(x1);
		xfrm_state_release(x1);
		return 0;
	}
	int err = -EINVAL;
	{
		SpinLockBhGuard guard(x1->lock);
		if (x1->km.state == XFRM_STATE_VALID) {
			if (x->encap && x1->encap)
				*x1->encap = *x->encap;
			if (x->coaddr && x1->coaddr)
				*x1->coaddr = *x->coaddr;
			if (!use_spi && memcmp(&x1->sel, &x->sel, sizeof(x1->sel)))
				x1->sel = x->sel;
			x1->lft = x->lft;
			x1->km.dying = 0;
			start_lifetime_timer(x1, 1);
			if (x1->curlft.use_time)
				xfrm_state_check_expire(x1);
			err = 0;
			// Not linked: its creator's reference stays and frees it.
			x->km.state = XFRM_STATE_DEAD;
			atomic_dec(&x->refcnt);
		}
	}
	xfrm_state_release(x1);
	return err;
}
EXPORT_SYMBOL(xfrm_state_update);

int xfrm_state_check_expire(struct xfrm_state *x)
{
	if (!x->curlft.use_time)
		x->curlft.use_time = get_seconds();
	if (x->curlft.bytes >= x->lft.hard_byte_limit || x->curlft.packets >= x->lft.hard_packet_limit) {
		x->km.state = XFRM_STATE_EXPIRED;
		tasklet_hrtimer_start(&x->mtimer, 0, HRTIMER_MODE_REL);
		return -EINVAL;
	}
	if (!x->km.dying && (x->curlft.bytes >= x->lft.soft_byte_limit || x->curlft.packets >= x->lft.soft_packet_limit)) {
		x->km.dying = 1;
		km_state_expired(x, 0, 0);
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_state_check_expire);

u32 xfrm_state_mtu(struct xfrm_state *x, int mtu)
{
	SpinLockBhGuard guard(x->lock);
	if (x->km.state == XFRM_STATE_VALID && x->type && x->type->get_mtu)
		return x->type->get_mtu(x, mtu);
	return static_cast<u32>(mtu - x->props.header_len);
}
EXPORT_SYMBOL(xfrm_state_mtu);

int xfrm_state_flush(struct net *net, u8 proto, bool task_valid)
{
	struct netns_xfrm *nx = net_xfrm(net);
	{
		SpinLockBhGuard guard(nx->xfrm_state_lock);
		if (const int refused = flush_security_check(nx, proto, task_valid))
			return refused;
	}
	int err = -ESRCH;
	int deleted = 0;
	// Each deletion runs without the table lock (the audit and security
	// hooks), and its bucket is searched again from its start; the bucket
	// count is read again too, for growth may have run meanwhile.
	for (unsigned int i = 0;; i++) {
		for (;;) {
			struct xfrm_state *victim = nullptr;
			{
				SpinLockBhGuard guard(nx->xfrm_state_lock);
				if (i > nx->state_hmask)
					return deleted ? 0 : err;
				struct xfrm_state *x;
				hlist_for_each_entry(x, nx->state_bydst + i, bydst) {
					if (!atomic_read(&x->tunnel_users) && xfrm_id_proto_match(x->id.proto, proto)) {
						victim = x;
						xfrm_state_hold(victim);
						break;
					}
				}
			}
			if (!victim)
				break;
			err = xfrm_state_delete(victim);
			xfrm_audit_state_delete(victim, err ? 0 : 1, task_valid);
			xfrm_state_release(victim);
			if (!err)
				deleted++;
		}
	}
}
EXPORT_SYMBOL(xfrm_state_flush);

struct xfrm_state *xfrm_state_lookup(struct net *net, u32 mark, const union xfrm_address_t *daddr, u32 spi,
				     u8 proto, unsigned short family)
{
	struct netns_xfrm *nx = net_xfrm(net);
	SpinLockBhGuard guard(nx->xfrm_state_lock);
	return __xfrm_state_lookup(nx, mark, daddr, spi, proto, family);
}
EXPORT_SYMBOL(xfrm_state_lookup);

struct xfrm_state *xfrm_state_lookup_byaddr(struct net *net, u32 mark, const union xfrm_address_t *daddr,
					    const union xfrm_address_t *saddr, u8 proto, unsigned short family)
{
	struct netns_xfrm *nx = net_xfrm(net);
	SpinLockBhGuard guard(nx->xfrm_state_lock);
	return __xfrm_state_lookup_byaddr(nx, mark, daddr, saddr, proto, family);
}
EXPORT_SYMBOL(xfrm_state_lookup_byaddr);

struct xfrm_state *xfrm_state_lookup_byspi(struct net *net, u32 spi, unsigned short family)
{
	struct netns_xfrm *nx = net_xfrm(net);
	SpinLockBhGuard guard(nx->xfrm_state_lock);
	struct xfrm_state_walk *w;
	list_for_each_entry(w, &nx->state_all, all) {
		// Cursors are always dead; so is an association on its way out.
		if (w->state == XFRM_STATE_DEAD)
			continue;
		struct xfrm_state *x = container_of(w, struct xfrm_state, km);
		if (x->props.family != family || x->id.spi != spi)
			continue;
		xfrm_state_hold(x);
		return x;
	}
	return nullptr;
}
EXPORT_SYMBOL(xfrm_state_lookup_byspi);

struct xfrm_state *xfrm_find_acq(struct net *net, const struct xfrm_mark *mark, u8 mode, u32 reqid, u8 proto,
				 const union xfrm_address_t *daddr, const union xfrm_address_t *saddr, int create,
				 unsigned short family)
{
	SpinLockBhGuard guard(net_xfrm(net)->xfrm_state_lock);
	return __find_acq_core(net, mark, family, mode, reqid, proto, daddr, saddr, create);
}
EXPORT_SYMBOL(xfrm_find_acq);

struct xfrm_state *xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq)
{
	struct netns_xfrm *nx = net_xfrm(net);
	SpinLockBhGuard guard(nx->xfrm_state_lock);
	return __xfrm_find_acq_byseq(nx, mark, seq);
}
EXPORT_SYMBOL(xfrm_find_acq_byseq);

void xfrm_state_walk_init(struct xfrm_state_walk *walk, u8 proto, struct xfrm_address_filter *filter)
{
	INIT_LIST_HEAD(&walk->all);
	walk->proto = proto;
	walk->state = XFRM_STATE_DEAD;
	walk->seq = 0;
	walk->filter = filter;
}
EXPORT_SYMBOL(xfrm_state_walk_init);

int xfrm_state_walk(struct net *net, struct xfrm_state_walk *walk, int (*func)(struct xfrm_state *, int, void *),
		    void *data)
{
	if (list_empty(&walk->all) && walk->seq != 0)
		return 0; // finished
	struct netns_xfrm *nx = net_xfrm(net);
	SpinLockBhGuard guard(nx->xfrm_state_lock);
	struct list_head *pos = list_empty(&walk->all) ? nx->state_all.next : walk->all.next;
	for (; pos != &nx->state_all; pos = pos->next) {
		struct xfrm_state_walk *w = list_entry(pos, struct xfrm_state_walk, all);
		if (w->state == XFRM_STATE_DEAD)
			continue;
		struct xfrm_state *x = container_of(w, struct xfrm_state, km);
		if (!xfrm_id_proto_match(x->id.proto, walk->proto) || !filter_match(x, walk->filter))
			continue;
		if (const int err = func(x, static_cast<int>(walk->seq), data)) {
			// The next call offers this association again.
			list_move_tail(&walk->all, &x->km.all);
			return err;
		}
		walk->seq++;
	}
	if (walk->seq == 0)
		return -ENOENT;
	list_del_init(&walk->all);
	return 0;
}
EXPORT_SYMBOL(xfrm_state_walk);

void xfrm_state_walk_done(struct xfrm_state_walk *walk, struct net *net)
{
	kfree(walk->filter);
	walk->filter = nullptr;
	if (list_empty(&walk->all))
		return;
	SpinLockBhGuard guard(net_xfrm(net)->xfrm_state_lock);
	list_del(&walk->all);
}
EXPORT_SYMBOL(xfrm_state_walk_done);

void xfrm_sad_getinfo(struct net *net, struct xfrmk_sadinfo *si)
{
	struct netns_xfrm *nx = net_xfrm(net);
	SpinLockBhGuard guard(nx->xfrm_state_lock);
	si->sadcnt = nx->state_num;
	si->sadhcnt = nx->state_hmask;
	si->sadhmcnt = xfrm_state_hashmax;
}
EXPORT_SYMBOL(xfrm_sad_getinfo);

int xfrm_state_init(struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);
	INIT_LIST_HEAD(&nx->state_all);
	const unsigned int sz = (initial_hmask + 1) * sizeof(struct hlist_head);
	nx->state_bydst = xfrm_hash_alloc(sz);
	if (!nx->state_bydst)
		return -ENOMEM;
	nx->state_bysrc = xfrm_hash_alloc(sz);
	if (!nx->state_bysrc) {
		xfrm_hash_free(nx->state_bydst, sz);
		return -ENOMEM;
	}
	nx->state_byspi = xfrm_hash_alloc(sz);
	if (!nx->state_byspi) {
		xfrm_hash_free(nx->state_bysrc, sz);
		xfrm_hash_free(nx->state_bydst, sz);
		return -ENOMEM;
	}
	nx->state_hmask = initial_hmask;
	nx->state_num = 0;
	INIT_WORK(&nx->state_hash_work, xfrm_hash_resize);
	INIT_HLIST_HEAD(&nx->state_gc_list);
	INIT_WORK(&nx->state_gc_work, xfrm_state_gc_task);
	return 0;
}

void xfrm_state_fini(struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);
	flush_work(&nx->state_hash_work);
	xfrm_state_flush(net, IPSEC_PROTO_ANY, false);
	flush_work(&nx->state_gc_work);
	WARN_ON(!list_empty(&nx->state_all));
	const unsigned int sz = (nx->state_hmask + 1) * sizeof(struct hlist_head);
	WARN_ON(!hlist_empty(nx->state_byspi));
	xfrm_hash_free(nx->state_byspi, sz);
	WARN_ON(!hlist_empty(nx->state_bysrc));
	xfrm_hash_free(nx->state_bysrc, sz);
	WARN_ON(!hlist_empty(nx->state_bydst));
	xfrm_hash_free(nx->state_bydst, sz);
}

int xfrm_state_register_afinfo(struct xfrm_state_afinfo *afinfo)
{
	return xfrm_afinfo_slot_register(&xfrm_state_afinfo_lock, state_afinfo, afinfo);
}
EXPORT_SYMBOL(xfrm_state_register_afinfo);

int xfrm_state_unregister_afinfo(struct xfrm_state_afinfo *afinfo)
{
	return xfrm_afinfo_slot_unregister(&xfrm_state_afinfo_lock, state_afinfo, afinfo);
}
EXPORT_SYMBOL(xfrm_state_unregister_afinfo);

struct xfrm_state_afinfo *xfrm_state_get_afinfo(unsigned int family)
{
	if (family >= xfrm_policy_afinfo_max)
		return nullptr;
	rcu_read_lock();
	struct xfrm_state_afinfo *afinfo = rcu_dereference(state_afinfo[family]);
	if (!afinfo)
		rcu_read_unlock();
	return afinfo;
}
EXPORT_SYMBOL(xfrm_state_get_afinfo);

void xfrm_state_put_afinfo(struct xfrm_state_afinfo *) { rcu_read_unlock(); }
EXPORT_SYMBOL(xfrm_state_put_afinfo);

struct xfrm_state *xfrm_state_find(const union xfrm_address_t *daddr, const union xfrm_address_t *saddr,
				   const struct flowi *fl, struct xfrm_tmpl *tmpl, struct xfrm_policy *pol, int *err,
				   unsigned short family)
{
	static constexpr union xfrm_address_t saddr_wildcard = {};
	struct net *net = pol->xp_net;
	struct netns_xfrm *nx = net_xfrm(net);
	const unsigned short encap_family = tmpl->encap_family;
	const u32 mark = pol->mark.v & pol->mark.m;
	struct xfrm_state *to_put = nullptr;
	struct xfrm_state *x;
	{
		SpinLockBhGuard guard(nx->xfrm_state_lock);
		Resolution r;
		const unsigned int h = dst_hash(nx, daddr, saddr, tmpl->reqid, encap_family);
		struct xfrm_state *cand;
		hlist_for_each_entry(cand, nx->state_bydst + h, bydst) {
			if (tmpl_candidate(cand, tmpl, mark) && xfrm_state_addr_check(cand, daddr, saddr, encap_family))
				xfrm_state_look_at(pol, cand, fl, r);
		}
		if (!r.best && !r.acquire_in_progress) {
			const unsigned int hw = dst_hash(nx, daddr, &saddr_wildcard, tmpl->reqid, encap_family);
			hlist_for_each_entry(cand, nx->state_bydst + hw, bydst) {
				if (tmpl_candidate(cand, tmpl, mark) && addr_equal(&cand->id.daddr, daddr, encap_family))
					xfrm_state_look_at(pol, cand, fl, r);
			}
		}
		// A larval association and an acquire, when nothing stands yet.
		auto make_larval = [&]() -> struct xfrm_state * {
			if (tmpl->id.spi) {
				to_put = __xfrm_state_lookup(nx, mark, daddr, tmpl->id.spi, tmpl->id.proto, encap_family);
				if (to_put) {
					r.error = -EEXIST;
					return nullptr;
				}
			}
			// Without a listening key manager, a flood of packets must not
			// leave one larval association each.
			struct km_event c = {};
			c.net = net;
			if (!km_is_alive(&c)) {
				r.error = -ESRCH;
				return nullptr;
			}
			struct xfrm_state *larval = xfrm_state_alloc(net);
			if (!larval) {
				r.error = -ENOMEM;
				return nullptr;
			}
			xfrm_init_tempstate(larval, fl, tmpl, daddr, saddr, family);
			larval->mark = pol->mark;
			r.error = security_xfrm_state_alloc_acquire(larval, pol->security, fl->u.__fl_common.flowic_secid);
			if (!r.error && km_query(larval, tmpl, pol))
				r.error = -ESRCH;
			if (r.error) {
				larval->km.state = XFRM_STATE_DEAD;
				to_put = larval;
				return nullptr;
			}
			larval->km.state = XFRM_STATE_ACQ;
			list_add(&larval->km.all, &nx->state_all);
			hlist_add_head(&larval->bydst, nx->state_bydst + h);
			hlist_add_head(&larval->bysrc, nx->state_bysrc + src_hash(nx, daddr, saddr, encap_family));
			if (larval->id.spi)
				hlist_add_head(&larval->byspi, nx->state_byspi + spi_hash(nx, &larval->id.daddr, larval->id.spi,
											larval->id.proto, encap_family));
			larval->lft.hard_add_expires_seconds = nx->sysctl_acq_expires;
			start_lifetime_timer(larval, nx->sysctl_acq_expires);
			nx->state_num++;
			xfrm_hash_grow_check(nx, larval->bydst.next != nullptr);
			return larval;
		};
		x = r.best;
		if (!x && !r.error && !r.acquire_in_progress)
			x = make_larval();
		if (x)
			xfrm_state_hold(x);
		else
			*err = r.acquire_in_progress ? -EAGAIN : r.error;
	}
	if (to_put)
		xfrm_state_release(to_put);
	return x;
}
EXPORT_SYMBOL(xfrm_state_find);

struct xfrm_state *xfrm_stateonly_find(struct net *net, u32 mark, const union xfrm_address_t *daddr,
				       const union xfrm_address_t *saddr, unsigned short family, u8 mode, u8 proto,
				       u32 reqid)
{
	struct netns_xfrm *nx = net_xfrm(net);
	SpinLockBhGuard guard(nx->xfrm_state_lock);
	struct xfrm_state *x;
	hlist_for_each_entry(x, nx->state_bydst + dst_hash(nx, daddr, saddr, reqid, family), bydst) {
		if (x->props.family == family && x->props.reqid == reqid && mark_match(mark, x) &&
		    !(x->props.flags & XFRM_STATE_WILDRECV) && xfrm_state_addr_check(x, daddr, saddr, family) &&
		    mode == x->props.mode && proto == x->id.proto && x->km.state == XFRM_STATE_VALID) {
			xfrm_state_hold(x);
			return x;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(xfrm_stateonly_find);

u32 xfrm_get_acqseq(void)
{
	u32 res;
	do
		res = static_cast<u32>(atomic_inc_return(&acqseq));
	while (!res);
	return res;
}
EXPORT_SYMBOL(xfrm_get_acqseq);

int verify_spi_info(u8 proto, u32 min, u32 max)
{
	switch (proto) {
	case 51:
	case 50:
		break;
	case 108:
		// The compression index is 16 bits wide.
		if (max >= 0x10000)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	return min > max ? -EINVAL : 0;
}
EXPORT_SYMBOL(verify_spi_info);

int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high)
{
	struct net *net = x->xs_net;
	struct netns_xfrm *nx = net_xfrm(net);
	const u32 mark = x->mark.v & x->mark.m;
	SpinLockBhGuard guard(x->lock);
	if (x->km.state == XFRM_STATE_DEAD)
		return -ENOENT;
	if (x->id.spi)
		return 0;
	// Whether an association already has the SPI (network order).
	auto taken = [&](u32 spi) {
		struct xfrm_state *x0 = xfrm_state_lookup(net, mark, &x->id.daddr, spi, x->id.proto, x->props.family);
		if (x0)
			xfrm_state_release(x0);
		return x0 != nullptr;
	};
	if (low == high) {
		if (taken(htonl(low)))
			return -ENOENT;
		x->id.spi = htonl(low);
	} else {
		// Random tries with repetition; a range of all 2^32 values makes none.
		const u32 tries = xfrm_rules::spi_tries(low, high);
		for (u32 h = 0; h < tries; h++) {
			const u32 spi = xfrm_rules::spi_candidate(low, high, prandom_u32());
			if (!taken(htonl(spi))) {
				x->id.spi = htonl(spi);
				break;
			}
		}
	}
	if (!x->id.spi)
		return -ENOENT;
	SpinLockBhGuard tables(nx->xfrm_state_lock);
	hlist_add_head(&x->byspi, nx->state_byspi + spi_hash(nx, &x->id.daddr, x->id.spi, x->id.proto, x->props.family));
	return 0;
}
EXPORT_SYMBOL(xfrm_alloc_spi);

int xfrm_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n, unsigned short family, struct net *net)
{
	int err = 0;
	const bool known = with_state_afinfo(family, [&](struct xfrm_state_afinfo *afinfo) {
		SpinLockBhGuard guard(net_xfrm(net)->xfrm_state_lock);
		if (afinfo->tmpl_sort)
			err = afinfo->tmpl_sort(dst, src, n);
	});
	return known ? err : -EAFNOSUPPORT;
}
EXPORT_SYMBOL(xfrm_tmpl_sort);

int xfrm_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n, unsigned short family)
{
	int err = 0;
	const bool known = with_state_afinfo(family, [&](struct xfrm_state_afinfo *afinfo) {
		SpinLockBhGuard guard(net_xfrm(src[0]->xs_net)->xfrm_state_lock);
		if (afinfo->state_sort)
			err = afinfo->state_sort(dst, src, n);
	});
	return known ? err : -EAFNOSUPPORT;
}
EXPORT_SYMBOL(xfrm_state_sort);

int xfrm_register_mode(struct xfrm_mode *mode, int family)
{
	if (mode->encap >= XFRM_MODE_MAX)
		return -EINVAL;
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(static_cast<unsigned int>(family));
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = 0;
	{
		WriteLockBhGuard guard(xfrm_mode_lock);
		if (afinfo->mode_map[mode->encap])
			err = -EEXIST;
		else if (!try_module_get(afinfo->owner))
			err = -ENOENT;
		else {
			mode->afinfo = afinfo;
			afinfo->mode_map[mode->encap] = mode;
		}
	}
	xfrm_state_put_afinfo(afinfo);
	return err;
}
EXPORT_SYMBOL(xfrm_register_mode);

int xfrm_unregister_mode(struct xfrm_mode *mode, int family)
{
	if (mode->encap >= XFRM_MODE_MAX)
		return -EINVAL;
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(static_cast<unsigned int>(family));
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = -ENOENT;
	{
		WriteLockBhGuard guard(xfrm_mode_lock);
		if (afinfo->mode_map[mode->encap] == mode) {
			afinfo->mode_map[mode->encap] = nullptr;
			module_put(afinfo->owner);
			err = 0;
		}
	}
	xfrm_state_put_afinfo(afinfo);
	return err;
}
EXPORT_SYMBOL(xfrm_unregister_mode);

struct xfrm_mode *xfrm_get_mode(unsigned int encap, int family)
{
	if (encap >= XFRM_MODE_MAX)
		return nullptr;
	for (bool tried = false;; tried = true) {
		struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(static_cast<unsigned int>(family));
		if (!afinfo)
			return nullptr;
		struct xfrm_mode *mode = afinfo->mode_map[encap];
		if (mode && !try_module_get(mode->owner))
			mode = nullptr;
		xfrm_state_put_afinfo(afinfo);
		if (mode || tried)
			return mode;
		request_module("xfrm-mode-%d-%d", family, encap);
	}
}
EXPORT_SYMBOL(xfrm_get_mode);

void xfrm_put_mode(struct xfrm_mode *mode) { module_put(mode->owner); }
EXPORT_SYMBOL(xfrm_put_mode);

int __xfrm_init_state(struct xfrm_state *x, bool init_replay)
{
	const unsigned short family = x->props.family;
	int err = -EAFNOSUPPORT;
	const bool known = with_state_afinfo(family, [&](struct xfrm_state_afinfo *afinfo) {
		err = afinfo->init_flags ? afinfo->init_flags(x) : 0;
	});
	if (!known)
		return -EAFNOSUPPORT;
	if (err)
		return err;
	// The inner mode: of the selector's family, or, for a selector of
	// any family, a tunnel of the outer family plus the other family's.
	if (x->sel.family != AF_UNSPEC) {
		struct xfrm_mode *inner = xfrm_get_mode(x->props.mode, x->sel.family);
		if (!inner)
			return -EPROTONOSUPPORT;
		if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL) && family != x->sel.family) {
			xfrm_put_mode(inner);
			return -EPROTONOSUPPORT;
		}
		x->inner_mode = inner;
	} else {
		struct xfrm_mode *inner = xfrm_get_mode(x->props.mode, family);
		if (!inner)
			return -EPROTONOSUPPORT;
		if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL)) {
			xfrm_put_mode(inner);
			return -EPROTONOSUPPORT;
		}
		x->inner_mode = inner;
		const int other = family == AF_INET ? AF_INET6 : AF_INET;
		if (struct xfrm_mode *iaf = xfrm_get_mode(x->props.mode, other)) {
			if (iaf->flags & XFRM_MODE_FLAG_TUNNEL)
				x->inner_mode_iaf = iaf;
			else
				xfrm_put_mode(iaf);
		}
	}
	x->type = xfrm_get_type(x->id.proto, family);
	if (!x->type)
		return -EPROTONOSUPPORT;
	if (x->type->init_state)
		if (const int terr = x->type->init_state(x))
			return terr;
	x->outer_mode = xfrm_get_mode(x->props.mode, family);
	if (!x->outer_mode)
		return -EPROTONOSUPPORT;
	if (init_replay)
		if (const int rerr = xfrm_init_replay(x))
			return rerr;
	x->km.state = XFRM_STATE_VALID;
	return 0;
}
EXPORT_SYMBOL(__xfrm_init_state);

int xfrm_init_state(struct xfrm_state *x) { return __xfrm_init_state(x, true); }
EXPORT_SYMBOL(xfrm_init_state);

struct xfrm_state *xfrm_migrate_state_find(struct xfrm_migrate *m, struct net *net)
{
	struct netns_xfrm *nx = net_xfrm(net);
	SpinLockBhGuard guard(nx->xfrm_state_lock);
	auto same = [&](const struct xfrm_state *x) {
		return x->props.mode == m->mode && x->id.proto == m->proto &&
		       addr_equal(&x->id.daddr, &m->old_daddr, m->old_family) &&
		       addr_equal(&x->props.saddr, &m->old_saddr, m->old_family);
	};
	struct xfrm_state *x;
	if (m->reqid) {
		hlist_for_each_entry(x, nx->state_bydst + dst_hash(nx, &m->old_daddr, &m->old_saddr, m->reqid,
								     m->old_family), bydst) {
			if (m->reqid == x->props.reqid && same(x)) {
				xfrm_state_hold(x);
				return x;
			}
		}
	} else {
		hlist_for_each_entry(x, nx->state_bysrc + src_hash(nx, &m->old_daddr, &m->old_saddr, m->old_family),
				     bysrc) {
			if (same(x)) {
				xfrm_state_hold(x);
				return x;
			}
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(xfrm_migrate_state_find);

struct xfrm_state *xfrm_state_migrate(struct xfrm_state *x, struct xfrm_migrate *m)
{
	struct xfrm_state *xc = xfrm_state_clone(x);
	if (!xc)
		return nullptr;
	xc->id.daddr = m->new_daddr;
	xc->props.saddr = m->new_saddr;
	// The same destination: beside the old one; another: added with the
	// duplicate check.
	if (addr_equal(&x->id.daddr, &m->new_daddr, m->new_family)) {
		xfrm_state_insert(xc);
	} else if (xfrm_state_add(xc) < 0) {
		xc->km.state = XFRM_STATE_DEAD;
		xfrm_state_release(xc);
		return nullptr;
	}
	// The caller's reference besides the tables'.
	xfrm_state_hold(xc);
	return xc;
}
EXPORT_SYMBOL(xfrm_state_migrate);

int xfrm_register_type(const struct xfrm_type *type, unsigned short family)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = -EEXIST;
	{
		WriteLockBhGuard guard(xfrm_type_lock);
		if (!afinfo->type_map[type->proto]) {
			afinfo->type_map[type->proto] = type;
			err = 0;
		}
	}
	xfrm_state_put_afinfo(afinfo);
	return err;
}
EXPORT_SYMBOL(xfrm_register_type);

int xfrm_unregister_type(const struct xfrm_type *type, unsigned short family)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = -ENOENT;
	{
		WriteLockBhGuard guard(xfrm_type_lock);
		if (afinfo->type_map[type->proto] == type) {
			afinfo->type_map[type->proto] = nullptr;
			err = 0;
		}
	}
	xfrm_state_put_afinfo(afinfo);
	return err;
}
EXPORT_SYMBOL(xfrm_unregister_type);

const struct xfrm_type *xfrm_get_type(u8 proto, unsigned short family)
{
	for (bool tried = false;; tried = true) {
		struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
		if (!afinfo)
			return nullptr;
		const struct xfrm_type *type;
		{
			ReadLockBhGuard guard(xfrm_type_lock);
			type = afinfo->type_map[proto];
			if (type && !try_module_get(type->owner))
				type = nullptr;
		}
		xfrm_state_put_afinfo(afinfo);
		if (type || tried)
			return type;
		request_module("xfrm-type-%d-%d", family, proto);
	}
}
EXPORT_SYMBOL(xfrm_get_type);

void xfrm_put_type(const struct xfrm_type *type) { module_put(type->owner); }
EXPORT_SYMBOL(xfrm_put_type);

int xfrm_register_km(struct xfrm_mgr *km)
{
	SpinLockBhGuard guard(xfrm_km_lock);
	list_add_tail_rcu(&km->list, &xfrm_km_list);
	return 0;
}
EXPORT_SYMBOL(xfrm_register_km);

int xfrm_unregister_km(struct xfrm_mgr *km)
{
	{
		SpinLockBhGuard guard(xfrm_km_lock);
		list_del_rcu(&km->list);
	}
	synchronize_rcu();
	return 0;
}
EXPORT_SYMBOL(xfrm_unregister_km);

void km_state_notify(struct xfrm_state *x, const struct km_event *c)
{
	RcuReadGuard guard;
	struct xfrm_mgr *km;
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		if (km->notify)
			km->notify(x, c);
	}
}
EXPORT_SYMBOL(km_state_notify);

void km_state_expired(struct xfrm_state *x, int hard, u32 portid)
{
	struct km_event c = {};
	c.data.hard = static_cast<u32>(hard);
	c.portid = portid;
	c.event = XFRM_MSG_EXPIRE;
	km_state_notify(x, &c);
}
EXPORT_SYMBOL(km_state_expired);

void km_policy_notify(struct xfrm_policy *xp, int dir, const struct km_event *c)
{
	RcuReadGuard guard;
	struct xfrm_mgr *km;
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		if (km->notify_policy)
			km->notify_policy(xp, dir, c);
	}
}
EXPORT_SYMBOL(km_policy_notify);

void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 portid)
{
	struct km_event c = {};
	c.data.hard = static_cast<u32>(hard);
	c.portid = portid;
	c.event = XFRM_MSG_POLEXPIRE;
	km_policy_notify(pol, dir, &c);
}
EXPORT_SYMBOL(km_policy_expired);

int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol)
{
	int err = -EINVAL;
	RcuReadGuard guard;
	struct xfrm_mgr *km;
	// Every manager hears the acquire, even after one has taken it.
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		if (!km->acquire(x, t, pol))
			err = 0;
	}
	return err;
}
EXPORT_SYMBOL(km_query);

int km_new_mapping(struct xfrm_state *x, union xfrm_address_t *ipaddr, u16 sport)
{
	int err = -EINVAL;
	RcuReadGuard guard;
	struct xfrm_mgr *km;
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		if (!km->new_mapping)
			continue;
		err = km->new_mapping(x, ipaddr, sport);
		if (!err)
			break;
	}
	return err;
}
EXPORT_SYMBOL(km_new_mapping);

int km_report(struct net *net, u8 proto, struct xfrm_selector *sel, union xfrm_address_t *addr)
{
	int err = -EINVAL;
	RcuReadGuard guard;
	struct xfrm_mgr *km;
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		if (km->report && !km->report(net, proto, sel, addr))
			err = 0;
	}
	return err;
}
EXPORT_SYMBOL(km_report);

int xfrm_user_policy(struct sock *sk, int optname, u8 __user *optval, int optlen)
{
	if (optlen <= 0 || optlen > static_cast<int>(PAGE_SIZE))
		return -EMSGSIZE;
	u8 *data = static_cast<u8 *>(kmalloc(static_cast<size_t>(optlen), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	int err = -EFAULT;
	if (!copy_from_user(data, optval, static_cast<unsigned long>(optlen))) {
		err = -EINVAL;
		struct xfrm_policy *pol = nullptr;
		{
			RcuReadGuard guard;
			struct xfrm_mgr *km;
			list_for_each_entry_rcu(km, &xfrm_km_list, list) {
				pol = km->compile_policy(sk, optname, data, optlen, &err);
				if (err >= 0)
					break;
			}
		}
		// The result is the direction of the compiled policy.
		if (err >= 0) {
			xfrm_sk_policy_insert(sk, err, pol);
			xfrm_pol_put(pol);
			err = 0;
		}
	}
	kfree(data);
	return err;
}
EXPORT_SYMBOL(xfrm_user_policy);

int km_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, const struct xfrm_migrate *m, int num_migrate,
	       const struct xfrm_kmaddress *k)
{
	int err = -EINVAL;
	RcuReadGuard guard;
	struct xfrm_mgr *km;
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		if (km->migrate && !km->migrate(sel, dir, type, m, num_migrate, k))
			err = 0;
	}
	return err;
}
EXPORT_SYMBOL(km_migrate);

bool km_is_alive(const struct km_event *c)
{
	RcuReadGuard guard;
	struct xfrm_mgr *km;
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		if (km->is_alive && km->is_alive(c))
			return true;
	}
	return false;
}
EXPORT_SYMBOL(km_is_alive);

} // extern "C"
