// The per-namespace operation registry: subsystems and devices declare
// their per-namespace set-up and tear-down once, and every namespace, those
// that exist at registration and those created later, gets them in
// registration order, subsystems before devices.
//
// Only the initial namespace exists for now; the registry already runs
// each record for every namespace on the list, so creating namespaces adds
// no new rule here.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/net_namespace.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "net_namespace_internal.h"

static DEFINE_MUTEX(net_mutex);

// Both under net_mutex.
struct list_head net_namespace_list = LIST_HEAD_INIT(net_namespace_list);
EXPORT_SYMBOL(net_namespace_list);
static constinit struct list_head pernet_list = LIST_HEAD_INIT(pernet_list);
// The first device record, or pernet_list itself when there is none:
// subsystem records go in before it.
static constinit struct list_head *first_device = &pernet_list;

// Slot numbers of per-namespace data, from 1; the highest handed out sizes
// new generic arrays. Under net_mutex.
static DEFINE_IDA(net_generic_ids);
static constinit unsigned int max_gen_ptrs = 13;

extern "C" void *net_generic(const struct net *net, int id)
{
	BUG_ON(id <= 0);
	rcu_read_lock();
	struct net_generic *ng = __atomic_load_n(&net->gen, __ATOMIC_ACQUIRE);
	void *ptr = ng && static_cast<unsigned int>(id) <= ng->len ? ng->ptr[id - 1] : nullptr;
	rcu_read_unlock();
	return ptr;
}
EXPORT_SYMBOL(net_generic);

static struct net_generic *net_alloc_generic(unsigned int len)
{
	auto *ng = static_cast<struct net_generic *>(
		kzalloc(sizeof(struct net_generic) + len * sizeof(void *), GFP_KERNEL));
	if (ng)
		ng->len = len;
	return ng;
}

// Stores data in slot id, growing the namespace's array when the slot lies
// beyond it; the old array goes after a grace period (readers walk it
// under RCU).
static int net_assign_generic(struct net *net, int id, void *data)
{
	struct net_generic *ng = net->gen;
	if (!ng || ng->len < static_cast<unsigned int>(id)) {
		const unsigned int len = max_gen_ptrs > static_cast<unsigned int>(id) ? max_gen_ptrs
										 : static_cast<unsigned int>(id);
		struct net_generic *bigger = net_alloc_generic(len);
		if (!bigger)
			return -ENOMEM;
		if (ng)
			memcpy(bigger->ptr, ng->ptr, ng->len * sizeof(void *));
		__atomic_store_n(&net->gen, bigger, __ATOMIC_RELEASE);
		if (ng)
			kfree_rcu(ng, rcu);
		ng = bigger;
	}
	ng->ptr[id - 1] = data;
	return 0;
}

static int ops_init(const struct pernet_operations *ops, struct net *net)
{
	void *data = nullptr;
	if (ops->id && ops->size) {
		BUG_ON(*ops->id <= 0);
		data = kzalloc(ops->size, GFP_KERNEL);
		if (!data)
			return -ENOMEM;
		if (const int err = net_assign_generic(net, *ops->id, data)) {
			kfree(data);
			return err;
		}
	}
	const int err = ops->init ? ops->init(net) : 0;
	if (err && data) {
		net->gen->ptr[*ops->id - 1] = nullptr;
		kfree(data);
	}
	return err;
}

static void ops_exit_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net *net;
	if (ops->exit)
		list_for_each_entry(net, net_exit_list, exit_list)
			ops->exit(net);
	if (ops->exit_batch)
		ops->exit_batch(net_exit_list);
}

static void ops_free_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	if (!ops->id || !ops->size)
		return;
	struct net *net;
	list_for_each_entry(net, net_exit_list, exit_list) {
		if (net->gen && static_cast<unsigned int>(*ops->id) <= net->gen->len) {
			kfree(net->gen->ptr[*ops->id - 1]);
			net->gen->ptr[*ops->id - 1] = nullptr;
		}
	}
}

namespace pernet {

int register_operations(struct list_head *insert_before, struct pernet_operations *ops, struct list_head *nets)
{
	if (ops->id) {
		const int id = ida_simple_get(&net_generic_ids, 1, 0, GFP_KERNEL);
		if (id < 0)
			return id;
		*ops->id = id;
		if (static_cast<unsigned int>(id) > max_gen_ptrs)
			max_gen_ptrs = static_cast<unsigned int>(id);
	}
	list_add_tail(&ops->list, insert_before);
	if (!ops->init && !(ops->id && ops->size))
		return 0;
	LIST_HEAD(net_exit_list);
	struct net *net;
	list_for_each_entry(net, nets, list) {
		if (const int err = ops_init(ops, net)) {
			// As if never registered: undo the namespaces that
			// succeeded.
			list_del(&ops->list);
			ops_exit_list(ops, &net_exit_list);
			ops_free_list(ops, &net_exit_list);
			rcu_barrier();
			if (ops->id)
				ida_simple_remove(&net_generic_ids, static_cast<unsigned int>(*ops->id));
			return err;
		}
		list_add_tail(&net->exit_list, &net_exit_list);
	}
	return 0;
}

void unregister_operations(struct pernet_operations *ops, struct list_head *nets)
{
	list_del(&ops->list);
	LIST_HEAD(net_exit_list);
	struct net *net;
	list_for_each_entry(net, nets, list)
		list_add_tail(&net->exit_list, &net_exit_list);
	ops_exit_list(ops, &net_exit_list);
	ops_free_list(ops, &net_exit_list);
	rcu_barrier();
	if (ops->id)
		ida_simple_remove(&net_generic_ids, static_cast<unsigned int>(*ops->id));
}

int setup(struct net *net, struct user_namespace *user_ns, struct list_head *ops_list)
{
	atomic_set(&net->count, 1);
	net->dev_base_seq = 1;
	net->user_ns = user_ns;
	struct pernet_operations *ops;
	list_for_each_entry(ops, ops_list, list) {
		const int error = ops_init(ops, net);
		if (error >= 0)
			continue;
		// Undo exactly the records before the failing one, in reverse.
		LIST_HEAD(net_exit_list);
		list_add(&net->exit_list, &net_exit_list);
		struct pernet_operations *failed = ops;
		list_for_each_entry_continue_reverse(ops, ops_list, list)
			ops_exit_list(ops, &net_exit_list);
		ops = failed;
		list_for_each_entry_continue_reverse(ops, ops_list, list)
			ops_free_list(ops, &net_exit_list);
		rcu_barrier();
		return error;
	}
	return 0;
}

} // namespace pernet

extern "C" int setup_net(struct net *net, struct user_namespace *user_ns)
{
	BUG_ON(!mutex_is_locked(&net_mutex));
	return pernet::setup(net, user_ns, &pernet_list);
}

extern "C" int register_pernet_subsys(struct pernet_operations *ops)
{
	MutexGuard guard(net_mutex);
	return pernet::register_operations(first_device, ops, &net_namespace_list);
}
EXPORT_SYMBOL_GPL(register_pernet_subsys);

extern "C" void unregister_pernet_subsys(struct pernet_operations *ops)
{
	MutexGuard guard(net_mutex);
	pernet::unregister_operations(ops, &net_namespace_list);
}
EXPORT_SYMBOL_GPL(unregister_pernet_subsys);

extern "C" int register_pernet_device(struct pernet_operations *ops)
{
	MutexGuard guard(net_mutex);
	const int error = pernet::register_operations(&pernet_list, ops, &net_namespace_list);
	if (!error && first_device == &pernet_list)
		first_device = &ops->list;
	return error;
}
EXPORT_SYMBOL_GPL(register_pernet_device);

extern "C" void unregister_pernet_device(struct pernet_operations *ops)
{
	MutexGuard guard(net_mutex);
	if (&ops->list == first_device)
		first_device = first_device->next;
	pernet::unregister_operations(ops, &net_namespace_list);
}
EXPORT_SYMBOL_GPL(unregister_pernet_device);

// The initial namespace joins the list before any record registers.
static int __init net_ns_init(void)
{
	struct net_generic *ng = net_alloc_generic(max_gen_ptrs);
	if (!ng)
		panic("Could not allocate generic netns");
	MutexGuard guard(net_mutex);
	init_net.gen = ng;
	INIT_LIST_HEAD(&init_net.exit_list);
	if (setup_net(&init_net, init_net.user_ns))
		panic("Could not setup the initial network namespace");
	list_add_tail(&init_net.list, &net_namespace_list);
	return 0;
}
pure_initcall(net_ns_init);
