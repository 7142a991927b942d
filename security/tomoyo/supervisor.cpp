// TOMOYO's decision on a checked request: audit it, count a violation,
// then learn it, let it pass, refuse it, or ask the supervising manager
// through the "query" file and wait for its answer.
#include "audit_rules.h"
#include "common.h"

#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/bitops.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/wait.h>

using tomoyo_rules::tomoyo_round2;

namespace {

// Seconds a request waits for an answer after the manager's last activity.
constexpr u8 TOMOYO_QUERY_WAIT_SECONDS = 10;
// One wait for an answer, in ticks: one second.
constexpr long TOMOYO_QUERY_TICK_WAIT = 250;
static_assert(TOMOYO_QUERY_TICK_WAIT == HZ, "a query wait lasts one second");

// The serial of the next query; under tomoyo_query_list_lock.
unsigned int tomoyo_serial;

// Appends to `buffer` (of `len` bytes) what fits.
__printf(3, 4) void tomoyo_addprintf(char *buffer, size_t len, const char *fmt, ...)
{
	const size_t pos = strlen(buffer);
	if (pos + 1 >= len)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(buffer + pos, len - pos, fmt, args);
	va_end(args);
}

// Learning: adds the request line of a record to its domain's own ACL,
// with the executable and symbolic-link conditions a file request's
// header gives.
void tomoyo_add_entry(struct tomoyo_domain_info *domain, char *header)
{
	char *cp = strchr(header, '\n');
	if (!cp)
		return;
	cp = strchr(cp + 1, '\n');
	if (!cp)
		return;
	*cp++ = '\0';
	size_t len = strlen(cp) + 1;
	char *realpath = nullptr;
	char *argv0 = nullptr;
	char *symlink = nullptr;
	if (*cp == 'f') {
		argv0 = strstr(header, " argv[]={ \"");
		if (argv0) {
			argv0 += 10;
			len += tomoyo_rules::tomoyo_truncate(argv0) + 14;
		}
		realpath = strstr(header, " exec={ realpath=\"");
		if (realpath) {
			realpath += 8;
			len += tomoyo_rules::tomoyo_truncate(realpath) + 6;
		}
		symlink = strstr(header, " symlink.target=\"");
		if (symlink)
			len += tomoyo_rules::tomoyo_truncate(symlink + 1) + 1;
	}
	auto *buffer = static_cast<char *>(kzalloc(len, GFP_NOFS));
	if (!buffer)
		return;
	snprintf(buffer, len - 1, "%s", cp);
	if (realpath)
		tomoyo_addprintf(buffer, len, " exec.%s", realpath);
	if (argv0)
		tomoyo_addprintf(buffer, len, " exec.argv[0]=%s", argv0);
	if (symlink)
		tomoyo_addprintf(buffer, len, "%s", symlink);
	tomoyo_normalize_line(reinterpret_cast<unsigned char *>(buffer));
	if (!tomoyo_write_domain2(domain->ns, &domain->acl_info_list, buffer, false))
		tomoyo_update_stat(TOMOYO_STAT_POLICY_UPDATES);
	kfree(buffer);
}

// Permission bits an entry holds, for the learning quota.
unsigned int tomoyo_acl_bits(const struct tomoyo_acl_info *ptr)
{
	switch (ptr->type) {
	case TOMOYO_TYPE_PATH_ACL:
		return hweight16(container_of(const_cast<struct tomoyo_acl_info *>(ptr), struct tomoyo_path_acl, head)->perm);
	case TOMOYO_TYPE_PATH2_ACL:
		return hweight8(container_of(const_cast<struct tomoyo_acl_info *>(ptr), struct tomoyo_path2_acl, head)->perm);
	case TOMOYO_TYPE_PATH_NUMBER_ACL:
		return hweight8(container_of(const_cast<struct tomoyo_acl_info *>(ptr), struct tomoyo_path_number_acl, head)->perm);
	case TOMOYO_TYPE_MKDEV_ACL:
		return hweight8(container_of(const_cast<struct tomoyo_acl_info *>(ptr), struct tomoyo_mkdev_acl, head)->perm);
	case TOMOYO_TYPE_INET_ACL:
		return hweight8(container_of(const_cast<struct tomoyo_acl_info *>(ptr), struct tomoyo_inet_acl, head)->perm);
	case TOMOYO_TYPE_UNIX_ACL:
		return hweight8(container_of(const_cast<struct tomoyo_acl_info *>(ptr), struct tomoyo_unix_acl, head)->perm);
	case TOMOYO_TYPE_MANUAL_TASK_ACL:
		return 0;
	default:
		return 1;
	}
}

} // namespace

extern "C" {

// Pending queries in asking order. Guarded by tomoyo_query_list_lock,
// taken only from process context.
LIST_HEAD(tomoyo_query_list);
DEFINE_SPINLOCK(tomoyo_query_list_lock);
atomic_t tomoyo_query_observers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(tomoyo_query_wait);
DECLARE_WAIT_QUEUE_HEAD(tomoyo_answer_wait);

bool tomoyo_domain_quota_is_ok(struct tomoyo_request_info *r)
{
	struct tomoyo_domain_info *domain = r->domain;
	if (r->mode != TOMOYO_CONFIG_LEARNING)
		return false;
	if (!domain)
		return true;
	unsigned int count = 0;
	struct tomoyo_acl_info *ptr;
	list_for_each_entry_rcu(ptr, &domain->acl_info_list, list)
	{
		if (!ptr->is_deleted)
			count += tomoyo_acl_bits(ptr);
	}
	if (count < tomoyo_profile(domain->ns, domain->profile)->pref[TOMOYO_PREF_MAX_LEARNING_ENTRY])
		return true;
	if (!domain->flags[TOMOYO_DIF_QUOTA_WARNED]) {
		domain->flags[TOMOYO_DIF_QUOTA_WARNED] = true;
		tomoyo_write_log(r, "quota_exceeded\n");
		pr_warn("WARNING: Domain '%s' has too many ACLs to hold. Stopped learning mode.\n",
			domain->domainname->name);
	}
	return false;
}

int tomoyo_supervisor(struct tomoyo_request_info *r, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int len = vsnprintf(nullptr, 0, fmt, args) + 1;
	va_end(args);
	va_start(args, fmt);
	tomoyo_write_log2(r, len, fmt, args);
	va_end(args);
	if (r->granted || r->mode == TOMOYO_CONFIG_DISABLED)
		return 0;
	tomoyo_update_stat(r->mode);
	switch (r->mode) {
	case TOMOYO_CONFIG_LEARNING: {
		if (!tomoyo_domain_quota_is_ok(r))
			return 0;
		va_start(args, fmt);
		char *text = tomoyo_init_log(r, len, fmt, args);
		va_end(args);
		if (text)
			tomoyo_add_entry(r->domain, text);
		kfree(text);
		return 0;
	}
	case TOMOYO_CONFIG_ENFORCING:
		break;
	default:
		return 0;
	}
	if (!atomic_read(&tomoyo_query_observers))
		return -EPERM;
	struct tomoyo_query entry = {};
	va_start(args, fmt);
	entry.query = tomoyo_init_log(r, len, fmt, args);
	va_end(args);
	if (!entry.query)
		return -EPERM;
	struct QueryFree {
		char *p;
		~QueryFree() { kfree(p); }
	} query_free{entry.query};
	entry.query_len = strlen(entry.query) + 1;
	const size_t size = tomoyo_round2(entry.query_len);
	entry.domain = r->domain;
	{
		SpinLockGuard guard(tomoyo_query_list_lock);
		const unsigned int quota = tomoyo_memory_quota[TOMOYO_MEMORY_QUERY];
		if (quota && tomoyo_memory_used[TOMOYO_MEMORY_QUERY] + size >= quota)
			return -EPERM;
		entry.serial = tomoyo_serial++;
		entry.retry = r->retry;
		tomoyo_memory_used[TOMOYO_MEMORY_QUERY] += size;
		list_add_tail(&entry.list, &tomoyo_query_list);
	}
	// Ten seconds without the manager's activity; every line it writes
	// to "query" restarts them.
	while (entry.timer < TOMOYO_QUERY_WAIT_SECONDS) {
		wake_up_all(&tomoyo_query_wait);
		if (entry.answer || !atomic_read(&tomoyo_query_observers))
			break;
		const long left = wait_event_interruptible_timeout(
			tomoyo_answer_wait, entry.answer || !atomic_read(&tomoyo_query_observers),
			TOMOYO_QUERY_TICK_WAIT);
		if (left)
			break;
		entry.timer++;
	}
	{
		SpinLockGuard guard(tomoyo_query_list_lock);
		// An answered query was already taken off the list.
		list_del_init(&entry.list);
		tomoyo_memory_used[TOMOYO_MEMORY_QUERY] -= size;
	}
	switch (entry.answer) {
	case 1:
		return 0;
	case 3:
		r->retry++;
		return TOMOYO_RETRY_REQUEST;
	default:
		return -EPERM;
	}
}

struct tomoyo_domain_info *tomoyo_find_domain_by_qid(unsigned int serial)
{
	SpinLockGuard guard(tomoyo_query_list_lock);
	struct tomoyo_query *ptr;
	list_for_each_entry(ptr, &tomoyo_query_list, list)
	{
		if (ptr->serial == serial)
			return ptr->domain;
	}
	return nullptr;
}

unsigned int tomoyo_poll_query(struct file *file, struct poll_table_struct *wait)
{
	if (!list_empty_careful(&tomoyo_query_list))
		return POLLIN | POLLRDNORM;
	poll_wait(file, &tomoyo_query_wait, wait);
	if (!list_empty_careful(&tomoyo_query_list))
		return POLLIN | POLLRDNORM;
	return 0;
}

void tomoyo_read_query(struct tomoyo_io_buffer *head)
{
	if (head->r.w_pos)
		return;
	kfree(head->read_buf);
	head->read_buf = nullptr;
	size_t len = 0;
	unsigned int pos = 0;
	{
		SpinLockGuard guard(tomoyo_query_list_lock);
		struct tomoyo_query *ptr;
		list_for_each_entry(ptr, &tomoyo_query_list, list)
		{
			if (pos++ != head->r.query_index)
				continue;
			len = ptr->query_len;
			break;
		}
	}
	if (!len) {
		head->r.query_index = 0;
		return;
	}
	auto *buf = static_cast<char *>(kzalloc(len + 32, GFP_NOFS));
	if (!buf)
		return;
	pos = 0;
	{
		SpinLockGuard guard(tomoyo_query_list_lock);
		struct tomoyo_query *ptr;
		list_for_each_entry(ptr, &tomoyo_query_list, list)
		{
			if (pos++ != head->r.query_index)
				continue;
			// The query at this position may have changed meanwhile.
			if (len == ptr->query_len)
				snprintf(buf, len + 31, "Q%u-%hu\n%s", ptr->serial, static_cast<unsigned short>(ptr->retry),
					 ptr->query);
			break;
		}
	}
	if (buf[0]) {
		head->read_buf = buf;
		head->r.w[head->r.w_pos++] = buf;
		head->r.query_index++;
	} else {
		kfree(buf);
	}
}

int tomoyo_write_answer(struct tomoyo_io_buffer *head)
{
	const char *data = head->write_buf;
	unsigned int serial;
	unsigned int answer;
	SpinLockGuard guard(tomoyo_query_list_lock);
	struct tomoyo_query *ptr;
	list_for_each_entry(ptr, &tomoyo_query_list, list)
		ptr->timer = 0;
	if (sscanf(data, "A%u=%u", &serial, &answer) != 2)
		return -EINVAL;
	list_for_each_entry(ptr, &tomoyo_query_list, list)
	{
		if (ptr->serial != serial)
			continue;
		ptr->answer = static_cast<u8>(answer);
		// Answered: no longer offered to readers.
		if (ptr->answer)
			list_del_init(&ptr->list);
		break;
	}
	return 0;
}

} // extern "C"
