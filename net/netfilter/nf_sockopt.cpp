// Ranges of socket options handed to filter modules: the IPv4 and IPv6
// option code offers every option it does not know here.
//
// nf_sockopt_mutex guards the list and is held while searching it; a
// handler runs without it but with a reference on its module, so it may
// sleep and its module stays until it returns.
#include <varno/export.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/netfilter.h>

namespace {

DEFINE_MUTEX(nf_sockopt_mutex);
// Newest first.
constinit struct list_head nf_sockopts = LIST_HEAD_INIT(nf_sockopts);

constexpr bool ranges_overlap(int min_a, int max_a, int min_b, int max_b) { return min_a < max_b && min_b < max_a; }

// The registration whose range holds val, with a reference on its module;
// or -ENOPROTOOPT. A registration of the family whose module is going
// away ends the search.
struct nf_sockopt_ops *nf_sockopt_find(u8 pf, int val, bool get, int *err)
{
	InterruptibleMutexGuard guard(nf_sockopt_mutex);
	if ((*err = guard.error()))
		return nullptr;
	*err = -ENOPROTOOPT;
	struct nf_sockopt_ops *ops;
	list_for_each_entry(ops, &nf_sockopts, list)
	{
		if (ops->pf != pf)
			continue;
		if (!try_module_get(ops->owner))
			return nullptr;
		if (get ? val >= ops->get_optmin && val < ops->get_optmax
			: val >= ops->set_optmin && val < ops->set_optmax) {
			*err = 0;
			return ops;
		}
		module_put(ops->owner);
	}
	return nullptr;
}

// Which handler a call takes: the compat one when asked for and given.
enum class Abi { native, compat };

template <Abi abi>
int nf_sockopt_set(struct sock *sk, u8 pf, int val, char __user *opt, unsigned int len)
{
	int err;
	struct nf_sockopt_ops *ops = nf_sockopt_find(pf, val, false, &err);
	if (!ops)
		return err;
	auto *set = abi == Abi::compat && ops->compat_set ? ops->compat_set : ops->set;
	err = set(sk, val, opt, len);
	module_put(ops->owner);
	return err;
}

template <Abi abi>
int nf_sockopt_get(struct sock *sk, u8 pf, int val, char __user *opt, int *len)
{
	int err;
	struct nf_sockopt_ops *ops = nf_sockopt_find(pf, val, true, &err);
	if (!ops)
		return err;
	auto *get = abi == Abi::compat && ops->compat_get ? ops->compat_get : ops->get;
	err = get(sk, val, opt, len);
	module_put(ops->owner);
	return err;
}

} // namespace

extern "C" {

int nf_register_sockopt(struct nf_sockopt_ops *reg)
{
	InterruptibleMutexGuard guard(nf_sockopt_mutex);
	if (const int err = guard.error())
		return err;
	struct nf_sockopt_ops *ops;
	list_for_each_entry(ops, &nf_sockopts, list)
	{
		if (ops->pf != reg->pf)
			continue;
		if (ranges_overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
		    ranges_overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax))
			return -EBUSY;
	}
	list_add(&reg->list, &nf_sockopts);
	return 0;
}
EXPORT_SYMBOL(nf_register_sockopt);

void nf_unregister_sockopt(struct nf_sockopt_ops *reg)
{
	MutexGuard guard(nf_sockopt_mutex);
	list_del(&reg->list);
}
EXPORT_SYMBOL(nf_unregister_sockopt);

int nf_setsockopt(struct sock *sk, u8 pf, int val, char __user *opt, unsigned int len)
{
	return nf_sockopt_set<Abi::native>(sk, pf, val, opt, len);
}
EXPORT_SYMBOL(nf_setsockopt);

int nf_getsockopt(struct sock *sk, u8 pf, int val, char __user *opt, int *len)
{
	return nf_sockopt_get<Abi::native>(sk, pf, val, opt, len);
}
EXPORT_SYMBOL(nf_getsockopt);

int compat_nf_setsockopt(struct sock *sk, u8 pf, int val, char __user *opt, unsigned int len)
{
	return nf_sockopt_set<Abi::compat>(sk, pf, val, opt, len);
}
EXPORT_SYMBOL(compat_nf_setsockopt);

int compat_nf_getsockopt(struct sock *sk, u8 pf, int val, char __user *opt, int *len)
{
	return nf_sockopt_get<Abi::compat>(sk, pf, val, opt, len);
}
EXPORT_SYMBOL(compat_nf_getsockopt);

} // extern "C"
