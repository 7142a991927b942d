// The logger registry in a namespace of the test's own: registration per
// family and for all families, binding by name (a prefix without regard
// to case), set against bind, unset, and the prefix nf_log_packet hands
// over.
#include <varno/err.h>
#include <varno/ktest.h>
#include <uapi/varno/sched.h>
#include <varno/net_namespace.h>
#include <varno/user_namespace.h>
#include <varno/nf_log.h>
#include <varno/string.h>

namespace {

char last_prefix[160];
int logged;
u8 logged_pf;

void test_logfn(struct net *, u8 pf, unsigned int, const struct sk_buff *, const struct net_device *,
		const struct net_device *, const struct nf_loginfo *, const char *prefix)
{
	logged++;
	logged_pf = pf;
	strlcpy(last_prefix, prefix, sizeof(last_prefix));
}

struct nf_logger make_logger(const char *name)
{
	struct nf_logger l = {};
	l.logfn = test_logfn;
	l.name = name;
	return l;
}

} // namespace

KTEST(nf_log, binding_by_name_set_and_unset)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(net));
	struct nf_logger a = make_logger("ktlog_a"), ab = make_logger("ktlog_ab"), all = make_logger("ktlog_all");
	KT_EXPECT_EQ(nf_log_register(NFPROTO_NUMPROTO, &a), -EINVAL);
	KT_ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &a), 0);
	KT_ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &ab), 0);
	KT_ASSERT_EQ(nf_log_register(NFPROTO_UNSPEC, &all), 0);

	// Registering binds nothing.
	KT_EXPECT(!net->nf.nf_loggers[NFPROTO_IPV4]);
	// A name registered for another family only.
	KT_EXPECT_EQ(nf_log_bind_pf(net, NFPROTO_IPV6, &a), -ENOENT);
	KT_EXPECT_EQ(nf_log_bind_pf(net, NFPROTO_NUMPROTO, &a), -EINVAL);
	// "ktlog_ab" begins with "ktlog_a", registered first: the lookup by
	// the longer name still finds it and binds the logger given.
	KT_EXPECT_EQ(nf_log_bind_pf(net, NFPROTO_IPV4, &ab), 0);
	KT_EXPECT(net->nf.nf_loggers[NFPROTO_IPV4] == &ab);
	// A logger of every family is found in any family.
	KT_EXPECT_EQ(nf_log_bind_pf(net, NFPROTO_IPV6, &all), 0);
	KT_EXPECT(net->nf.nf_loggers[NFPROTO_IPV6] == &all);

	// nf_log_set never replaces a binding.
	nf_log_set(net, NFPROTO_IPV4, &a);
	KT_EXPECT(net->nf.nf_loggers[NFPROTO_IPV4] == &ab);
	nf_log_set(net, NFPROTO_ARP, &a);
	KT_EXPECT(net->nf.nf_loggers[NFPROTO_ARP] == &a);
	nf_log_set(net, NFPROTO_UNSPEC, &a);
	KT_EXPECT(!net->nf.nf_loggers[NFPROTO_UNSPEC]);

	// The prefix is formatted, cut to 127 characters and terminated.
	logged = 0;
	nf_log_packet(net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, nullptr, "pf %d %s", 2, "in");
	KT_EXPECT_EQ(logged, 1);
	KT_EXPECT_EQ(logged_pf, NFPROTO_IPV4);
	KT_EXPECT_STREQ(last_prefix, "pf 2 in");
	char longer[200];
	memset(longer, 'x', sizeof(longer) - 1);
	longer[sizeof(longer) - 1] = '\0';
	nf_log_packet(net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, nullptr, "%s", longer);
	KT_EXPECT_EQ(strlen(last_prefix), 127u);
	// No binding: nothing is called.
	nf_log_packet(net, NFPROTO_DECNET, 1, nullptr, nullptr, nullptr, nullptr, "none");
	KT_EXPECT_EQ(logged, 2);

	// Unset clears every binding to the logger, and only those.
	nf_log_unset(net, &a);
	KT_EXPECT(!net->nf.nf_loggers[NFPROTO_ARP]);
	KT_EXPECT(net->nf.nf_loggers[NFPROTO_IPV4] == &ab);
	nf_log_unbind_pf(net, NFPROTO_IPV4);
	nf_log_unbind_pf(net, NFPROTO_NUMPROTO);
	KT_EXPECT(!net->nf.nf_loggers[NFPROTO_IPV4]);

	nf_log_unset(net, &all);
	nf_log_unset(net, &ab);
	nf_log_unregister(&all);
	nf_log_unregister(&ab);
	nf_log_unregister(&a);
	put_net(net);
	// Its clean-up frees sockets: done before the next test counts any.
	net_ns_barrier();
}
