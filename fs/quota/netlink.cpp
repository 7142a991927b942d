// Quota identifiers across user namespaces, and the "VFS_DQUOT"
// generic-netlink family that broadcasts quota warnings to listening
// programs.
#include <varno/quota.h>

#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/export.h>
#include <varno/genetlink.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/net_namespace.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/user_namespace.h>

extern "C" [[noreturn]] void qid_bad_type(int type)
{
	panic("quota: identifier of unknown type %d", type);
}

extern "C" u32 from_kqid(struct user_namespace *to, struct kqid qid)
{
	switch (qid.type) {
	case USRQUOTA:
		return from_kuid(to, qid.uid);
	case GRPQUOTA:
		return from_kgid(to, qid.gid);
	case PRJQUOTA:
		return from_kprojid(to, qid.projid);
	}
	qid_bad_type(qid.type);
}
EXPORT_SYMBOL(from_kqid);

extern "C" u32 from_kqid_munged(struct user_namespace *to, struct kqid qid)
{
	switch (qid.type) {
	case USRQUOTA:
		return from_kuid_munged(to, qid.uid);
	case GRPQUOTA:
		return from_kgid_munged(to, qid.gid);
	case PRJQUOTA:
		return from_kprojid_munged(to, qid.projid);
	}
	qid_bad_type(qid.type);
}
EXPORT_SYMBOL(from_kqid_munged);

extern "C" struct kqid make_kqid(struct user_namespace *from, enum quota_type type, u32 id)
{
	switch (type) {
	case USRQUOTA:
		return make_kqid_uid(make_kuid(from, id));
	case GRPQUOTA:
		return make_kqid_gid(make_kgid(from, id));
	case PRJQUOTA:
		return make_kqid_projid(make_kprojid(from, id));
	}
	qid_bad_type(type);
}
EXPORT_SYMBOL(make_kqid);

namespace {

constexpr struct genl_multicast_group quota_mcgrps[] = {
	{"events"},
};

// Messages only go from the kernel out: no operations.
struct genl_family quota_genl_family = {
	.id = GENL_ID_VFS_DQUOT,
	.hdrsize = 0,
	.name = "VFS_DQUOT",
	.version = 1,
	.maxattr = QUOTA_NL_A_MAX,
	.mcgrps = quota_mcgrps,
	.n_mcgrps = 1,
};

constinit atomic_t quota_seq = ATOMIC_INIT(0);

// The payload behind the generic-netlink header: six attributes.
constexpr size_t quota_payload = QUOTA_NL_MESSAGE_SIZE - NLMSG_HDRLEN - GENL_HDRLEN;
static_assert(quota_payload == 8 + 12 + 8 + 8 + 8 + 12);

} // namespace

extern "C" void quota_send_warning(struct kqid qid, dev_t dev, const char warntype)
{
	// May run inside file-system writes: no recursion into file systems.
	struct sk_buff *skb = genlmsg_new(quota_payload, GFP_NOFS);
	if (!skb) {
		printk(KERN_ERR "VFS: Not enough memory to send quota warning.\n");
		return;
	}
	u32 seq = static_cast<u32>(atomic_inc_return(&quota_seq));
	void *head = genlmsg_put(skb, 0, seq, &quota_genl_family, 0, QUOTA_NL_C_WARNING);
	if (!head) {
		printk(KERN_ERR "VFS: Cannot store netlink header in quota warning.\n");
		nlmsg_free(skb);
		return;
	}
	if (nla_put_u32(skb, QUOTA_NL_A_QTYPE, static_cast<u32>(qid.type)) ||
	    nla_put_u64(skb, QUOTA_NL_A_EXCESS_ID, from_kqid_munged(&init_user_ns, qid)) ||
	    nla_put_u32(skb, QUOTA_NL_A_WARNING, static_cast<u32>(warntype)) ||
	    nla_put_u32(skb, QUOTA_NL_A_DEV_MAJOR, MAJOR(dev)) || nla_put_u32(skb, QUOTA_NL_A_DEV_MINOR, MINOR(dev)) ||
	    nla_put_u64(skb, QUOTA_NL_A_CAUSED_ID, from_kuid_munged(&init_user_ns, current_uid()))) {
		printk(KERN_ERR "VFS: Not enough space to compose quota message!\n");
		nlmsg_free(skb);
		return;
	}
	genlmsg_end(skb, head);
	// No listener is not an error.
	genlmsg_multicast_netns(&quota_genl_family, &init_net, skb, 0, 0, GFP_NOFS);
}
EXPORT_SYMBOL(quota_send_warning);

namespace {

int __init quota_init()
{
	if (genl_register_family(&quota_genl_family))
		printk(KERN_ERR "VFS: Failed to create quota netlink interface.\n");
	return 0;
}

} // namespace

module_init(quota_init);
