// The hook table's registration rules, the exchange rename's two calls,
// the default answers of a few slots, flow labels, and securityfs entries
// made and removed from kernel code.
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/security.h>
#include <varno/stat.h>

namespace {
struct path *rename_calls[4];
int rename_call_count;

int record_path_rename(struct path *old_dir, struct dentry *, struct path *new_dir, struct dentry *)
{
	if (rename_call_count < 4)
		rename_calls[rename_call_count] = old_dir;
	rename_call_count++;
	(void)new_dir;
	return 0;
}

int refuse_path_rename(struct path *, struct dentry *, struct path *, struct dentry *)
{
	rename_call_count++;
	return -EACCES;
}

// A module that labels flows: 42 from a socket, 43 from a packet, 44 from a
// connection request; it remembers whether a decode asked for every check.
int decode_ckall = -1;

void label_sk(struct sock *, u32 *secid) { *secid = 42; }

int label_skb(struct sk_buff *, u32 *secid, int ckall)
{
	decode_ckall = ckall;
	*secid = 43;
	return 0;
}

void label_req(const struct request_sock *, struct flowi *fl) { fl->u.__fl_common.flowic_secid = 44; }
} // namespace

KTEST(security, second_registration_is_refused_and_completed)
{
	static struct security_operations first = {.name = "ktest1"};
	static struct security_operations second = {.name = "ktest2"};
	KT_EXPECT_EQ(register_security(nullptr), -EINVAL);
	KT_ASSERT(register_security(&first) == 0);
	KT_EXPECT_EQ(register_security(&second), -EAGAIN);
	reset_security_ops();
	// Both tables came back complete.
	KT_EXPECT(first.capable == security_default_hooks.capable);
	KT_EXPECT(second.inode_getsecurity == security_default_hooks.inode_getsecurity);
	KT_EXPECT(second.audit_rule_free == security_default_hooks.audit_rule_free);
}

KTEST(security, exchange_rename_asks_about_both_directions)
{
	static struct security_operations ops = {.name = "ktest3"};
	ops.path_rename = record_path_rename;
	KT_ASSERT(register_security(&ops) == 0);
	struct path a = {}, b = {};
	struct dentry da = {}, db = {};
	rename_call_count = 0;
	KT_EXPECT_EQ(security_path_rename(&a, &da, &b, &db, RENAME_EXCHANGE), 0);
	KT_EXPECT_EQ(rename_call_count, 2);
	KT_EXPECT(rename_calls[0] == &b); // the swapped pair first
	KT_EXPECT(rename_calls[1] == &a);
	rename_call_count = 0;
	KT_EXPECT_EQ(security_path_rename(&a, &da, &b, &db, 0), 0);
	KT_EXPECT_EQ(rename_call_count, 1);
	// A refusal of the swapped call stops the second.
	ops.path_rename = refuse_path_rename;
	rename_call_count = 0;
	KT_EXPECT_EQ(security_path_rename(&a, &da, &b, &db, RENAME_EXCHANGE), -EACCES);
	KT_EXPECT_EQ(rename_call_count, 1);
	reset_security_ops();
}

KTEST(security, default_answers)
{
	const struct security_operations &d = security_default_hooks;
	KT_EXPECT_EQ(d.inode_getsecurity(nullptr, "x", nullptr, false), -EOPNOTSUPP);
	KT_EXPECT_EQ(d.getprocattr(nullptr, nullptr, nullptr), -EINVAL);
	KT_EXPECT_EQ(d.socket_getpeersec_dgram(nullptr, nullptr, nullptr), -ENOPROTOOPT);
	KT_EXPECT_EQ(d.xfrm_state_pol_flow_match(nullptr, nullptr, nullptr), 1);
	KT_EXPECT_EQ(d.file_permission(nullptr, MAY_READ), 0);
	u32 secid = 7;
	KT_EXPECT_EQ(d.secctx_to_secid(nullptr, 0, &secid), 0);
	KT_EXPECT_EQ(secid, 0u);
	char *buffer = reinterpret_cast<char *>(1);
	KT_EXPECT_EQ(d.key_getsecurity(nullptr, &buffer), 0);
	KT_EXPECT(buffer == nullptr);
	struct security_mnt_opts opts = {};
	KT_EXPECT_EQ(d.sb_set_mnt_opts(nullptr, &opts, 0, nullptr), 0);
	opts.num_mnt_opts = 1;
	KT_EXPECT_EQ(d.sb_set_mnt_opts(nullptr, &opts, 0, nullptr), -EOPNOTSUPP);
	// A private inode bypasses the module.
	struct inode inode = {};
	inode.i_flags = S_PRIVATE;
	KT_EXPECT_EQ(security_inode_getsecurity(&inode, "x", nullptr, false), -EOPNOTSUPP);
	KT_EXPECT_EQ(security_inode_permission(&inode, MAY_READ), 0);
}

KTEST(security, flows_take_the_modules_label)
{
	struct flowi4 fl4;
	flowi4_init_output(&fl4, 0, 0, 0, 0, 6, 0, 0x0100007f, 0x0100007f, 80, 1024);
	// Without a module a flow stays unlabelled.
	security_sk_classify_flow(nullptr, flowi4_to_flowi(&fl4));
	security_skb_classify_flow(nullptr, flowi4_to_flowi(&fl4));
	security_req_classify_flow(nullptr, flowi4_to_flowi(&fl4));
	KT_EXPECT_EQ(fl4.flowi4_secid, 0u);

	static struct security_operations ops = {.name = "ktest4"};
	ops.sk_getsecid = label_sk;
	ops.xfrm_decode_session = label_skb;
	ops.req_classify_flow = label_req;
	KT_ASSERT(register_security(&ops) == 0);
	security_sk_classify_flow(nullptr, flowi4_to_flowi(&fl4));
	KT_EXPECT_EQ(fl4.flowi4_secid, 42u);
	security_skb_classify_flow(nullptr, flowi4_to_flowi(&fl4));
	KT_EXPECT_EQ(fl4.flowi4_secid, 43u);
	KT_EXPECT_EQ(decode_ckall, 0); // a reply flow asks for no full check
	security_req_classify_flow(nullptr, flowi4_to_flowi(&fl4));
	KT_EXPECT_EQ(fl4.flowi4_secid, 44u);
	// The label lands in the common part, so the rest of the key is intact.
	KT_EXPECT_EQ(fl4.flowi4_proto, 6);
	KT_EXPECT_EQ(fl4.daddr, 0x0100007fu);
	KT_EXPECT_EQ(fl4.fl4_dport, 80);
	u32 secid = 0;
	KT_EXPECT_EQ(security_xfrm_decode_session(nullptr, &secid), 0);
	KT_EXPECT_EQ(secid, 43u);
	KT_EXPECT_EQ(decode_ckall, 1);
	reset_security_ops();
}

KTEST(security, securityfs_create_duplicate_and_remove)
{
	struct dentry *dir = securityfs_create_dir("ktest", nullptr);
	KT_ASSERT(!IS_ERR(dir));
	KT_EXPECT(S_ISDIR(dir->d_inode->i_mode));
	static const struct file_operations fops = {};
	int data;
	// A character-device mode becomes a regular file with the same bits.
	struct dentry *file = securityfs_create_file("status", S_IFCHR | 0440, dir, &data, &fops);
	KT_ASSERT(!IS_ERR(file));
	KT_EXPECT_EQ(file->d_inode->i_mode, static_cast<umode_t>(S_IFREG | 0440));
	KT_EXPECT(file->d_inode->i_private == &data);
	struct dentry *again = securityfs_create_file("status", 0440, dir, nullptr, &fops);
	KT_EXPECT_EQ(PTR_ERR(again), -EEXIST);
	KT_EXPECT(file->d_inode != nullptr); // the first entry stays
	KT_EXPECT_EQ(PTR_ERR(securityfs_create_dir("ktest", nullptr)), -EEXIST);
	securityfs_remove(file);
	securityfs_remove(dir);
	// The name is free again.
	dir = securityfs_create_dir("ktest", nullptr);
	KT_ASSERT(!IS_ERR(dir));
	securityfs_remove(dir);
	securityfs_remove(nullptr);
	securityfs_remove(static_cast<struct dentry *>(ERR_PTR(-ENOMEM)));
}
