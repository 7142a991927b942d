// The query files of the SEVarno control file system: context, access,
// create, relabel, user and member. Each open file carries one
// transaction: one write of a request, then reads of the answer.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "include/classmap.h"
#include "include/security.h"
#include "include/sevarnofs_rules.h"
#include "sevarnofs.h"

using namespace sevarnofs;
using namespace sevarnofs_rules;

namespace {

// A zeroed string buffer freed on every way out.
struct ArgBuf {
	char *p;
	explicit ArgBuf(size_t size) : p(static_cast<char *>(kzalloc(size, GFP_KERNEL))) {}
	ArgBuf(const ArgBuf &) = delete;
	ArgBuf &operator=(const ArgBuf &) = delete;
	~ArgBuf() { kfree(p); }
};

// A context string from the security server, freed on every way out.
struct ContextString {
	char *p = nullptr;
	u32 len = 0;
	ContextString() = default;
	ContextString(const ContextString &) = delete;
	ContextString &operator=(const ContextString &) = delete;
	~ContextString() { kfree(p); }
};

int to_sid(const char *con, u32 *sid)
{
	return security_context_to_sid(con, strlen(con) + 1, sid, GFP_KERNEL);
}

// Copies the context string of sid with its zero into buf as the answer.
// oversize_fn names the handler in the oversize message, or is null.
ssize_t answer_context(char *buf, u32 sid, const char *oversize_fn)
{
	ContextString ctx;
	int rc = security_sid_to_context(sid, &ctx.p, &ctx.len);
	if (rc)
		return rc;
	if (ctx.len > SIMPLE_TRANSACTION_LIMIT) {
		if (oversize_fn)
			pr_err("SEVarno: %s:  context size (%u) exceeds payload max\n", oversize_fn, ctx.len);
		return -ERANGE;
	}
	memcpy(buf, ctx.p, ctx.len);
	return ctx.len;
}

ssize_t sel_write_context(struct file *, char *buf, size_t size)
{
	int rc = task_has_security(current, SECURITY__CHECK_CONTEXT);
	if (rc)
		return rc;
	u32 sid;
	rc = security_context_to_sid(buf, size, &sid, GFP_KERNEL);
	if (rc)
		return rc;
	return answer_context(buf, sid, "sel_write_context");
}

// The permission, then "%s %s %hu": the two contexts' SIDs and the class.
int parse_pair_request(u32 perms, const char *buf, size_t size, u32 *ssid, u32 *tsid, u16 *tclass)
{
	int rc = task_has_security(current, perms);
	if (rc)
		return rc;
	ArgBuf scon(size + 1);
	ArgBuf tcon(size + 1);
	if (!scon.p || !tcon.p)
		return -ENOMEM;
	if (sscanf(buf, "%s %s %hu", scon.p, tcon.p, tclass) != 3)
		return -EINVAL;
	rc = to_sid(scon.p, ssid);
	if (rc)
		return rc;
	return to_sid(tcon.p, tsid);
}

ssize_t sel_write_access(struct file *, char *buf, size_t size)
{
	u32 ssid, tsid;
	u16 tclass;
	int rc = parse_pair_request(SECURITY__COMPUTE_AV, buf, size, &ssid, &tsid, &tclass);
	if (rc)
		return rc;
	struct av_decision avd;
	security_compute_av_user(ssid, tsid, tclass, &avd);
	return scnprintf(buf, SIMPLE_TRANSACTION_LIMIT, "%x %x %x %x %u %x", avd.allowed, 0xffffffffu,
			 avd.auditallow, avd.auditdeny, avd.seqno, avd.flags);
}

ssize_t sel_write_create(struct file *, char *buf, size_t size)
{
	int rc = task_has_security(current, SECURITY__COMPUTE_CREATE);
	if (rc)
		return rc;
	ArgBuf scon(size + 1);
	ArgBuf tcon(size + 1);
	ArgBuf namebuf(size + 1);
	if (!scon.p || !tcon.p || !namebuf.p)
		return -ENOMEM;
	u16 tclass;
	int nargs = sscanf(buf, "%s %s %hu %s", scon.p, tcon.p, &tclass, namebuf.p);
	if (nargs < 3 || nargs > 4)
		return -EINVAL;
	const char *objname = nullptr;
	if (nargs == 4) {
		if (!decode_objname(namebuf.p))
			return -EINVAL;
		objname = namebuf.p;
	}
	u32 ssid, tsid, newsid;
	rc = to_sid(scon.p, &ssid);
	if (rc)
		return rc;
	rc = to_sid(tcon.p, &tsid);
	if (rc)
		return rc;
	rc = security_transition_sid_user(ssid, tsid, tclass, objname, &newsid);
	if (rc)
		return rc;
	return answer_context(buf, newsid, "sel_write_create");
}

// relabel and member: "%s %s %hu" through one of the label computations.
template <u32 Perm>
ssize_t sel_write_label(char *buf, size_t size, int (*compute)(u32, u32, u16, u32 *), const char *oversize_fn)
{
	u32 ssid, tsid, newsid;
	u16 tclass;
	int rc = parse_pair_request(Perm, buf, size, &ssid, &tsid, &tclass);
	if (rc)
		return rc;
	rc = compute(ssid, tsid, tclass, &newsid);
	if (rc)
		return rc;
	return answer_context(buf, newsid, oversize_fn);
}

ssize_t sel_write_relabel(struct file *, char *buf, size_t size)
{
	return sel_write_label<SECURITY__COMPUTE_RELABEL>(buf, size, security_change_sid, nullptr);
}

ssize_t sel_write_member(struct file *, char *buf, size_t size)
{
	return sel_write_label<SECURITY__COMPUTE_MEMBER>(buf, size, security_member_sid, "sel_write_member");
}

// The SID list of security_get_user_sids, freed on every way out.
struct SidList {
	u32 *sids = nullptr;
	u32 nsids = 0;
	SidList() = default;
	SidList(const SidList &) = delete;
	SidList &operator=(const SidList &) = delete;
	~SidList() { kfree(sids); }
};

ssize_t sel_write_user(struct file *, char *buf, size_t size)
{
	int rc = task_has_security(current, SECURITY__COMPUTE_USER);
	if (rc)
		return rc;
	ArgBuf con(size + 1);
	ArgBuf user(size + 1);
	if (!con.p || !user.p)
		return -ENOMEM;
	if (sscanf(buf, "%s %s", con.p, user.p) != 2)
		return -EINVAL;
	u32 sid;
	rc = to_sid(con.p, &sid);
	if (rc)
		return rc;
	SidList list;
	rc = security_get_user_sids(sid, user.p, &list.sids, &list.nsids);
	if (rc)
		return rc;
	size_t length = scnprintf(buf, SIMPLE_TRANSACTION_LIMIT, "%u", list.nsids) + 1;
	char *ptr = buf + length;
	for (u32 i = 0; i < list.nsids; i++) {
		ContextString ctx;
		rc = security_sid_to_context(list.sids[i], &ctx.p, &ctx.len);
		if (rc)
			return rc;
		if (length + ctx.len >= SIMPLE_TRANSACTION_LIMIT)
			return -ERANGE;
		memcpy(ptr, ctx.p, ctx.len);
		ptr += ctx.len;
		length += ctx.len;
	}
	return length;
}

using write_op = ssize_t (*)(struct file *, char *, size_t);

// The handler of each transaction file, by inode number.
constexpr auto write_op_for = [] {
	struct table {
		write_op op[SEL_MEMBER + 1];
	} t{};
	t.op[SEL_CONTEXT] = sel_write_context;
	t.op[SEL_ACCESS] = sel_write_access;
	t.op[SEL_CREATE] = sel_write_create;
	t.op[SEL_RELABEL] = sel_write_relabel;
	t.op[SEL_USER] = sel_write_user;
	t.op[SEL_MEMBER] = sel_write_member;
	return t;
}();

ssize_t sel_transaction_write(struct file *file, const char __user *buf, size_t size, loff_t *)
{
	unsigned long ino = file_inode(file)->i_ino;
	if (ino >= sizeof(write_op_for.op) / sizeof(write_op_for.op[0]) || !write_op_for.op[ino])
		return -EINVAL;
	char *data = simple_transaction_get(file, buf, size);
	if (IS_ERR(data))
		return PTR_ERR(data);
	ssize_t rv = write_op_for.op[ino](file, data, size);
	if (rv > 0) {
		simple_transaction_set(file, rv);
		rv = size;
	}
	return rv;
}

} // namespace

constinit const struct file_operations sevarnofs::transaction_ops = {
	.llseek = generic_file_llseek,
	.read = simple_transaction_read,
	.write = sel_transaction_write,
	.release = simple_transaction_release,
};
