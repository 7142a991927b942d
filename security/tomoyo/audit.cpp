// TOMOYO's audit log: the record text of a checked request (header, domain
// and request line), the decision whether the profile wants it, and the
// queue that the "audit" file drains one record per read.
#include "audit_rules.h"
#include "common.h"

#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>

using tomoyo_rules::tomoyo_round2;

namespace {

// The header is formatted within this many bytes, its NUL included.
constexpr size_t TOMOYO_HEADER_BUF = 4096;
// The argument dump of an execution.
constexpr size_t TOMOYO_ARGDUMP_BUF = 8192;

// Appends to a bounded text without ever writing past `limit` - 1:
// `pos` keeps counting what would have been written, so a caller can tell
// a header that did not fit.
struct BoundedText {
	char *buf;
	size_t limit;
	size_t pos = 0;

	__printf(2, 3) void add(const char *fmt, ...)
	{
		va_list args;
		va_start(args, fmt);
		const size_t room = pos < limit ? limit - pos : 0;
		const int n = vsnprintf(room ? buf + pos : nullptr, room, fmt, args);
		va_end(args);
		if (n > 0)
			pos += n;
	}
};

// The argument dump of the execution in progress, allocated; the fixed
// text when an argument page cannot be read; none out of memory.
char *tomoyo_print_bprm(struct varno_binprm *bprm, struct tomoyo_page_dump *dump)
{
	auto *buffer = static_cast<char *>(kzalloc(TOMOYO_ARGDUMP_BUF, GFP_NOFS));
	if (!buffer)
		return nullptr;
	tomoyo_rules::TomoyoArgDump out(buffer, TOMOYO_ARGDUMP_BUF, bprm->argc, bprm->envc);
	unsigned long pos = bprm->p;
	unsigned long offset = pos % PAGE_SIZE;
	while (out.wants_more()) {
		if (!tomoyo_dump_page(bprm, pos, dump)) {
			snprintf(buffer, TOMOYO_ARGDUMP_BUF - 1, "argv[]={ ... } envp[]= { ... }");
			return buffer;
		}
		pos += PAGE_SIZE - offset;
		// dump->data holds the page from the offset of the position asked.
		const char *kaddr = dump->data;
		for (unsigned long i = offset; i < PAGE_SIZE && out.wants_more(); i++)
			out.feed(static_cast<unsigned char>(kaddr[i]));
		offset = 0;
	}
	out.finish();
	return buffer;
}

// The header line of a record, allocated; none out of memory or when the
// whole header would not fit in TOMOYO_HEADER_BUF - 1 bytes.
char *tomoyo_print_header(struct tomoyo_request_info *r)
{
	auto *buffer = static_cast<char *>(kzalloc(TOMOYO_HEADER_BUF, GFP_NOFS));
	if (!buffer)
		return nullptr;
	struct tomoyo_time stamp;
	tomoyo_convert_time(get_seconds(), &stamp);
	const struct cred *cred = current_cred();
	pid_t ppid;
	{
		RcuReadGuard rcu;
		ppid = task_tgid_vnr(rcu_dereference(current->real_parent));
	}
	BoundedText text{buffer, TOMOYO_HEADER_BUF - 1};
	text.add("#%04u/%02u/%02u %02u:%02u:%02u# profile=%u mode=%s granted=%s (global-pid=%u) task={ pid=%u "
		 "ppid=%u uid=%u gid=%u euid=%u egid=%u suid=%u sgid=%u fsuid=%u fsgid=%u }",
		 stamp.year, stamp.month, stamp.day, stamp.hour, stamp.min, stamp.sec, r->profile,
		 tomoyo_mode[r->mode], r->granted ? "yes" : "no", task_pid_nr_ns(current, &init_pid_ns),
		 task_tgid_vnr(current), ppid, from_kuid(&init_user_ns, cred->uid),
		 from_kgid(&init_user_ns, cred->gid), from_kuid(&init_user_ns, cred->euid),
		 from_kgid(&init_user_ns, cred->egid), from_kuid(&init_user_ns, cred->suid),
		 from_kgid(&init_user_ns, cred->sgid), from_kuid(&init_user_ns, cred->fsuid),
		 from_kgid(&init_user_ns, cred->fsgid));
	struct tomoyo_obj_info *obj = r->obj;
	if (obj) {
		if (!obj->validate_done) {
			tomoyo_get_attributes(obj);
			obj->validate_done = true;
		}
		for (unsigned int i = 0; i < TOMOYO_MAX_PATH_STAT; i++) {
			if (!obj->stat_valid[i])
				continue;
			const struct tomoyo_mini_stat *stat = &obj->stat[i];
			const unsigned int mode = stat->mode;
			if (i & 1) {
				text.add(" path%u.parent={ uid=%u gid=%u ino=%lu perm=0%o }", (i >> 1) + 1,
					 from_kuid(&init_user_ns, stat->uid), from_kgid(&init_user_ns, stat->gid),
					 static_cast<unsigned long>(stat->ino), mode & S_IALLUGO);
				continue;
			}
			text.add(" path%u={ uid=%u gid=%u ino=%lu major=%u minor=%u perm=0%o type=%s", (i >> 1) + 1,
				 from_kuid(&init_user_ns, stat->uid), from_kgid(&init_user_ns, stat->gid),
				 static_cast<unsigned long>(stat->ino), MAJOR(stat->dev), MINOR(stat->dev),
				 mode & S_IALLUGO, tomoyo_rules::tomoyo_filetype(mode));
			if (S_ISCHR(mode) || S_ISBLK(mode))
				text.add(" dev_major=%u dev_minor=%u", MAJOR(stat->rdev), MINOR(stat->rdev));
			text.add(" }");
		}
	}
	if (text.pos >= TOMOYO_HEADER_BUF - 1) {
		kfree(buffer);
		return nullptr;
	}
	return buffer;
}

// Whether the profile (or the granting entry's condition) wants a record.
bool tomoyo_get_audit(const struct tomoyo_policy_namespace *ns, const u8 profile, const u8 index,
		      const struct tomoyo_acl_info *matched_acl, const bool is_granted)
{
	if (!tomoyo_policy_loaded)
		return false;
	const struct tomoyo_profile *p = tomoyo_profile(ns, profile);
	if (tomoyo_log_count >= p->pref[TOMOYO_PREF_MAX_AUDIT_LOG])
		return false;
	if (is_granted && matched_acl && matched_acl->cond && matched_acl->cond->grant_log != TOMOYO_GRANTLOG_AUTO)
		return matched_acl->cond->grant_log == TOMOYO_GRANTLOG_YES;
	u8 mode = p->config[index];
	if (mode == TOMOYO_CONFIG_USE_DEFAULT)
		mode = p->config[tomoyo_index2category[index] + TOMOYO_MAX_MAC_INDEX];
	if (mode == TOMOYO_CONFIG_USE_DEFAULT)
		mode = p->default_config;
	if (is_granted)
		return mode & TOMOYO_CONFIG_WANT_GRANT_LOG;
	return mode & TOMOYO_CONFIG_WANT_REJECT_LOG;
}

} // namespace

extern "C" {

// The queued records, oldest first; tomoyo_log_count and the audit memory
// in use change with them. Guarded by tomoyo_log_lock, taken only from
// process context.
LIST_HEAD(tomoyo_log);
DEFINE_SPINLOCK(tomoyo_log_lock);
// Counted under tomoyo_log_lock; read without it for the polls and the
// max_audit_log check, where a stale value only delays one decision.
unsigned int tomoyo_log_count;
DECLARE_WAIT_QUEUE_HEAD(tomoyo_log_wait);

char *tomoyo_init_log(struct tomoyo_request_info *r, int len, const char *fmt, va_list args)
{
	char *header = tomoyo_print_header(r);
	if (!header)
		return nullptr;
	struct Owned {
		char *p = nullptr;
		~Owned() { kfree(p); }
	} own_header{header}, realpath, bprm_info;
	const char *domainname = r->domain->domainname->name;
	const char *symlink = nullptr;
	size_t size = len + strlen(domainname) + strlen(header) + 10;
	if (r->ee) {
		struct varno_binprm *bprm = r->ee->bprm;
		realpath.p = tomoyo_realpath_from_path(&bprm->file->f_path);
		bprm_info.p = tomoyo_print_bprm(bprm, &r->ee->dump);
		if (!realpath.p || !bprm_info.p)
			return nullptr;
		// " exec={ realpath=\"%s\" argc=%d envc=%d %s }"
		size += strlen(realpath.p) + 80 + strlen(bprm_info.p);
	} else if (r->obj && r->obj->symlink_target) {
		symlink = r->obj->symlink_target->name;
		// " symlink.target=\"%s\""
		size += 18 + strlen(symlink);
	}
	size = tomoyo_round2(size);
	auto *buf = static_cast<char *>(kzalloc(size, GFP_NOFS));
	if (!buf)
		return nullptr;
	BoundedText text{buf, size - 1};
	text.add("%s", header);
	if (realpath.p)
		text.add(" exec={ realpath=\"%s\" argc=%d envc=%d %s }", realpath.p, r->ee->bprm->argc,
			 r->ee->bprm->envc, bprm_info.p);
	else if (symlink)
		text.add(" symlink.target=\"%s\"", symlink);
	text.add("\n%s\n", domainname);
	if (text.pos < text.limit)
		vsnprintf(buf + text.pos, text.limit - text.pos, fmt, args);
	return buf;
}

void tomoyo_write_log2(struct tomoyo_request_info *r, int len, const char *fmt, va_list args)
{
	if (!tomoyo_get_audit(r->domain->ns, r->profile, r->type, r->matched_acl, r->granted))
		return;
	char *buf = tomoyo_init_log(r, len, fmt, args);
	if (!buf)
		return;
	auto *entry = static_cast<struct tomoyo_log *>(kzalloc(sizeof(struct tomoyo_log), GFP_NOFS));
	if (!entry) {
		kfree(buf);
		return;
	}
	entry->log = buf;
	entry->size = tomoyo_round2(strlen(buf) + 1) + 32;
	bool queued = false;
	{
		SpinLockGuard guard(tomoyo_log_lock);
		const unsigned int quota = tomoyo_memory_quota[TOMOYO_MEMORY_AUDIT];
		if (!quota || tomoyo_memory_used[TOMOYO_MEMORY_AUDIT] + entry->size < quota) {
			tomoyo_memory_used[TOMOYO_MEMORY_AUDIT] += entry->size;
			list_add_tail(&entry->list, &tomoyo_log);
			tomoyo_log_count++;
			queued = true;
		}
	}
	if (!queued) {
		kfree(buf);
		kfree(entry);
		return;
	}
	wake_up(&tomoyo_log_wait);
}

void tomoyo_write_log(struct tomoyo_request_info *r, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int len = vsnprintf(nullptr, 0, fmt, args) + 1;
	va_end(args);
	va_start(args, fmt);
	tomoyo_write_log2(r, len, fmt, args);
	va_end(args);
}

void tomoyo_read_log(struct tomoyo_io_buffer *head)
{
	if (head->r.w_pos)
		return;
	kfree(head->read_buf);
	head->read_buf = nullptr;
	struct tomoyo_log *ptr = nullptr;
	{
		SpinLockGuard guard(tomoyo_log_lock);
		if (!list_empty(&tomoyo_log)) {
			ptr = list_first_entry(&tomoyo_log, struct tomoyo_log, list);
			list_del(&ptr->list);
			tomoyo_log_count--;
			tomoyo_memory_used[TOMOYO_MEMORY_AUDIT] -= ptr->size;
		}
	}
	if (!ptr)
		return;
	// The text is the open file's until the next record or the close.
	head->read_buf = ptr->log;
	head->r.w[head->r.w_pos++] = head->read_buf;
	kfree(ptr);
}

unsigned int tomoyo_poll_log(struct file *file, struct poll_table_struct *wait)
{
	if (tomoyo_log_count)
		return POLLIN | POLLRDNORM;
	poll_wait(file, &tomoyo_log_wait, wait);
	if (tomoyo_log_count)
		return POLLIN | POLLRDNORM;
	return 0;
}

} // extern "C"
