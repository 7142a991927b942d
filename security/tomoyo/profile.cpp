// TOMOYO's smaller policy texts: profiles (per namespace, the mode and
// logging of every operation and two preferences), the statistics file, the
// manager list, the process-status file and the version, plus the check at
// the start of enforcement that every domain's profile exists.
#include "common.h"

#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/panic.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timekeeping.h>

extern "C" {

constinit const char *const tomoyo_pref_keywords[TOMOYO_MAX_PREF] = {
	"max_audit_log", "max_learning_entry",
};

constinit const char *const tomoyo_mode[TOMOYO_CONFIG_MAX_MODE] = {
	"disabled", "learning", "permissive", "enforcing",
};

constinit const char *const tomoyo_policy_headers[TOMOYO_MAX_POLICY_STAT] = {
	"update:", "violation in learning mode:", "violation in permissive mode:",
	"violation in enforcing mode:",
};

constinit const char *const tomoyo_memory_headers[TOMOYO_MAX_MEMORY_STAT] = {
	"policy:", "audit log:", "query message:",
};

// Plain counters: a lost increment under a race costs one count, nothing more.
constinit unsigned int tomoyo_stat_updated[TOMOYO_MAX_POLICY_STAT];
// Seconds of the last change of each counter; 0: never changed.
constinit unsigned int tomoyo_stat_modified[TOMOYO_MAX_POLICY_STAT];

constinit bool tomoyo_manage_by_non_root;

} // extern "C"

namespace {

// Guards the swap of a profile's comment pointer.
constinit DEFINE_SPINLOCK(tomoyo_profile_comment_lock);

// A fresh profile: mode disabled with grant and reject logs wanted, every
// operation and category taking the default.
constexpr u8 new_profile_default_config =
	TOMOYO_CONFIG_DISABLED | TOMOYO_CONFIG_WANT_GRANT_LOG | TOMOYO_CONFIG_WANT_REJECT_LOG;
constexpr unsigned int new_profile_max_audit_log = 1024;
constexpr unsigned int new_profile_max_learning_entry = 2048;
static_assert(new_profile_default_config == 192);

// The profile numbered `profile` of the namespace, created when missing.
// Profiles are never replaced once published, so the pointer stays valid.
struct tomoyo_profile *assign_profile(struct tomoyo_policy_namespace *ns, unsigned long profile)
{
	if (profile >= TOMOYO_MAX_PROFILES)
		return nullptr;
	struct tomoyo_profile *ptr = ns->profile_ptr[profile];
	if (ptr)
		return ptr;
	auto *entry = static_cast<struct tomoyo_profile *>(kzalloc(sizeof(struct tomoyo_profile), GFP_KERNEL));
	{
		InterruptibleMutexGuard guard(tomoyo_policy_lock);
		if (guard.error()) {
			kfree(entry);
			return nullptr;
		}
		ptr = ns->profile_ptr[profile];
		if (!ptr && tomoyo_memory_ok(entry)) {
			ptr = entry;
			ptr->default_config = new_profile_default_config;
			memset(ptr->config, TOMOYO_CONFIG_USE_DEFAULT, sizeof(ptr->config));
			ptr->pref[TOMOYO_PREF_MAX_AUDIT_LOG] = new_profile_max_audit_log;
			ptr->pref[TOMOYO_PREF_MAX_LEARNING_ENTRY] = new_profile_max_learning_entry;
			// Readers take the pointer without the lock: the record is
			// complete before it is published.
			smp_mb();
			ns->profile_ptr[profile] = ptr;
			entry = nullptr;
		}
	}
	kfree(entry);
	return ptr;
}

// Stores the decimal number after "find=" in the value, when find occurs.
void set_uint(unsigned int *result, const char *value, const char *find)
{
	const char *cp = strstr(value, find);
	if (cp)
		sscanf(cp + strlen(find), "=%u", result);
}

// The config entry a key names: default_config for "CONFIG", a category or
// an operation for "CONFIG::...". TOMOYO_CONFIG_ENTRIES stands for
// default_config; -1 for a key that names nothing.
int config_index(char *key)
{
	if (!strcmp(key, "CONFIG"))
		return TOMOYO_CONFIG_ENTRIES;
	if (!tomoyo_str_starts(&key, "CONFIG::"))
		return -1;
	for (unsigned int i = 0; i < TOMOYO_CONFIG_ENTRIES; i++) {
		size_t len = 0;
		if (i < TOMOYO_MAX_MAC_INDEX) {
			const char *category = tomoyo_category_keywords[tomoyo_index2category[i]];
			len = strlen(category);
			if (strncmp(key, category, len) || key[len] != ':' || key[len + 1] != ':')
				continue;
			len += 2;
		}
		if (!strcmp(key + len, tomoyo_mac_keywords[i]))
			return static_cast<int>(i);
	}
	return -1;
}

// Sets or clears bit for "key=yes" or "key=no" in the value; any other
// text leaves it.
u8 apply_yesno(u8 config, const char *value, const char *key, u8 bit)
{
	switch (tomoyo_find_yesno(value, key)) {
	case 1:
		return static_cast<u8>(config | bit);
	case 0:
		return static_cast<u8>(config & ~bit);
	default:
		return config;
	}
}

int set_mode(char *key, const char *value, struct tomoyo_profile *profile)
{
	const int index = config_index(key);
	if (index < 0)
		return -EINVAL;
	const bool is_default = index == static_cast<int>(TOMOYO_CONFIG_ENTRIES);
	u8 config = is_default ? profile->default_config : profile->config[index];
	if (strstr(value, "use_default")) {
		config = TOMOYO_CONFIG_USE_DEFAULT;
	} else {
		// The last mode word present wins, in this order.
		for (u8 mode = 0; mode < TOMOYO_CONFIG_MAX_MODE; mode++)
			if (strstr(value, tomoyo_mode[mode]))
				config = static_cast<u8>((config & ~7) | mode);
		if (config != TOMOYO_CONFIG_USE_DEFAULT) {
			config = apply_yesno(config, value, "grant_log", TOMOYO_CONFIG_WANT_GRANT_LOG);
			config = apply_yesno(config, value, "reject_log", TOMOYO_CONFIG_WANT_REJECT_LOG);
		}
	}
	if (!is_default)
		profile->config[index] = config;
	else if (config != TOMOYO_CONFIG_USE_DEFAULT)
		profile->default_config = config;
	return 0;
}

} // namespace

extern "C" {

s8 tomoyo_find_yesno(const char *string, const char *find)
{
	const char *cp = strstr(string, find);
	if (cp) {
		cp += strlen(find);
		if (!strncmp(cp, "=yes", 4))
			return 1;
		if (!strncmp(cp, "=no", 3))
			return 0;
	}
	return -1;
}

const char *tomoyo_yesno(unsigned int value)
{
	return value ? "yes" : "no";
}

int tomoyo_write_profile(struct tomoyo_io_buffer *head)
{
	char *data = head->write_buf;
	struct tomoyo_policy_namespace *ns = head->w.ns;
	unsigned int version;
	if (sscanf(data, "PROFILE_VERSION=%u", &version) == 1) {
		ns->profile_version = version;
		return 0;
	}
	if (*data < '0' || *data > '9')
		return -EINVAL;
	char *cp;
	const unsigned long number = simple_strtoul(data, &cp, 10);
	if (*cp != '-')
		return -EINVAL;
	data = cp + 1;
	struct tomoyo_profile *profile = assign_profile(ns, number);
	if (!profile)
		return -EINVAL;
	cp = strchr(data, '=');
	if (!cp)
		return -EINVAL;
	*cp++ = '\0';
	if (!strcmp(data, "COMMENT")) {
		const struct tomoyo_path_info *comment = tomoyo_get_name(cp);
		if (!comment)
			return -ENOMEM;
		{
			SpinLockGuard guard(tomoyo_profile_comment_lock);
			const struct tomoyo_path_info *old = profile->comment;
			profile->comment = comment;
			comment = old;
		}
		tomoyo_put_name(comment);
		return 0;
	}
	if (!strcmp(data, "PREFERENCE")) {
		for (int i = 0; i < TOMOYO_MAX_PREF; i++)
			set_uint(&profile->pref[i], cp, tomoyo_pref_keywords[i]);
		return 0;
	}
	return set_mode(data, cp, profile);
}

void tomoyo_print_config(struct tomoyo_io_buffer *head, u8 config)
{
	tomoyo_io_printf(head, "={ mode=%s grant_log=%s reject_log=%s }\n", tomoyo_mode[config & 3],
			 tomoyo_yesno(config & TOMOYO_CONFIG_WANT_GRANT_LOG),
			 tomoyo_yesno(config & TOMOYO_CONFIG_WANT_REJECT_LOG));
}

// Steps of the profile reader: the version line, then per existing profile
// its comment and preferences, its default and its set entries.
enum ProfileStep : unsigned int {
	profile_step_version = 0,
	profile_step_find_next = 1,
	profile_step_comment = 2,
	profile_step_default = 3,
	profile_step_entries = 4,
};

void tomoyo_read_profile(struct tomoyo_io_buffer *head)
{
	if (head->r.eof)
		return;
	auto *ns = container_of(head->r.ns, struct tomoyo_policy_namespace, namespace_list);
	do {
		const unsigned int index = head->r.index;
		const struct tomoyo_profile *profile =
			index < TOMOYO_MAX_PROFILES ? ns->profile_ptr[index] : nullptr;
		switch (head->r.step) {
		case profile_step_version:
			tomoyo_print_namespace(head);
			tomoyo_io_printf(head, "PROFILE_VERSION=%u\n", ns->profile_version);
			head->r.step = profile_step_find_next;
			break;
		case profile_step_find_next:
			while (head->r.index < TOMOYO_MAX_PROFILES && !ns->profile_ptr[head->r.index])
				head->r.index++;
			if (head->r.index == TOMOYO_MAX_PROFILES) {
				head->r.eof = true;
				return;
			}
			head->r.step = profile_step_comment;
			break;
		case profile_step_comment: {
			const struct tomoyo_path_info *comment = profile->comment;
			tomoyo_print_namespace(head);
			tomoyo_io_printf(head, "%u-COMMENT=", index);
			tomoyo_set_string(head, comment ? comment->name : "");
			tomoyo_set_lf(head);
			tomoyo_print_namespace(head);
			tomoyo_io_printf(head, "%u-PREFERENCE={ ", index);
			for (int i = 0; i < TOMOYO_MAX_PREF; i++)
				tomoyo_io_printf(head, "%s=%u ", tomoyo_pref_keywords[i], profile->pref[i]);
			tomoyo_set_string(head, "}\n");
			head->r.step = profile_step_default;
			break;
		}
		case profile_step_default:
			tomoyo_print_namespace(head);
			tomoyo_io_printf(head, "%u-CONFIG", index);
			tomoyo_print_config(head, profile->default_config);
			head->r.bit = 0;
			head->r.step = profile_step_entries;
			break;
		case profile_step_entries:
			// One set entry per pass, so that each fits the queue.
			while (head->r.bit < TOMOYO_CONFIG_ENTRIES &&
			       profile->config[head->r.bit] == TOMOYO_CONFIG_USE_DEFAULT)
				head->r.bit++;
			if (head->r.bit == TOMOYO_CONFIG_ENTRIES) {
				head->r.index++;
				head->r.step = profile_step_find_next;
				break;
			}
			{
				const unsigned int i = head->r.bit++;
				tomoyo_print_namespace(head);
				if (i < TOMOYO_MAX_MAC_INDEX)
					tomoyo_io_printf(head, "%u-CONFIG::%s::%s", index,
							 tomoyo_category_keywords[tomoyo_index2category[i]],
							 tomoyo_mac_keywords[i]);
				else
					tomoyo_io_printf(head, "%u-CONFIG::%s", index, tomoyo_mac_keywords[i]);
				tomoyo_print_config(head, profile->config[i]);
			}
			break;
		}
	} while (tomoyo_flush(head));
}

void tomoyo_update_stat(u8 index)
{
	if (index >= TOMOYO_MAX_POLICY_STAT)
		return;
	tomoyo_stat_updated[index]++;
	tomoyo_stat_modified[index] = static_cast<unsigned int>(get_seconds());
}

void tomoyo_read_stat(struct tomoyo_io_buffer *head)
{
	if (head->r.eof)
		return;
	for (int i = 0; i < TOMOYO_MAX_POLICY_STAT; i++) {
		tomoyo_io_printf(head, "Policy %-30s %10u", tomoyo_policy_headers[i],
				 tomoyo_stat_updated[i]);
		if (tomoyo_stat_modified[i]) {
			struct tomoyo_time stamp;
			tomoyo_convert_time(tomoyo_stat_modified[i], &stamp);
			tomoyo_io_printf(head, " (Last: %04u/%02u/%02u %02u:%02u:%02u)", stamp.year,
					 stamp.month, stamp.day, stamp.hour, stamp.min, stamp.sec);
		}
		tomoyo_set_lf(head);
	}
	unsigned int total = 0;
	for (int i = 0; i < TOMOYO_MAX_MEMORY_STAT; i++) {
		const unsigned int used = tomoyo_memory_used[i];
		total += used;
		tomoyo_io_printf(head, "Memory used by %-22s %10u", tomoyo_memory_headers[i], used);
		if (tomoyo_memory_quota[i])
			tomoyo_io_printf(head, " (Quota: %10u)", tomoyo_memory_quota[i]);
		tomoyo_set_lf(head);
	}
	tomoyo_io_printf(head, "Total memory used:                    %10u\n", total);
	head->r.eof = true;
}

int tomoyo_write_stat(struct tomoyo_io_buffer *head)
{
	char *data = head->write_buf;
	if (!tomoyo_str_starts(&data, "Memory used by "))
		return 0;
	for (int i = 0; i < TOMOYO_MAX_MEMORY_STAT; i++)
		if (tomoyo_str_starts(&data, tomoyo_memory_headers[i])) {
			unsigned int quota;
			if (sscanf(data, "%u", &quota) == 1)
				tomoyo_memory_quota[i] = quota;
			break;
		}
	return 0;
}

int tomoyo_write_manager(struct tomoyo_io_buffer *head)
{
	char *data = head->write_buf;
	const bool is_delete = head->w.is_delete;
	if (!strcmp(data, "manage_by_non_root")) {
		tomoyo_manage_by_non_root = !is_delete;
		return 0;
	}
	if (!tomoyo_correct_domain(reinterpret_cast<const unsigned char *>(data)) &&
	    !tomoyo_correct_word(data))
		return -EINVAL;
	struct tomoyo_manager e = {};
	e.manager = tomoyo_get_name(data);
	if (!e.manager)
		return is_delete ? -ENOENT : -ENOMEM;
	struct tomoyo_acl_param param = {};
	param.list = &tomoyo_kernel_namespace.policy_list[TOMOYO_ID_MANAGER];
	param.is_delete = is_delete;
	param.data = data;
	param.ns = &tomoyo_kernel_namespace;
	const int error = tomoyo_update_policy(&e.head, sizeof(e), &param, tomoyo_same_manager);
	tomoyo_put_name(e.manager);
	return error;
}

void tomoyo_read_manager(struct tomoyo_io_buffer *head)
{
	if (head->r.eof)
		return;
	tomoyo_list_for_each_cursor(head->r.acl,
				    &tomoyo_kernel_namespace.policy_list[TOMOYO_ID_MANAGER]) {
		auto *ptr = container_of(head->r.acl, struct tomoyo_manager, head.list);
		if (ptr->head.is_deleted)
			continue;
		if (!tomoyo_flush(head))
			return;
		tomoyo_set_string(head, ptr->manager->name);
		tomoyo_set_lf(head);
	}
	head->r.eof = true;
}

// The line written stays in the write buffer; the next read answers it.
int tomoyo_write_pid(struct tomoyo_io_buffer *head)
{
	head->r.eof = false;
	return 0;
}

void tomoyo_read_pid(struct tomoyo_io_buffer *head)
{
	// A handle opened without write access has no buffer and no question.
	// The buffer is read under io_sem, which the reader holds.
	char *buf = head->write_buf;
	if (!buf) {
		head->r.eof = true;
		return;
	}
	if (head->r.w_pos || head->r.eof)
		return;
	head->r.eof = true;
	const bool global_pid = tomoyo_str_starts(&buf, "global-pid ");
	unsigned int pid;
	if (kstrtouint(buf, 10, &pid))
		return;
	struct tomoyo_domain_info *domain = nullptr;
	{
		RcuReadGuard rcu;
		struct task_struct *p = global_pid
			? find_task_by_pid_ns(static_cast<int>(pid), &init_pid_ns)
			: find_task_by_vpid(static_cast<int>(pid));
		// The domain outlives the lookup: the caller is in a read section
		// of tomoyo_ss, and domains are freed only after those end.
		if (p)
			domain = static_cast<struct tomoyo_domain_info *>(__task_cred(p)->security);
	}
	if (!domain)
		return;
	tomoyo_io_printf(head, "%u %u ", pid, domain->profile);
	tomoyo_set_string(head, domain->domainname->name);
}

void tomoyo_read_version(struct tomoyo_io_buffer *head)
{
	if (head->r.eof)
		return;
	tomoyo_io_printf(head, "2.5.0");
	head->r.eof = true;
}

void tomoyo_check_profile(void)
{
	TomoyoReadSection section;
	tomoyo_policy_loaded = true;
	printk(KERN_INFO "TOMOYO: 2.5.0\n");
	struct tomoyo_domain_info *domain;
	list_for_each_entry_rcu(domain, &tomoyo_domain_list, list) {
		const u8 profile = domain->profile;
		const struct tomoyo_policy_namespace *ns = domain->ns;
		if (ns->profile_version != TOMOYO_PROFILE_VERSION)
			printk(KERN_ERR "Profile version %u is not supported.\n", ns->profile_version);
		else if (!ns->profile_ptr[profile])
			printk(KERN_ERR "Profile %u (used by '%s') is not defined.\n", profile,
			       domain->domainname->name);
		else
			continue;
		printk(KERN_ERR "Userland tools for TOMOYO 2.5 must be installed and policy must be initialized.\n");
		printk(KERN_ERR "Please see the TOMOYO pages of the varno documentation for more information.\n");
		panic("STOP!");
	}
	printk(KERN_INFO "Mandatory Access Control activated.\n");
}

} // extern "C"
