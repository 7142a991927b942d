// The per-namespace operation registry on a registry and namespaces of the
// test's own: subsystems are set up before devices whatever the order of
// registration, a failing set-up at registration is undone for exactly the
// namespaces that succeeded, and a failing set-up of a new namespace undoes
// the records before it in reverse order. Then the same rules on the
// system's registry with real namespaces made and released.
#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/user_namespace.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "net_namespace_internal.h"

namespace {

// One event: 'i' init, 'e' exit, 'b' exit_batch; the record's tag; the
// namespace's number (0 for a batch).
struct Event {
	char what;
	char record;
	int net;
};

constexpr int max_events = 64;
Event events[max_events];
int n_events;
struct net nets[3];
// The namespace number whose init fails, per record tag; 0: none.
int fail_for[128];

int net_number(const struct net *net)
{
	for (int i = 0; i < 3; i++)
		if (net == &nets[i])
			return i + 1;
	return -1;
}

void record(char what, char tag, int net)
{
	if (n_events < max_events)
		events[n_events++] = {what, tag, net};
}

template <char Tag>
int tag_init(struct net *net)
{
	record('i', Tag, net_number(net));
	return fail_for[static_cast<int>(Tag)] == net_number(net) ? -EDOM : 0;
}

template <char Tag>
void tag_exit(struct net *net)
{
	record('e', Tag, net_number(net));
}

template <char Tag>
void tag_exit_batch(struct list_head *)
{
	record('b', Tag, 0);
}

template <char Tag>
struct pernet_operations ops_for(int *id = nullptr, size_t size = 0)
{
	return {{nullptr, nullptr}, tag_init<Tag>, tag_exit<Tag>, tag_exit_batch<Tag>, id, size};
}

// Fresh namespaces 1 to count on `list`, and an empty event log.
void reset(struct list_head *list, int count)
{
	INIT_LIST_HEAD(list);
	for (int i = 0; i < 3; i++) {
		kfree(nets[i].gen);
		memset(&nets[i], 0, sizeof(nets[i]));
		INIT_LIST_HEAD(&nets[i].exit_list);
		if (i < count)
			list_add_tail(&nets[i].list, list);
	}
	n_events = 0;
	memset(fail_for, 0, sizeof(fail_for));
}

// Whether the log holds the n events of want, in order. The numbers of
// real namespaces are not the test's to know: with Nets::ignored only the
// events of the test's records are compared.
enum class Nets { compared, ignored };
bool log_is(const Event *want, int n, Nets nets = Nets::compared)
{
	if (n != n_events)
		return false;
	for (int i = 0; i < n; i++)
		if (events[i].what != want[i].what || events[i].record != want[i].record ||
		    (nets == Nets::compared && events[i].net != want[i].net))
			return false;
	return true;
}

} // namespace

KTEST(pernet, subsystems_are_set_up_before_devices)
{
	struct list_head live;
	reset(&live, 0);
	pernet::Registry r = {LIST_HEAD_INIT(r.list), &r.list};
	auto d = ops_for<'D'>(), s = ops_for<'S'>(), t = ops_for<'T'>(), u = ops_for<'U'>(), e = ops_for<'E'>();
	KT_ASSERT_EQ(pernet::register_device(r, &d, &live), 0);
	KT_ASSERT_EQ(pernet::register_subsys(r, &s, &live), 0);
	KT_ASSERT_EQ(pernet::register_subsys(r, &t, &live), 0);
	KT_EXPECT_EQ(n_events, 0); // no namespace yet
	KT_ASSERT_EQ(pernet::setup(&nets[0], nullptr, &r.list), 0);
	const Event first[] = {{'i', 'S', 1}, {'i', 'T', 1}, {'i', 'D', 1}};
	KT_EXPECT(log_is(first, 3));
	KT_EXPECT_EQ(atomic_read(&nets[0].count), 1);

	// The only device record goes: subsystems append at the end again,
	// and the next device record starts the device section anew.
	pernet::unregister_device(r, &d, &live);
	KT_EXPECT(r.first_device == &r.list);
	KT_ASSERT_EQ(pernet::register_subsys(r, &u, &live), 0);
	KT_ASSERT_EQ(pernet::register_device(r, &e, &live), 0);
	n_events = 0;
	KT_ASSERT_EQ(pernet::setup(&nets[1], nullptr, &r.list), 0);
	const Event second[] = {{'i', 'S', 2}, {'i', 'T', 2}, {'i', 'U', 2}, {'i', 'E', 2}};
	KT_EXPECT(log_is(second, 4));
	pernet::unregister_device(r, &e, &live);
	pernet::unregister_subsys(r, &u, &live);
	pernet::unregister_subsys(r, &t, &live);
	pernet::unregister_subsys(r, &s, &live);
	KT_EXPECT(list_empty(&r.list));
	reset(&live, 0);
}

KTEST(pernet, failing_registration_is_undone_for_the_namespaces_before)
{
	struct list_head live;
	reset(&live, 3);
	pernet::Registry r = {LIST_HEAD_INIT(r.list), &r.list};
	int id = 0;
	auto f = ops_for<'F'>(&id, 32);
	fail_for[static_cast<int>('F')] = 2;
	KT_EXPECT_EQ(pernet::register_subsys(r, &f, &live), -EDOM);
	// init for 1 and 2; exit for 1 only, then one batch.
	const Event want[] = {{'i', 'F', 1}, {'i', 'F', 2}, {'e', 'F', 1}, {'b', 'F', 0}};
	KT_EXPECT(log_is(want, 4));
	KT_EXPECT(list_empty(&r.list));
	// The data of namespace 1 went with it; namespace 3 never got any.
	KT_ASSERT(id > 0);
	KT_EXPECT(!net_generic(&nets[0], id));
	KT_EXPECT(!net_generic(&nets[2], id));

	// Succeeding: every namespace in order, each with zeroed data.
	fail_for[static_cast<int>('F')] = 0;
	n_events = 0;
	KT_ASSERT_EQ(pernet::register_subsys(r, &f, &live), 0);
	const Event all[] = {{'i', 'F', 1}, {'i', 'F', 2}, {'i', 'F', 3}};
	KT_EXPECT(log_is(all, 3));
	for (int i = 0; i < 3; i++) {
		auto *data = static_cast<const char *>(net_generic(&nets[i], id));
		KT_ASSERT(data);
		KT_EXPECT(!memchr_inv(data, 0, 32));
	}
	n_events = 0;
	pernet::unregister_subsys(r, &f, &live);
	const Event gone[] = {{'e', 'F', 1}, {'e', 'F', 2}, {'e', 'F', 3}, {'b', 'F', 0}};
	KT_EXPECT(log_is(gone, 4));
	KT_EXPECT(!net_generic(&nets[1], id));

	// A record with a slot but neither size nor init is not run.
	int bare_id = 0;
	struct pernet_operations bare = {{nullptr, nullptr}, nullptr, nullptr, nullptr, &bare_id, 0};
	n_events = 0;
	KT_ASSERT_EQ(pernet::register_subsys(r, &bare, &live), 0);
	KT_EXPECT(bare_id > 0);
	KT_EXPECT_EQ(n_events, 0);
	pernet::unregister_subsys(r, &bare, &live);
	reset(&live, 0);
}

KTEST(pernet, failing_namespace_set_up_undoes_the_records_before_in_reverse)
{
	struct list_head live;
	reset(&live, 0);
	pernet::Registry r = {LIST_HEAD_INIT(r.list), &r.list};
	int id = 0;
	auto a = ops_for<'A'>(&id, 16), b = ops_for<'B'>(), c = ops_for<'C'>(), d = ops_for<'D'>();
	KT_ASSERT_EQ(pernet::register_subsys(r, &a, &live), 0);
	KT_ASSERT_EQ(pernet::register_subsys(r, &b, &live), 0);
	KT_ASSERT_EQ(pernet::register_device(r, &c, &live), 0);
	KT_ASSERT_EQ(pernet::register_device(r, &d, &live), 0);
	fail_for[static_cast<int>('C')] = 1;
	KT_EXPECT_EQ(pernet::setup(&nets[0], nullptr, &r.list), -EDOM);
	const Event want[] = {{'i', 'A', 1}, {'i', 'B', 1}, {'i', 'C', 1}, {'e', 'B', 1},
			      {'b', 'B', 0}, {'e', 'A', 1}, {'b', 'A', 0}};
	KT_EXPECT(log_is(want, 7));
	KT_EXPECT(!net_generic(&nets[0], id));
	pernet::unregister_device(r, &d, &live);
	pernet::unregister_device(r, &c, &live);
	pernet::unregister_subsys(r, &b, &live);
	pernet::unregister_subsys(r, &a, &live);
	reset(&live, 0);
}

namespace {

constexpr unsigned long CLONE_NEWNET = 0x40000000UL;

int live_namespaces()
{
	int n = 0;
	struct net *net;
	RtnlGuard rtnl;
	for_each_net(net)
		n++;
	return n;
}

} // namespace

KTEST(pernet, a_new_namespace_runs_the_records_in_order_and_its_release_in_reverse)
{
	struct list_head unused;
	reset(&unused, 0);
	auto s = ops_for<'S'>(), d = ops_for<'D'>();
	KT_ASSERT_EQ(register_pernet_device(&d), 0);
	KT_ASSERT_EQ(register_pernet_subsys(&s), 0);
	const int before = live_namespaces();
	n_events = 0;
	struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(net));
	const Event made[] = {{'i', 'S', 0}, {'i', 'D', 0}};
	KT_EXPECT(log_is(made, 2, Nets::ignored));
	KT_EXPECT_EQ(live_namespaces(), before + 1);
	{
		RtnlGuard rtnl;
		KT_ASSERT(net->loopback_dev != nullptr);
		KT_EXPECT_EQ(net->loopback_dev->ifindex, 1);
		KT_EXPECT(!(net->loopback_dev->flags & IFF_UP));
	}
	n_events = 0;
	put_net(net);
	net_ns_barrier();
	// Devices before subsystems, each record's exit then its batch.
	const Event gone[] = {{'e', 'D', 0}, {'b', 'D', 0}, {'e', 'S', 0}, {'b', 'S', 0}};
	KT_EXPECT(log_is(gone, 4, Nets::ignored));
	KT_EXPECT_EQ(live_namespaces(), before);
	unregister_pernet_subsys(&s);
	unregister_pernet_device(&d);
}

KTEST(pernet, a_failing_record_undoes_the_namespace_and_leaves_none)
{
	struct list_head unused;
	reset(&unused, 0);
	auto s = ops_for<'S'>(), f = ops_for<'F'>(), d = ops_for<'D'>();
	KT_ASSERT_EQ(register_pernet_subsys(&s), 0);
	KT_ASSERT_EQ(register_pernet_subsys(&f), 0);
	KT_ASSERT_EQ(register_pernet_device(&d), 0);
	const int before = live_namespaces();
	// Real namespaces number -1 in the log's terms.
	fail_for[static_cast<int>('F')] = -1;
	n_events = 0;
	struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_EXPECT_EQ(PTR_ERR(net), -EDOM);
	const Event undone[] = {{'i', 'S', 0}, {'i', 'F', 0}, {'e', 'S', 0}, {'b', 'S', 0}};
	KT_EXPECT(log_is(undone, 4, Nets::ignored));
	KT_EXPECT_EQ(live_namespaces(), before);
	fail_for[static_cast<int>('F')] = 0;
	unregister_pernet_device(&d);
	unregister_pernet_subsys(&f);
	unregister_pernet_subsys(&s);
}

KTEST(pernet, a_hand_made_device_returns_to_the_initial_namespace_when_its_own_dies)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(net));
	struct net_device *dev = alloc_netdev(0, "kt_hand%d", ether_setup);
	KT_ASSERT(dev != nullptr);
	dev->nd_net = net;
	KT_ASSERT_EQ(register_netdev(dev), 0);
	char name[IFNAMSIZ];
	memcpy(name, dev->name, IFNAMSIZ);
	{
		RtnlGuard rtnl;
		KT_EXPECT(__dev_get_by_name(&init_net, name) == nullptr);
	}
	put_net(net);
	net_ns_barrier();
	{
		RtnlGuard rtnl;
		KT_EXPECT(dev_net(dev) == &init_net);
		KT_EXPECT(__dev_get_by_name(&init_net, name) == dev);
		KT_EXPECT_EQ(dev->reg_state, NETREG_REGISTERED);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}
