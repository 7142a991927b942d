// Destination entries: an uncached entry goes with its last reference,
// after a grace period, and writers of an entry's metrics end up sharing
// one private array.
#include <varno/dst.h>
#include <varno/ktest.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

int entries_destroyed;
struct dst_ops uncached_ops;

void count_destroy(struct dst_entry *) { entries_destroyed++; }

// A family of entries for the test, with its own cache and counter; torn
// down at the end of the scope.
class TestFamily {
public:
	TestFamily()
	{
		memset(&uncached_ops, 0, sizeof(uncached_ops));
		uncached_ops.family = 251;
		uncached_ops.destroy = count_destroy;
		uncached_ops.cow_metrics = dst_cow_metrics_generic;
		uncached_ops.kmem_cachep = kmem_cache_create("ktest_dst_uncached", sizeof(struct dst_entry), 0, 0, nullptr);
		ok_ = uncached_ops.kmem_cachep && dst_entries_init(&uncached_ops) == 0;
	}
	~TestFamily()
	{
		if (!uncached_ops.kmem_cachep)
			return;
		// Entries freed after a grace period are gone before the cache.
		rcu_barrier_sched();
		if (ok_)
			dst_entries_destroy(&uncached_ops);
		kmem_cache_destroy(uncached_ops.kmem_cachep);
	}
	TestFamily(const TestFamily &) = delete;
	TestFamily &operator=(const TestFamily &) = delete;
	bool ok() const { return ok_; }

private:
	bool ok_;
};

} // namespace

// Never handed to the table's collection, an uncached entry is destroyed
// once its count reaches zero, after a grace period; not before.
KTEST(dst, uncached_entry_is_freed_after_a_grace_period_on_its_last_release)
{
	TestFamily family;
	KT_ASSERT(family.ok());
	entries_destroyed = 0;
	auto *dst = static_cast<struct dst_entry *>(dst_alloc(&uncached_ops, nullptr, 2, 0, DST_NOCACHE));
	KT_ASSERT(dst);
	KT_EXPECT_EQ(dst_entries_get_slow(&uncached_ops), 1);
	KT_EXPECT(dst->path == dst);
	KT_EXPECT(dst->input == dst_discard);
	KT_EXPECT(dst_metrics_read_only(dst));
	KT_EXPECT(dst_metrics_ptr(dst) == dst_default_metrics);
	dst_release(dst);
	rcu_barrier_sched();
	KT_EXPECT_EQ(entries_destroyed, 0);
	dst_release(dst);
	rcu_barrier_sched();
	KT_EXPECT_EQ(entries_destroyed, 1);
	KT_EXPECT_EQ(dst_entries_get_slow(&uncached_ops), 0);
}

// Two writers that both saw the shared defaults: the first installs its
// copy, the second drops its own and uses the first's. Putting the
// defaults back frees the copy once.
KTEST(dst, concurrent_metric_writers_get_the_same_private_array)
{
	TestFamily family;
	KT_ASSERT(family.ok());
	auto *dst = static_cast<struct dst_entry *>(dst_alloc(&uncached_ops, nullptr, 1, 0, DST_NOCACHE));
	KT_ASSERT(dst);
	const unsigned long shared = dst->_metrics;
	u32 *first = dst_cow_metrics_generic(dst, shared);
	u32 *second = dst_cow_metrics_generic(dst, shared);
	KT_EXPECT(first);
	KT_EXPECT(first == second);
	KT_EXPECT(first != dst_default_metrics);
	KT_EXPECT(!dst_metrics_read_only(dst));
	KT_EXPECT(dst_metrics_ptr(dst) == first);
	if (first) {
		for (int i = 0; i < RTAX_MAX; i++)
			KT_EXPECT_EQ(first[i], 0u);
		first[RTAX_MTU - 1] = 1400;
		KT_EXPECT_EQ(dst_metric_raw(dst, RTAX_MTU), 1400u);
	}
	// A stale restore (the value it saw is gone) frees nothing.
	__dst_destroy_metrics_generic(dst, shared);
	KT_EXPECT(dst_metrics_ptr(dst) == first);
	dst_destroy_metrics_generic(dst);
	KT_EXPECT(dst_metrics_read_only(dst));
	KT_EXPECT(dst_metrics_ptr(dst) == dst_default_metrics);
	KT_EXPECT_EQ(dst_default_metrics[RTAX_MAX], 0xdeadbeefu);
	dst_release(dst);
}
