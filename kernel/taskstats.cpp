// Per-task statistics over the generic-netlink family "TASKSTATS": queries
// for one task or one thread group, listeners registered per CPU for the
// record of every task that exits there, and the task states of one
// control group.
//
// Lock order: a CPU's listener semaphore, then nothing else of ours; the
// group's siglock is taken alone.
#include <varno/cgroup.h>
#include <varno/cpumask.h>
#include <varno/cred.h>
#include <varno/delayacct.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/genetlink.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/taskstats_kern.h>
#include <varno/taskstats_rules.h>
#include <varno/tsacct_kern.h>
#include <varno/user_namespace.h>
#include <asm/numa.h>
#include <uapi/varno/taskstats.h>

using namespace taskstats_rules;

static_assert(NR_CPUS == TASKSTATS_CPULIST_CPUS, "a CPU list names every possible CPU");

namespace {

// One port registered for the exits on one CPU.
struct listener {
	struct list_head list;
	u32 pid;    // the netlink port
	char valid; // 0 once a send found the socket gone
};

struct listener_list {
	struct rw_semaphore sem; // exits read, registration and cleanup write
	struct list_head list;   // sem
};

DEFINE_PER_CPU(struct listener_list, listener_array);
// Sequence numbers of the exit notifications sent from each CPU.
DEFINE_PER_CPU(u32, taskstats_seqnum);

constinit struct kmem_cache *taskstats_cache;
// Set once the family is registered: exits report only after that.
constinit bool family_registered;

constexpr struct nla_policy taskstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
	{NLA_UNSPEC, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_STRING, 0}, {NLA_STRING, 0},
};
constexpr struct nla_policy cgroupstats_cmd_get_policy[CGROUPSTATS_CMD_ATTR_MAX + 1] = {
	{NLA_UNSPEC, 0}, {NLA_U32, 0},
};

int taskstats_user_cmd(struct sk_buff *skb, struct genl_info *info);
int cgroupstats_user_cmd(struct sk_buff *skb, struct genl_info *info);

constexpr struct genl_ops taskstats_ops[] = {
	{taskstats_cmd_get_policy, taskstats_user_cmd, nullptr, nullptr, TASKSTATS_CMD_GET, 0, GENL_ADMIN_PERM},
	{cgroupstats_cmd_get_policy, cgroupstats_user_cmd, nullptr, nullptr, CGROUPSTATS_CMD_GET, 0, 0},
};

constinit struct genl_family family = {
	.id = 0,
	.hdrsize = 0,
	.name = TASKSTATS_GENL_NAME,
	.version = TASKSTATS_GENL_VERSION,
	.maxattr = TASKSTATS_CMD_ATTR_MAX,
	.netnsok = false,
	.parallel_ops = false,
	.pre_doit = nullptr,
	.post_doit = nullptr,
	.attrbuf = nullptr,
	.ops = taskstats_ops,
	.mcgrps = nullptr,
	.n_ops = sizeof(taskstats_ops) / sizeof(taskstats_ops[0]),
	.n_mcgrps = 0,
	.mcgrp_offset = 0,
	.family_list = {},
	.module = nullptr,
};

// A message of the family with room for `parts` reply parts: to the
// requester when info is given, else an exit notification with the
// current CPU's next sequence number. *hdr is its generic header.
struct sk_buff *prepare_reply(struct genl_info *info, u8 cmd, int parts, void **hdr, int *err)
{
	struct sk_buff *skb = genlmsg_new(static_cast<size_t>(parts * TASKSTATS_PART_SIZE), GFP_KERNEL);
	if (!skb) {
		*err = -ENOMEM;
		return nullptr;
	}
	if (info) {
		*hdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &family, 0, cmd);
	} else {
		const int cpu = get_cpu();
		const u32 seq = per_cpu(taskstats_seqnum, cpu)++;
		put_cpu();
		*hdr = genlmsg_put(skb, 0, seq, &family, 0, cmd);
	}
	if (!*hdr) {
		nlmsg_free(skb);
		*err = -EINVAL;
		return nullptr;
	}
	return skb;
}

// Appends one part; -EINVAL when it does not fit.
int put_part(struct sk_buff *skb, int aggr, int id_type, u32 id, const struct taskstats *stats)
{
	void *at = nla_reserve_nohdr(skb, TASKSTATS_PART_SIZE);
	if (!at)
		return -EINVAL;
	taskstats_put_part(at, aggr, id_type, id, stats);
	return 0;
}

// Finishes and sends a reply to the requester; a positive count is 0.
int send_reply(struct sk_buff *skb, struct genl_info *info, void *hdr)
{
	genlmsg_end(skb, hdr);
	return genlmsg_reply(skb, info);
}

int fill_stats_for_pid(pid_t pid, struct taskstats *stats)
{
	struct task_struct *tsk;
	{
		RcuReadGuard rcu;
		tsk = find_task_by_vpid(pid);
		if (!tsk)
			return -ESRCH;
		get_task_struct(tsk);
	}
	taskstats_fill_stats(current_user_ns(), task_active_pid_ns(current), tsk, stats);
	put_task_struct(tsk);
	return 0;
}

// The group's accumulated record of its exited threads plus the delays
// and switch counts of every thread still alive.
int fill_stats_for_tgid(pid_t tgid, struct taskstats *stats)
{
	RcuReadGuard rcu;
	struct task_struct *first = find_task_by_vpid(tgid);
	unsigned long flags;
	if (!first || !lock_task_sighand(first, &flags))
		return -ESRCH;
	if (first->signal->stats)
		memcpy(stats, first->signal->stats, sizeof(*stats));
	else
		memset(stats, 0, sizeof(*stats));
	struct task_struct *tsk = first;
	do {
		if (tsk->exit_state)
			continue;
		delayacct_add_tsk(stats, tsk);
		stats->nvcsw += tsk->nvcsw;
		stats->nivcsw += tsk->nivcsw;
	} while_each_thread(first, tsk);
	unlock_task_sighand(first, &flags);
	stats->version = TASKSTATS_VERSION;
	return 0;
}

// The listeners of a mask are added or removed from the requester's port.
int add_del_listener(u32 pid, const unsigned long *mask, bool isadd);

void remove_listener_on(int cpu, u32 pid)
{
	struct listener_list *listeners = &per_cpu(listener_array, cpu);
	WriteSemGuard guard(listeners->sem);
	struct listener *s, *tmp;
	list_for_each_entry_safe(s, tmp, &listeners->list, list) {
		if (s->pid == pid) {
			list_del(&s->list);
			kfree(s);
			break;
		}
	}
}

int add_del_listener(u32 pid, const unsigned long *mask, bool isadd)
{
	if (!bitmap_subset(mask, cpumask_bits(cpu_possible_mask), TASKSTATS_CPULIST_CPUS))
		return -EINVAL;
	if (current_user_ns() != &init_user_ns || task_active_pid_ns(current) != &init_pid_ns)
		return -EINVAL;
	const auto *cpus = reinterpret_cast<const struct cpumask *>(mask);
	unsigned int cpu;
	if (isadd) {
		for_each_cpu(cpu, cpus) {
			auto *s = static_cast<struct listener *>(
				kmalloc_node(sizeof(struct listener), GFP_KERNEL, cpu_to_node(static_cast<int>(cpu))));
			if (!s) {
				for_each_cpu(cpu, cpus)
					remove_listener_on(static_cast<int>(cpu), pid);
				return -ENOMEM;
			}
			s->pid = pid;
			s->valid = 1;
			struct listener_list *listeners = &per_cpu(listener_array, cpu);
			WriteSemGuard guard(listeners->sem);
			bool present = false;
			struct listener *other;
			list_for_each_entry(other, &listeners->list, list) {
				if (other->pid == pid && other->valid) {
					present = true;
					break;
				}
			}
			if (present)
				kfree(s);
			else
				list_add(&s->list, &listeners->list);
		}
		return 0;
	}
	for_each_cpu(cpu, cpus)
		remove_listener_on(static_cast<int>(cpu), pid);
	return 0;
}

int cmd_attr_cpumask(struct genl_info *info, int attr, bool isadd)
{
	DECLARE_BITMAP(mask, TASKSTATS_CPULIST_CPUS) = {};
	const struct nlattr *na = info->attrs[attr];
	const int rc = taskstats_parse_cpulist(nla_data(na), nla_len(na), mask);
	if (rc < 0)
		return rc;
	return add_del_listener(info->snd_portid, mask, isadd);
}

int cmd_attr_id(struct genl_info *info, bool group)
{
	const u32 id = nla_get_u32(info->attrs[group ? TASKSTATS_CMD_ATTR_TGID : TASKSTATS_CMD_ATTR_PID]);
	auto *stats = static_cast<struct taskstats *>(kmem_cache_zalloc(taskstats_cache, GFP_KERNEL));
	if (!stats)
		return -ENOMEM;
	const int rc = group ? fill_stats_for_tgid(static_cast<pid_t>(id), stats)
			     : fill_stats_for_pid(static_cast<pid_t>(id), stats);
	if (rc < 0) {
		kmem_cache_free(taskstats_cache, stats);
		return rc;
	}
	void *hdr;
	int err;
	struct sk_buff *skb = prepare_reply(info, TASKSTATS_CMD_NEW, 1, &hdr, &err);
	if (!skb) {
		kmem_cache_free(taskstats_cache, stats);
		return err;
	}
	err = group ? put_part(skb, TASKSTATS_TYPE_AGGR_TGID, TASKSTATS_TYPE_TGID, id, stats)
		    : put_part(skb, TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_PID, id, stats);
	kmem_cache_free(taskstats_cache, stats);
	if (err) {
		nlmsg_free(skb);
		return err;
	}
	return send_reply(skb, info, hdr);
}

int taskstats_user_cmd(struct sk_buff *, struct genl_info *info)
{
	if (info->attrs[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK])
		return cmd_attr_cpumask(info, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, true);
	if (info->attrs[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK])
		return cmd_attr_cpumask(info, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, false);
	if (info->attrs[TASKSTATS_CMD_ATTR_PID])
		return cmd_attr_id(info, false);
	if (info->attrs[TASKSTATS_CMD_ATTR_TGID])
		return cmd_attr_id(info, true);
	return -EINVAL;
}

int cgroupstats_user_cmd(struct sk_buff *, struct genl_info *info)
{
	const struct nlattr *na = info->attrs[CGROUPSTATS_CMD_ATTR_FD];
	if (!na)
		return -EINVAL;
	struct fd f = fdget(nla_get_u32(na));
	if (!f.file)
		return 0;
	struct cgroupstats stats = {};
	int rc = cgroupstats_build(&stats, f.file->f_path.dentry);
	fdput(f);
	if (rc < 0)
		return rc;
	void *hdr;
	struct sk_buff *skb = prepare_reply(info, CGROUPSTATS_CMD_NEW, 1, &hdr, &rc);
	if (!skb)
		return rc;
	if (nla_put(skb, CGROUPSTATS_TYPE_CGROUP_STATS, sizeof(stats), &stats)) {
		nlmsg_free(skb);
		return -EMSGSIZE;
	}
	return send_reply(skb, info, hdr);
}

// The group's accumulated record, made when a thread of a group that has
// others exits first; NULL for a task alone in its group or when no
// memory could be had.
struct taskstats *taskstats_tgid_alloc(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct taskstats *stats = __atomic_load_n(&sig->stats, __ATOMIC_ACQUIRE);
	if (stats || thread_group_empty(tsk))
		return stats;
	auto *fresh = static_cast<struct taskstats *>(kmem_cache_zalloc(taskstats_cache, GFP_KERNEL));
	{
		SpinLockIrqGuard guard(tsk->sighand->siglock);
		if (!sig->stats) {
			__atomic_store_n(&sig->stats, fresh, __ATOMIC_RELEASE);
			fresh = nullptr;
		}
		stats = sig->stats;
	}
	if (fresh)
		kmem_cache_free(taskstats_cache, fresh);
	return stats;
}

// Adds the exiting thread's delays to its group's record.
void fill_tgid_exit(struct task_struct *tsk)
{
	SpinLockIrqSaveGuard guard(tsk->sighand->siglock);
	if (tsk->signal->stats)
		delayacct_add_tsk(tsk->signal->stats, tsk);
}

// Sends skb to every listener of one CPU: all but the last get a clone. A
// socket that refuses the message is gone; its listener is removed.
void send_cpu_listeners(struct sk_buff *skb, struct listener_list *listeners)
{
	bool invalid = false;
	{
		ReadSemGuard guard(listeners->sem);
		struct listener *s;
		list_for_each_entry(s, &listeners->list, list) {
			struct sk_buff *next = nullptr;
			if (!list_is_last(&s->list, &listeners->list)) {
				next = skb_clone(skb, GFP_KERNEL);
				if (!next)
					break;
			}
			if (genlmsg_unicast(&init_net, skb, s->pid) == -ECONNREFUSED) {
				s->valid = 0;
				invalid = true;
			}
			skb = next;
		}
	}
	if (skb)
		nlmsg_free(skb);
	if (!invalid)
		return;
	WriteSemGuard guard(listeners->sem);
	struct listener *s, *tmp;
	list_for_each_entry_safe(s, tmp, &listeners->list, list) {
		if (!s->valid) {
			list_del(&s->list);
			kfree(s);
		}
	}
}

} // namespace

extern "C" {

void taskstats_fill_stats(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct task_struct *tsk,
			  struct taskstats *stats)
{
	memset(stats, 0, sizeof(*stats));
	delayacct_add_tsk(stats, tsk);
	stats->version = TASKSTATS_VERSION;
	stats->nvcsw = tsk->nvcsw;
	stats->nivcsw = tsk->nivcsw;
	bacct_add_tsk(user_ns, pid_ns, stats, tsk);
	xacct_add_tsk(stats, tsk);
}

void taskstats_tgid_free(struct signal_struct *sig)
{
	if (sig->stats)
		kmem_cache_free(taskstats_cache, sig->stats);
}

void taskstats_exit(struct task_struct *tsk, int group_dead)
{
	if (!__atomic_load_n(&family_registered, __ATOMIC_ACQUIRE))
		return;
	struct taskstats *group_stats = taskstats_tgid_alloc(tsk);
	const bool is_thread_group = group_stats != nullptr;
	if (is_thread_group)
		fill_tgid_exit(tsk);

	struct listener_list *listeners = raw_cpu_ptr(&listener_array);
	if (list_empty(&listeners->list))
		return;

	auto *stats = static_cast<struct taskstats *>(kmem_cache_alloc(taskstats_cache, GFP_KERNEL));
	if (!stats)
		return;
	void *hdr;
	int err;
	struct sk_buff *skb = prepare_reply(nullptr, TASKSTATS_CMD_NEW, is_thread_group ? 2 : 1, &hdr, &err);
	if (!skb) {
		kmem_cache_free(taskstats_cache, stats);
		return;
	}
	taskstats_fill_stats(&init_user_ns, &init_pid_ns, tsk, stats);
	err = put_part(skb, TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_PID,
		       static_cast<u32>(task_pid_nr_ns(tsk, &init_pid_ns)), stats);
	if (!err && is_thread_group && group_dead) {
		{
			SpinLockIrqSaveGuard guard(tsk->sighand->siglock);
			memcpy(stats, group_stats, sizeof(*stats));
		}
		// The accumulated record holds delays only; the part says which
		// record layout it carries, as every other part does.
		stats->version = TASKSTATS_VERSION;
		err = put_part(skb, TASKSTATS_TYPE_AGGR_TGID, TASKSTATS_TYPE_TGID,
			       static_cast<u32>(task_tgid_nr_ns(tsk, &init_pid_ns)), stats);
	}
	kmem_cache_free(taskstats_cache, stats);
	if (err) {
		nlmsg_free(skb);
		return;
	}
	genlmsg_end(skb, hdr);
	send_cpu_listeners(skb, listeners);
}

void __init taskstats_init_early(void)
{
	taskstats_cache = kmem_cache_create("taskstats", sizeof(struct taskstats), 8, SLAB_PANIC, nullptr);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct listener_list *listeners = &per_cpu(listener_array, cpu);
		INIT_LIST_HEAD(&listeners->list);
		init_rwsem(&listeners->sem);
	}
}

} // extern "C"

namespace {

int __init taskstats_init(void)
{
	const int rc = genl_register_family(&family);
	if (rc)
		return rc;
	__atomic_store_n(&family_registered, true, __ATOMIC_RELEASE);
	pr_info("registered taskstats version %d\n", TASKSTATS_GENL_VERSION);
	return 0;
}

} // namespace

late_initcall(taskstats_init);
