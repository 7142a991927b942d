// Network namespaces and the per-namespace operation registry: subsystems
// and devices declare their per-namespace set-up and tear-down once, and
// every namespace, those that exist at registration and those created
// later, gets them in registration order, subsystems before devices. A
// namespace whose last reference goes is torn down in the reverse order on
// the clean-up work queue, in batches.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/net_namespace.h>
#include <varno/nsproxy.h>
#include <varno/panic.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/proc_ns.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/workqueue.h>

#include "net_namespace_internal.h"

static DEFINE_MUTEX(net_mutex);

// Both under net_mutex.
struct list_head net_namespace_list = LIST_HEAD_INIT(net_namespace_list);
EXPORT_SYMBOL(net_namespace_list);
// The records in set-up order, under net_mutex.
static constinit pernet::Registry registry = {LIST_HEAD_INIT(registry.list), &registry.list};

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

int register_pernet_operations(struct list_head *insert_before, struct pernet_operations *ops, struct list_head *nets)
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

void unregister_pernet_operations(struct pernet_operations *ops, struct list_head *nets)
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
	atomic_set(&net->passive, 1);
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

// Subsystems go in at the end of their section, just before the first
// device record.
int register_subsys(Registry &r, struct pernet_operations *ops, struct list_head *nets)
{
	return register_pernet_operations(r.first_device, ops, nets);
}

int register_device(Registry &r, struct pernet_operations *ops, struct list_head *nets)
{
	const int error = register_pernet_operations(&r.list, ops, nets);
	if (!error && r.first_device == &r.list)
		r.first_device = &ops->list;
	return error;
}

void unregister_subsys(Registry &, struct pernet_operations *ops, struct list_head *nets)
{
	unregister_pernet_operations(ops, nets);
}

void unregister_device(Registry &r, struct pernet_operations *ops, struct list_head *nets)
{
	if (&ops->list == r.first_device)
		r.first_device = r.first_device->next;
	unregister_pernet_operations(ops, nets);
}

} // namespace pernet

namespace {

constexpr unsigned long CLONE_NEWNET = 0x40000000UL;

struct kmem_cache *net_cachep;
struct workqueue_struct *netns_wq;

// Namespaces whose last count reference went, waiting for clean-up.
// Interrupts are saved: the last reference may go in interrupt context.
DEFINE_SPINLOCK(cleanup_list_lock);
LIST_HEAD(cleanup_list); // under cleanup_list_lock

struct net *net_alloc()
{
	struct net_generic *ng = net_alloc_generic(max_gen_ptrs);
	if (!ng)
		return nullptr;
	auto *net = static_cast<struct net *>(kmem_cache_zalloc(net_cachep, GFP_KERNEL));
	if (!net) {
		kfree(ng);
		return nullptr;
	}
	net->gen = ng;
	INIT_LIST_HEAD(&net->dev_base_head);
	INIT_LIST_HEAD(&net->rules_ops);
	spin_lock_init(&net->rules_mod_lock);
	INIT_LIST_HEAD(&net->list);
	INIT_LIST_HEAD(&net->exit_list);
	INIT_LIST_HEAD(&net->cleanup_list);
	return net;
}

void net_free(struct net *net)
{
	kfree(net->gen);
	kmem_cache_free(net_cachep, net);
}

// Tears down every namespace queued so far, as one batch: out of the list
// first, so that no walker finds them, then every record's exit in reverse
// registration order (devices before subsystems), then their data.
void cleanup_net(struct work_struct *)
{
	LIST_HEAD(net_kill_list);
	{
		SpinLockIrqSaveGuard guard(cleanup_list_lock);
		list_replace_init(&cleanup_list, &net_kill_list);
	}
	LIST_HEAD(net_exit_list);
	{
		MutexGuard guard(net_mutex);
		{
			RtnlGuard rtnl;
			struct net *net;
			list_for_each_entry(net, &net_kill_list, cleanup_list) {
				list_del_rcu(&net->list);
				list_add_tail(&net->exit_list, &net_exit_list);
			}
		}
		synchronize_rcu();
		struct pernet_operations *ops;
		list_for_each_entry_reverse(ops, &registry.list, list)
			ops_exit_list(ops, &net_exit_list);
		list_for_each_entry_reverse(ops, &registry.list, list)
			ops_free_list(ops, &net_exit_list);
	}
	rcu_barrier();
	struct net *net, *tmp;
	list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) {
		list_del_init(&net->exit_list);
		put_user_ns(net->user_ns);
		net_drop_ns(net);
	}
}

DECLARE_WORK(net_cleanup_work, cleanup_net);

} // namespace

extern "C" void net_drop_ns(struct net *net)
{
	if (net && atomic_dec_and_test(&net->passive))
		net_free(net);
}

extern "C" void __put_net(struct net *net)
{
	BUG_ON(net == &init_net);
	{
		SpinLockIrqSaveGuard guard(cleanup_list_lock);
		list_add(&net->cleanup_list, &cleanup_list);
	}
	queue_work(netns_wq, &net_cleanup_work);
}
EXPORT_SYMBOL_GPL(__put_net);

extern "C" void net_ns_barrier(void)
{
	flush_workqueue(netns_wq);
}

extern "C" struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net)
{
	if (!(flags & CLONE_NEWNET))
		return get_net(old_net);
	struct net *net = net_alloc();
	if (!net)
		return ERR_PTR<struct net>(-ENOMEM);
	get_user_ns(user_ns);
	MutexGuard guard(net_mutex);
	if (const int err = setup_net(net, user_ns)) {
		put_user_ns(user_ns);
		net_drop_ns(net);
		return ERR_PTR<struct net>(err);
	}
	RtnlGuard rtnl;
	list_add_tail_rcu(&net->list, &net_namespace_list);
	return net;
}

extern "C" struct net *current_net(void)
{
	// A task's own namespace set changes only under the task itself.
	struct nsproxy *nsproxy = current->nsproxy;
	return nsproxy ? nsproxy->net_ns : &init_net;
}
EXPORT_SYMBOL(current_net);

extern "C" struct net *get_net_ns_by_pid(int pid)
{
	RcuReadGuard rcu;
	struct task_struct *task = find_task_by_vpid(pid);
	if (!task)
		return ERR_PTR<struct net>(-ESRCH);
	struct nsproxy *nsproxy = rcu_dereference(task->nsproxy);
	if (!nsproxy)
		return ERR_PTR<struct net>(-ESRCH);
	return get_net(nsproxy->net_ns);
}
EXPORT_SYMBOL_GPL(get_net_ns_by_pid);

extern "C" struct net *get_net_ns_by_fd(int fd)
{
	struct file *file = proc_ns_fget(fd);
	if (IS_ERR(file))
		return ERR_PTR<struct net>(PTR_ERR(file));
	struct proc_ns *ei = get_proc_ns(file_inode(file));
	struct net *net = ei->ns_ops == &netns_operations ? get_net(static_cast<struct net *>(ei->ns))
							  : ERR_PTR<struct net>(-EINVAL);
	fput(file);
	return net;
}
EXPORT_SYMBOL_GPL(get_net_ns_by_fd);

namespace {

void *netns_get(struct task_struct *task)
{
	// A set is freed only a grace period after its last task left it.
	RcuReadGuard rcu;
	struct nsproxy *nsproxy = rcu_dereference(task->nsproxy);
	return nsproxy ? get_net(nsproxy->net_ns) : nullptr;
}

void netns_put(void *ns) { put_net(static_cast<struct net *>(ns)); }

int netns_install(struct nsproxy *nsproxy, void *ns)
{
	auto *net = static_cast<struct net *>(ns);
	if (!ns_capable(net->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	put_net(nsproxy->net_ns);
	nsproxy->net_ns = get_net(net);
	return 0;
}

unsigned int netns_inum(void *ns) { return static_cast<struct net *>(ns)->proc_inum; }

// The namespace-file inode number of every namespace.
int net_ns_net_init(struct net *net) { return proc_alloc_inum(&net->proc_inum); }
void net_ns_net_exit(struct net *net) { proc_free_inum(net->proc_inum); }

constinit struct pernet_operations net_ns_ops = pernet_ops(net_ns_net_init, net_ns_net_exit);

} // namespace

extern "C" const struct proc_ns_operations netns_operations = {
	.name = "net",
	.type = static_cast<int>(CLONE_NEWNET),
	.get = netns_get,
	.put = netns_put,
	.install = netns_install,
	.inum = netns_inum,
};

extern "C" int setup_net(struct net *net, struct user_namespace *user_ns)
{
	BUG_ON(!mutex_is_locked(&net_mutex));
	return pernet::setup(net, user_ns, &registry.list);
}

extern "C" int register_pernet_subsys(struct pernet_operations *ops)
{
	MutexGuard guard(net_mutex);
	return pernet::register_subsys(registry, ops, &net_namespace_list);
}
EXPORT_SYMBOL_GPL(register_pernet_subsys);

extern "C" void unregister_pernet_subsys(struct pernet_operations *ops)
{
	MutexGuard guard(net_mutex);
	pernet::unregister_subsys(registry, ops, &net_namespace_list);
}
EXPORT_SYMBOL_GPL(unregister_pernet_subsys);

extern "C" int register_pernet_device(struct pernet_operations *ops)
{
	MutexGuard guard(net_mutex);
	return pernet::register_device(registry, ops, &net_namespace_list);
}
EXPORT_SYMBOL_GPL(register_pernet_device);

extern "C" void unregister_pernet_device(struct pernet_operations *ops)
{
	MutexGuard guard(net_mutex);
	pernet::unregister_device(registry, ops, &net_namespace_list);
}
EXPORT_SYMBOL_GPL(unregister_pernet_device);

// The initial namespace joins the list before any record registers.
static int __init net_ns_init(void)
{
	net_cachep = kmem_cache_create("net_namespace", sizeof(struct net), 64, SLAB_PANIC, nullptr);
	netns_wq = alloc_ordered_workqueue("netns", WQ_MEM_RECLAIM);
	if (!netns_wq)
		panic("Could not create netns workq");
	struct net_generic *ng = net_alloc_generic(max_gen_ptrs);
	if (!ng)
		panic("Could not allocate generic netns");
	{
		MutexGuard guard(net_mutex);
		init_net.gen = ng;
		INIT_LIST_HEAD(&init_net.exit_list);
		INIT_LIST_HEAD(&init_net.cleanup_list);
		if (setup_net(&init_net, init_net.user_ns))
			panic("Could not setup the initial network namespace");
		list_add_tail(&init_net.list, &net_namespace_list);
	}
	register_pernet_subsys(&net_ns_ops);
	return 0;
}
pure_initcall(net_ns_init);
