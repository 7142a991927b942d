// The audit record path: records are built in a buffer, turned into a
// netlink packet when they end, and handed to the audit daemon through the
// kernel thread kauditd, or, with no daemon registered, written to the
// kernel log ("audit: type=<type> audit(<seconds>.<ms>:<serial>): <fields>")
// and held for the next daemon while auditing was turned on at boot. The
// daemon and the control tools talk to the kernel over NETLINK_AUDIT.
//
// Text that comes from users or names goes through the untrusted-string
// appenders, so that a blank, a quote or a control byte in it cannot
// forge a field: such text is written in hexadecimal.
//
// Lock order: audit_cmd_mutex, then the queue locks or the rate and lost
// locks (spinning, interrupts saved, never nested with each other).
#include "audit.h"
#include "audit_rules.h"

#include <varno/atomic.h>
#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/freezer.h>
#include <varno/fs_struct.h>
#include <varno/hexdump.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/panic.h>
#include <varno/path.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/tty.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>
#include <uapi/varno/audit.h>

constinit int audit_enabled = 0;
EXPORT_SYMBOL(audit_enabled);

// The state below is written by the control path under audit_cmd_mutex
// and, when the daemon goes, by kauditd_send_skb and audit_net_exit; the
// record path reads the words without a lock.
constinit int audit_initialized = 0;
constinit int audit_default = 0;
constinit int audit_ever_enabled = 0;
constinit int audit_failure = 1;
constinit int audit_pid = 0;
constinit u32 audit_nlk_portid = 0;
constinit struct sock *audit_sock = nullptr;
constinit unsigned int audit_rate_limit = 0;
constinit unsigned int audit_backlog_limit = 64;
// The wait a producer starts with, and the wait in force: an overflow
// makes later producers give up at once until a record can start again,
// which puts the configured wait back.
constinit u32 audit_backlog_wait_time_configured = audit_rules::backlog_wait_time_default;
constinit u32 audit_backlog_wait_time = audit_rules::backlog_wait_time_default;
constexpr u32 audit_backlog_wait_overflow = 0;
constinit atomic_t audit_lost = ATOMIC_INIT(0);

// Finished records waiting for kauditd, and records kept while no daemon
// listens; kauditd is their only consumer. Each under its own lock.
constinit struct sk_buff_head audit_skb_queue = {};
constinit struct sk_buff_head audit_skb_hold_queue = {};
constinit DECLARE_WAIT_QUEUE_HEAD(kauditd_wait);
constinit DECLARE_WAIT_QUEUE_HEAD(audit_backlog_wait);
constinit struct task_struct *kauditd_task = nullptr; // audit_cmd_mutex

// Serialises all control processing, one packet at a time.
constinit DEFINE_MUTEX(audit_cmd_mutex);

namespace {

// Recycled buffers, without their text. Freed from any context, so the
// lock saves interrupts.
constinit LIST_HEAD(audit_freelist);
constinit unsigned int audit_freelist_count = 0; // audit_freelist_lock
constinit DEFINE_SPINLOCK(audit_freelist_lock);

// Records may start in interrupt context: the lock saves interrupts.
constinit unsigned int serial_counter = 0; // serial_lock
constinit DEFINE_SPINLOCK(serial_lock);

// The rate limit's window and the time of the last report of lost
// records; both are reached from any context.
constinit audit_rules::RateWindow audit_rate_window; // audit_rate_lock
constinit DEFINE_SPINLOCK(audit_rate_lock);
constinit unsigned long audit_last_lost_report = 0; // audit_lost_lock
constinit DEFINE_SPINLOCK(audit_lost_lock);

int __init audit_enable(char *str)
{
	unsigned long long v;
	if (kstrtoull(str, 0, &v))
		return 0;
	audit_default = v ? 1 : 0;
	if (!audit_default)
		audit_initialized = -1;
	printk(KERN_INFO "audit: %s\n", v ? "enabled (after initialization)" : "disabled (until reboot)");
	return 1;
}

int __init audit_backlog_limit_set(char *str)
{
	unsigned int limit;
	printk(KERN_INFO "audit: audit_backlog_limit: ");
	if (kstrtouint(str, 0, &limit)) {
		pr_cont("using default of %u, unable to parse %s\n", audit_backlog_limit, str);
		return 1;
	}
	audit_backlog_limit = limit;
	pr_cont("%d\n", audit_backlog_limit);
	return 1;
}

} // namespace

// What the failure policy makes of an audit error.
void audit_panic(const char *message)
{
	switch (audit_failure) {
	case 0:
		break;
	case 1:
		if (printk_ratelimit())
			printk(KERN_ERR "audit: %s\n", message);
		break;
	case 2:
		// Halting without a daemon would stop a system nobody audits.
		if (audit_pid)
			panic("audit: %s\n", message);
		break;
	}
}

namespace {

size_t room_of(const struct audit_buffer *ab)
{
	return ab->size - ab->len;
}

// Grows the text by extra bytes: the new room, or 0 when memory is short
// (the record keeps what it had and the loss is counted).
size_t audit_expand(struct audit_buffer *ab, size_t extra)
{
	auto *text = static_cast<char *>(krealloc(ab->text, ab->size + extra, ab->gfp_mask));
	if (!text) {
		audit_log_lost("out of memory in audit_expand");
		return 0;
	}
	ab->text = text;
	ab->size += extra;
	return room_of(ab);
}

void audit_get_stamp(struct audit_buffer *ab)
{
	// The records of one audited call share its time and serial; any
	// other record takes the current time and a serial of its own.
	struct timespec now;
	unsigned int serial;
	if (!ab->ctx || !auditsc_get_stamp(ab->ctx, &now, &serial)) {
		getnstimeofday(&now);
		serial = audit_serial();
	}
	audit_log_format(ab, "audit(%lu.%03lu:%u): ", static_cast<unsigned long>(now.tv_sec),
			 static_cast<unsigned long>(now.tv_nsec / 1000000), serial);
}

} // namespace

__setup("audit=", audit_enable);
__setup("audit_backlog_limit=", audit_backlog_limit_set);

unsigned int audit_serial(void)
{
	SpinLockIrqSaveGuard guard(serial_lock);
	serial_counter = audit_next_serial(serial_counter);
	return serial_counter;
}

unsigned int audit_lost_count(void)
{
	return static_cast<unsigned int>(atomic_read(&audit_lost));
}

struct audit_buffer *audit_buffer_alloc(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	struct audit_buffer *ab = nullptr;
	{
		SpinLockIrqSaveGuard guard(audit_freelist_lock);
		if (!list_empty(&audit_freelist)) {
			ab = list_first_entry(&audit_freelist, struct audit_buffer, list);
			list_del(&ab->list);
			audit_freelist_count--;
		}
	}
	if (!ab) {
		ab = static_cast<struct audit_buffer *>(kmalloc(sizeof(*ab), gfp_mask));
		if (!ab)
			return nullptr;
	}
	ab->ctx = ctx;
	ab->gfp_mask = gfp_mask;
	ab->type = type;
	ab->portid = 0;
	ab->len = 0;
	ab->size = AUDIT_BUFSIZ;
	ab->text = static_cast<char *>(kmalloc(AUDIT_BUFSIZ, gfp_mask));
	if (!ab->text) {
		audit_buffer_free(ab);
		return nullptr;
	}
	ab->text[0] = '\0';
	return ab;
}

void audit_buffer_free(struct audit_buffer *ab)
{
	if (!ab)
		return;
	kfree(ab->text);
	ab->text = nullptr;
	SpinLockIrqSaveGuard guard(audit_freelist_lock);
	if (audit_freelist_count > AUDIT_MAXFREE) {
		kfree(ab);
		return;
	}
	list_add(&ab->list, &audit_freelist);
	audit_freelist_count++;
}

namespace {

// Counts this record against the rate limit: true when it may pass.
bool audit_rate_check()
{
	if (!audit_rate_limit)
		return true;
	SpinLockIrqSaveGuard guard(audit_rate_lock);
	return audit_rules::rate_pass(audit_rate_window, audit_rate_limit, jiffies);
}

// Sleeps up to sleep_time for kauditd to make room, but only while the
// queue is still over the limit: kauditd wakes one producer per record
// it takes below the limit.
void wait_for_auditd(long sleep_time)
{
	DECLARE_WAITQUEUE(wait, current);
	set_current_state(TASK_UNINTERRUPTIBLE);
	add_wait_queue_exclusive(&audit_backlog_wait, &wait);
	if (audit_backlog_limit && skb_queue_len(&audit_skb_queue) > audit_backlog_limit)
		schedule_timeout(sleep_time);
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&audit_backlog_wait, &wait);
}

struct nlmsghdr *audit_nlh(struct sk_buff *skb)
{
	return reinterpret_cast<struct nlmsghdr *>(skb->data);
}

// The packet of a finished record: a netlink header of the record's type
// and the text, without its NUL. The header's length field counts the
// text alone, as the daemon reads it.
struct sk_buff *audit_record_skb(const struct audit_buffer *ab)
{
	struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(NLMSG_HDRLEN + ab->len), ab->gfp_mask);
	if (!skb)
		return nullptr;
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb_put(skb, static_cast<unsigned int>(NLMSG_HDRLEN + ab->len)));
	nlh->nlmsg_len = static_cast<u32>(ab->len);
	nlh->nlmsg_type = static_cast<u16>(ab->type);
	nlh->nlmsg_flags = 0;
	nlh->nlmsg_seq = 0;
	nlh->nlmsg_pid = ab->portid;
	memcpy(nlmsg_data(nlh), ab->text, ab->len);
	NETLINK_CB(skb).portid = 0;
	NETLINK_CB(skb).dst_group = 0;
	return skb;
}

// Keeps a record for the next daemon, or frees it.
void audit_hold_skb(struct sk_buff *skb)
{
	if (audit_rules::hold_keeps(audit_default, skb_queue_len(&audit_skb_hold_queue), audit_backlog_limit))
		skb_queue_tail(&audit_skb_hold_queue, skb);
	else
		kfree_skb(skb);
}

// The kernel log stands in for a missing daemon. An end-of-event record
// only closes an event for a daemon (the log reader tells events apart
// by their serial numbers), so it is held but not printed.
void audit_printk_skb(struct sk_buff *skb)
{
	const struct nlmsghdr *nlh = audit_nlh(skb);
	if (nlh->nlmsg_type != AUDIT_EOE) {
		if (printk_ratelimit())
			printk(KERN_NOTICE "audit: type=%d %.*s\n", nlh->nlmsg_type, static_cast<int>(nlh->nlmsg_len),
			       static_cast<const char *>(nlmsg_data(nlh)));
		else
			audit_log_lost("printk limit exceeded");
	}
	audit_hold_skb(skb);
}

// Sends one record to the daemon, waiting for room in its socket; a
// record the daemon's socket can no longer take is held for the next.
void kauditd_send_skb(struct sk_buff *skb)
{
	// netlink_unicast consumes a reference whatever happens: the extra
	// one keeps the record for the hold queue on failure.
	// The socket is read once: the namespace's exit may clear it while
	// the daemon's pid is still seen. Its namespace is pinned across the
	// send, which may wait for room at the daemon: one pinned cannot
	// release its socket until the send is done (its exit clears
	// audit_sock and waits for readers like this one before releasing
	// it). A namespace found going has lost its daemon: that is the
	// daemon gone, as a refused send says, not a record to hold and
	// retry at once (the hold queue's flush would spin on it until the
	// namespace's exit, which waits for this processor to pass through
	// a grace period, and so never comes).
	struct sock *sock = nullptr;
	struct net *net = nullptr;
	{
		RcuReadGuard rcu;
		sock = __atomic_load_n(&audit_sock, __ATOMIC_RELAXED);
		if (sock)
			net = maybe_get_net(sock_net(sock));
	}
	if (!sock) {
		audit_hold_skb(skb);
		return;
	}
	int err = -ECONNREFUSED;
	if (net) {
		skb_get(skb);
		err = netlink_unicast(sock, skb, audit_nlk_portid, 0);
		put_net(net);
		if (err >= 0) {
			kfree_skb(skb);
			return;
		}
	}
	if (err == -ECONNREFUSED && audit_pid) {
		printk(KERN_ERR "audit: *NO* daemon at audit_pid=%d\n", audit_pid);
		audit_log_lost("auditd disappeared");
		audit_pid = 0;
		audit_sock = nullptr;
	}
	audit_hold_skb(skb);
}

// Whether held records wait for a daemon that is registered.
bool held_for_daemon()
{
	return audit_default && audit_pid && skb_queue_len(&audit_skb_hold_queue);
}

// Held records go first to a newly registered daemon, in order.
void flush_hold_queue()
{
	if (!audit_default)
		return;
	// Once the daemon is gone the rest stays held for the next one; a
	// record whose send found it gone is held again by the send.
	while (audit_pid) {
		struct sk_buff *skb = skb_dequeue(&audit_skb_hold_queue);
		if (!skb)
			break;
		kauditd_send_skb(skb);
	}
}

int kauditd_thread(void *)
{
	set_freezable();
	while (!kthread_should_stop()) {
		flush_hold_queue();
		if (struct sk_buff *skb = skb_dequeue(&audit_skb_queue)) {
			if (skb_queue_len(&audit_skb_queue) <= audit_backlog_limit)
				wake_up(&audit_backlog_wait);
			if (audit_pid)
				kauditd_send_skb(skb);
			else
				audit_printk_skb(skb);
			continue;
		}
		wait_event_freezable(kauditd_wait, skb_queue_len(&audit_skb_queue) || held_for_daemon() ||
							   kthread_should_stop());
	}
	return 0;
}

// A copy for the read-only listeners of the initial namespace; a copy
// that cannot be made or sent leaves the daemon's delivery alone.
void kauditd_send_multicast_skb(struct sk_buff *skb, gfp_t gfp_mask)
{
	struct sock *sock = audit_get_sk(&init_net);
	if (!sock || !netlink_has_listeners(sock, AUDIT_NLGRP_READLOG))
		return;
	struct sk_buff *copy = skb_copy(skb, gfp_mask);
	if (!copy)
		return;
	nlmsg_multicast(sock, copy, 0, AUDIT_NLGRP_READLOG, gfp_mask);
}

} // namespace

extern "C" {

void audit_log_lost(const char *message)
{
	const unsigned int lost = static_cast<unsigned int>(atomic_inc_return(&audit_lost));
	bool report;
	{
		SpinLockIrqSaveGuard guard(audit_lost_lock);
		report = audit_rules::lost_report_due(audit_failure, audit_rate_limit, audit_last_lost_report, jiffies);
	}
	if (!report)
		return;
	if (printk_ratelimit())
		printk(KERN_WARNING "audit: audit_lost=%u audit_rate_limit=%u audit_backlog_limit=%u\n", lost,
		       audit_rate_limit, audit_backlog_limit);
	audit_panic(message);
}
EXPORT_SYMBOL(audit_log_lost);

struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	if (audit_initialized != 1 || audit_filter_type(type))
		return nullptr;
	unsigned int reserve = audit_rules::backlog_reserve;
	if (gfpflags_allow_blocking(gfp_mask)) {
		// The daemon never waits for itself to make room.
		if (audit_pid && audit_pid == task_tgid_vnr(current))
			gfp_mask &= ~GFP_WAIT;
		else
			reserve = 0;
	}
	const unsigned long timeout_start = jiffies;
	while (audit_rules::backlog_full(skb_queue_len(&audit_skb_queue), audit_backlog_limit, reserve)) {
		if (gfpflags_allow_blocking(gfp_mask) && audit_backlog_wait_time) {
			const long sleep_time =
				static_cast<long>(timeout_start + audit_backlog_wait_time - jiffies);
			if (sleep_time > 0) {
				wait_for_auditd(sleep_time);
				continue;
			}
		}
		if (audit_rate_check() && printk_ratelimit())
			printk(KERN_WARNING "audit: audit_backlog=%d > audit_backlog_limit=%d\n",
			       static_cast<int>(skb_queue_len(&audit_skb_queue)), static_cast<int>(audit_backlog_limit));
		audit_log_lost("backlog limit exceeded");
		audit_backlog_wait_time = audit_backlog_wait_overflow;
		wake_up(&audit_backlog_wait);
		return nullptr;
	}
	audit_backlog_wait_time = audit_backlog_wait_time_configured;
	struct audit_buffer *ab = audit_buffer_alloc(ctx, gfp_mask, type);
	if (!ab) {
		audit_log_lost("out of memory in audit_log_start");
		return nullptr;
	}
	audit_get_stamp(ab);
	return ab;
}
EXPORT_SYMBOL(audit_log_start);

void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...)
{
	struct audit_buffer *ab = audit_log_start(ctx, gfp_mask, type);
	if (!ab)
		return;
	va_list args;
	va_start(args, fmt);
	audit_log_vformat(ab, fmt, args);
	va_end(args);
	audit_log_end(ab);
}
EXPORT_SYMBOL(audit_log);

void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args)
{
	if (!ab)
		return;
	size_t room = room_of(ab);
	if (!room) {
		room = audit_expand(ab, AUDIT_BUFSIZ);
		if (!room)
			return;
	}
	va_list again;
	va_copy(again, args);
	int len = vsnprintf(ab->text + ab->len, room, fmt, args);
	if (len >= 0 && static_cast<size_t>(len) >= room) {
		const size_t need = static_cast<size_t>(len) + 1 - room;
		room = audit_expand(ab, need > AUDIT_BUFSIZ ? need : AUDIT_BUFSIZ);
		if (!room) {
			// The cut text past the end is not part of the record.
			ab->text[ab->len] = '\0';
			va_end(again);
			return;
		}
		len = vsnprintf(ab->text + ab->len, room, fmt, again);
	}
	va_end(again);
	if (len > 0)
		ab->len += static_cast<size_t>(len);
}
EXPORT_SYMBOL(audit_log_vformat);

void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
	if (!ab)
		return;
	va_list args;
	va_start(args, fmt);
	audit_log_vformat(ab, fmt, args);
	va_end(args);
}
EXPORT_SYMBOL(audit_log_format);

void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t len)
{
	if (!ab)
		return;
	const size_t need = len + 3; // two quotes and the NUL
	if (room_of(ab) < need && !audit_expand(ab, need))
		return;
	char *p = ab->text + ab->len;
	*p++ = '"';
	memcpy(p, string, len);
	p += len;
	*p++ = '"';
	*p = '\0';
	ab->len += len + 2;
}
EXPORT_SYMBOL(audit_log_n_string);

void audit_log_string(struct audit_buffer *ab, const char *string)
{
	audit_log_n_string(ab, string, strlen(string));
}
EXPORT_SYMBOL(audit_log_string);

void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len)
{
	if (!ab)
		return;
	const size_t new_len = 2 * len;
	const size_t room = room_of(ab);
	// Growing by whole steps past the need leaves room for the NUL.
	if (new_len >= room && !audit_expand(ab, AUDIT_BUFSIZ * ((new_len - room) / AUDIT_BUFSIZ + 1)))
		return;
	char *p = ab->text + ab->len;
	for (size_t i = 0; i < len; i++) {
		*p++ = hex_asc_upper[buf[i] >> 4];
		*p++ = hex_asc_upper[buf[i] & 0x0f];
	}
	*p = '\0';
	ab->len += new_len;
}
EXPORT_SYMBOL(audit_log_n_hex);

int audit_string_contains_control(const char *string, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		const auto c = static_cast<unsigned char>(string[i]);
		if (c == '"' || c <= 0x20 || c >= 0x7f)
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(audit_string_contains_control);

void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len)
{
	if (audit_string_contains_control(string, len))
		audit_log_n_hex(ab, reinterpret_cast<const unsigned char *>(string), len);
	else
		audit_log_n_string(ab, string, len);
}
EXPORT_SYMBOL(audit_log_n_untrustedstring);

void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
	audit_log_n_untrustedstring(ab, string, strlen(string));
}
EXPORT_SYMBOL(audit_log_untrustedstring);

void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path)
{
	if (!ab)
		return;
	if (prefix)
		audit_log_format(ab, "%s", prefix);
	auto *pathname = static_cast<char *>(kmalloc(AUDIT_PATH_ROOM, ab->gfp_mask));
	if (!pathname) {
		audit_log_string(ab, "<no_memory>");
		return;
	}
	const char *p = d_path(path, pathname, AUDIT_PATH_ROOM);
	if (IS_ERR(p))
		audit_log_string(ab, "<too_long>");
	else
		audit_log_untrustedstring(ab, p);
	kfree(pathname);
}
EXPORT_SYMBOL(audit_log_d_path);

void audit_log_key(struct audit_buffer *ab, const char *key)
{
	audit_log_format(ab, " key=");
	if (key)
		audit_log_untrustedstring(ab, key);
	else
		audit_log_format(ab, "(null)");
}
EXPORT_SYMBOL(audit_log_key);

// No security module here gives tasks a security id: the id is 0, which
// adds no field.
int audit_log_task_context(struct audit_buffer *)
{
	return 0;
}
EXPORT_SYMBOL(audit_log_task_context);

// Nor are there objects with security ids to convert: every conversion
// fails, which is the failure policy's to report.
void audit_log_secctx(struct audit_buffer *, u32)
{
	audit_panic("Cannot convert secid to context");
}

void audit_log_session_info(struct audit_buffer *ab)
{
	audit_log_format(ab, " auid=%u ses=%u", from_kuid(&init_user_ns, audit_get_loginuid(current)),
			 audit_get_sessionid(current));
}

void audit_log_task_info(struct audit_buffer *ab, struct task_struct *tsk)
{
	if (!ab)
		return;
	char tty[sizeof(static_cast<struct tty_struct *>(nullptr)->name)] = "(none)";
	{
		SpinLockIrqSaveGuard guard(tsk->sighand->siglock);
		if (tsk->signal && tsk->signal->tty)
			strlcpy(tty, tsk->signal->tty->name, sizeof(tty));
	}
	pid_t ppid = 0;
	{
		RcuReadGuard rcu;
		if (pid_alive(tsk))
			ppid = task_tgid_nr(rcu_dereference(tsk->real_parent));
	}
	const struct cred *cred = current_cred();
	audit_log_format(ab,
			 " ppid=%d pid=%d auid=%u uid=%u gid=%u euid=%u suid=%u fsuid=%u egid=%u sgid=%u fsgid=%u"
			 " tty=%s ses=%u",
			 ppid, task_pid_nr(tsk), from_kuid(&init_user_ns, audit_get_loginuid(tsk)),
			 from_kuid(&init_user_ns, cred->uid), from_kgid(&init_user_ns, cred->gid),
			 from_kuid(&init_user_ns, cred->euid), from_kuid(&init_user_ns, cred->suid),
			 from_kuid(&init_user_ns, cred->fsuid), from_kgid(&init_user_ns, cred->egid),
			 from_kgid(&init_user_ns, cred->sgid), from_kgid(&init_user_ns, cred->fsgid), tty,
			 audit_get_sessionid(tsk));
	char comm[TASK_COMM_LEN];
	audit_log_format(ab, " comm=");
	audit_log_untrustedstring(ab, get_task_comm(comm, tsk));
	if (struct mm_struct *mm = tsk->mm) {
		// The map's lock is held only to take the file: the path is
		// written (which may sleep and allocate) without it.
		if (struct file *exe = get_mm_exe_file(mm)) {
			audit_log_d_path(ab, " exe=", &exe->f_path);
			fput(exe);
		}
	} else {
		audit_log_format(ab, " exe=(null)");
	}
	audit_log_task_context(ab);
}
EXPORT_SYMBOL(audit_log_task_info);

void audit_log_cap(struct audit_buffer *ab, const char *prefix, const kernel_cap_t *cap)
{
	// The upper word first: the sixteen digits read as one 64-bit set.
	audit_log_format(ab, " %s=%08x%08x", prefix, cap->cap[1], cap->cap[0]);
}

void audit_log_fcaps(struct audit_buffer *ab, const struct audit_names *name)
{
	const bool permitted = !cap_isclear(name->fcap.permitted);
	const bool inheritable = !cap_isclear(name->fcap.inheritable);
	if (permitted)
		audit_log_cap(ab, "cap_fp", &name->fcap.permitted);
	if (inheritable)
		audit_log_cap(ab, "cap_fi", &name->fcap.inheritable);
	if (permitted || inheritable)
		audit_log_format(ab, " cap_fe=%d cap_fver=%x", name->fcap.fE, name->fcap_ver);
}

void audit_copy_inode(struct audit_names *name, const struct dentry *dentry, const struct inode *inode)
{
	name->ino = inode->i_ino;
	name->dev = inode->i_sb->s_dev;
	name->mode = inode->i_mode;
	name->uid = inode->i_uid;
	name->gid = inode->i_gid;
	name->rdev = inode->i_rdev;
	// No security module labels inodes.
	name->osid = 0;
	if (!dentry)
		return;
	struct cpu_vfs_cap_data caps;
	if (get_vfs_caps_from_disk(dentry, &caps))
		return;
	name->fcap.permitted = caps.permitted;
	name->fcap.inheritable = caps.inheritable;
	name->fcap.fE = !!(caps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE);
	name->fcap_ver = (caps.magic_etc & VFS_CAP_REVISION_MASK) >> 24;
}

void audit_log_name(struct audit_context *context, const struct audit_names *n, const struct path *path,
		    int record_num, int *call_panic)
{
	struct audit_buffer *ab = audit_log_start(context, GFP_KERNEL, AUDIT_PATH);
	if (!ab)
		return;
	audit_log_format(ab, "item=%d", record_num);
	if (path) {
		audit_log_d_path(ab, " name=", path);
	} else if (n->name) {
		const char *name = n->name->name;
		if (n->name_len == -1) {
			audit_log_format(ab, " name=");
			audit_log_untrustedstring(ab, name);
		} else if (n->name_len == 0) {
			// A relative name: its directory is the working directory,
			// which stays the caller's while it logs its own call.
			struct path pwd;
			get_fs_pwd(current->fs, &pwd);
			PathGuard pin(pwd);
			audit_log_d_path(ab, " name=", &pwd);
		} else {
			audit_log_format(ab, " name=");
			audit_log_n_untrustedstring(ab, name, static_cast<size_t>(n->name_len));
		}
	} else {
		audit_log_format(ab, " name=(null)");
	}
	if (n->ino != AUDIT_INO_UNSET)
		audit_log_format(ab, " inode=%lu dev=%02x:%02x mode=%#ho ouid=%u ogid=%u rdev=%02x:%02x", n->ino,
				 MAJOR(n->dev), MINOR(n->dev), static_cast<unsigned short>(n->mode),
				 from_kuid(&init_user_ns, n->uid), from_kgid(&init_user_ns, n->gid), MAJOR(n->rdev),
				 MINOR(n->rdev));
	if (n->osid) {
		// No security id converts here (see audit_log_secctx).
		audit_log_format(ab, " osid=%u", n->osid);
		if (call_panic)
			*call_panic = 2;
	}
	static constexpr const char *nametypes[] = {"UNKNOWN", "NORMAL", "PARENT", "DELETE", "CREATE"};
	audit_log_format(ab, " nametype=%s",
			 n->type < sizeof(nametypes) / sizeof(nametypes[0]) ? nametypes[n->type] : "UNKNOWN");
	audit_log_fcaps(ab, n);
	audit_log_end(ab);
}

void audit_log_link_denied(const char *operation, const struct path *link)
{
	if (!audit_enabled)
		return;
	auto *name = static_cast<struct audit_names *>(kzalloc(sizeof(struct audit_names), GFP_NOFS));
	if (!name)
		return;
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_ANOM_LINK);
	if (ab) {
		audit_log_format(ab, "op=%s", operation);
		audit_log_task_info(ab, current);
		audit_log_format(ab, " res=0");
		audit_log_end(ab);
		name->type = AUDIT_TYPE_NORMAL;
		audit_copy_inode(name, link->dentry, d_inode(link->dentry));
		audit_log_name(nullptr, name, link, 0, nullptr);
	}
	kfree(name);
}
EXPORT_SYMBOL(audit_log_link_denied);

void audit_log_end(struct audit_buffer *ab)
{
	if (!ab)
		return;
	if (!audit_rate_check()) {
		audit_log_lost("rate limit exceeded");
	} else if (struct sk_buff *skb = audit_record_skb(ab)) {
		kauditd_send_multicast_skb(skb, ab->gfp_mask);
		if (audit_pid) {
			skb_queue_tail(&audit_skb_queue, skb);
			wake_up_interruptible(&kauditd_wait);
		} else {
			audit_printk_skb(skb);
		}
	} else {
		audit_log_lost("out of memory in audit_log_end");
	}
	audit_buffer_free(ab);
}
EXPORT_SYMBOL(audit_log_end);

} // extern "C"

// ---- The control protocol ----

namespace {

// The kernel's feature bits: version 1, every bit known, none set or
// locked. Under audit_cmd_mutex; read without it.
constinit struct audit_features af = {AUDIT_FEATURE_VERSION, ~0U, 0, 0};
constexpr const char *audit_feature_names[] = {"only_unset_loginuid", "loginuid_immutable"};
static_assert(sizeof(audit_feature_names) / sizeof(audit_feature_names[0]) == AUDIT_LAST_FEATURE + 1);

// The kernel audit socket of a network namespace.
struct audit_net {
	struct sock *nlsk;
};
constinit int audit_net_id = 0;

// One reply on its way to the requester.
struct audit_reply {
	u32 portid;
	struct net *net;
	struct sk_buff *skb;
};

} // namespace

struct sock *audit_get_sk(const struct net *net)
{
	if (!audit_net_id)
		return nullptr;
	RcuReadGuard rcu;
	auto *aunet = static_cast<struct audit_net *>(net_generic(net, audit_net_id));
	return aunet ? __atomic_load_n(&aunet->nlsk, __ATOMIC_ACQUIRE) : nullptr;
}

struct sk_buff *audit_make_reply(u32 portid, u32 seq, int type, int done, int multi, const void *payload, int size)
{
	struct sk_buff *skb = nlmsg_new(static_cast<size_t>(size), GFP_KERNEL);
	if (!skb)
		return nullptr;
	struct nlmsghdr *nlh =
		nlmsg_put(skb, portid, seq, done ? NLMSG_DONE : type, size, multi ? NLM_F_MULTI : 0);
	if (!nlh) {
		kfree_skb(skb);
		return nullptr;
	}
	if (size)
		memcpy(nlmsg_data(nlh), payload, static_cast<size_t>(size));
	return skb;
}

namespace {

int audit_send_reply_thread(void *arg)
{
	auto *reply = static_cast<struct audit_reply *>(arg);
	{
		// Waits for the request and its acknowledgement to be finished.
		MutexGuard wait_for_request(audit_cmd_mutex);
	}
	if (struct sock *sk = audit_get_sk(reply->net))
		netlink_unicast(sk, reply->skb, reply->portid, 0);
	else
		kfree_skb(reply->skb);
	put_net(reply->net);
	kfree(reply);
	return 0;
}

} // namespace

// Sends the reply from a thread of its own, so that a requester slow to
// read cannot hold up the control path; what cannot be made is dropped.
void audit_send_reply(struct sk_buff *request, u32 seq, int type, int done, int multi, const void *payload,
		      int size)
{
	const u32 portid = NETLINK_CB(request).portid;
	auto *reply = static_cast<struct audit_reply *>(kmalloc(sizeof(struct audit_reply), GFP_KERNEL));
	if (!reply)
		return;
	reply->skb = audit_make_reply(portid, seq, type, done, multi, payload, size);
	if (!reply->skb) {
		kfree(reply);
		return;
	}
	reply->portid = portid;
	reply->net = get_net(sock_net(request->sk));
	struct task_struct *tsk = kthread_run(audit_send_reply_thread, reply, "audit_send_reply");
	if (IS_ERR(tsk)) {
		put_net(reply->net);
		kfree_skb(reply->skb);
		kfree(reply);
	}
}

namespace {

int audit_netlink_ok(struct sk_buff *skb, int msg_type)
{
	if (current_user_ns() != &init_user_ns)
		return -ECONNREFUSED;
	switch (audit_rules::msg_permission(msg_type)) {
	case audit_rules::MsgPermission::unsupported:
		return -EOPNOTSUPP;
	case audit_rules::MsgPermission::control:
		if (task_active_pid_ns(current) != &init_pid_ns || !netlink_capable(skb, CAP_AUDIT_CONTROL))
			return -EPERM;
		return 0;
	case audit_rules::MsgPermission::write:
		return netlink_capable(skb, CAP_AUDIT_WRITE) ? 0 : -EPERM;
	case audit_rules::MsgPermission::invalid:
		break;
	}
	return -EINVAL;
}

// A record of the control path, headed by the sender; none while auditing
// is off, except for the one type logged regardless.
void audit_log_common_recv_msg(struct audit_buffer **ab, int msg_type)
{
	*ab = nullptr;
	if (!audit_enabled && msg_type != AUDIT_USER_AVC)
		return;
	*ab = audit_log_start(nullptr, GFP_KERNEL, msg_type);
	if (!*ab)
		return;
	audit_log_format(*ab, "pid=%d uid=%u", task_tgid_vnr(current), from_kuid(&init_user_ns, current_uid()));
	audit_log_session_info(*ab);
	audit_log_task_context(*ab);
}

int audit_log_config_change(const char *function_name, u32 new_value, u32 old, int allow_changes)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return 0;
	audit_log_format(ab, "%s=%u old=%u", function_name, new_value, old);
	audit_log_session_info(ab);
	const int rc = audit_log_task_context(ab);
	audit_log_format(ab, " res=%d", rc ? 0 : allow_changes);
	audit_log_end(ab);
	return rc;
}

// Changes one setting: refused (and logged) while the configuration is
// locked, logged while auditing is on, applied silently while it is off.
template <typename T>
int audit_do_config_change(const char *function_name, T *to_change, u32 new_value)
{
	const auto old = static_cast<u32>(*to_change);
	int allow_changes = audit_enabled == 2 ? 0 : 1;
	int rc = 0;
	if (audit_enabled) {
		rc = audit_log_config_change(function_name, new_value, old, allow_changes);
		if (rc)
			allow_changes = 0;
	}
	if (!allow_changes)
		return rc ? rc : -EPERM;
	*to_change = static_cast<T>(new_value);
	return 0;
}

// Applies a status change field by field; the first error ends it and
// the fields applied before it stay.
int audit_set_status(struct sk_buff *skb, const void *data, size_t len)
{
	struct audit_status s = {};
	memcpy(&s, data, len < sizeof(s) ? len : sizeof(s));
	if (s.mask & AUDIT_STATUS_ENABLED) {
		if (int err = audit_rules::check_enabled(s.enabled))
			return err;
		if (int err = audit_do_config_change("audit_enabled", &audit_enabled, s.enabled))
			return err;
		audit_ever_enabled |= !!s.enabled;
	}
	if (s.mask & AUDIT_STATUS_FAILURE) {
		if (int err = audit_rules::check_failure(s.failure))
			return err;
		if (int err = audit_do_config_change("audit_failure", &audit_failure, s.failure))
			return err;
	}
	if (s.mask & AUDIT_STATUS_PID) {
		// Registration is not frozen by the locked state; only the
		// daemon itself may unregister.
		const auto new_pid = static_cast<int>(s.pid);
		if (!new_pid && task_tgid_vnr(current) != audit_pid)
			return -EACCES;
		if (audit_enabled)
			audit_log_config_change("audit_pid", static_cast<u32>(new_pid), static_cast<u32>(audit_pid), 1);
		// The port and socket are in place before kauditd can see the pid.
		audit_nlk_portid = NETLINK_CB(skb).portid;
		audit_sock = skb->sk;
		audit_pid = new_pid;
		// Records held for this daemon are sent without waiting for a
		// new one.
		wake_up_interruptible(&kauditd_wait);
	}
	if (s.mask & AUDIT_STATUS_RATE_LIMIT) {
		if (int err = audit_do_config_change("audit_rate_limit", &audit_rate_limit, s.rate_limit))
			return err;
	}
	if (s.mask & AUDIT_STATUS_BACKLOG_LIMIT) {
		if (int err = audit_do_config_change("audit_backlog_limit", &audit_backlog_limit, s.backlog_limit))
			return err;
	}
	if (s.mask & AUDIT_STATUS_BACKLOG_WAIT_TIME) {
		if (int err = audit_rules::check_backlog_wait_time(len, s.backlog_wait_time))
			return err;
		if (int err = audit_do_config_change("audit_backlog_wait_time", &audit_backlog_wait_time_configured,
						     s.backlog_wait_time))
			return err;
		audit_backlog_wait_time = audit_backlog_wait_time_configured;
	}
	return 0;
}

void audit_log_feature_change(unsigned int which, u32 old_feature, u32 new_feature, u32 old_lock, u32 new_lock,
			      int res)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_FEATURE_CHANGE);
	if (!ab)
		return;
	audit_log_task_info(ab, current);
	audit_log_format(ab, " feature=%s old=%u new=%u old_lock=%u new_lock=%u res=%d", audit_feature_names[which],
			 !!old_feature, !!new_feature, !!old_lock, !!new_lock, res);
	audit_log_end(ab);
}

int audit_set_feature(const void *data, size_t len)
{
	// A shorter request would be read past its end: it is refused.
	if (len < sizeof(struct audit_features))
		return -EINVAL;
	struct audit_features uaf;
	memcpy(&uaf, data, sizeof(uaf));
	// Nothing changes when any requested bit is locked to another value.
	for (unsigned int i = 0; i <= AUDIT_LAST_FEATURE; i++) {
		const u32 feature = 1U << i;
		if (!(feature & uaf.mask))
			continue;
		const u32 old_feature = af.features & feature, new_feature = uaf.features & feature;
		const u32 old_lock = af.lock & feature;
		if (old_lock && new_feature != old_feature) {
			audit_log_feature_change(i, old_feature, new_feature, old_lock, old_lock, 0);
			return -EPERM;
		}
	}
	for (unsigned int i = 0; i <= AUDIT_LAST_FEATURE; i++) {
		const u32 feature = 1U << i;
		if (!(feature & uaf.mask))
			continue;
		const u32 old_feature = af.features & feature, new_feature = uaf.features & feature;
		const u32 old_lock = af.lock & feature, new_lock = (uaf.lock | af.lock) & feature;
		if (new_feature != old_feature)
			audit_log_feature_change(i, old_feature, new_feature, old_lock, new_lock, 1);
		__atomic_store_n(&af.features, new_feature ? af.features | feature : af.features & ~feature,
				 __ATOMIC_RELAXED);
		af.lock |= new_lock;
	}
	return 0;
}

// Logs a user message under the message's own type. The command mutex is
// let go meanwhile: starting the record may wait for room in the backlog.
int audit_log_user_msg(struct sk_buff *skb, int msg_type, const char *data, size_t len, MutexGuard &cmd)
{
	if (!audit_enabled && msg_type != AUDIT_USER_AVC)
		return 0;
	if (audit_filter_user(msg_type) != 1)
		return 0;
	// Terminal input read before the message is recorded ahead of it.
	if (msg_type == AUDIT_USER_TTY) {
		if (int err = tty_audit_push_current())
			return err;
	}
	cmd.unlock();
	struct audit_buffer *ab;
	audit_log_common_recv_msg(&ab, msg_type);
	if (ab) {
		if (msg_type == AUDIT_USER_TTY) {
			audit_log_format(ab, " data=");
			audit_log_n_untrustedstring(ab, data, audit_rules::user_tty_len(data, len));
		} else {
			audit_log_format(ab, " msg='%.*s'", static_cast<int>(audit_rules::user_msg_len(data, len)), data);
		}
		ab->portid = NETLINK_CB(skb).portid;
		audit_log_end(ab);
	}
	cmd.relock();
	return 0;
}

// The caller's terminal-audit settings, read under its siglock.
struct audit_tty_status audit_tty_status_get()
{
	SpinLockIrqSaveGuard guard(current->sighand->siglock);
	return {current->signal->audit_tty, current->signal->audit_tty_log_passwd};
}

// Changes the caller's terminal-audit settings; a request with a field
// other than 0 or 1 changes nothing. Either way the attempt is logged.
int audit_tty_status_set(const void *data, size_t len)
{
	struct audit_tty_status s = {};
	memcpy(&s, data, len < sizeof(s) ? len : sizeof(s));
	const int err = audit_rules::check_tty_status(s);
	struct audit_tty_status old;
	{
		SpinLockIrqSaveGuard guard(current->sighand->siglock);
		old = {current->signal->audit_tty, current->signal->audit_tty_log_passwd};
		if (!err) {
			current->signal->audit_tty = s.enabled;
			current->signal->audit_tty_log_passwd = s.log_passwd;
		}
	}
	struct audit_buffer *ab;
	audit_log_common_recv_msg(&ab, AUDIT_CONFIG_CHANGE);
	audit_log_format(ab,
			 " op=tty_set old-enabled=%d new-enabled=%d old-log_passwd=%d new-log_passwd=%d res=%d",
			 static_cast<int>(old.enabled), static_cast<int>(s.enabled), static_cast<int>(old.log_passwd),
			 static_cast<int>(s.log_passwd), err ? 0 : 1);
	audit_log_end(ab);
	return err;
}

int audit_receive_msg(struct sk_buff *skb, struct nlmsghdr *nlh, MutexGuard &cmd)
{
	const int msg_type = nlh->nlmsg_type;
	if (int err = audit_netlink_ok(skb, msg_type))
		return err;
	if (!kauditd_task) {
		struct task_struct *task = kthread_run(kauditd_thread, nullptr, "kauditd");
		if (IS_ERR(task))
			return static_cast<int>(PTR_ERR(task));
		kauditd_task = task;
	}
	const u32 seq = nlh->nlmsg_seq;
	const void *data = nlmsg_data(nlh);
	const auto data_len = static_cast<size_t>(nlmsg_len(nlh));
	switch (msg_type) {
	case AUDIT_GET: {
		struct audit_status s = {};
		s.enabled = static_cast<u32>(audit_enabled);
		s.failure = static_cast<u32>(audit_failure);
		s.pid = static_cast<u32>(audit_pid);
		s.rate_limit = audit_rate_limit;
		s.backlog_limit = audit_backlog_limit;
		s.lost = audit_lost_count();
		s.backlog = skb_queue_len(&audit_skb_queue);
		s.version = AUDIT_VERSION_BACKLOG_WAIT_TIME;
		s.backlog_wait_time = audit_backlog_wait_time_configured;
		audit_send_reply(skb, seq, AUDIT_GET, 0, 0, &s, sizeof(s));
		return 0;
	}
	case AUDIT_SET:
		return audit_set_status(skb, data, data_len);
	case AUDIT_SIGNAL_INFO: {
		// No security module gives the signaller a context: the reply is
		// the two words alone.
		if (audit_sig_sid)
			return -EOPNOTSUPP;
		struct audit_sig_info sig = {from_kuid(&init_user_ns, audit_sig_uid), static_cast<u32>(audit_sig_pid)};
		audit_send_reply(skb, seq, AUDIT_SIGNAL_INFO, 0, 0, &sig, sizeof(sig));
		return 0;
	}
	case AUDIT_ADD_RULE:
	case AUDIT_DEL_RULE:
		if (data_len < AUDIT_RULE_DATA_MIN)
			return -EINVAL;
		if (audit_enabled == 2) {
			struct audit_buffer *ab;
			audit_log_common_recv_msg(&ab, AUDIT_CONFIG_CHANGE);
			audit_log_format(ab, " audit_enabled=%d res=0", audit_enabled);
			audit_log_end(ab);
			return -EPERM;
		}
		return audit_rule_change(msg_type, NETLINK_CB(skb).portid, seq, data, data_len);
	case AUDIT_LIST_RULES:
		return audit_list_rules_send(skb, seq);
	case AUDIT_SET_FEATURE:
		return audit_set_feature(data, data_len);
	case AUDIT_GET_FEATURE:
		audit_send_reply(skb, seq, AUDIT_GET_FEATURE, 0, 0, &af, sizeof(af));
		return 0;
	case AUDIT_TTY_GET: {
		const struct audit_tty_status s = audit_tty_status_get();
		audit_send_reply(skb, seq, AUDIT_TTY_GET, 0, 0, &s, sizeof(s));
		return 0;
	}
	case AUDIT_TTY_SET:
		return audit_tty_status_set(data, data_len);
	case AUDIT_TRIM: {
		audit_trim_trees();
		struct audit_buffer *ab;
		audit_log_common_recv_msg(&ab, AUDIT_CONFIG_CHANGE);
		audit_log_format(ab, " op=trim res=1");
		audit_log_end(ab);
		return 0;
	}
	case AUDIT_MAKE_EQUIV: {
		// Two 32-bit lengths, old and new, then both paths back to back.
		u32 sizes[2];
		if (data_len < sizeof(sizes))
			return -EINVAL;
		memcpy(sizes, data, sizeof(sizes));
		const char *bufp = static_cast<const char *>(data) + sizeof(sizes);
		size_t remain = data_len - sizeof(sizes);
		char *old_path = audit_unpack_string(&bufp, &remain, sizes[0]);
		if (IS_ERR(old_path))
			return static_cast<int>(PTR_ERR(old_path));
		char *new_path = audit_unpack_string(&bufp, &remain, sizes[1]);
		if (IS_ERR(new_path)) {
			kfree(old_path);
			return static_cast<int>(PTR_ERR(new_path));
		}
		const int err = audit_tag_tree(old_path, new_path);
		struct audit_buffer *ab;
		audit_log_common_recv_msg(&ab, AUDIT_CONFIG_CHANGE);
		audit_log_format(ab, " op=make_equiv old=");
		audit_log_untrustedstring(ab, old_path);
		audit_log_format(ab, " new=");
		audit_log_untrustedstring(ab, new_path);
		audit_log_format(ab, " res=%d", !err);
		audit_log_end(ab);
		kfree(old_path);
		kfree(new_path);
		return err;
	}
	default:
		if (audit_rules::is_user_msg(msg_type))
			return audit_log_user_msg(skb, msg_type, static_cast<const char *>(data), data_len, cmd);
		return -EINVAL;
	}
}

// The receive loop: every whole message of the packet, each acknowledged
// when it failed or its sender asked.
void audit_receive(struct sk_buff *skb)
{
	MutexGuard cmd(audit_cmd_mutex);
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data);
	int len = static_cast<int>(skb->len);
	while (nlmsg_ok(nlh, len)) {
		const int err = audit_receive_msg(skb, nlh, cmd);
		if (err || (nlh->nlmsg_flags & NLM_F_ACK))
			netlink_ack(skb, nlh, err < 0 ? err : 0);
		const int step = static_cast<int>(NLMSG_ALIGN(nlh->nlmsg_len));
		if (step >= len)
			break;
		len -= step;
		nlh = reinterpret_cast<struct nlmsghdr *>(reinterpret_cast<char *>(nlh) + step);
	}
}

// Joining the read-only group needs the audit-read capability.
int audit_bind(int)
{
	return capable(CAP_AUDIT_READ) ? 0 : -EPERM;
}

int audit_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = AUDIT_NLGRP_READLOG;
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	cfg.input = audit_receive;
	cfg.bind = audit_bind;
	auto *aunet = static_cast<struct audit_net *>(net_generic(net, audit_net_id));
	struct sock *sk = netlink_kernel_create(net, NETLINK_AUDIT, &cfg);
	if (!sk) {
		audit_panic("cannot initialize netlink socket in namespace");
		return -ENOMEM;
	}
	// kauditd and the reply threads wait for room at the receiver.
	sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
	__atomic_store_n(&aunet->nlsk, sk, __ATOMIC_RELEASE);
	return 0;
}

void audit_net_exit(struct net *net)
{
	auto *aunet = static_cast<struct audit_net *>(net_generic(net, audit_net_id));
	struct sock *sock = aunet->nlsk;
	if (sock == audit_sock) {
		audit_pid = 0;
		audit_sock = nullptr;
	}
	__atomic_store_n(&aunet->nlsk, nullptr, __ATOMIC_RELEASE);
	synchronize_net();
	netlink_kernel_release(sock);
}

constinit struct pernet_operations audit_net_ops = {.list = {nullptr, nullptr},
						     .init = audit_net_init,
						     .exit = audit_net_exit,
						     .exit_batch = nullptr,
						     .id = &audit_net_id,
						     .size = sizeof(struct audit_net)};

int __init audit_init(void)
{
	if (audit_initialized == -1)
		return 0;
	printk(KERN_INFO "audit: initializing netlink subsys (%s)\n", audit_default ? "enabled" : "disabled");
	// The queues are ready before any socket can take a message.
	skb_queue_head_init(&audit_skb_queue);
	skb_queue_head_init(&audit_skb_hold_queue);
	if (register_pernet_subsys(&audit_net_ops))
		return 0;
	audit_initialized = 1;
	audit_enabled = audit_default;
	audit_ever_enabled |= !!audit_default;
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "initialized");
	return 0;
}

} // namespace

device_initcall(audit_init);

int is_audit_feature_set(int i)
{
	return !!(__atomic_load_n(&af.features, __ATOMIC_RELAXED) & (1U << i));
}
