// TOMOYO's conditions: the optional tail of an ACL line that names a domain
// to transit to, compares the caller's IDs, the files' attributes and the
// executed program's arguments and environment, and overrides grant
// logging. Conditions are parsed once, interned (equal text, one record),
// evaluated during the ACL scan and printed back after the operands.
#include "common.h"
#include "condition_rules.h"

#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <type_traits>

#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/mutex.h>
#include <varno/path.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

extern "C" {

constinit const char *const tomoyo_condition_keyword[TOMOYO_MAX_CONDITION_KEYWORD] = {
	"task.uid", "task.euid", "task.suid", "task.fsuid",
	"task.gid", "task.egid", "task.sgid", "task.fsgid",
	"task.pid", "task.ppid", "exec.argc", "exec.envc",
	"socket", "symlink", "file", "block", "directory", "char", "fifo",
	"setuid", "setgid", "sticky",
	"owner_read", "owner_write", "owner_execute",
	"group_read", "group_write", "group_execute",
	"others_read", "others_write", "others_execute",
	"exec.realpath", "symlink.target",
	"path1.uid", "path1.gid", "path1.ino", "path1.major", "path1.minor",
	"path1.perm", "path1.type", "path1.dev_major", "path1.dev_minor",
	"path2.uid", "path2.gid", "path2.ino", "path2.major", "path2.minor",
	"path2.perm", "path2.type", "path2.dev_major", "path2.dev_minor",
	"path1.parent.uid", "path1.parent.gid", "path1.parent.ino", "path1.parent.perm",
	"path2.parent.uid", "path2.parent.gid", "path2.parent.ino", "path2.parent.perm",
};

} // extern "C"

namespace {

using tomoyo_rules::condition_counts;
using tomoyo_rules::condition_layout;

constexpr tomoyo_rules::operand_shape element_shape{sizeof(struct tomoyo_condition_element),
						    alignof(tomoyo_condition_element)};
constexpr tomoyo_rules::operand_shape number_shape{sizeof(tomoyo_number_union),
						   alignof(tomoyo_number_union)};
constexpr tomoyo_rules::operand_shape name_shape{sizeof(tomoyo_name_union),
						 alignof(tomoyo_name_union)};
constexpr tomoyo_rules::operand_shape argv_shape{sizeof(tomoyo_argv), alignof(tomoyo_argv)};
constexpr tomoyo_rules::operand_shape envp_shape{sizeof(tomoyo_envp), alignof(tomoyo_envp)};

condition_layout layout_of(const condition_counts &c)
{
	return tomoyo_rules::layout_condition(sizeof(struct tomoyo_condition), element_shape, number_shape,
					      name_shape, argv_shape, envp_shape, c);
}

condition_counts counts_of(const struct tomoyo_condition *cond)
{
	return condition_counts{cond->condc, cond->numbers_count, cond->names_count, cond->argc,
				cond->envc};
}

// The operand arrays behind a condition's header.
template <typename Cond>
struct condition_body {
	using byte = std::conditional_t<std::is_const_v<Cond>, const char, char>;
	template <typename T>
	using ptr = std::conditional_t<std::is_const_v<Cond>, const T *, T *>;

	explicit condition_body(Cond *cond) : base(reinterpret_cast<byte *>(cond)), l(layout_of(counts_of(cond))) {}
	ptr<tomoyo_condition_element> elements() const
	{
		return reinterpret_cast<ptr<tomoyo_condition_element>>(base + l.elements);
	}
	ptr<tomoyo_number_union> numbers() const
	{
		return reinterpret_cast<ptr<tomoyo_number_union>>(base + l.numbers);
	}
	ptr<tomoyo_name_union> names() const
	{
		return reinterpret_cast<ptr<tomoyo_name_union>>(base + l.names);
	}
	ptr<tomoyo_argv> argv() const { return reinterpret_cast<ptr<tomoyo_argv>>(base + l.argv); }
	ptr<tomoyo_envp> envp() const { return reinterpret_cast<ptr<tomoyo_envp>>(base + l.envp); }

	byte *base;
	condition_layout l;
};

// ---------------------------------------------------------------- parsing

// The second pass writes operands here; the first pass only counts.
struct fill_cursor {
	struct tomoyo_condition_element *element;
	struct tomoyo_number_union *number;
	struct tomoyo_name_union *name;
	struct tomoyo_argv *argv;
	struct tomoyo_envp *envp;
	condition_counts room; // what the record was sized for
};

// Restores the bytes a parse step terminated, when it leaves scope, so that
// both passes read the same text.
class TextPatch {
public:
	TextPatch() = default;
	~TextPatch()
	{
		for (int i = count_ - 1; i >= 0; i--)
			*at_[i] = saved_[i];
	}
	void terminate(char *p)
	{
		at_[count_] = p;
		saved_[count_] = *p;
		count_++;
		*p = '\0';
	}
	TextPatch(const TextPatch &) = delete;
	TextPatch &operator=(const TextPatch &) = delete;

private:
	char *at_[4];
	char saved_[4];
	int count_ = 0;
};

// A double-quoted word: quotes at both ends, the inside empty or valid.
// Returns the inside terminated in place (patched back by the caller).
char *dqword_inside(char *word, TextPatch &patch)
{
	const size_t len = strlen(word);
	if (len < 2 || word[0] != '"' || word[len - 1] != '"')
		return nullptr;
	patch.terminate(word + len - 1);
	char *inside = word + 1;
	if (*inside && !tomoyo_correct_word(inside))
		return nullptr;
	return inside;
}

// Parses a number union of the word into *out (with its group reference).
bool parse_number(char *word, struct tomoyo_number_union *out, struct tomoyo_policy_namespace *ns)
{
	struct tomoyo_acl_param param = {};
	param.data = word;
	param.ns = ns;
	return tomoyo_parse_number_union(&param, out);
}

// Parses a name union: "@" and a path group, or a double-quoted word.
bool parse_name(char *word, struct tomoyo_name_union *out, struct tomoyo_policy_namespace *ns)
{
	if (word[0] == '@') {
		struct tomoyo_acl_param param = {};
		param.data = word + 1;
		param.ns = ns;
		out->group = tomoyo_get_group(&param, TOMOYO_PATH_GROUP);
		return out->group != nullptr;
	}
	out->filename = tomoyo_get_dqword(word);
	return out->filename != nullptr;
}

// Hands an operand to the record in the second pass (slot given), or
// releases it in the first, which parses the same way only to count.
template <typename T, typename Put>
void keep_or_release(T &value, T **slot, Put put)
{
	if (slot)
		*(*slot)++ = value;
	else
		put(&value);
}

// Whether the counts so far stay within what the record holds.
bool within(const condition_counts &c, const condition_counts &room)
{
	return c.condc <= room.condc && c.numbers <= room.numbers && c.names <= room.names &&
	       c.argc <= room.argc && c.envc <= room.envc;
}

bool is_name_keyword(u8 code)
{
	return code == TOMOYO_EXEC_REALPATH || code == TOMOYO_SYMLINK_TARGET;
}

// One element word (already terminated at its end); counts it, and in the
// second pass (cursor given) stores it.
bool parse_element(char *word, struct tomoyo_policy_namespace *ns, condition_counts &c,
		   u8 &grant_log, fill_cursor *fill)
{
	tomoyo_rules::element_split split;
	if (!tomoyo_rules::split_element(word, &split))
		return false;
	TextPatch patch;
	patch.terminate(word + split.left_len);
	char *left = word;
	char *right = word + split.right_offset;
	const bool filling = fill != nullptr;

	if (!strcmp(left, "grant_log")) {
		if (!split.equals || grant_log != TOMOYO_GRANTLOG_AUTO)
			return false;
		if (!strcmp(right, "yes"))
			grant_log = TOMOYO_GRANTLOG_YES;
		else if (!strcmp(right, "no"))
			grant_log = TOMOYO_GRANTLOG_NO;
		else
			return false;
		return true;
	}

	struct tomoyo_condition_element element = {};
	element.equals = split.equals;

	if (!strncmp(left, "exec.argv[", 10)) {
		char *end;
		const unsigned long index = simple_strtoul(left + 10, &end, 10);
		if (end == left + 10 || strcmp(end, "]"))
			return false;
		TextPatch value_patch;
		char *inside = dqword_inside(right, value_patch);
		if (!inside)
			return false;
		element.left = element.right = TOMOYO_ARGV_ENTRY;
		c.argc++;
		if (filling && !within(c, fill->room))
			return false;
		if (filling) {
			struct tomoyo_argv *argv = fill->argv++;
			argv->index = index;
			argv->is_not = !split.equals;
			argv->value = tomoyo_get_name(inside);
			if (!argv->value)
				return false;
		}
	} else if (!strncmp(left, "exec.envp[", 10)) {
		char *name = left + 10;
		const size_t len = strlen(name);
		if (len < 1 || name[len - 1] != ']')
			return false;
		TextPatch name_patch;
		name_patch.terminate(name + len - 1);
		char *name_inside = dqword_inside(name, name_patch);
		if (!name_inside || !*name_inside)
			return false;
		TextPatch value_patch;
		char *value_inside = nullptr;
		if (strcmp(right, "NULL")) {
			value_inside = dqword_inside(right, value_patch);
			if (!value_inside)
				return false;
		}
		element.left = element.right = TOMOYO_ENVP_ENTRY;
		c.envc++;
		if (filling && !within(c, fill->room))
			return false;
		if (filling) {
			struct tomoyo_envp *envp = fill->envp++;
			envp->is_not = !split.equals;
			envp->name = tomoyo_get_name(name_inside);
			if (!envp->name)
				return false;
			if (value_inside) {
				envp->value = tomoyo_get_name(value_inside);
				if (!envp->value)
					return false;
			}
		}
	} else {
		element.left = tomoyo_condition_type(left);
		if (element.left == TOMOYO_MAX_CONDITION_KEYWORD) {
			if (left[0] == '@')
				return false;
			// Room is checked before parsing, so that a refused operand
			// holds no reference.
			c.numbers++;
			if (filling && !within(c, fill->room))
				return false;
			struct tomoyo_number_union number = {};
			if (!parse_number(left, &number, ns))
				return false;
			element.left = TOMOYO_NUMBER_UNION;
			keep_or_release(number, filling ? &fill->number : nullptr,
					tomoyo_put_number_union);
		}
		if (is_name_keyword(element.left)) {
			c.names++;
			if (filling && !within(c, fill->room))
				return false;
			struct tomoyo_name_union name = {};
			if (!parse_name(right, &name, ns))
				return false;
			element.right = TOMOYO_NAME_UNION;
			keep_or_release(name, filling ? &fill->name : nullptr, tomoyo_put_name_union);
		} else {
			element.right = tomoyo_condition_type(right);
			if (element.right == TOMOYO_MAX_CONDITION_KEYWORD ||
			    is_name_keyword(element.right)) {
				if (element.right != TOMOYO_MAX_CONDITION_KEYWORD)
					return false;
				c.numbers++;
				if (filling && !within(c, fill->room))
					return false;
				struct tomoyo_number_union number = {};
				if (!parse_number(right, &number, ns))
					return false;
				element.right = TOMOYO_NUMBER_UNION;
				keep_or_release(number, filling ? &fill->number : nullptr,
						tomoyo_put_number_union);
			}
		}
	}
	c.condc++;
	if (filling && !within(c, fill->room))
		return false;
	if (filling)
		*fill->element++ = element;
	return true;
}

// One pass over the elements of the text.
bool parse_elements(char *text, struct tomoyo_policy_namespace *ns, condition_counts &c,
		    u8 &grant_log, fill_cursor *fill)
{
	char *pos = text;
	while (*pos) {
		char *end = strchr(pos, ' ');
		char *next = end ? end + 1 : pos + strlen(pos);
		TextPatch patch;
		if (end)
			patch.terminate(end);
		if (!parse_element(pos, ns, c, grant_log, fill))
			return false;
		pos = next;
	}
	return true;
}

// The transit part at the start of the text, if any: a domain name, a
// program path or one of the transition keywords.
bool parse_transit(struct tomoyo_acl_param *param, const struct tomoyo_path_info **transit)
{
	*transit = nullptr;
	if (param->data[0] == '<') {
		*transit = tomoyo_get_domainname(param);
		return *transit != nullptr;
	}
	char *word = param->data;
	char *end = strchr(word, ' ');
	TextPatch patch;
	if (end)
		patch.terminate(end);
	static constexpr const char *keywords[] = {"keep", "initialize", "reset", "child", "parent"};
	bool is_transit = tomoyo_correct_path(word);
	for (const char *keyword : keywords)
		is_transit = is_transit || !strcmp(word, keyword);
	if (!is_transit)
		return true;
	*transit = tomoyo_get_name(word);
	if (!*transit)
		return false;
	param->data = end ? end + 1 : word + strlen(word);
	return true;
}

bool same_condition(const struct tomoyo_condition *a, const struct tomoyo_condition *b)
{
	return a->size == b->size && a->condc == b->condc && a->numbers_count == b->numbers_count &&
	       a->names_count == b->names_count && a->argc == b->argc && a->envc == b->envc &&
	       a->grant_log == b->grant_log && a->transit == b->transit &&
	       !memcmp(a + 1, b + 1, a->size - sizeof(*a));
}

// Returns the interned condition equal to entry (entry is then released),
// or entry itself now on the list; none on failure (entry released).
struct tomoyo_condition *commit_condition(struct tomoyo_condition *entry)
{
	struct tomoyo_condition *found = nullptr;
	bool keep_entry = false;
	{
		InterruptibleMutexGuard guard(tomoyo_policy_lock);
		if (!guard.error()) {
			struct tomoyo_condition *ptr;
			list_for_each_entry(ptr, &tomoyo_condition_list, head.list) {
				if (atomic_read(&ptr->head.users) == -1 || !same_condition(ptr, entry))
					continue;
				atomic_inc(&ptr->head.users);
				found = ptr;
				break;
			}
			if (!found && tomoyo_memory_ok(entry)) {
				atomic_set(&entry->head.users, 1);
				list_add_rcu(&entry->head.list, &tomoyo_condition_list);
				keep_entry = true;
			}
		}
	}
	if (keep_entry)
		return entry;
	tomoyo_del_condition(entry);
	kfree(entry);
	return found;
}

// ---------------------------------------------------------------- evaluation

// The parent's process ID as the caller's PID namespace sees it.
unsigned long parent_pid()
{
	RcuReadGuard rcu;
	return static_cast<unsigned long>(task_tgid_vnr(rcu_dereference_raw(current->real_parent)));
}

bool is_perm_constant(u8 code)
{
	return code >= TOMOYO_MODE_SETUID && code <= TOMOYO_MODE_OTHERS_EXECUTE;
}

bool is_perm_keyword(u8 code)
{
	return code == TOMOYO_PATH1_PERM || code == TOMOYO_PATH2_PERM ||
	       code == TOMOYO_PATH1_PARENT_PERM || code == TOMOYO_PATH2_PARENT_PERM;
}

constexpr unsigned long mode_constants[] = {
	0140000, 0120000, 0100000, 060000, 040000, 020000, 010000, // file types
	04000, 02000, 01000, 0400, 0200, 0100, 040, 020, 010, 04, 02, 01, // permission bits
};
static_assert(sizeof(mode_constants) / sizeof(mode_constants[0]) ==
	      TOMOYO_MODE_OTHERS_EXECUTE - TOMOYO_FILE_TYPE_SOCKET + 1);

// The value of a keyword for the request; false when it has none (no
// execution for the argument counts, no object or stat slot for a path).
bool keyword_value(u8 code, struct tomoyo_obj_info *obj, const struct varno_binprm *bprm,
		   unsigned long *value)
{
	const struct cred *cred = current_cred();
	switch (code) {
	case TOMOYO_TASK_UID: *value = from_kuid(&init_user_ns, cred->uid); return true;
	case TOMOYO_TASK_EUID: *value = from_kuid(&init_user_ns, cred->euid); return true;
	case TOMOYO_TASK_SUID: *value = from_kuid(&init_user_ns, cred->suid); return true;
	case TOMOYO_TASK_FSUID: *value = from_kuid(&init_user_ns, cred->fsuid); return true;
	case TOMOYO_TASK_GID: *value = from_kgid(&init_user_ns, cred->gid); return true;
	case TOMOYO_TASK_EGID: *value = from_kgid(&init_user_ns, cred->egid); return true;
	case TOMOYO_TASK_SGID: *value = from_kgid(&init_user_ns, cred->sgid); return true;
	case TOMOYO_TASK_FSGID: *value = from_kgid(&init_user_ns, cred->fsgid); return true;
	case TOMOYO_TASK_PID: *value = static_cast<unsigned long>(task_tgid_vnr(current)); return true;
	case TOMOYO_TASK_PPID: *value = parent_pid(); return true;
	case TOMOYO_EXEC_ARGC:
		if (!bprm)
			return false;
		*value = static_cast<unsigned long>(bprm->argc);
		return true;
	case TOMOYO_EXEC_ENVC:
		if (!bprm)
			return false;
		*value = static_cast<unsigned long>(bprm->envc);
		return true;
	default:
		break;
	}
	if (code >= TOMOYO_FILE_TYPE_SOCKET && code <= TOMOYO_MODE_OTHERS_EXECUTE) {
		*value = mode_constants[code - TOMOYO_FILE_TYPE_SOCKET];
		return true;
	}
	if (code < TOMOYO_PATH1_UID || code >= TOMOYO_MAX_CONDITION_KEYWORD || !obj)
		return false;
	if (!obj->validate_done) {
		tomoyo_get_attributes(obj);
		obj->validate_done = true;
	}
	u8 slot;
	u8 attribute; // the path1.* keyword of the same attribute
	if (code < TOMOYO_PATH2_UID) {
		slot = TOMOYO_PATH1;
		attribute = code;
	} else if (code < TOMOYO_PATH1_PARENT_UID) {
		slot = TOMOYO_PATH2;
		attribute = static_cast<u8>(code - (TOMOYO_PATH2_UID - TOMOYO_PATH1_UID));
	} else {
		// The parents' four attributes: uid, gid, ino, perm.
		constexpr u8 parent_attributes[] = {TOMOYO_PATH1_UID, TOMOYO_PATH1_GID,
						    TOMOYO_PATH1_INO, TOMOYO_PATH1_PERM};
		const unsigned int rel = code - TOMOYO_PATH1_PARENT_UID;
		slot = rel < 4 ? TOMOYO_PATH1_PARENT : TOMOYO_PATH2_PARENT;
		attribute = parent_attributes[rel % 4];
	}
	if (!obj->stat_valid[slot])
		return false;
	const struct tomoyo_mini_stat *stat = &obj->stat[slot];
	switch (attribute) {
	case TOMOYO_PATH1_UID: *value = from_kuid(&init_user_ns, stat->uid); return true;
	case TOMOYO_PATH1_GID: *value = from_kgid(&init_user_ns, stat->gid); return true;
	case TOMOYO_PATH1_INO: *value = stat->ino; return true;
	case TOMOYO_PATH1_MAJOR: *value = MAJOR(stat->dev); return true;
	case TOMOYO_PATH1_MINOR: *value = MINOR(stat->dev); return true;
	case TOMOYO_PATH1_PERM: *value = stat->mode & 07777; return true;
	case TOMOYO_PATH1_TYPE: *value = stat->mode & S_IFMT; return true;
	case TOMOYO_PATH1_DEV_MAJOR: *value = MAJOR(stat->rdev); return true;
	case TOMOYO_PATH1_DEV_MINOR: *value = MINOR(stat->rdev); return true;
	default: return false;
	}
}

// Whether the executed program's path matches the name union.
bool exec_realpath_matches(const struct varno_binprm *bprm, const struct tomoyo_name_union *name,
			   bool *matched)
{
	if (!bprm || !bprm->file)
		return false;
	char *path = tomoyo_realpath_from_path(&bprm->file->f_path);
	if (!path)
		return false;
	struct tomoyo_path_info info = {};
	info.name = path;
	tomoyo_fill_path_info(&info);
	*matched = tomoyo_compare_name_union(&info, name) != nullptr;
	kfree(path);
	return true;
}

bool argv_holds(unsigned long index, const char *arg, const struct tomoyo_argv *argv,
		unsigned int argc, u8 *checked)
{
	struct tomoyo_path_info info = {};
	info.name = arg;
	tomoyo_fill_path_info(&info);
	for (unsigned int i = 0; i < argc; i++) {
		if (argv[i].index != index)
			continue;
		checked[i] = 1;
		if (tomoyo_path_matches_pattern(&info, argv[i].value) == argv[i].is_not)
			return false;
	}
	return true;
}

bool envp_holds(const char *name, const char *value, const struct tomoyo_envp *envp,
		unsigned int envc, u8 *checked)
{
	struct tomoyo_path_info name_info = {};
	name_info.name = name;
	tomoyo_fill_path_info(&name_info);
	struct tomoyo_path_info value_info = {};
	value_info.name = value;
	tomoyo_fill_path_info(&value_info);
	for (unsigned int i = 0; i < envc; i++) {
		if (!tomoyo_path_matches_pattern(&name_info, envp[i].name))
			continue;
		checked[i] = 1;
		const bool holds = envp[i].value
			? tomoyo_path_matches_pattern(&value_info, envp[i].value) != envp[i].is_not
			: envp[i].is_not;
		if (!holds)
			return false;
	}
	return true;
}

constexpr unsigned int local_checked_max = 32;

// Walks the argument pages of the execution and checks every argument and
// environment test against them.
bool scan_arguments(struct tomoyo_execve *ee, const struct tomoyo_argv *argv, unsigned int argc,
		    const struct tomoyo_envp *envp, unsigned int envc)
{
	struct varno_binprm *bprm = ee->bprm;
	struct tomoyo_page_dump *dump = &ee->dump;
	char *arg = ee->tmp;
	if (!bprm || !arg)
		return false;
	u8 local_checked[local_checked_max] = {};
	u8 *checked = local_checked;
	u8 *allocated = nullptr;
	if (argc + envc > local_checked_max) {
		allocated = static_cast<u8 *>(kzalloc(argc + envc, GFP_NOFS));
		if (!allocated)
			return false;
		checked = allocated;
	}
	unsigned long pos = bprm->p;
	unsigned long offset = pos % PAGE_SIZE;
	int argv_count = bprm->argc;
	int envp_count = bprm->envc;
	size_t arg_len = 0;
	bool result = true;
	while (result && (argv_count || envp_count)) {
		if (!tomoyo_dump_page(bprm, pos, dump)) {
			result = false;
			break;
		}
		pos += PAGE_SIZE - offset;
		while (offset < PAGE_SIZE) {
			const unsigned char c = static_cast<unsigned char>(dump->data[offset++]);
			if (c) {
				arg_len = tomoyo_rules::append_arg_byte(arg, arg_len, c);
				continue;
			}
			arg[arg_len] = '\0';
			arg_len = 0;
			if (argv_count) {
				if (!argv_holds(static_cast<unsigned long>(bprm->argc - argv_count), arg,
						argv, argc, checked)) {
					result = false;
					break;
				}
				argv_count--;
			} else if (envp_count) {
				char *eq = strchr(arg, '=');
				if (eq) {
					*eq = '\0';
					if (!envp_holds(arg, eq + 1, envp, envc, checked + argc)) {
						result = false;
						break;
					}
				}
				envp_count--;
			} else {
				break;
			}
		}
		offset = 0;
	}
	if (result) {
		for (unsigned int i = 0; i < argc; i++)
			if (!checked[i] && !argv[i].is_not)
				result = false;
		for (unsigned int i = 0; i < envc; i++) {
			if (checked[argc + i])
				continue;
			if ((envp[i].value && !envp[i].is_not) || (!envp[i].value && envp[i].is_not))
				result = false;
		}
	}
	kfree(allocated);
	return result;
}

} // namespace

extern "C" {

u8 tomoyo_condition_type(const char *word)
{
	u8 i;
	for (i = 0; i < TOMOYO_MAX_CONDITION_KEYWORD; i++)
		if (!strcmp(word, tomoyo_condition_keyword[i]))
			break;
	return i;
}

const struct tomoyo_path_info *tomoyo_get_dqword(char *start)
{
	TextPatch patch;
	char *inside = dqword_inside(start, patch);
	return inside ? tomoyo_get_name(inside) : nullptr;
}

void tomoyo_del_condition(struct tomoyo_condition *cond)
{
	condition_body<struct tomoyo_condition> body(cond);
	tomoyo_put_name(cond->transit);
	for (unsigned int i = 0; i < cond->numbers_count; i++)
		tomoyo_put_number_union(&body.numbers()[i]);
	for (unsigned int i = 0; i < cond->names_count; i++)
		tomoyo_put_name_union(&body.names()[i]);
	for (unsigned int i = 0; i < cond->argc; i++)
		tomoyo_put_name(body.argv()[i].value);
	for (unsigned int i = 0; i < cond->envc; i++) {
		tomoyo_put_name(body.envp()[i].name);
		tomoyo_put_name(body.envp()[i].value);
	}
}

struct tomoyo_condition *tomoyo_get_condition(struct tomoyo_acl_param *param)
{
	const struct tomoyo_path_info *transit;
	if (!parse_transit(param, &transit))
		return nullptr;
	char *text = param->data;
	// First pass: validate and count.
	condition_counts counts = {};
	u8 grant_log = TOMOYO_GRANTLOG_AUTO;
	if (!parse_elements(text, param->ns, counts, grant_log, nullptr) ||
	    !tomoyo_rules::counts_fit_record(counts)) {
		tomoyo_put_name(transit);
		return nullptr;
	}
	const condition_layout layout = layout_of(counts);
	auto *entry = static_cast<struct tomoyo_condition *>(kzalloc(layout.size, GFP_NOFS));
	if (!entry) {
		tomoyo_put_name(transit);
		return nullptr;
	}
	entry->size = static_cast<u32>(layout.size);
	entry->transit = transit;
	entry->condc = static_cast<u16>(counts.condc);
	entry->numbers_count = static_cast<u16>(counts.numbers);
	entry->names_count = static_cast<u16>(counts.names);
	entry->argc = static_cast<u16>(counts.argc);
	entry->envc = static_cast<u16>(counts.envc);
	// Second pass: fill the record, using up exactly the counts above (the
	// cursor refuses to store past them).
	condition_body<struct tomoyo_condition> body(entry);
	fill_cursor fill{body.elements(), body.numbers(), body.names(), body.argv(), body.envp(),
			 counts};
	condition_counts filled = {};
	u8 filled_grant_log = TOMOYO_GRANTLOG_AUTO;
	const bool ok = parse_elements(text, param->ns, filled, filled_grant_log, &fill);
	// The record keeps the first pass's counts, so that its layout is the
	// one it was allocated with; slots the second pass did not reach are
	// zero and release nothing.
	entry->condc = static_cast<u16>(counts.condc);
	entry->numbers_count = static_cast<u16>(counts.numbers);
	entry->names_count = static_cast<u16>(counts.names);
	entry->argc = static_cast<u16>(counts.argc);
	entry->envc = static_cast<u16>(counts.envc);
	if (!ok) {
		tomoyo_del_condition(entry);
		kfree(entry);
		return nullptr;
	}
	entry->grant_log = filled_grant_log;
	return commit_condition(entry);
}

bool tomoyo_condition(struct tomoyo_request_info *r, const struct tomoyo_condition *cond)
{
	if (!cond)
		return true;
	struct tomoyo_execve *ee = r->ee;
	struct varno_binprm *bprm = ee ? ee->bprm : nullptr;
	struct tomoyo_obj_info *obj = r->obj;
	if ((cond->argc || cond->envc) && !bprm)
		return false;
	condition_body<const struct tomoyo_condition> body(cond);
	const struct tomoyo_number_union *numbers = body.numbers();
	const struct tomoyo_name_union *names = body.names();
	const struct tomoyo_condition_element *element = body.elements();
	for (unsigned int i = 0; i < cond->condc; i++, element++) {
		const u8 left = element->left;
		const u8 right = element->right;
		const bool equals = element->equals;
		if (left == TOMOYO_ARGV_ENTRY || left == TOMOYO_ENVP_ENTRY)
			continue;
		if (right == TOMOYO_NAME_UNION) {
			const struct tomoyo_name_union *name = names++;
			bool matched;
			if (left == TOMOYO_EXEC_REALPATH) {
				if (!exec_realpath_matches(bprm, name, &matched))
					return false;
			} else {
				const struct tomoyo_path_info *target = obj ? obj->symlink_target : nullptr;
				if (!target)
					return false;
				matched = tomoyo_compare_name_union(target, name) != nullptr;
			}
			if (matched != equals)
				return false;
			continue;
		}
		unsigned long min_v[2] = {0, 0};
		unsigned long max_v[2] = {0, 0};
		const u8 sides[2] = {left, right};
		for (int j = 0; j < 2; j++) {
			if (sides[j] == TOMOYO_NUMBER_UNION)
				continue;
			unsigned long value;
			if (!keyword_value(sides[j], obj, bprm, &value))
				return false;
			min_v[j] = max_v[j] = value;
		}
		if (left == TOMOYO_NUMBER_UNION) {
			const struct tomoyo_number_union *n = numbers++;
			min_v[0] = n->values[0];
			max_v[0] = n->values[1];
		}
		if (right == TOMOYO_NUMBER_UNION) {
			const struct tomoyo_number_union *n = numbers++;
			const bool overlaps = n->group
				? tomoyo_number_matches_group(min_v[0], max_v[0], n->group)
				: min_v[0] <= n->values[1] && max_v[0] >= n->values[0];
			if (overlaps != equals)
				return false;
			continue;
		}
		const bool left_bit = is_perm_constant(left);
		const bool right_bit = is_perm_constant(right);
		if (!left_bit && !right_bit) {
			const bool overlaps = min_v[0] <= max_v[1] && max_v[0] >= min_v[1];
			if (overlaps != equals)
				return false;
			continue;
		}
		if (left_bit && !right_bit && is_perm_keyword(right)) {
			if (((max_v[1] & max_v[0]) != 0) != equals)
				return false;
			continue;
		}
		if (right_bit && !left_bit && is_perm_keyword(left)) {
			if (((max_v[0] & max_v[1]) != 0) != equals)
				return false;
			continue;
		}
		return false;
	}
	if (cond->argc || cond->envc)
		return scan_arguments(ee, body.argv(), cond->argc, body.envp(), cond->envc);
	return true;
}

void tomoyo_get_attributes(struct tomoyo_obj_info *obj)
{
	for (u8 i = 0; i < TOMOYO_MAX_PATH_STAT; i++) {
		const struct path *path = i < TOMOYO_PATH2 ? obj->path1 : obj->path2;
		if (!path || !path->dentry)
			continue;
		const bool parent = i == TOMOYO_PATH1_PARENT || i == TOMOYO_PATH2_PARENT;
		struct dentry *dentry = parent ? dget_parent(path->dentry) : path->dentry;
		if (!dentry)
			continue;
		const struct inode *inode = dentry->d_inode;
		if (inode) {
			struct tomoyo_mini_stat *stat = &obj->stat[i];
			stat->uid = inode->i_uid;
			stat->gid = inode->i_gid;
			stat->ino = inode->i_ino;
			stat->mode = inode->i_mode;
			stat->dev = inode->i_sb->s_dev;
			stat->rdev = inode->i_rdev;
			obj->stat_valid[i] = true;
		}
		if (parent)
			dput(dentry);
	}
}

bool tomoyo_print_condition(struct tomoyo_io_buffer *head, const struct tomoyo_condition *cond)
{
	// Steps: 0 the transit name, 1 the elements (resuming at cond_index),
	// 2 wait for room, 3 the grant-log override and the line end.
	switch (head->r.cond_step) {
	case 0:
		head->r.cond_index = 0;
		head->r.cond_step++;
		if (cond->transit) {
			tomoyo_set_space(head);
			tomoyo_set_string(head, cond->transit->name);
		}
		[[fallthrough]];
	case 1: {
		condition_body<const struct tomoyo_condition> body(cond);
		const struct tomoyo_number_union *numbers = body.numbers();
		const struct tomoyo_name_union *names = body.names();
		const struct tomoyo_argv *argv = body.argv();
		const struct tomoyo_envp *envp = body.envp();
		const struct tomoyo_condition_element *element = body.elements();
		for (unsigned int i = 0; i < cond->condc; i++, element++) {
			const u8 left = element->left;
			const u8 right = element->right;
			// The operands this element uses, in the order they are stored.
			const struct tomoyo_argv *this_argv = left == TOMOYO_ARGV_ENTRY ? argv++ : nullptr;
			const struct tomoyo_envp *this_envp = left == TOMOYO_ENVP_ENTRY ? envp++ : nullptr;
			const struct tomoyo_number_union *left_number =
				left == TOMOYO_NUMBER_UNION ? numbers++ : nullptr;
			const struct tomoyo_number_union *right_number =
				right == TOMOYO_NUMBER_UNION ? numbers++ : nullptr;
			const struct tomoyo_name_union *right_name =
				right == TOMOYO_NAME_UNION ? names++ : nullptr;
			if (i < head->r.cond_index)
				continue;
			if (!tomoyo_flush(head)) {
				head->r.cond_index = static_cast<u16>(i);
				return false;
			}
			tomoyo_set_space(head);
			if (this_argv) {
				tomoyo_io_printf(head, "exec.argv[%lu]%s=\"", this_argv->index,
						 this_argv->is_not ? "!" : "");
				tomoyo_set_string(head, this_argv->value->name);
				tomoyo_set_string(head, "\"");
				continue;
			}
			if (this_envp) {
				tomoyo_set_string(head, "exec.envp[\"");
				tomoyo_set_string(head, this_envp->name->name);
				tomoyo_io_printf(head, "\"]%s=", this_envp->is_not ? "!" : "");
				if (this_envp->value) {
					tomoyo_set_string(head, "\"");
					tomoyo_set_string(head, this_envp->value->name);
					tomoyo_set_string(head, "\"");
				} else {
					tomoyo_set_string(head, "NULL");
				}
				continue;
			}
			if (left_number)
				tomoyo_print_number_union_nospace(head, left_number);
			else
				tomoyo_set_string(head, tomoyo_condition_keyword[left]);
			tomoyo_set_string(head, element->equals ? "=" : "!=");
			if (right_name) {
				if (right_name->group) {
					tomoyo_set_string(head, "@");
					tomoyo_set_string(head, right_name->group->group_name->name);
				} else {
					tomoyo_set_string(head, "\"");
					tomoyo_set_string(head, right_name->filename->name);
					tomoyo_set_string(head, "\"");
				}
			} else if (right_number) {
				tomoyo_print_number_union_nospace(head, right_number);
			} else {
				tomoyo_set_string(head, tomoyo_condition_keyword[right]);
			}
		}
		head->r.cond_index = static_cast<u16>(cond->condc);
		head->r.cond_step++;
		[[fallthrough]];
	}
	case 2:
		if (!tomoyo_flush(head))
			return false;
		head->r.cond_step++;
		[[fallthrough]];
	case 3:
		if (cond->grant_log != TOMOYO_GRANTLOG_AUTO)
			tomoyo_io_printf(head, " grant_log=%s",
					 tomoyo_yesno(cond->grant_log == TOMOYO_GRANTLOG_YES));
		tomoyo_set_lf(head);
		return true;
	}
	return false;
}

} // extern "C"
