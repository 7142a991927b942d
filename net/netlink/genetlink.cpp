// Generic netlink: the family registry, the dispatch of requests to the
// families' handlers, the shared multicast-group id space, and the
// controller family "nlctrl" that answers queries for families by id and by
// name and announces families and groups as they come and go.
//
// Locks: requests run with cb_lock held for reading; families without
// parallel_ops are serialised by genl_mutex (requests and dump steps).
// Registration and unregistration hold cb_lock for writing and then
// genl_mutex ("all locks").
#include <varno/bitops.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genetlink.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/mutex.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "af_netlink.h"

static DEFINE_MUTEX(genl_mutex);
static DECLARE_RWSEM(cb_lock);

extern "C" void genl_lock(void)
{
	mutex_lock(&genl_mutex);
}
EXPORT_SYMBOL(genl_lock);

extern "C" void genl_unlock(void)
{
	mutex_unlock(&genl_mutex);
}
EXPORT_SYMBOL(genl_unlock);

namespace {

// Both locks, in their order, for a change of the registry.
class AllLocks {
public:
	[[nodiscard]] AllLocks() : sem_(cb_lock), mutex_(genl_mutex) {}

private:
	WriteSemGuard sem_;
	MutexGuard mutex_;
};

constexpr unsigned int GENL_FAM_TAB_SIZE = 16;
constexpr unsigned int GENL_FAM_TAB_MASK = GENL_FAM_TAB_SIZE - 1;

} // namespace

// Families by id modulo 16; under all locks for changes, either lock for
// reading.
static constinit struct list_head family_ht[GENL_FAM_TAB_SIZE];

// The multicast group ids: 0 is never used, 1 belongs to "NET_DM", 16 to
// the controller, 17 and 18 to the two families with those fixed ids.
// Starts as one static word and grows into an allocated array; under all
// locks.
static constinit unsigned long mc_group_start = 0x3ul | (1ul << GENL_ID_CTRL) | (1ul << GENL_ID_VFS_DQUOT) |
						(1ul << GENL_ID_PMCRAID);
static constinit unsigned long *mc_groups = &mc_group_start;
static constinit unsigned long mc_groups_longs = 1;

// Next id to try; under all locks.
static constinit u16 id_gen_idx = GENL_MIN_ID;

static struct list_head *genl_family_chain(unsigned int id)
{
	return &family_ht[id & GENL_FAM_TAB_MASK];
}

static struct genl_family *genl_family_find_byid(unsigned int id)
{
	struct genl_family *f;
	list_for_each_entry(f, genl_family_chain(id), family_list)
		if (f->id == id)
			return f;
	return nullptr;
}

static struct genl_family *genl_family_find_byname(const char *name)
{
	for (unsigned int i = 0; i < GENL_FAM_TAB_SIZE; i++) {
		struct genl_family *f;
		list_for_each_entry(f, genl_family_chain(i), family_list)
			if (strcmp(f->name, name) == 0)
				return f;
	}
	return nullptr;
}

static const struct genl_ops *genl_get_cmd(u8 cmd, const struct genl_family *family)
{
	for (unsigned int i = 0; i < family->n_ops; i++)
		if (family->ops[i].cmd == cmd)
			return &family->ops[i];
	return nullptr;
}

// All locks held. 0 when every id is taken.
static u16 genl_generate_id(void)
{
	for (int i = 0; i <= GENL_MAX_ID - GENL_MIN_ID; i++) {
		if (id_gen_idx != GENL_ID_VFS_DQUOT && id_gen_idx != GENL_ID_PMCRAID &&
		    !genl_family_find_byid(id_gen_idx))
			return id_gen_idx;
		if (++id_gen_idx > GENL_MAX_ID)
			id_gen_idx = GENL_MIN_ID;
	}
	return 0;
}

// All locks held. Takes a run of n free group ids.
static int genl_allocate_reserve_groups(unsigned int n_groups, unsigned int *first_id)
{
	unsigned long start = 0, id;
	bool fits;
	do {
		const unsigned long bits = mc_groups_longs * BITS_PER_LONG;
		id = start == 0 ? find_first_zero_bit(mc_groups, bits) : find_next_zero_bit(mc_groups, bits, start);
		fits = true;
		for (unsigned long i = id; i < id + n_groups && i < bits; i++) {
			if (test_bit(i, mc_groups)) {
				start = i;
				fits = false;
				break;
			}
		}
		if (fits && id + n_groups > bits) {
			const unsigned long new_longs = BITS_TO_LONGS(id + n_groups);
			const size_t nlen = new_longs * sizeof(unsigned long);
			if (mc_groups == &mc_group_start) {
				auto *grown = static_cast<unsigned long *>(kzalloc(nlen, GFP_KERNEL));
				if (!grown)
					return -ENOMEM;
				grown[0] = mc_group_start;
				mc_groups = grown;
			} else {
				auto *grown = static_cast<unsigned long *>(krealloc(mc_groups, nlen, GFP_KERNEL));
				if (!grown)
					return -ENOMEM;
				for (unsigned long i = mc_groups_longs; i < new_longs; i++)
					grown[i] = 0;
				mc_groups = grown;
			}
			mc_groups_longs = new_longs;
		}
	} while (!fits);
	for (unsigned long i = id; i < id + n_groups; i++)
		__set_bit(i, mc_groups);
	*first_id = static_cast<unsigned int>(id);
	return 0;
}

// All locks held.
static int genl_validate_assign_mc_groups(struct genl_family *family)
{
	const unsigned int n = family->n_mcgrps;
	if (!n)
		return 0;
	for (unsigned int i = 0; i < n; i++) {
		const struct genl_multicast_group *grp = &family->mcgrps[i];
		if (WARN_ON(!grp->name[0] || !memchr(grp->name, '\0', GENL_NAMSIZ)))
			return -EINVAL;
	}
	unsigned int first_id;
	bool allocated = false;
	if (family->id == GENL_ID_CTRL || family->id == GENL_ID_VFS_DQUOT || family->id == GENL_ID_PMCRAID) {
		BUG_ON(n != 1);
		first_id = family->id;
	} else if (strcmp(family->name, "NET_DM") == 0) {
		BUG_ON(n != 1);
		first_id = 1;
	} else {
		if (const int err = genl_allocate_reserve_groups(n, &first_id))
			return err;
		allocated = true;
	}
	family->mcgrp_offset = first_id;
	// The controller registers before any kernel socket exists.
	if (!init_net.genl_sock)
		return 0;
	int err = 0;
	const auto groups = static_cast<unsigned int>(mc_groups_longs * BITS_PER_LONG);
	if (family->netnsok) {
		struct net *net;
		for_each_net(net) {
			err = netlink_change_ngroups(net->genl_sock, groups);
			if (err)
				break;
		}
	} else {
		err = netlink_change_ngroups(init_net.genl_sock, groups);
	}
	if (allocated && err)
		for (unsigned int i = 0; i < n; i++)
			__clear_bit(first_id + i, mc_groups);
	return err;
}

static int genl_validate_ops(const struct genl_family *family)
{
	if (WARN_ON(family->n_ops && !family->ops))
		return -EINVAL;
	for (unsigned int i = 0; i < family->n_ops; i++) {
		if (!family->ops[i].doit && !family->ops[i].dumpit)
			return -EINVAL;
		for (unsigned int j = i + 1; j < family->n_ops; j++)
			if (family->ops[i].cmd == family->ops[j].cmd)
				return -EINVAL;
	}
	return 0;
}

// ---- the controller's messages ----

extern "C" struct genl_family genl_ctrl;

extern "C" void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, struct genl_family *family, int flags, u8 cmd)
{
	const int hdrlen = GENL_HDRLEN + static_cast<int>(family->hdrsize);
	if (skb_tailroom(skb) < nlmsg_total_size(hdrlen))
		return nullptr;
	struct nlmsghdr *nlh = __nlmsg_put(skb, portid, seq, static_cast<int>(family->id), hdrlen, flags);
	auto *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	hdr->cmd = cmd;
	hdr->version = static_cast<u8>(family->version);
	hdr->reserved = 0;
	return reinterpret_cast<char *>(hdr) + GENL_HDRLEN;
}
EXPORT_SYMBOL(genlmsg_put);

// A reply built straight into the requester's receive ring when it has
// one and the reply fits a frame.
extern "C" struct sk_buff *genlmsg_new_unicast(size_t payload, struct genl_info *info, gfp_t flags)
{
	if (!info->dst_sk)
		return genlmsg_new(payload, flags);
	const int size = genlmsg_total_size(static_cast<int>(payload));
	return netlink_alloc_skb(info->dst_sk, static_cast<unsigned int>(nlmsg_total_size(size)), info->snd_portid,
				 flags);
}
EXPORT_SYMBOL_GPL(genlmsg_new_unicast);

static int ctrl_fill_info(struct genl_family *family, u32 portid, u32 seq, int flags, struct sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(family->id)) ||
	    nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
	    nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
	    nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
		goto failure;
	if (family->n_ops) {
		struct nlattr *nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
		if (!nla_ops)
			goto failure;
		for (unsigned int i = 0; i < family->n_ops; i++) {
			const struct genl_ops *ops = &family->ops[i];
			u32 op_flags = ops->flags;
			if (ops->dumpit)
				op_flags |= GENL_CMD_CAP_DUMP;
			if (ops->doit)
				op_flags |= GENL_CMD_CAP_DO;
			if (ops->policy)
				op_flags |= GENL_CMD_CAP_HASPOL;
			struct nlattr *nest = nla_nest_start(skb, static_cast<int>(i + 1));
			if (!nest || nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) ||
			    nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
				goto failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_ops);
	}
	if (family->n_mcgrps) {
		struct nlattr *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
		if (!nla_grps)
			goto failure;
		for (unsigned int i = 0; i < family->n_mcgrps; i++) {
			struct nlattr *nest = nla_nest_start(skb, static_cast<int>(i + 1));
			if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, family->mcgrp_offset + i) ||
			    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, family->mcgrps[i].name))
				goto failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_grps);
	}
	return genlmsg_end(skb, hdr);
failure:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

static int ctrl_fill_mcgrp_info(struct genl_family *family, const struct genl_multicast_group *grp, unsigned int grp_id,
				u32 portid, u32 seq, int flags, struct sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	struct nlattr *nla_grps, *nest;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(family->id)) ||
	    !(nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS)) || !(nest = nla_nest_start(skb, 1)) ||
	    nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp_id) || nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name)) {
		genlmsg_cancel(skb, hdr);
		return -EMSGSIZE;
	}
	nla_nest_end(skb, nest);
	nla_nest_end(skb, nla_grps);
	return genlmsg_end(skb, hdr);
}

static struct sk_buff *ctrl_build_family_msg(struct genl_family *family, u32 portid, u32 seq, u8 cmd)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!skb)
		return ERR_PTR<struct sk_buff>(-ENOBUFS);
	const int err = ctrl_fill_info(family, portid, seq, 0, skb, cmd);
	if (err < 0) {
		nlmsg_free(skb);
		return ERR_PTR<struct sk_buff>(err);
	}
	return skb;
}

static struct sk_buff *ctrl_build_mcgrp_msg(struct genl_family *family, const struct genl_multicast_group *grp,
					    unsigned int grp_id, u8 cmd)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!skb)
		return ERR_PTR<struct sk_buff>(-ENOBUFS);
	const int err = ctrl_fill_mcgrp_info(family, grp, grp_id, 0, 0, 0, skb, cmd);
	if (err < 0) {
		nlmsg_free(skb);
		return ERR_PTR<struct sk_buff>(err);
	}
	return skb;
}

extern "C" int genlmsg_multicast_allns(struct genl_family *family, struct sk_buff *skb, u32 portid,
				       unsigned int group, gfp_t flags)
{
	if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
		kfree_skb(skb);
		return -EINVAL;
	}
	group = family->mcgrp_offset + group;
	// Every namespace but the last gets a copy; the last the buffer.
	struct net *prev = nullptr, *net;
	rcu_read_lock();
	for_each_net(net) {
		if (prev) {
			struct sk_buff *copy = alloc_skb(skb->len, flags);
			if (!copy) {
				rcu_read_unlock();
				kfree_skb(skb);
				return -ENOMEM;
			}
			memcpy(skb_put(copy, skb->len), skb->data, skb->len);
			NETLINK_CB(copy).dst_group = group;
			const int err = nlmsg_multicast(prev->genl_sock, copy, portid, group, flags);
			if (err) {
				rcu_read_unlock();
				kfree_skb(skb);
				return err;
			}
		}
		prev = net;
	}
	rcu_read_unlock();
	return nlmsg_multicast(prev->genl_sock, skb, portid, group, flags);
}
EXPORT_SYMBOL(genlmsg_multicast_allns);

extern "C" void genl_notify(struct genl_family *family, struct sk_buff *skb, struct net *net, u32 portid, u32 group,
			    struct nlmsghdr *nlh, gfp_t flags)
{
	if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
		kfree_skb(skb);
		return;
	}
	nlmsg_notify(net->genl_sock, skb, portid, family->mcgrp_offset + group, nlmsg_report(nlh), flags);
}
EXPORT_SYMBOL(genl_notify);

static int genl_ctrl_event(int event, struct genl_family *family, const struct genl_multicast_group *grp,
			   unsigned int grp_id)
{
	// Nothing is sent before the initial namespace's kernel socket exists.
	if (!init_net.genl_sock)
		return 0;
	struct sk_buff *msg;
	switch (event) {
	case CTRL_CMD_NEWFAMILY:
	case CTRL_CMD_DELFAMILY:
		WARN_ON(grp);
		msg = ctrl_build_family_msg(family, 0, 0, static_cast<u8>(event));
		break;
	case CTRL_CMD_NEWMCAST_GRP:
	case CTRL_CMD_DELMCAST_GRP:
		BUG_ON(!grp);
		msg = ctrl_build_mcgrp_msg(family, grp, grp_id, static_cast<u8>(event));
		break;
	default:
		return -EINVAL;
	}
	if (IS_ERR(msg))
		return static_cast<int>(PTR_ERR(msg));
	if (!family->netnsok)
		return genlmsg_multicast_netns(&genl_ctrl, &init_net, msg, 0, 0, GFP_KERNEL);
	return genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0, GFP_ATOMIC);
}

// ---- registration ----

extern "C" int __genl_register_family(struct genl_family *family)
{
	if (family->id && family->id < GENL_MIN_ID)
		return -EINVAL;
	if (family->id > GENL_MAX_ID)
		return -EINVAL;
	if (const int err = genl_validate_ops(family))
		return err;
	{
		AllLocks locks;
		if (genl_family_find_byname(family->name))
			return -EEXIST;
		const bool generated = family->id == GENL_ID_GENERATE;
		if (generated) {
			const u16 id = genl_generate_id();
			if (!id)
				return -ENOMEM;
			family->id = id;
		} else if (genl_family_find_byid(family->id)) {
			return -EEXIST;
		}
		family->attrbuf = nullptr;
		if (family->maxattr && !family->parallel_ops) {
			family->attrbuf = static_cast<struct nlattr **>(
				kmalloc((family->maxattr + 1) * sizeof(struct nlattr *), GFP_KERNEL));
			if (!family->attrbuf) {
				if (generated)
					family->id = GENL_ID_GENERATE;
				return -ENOMEM;
			}
		}
		if (const int err = genl_validate_assign_mc_groups(family)) {
			kfree(family->attrbuf);
			family->attrbuf = nullptr;
			if (generated)
				family->id = GENL_ID_GENERATE;
			return err;
		}
		list_add_tail(&family->family_list, genl_family_chain(family->id));
	}
	genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
	for (unsigned int i = 0; i < family->n_mcgrps; i++)
		genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i], family->mcgrp_offset + i);
	return 0;
}
EXPORT_SYMBOL(__genl_register_family);

// All locks held.
static void genl_unregister_mc_groups(struct genl_family *family)
{
	struct net *net;
	for_each_net(net) {
		NetlinkTableGrab grab;
		for (unsigned int i = 0; i < family->n_mcgrps; i++)
			__netlink_clear_multicast_users(net->genl_sock, family->mcgrp_offset + i);
	}
	for (unsigned int i = 0; i < family->n_mcgrps; i++) {
		const unsigned int id = family->mcgrp_offset + i;
		if (id != 1)
			__clear_bit(id, mc_groups);
		genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], id);
	}
}

extern "C" int genl_unregister_family(struct genl_family *family)
{
	{
		AllLocks locks;
		struct genl_family *rc = nullptr, *f;
		list_for_each_entry(f, genl_family_chain(family->id), family_list) {
			if (f == family && f->id == family->id && strcmp(f->name, family->name) == 0) {
				rc = f;
				break;
			}
		}
		// Only a registered family gives its group ids back.
		if (!rc)
			return -ENOENT;
		genl_unregister_mc_groups(family);
		list_del(&family->family_list);
		family->n_ops = 0;
	}
	kfree(family->attrbuf);
	family->attrbuf = nullptr;
	genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
	return 0;
}
EXPORT_SYMBOL(genl_unregister_family);

// ---- requests ----

static int genl_lock_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	auto *ops = static_cast<const struct genl_ops *>(cb->data);
	MutexGuard guard(genl_mutex);
	return ops->dumpit(skb, cb);
}

static int genl_lock_done(struct netlink_callback *cb)
{
	auto *ops = static_cast<const struct genl_ops *>(cb->data);
	if (!ops->done)
		return 0;
	MutexGuard guard(genl_mutex);
	return ops->done(cb);
}

static int genl_doit(struct genl_family *family, const struct genl_ops *ops, struct sk_buff *skb,
		     struct nlmsghdr *nlh, struct net *net, int hdrlen)
{
	struct nlattr **attrbuf = family->attrbuf;
	struct nlattr **own = nullptr;
	if (family->maxattr && family->parallel_ops) {
		own = static_cast<struct nlattr **>(kmalloc((family->maxattr + 1) * sizeof(struct nlattr *), GFP_KERNEL));
		if (!own)
			return -ENOMEM;
		attrbuf = own;
	}
	struct Free {
		struct nlattr **p;
		~Free() { kfree(p); }
	} free_own{own};
	if (attrbuf)
		if (const int err = nlmsg_parse(nlh, hdrlen, attrbuf, static_cast<int>(family->maxattr), ops->policy))
			return err;
	struct genl_info info = {};
	info.snd_seq = nlh->nlmsg_seq;
	info.snd_portid = NETLINK_CB(skb).portid;
	info.nlhdr = nlh;
	info.genlhdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	info.userhdr = static_cast<char *>(nlmsg_data(nlh)) + GENL_HDRLEN;
	info.attrs = attrbuf;
	info._net = net;
	info.dst_sk = skb->sk;
	if (family->pre_doit)
		if (const int err = family->pre_doit(ops, skb, &info))
			return err;
	const int err = ops->doit(skb, &info);
	if (family->post_doit)
		family->post_doit(ops, skb, &info);
	return err;
}

// cb_lock held for reading: the family stays registered.
static int genl_family_rcv_msg(struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	if (!family->netnsok && !net_eq(net, &init_net))
		return -ENOENT;
	const int hdrlen = GENL_HDRLEN + static_cast<int>(family->hdrsize);
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen)))
		return -EINVAL;
	const struct genlmsghdr *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	const struct genl_ops *ops = genl_get_cmd(hdr->cmd, family);
	if (!ops)
		return -EOPNOTSUPP;
	if ((ops->flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
		if (!ops->dumpit)
			return -EOPNOTSUPP;
		struct netlink_dump_control c = {};
		c.module = family->module;
		if (family->parallel_ops) {
			c.dump = ops->dumpit;
			c.done = ops->done;
		} else {
			// The steps take genl_mutex themselves; it is not held
			// while the dump starts.
			c.data = const_cast<struct genl_ops *>(ops);
			c.dump = genl_lock_dumpit;
			c.done = ops->done ? genl_lock_done : nullptr;
		}
		return __netlink_dump_start(net->genl_sock, skb, nlh, &c);
	}
	if (!ops->doit)
		return -EOPNOTSUPP;
	if (family->parallel_ops)
		return genl_doit(family, ops, skb, nlh, net, hdrlen);
	MutexGuard guard(genl_mutex);
	return genl_doit(family, ops, skb, nlh, net, hdrlen);
}

static int genl_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
	if (!family)
		return -ENOENT;
	return genl_family_rcv_msg(family, skb, nlh);
}

static void genl_rcv(struct sk_buff *skb)
{
	ReadSemGuard guard(cb_lock);
	netlink_rcv_skb(skb, genl_rcv_msg);
}

// ---- the controller ----

static int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	unsigned int i = static_cast<unsigned int>(cb->args[0]);
	long fams_to_skip = cb->args[1];
	long n = 0;
	for (; i < GENL_FAM_TAB_SIZE; i++) {
		n = 0;
		struct genl_family *rt;
		list_for_each_entry(rt, genl_family_chain(i), family_list) {
			if (!rt->netnsok && !net_eq(net, &init_net))
				continue;
			// The family that did not fit last time is sent again.
			if (++n < fams_to_skip)
				continue;
			if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
					   CTRL_CMD_NEWFAMILY) < 0)
				goto out;
		}
		fams_to_skip = 0;
	}
out:
	cb->args[0] = i;
	cb->args[1] = n;
	return static_cast<int>(skb->len);
}

static int ctrl_getfamily(struct sk_buff *, struct genl_info *info)
{
	struct genl_family *res = nullptr;
	int err = -EINVAL;
	if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
		res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
		err = -ENOENT;
	}
	if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
		const char *name = static_cast<const char *>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
		res = genl_family_find_byname(name);
		if (!res) {
			// The module loader may bring the family; it must not
			// run under the generic-netlink locks the request holds.
			genl_unlock();
			up_read(&cb_lock);
			request_module("net-pf-%d-proto-%d-family-%s", AF_NETLINK, NETLINK_GENERIC, name);
			down_read(&cb_lock);
			genl_lock();
			res = genl_family_find_byname(name);
		}
		err = -ENOENT;
	}
	if (!res)
		return err;
	if (!res->netnsok && !net_eq(genl_info_net(info), &init_net))
		return -ENOENT;
	struct sk_buff *msg = ctrl_build_family_msg(res, info->snd_portid, info->snd_seq, CTRL_CMD_NEWFAMILY);
	if (IS_ERR(msg))
		return static_cast<int>(PTR_ERR(msg));
	const int sent = genlmsg_reply(msg, info);
	return sent > 0 ? 0 : sent;
}

static constexpr struct nla_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
	{NLA_UNSPEC, 0},
	{NLA_U16, 0},                              // CTRL_ATTR_FAMILY_ID
	{NLA_NUL_STRING, GENL_NAMSIZ - 1},        // CTRL_ATTR_FAMILY_NAME
	{NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0}, {NLA_UNSPEC, 0},
};

static const struct genl_ops genl_ctrl_ops[] = {
	{ctrl_policy, ctrl_getfamily, ctrl_dumpfamily, nullptr, CTRL_CMD_GETFAMILY, 0, 0},
};

static const struct genl_multicast_group genl_ctrl_groups[] = {
	{"notify"},
};

struct genl_family genl_ctrl = {
	.id = GENL_ID_CTRL,
	.hdrsize = 0,
	.name = "nlctrl",
	.version = 0x2,
	.maxattr = CTRL_ATTR_MAX,
	.netnsok = true,
	.parallel_ops = false,
	.pre_doit = nullptr,
	.post_doit = nullptr,
	.attrbuf = nullptr,
	.ops = genl_ctrl_ops,
	.mcgrps = genl_ctrl_groups,
	.n_ops = 1,
	.n_mcgrps = 1,
	.mcgrp_offset = 0,
	.family_list = {nullptr, nullptr},
	.module = nullptr,
};

static int genl_pernet_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.input = genl_rcv;
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	net->genl_sock = netlink_kernel_create(net, NETLINK_GENERIC, &cfg);
	if (!net->genl_sock && net_eq(net, &init_net))
		panic("GENL: Cannot initialize generic netlink\n");
	return net->genl_sock ? 0 : -ENOMEM;
}

static void genl_pernet_exit(struct net *net)
{
	netlink_kernel_release(net->genl_sock);
	net->genl_sock = nullptr;
}

static constinit struct pernet_operations genl_pernet_ops = pernet_ops(genl_pernet_init, genl_pernet_exit);

static int __init genl_init(void)
{
	for (auto &chain : family_ht)
		INIT_LIST_HEAD(&chain);
	int err = genl_register_family(&genl_ctrl);
	if (!err)
		err = register_pernet_subsys(&genl_pernet_ops);
	if (err)
		panic("GENL: Cannot register controller: %d\n", err);
	return 0;
}
subsys_initcall(genl_init);
