// Test module, not part of the system: packet-filter hooks on the local
// delivery point of IPv4 and IPv6 that drop UDP datagrams to port 9 and
// let everything else through. Unloading it brings delivery back. It also
// registers a logger "nf_vtest" for every family, which records nothing:
// it is there to be listed and bound. And it handles the IPv4 and IPv6
// socket options 96 to 99 at level IP and IPv6: setting one keeps an int,
// getting one gives it back.
#include <uapi/varno/ipv6.h>
#include <uapi/varno/socket.h>
#include <varno/byteorder.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/nf_log.h>
#include <varno/netfilter.h>
#include <varno/skbuff.h>
#include <varno/uaccess.h>
#include <varno/udp.h>

#include "nf_vtest_udp.h"

namespace {

constexpr u16 dropped_port = 9;

constinit struct nf_hook_ops vtest_hooks[] = {
	nf_vtest_local_in(nf_vtest_port_hook<NFPROTO_IPV4, dropped_port, NF_DROP>, NFPROTO_IPV4, THIS_MODULE),
	nf_vtest_local_in(nf_vtest_port_hook<NFPROTO_IPV6, dropped_port, NF_DROP>, NFPROTO_IPV6, THIS_MODULE),
};

void vtest_logfn(struct net *, u8, unsigned int, const struct sk_buff *, const struct net_device *,
		 const struct net_device *, const struct nf_loginfo *, const char *)
{
}

struct nf_logger vtest_logger = {
	.me = THIS_MODULE,
	.logfn = vtest_logfn,
	.name = "nf_vtest",
	.list = {},
};

// A namespace's bindings to the logger go before the logger does.
struct pernet_operations vtest_net_ops =
	pernet_ops([](struct net *) { return 0; }, [](struct net *net) { nf_log_unset(net, &vtest_logger); });

int vtest_option_value;

int vtest_set(struct sock *, int, void __user *user, unsigned int len)
{
	if (len < sizeof(int))
		return -EINVAL;
	return copy_from_user(&vtest_option_value, user, sizeof(int)) ? -EFAULT : 0;
}

int vtest_get(struct sock *, int, void __user *user, int *len)
{
	if (*len < static_cast<int>(sizeof(int)))
		return -EINVAL;
	*len = sizeof(int);
	return copy_to_user(user, &vtest_option_value, sizeof(int)) ? -EFAULT : 0;
}

constexpr int vtest_optmin = 96, vtest_optmax = 100;

// The options of family pf, kept in vtest_option_value.
constexpr struct nf_sockopt_ops vtest_sockopt(u8 pf)
{
	return {.list = {nullptr, nullptr}, .pf = pf, .set_optmin = vtest_optmin, .set_optmax = vtest_optmax,
		.set = vtest_set, .compat_set = nullptr, .get_optmin = vtest_optmin, .get_optmax = vtest_optmax,
		.get = vtest_get, .compat_get = nullptr, .owner = THIS_MODULE};
}

constinit struct nf_sockopt_ops vtest_sockopts[] = {vtest_sockopt(AF_INET), vtest_sockopt(AF_INET6)};

} // namespace

// Takes back the first `done` steps of the start-up, last first.
static void nf_vtest_undo(int done)
{
	if (done > 4)
		nf_unregister_sockopt(&vtest_sockopts[1]);
	if (done > 3)
		nf_unregister_sockopt(&vtest_sockopts[0]);
	if (done > 2)
		nf_unregister_hooks(vtest_hooks, 2);
	if (done > 1)
		unregister_pernet_subsys(&vtest_net_ops);
	if (done > 0)
		nf_log_unregister(&vtest_logger);
}

static int __init nf_vtest_init(void)
{
	int (*const steps[])() = {
		[] { return nf_log_register(NFPROTO_UNSPEC, &vtest_logger); },
		[] { return register_pernet_subsys(&vtest_net_ops); },
		[] { return nf_register_hooks(vtest_hooks, 2); },
		[] { return nf_register_sockopt(&vtest_sockopts[0]); },
		[] { return nf_register_sockopt(&vtest_sockopts[1]); },
	};
	for (int done = 0; done < 5; done++) {
		if (const int err = steps[done]()) {
			nf_vtest_undo(done);
			return err;
		}
	}
	return 0;
}

static void nf_vtest_exit(void) { nf_vtest_undo(5); }

module_init(nf_vtest_init);
module_exit(nf_vtest_exit);
