// Test piece, not part of the design (see include/varno/xfrm_vtest.h): a
// key manager driven by command lines (xfrm_vtest_km_rules.h), through
// debugfs "xfrm_vtest/control" in the writer's network namespace, and a
// log of what the framework told it ("xfrm_vtest/log"), one line an
// event, so that a script can answer an acquire with a state:
//   acquire seq=<n> family=<f> src=<addr> dst=<addr> proto=<p> mode=<m> reqid=<r>
//   expire hard=<0|1> spi=0x<spi> proto=<p> dst=<addr>
//   polexpire hard=<0|1> dir=<d> index=<i>
//   replay spi=0x<spi> event=<aevent> seq=<n> oseq=<n>
//   report proto=<p> addr=<addr>
//   mapping spi=0x<spi> addr=<addr> sport=<port>
//   migrate dir=<d> count=<n>
// Writing anything to the log empties it.
#include "xfrm_vtest_km_rules.h"

#include <uapi/varno/in.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/xfrm.h>
#include <varno/byteorder.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/xfrm.h>
#include <varno/xfrm_vtest.h>

namespace {

using xfrm_vtest_rules::command;
using xfrm_vtest_rules::verb;

// The event log: whole lines, oldest first; the oldest go when full.
constexpr size_t log_size = 16384;
constexpr size_t line_max = 192;
DEFINE_SPINLOCK(log_lock); // events come from timers and softirqs: interrupts saved
char log_text[log_size];   // under log_lock
size_t log_len;            // under log_lock

__printf(1, 2) void log_event(const char *fmt, ...)
{
	char line[line_max];
	va_list args;
	va_start(args, fmt);
	size_t n = static_cast<size_t>(vscnprintf(line, sizeof(line) - 1, fmt, args));
	va_end(args);
	line[n++] = '\n';
	SpinLockIrqSaveGuard guard(log_lock);
	if (log_len + n > log_size) {
		// Drop whole lines from the front until the new one fits.
		size_t cut = log_len + n - log_size;
		while (cut < log_len && log_text[cut - 1] != '\n')
			cut++;
		memmove(log_text, log_text + cut, log_len - cut);
		log_len -= cut;
	}
	memcpy(log_text + log_len, line, n);
	log_len += n;
}

// An address of family as text, for the log.
struct addr_text {
	char text[48];
	addr_text(const union xfrm_address_t *a, unsigned short family)
	{
		if (family == AF_INET6)
			scnprintf(text, sizeof(text), "%pI6c", &a->in6);
		else
			scnprintf(text, sizeof(text), "%pI4", &a->a4);
	}
};

// How compile_policy reads a socket's option.
enum class socket_format : u8 { none, text };
constinit socket_format sockpolicy_format = socket_format::none; // written by the control file only

int vtest_notify(struct xfrm_state *x, const struct km_event *c)
{
	switch (c->event) {
	case XFRM_MSG_EXPIRE:
		log_event("expire hard=%u spi=0x%x proto=%u dst=%s", c->data.hard, ntohl(x->id.spi), x->id.proto,
			  addr_text(&x->id.daddr, x->props.family).text);
		break;
	case XFRM_MSG_NEWAE: {
		const u32 seq = x->replay_esn ? x->replay_esn->seq : x->replay.seq;
		const u32 oseq = x->replay_esn ? x->replay_esn->oseq : x->replay.oseq;
		log_event("replay spi=0x%x event=%u seq=%u oseq=%u", ntohl(x->id.spi), c->data.aevent, seq, oseq);
		break;
	}
	default:
		break;
	}
	return 0;
}

int vtest_acquire(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *)
{
	log_event("acquire seq=%u family=%u src=%s dst=%s proto=%u mode=%u reqid=%u", x->km.seq, x->props.family,
		  addr_text(&x->props.saddr, x->props.family).text, addr_text(&x->id.daddr, x->props.family).text,
		  t->id.proto, t->mode, t->reqid);
	return 0;
}

int vtest_notify_policy(struct xfrm_policy *xp, int dir, const struct km_event *c)
{
	if (c->event == XFRM_MSG_POLEXPIRE)
		log_event("polexpire hard=%u dir=%d index=%u", c->data.hard, dir, xp->index);
	return 0;
}

int vtest_report(struct net *, u8 proto, struct xfrm_selector *sel, union xfrm_address_t *addr)
{
	log_event("report proto=%u addr=%s", proto, addr_text(addr, sel->family).text);
	return 0;
}

int vtest_new_mapping(struct xfrm_state *x, union xfrm_address_t *ipaddr, u16 sport)
{
	log_event("mapping spi=0x%x addr=%s sport=%u", ntohl(x->id.spi), addr_text(ipaddr, x->props.family).text,
		  ntohs(sport));
	return 0;
}

int vtest_migrate(const struct xfrm_selector *, u8 dir, u8, const struct xfrm_migrate *, int num,
		  const struct xfrm_kmaddress *)
{
	log_event("migrate dir=%u count=%d", dir, num);
	return 0;
}

union xfrm_address_t to_xfrm(const xfrm_vtest_rules::address &a)
{
	union xfrm_address_t out;
	memcpy(&out, a.bytes, sizeof(out));
	return out;
}

// The selector of a policy line.
struct xfrm_selector policy_selector(const command &c)
{
	struct xfrm_selector sel = {};
	sel.daddr = to_xfrm(c.dst);
	sel.saddr = to_xfrm(c.src);
	sel.prefixlen_d = c.dst_len;
	sel.prefixlen_s = c.src_len;
	sel.family = c.family;
	sel.proto = c.sel_proto;
	if (c.dport) {
		sel.dport = htons(c.dport);
		sel.dport_mask = 0xffff;
	}
	if (c.sport) {
		sel.sport = htons(c.sport);
		sel.sport_mask = 0xffff;
	}
	return sel;
}

// A policy of a "policy add" line, not inserted: with one reference, or
// NULL.
struct xfrm_policy *build_policy(struct net *net, const command &c, gfp_t gfp)
{
	struct xfrm_policy *xp = xfrm_policy_alloc(net, gfp);
	if (!xp)
		return nullptr;
	xp->selector = policy_selector(c);
	xp->family = c.family;
	xp->priority = c.priority;
	xp->action = c.action;
	xp->type = XFRM_POLICY_TYPE_MAIN;
	xp->mark = {c.mark_value, c.mark_mask};
	xp->lft.soft_byte_limit = ~0ULL;
	xp->lft.hard_byte_limit = ~0ULL;
	xp->lft.soft_packet_limit = ~0ULL;
	xp->lft.hard_packet_limit = ~0ULL;
	xp->xfrm_nr = c.nr_tmpls;
	for (u8 i = 0; i < c.nr_tmpls; i++) {
		const xfrm_vtest_rules::tmpl &t = c.tmpls[i];
		struct xfrm_tmpl *out = &xp->xfrm_vec[i];
		out->id.daddr = to_xfrm(t.dst);
		out->id.proto = t.proto;
		out->saddr = to_xfrm(t.src);
		out->encap_family = t.family ? t.family : c.family;
		out->reqid = t.reqid;
		out->mode = t.mode;
		out->optional = t.optional;
		out->allalgs = 1;
		out->aalgos = out->ealgos = out->calgos = ~0U;
	}
	return xp;
}

// A built policy that was never inserted goes with its one reference.
void discard_policy(struct xfrm_policy *xp)
{
	xp->walk.dead = 1;
	xfrm_pol_put(xp);
}

struct xfrm_policy *vtest_compile_policy(struct sock *sk, int, u8 *data, int len, int *dir)
{
	if (sockpolicy_format != socket_format::text) {
		*dir = -EINVAL;
		return nullptr;
	}
	command c;
	if (const int err = xfrm_vtest_rules::parse_socket_policy(reinterpret_cast<const char *>(data),
								   static_cast<size_t>(len), &c)) {
		*dir = err;
		return nullptr;
	}
	if (c.family != sk->sk_family) {
		*dir = -EINVAL;
		return nullptr;
	}
	// Called inside a read section: no sleeping.
	struct xfrm_policy *xp = build_policy(sock_net(sk), c, GFP_ATOMIC);
	if (!xp) {
		*dir = -ENOMEM;
		return nullptr;
	}
	*dir = c.dir;
	return xp;
}

// The log is always there to hear an acquire: without this, lookups would
// never ask for an association (no manager listening).
bool vtest_is_alive(const struct km_event *) { return true; }

struct xfrm_mgr vtest_mgr = {
	.list = {nullptr, nullptr},
	.id = "vtest",
	.notify = vtest_notify,
	.acquire = vtest_acquire,
	.compile_policy = vtest_compile_policy,
	.new_mapping = vtest_new_mapping,
	.notify_policy = vtest_notify_policy,
	.report = vtest_report,
	.migrate = vtest_migrate,
	.is_alive = vtest_is_alive,
};

// Copies of n bytes, or NULL (with *err -ENOMEM).
template <typename T>
T *copy_record(const void *from, size_t n)
{
	auto *p = static_cast<T *>(kzalloc(n, GFP_KERNEL));
	if (p && from)
		memcpy(p, from, n);
	return p;
}

// Fills a new state's keys, window, lifetimes and encapsulation: 0 or
// -ENOMEM.
int fill_state(struct xfrm_state *x, const command &c)
{
	x->aalg = copy_record<struct xfrm_algo_auth>(nullptr, sizeof(struct xfrm_algo_auth) + c.key_len);
	if (!x->aalg)
		return -ENOMEM;
	strlcpy(x->aalg->alg_name, "hmac(sha1)", sizeof(x->aalg->alg_name));
	x->aalg->alg_key_len = c.key_len * 8U;
	x->aalg->alg_trunc_len = XFRM_VTEST_ICV_LEN * 8;
	memcpy(x->aalg->alg_key, c.key, c.key_len);
	// The legacy window holds 32 packets; larger ones and extended
	// numbers take the bitmap form.
	if (c.esn || c.replay_window > 32) {
		const u32 words = (c.replay_window + 31) / 32;
		const size_t size = sizeof(struct xfrm_replay_state_esn) + words * sizeof(u32);
		x->replay_esn = copy_record<struct xfrm_replay_state_esn>(nullptr, size);
		if (!x->replay_esn)
			return -ENOMEM;
		x->replay_esn->bmp_len = words;
		x->replay_esn->replay_window = c.replay_window;
		x->preplay_esn = copy_record<struct xfrm_replay_state_esn>(x->replay_esn, size);
		if (!x->preplay_esn)
			return -ENOMEM;
		if (c.esn)
			x->props.flags |= XFRM_STATE_ESN;
	} else {
		x->props.replay_window = static_cast<u8>(c.replay_window);
	}
	u64 *limits = &x->lft.soft_byte_limit;
	static_assert(sizeof(struct xfrm_lifetime_cfg) == xfrm_vtest_rules::lifetime_slots * sizeof(u64));
	for (unsigned int i = 0; i < xfrm_vtest_rules::lifetime_slots; i++)
		if (c.has_lifetime[i])
			limits[i] = c.lifetime[i];
	if (c.encap_type) {
		x->encap = copy_record<struct xfrm_encap_tmpl>(nullptr, sizeof(struct xfrm_encap_tmpl));
		if (!x->encap)
			return -ENOMEM;
		x->encap->encap_type = c.encap_type;
		x->encap->encap_sport = htons(c.encap_sport);
		x->encap->encap_dport = htons(c.encap_dport);
	}
	return 0;
}

int state_add(struct net *net, const command &c)
{
	struct xfrm_state *x = xfrm_state_alloc(net);
	if (!x)
		return -ENOMEM;
	x->id.daddr = to_xfrm(c.dst);
	x->id.spi = htonl(c.spi);
	x->id.proto = c.proto;
	x->props.saddr = to_xfrm(c.src);
	x->props.family = c.family;
	x->props.mode = c.mode;
	x->props.reqid = c.reqid;
	x->sel.family = c.sel_family;
	x->mark = {c.mark_value, c.mark_mask};
	x->km.seq = c.seq;
	int err = fill_state(x, c);
	if (!err)
		err = xfrm_init_state(x);
	if (!err) {
		// The tables' reference besides ours; a refreshing update drops
		// it again, as does a failure here.
		xfrm_state_hold(x);
		err = c.what == verb::state_add ? xfrm_state_add(x) : xfrm_state_update(x);
		if (err)
			atomic_dec(&x->refcnt);
	}
	xfrm_audit_state_add(x, err ? 0 : 1, true);
	if (err)
		x->km.state = XFRM_STATE_DEAD;
	xfrm_state_release(x);
	return err;
}

int state_delete(struct net *net, const command &c)
{
	const union xfrm_address_t dst = to_xfrm(c.dst);
	struct xfrm_state *x =
		xfrm_state_lookup(net, c.mark_value, &dst, htonl(c.spi), c.proto, c.family);
	if (!x)
		return -ESRCH;
	const int err = xfrm_state_delete(x);
	xfrm_audit_state_delete(x, err ? 0 : 1, true);
	xfrm_state_release(x);
	return err;
}

int policy_add(struct net *net, const command &c)
{
	struct xfrm_policy *xp = build_policy(net, c, GFP_KERNEL);
	if (!xp)
		return -ENOMEM;
	const int err = xfrm_policy_insert(c.dir, xp, 1);
	xfrm_audit_policy_add(xp, err ? 0 : 1, true);
	if (err) {
		discard_policy(xp);
		return err;
	}
	xfrm_pol_put(xp);
	return 0;
}

int policy_delete(struct net *net, const command &c)
{
	struct xfrm_selector sel = policy_selector(c);
	int err = 0;
	struct xfrm_policy *xp =
		xfrm_policy_bysel_ctx(net, c.mark_value, XFRM_POLICY_TYPE_MAIN, c.dir, &sel, nullptr, 1, &err);
	if (!xp)
		return err ? err : -ENOENT;
	xfrm_audit_policy_delete(xp, err ? 0 : 1, true);
	xfrm_pol_put(xp);
	return err;
}

struct dentry *debugfs_dir;

ssize_t control_write(struct file *, const char __user *buf, size_t count, loff_t *)
{
	if (count == 0 || count > xfrm_vtest_rules::max_line)
		return -EINVAL;
	char *line = static_cast<char *>(kmalloc(count, GFP_KERNEL));
	if (!line)
		return -ENOMEM;
	int err = copy_from_user(line, buf, count) ? -EFAULT : 0;
	size_t len = count;
	if (!err && line[len - 1] == '\n')
		len--;
	if (!err)
		err = xfrm_vtest_km_command(current_net(), line, len);
	kfree(line);
	return err ? err : static_cast<ssize_t>(count);
}

ssize_t log_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	char *text = static_cast<char *>(kmalloc(log_size + 1, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	const size_t len = xfrm_vtest_km_log(text, log_size + 1);
	const ssize_t ret = simple_read_from_buffer(buf, count, ppos, text, len);
	kfree(text);
	return ret;
}

ssize_t log_write(struct file *, const char __user *, size_t count, loff_t *)
{
	xfrm_vtest_km_log_clear();
	return static_cast<ssize_t>(count);
}

struct file_operations control_fops = {};
struct file_operations log_fops = {};

} // namespace

extern "C" {

int xfrm_vtest_km_command(struct net *net, const char *line, size_t len)
{
	command c;
	if (const int err = xfrm_vtest_rules::parse_line(line, len, &c))
		return err;
	switch (c.what) {
	case verb::state_add:
	case verb::state_update:
		return state_add(net, c);
	case verb::state_delete:
		return state_delete(net, c);
	case verb::state_flush: {
		const int err = xfrm_state_flush(net, IPSEC_PROTO_ANY, true);
		return err == -ESRCH ? 0 : err;
	}
	case verb::policy_add:
		return policy_add(net, c);
	case verb::policy_delete:
		return policy_delete(net, c);
	case verb::policy_flush: {
		const int err = xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, true);
		return err == -ESRCH ? 0 : err;
	}
	case verb::sockpolicy_none:
		sockpolicy_format = socket_format::none;
		return 0;
	case verb::sockpolicy_text:
		sockpolicy_format = socket_format::text;
		return 0;
	}
	return -EINVAL;
}
EXPORT_SYMBOL(xfrm_vtest_km_command);

size_t xfrm_vtest_km_log(char *buf, size_t size)
{
	if (!size)
		return 0;
	SpinLockIrqSaveGuard guard(log_lock);
	const size_t n = log_len < size - 1 ? log_len : size - 1;
	memcpy(buf, log_text, n);
	buf[n] = '\0';
	return n;
}
EXPORT_SYMBOL(xfrm_vtest_km_log);

void xfrm_vtest_km_log_clear(void)
{
	SpinLockIrqSaveGuard guard(log_lock);
	log_len = 0;
}
EXPORT_SYMBOL(xfrm_vtest_km_log_clear);

int xfrm_vtest_km_register(struct module *owner)
{
	control_fops.owner = owner;
	control_fops.write = control_write;
	log_fops.owner = owner;
	log_fops.read = log_read;
	log_fops.write = log_write;
	debugfs_dir = debugfs_create_dir("xfrm_vtest", nullptr);
	if (!debugfs_dir || !debugfs_create_file("control", 0200, debugfs_dir, nullptr, &control_fops) ||
	    !debugfs_create_file("log", 0600, debugfs_dir, nullptr, &log_fops)) {
		debugfs_remove_recursive(debugfs_dir);
		debugfs_dir = nullptr;
		return -ENOMEM;
	}
	xfrm_vtest_km_log_clear();
	sockpolicy_format = socket_format::none;
	return xfrm_register_km(&vtest_mgr);
}
EXPORT_SYMBOL(xfrm_vtest_km_register);

void xfrm_vtest_km_unregister(void)
{
	xfrm_unregister_km(&vtest_mgr);
	debugfs_remove_recursive(debugfs_dir);
	debugfs_dir = nullptr;
}
EXPORT_SYMBOL(xfrm_vtest_km_unregister);

} // extern "C"
