// TOMOYO's policy files: the per-open state, line assembly and dispatch on
// write, resumable output on read, the manager check and the built-in
// policy.
//
// Lock order: an open file's io_sem, then tomoyo_policy_lock (taken by the
// writers), then the query and log spin locks. Every list walk is inside a
// read section of tomoyo_ss; the collector pins an open file and takes its
// io_sem before it compares its cursors, so a cursor stays valid between
// two reads of one open file.
#include "common.h"

#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

namespace {

// Read buffer sizes by file kind; audit and query allocate per record.
constexpr int TOMOYO_STAT_READ_BUF = 1024;
constexpr int TOMOYO_VERSION_READ_BUF = 128;
constexpr int TOMOYO_POLICY_READ_BUF = 8192;
constexpr int TOMOYO_WRITE_BUF = 8192;

bool has_poll(const struct tomoyo_io_buffer *head)
{
	return head->poll != nullptr;
}

// Whether the profile and exception policy files, which walk every
// namespace, are being read.
bool walks_namespaces(const struct tomoyo_io_buffer *head)
{
	return head->type == TOMOYO_PROFILE || head->type == TOMOYO_EXCEPTIONPOLICY;
}

// Chooses the namespace the next read of a per-namespace file prints:
// the first one when none is chosen, the next one (cursor cleared) when
// the current one reached end of file and another follows.
void set_namespace_cursor(struct tomoyo_io_buffer *head)
{
	struct list_head *ns = head->r.ns;
	if (!ns) {
		head->r.ns = tomoyo_namespace_list.next;
		return;
	}
	if (!head->r.eof || ns->next == &tomoyo_namespace_list)
		return;
	memset(&head->r, 0, sizeof(head->r));
	head->r.ns = ns->next;
}

// Whether the reader of a per-namespace file has another namespace to go.
bool has_more_namespace(const struct tomoyo_io_buffer *head)
{
	return walks_namespaces(head) && head->r.eof && head->r.ns->next != &tomoyo_namespace_list;
}

// The name of the calling process's executable image, allocated; none for
// a process without one (a kernel thread) or out of memory.
char *current_program_name()
{
	struct mm_struct *mm = current->mm;
	if (!mm)
		return nullptr;
	struct file *exe = get_mm_exe_file(mm);
	if (!exe)
		return nullptr;
	char *name = tomoyo_realpath_from_path(&exe->f_path);
	fput(exe);
	return name;
}

// The domain of a task's credentials; the caller holds the RCU read lock.
struct tomoyo_domain_info *task_domain(struct task_struct *task)
{
	return static_cast<struct tomoyo_domain_info *>(__task_cred(task)->security);
}

// Last process refused by the manager check: the warning is logged at
// most once per process in a row. Read and written without locking: a
// lost update only repeats or skips one warning line.
pid_t last_refused_pid;

bool manager_matches(const struct tomoyo_path_info *domainname, const char *exe)
{
	struct tomoyo_manager *ptr;
	list_for_each_entry_rcu(ptr, &tomoyo_kernel_namespace.policy_list[TOMOYO_ID_MANAGER], head.list)
	{
		if (ptr->head.is_deleted)
			continue;
		if (!tomoyo_pathcmp(domainname, ptr->manager))
			return true;
		if (exe && !strcmp(exe, ptr->manager->name))
			return true;
	}
	return false;
}

// The manager check: called inside a read section.
bool writer_is_manager()
{
	if (!tomoyo_policy_loaded)
		return true;
	const struct cred *cred = current_cred();
	if (!tomoyo_manage_by_non_root &&
	    (from_kuid(&init_user_ns, cred->uid) != 0 || from_kuid(&init_user_ns, cred->euid) != 0))
		return false;
	char *exe = current_program_name();
	if (!exe)
		return false;
	const struct tomoyo_path_info *domainname = tomoyo_domain()->domainname;
	bool found = manager_matches(domainname, exe);
	if (!found) {
		pid_t pid = current->pid;
		if (last_refused_pid != pid) {
			pr_warn("%s ( %s ) is not permitted to update policies.\n", domainname->name, exe);
			last_refused_pid = pid;
		}
	}
	kfree(exe);
	return found;
}

// Handles the "select " lines of the domain policy file; false when the
// line has another form and goes on as an ordinary line.
bool tomoyo_select_domain(struct tomoyo_io_buffer *head, const char *data)
{
	unsigned int pid;
	struct tomoyo_domain_info *domain = nullptr;
	bool global_pid = false;
	if (strncmp(data, "select ", 7))
		return false;
	data += 7;
	if (sscanf(data, "pid=%u", &pid) == 1 || (global_pid = true, sscanf(data, "global-pid=%u", &pid) == 1)) {
		RcuReadGuard rcu;
		struct task_struct *p = global_pid ? find_task_by_pid_ns(pid, &init_pid_ns) : find_task_by_vpid(pid);
		if (p)
			domain = task_domain(p);
	} else if (!strncmp(data, "domain=", 7)) {
		if (tomoyo_domain_def(reinterpret_cast<const unsigned char *>(data + 7)))
			domain = tomoyo_find_domain(data + 7);
	} else if (sscanf(data, "Q=%u", &pid) == 1) {
		domain = tomoyo_find_domain_by_qid(pid);
	} else {
		return false;
	}
	head->w.domain = domain;
	// Accept "select" without reading: only the writer's selection changes.
	if (!head->read)
		return true;
	memset(&head->r, 0, sizeof(head->r));
	head->r.print_this_domain_only = true;
	if (domain)
		head->r.domain = &domain->list;
	else
		head->r.eof = true;
	tomoyo_io_printf(head, "# select %s\n", data);
	if (domain && domain->is_deleted)
		tomoyo_io_printf(head, "# This is a deleted domain.\n");
	return true;
}

} // namespace

extern "C" {

bool tomoyo_flush(struct tomoyo_io_buffer *head)
{
	while (head->r.w_pos) {
		const char *w = head->r.w[0];
		size_t len = strlen(w);
		if (len) {
			if (len > head->read_user_buf_avail)
				len = head->read_user_buf_avail;
			if (!len)
				return false;
			if (copy_to_user(head->read_user_buf, w, len))
				return false;
			head->read_user_buf_avail -= len;
			head->read_user_buf += len;
			w += len;
		}
		head->r.w[0] = w;
		if (*w)
			return false;
		// The audit and query records are NUL separated.
		if (has_poll(head)) {
			if (!head->read_user_buf_avail || copy_to_user(head->read_user_buf, "", 1))
				return false;
			head->read_user_buf_avail--;
			head->read_user_buf++;
		}
		head->r.w_pos--;
		for (len = 0; len < head->r.w_pos; len++)
			head->r.w[len] = head->r.w[len + 1];
	}
	head->r.avail = 0;
	return true;
}

void tomoyo_set_string(struct tomoyo_io_buffer *head, const char *string)
{
	if (head->r.w_pos < TOMOYO_MAX_IO_READ_QUEUE) {
		head->r.w[head->r.w_pos++] = string;
		tomoyo_flush(head);
	} else {
		WARN_ON(1);
	}
}

void tomoyo_io_printf(struct tomoyo_io_buffer *head, const char *fmt, ...)
{
	size_t pos = head->r.avail;
	int size = head->readbuf_size - pos;
	if (size <= 0)
		return;
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(head->read_buf + pos, size, fmt, args) + 1;
	va_end(args);
	if (pos + len >= head->readbuf_size) {
		WARN_ON(1);
		return;
	}
	head->r.avail += len;
	tomoyo_set_string(head, head->read_buf + pos);
}

void tomoyo_set_space(struct tomoyo_io_buffer *head)
{
	tomoyo_set_string(head, " ");
}

bool tomoyo_set_lf(struct tomoyo_io_buffer *head)
{
	tomoyo_set_string(head, "\n");
	return !head->r.w_pos;
}

int tomoyo_open_control(const u8 type, struct file *file)
{
	auto *head = static_cast<struct tomoyo_io_buffer *>(kzalloc(sizeof(struct tomoyo_io_buffer), GFP_NOFS));
	if (!head)
		return -ENOMEM;
	mutex_init(&head->io_sem);
	head->type = static_cast<enum tomoyo_securityfs_interface_index>(type);
	switch (type) {
	case TOMOYO_DOMAINPOLICY:
		head->write = tomoyo_write_domain;
		head->read = tomoyo_read_domain;
		break;
	case TOMOYO_EXCEPTIONPOLICY:
		head->write = tomoyo_write_exception;
		head->read = tomoyo_read_exception;
		break;
	case TOMOYO_AUDIT:
		head->poll = tomoyo_poll_log;
		head->read = tomoyo_read_log;
		break;
	case TOMOYO_PROCESS_STATUS:
		head->write = tomoyo_write_pid;
		head->read = tomoyo_read_pid;
		break;
	case TOMOYO_VERSION:
		head->read = tomoyo_read_version;
		head->readbuf_size = TOMOYO_VERSION_READ_BUF;
		break;
	case TOMOYO_STAT:
		head->write = tomoyo_write_stat;
		head->read = tomoyo_read_stat;
		head->readbuf_size = TOMOYO_STAT_READ_BUF;
		break;
	case TOMOYO_PROFILE:
		head->write = tomoyo_write_profile;
		head->read = tomoyo_read_profile;
		break;
	case TOMOYO_QUERY:
		head->poll = tomoyo_poll_query;
		head->write = tomoyo_write_answer;
		head->read = tomoyo_read_query;
		break;
	case TOMOYO_MANAGER:
		head->write = tomoyo_write_manager;
		head->read = tomoyo_read_manager;
		break;
	default:
		kfree(head);
		return -EINVAL;
	}
	if (!(file->f_mode & FMODE_READ)) {
		head->read = nullptr;
		head->poll = nullptr;
	} else if (!head->poll) {
		if (!head->readbuf_size)
			head->readbuf_size = TOMOYO_POLICY_READ_BUF;
		head->read_buf = static_cast<char *>(kzalloc(head->readbuf_size, GFP_NOFS));
		if (!head->read_buf) {
			kfree(head);
			return -ENOMEM;
		}
	}
	if (!(file->f_mode & FMODE_WRITE)) {
		head->write = nullptr;
	} else if (head->write) {
		head->writebuf_size = TOMOYO_WRITE_BUF;
		head->write_buf = static_cast<char *>(kzalloc(head->writebuf_size, GFP_NOFS));
		if (!head->write_buf) {
			kfree(head->read_buf);
			kfree(head);
			return -ENOMEM;
		}
	}
	if (type == TOMOYO_QUERY)
		atomic_inc(&tomoyo_query_observers);
	file->private_data = head;
	tomoyo_notify_gc(head, true);
	return 0;
}

ssize_t tomoyo_read_control(struct tomoyo_io_buffer *head, char __user *buffer, const int buffer_len)
{
	if (!head->read)
		return -ENOSYS;
	InterruptibleMutexGuard io(head->io_sem);
	if (io.error())
		return -EINTR;
	head->read_user_buf = buffer;
	head->read_user_buf_avail = buffer_len;
	TomoyoReadSection section;
	if (tomoyo_flush(head)) {
		// Call the reader while everything it queued went out, and for
		// the per-namespace files while another namespace follows.
		do {
			if (walks_namespaces(head))
				set_namespace_cursor(head);
			head->read(head);
		} while (tomoyo_flush(head) && has_more_namespace(head));
	}
	return buffer_len - head->read_user_buf_avail;
}

int tomoyo_parse_policy(struct tomoyo_io_buffer *head, char *line)
{
	head->w.is_delete = !strncmp(line, "delete ", 7);
	if (head->w.is_delete)
		memmove(line, line + 7, strlen(line + 7) + 1);
	if (walks_namespaces(head)) {
		if (*line == '<') {
			char *cp = strchr(line, ' ');
			if (cp) {
				*cp++ = '\0';
				head->w.ns = tomoyo_assign_namespace(line);
				memmove(line, cp, strlen(cp) + 1);
			} else {
				head->w.ns = nullptr;
			}
		} else {
			head->w.ns = &tomoyo_kernel_namespace;
		}
		if (!head->w.ns)
			return -ENOENT;
	}
	return head->write(head);
}

ssize_t tomoyo_write_control(struct tomoyo_io_buffer *head, const char __user *buffer, const int buffer_len)
{
	if (!head->write)
		return -ENOSYS;
	if (!access_ok(buffer, buffer_len))
		return -EFAULT;
	InterruptibleMutexGuard io(head->io_sem);
	if (io.error())
		return -EINTR;
	head->read_user_buf_avail = 0;
	TomoyoReadSection section;
	int error = buffer_len;
	size_t avail_len = buffer_len;
	char *cp0 = head->write_buf;
	while (avail_len > 0) {
		char c;
		if (head->w.avail >= head->writebuf_size - 1) {
			const int len = head->writebuf_size * 2;
			auto *cp = static_cast<char *>(kzalloc(len, GFP_NOFS));
			if (!cp)
				return -ENOMEM;
			memmove(cp, cp0, head->w.avail);
			kfree(cp0);
			head->write_buf = cp;
			cp0 = cp;
			head->writebuf_size = len;
		}
		if (get_user(c, buffer))
			return -EFAULT;
		buffer++;
		avail_len--;
		cp0[head->w.avail++] = c;
		if (c != '\n')
			continue;
		cp0[head->w.avail - 1] = '\0';
		head->w.avail = 0;
		tomoyo_normalize_line(reinterpret_cast<unsigned char *>(cp0));
		if (!strcmp(cp0, "reset")) {
			head->w.ns = &tomoyo_kernel_namespace;
			head->w.domain = nullptr;
			memset(&head->r, 0, sizeof(head->r));
			continue;
		}
		switch (head->type) {
		case TOMOYO_DOMAINPOLICY:
			if (tomoyo_select_domain(head, cp0))
				continue;
			[[fallthrough]];
		case TOMOYO_EXCEPTIONPOLICY:
			if (!strcmp(cp0, "select transition_only")) {
				head->r.print_transition_related_only = true;
				continue;
			}
			break;
		default:
			break;
		}
		if (head->type != TOMOYO_PROCESS_STATUS && !writer_is_manager())
			return -EPERM;
		switch (tomoyo_parse_policy(head, cp0)) {
		case -EPERM:
			return -EPERM;
		case 0:
			switch (head->type) {
			case TOMOYO_DOMAINPOLICY:
			case TOMOYO_EXCEPTIONPOLICY:
			case TOMOYO_STAT:
			case TOMOYO_PROFILE:
			case TOMOYO_MANAGER:
				tomoyo_update_stat(TOMOYO_STAT_POLICY_UPDATES);
				break;
			default:
				break;
			}
			break;
		default:
			break;
		}
	}
	return error;
}

unsigned int tomoyo_poll_control(struct file *file, struct poll_table_struct *wait)
{
	auto *head = static_cast<struct tomoyo_io_buffer *>(file->private_data);
	if (head->poll)
		return head->poll(file, wait) | POLLOUT | POLLWRNORM;
	return POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
}

int tomoyo_close_control(struct tomoyo_io_buffer *head)
{
	// The last observer of "query" gone, nobody will answer: wake every
	// request waiting for an answer.
	if (head->type == TOMOYO_QUERY && atomic_dec_and_test(&tomoyo_query_observers))
		wake_up_all(&tomoyo_answer_wait);
	tomoyo_notify_gc(head, false);
	return 0;
}

void __init tomoyo_load_builtin_policy(void)
{
	struct builtin_text {
		u8 type;
		const char *text;
	};
	static const struct builtin_text texts[] = {
		{TOMOYO_PROFILE, ""},
		{TOMOYO_EXCEPTIONPOLICY, "initialize_domain /sbin/modprobe from any\n"
					 "initialize_domain /sbin/hotplug from any\n"},
		{TOMOYO_DOMAINPOLICY, ""},
		{TOMOYO_MANAGER, ""},
		{TOMOYO_STAT, ""},
	};
	// A temporary state of the right type per text: the writers read the
	// line from write_buf and the namespace from w.ns.
	struct tomoyo_io_buffer head;
	char line[128];
	TomoyoReadSection section;
	for (const struct builtin_text &t : texts) {
		memset(&head, 0, sizeof(head));
		head.type = static_cast<enum tomoyo_securityfs_interface_index>(t.type);
		switch (t.type) {
		case TOMOYO_PROFILE:
			head.write = tomoyo_write_profile;
			break;
		case TOMOYO_EXCEPTIONPOLICY:
			head.write = tomoyo_write_exception;
			break;
		case TOMOYO_DOMAINPOLICY:
			head.write = tomoyo_write_domain;
			break;
		case TOMOYO_MANAGER:
			head.write = tomoyo_write_manager;
			break;
		default:
			head.write = tomoyo_write_stat;
			break;
		}
		head.w.ns = &tomoyo_kernel_namespace;
		head.write_buf = line;
		head.writebuf_size = sizeof(line);
		const char *start = t.text;
		while (*start) {
			const char *end = strchr(start, '\n');
			if (!end)
				break;
			size_t len = end - start;
			if (len >= sizeof(line))
				len = sizeof(line) - 1;
			memcpy(line, start, len);
			line[len] = '\0';
			tomoyo_normalize_line(reinterpret_cast<unsigned char *>(line));
			tomoyo_parse_policy(&head, line);
			start = end + 1;
		}
	}
}

} // extern "C"
