// The audit record path in its smallest form: records are built in a
// buffer and, with no audit daemon to take them, written to the kernel
// log ("audit: type=<type> audit(<seconds>.<ms>:<serial>): <fields>").
// Records are written only while auditing is enabled ("audit=" at boot).
//
// Text that comes from users or names goes through the untrusted-string
// appenders, so that a blank, a quote or a control byte in it cannot
// forge a field: such text is written in hexadecimal.
#include "audit.h"

#include <varno/atomic.h>
#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/hexdump.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/tty.h>
#include <varno/user_namespace.h>

constinit int audit_enabled = 0;
EXPORT_SYMBOL(audit_enabled);

namespace {

// -1 turned off at boot until reboot, 0 not yet started, 1 started.
constinit int audit_initialized = 0;
constinit int audit_default = 0;
constinit int audit_ever_enabled = 0;

// What a lost record does: 0 nothing, 1 a message, 2 halt the system
// (only with a daemon registered, which this path never has).
constinit int audit_failure = 1;
// Records a second, 0 for no limit; the limit of records waiting for the
// daemon. Nothing changes them while there is no control channel.
constinit unsigned int audit_rate_limit = 0;
constinit unsigned int audit_backlog_limit = 64;
constinit atomic_t audit_lost = ATOMIC_INIT(0);

// Recycled buffers, without their text. Freed from any context, so the
// lock saves interrupts.
constinit LIST_HEAD(audit_freelist);
constinit unsigned int audit_freelist_count = 0; // audit_freelist_lock
constinit DEFINE_SPINLOCK(audit_freelist_lock);

// Records may start in interrupt context: the lock saves interrupts.
constinit unsigned int serial_counter = 0; // serial_lock
constinit DEFINE_SPINLOCK(serial_lock);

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

int __init audit_init(void)
{
	if (audit_initialized == -1)
		return 0;
	printk(KERN_INFO "audit: initializing netlink subsys (%s)\n", audit_default ? "enabled" : "disabled");
	// There is no audit netlink family here: records go to the kernel log.
	audit_initialized = 1;
	audit_enabled = audit_default;
	audit_ever_enabled |= !!audit_default;
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "initialized");
	return 0;
}

void audit_panic(const char *message)
{
	if (audit_failure == 1 && printk_ratelimit())
		printk(KERN_ERR "audit: %s\n", message);
}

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
	// Without system-call contexts every record takes the current time
	// and a serial of its own.
	struct timespec now;
	getnstimeofday(&now);
	audit_log_format(ab, "audit(%lu.%03lu:%u): ", static_cast<unsigned long>(now.tv_sec),
			 static_cast<unsigned long>(now.tv_nsec / 1000000), audit_serial());
}

} // namespace

__setup("audit=", audit_enable);
__setup("audit_backlog_limit=", audit_backlog_limit_set);
device_initcall(audit_init);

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

extern "C" {

void audit_log_lost(const char *message)
{
	const unsigned int lost = static_cast<unsigned int>(atomic_inc_return(&audit_lost));
	// With no rate limit every loss is reported; a limit is never set here.
	if (printk_ratelimit())
		printk(KERN_WARNING "audit: audit_lost=%u audit_rate_limit=%u audit_backlog_limit=%u\n", lost,
		       audit_rate_limit, audit_backlog_limit);
	audit_panic(message);
}
EXPORT_SYMBOL(audit_log_lost);

struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	// Records are made only while auditing is on: with no control channel
	// to turn it on later, the boot option is the only switch.
	if (audit_initialized != 1 || !audit_enabled)
		return nullptr;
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
	// An end-of-event record only closes an event for a daemon; the log
	// reader tells events apart by their serial numbers.
	if (ab->type != AUDIT_EOE)
		printk(KERN_NOTICE "audit: type=%d %s\n", ab->type, ab->text);
	audit_buffer_free(ab);
}
EXPORT_SYMBOL(audit_log_end);

} // extern "C"
