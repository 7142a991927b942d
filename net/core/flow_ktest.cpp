// The flow cache in the initial namespace with a resolver of the test's
// own: families outside the cached ones resolve every time, a hit returns
// the cached object, a generation bump deletes it and resolves again, and
// a resolver error makes the next lookup resolve again; a table past its
// high watermark is cut to two valid entries a bucket at the next miss.
#include <varno/err.h>
#include <varno/flow.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/string.h>
#include <varno/ktest_netns.h>
#include <varno/workqueue.h>

namespace {

struct TestObject {
	struct flow_cache_object flo;
	int refs;
	int deletes;
};

struct flow_cache_object *test_get(struct flow_cache_object *flo)
{
	container_of(flo, TestObject, flo)->refs++;
	return flo;
}
int test_check(struct flow_cache_object *) { return 1; }
void test_delete(struct flow_cache_object *flo) { container_of(flo, TestObject, flo)->deletes++; }

const struct flow_cache_ops test_ops = {test_get, test_check, test_delete};

TestObject object;
int resolves;
bool fail_next;

struct flow_cache_object *resolve(struct net *, const struct flowi *, u16, u8, struct flow_cache_object *old, void *)
{
	resolves++;
	if (old)
		old->ops->delete_obj(old);
	if (fail_next) {
		fail_next = false;
		return static_cast<struct flow_cache_object *>(ERR_PTR(-EAGAIN));
	}
	object.refs++;
	return &object.flo;
}

} // namespace

KTEST(flow_cache, resolves_again_after_a_generation_bump_or_a_resolver_error)
{
	struct net *net = &init_net;
	struct netns_flow_cache *nfc = net_flow_cache(net);
	KT_ASSERT(nfc);
	object = {};
	object.flo.ops = &test_ops;
	resolves = 0;
	fail_next = false;
	struct flowi key;
	memset(&key, 0, sizeof(key));
	key.u.ip4.daddr = 0x0100000a;
	key.u.ip4.fl4_dport = 0x5000;

	// A family that is not cached resolves every time.
	KT_EXPECT(flow_cache_lookup(net, &key, 99, 0, resolve, nullptr) == &object.flo);
	KT_EXPECT(flow_cache_lookup(net, &key, 99, 0, resolve, nullptr) == &object.flo);
	KT_EXPECT_EQ(resolves, 2);

	// IPv4: the first lookup resolves, the second hits.
	resolves = 0;
	KT_EXPECT(flow_cache_lookup(net, &key, 2, 1, resolve, nullptr) == &object.flo);
	KT_EXPECT(flow_cache_lookup(net, &key, 2, 1, resolve, nullptr) == &object.flo);
	KT_EXPECT_EQ(resolves, 1);

	// New policies: the cached object is deleted and resolved again.
	const int deletes = object.deletes;
	atomic_inc(&nfc->flow_cache_genid);
	KT_EXPECT(flow_cache_lookup(net, &key, 2, 1, resolve, nullptr) == &object.flo);
	KT_EXPECT_EQ(resolves, 2);
	KT_EXPECT(object.deletes > deletes);

	// A resolver error is returned and the next lookup resolves again.
	atomic_inc(&nfc->flow_cache_genid);
	fail_next = true;
	KT_EXPECT(IS_ERR(flow_cache_lookup(net, &key, 2, 1, resolve, nullptr)));
	KT_EXPECT(flow_cache_lookup(net, &key, 2, 1, resolve, nullptr) == &object.flo);
	KT_EXPECT_EQ(resolves, 4);

	// Drop what the cache holds before the object goes out of scope.
	atomic_inc(&nfc->flow_cache_genid);
	flow_cache_flush(net);
}

namespace {

struct ShrinkRun {
	struct net *net;
	int deletes_before_the_last_miss;
};

struct flowi key_for(u32 i)
{
	struct flowi key;
	memset(&key, 0, sizeof(key));
	key.u.ip4.daddr = i;
	return key;
}

// Runs on one processor, so that every entry lands in the same table.
long fill_past_high_watermark(void *arg)
{
	auto *run = static_cast<ShrinkRun *>(arg);
	// 4097 entries are one past the high watermark of 4096: no cut yet.
	for (u32 i = 1; i <= 4097; i++) {
		const struct flowi key = key_for(i);
		flow_cache_lookup(run->net, &key, 2, 0, resolve, nullptr);
	}
	flush_work(&net_flow_cache(run->net)->flow_cache_gc_work);
	run->deletes_before_the_last_miss = object.deletes;
	const struct flowi key = key_for(5000);
	flow_cache_lookup(run->net, &key, 2, 0, resolve, nullptr);
	return 0;
}

} // namespace

KTEST(flow_cache, a_miss_past_the_high_watermark_keeps_two_valid_entries_a_bucket)
{
	TestNet test_net;
	KT_ASSERT(test_net.ok());
	struct net *net = test_net.net;
	object = {};
	object.flo.ops = &test_ops;
	resolves = 0;
	fail_next = false;

	ShrinkRun run = {net, -1};
	work_on_cpu(0, fill_past_high_watermark, &run);
	KT_EXPECT_EQ(resolves, 4098);
	KT_EXPECT_EQ(run.deletes_before_the_last_miss, 0);
	// At most 2 of the 1024 buckets' entries stay: 4097 - 2048 go.
	flush_work(&net_flow_cache(net)->flow_cache_gc_work);
	KT_EXPECT(object.deletes >= 4097 - 2048);
	KT_EXPECT(object.deletes < 4097);

	// Empty the namespace's tables before it goes.
	atomic_inc(&net_flow_cache(net)->flow_cache_genid);
	flow_cache_flush(net);
	flush_work(&net_flow_cache(net)->flow_cache_gc_work);
	KT_EXPECT_EQ(object.deletes, 4098);
}
