// Tests of the device-number map: the narrowest range wins, the newest of
// equal ranges first, ranges across majors, retries after a probe that
// finds nothing, and the shared fallback.
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/kobj_map.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/slab.h>

namespace {

DEFINE_MUTEX(test_map_lock);

// Each probe hands back its own object; `calls` counts them.
struct test_target {
	struct kobject kobj;
	int calls;
	bool give; // false: the probe finds nothing
};

int base_calls;

struct kobject *base_get(dev_t, int *, void *)
{
	base_calls++;
	return nullptr;
}

struct kobject *target_get(dev_t, int *, void *data)
{
	auto *t = static_cast<struct test_target *>(data);
	t->calls++;
	return t->give ? &t->kobj : nullptr;
}

int refuse_lock(dev_t, void *)
{
	return -1;
}

struct kobj_map *fresh_map()
{
	base_calls = 0;
	return kobj_map_init(base_get, &test_map_lock);
}

} // namespace

KTEST(kobj_map, narrowest_range_is_found_first)
{
	struct kobj_map *map = fresh_map();
	KT_ASSERT(map);
	struct test_target broad = {{}, 0, true}, narrow = {{}, 0, true};
	KT_ASSERT_EQ(kobj_map(map, MKDEV(4u, 0u), 256, nullptr, target_get, nullptr, &broad), 0);
	KT_ASSERT_EQ(kobj_map(map, MKDEV(4u, 64u), 1, nullptr, target_get, nullptr, &narrow), 0);

	int index = -1;
	KT_EXPECT(kobj_lookup(map, MKDEV(4u, 64u), &index) == &narrow.kobj);
	KT_EXPECT_EQ(index, 0);
	KT_EXPECT(kobj_lookup(map, MKDEV(4u, 10u), &index) == &broad.kobj);
	KT_EXPECT_EQ(index, 10);
	KT_EXPECT_EQ(narrow.calls, 1);
	KT_EXPECT_EQ(broad.calls, 1);

	kobj_unmap(map, MKDEV(4u, 64u), 1);
	KT_EXPECT(kobj_lookup(map, MKDEV(4u, 64u), &index) == &broad.kobj);
	KT_EXPECT_EQ(index, 64);
	kobj_unmap(map, MKDEV(4u, 0u), 256);
	KT_EXPECT(kobj_lookup(map, MKDEV(4u, 64u), &index) == nullptr);
	KT_EXPECT_EQ(base_calls, 1);
}

KTEST(kobj_map, newest_of_equal_ranges_first)
{
	struct kobj_map *map = fresh_map();
	KT_ASSERT(map);
	struct test_target older = {{}, 0, true}, newer = {{}, 0, true};
	KT_ASSERT_EQ(kobj_map(map, MKDEV(7u, 0u), 16, nullptr, target_get, nullptr, &older), 0);
	KT_ASSERT_EQ(kobj_map(map, MKDEV(7u, 0u), 16, nullptr, target_get, nullptr, &newer), 0);
	int index;
	KT_EXPECT(kobj_lookup(map, MKDEV(7u, 3u), &index) == &newer.kobj);
	// The unmap takes the first equal record of the chain: the newer one.
	kobj_unmap(map, MKDEV(7u, 0u), 16);
	KT_EXPECT(kobj_lookup(map, MKDEV(7u, 3u), &index) == &older.kobj);
	kobj_unmap(map, MKDEV(7u, 0u), 16);
}

KTEST(kobj_map, range_across_majors_and_shared_chains)
{
	struct kobj_map *map = fresh_map();
	KT_ASSERT(map);
	struct test_target wide = {{}, 0, true}, high = {{}, 0, true};
	// 2^20 + 1 numbers from 5:0: all of major 5 and 6:0.
	KT_ASSERT_EQ(kobj_map(map, MKDEV(5u, 0u), (1ul << 20) + 1, nullptr, target_get, nullptr, &wide), 0);
	int index;
	KT_EXPECT(kobj_lookup(map, MKDEV(5u, 12345u), &index) == &wide.kobj);
	KT_EXPECT(kobj_lookup(map, MKDEV(6u, 0u), &index) == &wide.kobj);
	KT_EXPECT_EQ(index, 1 << 20);
	KT_EXPECT(kobj_lookup(map, MKDEV(6u, 1u), &index) == nullptr);

	// Majors 1 and 256 share a chain, but each finds only its own range.
	KT_ASSERT_EQ(kobj_map(map, MKDEV(256u, 0u), 4, nullptr, target_get, nullptr, &high), 0);
	KT_EXPECT(kobj_lookup(map, MKDEV(256u, 2u), &index) == &high.kobj);
	KT_EXPECT(kobj_lookup(map, MKDEV(1u, 2u), &index) == nullptr);
	kobj_unmap(map, MKDEV(256u, 0u), 4);
	kobj_unmap(map, MKDEV(5u, 0u), (1ul << 20) + 1);
	KT_EXPECT(kobj_lookup(map, MKDEV(6u, 0u), &index) == nullptr);
}

KTEST(kobj_map, empty_probe_retries_only_narrower_ranges)
{
	struct kobj_map *map = fresh_map();
	KT_ASSERT(map);
	struct test_target broad = {{}, 0, true}, empty = {{}, 0, false};
	KT_ASSERT_EQ(kobj_map(map, MKDEV(9u, 0u), 256, nullptr, target_get, nullptr, &broad), 0);
	KT_ASSERT_EQ(kobj_map(map, MKDEV(9u, 0u), 8, nullptr, target_get, nullptr, &empty), 0);
	int index;
	// The narrow probe finds nothing; the broad range is not narrower, and
	// the fallback neither: the lookup gives nothing.
	KT_EXPECT(kobj_lookup(map, MKDEV(9u, 1u), &index) == nullptr);
	KT_EXPECT_EQ(empty.calls, 1);
	KT_EXPECT_EQ(broad.calls, 0);
	KT_EXPECT_EQ(base_calls, 0);
	// A lock that refuses skips its record without calling the probe, and
	// broader ranges are not tried after it either.
	KT_ASSERT_EQ(kobj_map(map, MKDEV(9u, 0u), 4, nullptr, target_get, refuse_lock, &empty), 0);
	kobj_unmap(map, MKDEV(9u, 0u), 8);
	KT_EXPECT(kobj_lookup(map, MKDEV(9u, 1u), &index) == nullptr);
	KT_EXPECT_EQ(empty.calls, 1);
	KT_EXPECT_EQ(broad.calls, 0);
	// Outside the refusing range the broad one serves.
	KT_EXPECT(kobj_lookup(map, MKDEV(9u, 5u), &index) == &broad.kobj);
	KT_EXPECT_EQ(index, 5);
	kobj_unmap(map, MKDEV(9u, 0u), 4);
	kobj_unmap(map, MKDEV(9u, 0u), 256);
}

KTEST(kobj_map, fallback_covers_every_number_but_zero)
{
	struct kobj_map *map = fresh_map();
	KT_ASSERT(map);
	int index;
	KT_EXPECT(kobj_lookup(map, MKDEV(0u, 0u), &index) == nullptr);
	KT_EXPECT_EQ(base_calls, 0);
	KT_EXPECT(kobj_lookup(map, MKDEV(0u, 1u), &index) == nullptr);
	KT_EXPECT_EQ(base_calls, 1);
	KT_EXPECT(kobj_lookup(map, MKDEV(300u, 7u), &index) == nullptr);
	KT_EXPECT_EQ(base_calls, 2);
	// An empty range is refused rather than covering everything.
	struct test_target t = {{}, 0, true};
	KT_EXPECT_EQ(kobj_map(map, MKDEV(3u, 5u), 0, nullptr, target_get, nullptr, &t), -EINVAL);
}
