// TOMOYO's policy updates and the ACL scan: adding, merging and flagging
// exception-policy records and ACL entries, the duplicate tests of every
// kind, operand matching, and the operation tables.
//
// Updates never unlink: a deletion sets the record's deleted flag (an ACL
// entry whose permission bits all go is flagged the same way), and adding
// the same line again revives the record. Flags and permission bits are
// written under tomoyo_policy_lock; scans read them without it.
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/rculist.h>
#include <varno/string.h>

#include "common.h"

// Operation keywords by operation index, then the category keywords so
// that config entry 39 + category prints by the same table.
constinit const char *const tomoyo_mac_keywords[TOMOYO_CONFIG_ENTRIES] = {
	"execute", "open", "create", "unlink", "getattr", "mkdir", "rmdir", "mkfifo", "mksock",
	"truncate", "symlink", "mkblock", "mkchar", "link", "rename", "chmod", "chown", "chgrp",
	"ioctl", "chroot", "mount", "unmount", "pivot_root",
	"inet_stream_bind", "inet_stream_listen", "inet_stream_connect", "inet_dgram_bind",
	"inet_dgram_send", "inet_raw_bind", "inet_raw_send",
	"unix_stream_bind", "unix_stream_listen", "unix_stream_connect", "unix_dgram_bind",
	"unix_dgram_send", "unix_seqpacket_bind", "unix_seqpacket_listen", "unix_seqpacket_connect",
	"env",
	"file", "network", "misc",
};

constinit const char *const tomoyo_category_keywords[TOMOYO_MAX_MAC_CATEGORY_INDEX] = {
	"file",
	"network",
	"misc",
};

// Categories of the operation indexes: file 0-22, network 23-37, misc 38.
constinit const u8 tomoyo_index2category[TOMOYO_MAX_MAC_INDEX] = {
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
	2,
};

// Path operations to operation indexes: read, write and append all map to
// "open".
constinit const u8 tomoyo_p2mac[TOMOYO_MAX_PATH_OPERATION] = {
	TOMOYO_MAC_FILE_EXECUTE, TOMOYO_MAC_FILE_OPEN,     TOMOYO_MAC_FILE_OPEN,  TOMOYO_MAC_FILE_OPEN,
	TOMOYO_MAC_FILE_UNLINK,  TOMOYO_MAC_FILE_GETATTR,  TOMOYO_MAC_FILE_RMDIR, TOMOYO_MAC_FILE_TRUNCATE,
	TOMOYO_MAC_FILE_SYMLINK, TOMOYO_MAC_FILE_CHROOT,   TOMOYO_MAC_FILE_UNMOUNT,
};

constinit const u8 tomoyo_pp2mac[TOMOYO_MAX_PATH2_OPERATION] = {
	TOMOYO_MAC_FILE_LINK,
	TOMOYO_MAC_FILE_RENAME,
	TOMOYO_MAC_FILE_PIVOT_ROOT,
};

constinit const u8 tomoyo_pn2mac[TOMOYO_MAX_PATH_NUMBER_OPERATION] = {
	TOMOYO_MAC_FILE_CREATE, TOMOYO_MAC_FILE_MKDIR, TOMOYO_MAC_FILE_MKFIFO, TOMOYO_MAC_FILE_MKSOCK,
	TOMOYO_MAC_FILE_IOCTL,  TOMOYO_MAC_FILE_CHMOD, TOMOYO_MAC_FILE_CHOWN,  TOMOYO_MAC_FILE_CHGRP,
};

constinit const u8 tomoyo_pnnn2mac[TOMOYO_MAX_MKDEV_OPERATION] = {
	TOMOYO_MAC_FILE_MKBLOCK,
	TOMOYO_MAC_FILE_MKCHAR,
};

namespace {

// Two ACL entries can be the same only with the same kind and the same
// interned condition.
bool same_acl_head(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b)
{
	return a->type == b->type && a->cond == b->cond;
}

// The policy record or group member that begins with the given head.
template <typename Record>
const Record *record_of(const struct tomoyo_acl_head *head)
{
	static_assert(__builtin_offsetof(Record, head) == 0);
	return reinterpret_cast<const Record *>(head);
}

// Adds (or, deleting, removes) b's permission bits to a's; true when a has
// none left. Readers may see the old or the new bits.
template <typename Acl>
bool merge_perm(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete)
{
	auto &a_perm = tomoyo_entry_of<Acl>(a)->perm;
	const auto b_perm = tomoyo_entry_of<Acl>(b)->perm;
	auto perm = READ_ONCE(a_perm);
	if (is_delete)
		perm &= ~b_perm;
	else
		perm |= b_perm;
	WRITE_ONCE(a_perm, perm);
	return !perm;
}

} // namespace

extern "C" int tomoyo_update_policy(struct tomoyo_acl_head *new_entry, int size, struct tomoyo_acl_param *param,
				    tomoyo_same_policy_fn check_duplicate)
{
	int error = param->is_delete ? -ENOENT : -ENOMEM;
	struct list_head *list = param->list;
	InterruptibleMutexGuard guard(tomoyo_policy_lock);
	if (guard.error())
		return -ENOMEM;
	struct tomoyo_acl_head *entry;
	list_for_each_entry(entry, list, list) {
		if (entry->is_deleted == TOMOYO_ENTRY_COLLECTING)
			continue;
		if (!check_duplicate(entry, new_entry))
			continue;
		entry->is_deleted = param->is_delete;
		return 0;
	}
	if (!param->is_delete) {
		entry = static_cast<struct tomoyo_acl_head *>(tomoyo_commit_ok(new_entry, size));
		if (entry) {
			list_add_tail_rcu(&entry->list, list);
			error = 0;
		}
	}
	return error;
}

extern "C" int tomoyo_update_domain(struct tomoyo_acl_info *new_entry, int size, struct tomoyo_acl_param *param,
				    tomoyo_same_acl_fn check_duplicate, tomoyo_merge_acl_fn merge_duplicate)
{
	const bool is_delete = param->is_delete;
	int error = is_delete ? -ENOENT : -ENOMEM;
	if (param->data[0]) {
		new_entry->cond = tomoyo_get_condition(param);
		if (!new_entry->cond)
			return -EINVAL;
		// A domain to transit to makes sense only where a program runs.
		if (new_entry->cond->transit &&
		    !(new_entry->type == TOMOYO_TYPE_PATH_ACL &&
		      tomoyo_entry_of<tomoyo_path_acl>(new_entry)->perm == 1 << TOMOYO_TYPE_EXECUTE)) {
			tomoyo_put_condition(new_entry->cond);
			return error;
		}
	}
	{
		InterruptibleMutexGuard guard(tomoyo_policy_lock);
		if (!guard.error()) {
			struct list_head *list = param->list;
			struct tomoyo_acl_info *entry;
			list_for_each_entry(entry, list, list) {
				if (entry->is_deleted == TOMOYO_ENTRY_COLLECTING)
					continue;
				if (!same_acl_head(entry, new_entry) || !check_duplicate(entry, new_entry))
					continue;
				if (merge_duplicate)
					entry->is_deleted = merge_duplicate(entry, new_entry, is_delete);
				else
					entry->is_deleted = is_delete;
				error = 0;
				break;
			}
			if (error && !is_delete) {
				entry = static_cast<struct tomoyo_acl_info *>(tomoyo_commit_ok(new_entry, size));
				if (entry) {
					list_add_tail_rcu(&entry->list, list);
					error = 0;
				}
			}
		}
	}
	// Null when the committed entry took the reference over.
	tomoyo_put_condition(new_entry->cond);
	return error;
}

extern "C" void tomoyo_check_acl(struct tomoyo_request_info *r, tomoyo_check_entry_fn check_entry)
{
	const struct tomoyo_domain_info *domain = r->domain;
	const struct list_head *lists[2] = {&domain->acl_info_list, &domain->ns->acl_group[domain->group]};
	for (const struct list_head *list : lists) {
		struct tomoyo_acl_info *ptr;
		list_for_each_entry_rcu(ptr, list, list) {
			if (READ_ONCE(ptr->is_deleted) || ptr->type != r->param_type)
				continue;
			if (!check_entry(r, ptr))
				continue;
			if (!tomoyo_condition(r, ptr->cond))
				continue;
			r->matched_acl = ptr;
			r->granted = true;
			return;
		}
	}
	r->granted = false;
}

// ---------------------------------------------------------------------------
// Operand matching.

extern "C" const struct tomoyo_path_info *tomoyo_path_matches_group(const struct tomoyo_path_info *pathname,
								    const struct tomoyo_group *group)
{
	struct tomoyo_path_group *member;
	list_for_each_entry_rcu(member, &group->member_list, head.list) {
		if (READ_ONCE(member->head.is_deleted))
			continue;
		if (!tomoyo_path_matches_pattern(pathname, member->member_name))
			continue;
		return member->member_name;
	}
	return nullptr;
}

extern "C" bool tomoyo_number_matches_group(unsigned long min, unsigned long max, const struct tomoyo_group *group)
{
	struct tomoyo_number_group *member;
	list_for_each_entry_rcu(member, &group->member_list, head.list) {
		if (READ_ONCE(member->head.is_deleted))
			continue;
		if (min > member->number.values[1] || max < member->number.values[0])
			continue;
		return true;
	}
	return false;
}

extern "C" bool tomoyo_address_matches_group(bool is_ipv6, const u32 *address, const struct tomoyo_group *group)
{
	const size_t size = is_ipv6 ? 16 : 4;
	struct tomoyo_address_group *member;
	list_for_each_entry_rcu(member, &group->member_list, head.list) {
		if (READ_ONCE(member->head.is_deleted))
			continue;
		if (member->address.is_ipv6 != is_ipv6)
			continue;
		if (memcmp(member->address.ip[0], address, size) > 0 || memcmp(address, member->address.ip[1], size) > 0)
			continue;
		return true;
	}
	return false;
}

extern "C" const struct tomoyo_path_info *tomoyo_compare_name_union(const struct tomoyo_path_info *name,
								    const struct tomoyo_name_union *ptr)
{
	if (ptr->group)
		return tomoyo_path_matches_group(name, ptr->group);
	if (tomoyo_path_matches_pattern(name, ptr->filename))
		return ptr->filename;
	return nullptr;
}

extern "C" bool tomoyo_compare_number_union(unsigned long value, const struct tomoyo_number_union *ptr)
{
	if (ptr->group)
		return tomoyo_number_matches_group(value, value, ptr->group);
	return value >= ptr->values[0] && value <= ptr->values[1];
}

extern "C" void tomoyo_put_name_union(struct tomoyo_name_union *ptr)
{
	tomoyo_put_group(ptr->group);
	tomoyo_put_name(ptr->filename);
}

extern "C" void tomoyo_put_number_union(struct tomoyo_number_union *ptr)
{
	tomoyo_put_group(ptr->group);
}

// ---------------------------------------------------------------------------
// Duplicate tests and merges.

extern "C" bool tomoyo_same_path_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b)
{
	return tomoyo_same_name_union(&tomoyo_entry_of<tomoyo_path_acl>(a)->name, &tomoyo_entry_of<tomoyo_path_acl>(b)->name);
}

extern "C" bool tomoyo_merge_path_acl(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete)
{
	return merge_perm<tomoyo_path_acl>(a, b, is_delete);
}

extern "C" bool tomoyo_same_path2_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b)
{
	const auto *p1 = tomoyo_entry_of<tomoyo_path2_acl>(a);
	const auto *p2 = tomoyo_entry_of<tomoyo_path2_acl>(b);
	return tomoyo_same_name_union(&p1->name1, &p2->name1) && tomoyo_same_name_union(&p1->name2, &p2->name2);
}

extern "C" bool tomoyo_merge_path2_acl(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete)
{
	return merge_perm<tomoyo_path2_acl>(a, b, is_delete);
}

extern "C" bool tomoyo_same_path_number_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b)
{
	const auto *p1 = tomoyo_entry_of<tomoyo_path_number_acl>(a);
	const auto *p2 = tomoyo_entry_of<tomoyo_path_number_acl>(b);
	return tomoyo_same_name_union(&p1->name, &p2->name) && tomoyo_same_number_union(&p1->number, &p2->number);
}

extern "C" bool tomoyo_merge_path_number_acl(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete)
{
	return merge_perm<tomoyo_path_number_acl>(a, b, is_delete);
}

extern "C" bool tomoyo_same_mkdev_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b)
{
	const auto *p1 = tomoyo_entry_of<tomoyo_mkdev_acl>(a);
	const auto *p2 = tomoyo_entry_of<tomoyo_mkdev_acl>(b);
	return tomoyo_same_name_union(&p1->name, &p2->name) && tomoyo_same_number_union(&p1->mode, &p2->mode) &&
	       tomoyo_same_number_union(&p1->major, &p2->major) && tomoyo_same_number_union(&p1->minor, &p2->minor);
}

extern "C" bool tomoyo_merge_mkdev_acl(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete)
{
	return merge_perm<tomoyo_mkdev_acl>(a, b, is_delete);
}

extern "C" bool tomoyo_same_mount_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b)
{
	const auto *p1 = tomoyo_entry_of<tomoyo_mount_acl>(a);
	const auto *p2 = tomoyo_entry_of<tomoyo_mount_acl>(b);
	return tomoyo_same_name_union(&p1->dev_name, &p2->dev_name) &&
	       tomoyo_same_name_union(&p1->dir_name, &p2->dir_name) &&
	       tomoyo_same_name_union(&p1->fs_type, &p2->fs_type) && tomoyo_same_number_union(&p1->flags, &p2->flags);
}

extern "C" bool tomoyo_same_inet_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b)
{
	const auto *p1 = tomoyo_entry_of<tomoyo_inet_acl>(a);
	const auto *p2 = tomoyo_entry_of<tomoyo_inet_acl>(b);
	return p1->protocol == p2->protocol && tomoyo_same_ipaddr_union(&p1->address, &p2->address) &&
	       tomoyo_same_number_union(&p1->port, &p2->port);
}

extern "C" bool tomoyo_merge_inet_acl(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete)
{
	return merge_perm<tomoyo_inet_acl>(a, b, is_delete);
}

extern "C" bool tomoyo_same_unix_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b)
{
	const auto *p1 = tomoyo_entry_of<tomoyo_unix_acl>(a);
	const auto *p2 = tomoyo_entry_of<tomoyo_unix_acl>(b);
	return p1->protocol == p2->protocol && tomoyo_same_name_union(&p1->name, &p2->name);
}

extern "C" bool tomoyo_merge_unix_acl(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete)
{
	return merge_perm<tomoyo_unix_acl>(a, b, is_delete);
}

extern "C" bool tomoyo_same_env_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b)
{
	return tomoyo_entry_of<tomoyo_env_acl>(a)->env == tomoyo_entry_of<tomoyo_env_acl>(b)->env;
}

extern "C" bool tomoyo_same_task_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b)
{
	return tomoyo_entry_of<tomoyo_task_acl>(a)->domainname == tomoyo_entry_of<tomoyo_task_acl>(b)->domainname;
}

extern "C" bool tomoyo_same_transition_control(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b)
{
	const auto *p1 = record_of<tomoyo_transition_control>(a);
	const auto *p2 = record_of<tomoyo_transition_control>(b);
	return p1->type == p2->type && p1->is_last_name == p2->is_last_name && p1->domainname == p2->domainname &&
	       p1->program == p2->program;
}

extern "C" bool tomoyo_same_aggregator(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b)
{
	const auto *p1 = record_of<tomoyo_aggregator>(a);
	const auto *p2 = record_of<tomoyo_aggregator>(b);
	return p1->original_name == p2->original_name && p1->aggregated_name == p2->aggregated_name;
}

extern "C" bool tomoyo_same_manager(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b)
{
	return record_of<tomoyo_manager>(a)->manager == record_of<tomoyo_manager>(b)->manager;
}

extern "C" bool tomoyo_same_path_group(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b)
{
	return record_of<tomoyo_path_group>(a)->member_name == record_of<tomoyo_path_group>(b)->member_name;
}

extern "C" bool tomoyo_same_number_group(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b)
{
	return tomoyo_same_number_union(&record_of<tomoyo_number_group>(a)->number,
					&record_of<tomoyo_number_group>(b)->number);
}

extern "C" bool tomoyo_same_address_group(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b)
{
	return tomoyo_same_ipaddr_union(&record_of<tomoyo_address_group>(a)->address,
					&record_of<tomoyo_address_group>(b)->address);
}
