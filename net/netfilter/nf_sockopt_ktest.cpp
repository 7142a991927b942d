// The socket-option registry on a family number no socket uses: ranges
// that overlap are refused, the same ranges of two families do not
// conflict, the upper end of a range is outside it, and a compat call
// without a compat handler takes the plain one.
#include <varno/ktest.h>
#include <varno/netfilter.h>

namespace {

constexpr u8 test_pf = 250;
constexpr u8 other_pf = 251;

int last_set = -1, last_get = -1, compat_gets;

int test_set(struct sock *, int val, void __user *, unsigned int)
{
	last_set = val;
	return 0;
}
int test_get(struct sock *, int val, void __user *, int *len)
{
	last_get = val;
	*len = 4;
	return 0;
}
int test_compat_get(struct sock *, int val, void __user *, int *)
{
	compat_gets++;
	last_get = val;
	return 0;
}

struct nf_sockopt_ops ops_of(u8 pf, int set_min, int set_max, int get_min, int get_max)
{
	struct nf_sockopt_ops o = {};
	o.pf = pf;
	o.set_optmin = set_min;
	o.set_optmax = set_max;
	o.set = test_set;
	o.get_optmin = get_min;
	o.get_optmax = get_max;
	o.get = test_get;
	return o;
}

} // namespace

KTEST(nf_sockopt, ranges_overlap_by_half_open_bounds_per_family)
{
	struct nf_sockopt_ops first = ops_of(test_pf, 60, 64, 60, 64);
	KT_ASSERT_EQ(nf_register_sockopt(&first), 0);
	struct Case {
		int set_min, set_max, get_min, get_max;
		u8 pf;
		int result;
	};
	const Case cases[] = {
		{64, 68, 10, 12, test_pf, 0},        // set range just above, get ranges apart
		{63, 65, 20, 22, test_pf, -EBUSY},   // set range overlaps by one
		{30, 32, 59, 61, test_pf, -EBUSY},   // get range overlaps
		{56, 60, 56, 60, test_pf, 0},        // just below both
		{60, 64, 60, 64, other_pf, 0},       // same ranges, another family
	};
	for (const Case &c : cases) {
		struct nf_sockopt_ops o = ops_of(c.pf, c.set_min, c.set_max, c.get_min, c.get_max);
		const int ret = nf_register_sockopt(&o);
		KT_EXPECT_EQ(ret, c.result);
		if (ret == 0)
			nf_unregister_sockopt(&o);
	}

	// The handler gets the option number; the upper end is outside.
	KT_EXPECT_EQ(nf_setsockopt(nullptr, test_pf, 61, nullptr, 4), 0);
	KT_EXPECT_EQ(last_set, 61);
	KT_EXPECT_EQ(nf_setsockopt(nullptr, test_pf, 64, nullptr, 4), -ENOPROTOOPT);
	KT_EXPECT_EQ(nf_setsockopt(nullptr, other_pf, 61, nullptr, 4), -ENOPROTOOPT);
	int len = 0;
	KT_EXPECT_EQ(nf_getsockopt(nullptr, test_pf, 60, nullptr, &len), 0);
	KT_EXPECT_EQ(last_get, 60);
	KT_EXPECT_EQ(len, 4);
	KT_EXPECT_EQ(nf_getsockopt(nullptr, test_pf, 59, nullptr, &len), -ENOPROTOOPT);

	// Without a compat handler the compat call takes the plain one; with
	// one, that one.
	len = 0;
	last_get = -1;
	KT_EXPECT_EQ(compat_nf_getsockopt(nullptr, test_pf, 62, nullptr, &len), 0);
	KT_EXPECT_EQ(last_get, 62);
	KT_EXPECT_EQ(compat_gets, 0);
	KT_EXPECT_EQ(compat_nf_setsockopt(nullptr, test_pf, 63, nullptr, 4), 0);
	KT_EXPECT_EQ(last_set, 63);
	nf_unregister_sockopt(&first);
	first.compat_get = test_compat_get;
	KT_ASSERT_EQ(nf_register_sockopt(&first), 0);
	KT_EXPECT_EQ(compat_nf_getsockopt(nullptr, test_pf, 63, nullptr, &len), 0);
	KT_EXPECT_EQ(compat_gets, 1);
	nf_unregister_sockopt(&first);
	KT_EXPECT_EQ(nf_setsockopt(nullptr, test_pf, 61, nullptr, 4), -ENOPROTOOPT);
}
