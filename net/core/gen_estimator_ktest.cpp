// Rate estimators registered and killed: several estimators on one pair
// of counters, each with its own rate record, are each found and each
// killed alone, whatever order they were added in.
#include <varno/gen_stats.h>
#include <varno/ktest.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/spinlock.h>

namespace {

constexpr int SHARED = 8;

struct RateAttr {
	struct nlattr hdr;
	struct gnet_estimator est;
};

struct gnet_stats_basic_packed shared_counters;
struct gnet_stats_rate_est64 rates[SHARED];
DEFINE_SPINLOCK(shared_lock);

bool active(int i)
{
	RtnlGuard rtnl;
	return gen_estimator_active(&shared_counters, &rates[i]);
}

} // namespace

KTEST(gen_estimator, estimators_sharing_counters_are_each_found_and_killed)
{
	// The longest interval: no sample is due while the test runs, and
	// none would change what it checks.
	RateAttr attr = {};
	attr.hdr.nla_len = static_cast<u16>(NLA_HDRLEN + sizeof(struct gnet_estimator));
	attr.hdr.nla_type = 1;
	attr.est.interval = 3;
	attr.est.ewma_log = 2;
	for (int i = 0; i < SHARED; i++)
		KT_ASSERT_EQ(gen_new_estimator(&shared_counters, &rates[i], &shared_lock, &attr.hdr), 0);
	for (int i = 0; i < SHARED; i++)
		KT_EXPECT(active(i));

	// The first added goes first; each kill takes only its own.
	for (int i = 0; i < SHARED; i++) {
		gen_kill_estimator(&shared_counters, &rates[i]);
		KT_EXPECT(!active(i));
		for (int j = i + 1; j < SHARED; j++)
			KT_EXPECT(active(j));
	}

	// A bad rate attribute: too short, or an interval out of range.
	attr.hdr.nla_len = static_cast<u16>(NLA_HDRLEN + 1);
	KT_EXPECT_EQ(gen_new_estimator(&shared_counters, &rates[0], &shared_lock, &attr.hdr), -EINVAL);
	attr.hdr.nla_len = static_cast<u16>(NLA_HDRLEN + sizeof(struct gnet_estimator));
	attr.est.interval = 4;
	KT_EXPECT_EQ(gen_new_estimator(&shared_counters, &rates[0], &shared_lock, &attr.hdr), -EINVAL);
	attr.est.interval = -3;
	KT_EXPECT_EQ(gen_new_estimator(&shared_counters, &rates[0], &shared_lock, &attr.hdr), -EINVAL);
	KT_EXPECT(!active(0));
}
