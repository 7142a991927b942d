// uevents: the KEY=value lists that tell user space a kobject was added,
// removed, changed, moved, brought online or taken offline, numbered in
// order, broadcast to group 1 of the kobject-uevent netlink unit of every
// network namespace and handed to the configured helper program.
#include <varno/scope_exit.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "kobject_uevent_rules.h"

static_assert(uevent_rules::num_envp == UEVENT_NUM_ENVP && uevent_rules::buffer_size == UEVENT_BUFFER_SIZE);
static_assert(uevent_rules::action_count == KOBJ_MAX);

extern "C" {
constinit u64 uevent_seqnum = 0;   // under uevent_sock_mutex
constinit char uevent_helper[uevent_helper_size] = ""; // the program run for each event
}

namespace {
DEFINE_MUTEX(uevent_sock_mutex);

// The kobject-uevent socket of one network namespace.
struct uevent_sock {
	struct list_head list; // in uevent_sock_list, under uevent_sock_mutex
	struct sock *sk;
};
constinit struct list_head uevent_sock_list = LIST_HEAD_INIT(uevent_sock_list); // under uevent_sock_mutex

// Skips listeners outside the kobject's network namespace, when it has one.
// An object whose own parent gives it no namespace type takes the type its
// set's parent gives: members of a set kept under a namespaced object
// belong to that object's namespace.
int kobj_bcast_filter(struct sock *dsk, struct sk_buff *, void *data)
{
	auto *kobj = static_cast<struct kobject *>(data);
	const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
	if (!ops && kobj->kset && kobj->kset->kobj.parent)
		ops = kobj_ns_ops(kobj->kset->kobj.parent);
	if (ops && ops->netlink_ns && kobj->ktype->namespace_) {
		const void *sock_ns = ops->netlink_ns(dsk);
		const void *ns = kobj->ktype->namespace_(kobj);
		return sock_ns != ns;
	}
	return 0;
}

// uevent_sock_mutex held. The message: "action@devpath", a NUL, then the
// variables, each with its NUL. Congested or absent listeners are no error.
int uevent_broadcast_locked(struct kobject *kobj, const char *action_string, const char *devpath,
			    const struct kobj_uevent_env *env)
{
	lockdep_assert_held(&uevent_sock_mutex);
	int retval = 0;
	struct uevent_sock *ue_sk;
	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		struct sock *uevent_sock = ue_sk->sk;
		if (!netlink_has_listeners(uevent_sock, 1))
			continue;
		const size_t header = strlen(action_string) + strlen(devpath) + 2;
		struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(header + static_cast<size_t>(env->buflen)),
						GFP_KERNEL);
		if (!skb) {
			retval = -ENOMEM;
			continue;
		}
		char *scratch = reinterpret_cast<char *>(skb_put(skb, static_cast<unsigned int>(header)));
		snprintf(scratch, header, "%s@%s", action_string, devpath);
		for (int i = 0; i < env->envp_idx; i++) {
			const size_t len = strlen(env->envp[i]) + 1;
			memcpy(skb_put(skb, static_cast<unsigned int>(len)), env->envp[i], len);
		}
		NETLINK_CB(skb).dst_group = 1;
		retval = netlink_broadcast_filtered(uevent_sock, skb, 0, 1, GFP_KERNEL, kobj_bcast_filter, kobj);
		if (retval == -ENOBUFS || retval == -ESRCH)
			retval = 0;
	}
	return retval;
}

int init_uevent_argv(struct kobj_uevent_env *env, const char *subsystem)
{
	const int buffer_size = static_cast<int>(sizeof(env->buf)) - env->buflen;
	const int len = static_cast<int>(strlcpy(&env->buf[env->buflen], subsystem, static_cast<size_t>(buffer_size)));
	if (len >= buffer_size) {
		printk(KERN_ERR "init_uevent_argv: buffer size too small\n");
		return -ENOMEM;
	}
	env->argv[0] = uevent_helper;
	env->argv[1] = &env->buf[env->buflen];
	env->argv[2] = nullptr;
	env->buflen += len + 1;
	return 0;
}

// Whether the helper is kept out of the event: it belongs to the initial
// namespace, so it hears objects without namespace operations and those
// whose tag is the initial one.
bool kobj_usermode_filter(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
	if (!ops)
		return false;
	const void *init_ns = ops->initial_ns ? ops->initial_ns() : nullptr;
	const void *ns = kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : nullptr;
	return ns != init_ns;
}

void cleanup_uevent_env(struct subprocess_info *info)
{
	kfree(info->data);
}

} // namespace

extern "C" int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= UEVENT_NUM_ENVP) {
		WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	va_list args;
	va_start(args, format);
	const int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - static_cast<size_t>(env->buflen), format,
				  args);
	va_end(args);
	if (uevent_rules::can_add(env->envp_idx, env->buflen, static_cast<size_t>(len)) != uevent_rules::AddResult::ok) {
		WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}
EXPORT_SYMBOL_GPL(add_uevent_var);

extern "C" int kobject_action_type(const char *buf, size_t count, enum kobject_action *type)
{
	const int action = uevent_rules::action_type(buf, count);
	if (action < 0)
		return -EINVAL;
	*type = static_cast<enum kobject_action>(action);
	return 0;
}

extern "C" int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	// An action outside the table names no event.
	if (action < 0 || action >= KOBJ_MAX)
		return -EINVAL;
	const char *action_string = uevent_rules::action_names[action];
	struct kobject *top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset) {
		pr_debug("kobject: '%s' (%p): %s: attempted to send uevent without kset!\n", kobject_name(kobj), kobj,
			 __func__);
		return -EINVAL;
	}
	struct kset *kset = top_kobj->kset;
	const struct kset_uevent_ops *uevent_ops = kset->uevent_ops;

	if (kobj->uevent_suppress)
		return 0;
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj))
		return 0;
	const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kset, kobj)
							       : kobject_name(&kset->kobj);
	if (!subsystem)
		return 0;

	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	// env is null once the helper machinery owns it.
	ScopeExit free_buffers([&] {
		kfree(devpath);
		kfree(env);
	});
	if (!devpath)
		return -ENOENT;
	int retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (!retval)
		retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (!retval)
		retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	for (int i = 0; !retval && envp_ext && envp_ext[i]; i++)
		retval = add_uevent_var(env, "%s", envp_ext[i]);
	if (!retval && uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kset, kobj, env);
		if (retval)
			pr_debug("kobject: '%s' (%p): %s: uevent() returned %d\n", kobject_name(kobj), kobj, __func__,
				 retval);
	}
	if (retval)
		return retval;

	if (action == KOBJ_ADD)
		kobj->state_add_uevent_sent = 1;
	else if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	{
		MutexGuard guard(uevent_sock_mutex);
		retval = add_uevent_var(env, "SEQNUM=%llu", static_cast<unsigned long long>(++uevent_seqnum));
		if (retval)
			return retval;
		// A socket that could not be sent to does not keep the event
		// from the others or from the helper; its error is the result
		// unless the helper gives one.
		retval = uevent_broadcast_locked(kobj, action_string, devpath, env);
	}
	// Readers of /sys/kernel/uevent_seqnum may poll for new events.
	if (kernel_kobj)
		sysfs_notify(kernel_kobj, nullptr, "uevent_seqnum");

	if (uevent_helper[0] && !kobj_usermode_filter(kobj)) {
		retval = add_uevent_var(env, "HOME=/");
		if (!retval)
			retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
		if (!retval)
			retval = init_uevent_argv(env, subsystem);
		// The list handed over ends with a null entry: one slot stays free.
		if (!retval && env->envp_idx >= UEVENT_NUM_ENVP)
			retval = -ENOMEM;
		if (retval)
			return retval;
		struct subprocess_info *info =
			call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL, nullptr,
						  cleanup_uevent_env, env);
		if (!info)
			return -ENOMEM;
		// The record belongs to the helper machinery from here on.
		env = nullptr;
		return call_usermodehelper_exec(info, UMH_NO_WAIT);
	}
	return retval;
}
EXPORT_SYMBOL_GPL(kobject_uevent_env);

extern "C" int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}
EXPORT_SYMBOL_GPL(kobject_uevent);

static int uevent_net_init(struct net *net)
{
	auto *ue_sk = static_cast<struct uevent_sock *>(kzalloc(sizeof(struct uevent_sock), GFP_KERNEL));
	if (!ue_sk)
		return -ENOMEM;
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = 1;
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
	if (!ue_sk->sk) {
		printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
		kfree(ue_sk);
		return -ENODEV;
	}
	MutexGuard guard(uevent_sock_mutex);
	list_add_tail(&ue_sk->list, &uevent_sock_list);
	return 0;
}

static void uevent_net_exit(struct net *net)
{
	struct uevent_sock *found = nullptr;
	{
		MutexGuard guard(uevent_sock_mutex);
		struct uevent_sock *ue_sk;
		list_for_each_entry(ue_sk, &uevent_sock_list, list) {
			if (netlink_sock_net(ue_sk->sk) == net) {
				found = ue_sk;
				list_del(&ue_sk->list);
				break;
			}
		}
	}
	if (found) {
		netlink_kernel_release(found->sk);
		kfree(found);
	}
}

static constinit struct pernet_operations uevent_net_ops = {
	.list = {nullptr, nullptr},
	.init = uevent_net_init,
	.exit = uevent_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

static int __init kobject_uevent_init(void)
{
	return register_pernet_subsys(&uevent_net_ops);
}
postcore_initcall(kobject_uevent_init);
