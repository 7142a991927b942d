// The association database in a namespace of the test's own: adding,
// replacing and refreshing associations and finding them by SPI and by
// addresses, larval associations replaced by the negotiated one, table
// growth, resumed walks, lifetimes that run out through the timer, and
// the replay windows as the packet paths use them.
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/socket.h>
#include <varno/byteorder.h>
#include <varno/err.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_ipv6.h>
#include <varno/ktest_netns.h>
#include <varno/ktest_skb.h>
#include <varno/net_namespace.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/workqueue.h>
#include <varno/xfrm.h>
#include "xfrm_lookup_ktest.h"
#include "xfrm_policy_internal.h"
#include "xfrm_state_internal.h"
#include <varno/ipv6_proto.h>
#include <varno/ktest_tpair.h>
#include <varno/dst.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/sock.h>

namespace {

constexpr u8 proto_esp = 50;
constexpr u8 proto_routing = 43; // a protocol without SPI

u32 ip4(u8 a, u8 b, u8 c, u8 d) { return htonl(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

union xfrm_address_t addr4(u32 a)
{
	union xfrm_address_t x{};
	x.a4 = a;
	return x;
}

// A valid IPv4 association 10.77.0.1 -> 10.78.0.<last>.
struct xfrm_state *make_state(struct net *net, u8 last, u32 spi, u8 proto = proto_esp, u32 reqid = 1)
{
	struct xfrm_state *x = xfrm_state_alloc(net);
	if (!x)
		return nullptr;
	x->id.daddr = addr4(ip4(10, 78, 0, last));
	x->id.spi = htonl(spi);
	x->id.proto = proto;
	x->props.saddr = addr4(ip4(10, 77, 0, 1));
	x->props.family = AF_INET;
	x->props.reqid = reqid;
	x->props.mode = XFRM_MODE_TUNNEL;
	x->km.state = XFRM_STATE_VALID;
	return x;
}

// What a key manager was told about the test's own namespace.
struct Heard {
	struct net *net;
	atomic_t soft, hard, acquires, replay_events;
};
Heard heard;

int heard_notify(struct xfrm_state *x, const struct km_event *c)
{
	if (x->xs_net != heard.net)
		return 0;
	if (c->event == XFRM_MSG_EXPIRE)
		atomic_inc(c->data.hard ? &heard.hard : &heard.soft);
	else if (c->event == XFRM_MSG_NEWAE)
		atomic_inc(&heard.replay_events);
	return 0;
}

int heard_acquire(struct xfrm_state *x, struct xfrm_tmpl *, struct xfrm_policy *)
{
	if (x->xs_net != heard.net)
		return -EINVAL;
	atomic_inc(&heard.acquires);
	return 0;
}

struct xfrm_policy *no_compile(struct sock *, int, u8 *, int, int *dir)
{
	*dir = -EINVAL;
	return nullptr;
}

bool heard_alive(const struct km_event *c) { return c->net == heard.net; }

// A key manager for the test's namespace, registered while it lives.
struct TestKm {
	struct xfrm_mgr km = {};
	explicit TestKm(struct net *net)
	{
		heard.net = net;
		atomic_set(&heard.soft, 0);
		atomic_set(&heard.hard, 0);
		atomic_set(&heard.acquires, 0);
		atomic_set(&heard.replay_events, 0);
		km.id = "xfrm_state_ktest";
		km.notify = heard_notify;
		km.acquire = heard_acquire;
		km.compile_policy = no_compile;
		km.is_alive = heard_alive;
		xfrm_register_km(&km);
	}
	~TestKm()
	{
		xfrm_unregister_km(&km);
		heard.net = nullptr;
	}
};

void wait_until(const atomic_t &v, int at_least)
{
	while (atomic_read(&v) < at_least)
		schedule_timeout_uninterruptible(HZ / 10);
}

int count_walked(struct xfrm_state *, int, void *data)
{
	++*static_cast<int *>(data);
	return 0;
}

struct StopAt {
	int calls;
	int stop_at;
	struct xfrm_state *seen[8];
};
int stop_once(struct xfrm_state *x, int, void *data)
{
	auto *s = static_cast<StopAt *>(data);
	if (s->calls < 8)
		s->seen[s->calls] = x;
	if (s->calls++ == s->stop_at)
		return -EINTR;
	return 0;
}

} // namespace

KTEST(xfrm_state, add_update_delete_and_lookups)
{
	TestNet t;
	KT_ASSERT(t.ok());
	struct xfrmk_sadinfo si;
	xfrm_sad_getinfo(t.net, &si);
	KT_EXPECT_EQ(si.sadhcnt, 7u);
	KT_EXPECT_EQ(si.sadcnt, 0u);

	struct xfrm_state *x = make_state(t.net, 1, 0x1000);
	KT_ASSERT(x);
	x->mark = {5, 0xff};
	KT_ASSERT_EQ(xfrm_state_add(x), 0);
	const union xfrm_address_t d1 = addr4(ip4(10, 78, 0, 1)), s1 = addr4(ip4(10, 77, 0, 1));
	struct {
		const char *name;
		u32 mark;
		u32 spi;
		u8 proto;
		bool found;
	} const cases[] = {
		{"its SPI, protocol and mark", 5, 0x1000, proto_esp, true},
		{"another mark", 6, 0x1000, proto_esp, false},
		{"another SPI", 5, 0x1001, proto_esp, false},
		{"another protocol", 5, 0x1000, 51, false},
	};
	for (const auto &c : cases) {
		struct xfrm_state *found = xfrm_state_lookup(t.net, c.mark, &d1, htonl(c.spi), c.proto, AF_INET);
		KT_EXPECT_EQ(found == x, c.found);
		if (found)
			xfrm_state_release(found);
	}
	struct xfrm_state *byspi = xfrm_state_lookup_byspi(t.net, htonl(0x1000), AF_INET);
	KT_EXPECT(byspi == x);
	if (byspi)
		xfrm_state_release(byspi);

	// The same destination, SPI, protocol and mark again: refused.
	struct xfrm_state *dup = make_state(t.net, 1, 0x1000);
	KT_ASSERT(dup);
	dup->mark = {5, 0xff};
	KT_EXPECT_EQ(xfrm_state_add(dup), -EEXIST);

	// An update refreshes the lifetimes of the association in place.
	dup->lft.hard_add_expires_seconds = 1000;
	KT_EXPECT_EQ(xfrm_state_update(dup), 0);
	KT_EXPECT_EQ(x->lft.hard_add_expires_seconds, 1000u);
	KT_EXPECT_EQ(dup->km.state, XFRM_STATE_DEAD);
	xfrm_state_release(dup);
	struct xfrm_state *absent = make_state(t.net, 9, 0x1009);
	KT_ASSERT(absent);
	KT_EXPECT_EQ(xfrm_state_update(absent), -ESRCH);
	absent->km.state = XFRM_STATE_DEAD;
	xfrm_state_release(absent);

	// A protocol without SPI is found by its addresses.
	struct xfrm_state *r = make_state(t.net, 1, 0, proto_routing);
	KT_ASSERT(r);
	KT_ASSERT_EQ(xfrm_state_add(r), 0);
	struct xfrm_state *byaddr = xfrm_state_lookup_byaddr(t.net, 0, &d1, &s1, proto_routing, AF_INET);
	KT_EXPECT(byaddr == r);
	if (byaddr)
		xfrm_state_release(byaddr);
	xfrm_sad_getinfo(t.net, &si);
	KT_EXPECT_EQ(si.sadcnt, 2u);

	xfrm_state_hold(x);
	KT_EXPECT_EQ(xfrm_state_delete(x), 0);
	KT_EXPECT_EQ(xfrm_state_delete(x), -ESRCH);
	struct xfrm_state *gone = xfrm_state_lookup(t.net, 5, &d1, htonl(0x1000), proto_esp, AF_INET);
	KT_EXPECT(gone == nullptr);
	xfrm_state_release(x);
	// Flush takes what is left; a second finds nothing.
	KT_EXPECT_EQ(xfrm_state_flush(t.net, 0, true), 0);
	KT_EXPECT_EQ(xfrm_state_flush(t.net, 0, true), -ESRCH);
	xfrm_sad_getinfo(t.net, &si);
	KT_EXPECT_EQ(si.sadcnt, 0u);
}

KTEST(xfrm_state, larval_associations_give_way_to_negotiated_ones)
{
	TestNet t;
	KT_ASSERT(t.ok());
	const union xfrm_address_t d = addr4(ip4(10, 78, 0, 2)), s = addr4(ip4(10, 77, 0, 1));
	const struct xfrm_mark nomark = {0, 0};
	struct xfrm_state *larval = xfrm_find_acq(t.net, &nomark, XFRM_MODE_TUNNEL, 1, proto_esp, &d, &s, 1, AF_INET);
	KT_ASSERT(larval);
	KT_EXPECT_EQ(larval->km.state, XFRM_STATE_ACQ);
	KT_EXPECT_EQ(larval->sel.prefixlen_d, 32);
	// Asking again finds the same one.
	struct xfrm_state *again = xfrm_find_acq(t.net, &nomark, XFRM_MODE_TUNNEL, 1, proto_esp, &d, &s, 0, AF_INET);
	KT_EXPECT(again == larval);
	if (again)
		xfrm_state_release(again);

	// The negotiated association with the same parameters replaces it.
	struct xfrm_state *x = make_state(t.net, 2, 0x2000);
	KT_ASSERT(x);
	KT_ASSERT_EQ(xfrm_state_add(x), 0);
	KT_EXPECT_EQ(larval->km.state, XFRM_STATE_DEAD);
	xfrm_state_release(larval);

	// By acquire number: the larval one named by km.seq goes, unless it
	// has another destination; then the one found by parameters goes.
	const union xfrm_address_t d3 = addr4(ip4(10, 78, 0, 3)), d4 = addr4(ip4(10, 78, 0, 4));
	struct xfrm_state *other = xfrm_find_acq(t.net, &nomark, XFRM_MODE_TUNNEL, 7, proto_esp, &d4, &s, 1, AF_INET);
	struct xfrm_state *mine = xfrm_find_acq(t.net, &nomark, XFRM_MODE_TUNNEL, 1, proto_esp, &d3, &s, 1, AF_INET);
	KT_ASSERT(other && mine);
	other->km.seq = 77;
	struct xfrm_state *y = make_state(t.net, 3, 0x3000);
	KT_ASSERT(y);
	y->km.seq = 77;
	KT_ASSERT_EQ(xfrm_state_add(y), 0);
	KT_EXPECT_EQ(other->km.state, XFRM_STATE_ACQ);
	KT_EXPECT_EQ(mine->km.state, XFRM_STATE_DEAD);
	struct xfrm_state *byseq = xfrm_find_acq_byseq(t.net, 0, 77);
	KT_EXPECT(byseq == other);
	if (byseq)
		xfrm_state_release(byseq);

	xfrm_state_release(other);
	xfrm_state_release(mine);

	// An update of a larval association puts the new one in its place
	// (found by its addresses, for a protocol without SPI).
	const union xfrm_address_t d4r = addr4(ip4(10, 78, 0, 4));
	struct xfrm_state *waiting =
		xfrm_find_acq(t.net, &nomark, XFRM_MODE_TUNNEL, 1, proto_routing, &d4r, &s, 1, AF_INET);
	KT_ASSERT(waiting);
	struct xfrm_state *z = make_state(t.net, 4, 0, proto_routing);
	KT_ASSERT(z);
	KT_ASSERT_EQ(xfrm_state_update(z), 0);
	KT_EXPECT_EQ(waiting->km.state, XFRM_STATE_DEAD);
	KT_EXPECT_EQ(z->km.state, XFRM_STATE_VALID);
	xfrm_state_release(waiting);
	KT_EXPECT_EQ(xfrm_state_flush(t.net, 0, true), 0);
}

KTEST(xfrm_state, tables_grow_and_walks_resume)
{
	TestNet t;
	KT_ASSERT(t.ok());
	constexpr int n = 40;
	struct netns_xfrm *nx = net_xfrm(t.net);
	for (int i = 0; i < n; i++) {
		struct xfrm_state *x = make_state(t.net, static_cast<u8>(i + 1), 0x4000 + i);
		KT_ASSERT(x);
		KT_ASSERT_EQ(xfrm_state_add(x), 0);
		// Growth runs from the system work queue.
		flush_work(&nx->state_hash_work);
	}
	// More associations than buckets, colliding: the tables doubled at
	// least once, and everything is found where it now hashes.
	struct xfrmk_sadinfo si;
	xfrm_sad_getinfo(t.net, &si);
	KT_EXPECT(si.sadhcnt >= 15u);
	KT_EXPECT_EQ(si.sadcnt, u32(n));
	for (int i = 0; i < n; i++) {
		const union xfrm_address_t d = addr4(ip4(10, 78, 0, static_cast<u8>(i + 1)));
		struct xfrm_state *x = xfrm_state_lookup(t.net, 0, &d, htonl(0x4000 + i), proto_esp, AF_INET);
		KT_EXPECT(x != nullptr);
		if (x)
			xfrm_state_release(x);
	}

	// A walk stopped by its callback offers the same association first
	// when resumed; a filter by destination prefix narrows it.
	struct xfrm_state_walk walk;
	xfrm_state_walk_init(&walk, IPSEC_PROTO_ANY, nullptr);
	StopAt stop = {0, 2, {}};
	KT_EXPECT_EQ(xfrm_state_walk(t.net, &walk, stop_once, &stop), -EINTR);
	struct xfrm_state *third = stop.seen[2];
	StopAt rest = {0, -1, {}};
	KT_EXPECT_EQ(xfrm_state_walk(t.net, &walk, stop_once, &rest), 0);
	KT_EXPECT(rest.seen[0] == third);
	KT_EXPECT_EQ(rest.calls, n - 2);
	KT_EXPECT_EQ(xfrm_state_walk(t.net, &walk, stop_once, &rest), 0); // finished
	xfrm_state_walk_done(&walk, t.net);

	auto *filter = static_cast<struct xfrm_address_filter *>(kzalloc(sizeof(struct xfrm_address_filter), GFP_KERNEL));
	KT_ASSERT(filter);
	filter->family = AF_INET;
	filter->daddr = addr4(ip4(10, 78, 0, 8));
	filter->dplen = 29; // .8 to .15
	xfrm_state_walk_init(&walk, IPSEC_PROTO_ANY, filter);
	int walked = 0;
	KT_EXPECT_EQ(xfrm_state_walk(t.net, &walk, count_walked, &walked), 0);
	KT_EXPECT_EQ(walked, 8);
	xfrm_state_walk_done(&walk, t.net);

	KT_EXPECT_EQ(xfrm_state_flush(t.net, IPSEC_PROTO_ANY, true), 0);
	xfrm_state_walk_init(&walk, IPSEC_PROTO_ANY, nullptr);
	walked = 0;
	KT_EXPECT_EQ(xfrm_state_walk(t.net, &walk, count_walked, &walked), -ENOENT);
	xfrm_state_walk_done(&walk, t.net);
}

KTEST(xfrm_state, lifetimes_run_out_through_the_timer)
{
	TestNet t;
	KT_ASSERT(t.ok());
	TestKm km(t.net);
	// A soft limit of 1 second is told once; a hard one of 1 second
	// deletes the association (each on its own, so that a late timer
	// cannot make one pass the other).
	struct xfrm_state *soft = make_state(t.net, 5, 0x5000);
	struct xfrm_state *hard = make_state(t.net, 6, 0x6000);
	KT_ASSERT(soft && hard);
	soft->lft.soft_add_expires_seconds = 1;
	hard->lft.hard_add_expires_seconds = 1;
	xfrm_state_hold(soft);
	xfrm_state_hold(hard);
	KT_ASSERT_EQ(xfrm_state_add(soft), 0);
	KT_ASSERT_EQ(xfrm_state_add(hard), 0);
	wait_until(heard.soft, 1);
	KT_EXPECT(soft->km.dying);
	KT_EXPECT_EQ(soft->km.state, XFRM_STATE_VALID);
	wait_until(heard.hard, 1);
	KT_EXPECT_EQ(hard->km.state, XFRM_STATE_DEAD);
	xfrm_state_release(soft);
	xfrm_state_release(hard);

	// A larval association lives for the namespace's acquire time, then
	// expires with a hard notice.
	net_xfrm(t.net)->sysctl_acq_expires = 1;
	const union xfrm_address_t d = addr4(ip4(10, 78, 0, 6)), s = addr4(ip4(10, 77, 0, 1));
	const struct xfrm_mark nomark = {0, 0};
	struct xfrm_state *larval = xfrm_find_acq(t.net, &nomark, XFRM_MODE_TUNNEL, 1, proto_esp, &d, &s, 1, AF_INET);
	KT_ASSERT(larval);
	wait_until(heard.hard, 2);
	KT_EXPECT_EQ(larval->km.state, XFRM_STATE_DEAD);
	xfrm_state_release(larval);

	// The packet limits: a soft limit notes the association dying, a
	// hard one expires it at once.
	struct xfrm_state *y = make_state(t.net, 7, 0x7000);
	KT_ASSERT(y);
	y->lft.soft_packet_limit = 2;
	y->lft.hard_packet_limit = 3;
	xfrm_state_hold(y);
	KT_ASSERT_EQ(xfrm_state_add(y), 0);
	struct {
		u64 packets;
		int result;
		u8 dying;
	} const steps[] = {{1, 0, 0}, {2, 0, 1}, {3, -EINVAL, 1}};
	for (const auto &step : steps) {
		SpinLockBhGuard guard(y->lock);
		y->curlft.packets = step.packets;
		KT_EXPECT_EQ(xfrm_state_check_expire(y), step.result);
		KT_EXPECT_EQ(y->km.dying, step.dying);
	}
	KT_EXPECT(y->curlft.use_time != 0);
	wait_until(heard.hard, 3);
	KT_EXPECT_EQ(y->km.state, XFRM_STATE_DEAD);
	KT_EXPECT_EQ(atomic_read(&heard.soft), 2);
	xfrm_state_release(y);
	KT_EXPECT_EQ(xfrm_state_flush(t.net, 0, true), 0); // the soft one
}

KTEST(xfrm_state, a_wall_clock_jump_keeps_an_armed_soft_expiry)
{
	TestNet t;
	KT_ASSERT(t.ok());
	TestKm km(t.net);
	// Driven by hand at chosen wall-clock seconds: the association is in
	// no table, so no timer of its own runs.
	struct xfrm_state *x = make_state(t.net, 9, 0x9000);
	KT_ASSERT(x);
	constexpr long created = 1000000;
	x->curlft.add_time = created;
	x->lft.soft_add_expires_seconds = 50;
	x->lft.hard_add_expires_seconds = 100;
	struct {
		const char *name;
		long now;
		bool ends;
		long next;
		long add_time;
		bool armed;
		u8 dying;
		int soft_told;
	} const steps[] = {
		{"looked at 11 seconds in: the soft expiry is armed", created + 11, false, 39, created, true, 0, 0},
		{"the clock jumps past the hard expiry: both move", created + 1011, false, 10, created + 1011 - 40, true, 0,
		 0},
		{"the moved soft expiry comes", created + 1021, false, 50, created + 1011 - 40, false, 1, 1},
		{"the moved hard expiry comes", created + 1071, true, LONG_MAX, created + 1011 - 40, false, 1, 1},
	};
	for (const auto &step : steps) {
		SpinLockBhGuard guard(x->lock);
		long next = LONG_MAX;
		KT_EXPECT_EQ(xfrm_state_internal::lifetime_check_locked(x, step.now, next), step.ends);
		if (!step.ends)
			KT_EXPECT_EQ(next, step.next);
		KT_EXPECT_EQ(static_cast<long>(x->curlft.add_time), step.add_time);
		KT_EXPECT_EQ((x->xflags & XFRM_SOFT_EXPIRE) != 0, step.armed);
		KT_EXPECT_EQ(x->km.dying, step.dying);
		KT_EXPECT_EQ(atomic_read(&heard.soft), step.soft_told);
	}
	KT_EXPECT_EQ(x->saved_tmo, 10);
	KT_EXPECT_EQ(atomic_read(&heard.hard), 0); // the timer tells, not the check
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_release(x);
}

// The replay windows through an association's operations.
namespace {

const struct xfrm_type numbered_type = {
	.description = "numbered",
	.proto = proto_esp,
	.flags = XFRM_TYPE_REPLAY_PROT,
	.init_state = nullptr,
	.destructor = nullptr,
	.input = nullptr,
	.output = nullptr,
	.reject = nullptr,
	.hdr_offset = nullptr,
	.get_mtu = nullptr,
};

struct ReplayState {
	struct xfrm_state *x;
	ReplayState(struct net *net, u32 window, bool esn) : x(make_state(net, 8, 0x8000))
	{
		if (!x)
			return;
		x->type = &numbered_type;
		if (window) {
			const size_t len = sizeof(struct xfrm_replay_state_esn) + 4 * sizeof(u32);
			x->replay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(len, GFP_KERNEL));
			x->preplay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(len, GFP_KERNEL));
			if (x->replay_esn) {
				x->replay_esn->bmp_len = 4;
				x->replay_esn->replay_window = window;
			}
			if (esn)
				x->props.flags |= XFRM_STATE_ESN;
		} else {
			x->props.replay_window = 32;
		}
	}
	~ReplayState()
	{
		if (!x)
			return;
		x->type = nullptr;
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_release(x);
	}
};

} // namespace

KTEST(xfrm_state, replay_windows_accept_and_refuse)
{
	TestNet t;
	KT_ASSERT(t.ok());
	struct sk_buff *skb = ktest_ipv4_skb(proto_esp, 0);
	KT_ASSERT(skb);

	// Legacy window 32, highest seen 100.
	{
		ReplayState r(t.net, 0, false);
		KT_ASSERT(r.x);
		KT_ASSERT_EQ(xfrm_init_replay(r.x), 0);
		struct xfrm_state *x = r.x;
		SpinLockBhGuard guard(x->lock);
		x->repl->advance(x, htonl(100));
		struct {
			u32 seq;
			int result;
		} const cases[] = {{68, -EINVAL}, {100, -EINVAL}, {0, -EINVAL}, {69, 0}, {101, 0}};
		for (const auto &c : cases)
			KT_EXPECT_EQ(x->repl->check(x, skb, htonl(c.seq)), c.result);
		KT_EXPECT_EQ(x->stats.replay_window, 1u);
		KT_EXPECT_EQ(x->stats.replay, 1u);
		// Outbound numbers run out at the top and stay there.
		x->replay.oseq = 0xfffffffe;
		KT_EXPECT_EQ(x->repl->overflow(x, skb), 0);
		KT_EXPECT_EQ(XFRM_SKB_CB(skb)->seq.output.low, 0xffffffffu);
		KT_EXPECT_EQ(x->repl->overflow(x, skb), -EOVERFLOW);
		KT_EXPECT_EQ(x->repl->overflow(x, skb), -EOVERFLOW);
		KT_EXPECT_EQ(x->replay.oseq, 0xffffffffu);
	}
	// Extended numbers: window 64 near the top of block 0; 5 belongs to
	// block 1, and a recheck with a stale high word fails.
	{
		ReplayState r(t.net, 64, true);
		KT_ASSERT(r.x && r.x->replay_esn);
		KT_ASSERT_EQ(xfrm_init_replay(r.x), 0);
		struct xfrm_state *x = r.x;
		SpinLockBhGuard guard(x->lock);
		x->replay_esn->seq = 0xfffffff0;
		KT_EXPECT_EQ(x->repl->check(x, skb, htonl(5)), 0);
		XFRM_SKB_CB(skb)->seq.input.hi = htonl(0);
		KT_EXPECT_EQ(x->repl->recheck(x, skb, htonl(5)), -EINVAL);
		KT_EXPECT_EQ(x->stats.replay_window, 1u);
		XFRM_SKB_CB(skb)->seq.input.hi = htonl(1);
		KT_EXPECT_EQ(x->repl->recheck(x, skb, htonl(5)), 0);
		x->repl->advance(x, htonl(5));
		KT_EXPECT_EQ(x->replay_esn->seq, 5u);
		KT_EXPECT_EQ(x->replay_esn->seq_hi, 1u);
		KT_EXPECT_EQ(x->repl->check(x, skb, htonl(5)), -EINVAL);
		KT_EXPECT_EQ(x->stats.replay, 1u);
		x->replay_esn->oseq = x->replay_esn->oseq_hi = 0xffffffff;
		KT_EXPECT_EQ(x->repl->overflow(x, skb), -EOVERFLOW);
	}
	// The bitmap form without extended numbers, and the windows refused.
	{
		ReplayState r(t.net, 128, false);
		KT_ASSERT(r.x && r.x->replay_esn);
		KT_ASSERT_EQ(xfrm_init_replay(r.x), 0);
		struct xfrm_state *x = r.x;
		SpinLockBhGuard guard(x->lock);
		x->repl->advance(x, htonl(10));
		x->repl->advance(x, htonl(200));
		KT_EXPECT_EQ(x->repl->check(x, skb, htonl(10)), -EINVAL); // too old now
		KT_EXPECT_EQ(x->repl->check(x, skb, htonl(73)), 0);
		KT_EXPECT_EQ(x->repl->check(x, skb, htonl(200)), -EINVAL);
		KT_EXPECT_EQ(x->stats.replay_window, 1u);
		KT_EXPECT_EQ(x->stats.replay, 1u);
	}
	{
		ReplayState too_wide(t.net, 129, false);
		KT_ASSERT(too_wide.x && too_wide.x->replay_esn);
		KT_EXPECT_EQ(xfrm_init_replay(too_wide.x), -EINVAL);
		ReplayState esn_without_window(t.net, 64, true);
		KT_ASSERT(esn_without_window.x && esn_without_window.x->replay_esn);
		esn_without_window.x->replay_esn->replay_window = 0;
		KT_EXPECT_EQ(xfrm_init_replay(esn_without_window.x), -EINVAL);
	}
	kfree_skb(skb);
}

// Resolving a policy's templates to associations.
namespace {

struct TestPolicy {
	struct xfrm_policy *pol;
	explicit TestPolicy(struct net *net) : pol(xfrm_policy_alloc(net, GFP_KERNEL)) {}
	~TestPolicy()
	{
		if (!pol)
			return;
		pol->walk.dead = 1; // never linked
		xfrm_pol_put(pol);
	}
};

struct flowi udp_flow(u32 daddr, u32 saddr, u16 dport)
{
	struct flowi fl{};
	fl.u.ip4.daddr = daddr;
	fl.u.ip4.saddr = saddr;
	fl.u.ip4.flowi4_proto = IPPROTO_UDP;
	fl.u.ip4.fl4_dport = htons(dport);
	fl.u.ip4.fl4_sport = htons(4000);
	return fl;
}

struct xfrm_tmpl esp_tunnel(u32 daddr, u32 reqid)
{
	struct xfrm_tmpl t{};
	t.id.daddr.a4 = daddr;
	t.id.proto = proto_esp;
	t.encap_family = AF_INET;
	t.reqid = reqid;
	t.mode = XFRM_MODE_TUNNEL;
	return t;
}

} // namespace

KTEST(xfrm_state, templates_resolve_to_the_best_association_or_an_acquire)
{
	TestNet t;
	KT_ASSERT(t.ok());
	TestKm km(t.net);
	TestPolicy p(t.net);
	KT_ASSERT(p.pol);
	const u32 dst = ip4(10, 78, 0, 9), src = ip4(10, 77, 0, 1);
	const union xfrm_address_t daddr = addr4(dst), saddr = addr4(src);
	struct flowi fl = udp_flow(dst, src, 53);
	struct xfrm_tmpl tmpl = esp_tunnel(dst, 3);

	// Nothing stands: a larval association made for the flow, and the key
	// manager asked once.
	int err = 0;
	struct xfrm_state *larval = xfrm_state_find(&daddr, &saddr, &fl, &tmpl, p.pol, &err, AF_INET);
	KT_ASSERT(larval);
	KT_EXPECT_EQ(larval->km.state, XFRM_STATE_ACQ);
	KT_EXPECT_EQ(atomic_read(&heard.acquires), 1);
	KT_EXPECT_EQ(larval->id.daddr.a4, dst);
	KT_EXPECT_EQ(larval->props.saddr.a4, src);
	KT_EXPECT_EQ(larval->props.reqid, 3u);
	KT_EXPECT_EQ(larval->sel.prefixlen_d, 32);
	KT_EXPECT_EQ(larval->sel.dport, htons(53));
	KT_EXPECT_EQ(larval->sel.proto, IPPROTO_UDP);
	// While it stands, the flow waits.
	KT_EXPECT(xfrm_state_find(&daddr, &saddr, &fl, &tmpl, p.pol, &err, AF_INET) == nullptr);
	KT_EXPECT_EQ(err, -EAGAIN);
	KT_EXPECT_EQ(atomic_read(&heard.acquires), 1);

	// The negotiated association replaces it and is found.
	struct xfrm_state *a = make_state(t.net, 9, 0x9001, proto_esp, 3);
	KT_ASSERT(a);
	KT_ASSERT_EQ(xfrm_state_add(a), 0);
	KT_EXPECT_EQ(larval->km.state, XFRM_STATE_DEAD);
	xfrm_state_release(larval);
	struct xfrm_state *found = xfrm_state_find(&daddr, &saddr, &fl, &tmpl, p.pol, &err, AF_INET);
	KT_EXPECT(found == a);
	if (found)
		xfrm_state_release(found);

	// Of two, the later one wins unless it is dying; one whose selector
	// does not take the flow is passed over.
	struct xfrm_state *b = make_state(t.net, 9, 0x9002, proto_esp, 3);
	struct xfrm_state *narrow = make_state(t.net, 9, 0x9003, proto_esp, 3);
	KT_ASSERT(b && narrow);
	b->curlft.add_time = a->curlft.add_time + 10;
	narrow->curlft.add_time = a->curlft.add_time + 20;
	narrow->sel.family = AF_INET;
	narrow->sel.daddr.a4 = ip4(10, 99, 0, 1);
	narrow->sel.prefixlen_d = 32;
	KT_ASSERT_EQ(xfrm_state_add(b), 0);
	KT_ASSERT_EQ(xfrm_state_add(narrow), 0);
	struct {
		const char *name;
		u8 a_dying, b_dying;
		struct xfrm_state *winner;
	} const cases[] = {
		{"neither dying: the later", 0, 0, b},
		{"the later dying", 0, 1, a},
		{"both dying: the later", 1, 1, b},
	};
	for (const auto &c : cases) {
		a->km.dying = c.a_dying;
		b->km.dying = c.b_dying;
		found = xfrm_state_find(&daddr, &saddr, &fl, &tmpl, p.pol, &err, AF_INET);
		KT_EXPECT(found == c.winner);
		if (found)
			xfrm_state_release(found);
	}
	// An association with the template's fixed SPI elsewhere: -EEXIST.
	struct xfrm_tmpl other_flow = esp_tunnel(dst, 4);
	other_flow.id.spi = htonl(0x9001);
	KT_EXPECT(xfrm_state_find(&daddr, &saddr, &fl, &other_flow, p.pol, &err, AF_INET) == nullptr);
	KT_EXPECT_EQ(err, -EEXIST);
	KT_EXPECT_EQ(xfrm_state_flush(t.net, IPSEC_PROTO_ANY, true), 0);

	// Without a listening key manager nothing larval is made.
	TestNet quiet;
	KT_ASSERT(quiet.ok());
	TestPolicy q(quiet.net);
	KT_ASSERT(q.pol);
	KT_EXPECT(xfrm_state_find(&daddr, &saddr, &fl, &tmpl, q.pol, &err, AF_INET) == nullptr);
	KT_EXPECT_EQ(err, -ESRCH);
	struct xfrmk_sadinfo si;
	xfrm_sad_getinfo(quiet.net, &si);
	KT_EXPECT_EQ(si.sadcnt, 0u);
}

KTEST(xfrm_state, spi_ranges_sequence_numbers_and_ordering)
{
	struct {
		u8 proto;
		u32 min, max;
		int result;
	} const ranges[] = {
		{50, 0x100, 0xffffffff, 0}, {51, 1, 1, 0},          {108, 1, 0xffff, 0},
		{108, 1, 0x10000, -EINVAL}, {50, 10, 9, -EINVAL},   {17, 1, 2, -EINVAL},
	};
	for (const auto &r : ranges)
		KT_EXPECT_EQ(verify_spi_info(r.proto, r.min, r.max), r.result);
	const u32 first = xfrm_get_acqseq();
	KT_EXPECT(first != 0);
	KT_EXPECT(xfrm_get_acqseq() != first);

	TestNet t;
	KT_ASSERT(t.ok());
	struct xfrm_state *used = make_state(t.net, 10, 0xa000);
	KT_ASSERT(used);
	KT_ASSERT_EQ(xfrm_state_add(used), 0);
	struct xfrm_state *x = make_state(t.net, 10, 0);
	KT_ASSERT(x);
	KT_ASSERT_EQ(xfrm_state_add(x), 0);
	KT_EXPECT_EQ(xfrm_alloc_spi(x, 0xa000, 0xa000), -ENOENT);
	KT_EXPECT_EQ(x->id.spi, 0u);
	KT_EXPECT_EQ(xfrm_alloc_spi(x, 0xa001, 0xa001), 0);
	KT_EXPECT_EQ(x->id.spi, htonl(0xa001));
	KT_EXPECT_EQ(xfrm_alloc_spi(x, 5, 6), 0); // already has one
	const union xfrm_address_t d = addr4(ip4(10, 78, 0, 10));
	struct xfrm_state *found = xfrm_state_lookup(t.net, 0, &d, htonl(0xa001), proto_esp, AF_INET);
	KT_EXPECT(found == x);
	if (found)
		xfrm_state_release(found);
	KT_EXPECT_EQ(xfrm_state_flush(t.net, IPSEC_PROTO_ANY, true), 0);
	struct xfrm_state *dead = make_state(t.net, 11, 0);
	KT_ASSERT(dead);
	dead->km.state = XFRM_STATE_DEAD;
	KT_EXPECT_EQ(xfrm_alloc_spi(dead, 5, 6), -ENOENT);
	xfrm_state_release(dead);

	// IPv6 orders templates transport first, then route optimisation,
	// then tunnel; IPv4 leaves them as they are.
	struct xfrm_tmpl tunnel{}, transport{}, optimisation{};
	tunnel.mode = XFRM_MODE_TUNNEL;
	transport.mode = XFRM_MODE_TRANSPORT;
	optimisation.mode = XFRM_MODE_ROUTEOPTIMIZATION;
	struct xfrm_tmpl *src[3] = {&tunnel, &transport, &optimisation};
	struct xfrm_tmpl *dst[3] = {};
	KT_ASSERT_EQ(xfrm_tmpl_sort(dst, src, 3, AF_INET6, t.net), 0);
	KT_EXPECT(dst[0] == &transport && dst[1] == &optimisation && dst[2] == &tunnel);
	KT_EXPECT(src[0] == nullptr);
	struct xfrm_tmpl *src4[3] = {&tunnel, &transport, &optimisation};
	struct xfrm_tmpl *dst4[3] = {};
	KT_EXPECT_EQ(xfrm_tmpl_sort(dst4, src4, 3, AF_INET, t.net), 0);
	KT_EXPECT(dst4[0] == nullptr);
	KT_EXPECT_EQ(xfrm_tmpl_sort(dst4, src4, 3, 40, t.net), -EAFNOSUPPORT);
}

// Binding associations to their type and modes, and moving them to new
// addresses. The test's own type and mode use numbers nothing else
// registers: protocol 253 and mode 4 of IPv4.
namespace {

constexpr u8 proto_test = 253;
constexpr u8 mode_test = 4;

// Packets the test type was asked to answer after policy refused them,
// and the association asked last (set and read by the test's own task,
// from which the inbound check calls the type).
atomic_t rejected = ATOMIC_INIT(0);
constinit struct xfrm_state *last_rejected = nullptr;
int count_reject(struct xfrm_state *x, struct sk_buff *, const struct flowi *)
{
	last_rejected = x;
	atomic_inc(&rejected);
	return 0;
}

const struct xfrm_type test_type = {
	.description = "test",
	.proto = proto_test,
	.flags = 0,
	.init_state = nullptr,
	.destructor = nullptr,
	.input = nullptr,
	.output = nullptr,
	.reject = count_reject,
	.hdr_offset = nullptr,
	.get_mtu = nullptr,
};

struct xfrm_mode test_mode = {
	.input2 = nullptr,
	.input = nullptr,
	.output2 = nullptr,
	.output = nullptr,
	.afinfo = nullptr,
	.owner = nullptr,
	.encap = mode_test,
	.flags = XFRM_MODE_FLAG_TUNNEL,
};

struct TestTypeAndMode {
	int type_err, mode_err;
	TestTypeAndMode()
		: type_err(xfrm_register_type(&test_type, AF_INET)), mode_err(xfrm_register_mode(&test_mode, AF_INET))
	{
	}
	~TestTypeAndMode()
	{
		if (!mode_err)
			xfrm_unregister_mode(&test_mode, AF_INET);
		if (!type_err)
			xfrm_unregister_type(&test_type, AF_INET);
	}
};

// The test type and mode registered, over a lookup namespace.
struct RegisteredLookupNet : TestTypeAndMode, LookupNet {
	// The first error of the registrations and the namespace, or 0.
	int error() const { return type_err ? type_err : mode_err ? mode_err : err; }
};

} // namespace

KTEST(xfrm_state, associations_bind_to_type_and_modes_and_migrate)
{
	TestTypeAndMode registered;
	KT_ASSERT_EQ(registered.type_err, 0);
	KT_ASSERT_EQ(registered.mode_err, 0);
	KT_EXPECT_EQ(xfrm_register_mode(&test_mode, AF_INET), -EEXIST);
	struct xfrm_mode beyond = test_mode;
	beyond.encap = 5;
	KT_EXPECT_EQ(xfrm_register_mode(&beyond, AF_INET), -EINVAL);
	KT_EXPECT_EQ(xfrm_register_mode(&test_mode, 40), -EAFNOSUPPORT);

	TestNet t;
	KT_ASSERT(t.ok());
	struct {
		const char *name;
		u8 proto;
		u16 sel_family;
		int result;
	} const cases[] = {
		{"its own family's selector", proto_test, AF_INET, 0},
		{"a selector of any family", proto_test, AF_UNSPEC, 0},
		{"a protocol with no type", 252, AF_INET, -EPROTONOSUPPORT},
		{"a family without the mode", proto_test, AF_INET6, -EPROTONOSUPPORT},
	};
	for (const auto &c : cases) {
		struct xfrm_state *x = make_state(t.net, 12, 0, c.proto);
		KT_ASSERT(x);
		x->km.state = XFRM_STATE_VOID;
		x->props.mode = mode_test;
		x->sel.family = c.sel_family;
		KT_EXPECT_EQ(xfrm_init_state(x), c.result);
		if (!c.result) {
			KT_EXPECT_EQ(x->km.state, XFRM_STATE_VALID);
			KT_EXPECT(x->inner_mode == &test_mode && x->outer_mode == &test_mode);
			KT_EXPECT(x->type == &test_type);
			KT_EXPECT(x->repl != nullptr);
		}
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_release(x);
	}

	// Migration: found by its old addresses (with or without request
	// id), copied to new ones; the old association stays.
	struct xfrm_state *old = make_state(t.net, 13, 0, proto_test, 5);
	KT_ASSERT(old);
	old->km.state = XFRM_STATE_VOID;
	old->props.mode = mode_test;
	old->sel.family = AF_INET;
	old->props.replay_window = 16;
	KT_ASSERT_EQ(xfrm_init_state(old), 0);
	KT_ASSERT_EQ(xfrm_state_add(old), 0);
	struct xfrm_migrate m = {};
	m.old_daddr = addr4(ip4(10, 78, 0, 13));
	m.old_saddr = addr4(ip4(10, 77, 0, 1));
	m.new_daddr = addr4(ip4(10, 79, 0, 13));
	m.new_saddr = addr4(ip4(10, 77, 0, 2));
	m.proto = proto_test;
	m.mode = mode_test;
	m.old_family = m.new_family = AF_INET;
	const u32 reqids[] = {5, 0};
	for (const u32 reqid : reqids) {
		m.reqid = reqid;
		struct xfrm_state *found = xfrm_migrate_state_find(&m, t.net);
		KT_EXPECT(found == old);
		if (found)
			xfrm_state_release(found);
	}
	m.reqid = 6;
	KT_EXPECT(xfrm_migrate_state_find(&m, t.net) == nullptr);
	struct xfrm_state *moved = xfrm_state_migrate(old, &m);
	KT_ASSERT(moved);
	KT_EXPECT(moved != old);
	KT_EXPECT_EQ(moved->id.daddr.a4, ip4(10, 79, 0, 13));
	KT_EXPECT_EQ(moved->props.saddr.a4, ip4(10, 77, 0, 2));
	KT_EXPECT_EQ(moved->props.replay_window, 16);
	KT_EXPECT_EQ(moved->km.state, XFRM_STATE_VALID);
	const union xfrm_address_t nd = m.new_daddr, ns = m.new_saddr;
	struct xfrm_state *byaddr = xfrm_state_lookup_byaddr(t.net, 0, &nd, &ns, proto_test, AF_INET);
	KT_EXPECT(byaddr == moved);
	if (byaddr)
		xfrm_state_release(byaddr);
	// A second move to the same place collides with the first.
	KT_EXPECT(xfrm_state_migrate(old, &m) == nullptr);
	xfrm_state_release(moved);
	KT_EXPECT_EQ(xfrm_state_flush(t.net, 0, true), 0);
}

// Outbound lookups in a namespace of the test's own: a flow from
// 10.77.3.1 to 10.77.3.2, an association of the test's type and mode
// between them.
namespace {


// What a lookup that should fail gave: its error, or 0 for a route
// (released, so that a failing case leaks nothing).
long lookup_error(struct dst_entry *dst)
{
	if (IS_ERR(dst))
		return PTR_ERR(dst);
	dst_release(dst);
	return 0;
}

struct flowi loopback_flow(u16 dport)
{
	struct flowi fl{};
	fl.u.ip4.daddr = ip4(10, 77, 3, 2);
	fl.u.ip4.saddr = ip4(10, 77, 3, 1);
	fl.u.ip4.flowi4_proto = IPPROTO_UDP;
	fl.u.ip4.fl4_dport = htons(dport);
	fl.u.ip4.fl4_sport = htons(4000);
	return fl;
}


// An outbound policy for all IPv4 traffic: allow with one template of the
// test's protocol and mode to 127.0.0.2, or block.
struct xfrm_policy *out_policy(struct net *net, u8 action, u32 priority = 10)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);
	if (!pol)
		return nullptr;
	pol->family = AF_INET;
	pol->selector.family = AF_INET;
	pol->selector.proto = IPPROTO_UDP;
	pol->action = action;
	pol->priority = priority;
	if (action == XFRM_POLICY_ALLOW) {
		struct xfrm_tmpl &t = pol->xfrm_vec[0];
		t.id.daddr.a4 = ip4(10, 77, 3, 2);
		t.id.proto = proto_test;
		t.saddr.a4 = ip4(10, 77, 3, 1);
		t.encap_family = AF_INET;
		t.reqid = 7;
		t.mode = mode_test;
		pol->xfrm_nr = 1;
	}
	return pol;
}

struct xfrm_state *loopback_state(struct net *net)
{
	struct xfrm_state *x = xfrm_state_alloc(net);
	if (!x)
		return nullptr;
	x->id.daddr.a4 = ip4(10, 77, 3, 2);
	x->id.proto = proto_test;
	x->props.saddr.a4 = ip4(10, 77, 3, 1);
	x->props.family = AF_INET;
	x->props.reqid = 7;
	x->props.mode = mode_test;
	x->sel.family = AF_INET;
	if (xfrm_init_state(x)) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_release(x);
		return nullptr;
	}
	return x;
}

} // namespace

KTEST(xfrm_lookup, no_policy_leaves_the_route_and_a_resolved_one_gives_a_bundle)
{
	RegisteredLookupNet t;
	KT_ASSERT_EQ(t.error(), 0);
	struct flowi fl = loopback_flow(7001);

	// No policy: the route stands; an ICMP error needs one.
	struct dst_entry *route = plain_route(t.net, fl);
	KT_ASSERT(route);
	struct dst_entry *same = xfrm_lookup(t.net, route, &fl, nullptr, 0);
	KT_EXPECT(same == route);
	lookup_error(same);
	route = plain_route(t.net, fl);
	KT_ASSERT(route);
	KT_EXPECT_EQ(lookup_error(xfrm_lookup(t.net, route, &fl, nullptr, XFRM_LOOKUP_ICMP)), -ENOENT);

	// A policy whose association stands: a bundle of one level on the
	// route to the tunnel's end.
	struct xfrm_policy *pol = out_policy(t.net, XFRM_POLICY_ALLOW);
	KT_ASSERT(pol);
	KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1), 0);
	struct xfrm_state *x = loopback_state(t.net);
	KT_ASSERT(x);
	KT_ASSERT_EQ(xfrm_state_add(x), 0);
	route = plain_route(t.net, fl);
	KT_ASSERT(route);
	struct dst_entry *bundle = xfrm_lookup(t.net, route, &fl, nullptr, 0);
	KT_ASSERT(!IS_ERR(bundle));
	KT_EXPECT(bundle != route);
	KT_EXPECT(bundle->xfrm == x);
	KT_EXPECT(bundle->path != nullptr && bundle->path->xfrm == nullptr);
	KT_EXPECT(bundle->dev != nullptr);
	KT_EXPECT(pol->curlft.use_time != 0);
	KT_EXPECT(dst_mtu(bundle) > 0);
	// The flow cache hands out the same bundle while it holds.
	route = plain_route(t.net, fl);
	KT_ASSERT(route);
	struct dst_entry *again = xfrm_lookup(t.net, route, &fl, nullptr, 0);
	KT_EXPECT(again == bundle);
	if (!IS_ERR(again))
		dst_release(again);
	// A deleted association makes the bundle stale.
	KT_EXPECT(dst_check(bundle, 0) == bundle);
	KT_EXPECT_EQ(xfrm_state_delete(x), 0);
	KT_EXPECT(dst_check(bundle, 0) == nullptr);
	dst_release(bundle);

	// A blocking policy ahead of it: -EPERM.
	struct xfrm_policy *block = out_policy(t.net, XFRM_POLICY_BLOCK, 1);
	KT_ASSERT(block);
	block->selector.dport = htons(7001); // not a duplicate of the first
	block->selector.dport_mask = 0xffff;
	KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, block, 1), 0);
	route = plain_route(t.net, fl);
	KT_ASSERT(route);
	KT_EXPECT_EQ(lookup_error(xfrm_lookup(t.net, route, &fl, nullptr, 0)), -EPERM);
	// The caller may keep its route on errors.
	route = plain_route(t.net, fl);
	KT_ASSERT(route);
	KT_EXPECT_EQ(lookup_error(xfrm_lookup(t.net, route, &fl, nullptr, XFRM_LOOKUP_KEEP_DST_REF)), -EPERM);
	dst_release(route);
	xfrm_pol_put(block);
	xfrm_pol_put(pol);
	KT_EXPECT_EQ(xfrm_policy_flush(t.net, XFRM_POLICY_TYPE_MAIN, true), 0);
	xfrm_state_flush(t.net, 0, true);
}

KTEST(xfrm_lookup, negotiation_drops_or_holds_and_a_socket_policy_comes_first)
{
	RegisteredLookupNet t;
	KT_ASSERT_EQ(t.error(), 0);
	TestKm km(t.net);
	struct xfrm_policy *pol = out_policy(t.net, XFRM_POLICY_ALLOW);
	KT_ASSERT(pol);
	KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1), 0);

	// No association yet: the key manager is asked, and with larval drop
	// (the default) the flow fails at once; the IP layer's lookup gets a
	// blackhole route instead.
	struct flowi fl = loopback_flow(7002);
	struct dst_entry *route = plain_route(t.net, fl);
	KT_ASSERT(route);
	KT_EXPECT_EQ(lookup_error(xfrm_lookup(t.net, route, &fl, nullptr, 0)), -EREMOTE);
	KT_EXPECT_EQ(atomic_read(&heard.acquires), 1);
	route = plain_route(t.net, fl);
	KT_ASSERT(route);
	struct dst_entry *hole = xfrm_lookup_route(t.net, route, &fl, nullptr, 0);
	KT_ASSERT(!IS_ERR(hole));
	KT_EXPECT(hole != route && hole->xfrm == nullptr);
	dst_release(hole);

	// Without larval drop: -EAGAIN, or a bundle that holds the packets
	// when the caller lets them wait.
	net_xfrm(t.net)->sysctl_larval_drop = 0;
	struct flowi fl2 = loopback_flow(7003);
	route = plain_route(t.net, fl2);
	KT_ASSERT(route);
	KT_EXPECT_EQ(lookup_error(xfrm_lookup(t.net, route, &fl2, nullptr, 0)), -EAGAIN);
	struct flowi fl3 = loopback_flow(7004);
	route = plain_route(t.net, fl3);
	KT_ASSERT(route);
	struct dst_entry *queue = xfrm_lookup(t.net, route, &fl3, nullptr, XFRM_LOOKUP_QUEUE);
	KT_ASSERT(!IS_ERR(queue));
	KT_EXPECT(queue->flags & DST_XFRM_QUEUE);
	// It holds up to 101 packets on the policy; the next is refused. The
	// first retry is put off to the longest delay, so that it cannot
	// purge the queue while the test counts it.
	{
		SpinLockBhGuard guard(pol->polq.hold_queue.lock);
		pol->polq.timeout = 60 * HZ;
	}
	int refused = 0, held = 0;
	for (int i = 0; i < 102; i++) {
		struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_UDP, 8);
		KT_ASSERT(skb);
		ip_hdr(skb)->saddr = ip4(10, 77, 3, 1);
		ip_hdr(skb)->daddr = ip4(10, 77, 3, 2);
		dst_hold(queue);
		skb_dst_set(skb, queue);
		const int err = dst_output(skb);
		if (err == -EAGAIN)
			refused++;
		else if (err == 0)
			held++;
	}
	KT_EXPECT_EQ(held, 101);
	KT_EXPECT_EQ(refused, 1);
	KT_EXPECT_EQ(pol->polq.hold_queue.qlen, 101u);
	// A retry where the flow cache holds no queueing bundle (as on
	// another processor; here the cache is flushed) finds the
	// associations still missing and keeps the packets for the next one.
	// The timer's reference passes to the retry called by hand.
	KT_ASSERT(del_timer(&pol->polq.hold_timer));
	{
		SpinLockBhGuard guard(pol->polq.hold_queue.lock);
		pol->polq.timeout = 25;
	}
	flow_cache_flush(t.net);
	xfrm_policy_internal::xfrm_policy_queue_process(reinterpret_cast<unsigned long>(pol));
	KT_EXPECT_EQ(pol->polq.hold_queue.qlen, 101u);
	KT_EXPECT(timer_pending(&pol->polq.hold_timer));
	dst_release(queue);
	net_xfrm(t.net)->sysctl_larval_drop = 1;

	// A socket's own policy comes before the namespace's: here it lets
	// the flow pass untransformed.
	struct socket *sock = nullptr;
	KT_ASSERT_EQ(__sock_create(t.net, AF_INET, SOCK_DGRAM, 0, &sock, 1), 0);
	struct xfrm_policy *mine = xfrm_policy_alloc(t.net, GFP_KERNEL);
	KT_ASSERT(mine);
	mine->family = AF_INET;
	mine->selector.family = AF_INET;
	KT_ASSERT_EQ(xfrm_sk_policy_insert(sock->sk, XFRM_POLICY_OUT, mine), 0);
	xfrm_pol_put(mine);
	struct flowi fl4 = loopback_flow(7005);
	route = plain_route(t.net, fl4);
	KT_ASSERT(route);
	struct dst_entry *mine_route = xfrm_lookup(t.net, route, &fl4, sock->sk, 0);
	KT_EXPECT(mine_route == route);
	lookup_error(mine_route);
	sock_release(sock);

	xfrm_pol_put(pol);
	KT_EXPECT_EQ(xfrm_policy_flush(t.net, XFRM_POLICY_TYPE_MAIN, true), 0);
	// The larval associations of the test's protocol.
	xfrm_state_flush(t.net, 0, true);
}

// The inbound check of packets received on the test pair.
namespace {

// A UDP datagram from 10.77.3.2 to 10.77.3.1 as received on dev.
struct sk_buff *received_udp(struct net_device *dev)
{
	struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_UDP, 8);
	if (!skb)
		return nullptr;
	struct iphdr *iph = ip_hdr(skb);
	iph->saddr = ip4(10, 77, 3, 2);
	iph->daddr = ip4(10, 77, 3, 1);
	u16 *ports = reinterpret_cast<u16 *>(skb_put(skb, 8));
	memset(ports, 0, 8);
	ports[0] = htons(5000);
	ports[1] = htons(7006);
	skb->dev = dev;
	skb->skb_iif = dev->ifindex;
	return skb;
}

// Records the association as having taken the packet in.
bool took_in(struct sk_buff *skb, struct xfrm_state *x)
{
	struct sec_path *sp = secpath_dup(skb->sp);
	if (!sp)
		return false;
	secpath_put(skb->sp);
	skb->sp = sp;
	xfrm_state_hold(x);
	sp->xvec[sp->len++] = x;
	return true;
}

struct xfrm_policy *in_policy(struct net *net, bool optional_transport)
{
	struct xfrm_policy *pol = out_policy(net, XFRM_POLICY_ALLOW);
	if (pol && optional_transport) {
		pol->xfrm_vec[0].mode = XFRM_MODE_TRANSPORT;
		pol->xfrm_vec[0].optional = 1;
	}
	return pol;
}

} // namespace

KTEST(xfrm_lookup, inbound_check_wants_the_associations_policy_demands)
{
	RegisteredLookupNet t;
	KT_ASSERT_EQ(t.error(), 0);
	struct xfrm_state *x = loopback_state(t.net);
	KT_ASSERT(x);
	KT_ASSERT_EQ(xfrm_state_add(x), 0);

	// Without policy a plain packet passes; one a tunnel let in is
	// refused and answered by the association's type.
	struct sk_buff *plain = received_udp(t.a);
	KT_ASSERT(plain);
	KT_EXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, plain), 1);
	const int rejected_before = atomic_read(&rejected);
	struct sk_buff *tunnelled = received_udp(t.a);
	KT_ASSERT(tunnelled);
	KT_ASSERT(took_in(tunnelled, x));
	KT_EXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, tunnelled), 0);
	KT_EXPECT_EQ(atomic_read(&rejected), rejected_before + 1);

	// A policy that demands the association: the plain packet is
	// dropped, the one that came through it passes.
	struct xfrm_policy *pol = in_policy(t.net, false);
	KT_ASSERT(pol);
	KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, pol, 1), 0);
	KT_EXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, plain), 0);
	KT_EXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, tunnelled), 1);
	// An association whose selector does not take the flow refuses it
	// before any policy.
	x->sel.daddr.a4 = ip4(10, 99, 0, 1);
	x->sel.prefixlen_d = 32;
	KT_EXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, tunnelled), 0);
	x->sel.prefixlen_d = 0;
	xfrm_pol_put(pol);

	// An optional transport template is met by no association at all.
	struct xfrm_policy *optional = in_policy(t.net, true);
	KT_ASSERT(optional);
	KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, optional, 0), 0); // replaces the first
	KT_EXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, plain), 1);
	xfrm_pol_put(optional);

	kfree_skb(plain);
	kfree_skb(tunnelled);
	KT_EXPECT_EQ(xfrm_policy_flush(t.net, XFRM_POLICY_TYPE_MAIN, true), 0);
	xfrm_state_flush(t.net, 0, true);
}

namespace {

// An inbound policy whose templates ask, outermost first, for the
// associations of these request ids.
template <size_t N>
struct xfrm_policy *in_policy_for(struct net *net, const u32 (&reqids)[N])
{
	static_assert(N <= XFRM_MAX_DEPTH);
	struct xfrm_policy *pol = out_policy(net, XFRM_POLICY_ALLOW);
	if (!pol)
		return nullptr;
	for (size_t i = 0; i < N; i++) {
		pol->xfrm_vec[i] = pol->xfrm_vec[0];
		pol->xfrm_vec[i].reqid = reqids[N - 1 - i];
	}
	pol->xfrm_nr = N;
	return pol;
}

// An association outside the tables that only the test and the packets
// it took in hold; the test's reference goes at the end of the scope.
struct LooseState {
	struct xfrm_state *x;
	LooseState(struct net *net, u32 reqid) : x(loopback_state(net))
	{
		if (x)
			x->props.reqid = reqid;
	}
	~LooseState()
	{
		if (!x)
			return;
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_release(x);
	}
};

struct OwnedSkb {
	struct sk_buff *skb;
	~OwnedSkb() { kfree_skb(skb); }
};

} // namespace

KTEST(xfrm_lookup, a_required_template_refused_at_an_association_is_answered_by_its_type)
{
	RegisteredLookupNet t;
	KT_ASSERT_EQ(t.error(), 0);
	// The packet came in through two tunnels of the test's mode: the
	// outer one (request id 7) first, then the inner one (8).
	LooseState outer(t.net, 7), inner(t.net, 8);
	KT_ASSERT(outer.x && inner.x);
	OwnedSkb packet{received_udp(t.a)};
	KT_ASSERT(packet.skb);
	KT_ASSERT(took_in(packet.skb, outer.x));
	KT_ASSERT(took_in(packet.skb, inner.x));

	struct {
		const char *name;
		u32 reqids[2]; // outermost first; 0 ends the list
		struct xfrm_state *answering; // null: accepted
	} const cases[] = {
		{"both associations as demanded", {7, 8}, nullptr},
		{"the first association of the path refused", {9, 8}, outer.x},
		{"the second association of the path refused", {7, 9}, inner.x},
		{"an inner tunnel no template asks for", {7, 0}, inner.x},
	};
	for (const auto &c : cases) {
		const u32 one[] = {c.reqids[0]};
		struct xfrm_policy *pol = c.reqids[1] ? in_policy_for(t.net, c.reqids) : in_policy_for(t.net, one);
		KT_ASSERT(pol);
		KT_EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, pol, 0), 0); // replaces the last case's
		const int before = atomic_read(&rejected);
		last_rejected = nullptr;
		KT_EXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, packet.skb), c.answering ? 0 : 1);
		KT_EXPECT_EQ(atomic_read(&rejected), before + (c.answering ? 1 : 0));
		KT_EXPECT(last_rejected == c.answering);
		xfrm_pol_put(pol);
	}
	KT_EXPECT_EQ(xfrm_policy_flush(t.net, XFRM_POLICY_TYPE_MAIN, true), 0);
}

KTEST(xfrm_lookup, migration_moves_the_policy_and_its_associations)
{
	TestTypeAndMode registered;
	KT_ASSERT_EQ(registered.type_err, 0);
	KT_ASSERT_EQ(registered.mode_err, 0);
	TestNet t;
	KT_ASSERT(t.ok());
	struct xfrm_policy *pol = out_policy(t.net, XFRM_POLICY_ALLOW);
	KT_ASSERT(pol);
	KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1), 0);
	struct xfrm_state *x = loopback_state(t.net);
	KT_ASSERT(x);
	xfrm_state_hold(x);
	KT_ASSERT_EQ(xfrm_state_add(x), 0);
	const u32 genid = static_cast<u32>(atomic_read(&pol->genid));

	struct xfrm_migrate m[XFRM_MAX_DEPTH + 1] = {};
	m[0].old_daddr.a4 = ip4(10, 77, 3, 2);
	m[0].old_saddr.a4 = ip4(10, 77, 3, 1);
	m[0].new_daddr.a4 = ip4(10, 77, 4, 2);
	m[0].new_saddr.a4 = ip4(10, 77, 4, 1);
	m[0].proto = proto_test;
	m[0].mode = mode_test;
	m[0].reqid = 7;
	m[0].old_family = m[0].new_family = AF_INET;
	const struct xfrm_selector sel = pol->selector;

	// Bad requests.
	for (int i = 1; i < XFRM_MAX_DEPTH + 1; i++) {
		m[i] = m[0];
		m[i].reqid = 100 + i;
	}
	KT_EXPECT_EQ(xfrm_migrate(&sel, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, m, XFRM_MAX_DEPTH + 1, nullptr, t.net),
		     -EINVAL);
	struct xfrm_migrate unset = m[0];
	unset.new_daddr.a4 = 0;
	KT_EXPECT_EQ(xfrm_migrate(&sel, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, &unset, 1, nullptr, t.net), -EINVAL);
	struct xfrm_selector other = sel;
	other.dport = htons(1);
	other.dport_mask = 0xffff;
	KT_EXPECT_EQ(xfrm_migrate(&other, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, m, 1, nullptr, t.net), -ENOENT);
	// A request no template takes: nothing moves, the copy goes again.
	struct xfrm_migrate untaken = m[0];
	untaken.reqid = 0;
	untaken.old_saddr.a4 = ip4(10, 77, 3, 9);
	KT_EXPECT_EQ(xfrm_migrate(&sel, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, &untaken, 1, nullptr, t.net),
		     -ENODATA);
	KT_EXPECT_EQ(x->km.state, XFRM_STATE_VALID);

	KT_ASSERT_EQ(xfrm_migrate(&sel, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, m, 1, nullptr, t.net), 0);
	KT_EXPECT_EQ(pol->xfrm_vec[0].id.daddr.a4, ip4(10, 77, 4, 2));
	KT_EXPECT_EQ(pol->xfrm_vec[0].saddr.a4, ip4(10, 77, 4, 1));
	KT_EXPECT(static_cast<u32>(atomic_read(&pol->genid)) != genid);
	KT_EXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
	const union xfrm_address_t nd = m[0].new_daddr, ns = m[0].new_saddr;
	struct xfrm_state *moved = xfrm_state_lookup_byaddr(t.net, 0, &nd, &ns, proto_test, AF_INET);
	KT_EXPECT(moved != nullptr);
	if (moved)
		xfrm_state_release(moved);
	xfrm_state_release(x);
	xfrm_pol_put(pol);
	KT_EXPECT_EQ(xfrm_policy_flush(t.net, XFRM_POLICY_TYPE_MAIN, true), 0);
	xfrm_state_flush(t.net, 0, true);
}

// Migration finds a policy of the inexact chain whatever its priority
// when no exact policy matches, the lowest priority (the largest number)
// included, as the outbound lookup does.
KTEST(xfrm_lookup, migration_finds_an_inexact_policy_of_the_lowest_priority)
{
	TestNet t;
	KT_ASSERT(t.ok());
	struct xfrm_policy *pol = out_policy(t.net, XFRM_POLICY_ALLOW, ~0U);
	KT_ASSERT(pol);
	KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1), 0);
	struct xfrm_migrate m = {};
	m.old_daddr.a4 = ip4(10, 77, 3, 2);
	m.old_saddr.a4 = ip4(10, 77, 3, 9);
	m.new_daddr.a4 = ip4(10, 77, 4, 2);
	m.new_saddr.a4 = ip4(10, 77, 4, 1);
	m.proto = proto_test;
	m.mode = mode_test;
	m.old_family = m.new_family = AF_INET;
	const struct xfrm_selector sel = pol->selector;
	// Found, though no template takes the request: nothing moves.
	KT_EXPECT_EQ(xfrm_migrate(&sel, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, &m, 1, nullptr, t.net), -ENODATA);
	xfrm_pol_put(pol);
	KT_EXPECT_EQ(xfrm_policy_flush(t.net, XFRM_POLICY_TYPE_MAIN, true), 0);
}

// Flow keys decoded from packets of both families.
namespace {

// An IPv6 packet from 2001:db8::1 to 2001:db8::2 whose headers after the
// fixed one are `rest`, the first of them `first`.
struct sk_buff *ipv6_packet(u8 first, const u8 *rest, unsigned int len)
{
	struct sk_buff *skb = ktest_ipv6::alloc_with_header(ktest_ipv6::a6(0x2001, 0xdb8, 0, 1),
							    ktest_ipv6::a6(0x2001, 0xdb8, 0, 2), first,
							    static_cast<u16>(len), len);
	if (!skb)
		return nullptr;
	skb_set_transport_header(skb, sizeof(struct ipv6hdr));
	memcpy(skb_put(skb, len), rest, len);
	return skb;
}

} // namespace

KTEST(xfrm_lookup, flows_are_decoded_from_packets)
{
	// IPv4: a reversed TCP segment 10.0.0.1:1000 -> 10.0.0.2:80.
	struct sk_buff *tcp = ktest_ipv4_skb(IPPROTO_TCP, 20);
	KT_ASSERT(tcp);
	ip_hdr(tcp)->saddr = ip4(10, 0, 0, 1);
	ip_hdr(tcp)->daddr = ip4(10, 0, 0, 2);
	u8 *th = static_cast<u8 *>(skb_put(tcp, 20));
	memset(th, 0, 20);
	const u16 ports[2] = {htons(1000), htons(80)};
	memcpy(th, ports, sizeof(ports));
	tcp->skb_iif = 7;
	struct flowi fl;
	memset(&fl, 0, sizeof(fl));
	KT_EXPECT_EQ(__xfrm_decode_session(tcp, &fl, AF_INET, 1), 0);
	KT_EXPECT_EQ(fl.u.ip4.daddr, ip4(10, 0, 0, 1));
	KT_EXPECT_EQ(fl.u.ip4.saddr, ip4(10, 0, 0, 2));
	KT_EXPECT_EQ(fl.u.ip4.fl4_dport, htons(1000));
	KT_EXPECT_EQ(fl.u.ip4.fl4_sport, htons(80));
	KT_EXPECT_EQ(fl.u.ip4.flowi4_oif, 7);
	// A fragment gives addresses and protocol only.
	ip_hdr(tcp)->frag_off = htons(IP_MF);
	KT_EXPECT_EQ(__xfrm_decode_session(tcp, &fl, AF_INET, 0), 0);
	KT_EXPECT_EQ(fl.u.ip4.flowi4_proto, IPPROTO_TCP);
	KT_EXPECT_EQ(fl.u.ip4.fl4_dport, 0);
	kfree_skb(tcp);
	// ESP gives its SPI.
	struct sk_buff *esp = ktest_ipv4_skb(50, 8);
	KT_ASSERT(esp);
	u8 *eh = static_cast<u8 *>(skb_put(esp, 8));
	const u32 spi = htonl(0x1234);
	memcpy(eh, &spi, 4);
	memset(eh + 4, 0, 4);
	KT_EXPECT_EQ(__xfrm_decode_session(esp, &fl, AF_INET, 0), 0);
	KT_EXPECT_EQ(fl.u.ip4.fl4_gre_key, spi);
	kfree_skb(esp);

	// IPv6: UDP behind a hop-by-hop header gives its ports; behind a
	// fragment header only the protocol; ESP no SPI.
	const u8 hop_udp[] = {IPPROTO_UDP, 0, 1, 4, 0, 0, 0, 0, 0x13, 0x88, 0x00, 0x35, 0, 8, 0, 0};
	const u8 frag_udp[] = {IPPROTO_UDP, 0, 0, 1, 0, 0, 0, 1, 0x13, 0x88, 0x00, 0x35, 0, 8, 0, 0};
	const u8 esp6[] = {0, 0, 0x12, 0x34, 0, 0, 0, 1};
	struct {
		const char *name;
		u8 first;
		const u8 *rest;
		unsigned int len;
		u8 proto;
		u16 dport;
	} const cases[] = {
		{"hop-by-hop then UDP", NEXTHDR_HOP, hop_udp, sizeof(hop_udp), IPPROTO_UDP, 53},
		{"fragment then UDP", NEXTHDR_FRAGMENT, frag_udp, sizeof(frag_udp), IPPROTO_UDP, 0},
		{"ESP", NEXTHDR_ESP, esp6, sizeof(esp6), NEXTHDR_ESP, 0},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = ipv6_packet(c.first, c.rest, c.len);
		KT_ASSERT(skb);
		memset(&fl, 0, sizeof(fl));
		KT_EXPECT_EQ(__xfrm_decode_session(skb, &fl, AF_INET6, 0), 0);
		KT_EXPECT_EQ(fl.u.ip6.flowi6_proto, c.proto);
		KT_EXPECT_EQ(ntohs(fl.u.ip6.uli.ports.dport), c.dport);
		KT_EXPECT_EQ(fl.u.ip6.daddr.s6_addr16[7], htons(2));
		if (c.proto == NEXTHDR_ESP)
			KT_EXPECT_EQ(fl.u.ip6.uli.spi, 0u);
		kfree_skb(skb);
	}
	// Other families have no routines.
	KT_EXPECT_EQ(__xfrm_decode_session(nullptr, &fl, 40, 0), -EAFNOSUPPORT);
}
