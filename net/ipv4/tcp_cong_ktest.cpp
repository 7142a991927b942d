// The congestion-control registry as the kernel keeps it: what registration
// refuses, an allowed list naming an unknown algorithm changing nothing,
// and a choice made on a closed socket waiting for connection start before
// its set-up runs.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/tcp_output.h>

namespace {

int test_ca_inits;
int test_ca_releases;

void test_ca_init(struct sock *) { test_ca_inits++; }
void test_ca_release(struct sock *) { test_ca_releases++; }

// Registered only while a case runs; allowed, so any user may pick it.
constinit struct tcp_congestion_ops test_ca = {
	.flags = TCP_CONG_NON_RESTRICTED,
	.init = test_ca_init,
	.release = test_ca_release,
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "varno-ktest",
	.owner = nullptr,
};

// A second table under Reno's name, and one missing a required operation.
constinit struct tcp_congestion_ops second_reno = {
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "reno",
};
constinit struct tcp_congestion_ops no_cong_avoid = {
	.ssthresh = tcp_reno_ssthresh,
	.name = "varno-half",
};

// Unregisters on every exit of a case that registered the test table.
struct TestCaRegistration {
	int err;
	TestCaRegistration() : err(tcp_register_congestion_control(&test_ca)) {}
	~TestCaRegistration()
	{
		if (err == 0)
			tcp_unregister_congestion_control(&test_ca);
	}
	TestCaRegistration(const TestCaRegistration &) = delete;
	TestCaRegistration &operator=(const TestCaRegistration &) = delete;
};

// Puts the allowed list back as it was when the case started.
struct AllowedListRestore {
	char saved[TCP_CA_NAME_MAX * 8];
	AllowedListRestore() { tcp_get_allowed_congestion_control(saved, sizeof(saved)); }
	~AllowedListRestore() { tcp_set_allowed_congestion_control(saved); }
	AllowedListRestore(const AllowedListRestore &) = delete;
	AllowedListRestore &operator=(const AllowedListRestore &) = delete;
};

} // namespace

KTEST(tcp_cong, registration_refuses_duplicates_and_missing_operations)
{
	const int notices = ktest_log_count("TCP: reno already registered");
	KT_EXPECT_EQ(tcp_register_congestion_control(&second_reno), -EEXIST);
	KT_EXPECT_EQ(ktest_log_count("TCP: reno already registered"), notices + 1);
	KT_EXPECT_EQ(tcp_register_congestion_control(&no_cong_avoid), -EINVAL);
	{
		RcuReadGuard rcu;
		KT_EXPECT(tcp_ca_find("reno") == &tcp_reno);
		KT_EXPECT(tcp_ca_find("varno-half") == nullptr);
	}

	// A new name goes to the tail: the default stays first.
	TestCaRegistration reg;
	KT_ASSERT_EQ(reg.err, 0);
	char names[TCP_CA_NAME_MAX * 8];
	tcp_get_available_congestion_control(names, sizeof(names));
	KT_EXPECT_STREQ(names, "cubic reno varno-ktest");
}

KTEST(tcp_cong, allowed_list_with_unknown_name_changes_nothing)
{
	AllowedListRestore restore;
	char before[TCP_CA_NAME_MAX * 8];
	tcp_get_allowed_congestion_control(before, sizeof(before));
	KT_ASSERT_STREQ(before, "cubic reno");

	char unknown[] = "reno varno-nosuch";
	KT_EXPECT_EQ(tcp_set_allowed_congestion_control(unknown), -ENOENT);
	char after[TCP_CA_NAME_MAX * 8];
	tcp_get_allowed_congestion_control(after, sizeof(after));
	KT_EXPECT_STREQ(after, "cubic reno");

	char only_reno[] = "reno";
	KT_EXPECT_EQ(tcp_set_allowed_congestion_control(only_reno), 0);
	tcp_get_allowed_congestion_control(after, sizeof(after));
	KT_EXPECT_STREQ(after, "reno");
	// The default still applies to new connections.
	char name[TCP_CA_NAME_MAX];
	tcp_get_default_congestion_control(name);
	KT_EXPECT_STREQ(name, "cubic");
}

KTEST(tcp_cong, choice_on_closed_socket_runs_init_at_connection_start)
{
	TestCaRegistration reg;
	KT_ASSERT_EQ(reg.err, 0);
	auto *tp = static_cast<struct tcp_sock *>(kzalloc(sizeof(struct tcp_sock), GFP_KERNEL));
	KT_ASSERT(tp);
	auto *sk = reinterpret_cast<struct sock *>(tp);
	sk->sk_net = &init_net;
	sk->sk_state = TCP_CLOSE;
	inet_csk(sk)->icsk_ca_ops = &tcp_init_congestion_ops;
	test_ca_inits = 0;
	test_ca_releases = 0;

	KT_EXPECT_EQ(tcp_set_congestion_control(sk, "varno-nosuch"), -ENOENT);
	KT_EXPECT(inet_csk(sk)->icsk_ca_ops == &tcp_init_congestion_ops);

	KT_EXPECT_EQ(tcp_set_congestion_control(sk, "varno-ktest"), 0);
	KT_EXPECT(inet_csk(sk)->icsk_ca_ops == &test_ca);
	KT_EXPECT_EQ(test_ca_inits, 0);
	// Choosing the table already in use is a no-op.
	KT_EXPECT_EQ(tcp_set_congestion_control(sk, "varno-ktest"), 0);
	KT_EXPECT_EQ(test_ca_releases, 0);

	// Connection start keeps the explicit choice and sets it up once.
	tcp_init_congestion_control(sk);
	KT_EXPECT(inet_csk(sk)->icsk_ca_ops == &test_ca);
	KT_EXPECT_EQ(test_ca_inits, 1);

	// Switching away tears the old one down.
	KT_EXPECT_EQ(tcp_set_congestion_control(sk, "reno"), 0);
	KT_EXPECT_EQ(test_ca_releases, 1);
	tcp_cleanup_congestion_control(sk);
	kfree(tp);
}
