// TOMOYO's domain and exception policy language: every directive a policy
// file accepts, what it does to the policy model, and the text printed back.
//
// Writers receive a line that the policy-file machinery already normalised,
// stripped of "delete " and of its namespace prefix. Readers are called
// again and again until end of file; each resumes from the open file's
// reading cursor, so a reader with a tiny buffer sees every byte once.
#include "common.h"

#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {

// ACL categories, tried in this order on a domain-policy line.
constinit const struct tomoyo_category_writer tomoyo_callback[5] = {
	{"file ", tomoyo_write_file},
	{"network inet ", tomoyo_write_inet_network},
	{"network unix ", tomoyo_write_unix_network},
	{"misc ", tomoyo_write_misc},
	{"task ", tomoyo_write_task},
};

constinit const char *const tomoyo_path_keyword[TOMOYO_MAX_PATH_OPERATION] = {
	"execute", "read", "write", "append", "unlink", "getattr",
	"rmdir", "truncate", "symlink", "chroot", "unmount",
};

constinit const char *const tomoyo_socket_keyword[TOMOYO_MAX_NETWORK_OPERATION] = {
	"bind", "listen", "connect", "send",
};

// Indexed by socket type; the blank entries never equal a word.
constinit const char *const tomoyo_proto_keyword[TOMOYO_SOCK_MAX] = {
	" ", "stream", "dgram", "raw", " ", "seqpacket",
};

constinit const char *const tomoyo_transition_type[TOMOYO_MAX_TRANSITION_TYPE] = {
	"no_reset_domain ", "reset_domain ", "no_initialize_domain ",
	"initialize_domain ", "no_keep_domain ", "keep_domain ",
};

constinit const char *const tomoyo_group_name[TOMOYO_MAX_GROUP] = {
	"path_group ", "number_group ", "address_group ",
};

constinit const char *const tomoyo_dif[TOMOYO_MAX_DOMAIN_INFO_FLAGS] = {
	"quota_exceeded\n", "transition_failed\n",
};

} // extern "C"

namespace {

constexpr unsigned int max_profile_or_group = 255;

// ---------------------------------------------------------------- writing

int update_path_acl(u16 perm, struct tomoyo_acl_param *param)
{
	struct tomoyo_path_acl e = {};
	e.head.type = TOMOYO_TYPE_PATH_ACL;
	e.perm = perm;
	if (!tomoyo_parse_name_union(param, &e.name))
		return -EINVAL;
	int error = tomoyo_update_domain(&e.head, sizeof(e), param, tomoyo_same_path_acl,
					 tomoyo_merge_path_acl);
	tomoyo_put_name_union(&e.name);
	return error;
}

int update_path2_acl(u8 perm, struct tomoyo_acl_param *param)
{
	struct tomoyo_path2_acl e = {};
	e.head.type = TOMOYO_TYPE_PATH2_ACL;
	e.perm = perm;
	int error = -EINVAL;
	if (tomoyo_parse_name_union(param, &e.name1) && tomoyo_parse_name_union(param, &e.name2))
		error = tomoyo_update_domain(&e.head, sizeof(e), param, tomoyo_same_path2_acl,
					     tomoyo_merge_path2_acl);
	tomoyo_put_name_union(&e.name1);
	tomoyo_put_name_union(&e.name2);
	return error;
}

int update_path_number_acl(u8 perm, struct tomoyo_acl_param *param)
{
	struct tomoyo_path_number_acl e = {};
	e.head.type = TOMOYO_TYPE_PATH_NUMBER_ACL;
	e.perm = perm;
	int error = -EINVAL;
	if (tomoyo_parse_name_union(param, &e.name) && tomoyo_parse_number_union(param, &e.number))
		error = tomoyo_update_domain(&e.head, sizeof(e), param, tomoyo_same_path_number_acl,
					     tomoyo_merge_path_number_acl);
	tomoyo_put_name_union(&e.name);
	tomoyo_put_number_union(&e.number);
	return error;
}

int update_mkdev_acl(u8 perm, struct tomoyo_acl_param *param)
{
	struct tomoyo_mkdev_acl e = {};
	e.head.type = TOMOYO_TYPE_MKDEV_ACL;
	e.perm = perm;
	int error = -EINVAL;
	if (tomoyo_parse_name_union(param, &e.name) && tomoyo_parse_number_union(param, &e.mode) &&
	    tomoyo_parse_number_union(param, &e.major) && tomoyo_parse_number_union(param, &e.minor))
		error = tomoyo_update_domain(&e.head, sizeof(e), param, tomoyo_same_mkdev_acl,
					     tomoyo_merge_mkdev_acl);
	tomoyo_put_name_union(&e.name);
	tomoyo_put_number_union(&e.mode);
	tomoyo_put_number_union(&e.major);
	tomoyo_put_number_union(&e.minor);
	return error;
}

int update_mount_acl(struct tomoyo_acl_param *param)
{
	struct tomoyo_mount_acl e = {};
	e.head.type = TOMOYO_TYPE_MOUNT_ACL;
	int error = -EINVAL;
	if (tomoyo_parse_name_union(param, &e.dev_name) &&
	    tomoyo_parse_name_union(param, &e.dir_name) &&
	    tomoyo_parse_name_union(param, &e.fs_type) &&
	    tomoyo_parse_number_union(param, &e.flags))
		error = tomoyo_update_domain(&e.head, sizeof(e), param, tomoyo_same_mount_acl, nullptr);
	tomoyo_put_name_union(&e.dev_name);
	tomoyo_put_name_union(&e.dir_name);
	tomoyo_put_name_union(&e.fs_type);
	tomoyo_put_number_union(&e.flags);
	return error;
}

// The protocol word's socket type, or TOMOYO_SOCK_MAX when it is none.
u8 parse_protocol(const char *word)
{
	u8 type;
	for (type = 0; type < TOMOYO_SOCK_MAX; type++)
		if (!strcmp(word, tomoyo_proto_keyword[type]))
			break;
	return type;
}

u8 parse_socket_operations(const char *word)
{
	u8 perm = 0;
	for (u8 type = 0; type < TOMOYO_MAX_NETWORK_OPERATION; type++)
		if (tomoyo_permstr(word, tomoyo_socket_keyword[type]))
			perm |= 1 << type;
	return perm;
}

} // namespace

extern "C" {

int tomoyo_write_file(struct tomoyo_acl_param *param)
{
	const char *operation = tomoyo_read_token(param);
	u16 perm = 0;
	for (u8 type = 0; type < TOMOYO_MAX_PATH_OPERATION; type++)
		if (tomoyo_permstr(operation, tomoyo_path_keyword[type]))
			perm |= 1 << type;
	if (perm)
		return update_path_acl(perm, param);
	for (u8 type = 0; type < TOMOYO_MAX_PATH2_OPERATION; type++)
		if (tomoyo_permstr(operation, tomoyo_mac_keywords[tomoyo_pp2mac[type]]))
			perm |= 1 << type;
	if (perm)
		return update_path2_acl(static_cast<u8>(perm), param);
	for (u8 type = 0; type < TOMOYO_MAX_PATH_NUMBER_OPERATION; type++)
		if (tomoyo_permstr(operation, tomoyo_mac_keywords[tomoyo_pn2mac[type]]))
			perm |= 1 << type;
	if (perm)
		return update_path_number_acl(static_cast<u8>(perm), param);
	for (u8 type = 0; type < TOMOYO_MAX_MKDEV_OPERATION; type++)
		if (tomoyo_permstr(operation, tomoyo_mac_keywords[tomoyo_pnnn2mac[type]]))
			perm |= 1 << type;
	if (perm)
		return update_mkdev_acl(static_cast<u8>(perm), param);
	if (tomoyo_permstr(operation, tomoyo_mac_keywords[TOMOYO_MAC_FILE_MOUNT]))
		return update_mount_acl(param);
	return -EINVAL;
}

int tomoyo_write_inet_network(struct tomoyo_acl_param *param)
{
	struct tomoyo_inet_acl e = {};
	e.head.type = TOMOYO_TYPE_INET_ACL;
	e.protocol = parse_protocol(tomoyo_read_token(param));
	e.perm = parse_socket_operations(tomoyo_read_token(param));
	if (e.protocol == TOMOYO_SOCK_MAX || !e.perm)
		return -EINVAL;
	int error = -EINVAL;
	if (param->data[0] == '@') {
		param->data++;
		e.address.group = tomoyo_get_group(param, TOMOYO_ADDRESS_GROUP);
		if (!e.address.group)
			return -ENOMEM;
	} else if (!tomoyo_parse_ipaddr_union(param, &e.address)) {
		return -EINVAL;
	}
	if (tomoyo_parse_number_union(param, &e.port) && e.port.values[1] <= 65535)
		error = tomoyo_update_domain(&e.head, sizeof(e), param, tomoyo_same_inet_acl,
					     tomoyo_merge_inet_acl);
	tomoyo_put_group(e.address.group);
	tomoyo_put_number_union(&e.port);
	return error;
}

int tomoyo_write_unix_network(struct tomoyo_acl_param *param)
{
	struct tomoyo_unix_acl e = {};
	e.head.type = TOMOYO_TYPE_UNIX_ACL;
	e.protocol = parse_protocol(tomoyo_read_token(param));
	e.perm = parse_socket_operations(tomoyo_read_token(param));
	if (e.protocol == TOMOYO_SOCK_MAX || !e.perm)
		return -EINVAL;
	if (!tomoyo_parse_name_union(param, &e.name))
		return -EINVAL;
	int error = tomoyo_update_domain(&e.head, sizeof(e), param, tomoyo_same_unix_acl,
					 tomoyo_merge_unix_acl);
	tomoyo_put_name_union(&e.name);
	return error;
}

int tomoyo_write_misc(struct tomoyo_acl_param *param)
{
	if (!tomoyo_str_starts(&param->data, "env "))
		return -EINVAL;
	struct tomoyo_env_acl e = {};
	e.head.type = TOMOYO_TYPE_ENV_ACL;
	const char *name = tomoyo_read_token(param);
	if (!tomoyo_correct_word(name) || strchr(name, '='))
		return -EINVAL;
	e.env = tomoyo_get_name(name);
	if (!e.env)
		return -ENOMEM;
	int error = tomoyo_update_domain(&e.head, sizeof(e), param, tomoyo_same_env_acl, nullptr);
	tomoyo_put_name(e.env);
	return error;
}

int tomoyo_write_task(struct tomoyo_acl_param *param)
{
	if (!tomoyo_str_starts(&param->data, "manual_domain_transition "))
		return -EINVAL;
	struct tomoyo_task_acl e = {};
	e.head.type = TOMOYO_TYPE_MANUAL_TASK_ACL;
	e.domainname = tomoyo_get_domainname(param);
	if (!e.domainname)
		return -EINVAL;
	int error = tomoyo_update_domain(&e.head, sizeof(e), param, tomoyo_same_task_acl, nullptr);
	tomoyo_put_name(e.domainname);
	return error;
}

int tomoyo_write_domain2(struct tomoyo_policy_namespace *ns, struct list_head *list, char *data,
			 const bool is_delete)
{
	struct tomoyo_acl_param param = {};
	param.ns = ns;
	param.list = list;
	param.data = data;
	param.is_delete = is_delete;
	for (const auto &category : tomoyo_callback)
		if (tomoyo_str_starts(&param.data, category.keyword))
			return category.write(&param);
	return -EINVAL;
}

// Deletes the first live domain of that name; the kernel domain stays.
static int tomoyo_delete_domain(const char *domainname)
{
	InterruptibleMutexGuard guard(tomoyo_policy_lock);
	if (guard.error())
		return -EINTR;
	struct tomoyo_domain_info *domain;
	list_for_each_entry(domain, &tomoyo_domain_list, list) {
		if (domain == &tomoyo_kernel_domain || domain->is_deleted)
			continue;
		if (strcmp(domain->domainname->name, domainname))
			continue;
		domain->is_deleted = true;
		break;
	}
	return 0;
}

int tomoyo_write_domain(struct tomoyo_io_buffer *head)
{
	char *data = head->write_buf;
	const bool is_delete = head->w.is_delete;
	const bool is_select = !is_delete && tomoyo_str_starts(&data, "select ");
	if (*data == '<') {
		struct tomoyo_domain_info *domain = nullptr;
		int ret = 0;
		if (is_delete)
			ret = tomoyo_delete_domain(data);
		else if (is_select)
			domain = tomoyo_find_domain(data);
		else
			domain = tomoyo_assign_domain(data, false);
		head->w.domain = domain;
		return ret;
	}
	struct tomoyo_domain_info *domain = head->w.domain;
	if (!domain)
		return -EINVAL;
	struct tomoyo_policy_namespace *ns = domain->ns;
	unsigned int number;
	if (sscanf(data, "use_profile %u", &number) == 1) {
		if (number <= max_profile_or_group &&
		    (!tomoyo_policy_loaded || ns->profile_ptr[number]))
			domain->profile = static_cast<u8>(number);
		return 0;
	}
	if (sscanf(data, "use_group %u\n", &number) == 1) {
		if (!is_delete && number <= max_profile_or_group)
			domain->group = static_cast<u8>(number);
		return 0;
	}
	for (int flag = 0; flag < TOMOYO_MAX_DOMAIN_INFO_FLAGS; flag++) {
		const char *keyword = tomoyo_dif[flag];
		// The keyword without its line end.
		if (strncmp(data, keyword, strlen(keyword) - 1))
			continue;
		domain->flags[flag] = !is_delete;
		return 0;
	}
	return tomoyo_write_domain2(ns, &domain->acl_info_list, data, is_delete);
}

int tomoyo_write_aggregator(struct tomoyo_acl_param *param)
{
	struct tomoyo_aggregator e = {};
	const char *original_name = tomoyo_read_token(param);
	const char *aggregated_name = tomoyo_read_token(param);
	if (!tomoyo_correct_word(original_name) || !tomoyo_correct_path(aggregated_name))
		return -EINVAL;
	e.original_name = tomoyo_get_name(original_name);
	e.aggregated_name = tomoyo_get_name(aggregated_name);
	int error = -ENOMEM;
	if (e.original_name && e.aggregated_name) {
		// An aggregated name stands for its originals: it must be plain.
		if (e.aggregated_name->is_patterned)
			error = -EINVAL;
		else
			error = tomoyo_update_policy(&e.head, sizeof(e), param,
						     tomoyo_same_aggregator);
	}
	tomoyo_put_name(e.original_name);
	tomoyo_put_name(e.aggregated_name);
	return error;
}

int tomoyo_write_transition_control(struct tomoyo_acl_param *param, const u8 type)
{
	struct tomoyo_transition_control e = {};
	e.type = type;
	char *program = param->data;
	char *domainname = strstr(program, " from ");
	if (domainname) {
		*domainname = '\0';
		domainname += 6;
	} else if (type == TOMOYO_TRANSITION_CONTROL_NO_KEEP ||
		   type == TOMOYO_TRANSITION_CONTROL_KEEP) {
		domainname = program;
		program = nullptr;
	}
	if (program && strcmp(program, "any")) {
		if (!tomoyo_correct_path(program))
			return -EINVAL;
		e.program = tomoyo_get_name(program);
		if (!e.program)
			return -ENOMEM;
	}
	int error = 0;
	if (domainname && strcmp(domainname, "any")) {
		if (!tomoyo_correct_domain(reinterpret_cast<const unsigned char *>(domainname))) {
			if (!tomoyo_correct_path(domainname))
				error = -EINVAL;
			else
				e.is_last_name = true;
		}
		if (!error) {
			e.domainname = tomoyo_get_name(domainname);
			if (!e.domainname)
				error = -ENOMEM;
		}
	}
	if (!error)
		error = tomoyo_update_policy(&e.head, sizeof(e), param,
					     tomoyo_same_transition_control);
	tomoyo_put_name(e.domainname);
	tomoyo_put_name(e.program);
	return error;
}

int tomoyo_write_group(struct tomoyo_acl_param *param, const u8 type)
{
	struct tomoyo_group *group = tomoyo_get_group(param, type);
	if (!group)
		return -ENOMEM;
	param->list = &group->member_list;
	int error = -EINVAL;
	if (type == TOMOYO_PATH_GROUP) {
		struct tomoyo_path_group e = {};
		// The member is taken as written: a pattern when it holds
		// wildcards, an empty name (matching nothing) when absent.
		e.member_name = tomoyo_get_name(tomoyo_read_token(param));
		if (!e.member_name) {
			error = -ENOMEM;
		} else {
			error = tomoyo_update_policy(&e.head, sizeof(e), param,
						     tomoyo_same_path_group);
			tomoyo_put_name(e.member_name);
		}
	} else if (type == TOMOYO_NUMBER_GROUP) {
		struct tomoyo_number_group e = {};
		if (param->data[0] != '@' && tomoyo_parse_number_union(param, &e.number))
			error = tomoyo_update_policy(&e.head, sizeof(e), param,
						     tomoyo_same_number_group);
		// A number group member never holds a group reference.
	} else {
		struct tomoyo_address_group e = {};
		if (param->data[0] != '@' && tomoyo_parse_ipaddr_union(param, &e.address))
			error = tomoyo_update_policy(&e.head, sizeof(e), param,
						     tomoyo_same_address_group);
	}
	tomoyo_put_group(group);
	return error;
}

int tomoyo_write_exception(struct tomoyo_io_buffer *head)
{
	const bool is_delete = head->w.is_delete;
	struct tomoyo_acl_param param = {};
	param.ns = head->w.ns;
	param.is_delete = is_delete;
	param.data = head->write_buf;
	if (tomoyo_str_starts(&param.data, "aggregator ")) {
		param.list = &param.ns->policy_list[TOMOYO_ID_AGGREGATOR];
		return tomoyo_write_aggregator(&param);
	}
	for (u8 i = 0; i < TOMOYO_MAX_TRANSITION_TYPE; i++)
		if (tomoyo_str_starts(&param.data, tomoyo_transition_type[i])) {
			param.list = &param.ns->policy_list[TOMOYO_ID_TRANSITION_CONTROL];
			return tomoyo_write_transition_control(&param, i);
		}
	for (u8 i = 0; i < TOMOYO_MAX_GROUP; i++)
		if (tomoyo_str_starts(&param.data, tomoyo_group_name[i]))
			return tomoyo_write_group(&param, i);
	if (tomoyo_str_starts(&param.data, "acl_group ")) {
		char *end;
		const unsigned long group = simple_strtoul(param.data, &end, 10);
		if (end != param.data && group <= max_profile_or_group && *end++ == ' ')
			return tomoyo_write_domain2(param.ns, &param.ns->acl_group[group], end,
						    is_delete);
	}
	return -EINVAL;
}

} // extern "C"

// ---------------------------------------------------------------- reading

namespace {

// Exception policy reading steps, per namespace: transition controls,
// aggregators, the three group kinds, then ACL groups 0 to 255.
constexpr unsigned int step_transition_controls = 0;
constexpr unsigned int step_aggregators = 1;
constexpr unsigned int step_first_group = 2;
constexpr unsigned int step_first_acl_group = step_first_group + TOMOYO_MAX_GROUP;
constexpr unsigned int step_exception_done = step_first_acl_group + TOMOYO_MAX_ACL_GROUPS;

// An address union as printed: "@" and the group, or the range.
void print_address(struct tomoyo_io_buffer *head, const struct tomoyo_ipaddr_union *address)
{
	if (address->group) {
		tomoyo_set_string(head, "@");
		tomoyo_set_string(head, address->group->group_name->name);
		return;
	}
	char buf[128];
	tomoyo_print_ip(buf, sizeof(buf), address);
	tomoyo_io_printf(head, "%s", buf);
}

// Joins the keywords of the set bits with "/", the first one preceded by
// the category prefix; answers whether any bit was printed.
template <typename Keyword>
bool print_operations(struct tomoyo_io_buffer *head, unsigned int perm, unsigned int count,
		      const char *category, Keyword keyword)
{
	bool first = true;
	for (unsigned int bit = 0; bit < count; bit++) {
		if (!(perm & (1u << bit)))
			continue;
		if (first) {
			if (category)
				tomoyo_set_group(head, category);
			first = false;
		} else {
			tomoyo_set_string(head, "/");
		}
		tomoyo_set_string(head, keyword(bit));
	}
	return !first;
}

// Queues the entry's keywords and operands; false when the entry prints
// nothing in the current reading mode.
bool print_entry_operands(struct tomoyo_io_buffer *head, struct tomoyo_acl_info *acl)
{
	const bool transition_only = head->r.print_transition_related_only;
	switch (acl->type) {
	case TOMOYO_TYPE_PATH_ACL: {
		auto *ptr = container_of(acl, struct tomoyo_path_acl, head);
		unsigned int perm = ptr->perm;
		if (transition_only)
			perm &= 1u << TOMOYO_TYPE_EXECUTE;
		if (!print_operations(head, perm, TOMOYO_MAX_PATH_OPERATION, "file ",
				      [](unsigned int bit) { return tomoyo_path_keyword[bit]; }))
			return false;
		tomoyo_print_name_union(head, &ptr->name);
		return true;
	}
	case TOMOYO_TYPE_MANUAL_TASK_ACL: {
		auto *ptr = container_of(acl, struct tomoyo_task_acl, head);
		tomoyo_set_group(head, "task ");
		tomoyo_set_string(head, "manual_domain_transition ");
		tomoyo_set_string(head, ptr->domainname->name);
		return true;
	}
	default:
		break;
	}
	if (transition_only)
		return false;
	switch (acl->type) {
	case TOMOYO_TYPE_PATH2_ACL: {
		auto *ptr = container_of(acl, struct tomoyo_path2_acl, head);
		if (!print_operations(head, ptr->perm, TOMOYO_MAX_PATH2_OPERATION, "file ",
				      [](unsigned int bit) { return tomoyo_mac_keywords[tomoyo_pp2mac[bit]]; }))
			return false;
		tomoyo_print_name_union(head, &ptr->name1);
		tomoyo_print_name_union(head, &ptr->name2);
		return true;
	}
	case TOMOYO_TYPE_PATH_NUMBER_ACL: {
		auto *ptr = container_of(acl, struct tomoyo_path_number_acl, head);
		if (!print_operations(head, ptr->perm, TOMOYO_MAX_PATH_NUMBER_OPERATION, "file ",
				      [](unsigned int bit) { return tomoyo_mac_keywords[tomoyo_pn2mac[bit]]; }))
			return false;
		tomoyo_print_name_union(head, &ptr->name);
		tomoyo_print_number_union(head, &ptr->number);
		return true;
	}
	case TOMOYO_TYPE_MKDEV_ACL: {
		auto *ptr = container_of(acl, struct tomoyo_mkdev_acl, head);
		if (!print_operations(head, ptr->perm, TOMOYO_MAX_MKDEV_OPERATION, "file ",
				      [](unsigned int bit) { return tomoyo_mac_keywords[tomoyo_pnnn2mac[bit]]; }))
			return false;
		tomoyo_print_name_union(head, &ptr->name);
		tomoyo_print_number_union(head, &ptr->mode);
		tomoyo_print_number_union(head, &ptr->major);
		tomoyo_print_number_union(head, &ptr->minor);
		return true;
	}
	case TOMOYO_TYPE_MOUNT_ACL: {
		auto *ptr = container_of(acl, struct tomoyo_mount_acl, head);
		tomoyo_set_group(head, "file mount");
		tomoyo_print_name_union(head, &ptr->dev_name);
		tomoyo_print_name_union(head, &ptr->dir_name);
		tomoyo_print_name_union(head, &ptr->fs_type);
		tomoyo_print_number_union(head, &ptr->flags);
		return true;
	}
	case TOMOYO_TYPE_INET_ACL: {
		auto *ptr = container_of(acl, struct tomoyo_inet_acl, head);
		tomoyo_set_group(head, "network inet ");
		tomoyo_set_string(head, tomoyo_proto_keyword[ptr->protocol]);
		tomoyo_set_space(head);
		print_operations(head, ptr->perm, TOMOYO_MAX_NETWORK_OPERATION, nullptr,
				 [](unsigned int bit) { return tomoyo_socket_keyword[bit]; });
		tomoyo_set_space(head);
		print_address(head, &ptr->address);
		tomoyo_print_number_union(head, &ptr->port);
		return true;
	}
	case TOMOYO_TYPE_UNIX_ACL: {
		auto *ptr = container_of(acl, struct tomoyo_unix_acl, head);
		tomoyo_set_group(head, "network unix ");
		tomoyo_set_string(head, tomoyo_proto_keyword[ptr->protocol]);
		tomoyo_set_space(head);
		print_operations(head, ptr->perm, TOMOYO_MAX_NETWORK_OPERATION, nullptr,
				 [](unsigned int bit) { return tomoyo_socket_keyword[bit]; });
		tomoyo_print_name_union(head, &ptr->name);
		return true;
	}
	case TOMOYO_TYPE_ENV_ACL: {
		auto *ptr = container_of(acl, struct tomoyo_env_acl, head);
		tomoyo_set_group(head, "misc env ");
		tomoyo_set_string(head, ptr->env->name);
		return true;
	}
	default:
		return false;
	}
}

} // namespace

extern "C" {

void tomoyo_print_namespace(struct tomoyo_io_buffer *head)
{
	if (!tomoyo_namespace_enabled)
		return;
	tomoyo_set_string(head, container_of(head->r.ns, struct tomoyo_policy_namespace,
					     namespace_list)->name);
	tomoyo_set_space(head);
}

void tomoyo_print_name_union(struct tomoyo_io_buffer *head, const struct tomoyo_name_union *ptr)
{
	tomoyo_set_space(head);
	if (ptr->group) {
		tomoyo_set_string(head, "@");
		tomoyo_set_string(head, ptr->group->group_name->name);
	} else {
		tomoyo_set_string(head, ptr->filename->name);
	}
}

void tomoyo_print_number_union_nospace(struct tomoyo_io_buffer *head,
				       const struct tomoyo_number_union *ptr)
{
	if (ptr->group) {
		tomoyo_set_string(head, "@");
		tomoyo_set_string(head, ptr->group->group_name->name);
		return;
	}
	const unsigned long min = ptr->values[0];
	const unsigned long max = ptr->values[1];
	const u8 min_type = ptr->value_type[0];
	const u8 max_type = ptr->value_type[1];
	char buffer[128];
	tomoyo_print_ulong(buffer, sizeof(buffer), min, min_type);
	if (min_type != max_type || min != max) {
		const size_t len = strlen(buffer);
		buffer[len] = '-';
		tomoyo_print_ulong(buffer + len + 1, static_cast<int>(sizeof(buffer) - len - 1), max,
				   max_type);
	}
	tomoyo_io_printf(head, "%s", buffer);
}

void tomoyo_print_number_union(struct tomoyo_io_buffer *head, const struct tomoyo_number_union *ptr)
{
	tomoyo_set_space(head);
	tomoyo_print_number_union_nospace(head, ptr);
}

void tomoyo_set_group(struct tomoyo_io_buffer *head, const char *category)
{
	if (head->type == TOMOYO_EXCEPTIONPOLICY) {
		tomoyo_print_namespace(head);
		tomoyo_io_printf(head, "acl_group %u ", head->r.acl_group_index);
	}
	tomoyo_set_string(head, category);
}

bool tomoyo_print_entry(struct tomoyo_io_buffer *head, struct tomoyo_acl_info *acl)
{
	// A condition printed in pieces resumes here, past the operands.
	if (!head->r.print_cond_part) {
		if (acl->is_deleted)
			return true;
		if (!tomoyo_flush(head))
			return false;
		if (!print_entry_operands(head, acl))
			return true;
		if (!acl->cond) {
			tomoyo_set_lf(head);
			return true;
		}
		head->r.print_cond_part = true;
		head->r.cond_step = 0;
		if (!tomoyo_flush(head))
			return false;
	}
	if (!tomoyo_print_condition(head, acl->cond))
		return false;
	head->r.print_cond_part = false;
	return true;
}

bool tomoyo_read_domain2(struct tomoyo_io_buffer *head, struct list_head *list)
{
	for (struct list_head *pos : tomoyo_cursor_walk(head->r.acl, list)) {
		auto *acl = container_of(pos, struct tomoyo_acl_info, list);
		if (!tomoyo_print_entry(head, acl))
			return false;
	}
	head->r.acl = nullptr;
	return true;
}

void tomoyo_read_domain(struct tomoyo_io_buffer *head)
{
	if (head->r.eof)
		return;
	for (struct list_head *pos : tomoyo_cursor_walk(head->r.domain, &tomoyo_domain_list)) {
		auto *domain = container_of(pos, struct tomoyo_domain_info, list);
		switch (head->r.step) {
		case 0:
			if (domain->is_deleted && !head->r.print_this_domain_only)
				continue;
			tomoyo_set_string(head, domain->domainname->name);
			tomoyo_set_lf(head);
			tomoyo_io_printf(head, "use_profile %u\n", domain->profile);
			tomoyo_io_printf(head, "use_group %u\n", domain->group);
			for (int flag = 0; flag < TOMOYO_MAX_DOMAIN_INFO_FLAGS; flag++)
				if (domain->flags[flag])
					tomoyo_set_string(head, tomoyo_dif[flag]);
			head->r.step++;
			tomoyo_set_lf(head);
			[[fallthrough]];
		case 1:
			if (!tomoyo_read_domain2(head, &domain->acl_info_list))
				return;
			head->r.step++;
			if (!tomoyo_set_lf(head))
				return;
			[[fallthrough]];
		case 2:
			head->r.step = 0;
			if (head->r.print_this_domain_only) {
				head->r.eof = true;
				return;
			}
		}
	}
	head->r.eof = true;
}

// Transition controls or aggregators of the reader's namespace.
static bool tomoyo_read_policy(struct tomoyo_io_buffer *head, unsigned int id)
{
	auto *ns = container_of(head->r.ns, struct tomoyo_policy_namespace, namespace_list);
	struct list_head *list = &ns->policy_list[id];
	for (struct list_head *pos : tomoyo_cursor_walk(head->r.acl, list)) {
		auto *acl = container_of(pos, struct tomoyo_acl_head, list);
		if (acl->is_deleted)
			continue;
		if (!tomoyo_flush(head))
			return false;
		tomoyo_print_namespace(head);
		if (id == TOMOYO_ID_TRANSITION_CONTROL) {
			auto *ptr = container_of(acl, struct tomoyo_transition_control, head);
			tomoyo_set_string(head, tomoyo_transition_type[ptr->type]);
			tomoyo_set_string(head, ptr->program ? ptr->program->name : "any");
			tomoyo_set_string(head, " from ");
			tomoyo_set_string(head, ptr->domainname ? ptr->domainname->name : "any");
		} else {
			auto *ptr = container_of(acl, struct tomoyo_aggregator, head);
			tomoyo_set_string(head, "aggregator ");
			tomoyo_set_string(head, ptr->original_name->name);
			tomoyo_set_space(head);
			tomoyo_set_string(head, ptr->aggregated_name->name);
		}
		tomoyo_set_lf(head);
	}
	head->r.acl = nullptr;
	return true;
}

bool tomoyo_read_group(struct tomoyo_io_buffer *head, u8 idx)
{
	auto *ns = container_of(head->r.ns, struct tomoyo_policy_namespace, namespace_list);
	struct list_head *list = &ns->group_list[idx];
	for (struct list_head *group_pos : tomoyo_cursor_walk(head->r.group, list)) {
		auto *group = container_of(group_pos, struct tomoyo_group, head.list);
		for (struct list_head *member_pos : tomoyo_cursor_walk(head->r.acl, &group->member_list)) {
			auto *ptr = container_of(member_pos, struct tomoyo_acl_head, list);
			if (ptr->is_deleted)
				continue;
			if (!tomoyo_flush(head))
				return false;
			tomoyo_print_namespace(head);
			tomoyo_set_string(head, tomoyo_group_name[idx]);
			tomoyo_set_string(head, group->group_name->name);
			if (idx == TOMOYO_PATH_GROUP) {
				tomoyo_set_space(head);
				tomoyo_set_string(head,
						  container_of(ptr, struct tomoyo_path_group, head)
							  ->member_name->name);
			} else if (idx == TOMOYO_NUMBER_GROUP) {
				tomoyo_print_number_union(
					head, &container_of(ptr, struct tomoyo_number_group, head)->number);
			} else {
				tomoyo_set_space(head);
				print_address(head,
					      &container_of(ptr, struct tomoyo_address_group, head)->address);
			}
			tomoyo_set_lf(head);
		}
		head->r.acl = nullptr;
	}
	head->r.group = nullptr;
	return true;
}

void tomoyo_read_exception(struct tomoyo_io_buffer *head)
{
	if (head->r.eof)
		return;
	auto *ns = container_of(head->r.ns, struct tomoyo_policy_namespace, namespace_list);
	if (head->r.step == step_transition_controls) {
		if (!tomoyo_read_policy(head, TOMOYO_ID_TRANSITION_CONTROL))
			return;
		head->r.step++;
	}
	if (head->r.step == step_aggregators) {
		if (!tomoyo_read_policy(head, TOMOYO_ID_AGGREGATOR))
			return;
		head->r.step++;
	}
	while (head->r.step < step_first_acl_group) {
		if (!tomoyo_read_group(head, static_cast<u8>(head->r.step - step_first_group)))
			return;
		head->r.step++;
	}
	while (head->r.step < step_exception_done) {
		head->r.acl_group_index = static_cast<u8>(head->r.step - step_first_acl_group);
		if (!tomoyo_read_domain2(head, &ns->acl_group[head->r.acl_group_index]))
			return;
		head->r.step++;
	}
	head->r.eof = true;
}

} // extern "C"
