// A network namespace of an in-kernel test's own, put when the test ends
// (after the namespace's deferred clean-up has run).
#pragma once

#include <uapi/varno/sched.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/sched.h>
#include <varno/user_namespace.h>

struct TestNet {
	struct net *net;
	TestNet() : net(copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net)) {}
	~TestNet()
	{
		if (!IS_ERR(net)) {
			put_net(net);
			net_ns_barrier();
		}
	}
	TestNet(const TestNet &) = delete;
	TestNet &operator=(const TestNet &) = delete;
	bool ok() const { return !IS_ERR(net); }
};
