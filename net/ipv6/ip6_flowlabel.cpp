// IPv6 flow labels: a socket sends with a 20-bit label only after leasing
// it. Leases live in one table of 256 buckets shared by all namespaces
// (each record names its namespace); a socket keeps a list of the records
// it holds. An idle record outlives its last user by its linger, and the
// collector frees it after that.
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/inet6.h>
#include <varno/init.h>
#include <varno/ip6_flowlabel.h>
#include <varno/ip6_flowlabel_rules.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/jiffies.h>
#include <varno/net_namespace.h>
#include <varno/netns_ipv6.h>
#include <varno/pid.h>
#include <varno/prandom.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

namespace {

using namespace ip6_flowlabel_rules;

constexpr unsigned int FL_HASH_MASK = 255;
constexpr int MAX_OPTION_BYTES = 65536;
constexpr unsigned long FL_GC_IDLE_RETRY = 150; // ticks

struct ip6_flowlabel *fl_ht[FL_HASH_MASK + 1];
atomic_t fl_size = ATOMIC_INIT(0);
// The table, and lastuse, linger and expires of its records.
DEFINE_SPINLOCK(ip6_fl_lock);
// Every socket's list of leases.
DEFINE_SPINLOCK(ip6_sk_fl_lock);
void ip6_fl_gc(unsigned long);
struct timer_list ip6_fl_gc_timer;

unsigned int fl_hash(u32 label) { return ntohl(label) & FL_HASH_MASK; }

bool net_admin_initial() { return ns_capable(&init_user_ns, CAP_NET_ADMIN); }

void fl_free_rcu(struct rcu_head *head)
{
	struct ip6_flowlabel *fl = container_of(head, struct ip6_flowlabel, rcu);
	kfree(fl->opt);
	kfree(fl);
}

void fl_free(struct ip6_flowlabel *fl)
{
	if (!fl)
		return;
	if (fl->share == FLR_SHARE_PROCESS)
		put_pid(fl->owner.pid);
	call_rcu(&fl->rcu, fl_free_rcu);
}

// The record of a label in a namespace with a user count taken, unless it
// is on its way out.
struct ip6_flowlabel *fl_lookup(struct net *net, u32 label)
{
	RcuReadGuard rcu;
	for (struct ip6_flowlabel *fl = rcu_dereference(fl_ht[fl_hash(label)]); fl; fl = rcu_dereference(fl->next)) {
		if (fl->label == label && fl->fl_net == net)
			return atomic_inc_not_zero(&fl->users) ? fl : nullptr;
	}
	return nullptr;
}

// Callers hold ip6_fl_lock.
struct ip6_flowlabel *fl_lookup_locked(struct net *net, u32 label)
{
	for (struct ip6_flowlabel *fl = fl_ht[fl_hash(label)]; fl; fl = fl->next) {
		if (fl->label == label && fl->fl_net == net)
			return fl;
	}
	return nullptr;
}

void fl_release(struct ip6_flowlabel *fl)
{
	SpinLockBhGuard guard(ip6_fl_lock);
	fl->lastuse = jiffies;
	if (atomic_dec_and_test(&fl->users)) {
		const unsigned long ttd = fl->lastuse + fl->linger;
		if (time_after(ttd, fl->expires))
			fl->expires = ttd;
		if (fl->opt && fl->share == FLR_SHARE_EXCLUSIVE) {
			struct ipv6_txoptions *opt = fl->opt;
			fl->opt = nullptr;
			kfree(opt);
		}
		if (!timer_pending(&ip6_fl_gc_timer) || time_after(ip6_fl_gc_timer.expires, fl->expires))
			mod_timer(&ip6_fl_gc_timer, fl->expires);
	}
}

void ip6_fl_gc(unsigned long)
{
	const unsigned long now = jiffies;
	unsigned long sched = 0;
	SpinLockGuard guard(ip6_fl_lock);
	for (auto &bucket : fl_ht) {
		struct ip6_flowlabel **flp = &bucket;
		while (struct ip6_flowlabel *fl = *flp) {
			if (atomic_read(&fl->users) == 0) {
				const unsigned long ttd = fl->lastuse + fl->linger;
				if (time_after(ttd, fl->expires))
					fl->expires = ttd;
				if (time_after_eq(now, fl->expires)) {
					*flp = fl->next;
					fl_free(fl);
					atomic_dec(&fl_size);
					continue;
				}
				if (!sched || time_before(fl->expires, sched))
					sched = fl->expires;
			}
			flp = &fl->next;
		}
	}
	if (!sched && atomic_read(&fl_size))
		sched = now + FL_GC_IDLE_RETRY;
	if (sched)
		mod_timer(&ip6_fl_gc_timer, sched);
}

int fl6_renew(struct ip6_flowlabel *fl, unsigned int linger_s, unsigned int expires_s)
{
	long linger, expires;
	if (lifetime_ticks(linger_s, net_admin_initial(), &linger) ||
	    lifetime_ticks(expires_s, net_admin_initial(), &expires))
		return -EPERM;
	SpinLockBhGuard guard(ip6_fl_lock);
	fl->lastuse = jiffies;
	if (static_cast<unsigned long>(linger) > fl->linger)
		fl->linger = static_cast<unsigned long>(linger);
	if (static_cast<unsigned long>(expires) < fl->linger)
		expires = static_cast<long>(fl->linger);
	if (time_before(fl->expires, fl->lastuse + static_cast<unsigned long>(expires)))
		fl->expires = fl->lastuse + static_cast<unsigned long>(expires);
	return 0;
}

// The options given with a request: control messages behind the record,
// parsed into a block with the bytes behind its head. Only
// non-fragmentable headers may be stored.
int fl_parse_options(struct net *net, struct sock *sk, struct ip6_flowlabel *fl, const char __user *optval,
		     int olen)
{
	auto *opt = static_cast<struct ipv6_txoptions *>(kzalloc(sizeof(struct ipv6_txoptions) + static_cast<size_t>(olen), GFP_KERNEL));
	if (!opt)
		return -ENOMEM;
	fl->opt = opt;
	opt->tot_len = static_cast<s32>(sizeof(*opt) + static_cast<size_t>(olen));
	if (copy_from_user(opt + 1, optval + sizeof(struct in6_flowlabel_req), static_cast<unsigned long>(olen)))
		return -EFAULT;
	struct msghdr msg = {};
	msg.msg_controllen = static_cast<size_t>(olen);
	msg.msg_control = opt + 1;
	struct flowi6 flowi6 = {};
	int junk;
	if (const int err = ip6_datagram_send_ctl(net, sk, &msg, &flowi6, opt, &junk, &junk, &junk))
		return err;
	if (opt->opt_flen)
		return -EINVAL;
	if (opt->opt_nflen == 0) {
		kfree(opt);
		fl->opt = nullptr;
	}
	return 0;
}

struct ip6_flowlabel *fl_create(struct net *net, struct sock *sk, const struct in6_flowlabel_req *freq,
				const char __user *optval, int optlen, int *err_p)
{
	const int olen = optlen - static_cast<int>(sizeof(*freq));
	*err_p = -EINVAL;
	if (olen > MAX_OPTION_BYTES)
		return nullptr;
	auto *fl = static_cast<struct ip6_flowlabel *>(kzalloc(sizeof(struct ip6_flowlabel), GFP_KERNEL));
	*err_p = -ENOMEM;
	if (!fl)
		return nullptr;
	int err = 0;
	if (olen > 0)
		err = fl_parse_options(net, sk, fl, optval, olen);
	if (!err) {
		fl->fl_net = net;
		fl->expires = jiffies;
		err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
	}
	if (!err) {
		fl->share = freq->flr_share;
		if (ipv6_addr_any(&freq->flr_dst) || (ipv6_addr_type(&freq->flr_dst) & ADDRTYPE_MAPPED)) {
			err = -EINVAL;
		} else {
			fl->dst = freq->flr_dst;
			atomic_set(&fl->users, 1);
			if (!share_valid(fl->share))
				err = -EINVAL;
			else if (fl->share == FLR_SHARE_PROCESS)
				fl->owner.pid = get_pid(task_tgid(current));
			else if (fl->share == FLR_SHARE_USER)
				fl->owner.uid = current_euid();
		}
	}
	if (err) {
		// Not yet counted as a process owner: no reference to drop.
		if (fl->share == FLR_SHARE_PROCESS && !fl->owner.pid)
			fl->share = 0;
		fl_free(fl);
		*err_p = err;
		return nullptr;
	}
	return fl;
}

// The labels the socket holds.
int socket_lease_count(struct ipv6_pinfo *np)
{
	int count = 0;
	RcuReadGuard rcu;
	for (struct ipv6_fl_socklist *sfl = rcu_dereference(np->ipv6_fl_list); sfl; sfl = rcu_dereference(sfl->next))
		count++;
	return count;
}

// Puts fl in the table: a label of 0 gets a free one. A record of the
// same label that appeared meanwhile is returned, counted, instead.
struct ip6_flowlabel *fl_intern(struct net *net, struct ip6_flowlabel *fl, u32 label)
{
	SpinLockBhGuard guard(ip6_fl_lock);
	if (label == 0) {
		for (;;) {
			fl->label = htonl(prandom_u32() & label_mask);
			if (fl->label && !fl_lookup_locked(net, fl->label))
				break;
		}
	} else {
		fl->label = label;
		if (struct ip6_flowlabel *lfl = fl_lookup_locked(net, fl->label)) {
			atomic_inc(&lfl->users);
			return lfl;
		}
	}
	fl->lastuse = jiffies;
	const unsigned int h = fl_hash(fl->label);
	fl->next = fl_ht[h];
	rcu_assign_pointer(fl_ht[h], fl);
	atomic_inc(&fl_size);
	return nullptr;
}

void fl_link(struct ipv6_pinfo *np, struct ipv6_fl_socklist *sfl, struct ip6_flowlabel *fl)
{
	SpinLockBhGuard guard(ip6_sk_fl_lock);
	sfl->fl = fl;
	sfl->next = np->ipv6_fl_list;
	rcu_assign_pointer(np->ipv6_fl_list, sfl);
}

int flowlabel_get(struct sock *sk, struct in6_flowlabel_req *freq, char __user *optval, int optlen)
{
	struct net *net = sock_net(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (freq->flr_flags & FLR_F_REFLECT) {
		if (net->ipv6->flowlabel_consistency) {
			if (net_ratelimit())
				pr_info("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
			return -EPERM;
		}
		if (sk->sk_protocol != IPPROTO_TCP)
			return -ENOPROTOOPT;
		np->repflow = 1;
		return 0;
	}
	if (freq->flr_label & ~htonl(label_mask))
		return -EINVAL;
	int err;
	struct ip6_flowlabel *fl = fl_create(net, sk, freq, optval, optlen, &err);
	if (!fl)
		return err;
	auto *sfl1 = static_cast<struct ipv6_fl_socklist *>(kmalloc(sizeof(struct ipv6_fl_socklist), GFP_KERNEL));

	struct ip6_flowlabel *fl1 = nullptr;
	if (freq->flr_label) {
		err = -EEXIST;
		bool in_list = false;
		{
			RcuReadGuard rcu;
			for (struct ipv6_fl_socklist *sfl = rcu_dereference(np->ipv6_fl_list); sfl;
			     sfl = rcu_dereference(sfl->next)) {
				if (sfl->fl->label == freq->flr_label) {
					in_list = true;
					if (!(freq->flr_flags & FLR_F_EXCL)) {
						fl1 = sfl->fl;
						atomic_inc(&fl1->users);
					}
					break;
				}
			}
		}
		if (in_list && !fl1)
			goto done;
		if (!fl1)
			fl1 = fl_lookup(net, freq->flr_label);
	}
	for (;;) {
		if (fl1) {
			// Joining an existing label.
			const bool same_process = fl1->share == FLR_SHARE_PROCESS && fl1->owner.pid == task_tgid(current);
			const bool same_user = fl1->share == FLR_SHARE_USER && uid_eq(fl1->owner.uid, current_euid());
			err = join_error(fl1->share, fl->share, freq->flr_flags & FLR_F_EXCL, same_process, same_user);
			if (!err && !sfl1)
				err = -ENOMEM;
			if (err) {
				fl_release(fl1);
				goto done;
			}
			{
				SpinLockBhGuard guard(ip6_fl_lock);
				if (fl->linger > fl1->linger)
					fl1->linger = fl->linger;
				if (time_after(fl->expires, fl1->expires))
					fl1->expires = fl->expires;
			}
			fl_link(np, sfl1, fl1);
			fl_free(fl);
			return 0;
		}
		err = -ENOENT;
		if (!(freq->flr_flags & FLR_F_CREATE))
			goto done;
		err = -ENOMEM;
		if (!sfl1)
			goto done;
		err = -ENOBUFS;
		if (!room_for_one_more(atomic_read(&fl_size), socket_lease_count(np), net_admin_initial()))
			goto done;
		fl1 = fl_intern(net, fl, freq->flr_label);
		if (fl1)
			continue; // appeared meanwhile: handled as a join
		break;
	}
	if (!freq->flr_label) {
		// Whether the program reads its label back is its own affair.
		if (copy_to_user(&reinterpret_cast<struct in6_flowlabel_req __user *>(optval)->flr_label, &fl->label,
				 sizeof(fl->label))) {
		}
	}
	fl_link(np, sfl1, fl);
	return 0;
done:
	fl_free(fl);
	kfree(sfl1);
	return err;
}

void free_socklist_entry(struct rcu_head *head) { kfree(container_of(head, struct ipv6_fl_socklist, rcu)); }

int flowlabel_put(struct sock *sk, const struct in6_flowlabel_req *freq)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (freq->flr_flags & FLR_F_REFLECT) {
		if (sk->sk_protocol != IPPROTO_TCP)
			return -ENOPROTOOPT;
		if (!np->repflow)
			return -ESRCH;
		np->flow_label &= ~htonl(label_mask);
		np->repflow = 0;
		return 0;
	}
	struct ipv6_fl_socklist *found = nullptr;
	{
		SpinLockBhGuard guard(ip6_sk_fl_lock);
		for (struct ipv6_fl_socklist **sflp = &np->ipv6_fl_list; *sflp; sflp = &(*sflp)->next) {
			struct ipv6_fl_socklist *sfl = *sflp;
			if (sfl->fl->label == freq->flr_label) {
				if (freq->flr_label == (np->flow_label & htonl(label_mask)))
					np->flow_label &= ~htonl(label_mask);
				*sflp = sfl->next;
				found = sfl;
				break;
			}
		}
	}
	if (!found)
		return -ESRCH;
	fl_release(found->fl);
	call_rcu(&found->rcu, free_socklist_entry);
	return 0;
}

int flowlabel_renew(struct sock *sk, const struct in6_flowlabel_req *freq)
{
	struct net *net = sock_net(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ip6_flowlabel *held = nullptr;
	{
		RcuReadGuard rcu;
		for (struct ipv6_fl_socklist *sfl = rcu_dereference(np->ipv6_fl_list); sfl; sfl = rcu_dereference(sfl->next)) {
			if (sfl->fl->label == freq->flr_label) {
				held = sfl->fl;
				atomic_inc(&held->users);
				break;
			}
		}
	}
	if (held) {
		const int err = fl6_renew(held, freq->flr_linger, freq->flr_expires);
		fl_release(held);
		return err;
	}
	if (freq->flr_share == 0 && ns_capable(net->user_ns, CAP_NET_ADMIN)) {
		struct ip6_flowlabel *fl = fl_lookup(net, freq->flr_label);
		if (fl) {
			const int err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
			fl_release(fl);
			return err;
		}
	}
	return -ESRCH;
}

} // namespace

extern "C" {

int ipv6_flowlabel_opt(struct sock *sk, char __user *optval, int optlen)
{
	struct in6_flowlabel_req freq;
	if (optlen < static_cast<int>(sizeof(freq)))
		return -EINVAL;
	if (copy_from_user(&freq, optval, sizeof(freq)))
		return -EFAULT;
	switch (freq.flr_action) {
	case FLR_ACTION_GET:
		return flowlabel_get(sk, &freq, optval, optlen);
	case FLR_ACTION_PUT:
		return flowlabel_put(sk, &freq);
	case FLR_ACTION_RENEW:
		return flowlabel_renew(sk, &freq);
	default:
		return -EINVAL;
	}
}

int ipv6_flowlabel_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, int flags)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (flags & FLR_F_REMOTE) {
		freq->flr_label = np->rcv_flowinfo & htonl(label_mask);
		return 0;
	}
	if (np->repflow) {
		freq->flr_label = np->flow_label;
		return 0;
	}
	RcuReadGuard rcu;
	for (struct ipv6_fl_socklist *sfl = rcu_dereference(np->ipv6_fl_list); sfl; sfl = rcu_dereference(sfl->next)) {
		struct ip6_flowlabel *fl = sfl->fl;
		if (fl->label != (np->flow_label & htonl(label_mask)))
			continue;
		SpinLockBhGuard guard(ip6_fl_lock);
		freq->flr_label = fl->label;
		freq->flr_dst = fl->dst;
		freq->flr_share = fl->share;
		freq->flr_expires = static_cast<u16>((fl->expires - jiffies) / static_cast<unsigned long>(ticks_per_second));
		freq->flr_linger = static_cast<u16>(fl->linger / static_cast<unsigned long>(ticks_per_second));
		return 0;
	}
	return -ENOENT;
}

struct ip6_flowlabel *fl6_sock_lookup(struct sock *sk, u32 label)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	label &= htonl(label_mask);
	RcuReadGuard rcu;
	for (struct ipv6_fl_socklist *sfl = rcu_dereference(np->ipv6_fl_list); sfl; sfl = rcu_dereference(sfl->next)) {
		struct ip6_flowlabel *fl = sfl->fl;
		if (fl->label == label) {
			fl->lastuse = jiffies;
			atomic_inc(&fl->users);
			return fl;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(fl6_sock_lookup);

struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space, struct ip6_flowlabel *fl,
					 struct ipv6_txoptions *fopt)
{
	struct ipv6_txoptions *fl_opt = fl ? fl->opt : nullptr;
	if (!fopt || fopt->opt_flen == 0)
		return fl_opt;
	if (fl_opt) {
		opt_space->hopopt = fl_opt->hopopt;
		opt_space->dst0opt = fl_opt->dst0opt;
		opt_space->srcrt = fl_opt->srcrt;
		opt_space->opt_nflen = fl_opt->opt_nflen;
	} else {
		if (fopt->opt_nflen == 0)
			return fopt;
		opt_space->hopopt = nullptr;
		opt_space->dst0opt = nullptr;
		opt_space->srcrt = nullptr;
		opt_space->opt_nflen = 0;
	}
	opt_space->dst1opt = fopt->dst1opt;
	opt_space->opt_flen = fopt->opt_flen;
	return opt_space;
}
EXPORT_SYMBOL_GPL(fl6_merge_options);

void fl6_free_socklist(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (!np || !rcu_access_pointer(np->ipv6_fl_list))
		return;
	for (;;) {
		struct ipv6_fl_socklist *sfl;
		{
			SpinLockBhGuard guard(ip6_sk_fl_lock);
			sfl = np->ipv6_fl_list;
			if (!sfl)
				return;
			np->ipv6_fl_list = sfl->next;
		}
		fl_release(sfl->fl);
		call_rcu(&sfl->rcu, free_socklist_entry);
	}
}

} // extern "C"

// ---- /proc/net/ip6_flowlabel ----

namespace {

struct ip6fl_iter_state {
	struct net *net; // first: seq_open_net's namespace reference
	int bucket;
	// The opener's process-identifier namespace: owners are shown as the
	// opener sees them, whoever reads the file later.
	struct pid_namespace *pid_ns;
};

struct ip6_flowlabel *ip6fl_get_first(struct seq_file *seq)
{
	auto *state = static_cast<ip6fl_iter_state *>(seq->private_);
	struct net *net = seq_file_net_of(seq);
	for (state->bucket = 0; state->bucket <= static_cast<int>(FL_HASH_MASK); ++state->bucket) {
		for (struct ip6_flowlabel *fl = rcu_dereference(fl_ht[state->bucket]); fl; fl = rcu_dereference(fl->next)) {
			if (fl->fl_net == net)
				return fl;
		}
	}
	return nullptr;
}

struct ip6_flowlabel *ip6fl_get_next(struct seq_file *seq, struct ip6_flowlabel *fl)
{
	auto *state = static_cast<ip6fl_iter_state *>(seq->private_);
	struct net *net = seq_file_net_of(seq);
	for (fl = rcu_dereference(fl->next);;) {
		for (; fl; fl = rcu_dereference(fl->next)) {
			if (fl->fl_net == net)
				return fl;
		}
		if (++state->bucket > static_cast<int>(FL_HASH_MASK))
			return nullptr;
		fl = rcu_dereference(fl_ht[state->bucket]);
	}
}

// The walk runs with bottom halves off, like the send path's lookups.
void *ip6fl_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock_bh();
	if (*pos == 0)
		return SEQ_START_TOKEN;
	struct ip6_flowlabel *fl = ip6fl_get_first(seq);
	for (loff_t n = *pos - 1; fl && n > 0; n--)
		fl = ip6fl_get_next(seq, fl);
	return fl;
}

void *ip6fl_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	if (v == SEQ_START_TOKEN)
		return ip6fl_get_first(seq);
	return ip6fl_get_next(seq, static_cast<struct ip6_flowlabel *>(v));
}

void ip6fl_seq_stop(struct seq_file *, void *) { rcu_read_unlock_bh(); }

int ip6fl_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-5s %-1s %-6s %-6s %-6s %-8s %-32s %s\n", "Label", "S", "Owner", "Users", "Linger",
			   "Expires", "Dst", "Opt");
		return 0;
	}
	const auto *fl = static_cast<const struct ip6_flowlabel *>(v);
	const auto *state = static_cast<const ip6fl_iter_state *>(seq->private_);
	int owner = 0;
	if (fl->share == FLR_SHARE_PROCESS)
		owner = pid_nr_ns(fl->owner.pid, state->pid_ns);
	else if (fl->share == FLR_SHARE_USER)
		owner = static_cast<int>(from_kuid_munged(current_user_ns(), fl->owner.uid));
	seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", ntohl(fl->label), fl->share, owner,
		   atomic_read(&fl->users), static_cast<long>(fl->linger / static_cast<unsigned long>(ticks_per_second)),
		   static_cast<long>(fl->expires - jiffies) / ticks_per_second, &fl->dst,
		   fl->opt ? fl->opt->opt_nflen : 0);
	return 0;
}

const struct seq_operations ip6fl_seq_ops = {ip6fl_seq_start, ip6fl_seq_stop, ip6fl_seq_next, ip6fl_seq_show};
int ip6fl_seq_open(struct inode *inode, struct file *file)
{
	const int err = seq_open_net(inode, file, &ip6fl_seq_ops, static_cast<int>(sizeof(ip6fl_iter_state)));
	if (err)
		return err;
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	auto *state = static_cast<ip6fl_iter_state *>(seq->private_);
	state->pid_ns = get_pid_ns(task_active_pid_ns(current));
	return 0;
}

int ip6fl_seq_release(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	put_pid_ns(static_cast<ip6fl_iter_state *>(seq->private_)->pid_ns);
	return seq_release_net(inode, file);
}

constexpr struct file_operations ip6fl_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ip6fl_seq_open,
	.release = ip6fl_seq_release,
};

int ip6_flowlabel_proc_init(struct net *net)
{
	return proc_net_register_file(net, "ip6_flowlabel", 0444, &ip6fl_seq_fops) ? -ENOMEM : 0;
}

void ip6_flowlabel_net_exit(struct net *net)
{
	{
		SpinLockBhGuard guard(ip6_fl_lock);
		for (auto &bucket : fl_ht) {
			struct ip6_flowlabel **flp = &bucket;
			while (struct ip6_flowlabel *fl = *flp) {
				if (fl->fl_net == net && atomic_read(&fl->users) == 0) {
					*flp = fl->next;
					fl_free(fl);
					atomic_dec(&fl_size);
					continue;
				}
				flp = &fl->next;
			}
		}
	}
	proc_net_remove_file(net, "ip6_flowlabel");
}

constinit struct pernet_operations ip6_flowlabel_net_ops = pernet_ops(ip6_flowlabel_proc_init, ip6_flowlabel_net_exit);

} // namespace

extern "C" int ip6_flowlabel_init(void)
{
	setup_timer(&ip6_fl_gc_timer, ip6_fl_gc, 0);
	return register_pernet_subsys(&ip6_flowlabel_net_ops);
}

extern "C" void ip6_flowlabel_cleanup(void)
{
	del_timer(&ip6_fl_gc_timer);
	unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}
