// The pure parts of the audit rules, kept free of kernel state so that
// they are tested on the host: the operators and their comparison, the
// checks of a rule's list, action and fields, the old form of the
// login-user field, the expansion of class bits, the string area, the
// path-name helpers, and the decisions of the record-type and
// user-message filters.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>
#include <varno/uidgid.h>
#include <uapi/varno/audit.h>
#include <uapi/varno/limits.h>

namespace auditfilter_rules {

// The internal operators; Audit_bad stands for a wire word that names
// none, and is refused at load.
enum class AuditOp : u8 {
	Audit_equal,
	Audit_not_equal,
	Audit_bitmask,
	Audit_bittest,
	Audit_lt,
	Audit_gt,
	Audit_le,
	Audit_ge,
	Audit_bad,
};

// The wire word of each internal operator, in enumerator order.
inline constexpr u32 audit_ops[] = {
	AUDIT_EQUAL,	 AUDIT_NOT_EQUAL,		 AUDIT_BIT_MASK, AUDIT_BIT_TEST,
	AUDIT_LESS_THAN, AUDIT_GREATER_THAN, AUDIT_LESS_THAN_OR_EQUAL, AUDIT_GREATER_THAN_OR_EQUAL,
};
static_assert(sizeof(audit_ops) / sizeof(audit_ops[0]) == static_cast<size_t>(AuditOp::Audit_bad));

// The internal operator of a wire word: only an exact match counts.
constexpr AuditOp audit_to_op(u32 wire)
{
	for (size_t i = 0; i < sizeof(audit_ops) / sizeof(audit_ops[0]); i++) {
		if (audit_ops[i] == wire)
			return static_cast<AuditOp>(i);
	}
	return AuditOp::Audit_bad;
}

constexpr u32 audit_op_to_wire(AuditOp op)
{
	return audit_ops[static_cast<size_t>(op)];
}

// Compares left with right under op, as unsigned 32-bit values.
constexpr int audit_comparator(u32 left, AuditOp op, u32 right)
{
	switch (op) {
	case AuditOp::Audit_equal:
		return left == right;
	case AuditOp::Audit_not_equal:
		return left != right;
	case AuditOp::Audit_lt:
		return left < right;
	case AuditOp::Audit_le:
		return left <= right;
	case AuditOp::Audit_gt:
		return left > right;
	case AuditOp::Audit_ge:
		return left >= right;
	case AuditOp::Audit_bitmask:
		return (left & right) != 0;
	case AuditOp::Audit_bittest:
		return (left & right) == right;
	case AuditOp::Audit_bad:
		break;
	}
	return 0;
}

// Ids compare their numeric values; a bit operator never reaches these
// (the load checks refuse it), and gives no match if it did.
constexpr int audit_uid_comparator(kuid_t left, AuditOp op, kuid_t right)
{
	if (op == AuditOp::Audit_bitmask || op == AuditOp::Audit_bittest)
		return 0;
	return audit_comparator(__kuid_val(left), op, __kuid_val(right));
}

constexpr int audit_gid_comparator(kgid_t left, AuditOp op, kgid_t right)
{
	if (op == AuditOp::Audit_bitmask || op == AuditOp::Audit_bittest)
		return 0;
	return audit_comparator(__kgid_val(left), op, __kgid_val(right));
}

// The old form of "login user unset": field 9 with the all-ones value,
// kept as field 24 with value 0 and the rule marked with this bit.
inline constexpr u32 AUDIT_LOGINUID_LEGACY = 0x1;
inline constexpr u32 loginuid_unset = 0xffffffff;

constexpr bool audit_loginuid_old_form(u32 type, u32 val)
{
	return type == AUDIT_LOGINUID && val == loginuid_unset;
}

// A field as the rule is listed back: an old-form rule's field 24 of
// value 0 goes back as it was given.
constexpr void audit_field_to_wire(u32 pflags, u32 &type, u32 &val)
{
	if ((pflags & AUDIT_LOGINUID_LEGACY) && type == AUDIT_LOGINUID_SET && val == 0) {
		type = AUDIT_LOGINUID;
		val = loginuid_unset;
	}
}

constexpr bool audit_is_uid_field(u32 type)
{
	return (type >= AUDIT_UID && type <= AUDIT_FSUID) || type == AUDIT_LOGINUID || type == AUDIT_OBJ_UID;
}

constexpr bool audit_is_gid_field(u32 type)
{
	return (type >= AUDIT_GID && type <= AUDIT_FSGID) || type == AUDIT_OBJ_GID;
}

// The security-label fields, subject and object.
constexpr bool audit_is_lsm_field(u32 type)
{
	return (type >= AUDIT_SUBJ_USER && type <= AUDIT_SUBJ_CLR) ||
	       (type >= AUDIT_OBJ_USER && type <= AUDIT_OBJ_LEV_HIGH);
}

// Fields whose value is the length of a string in the rule's buf.
constexpr bool audit_is_string_field(u32 type)
{
	return audit_is_lsm_field(type) || type == AUDIT_WATCH || type == AUDIT_DIR || type == AUDIT_FILTERKEY;
}

// The list a rule goes on: the list number, or -EINVAL for a list that
// takes no rules (the watch list, or the entry list with the always
// action), an action other than never and always, or too many fields.
// deprecated is set for the obsolete action, which the caller reports.
constexpr int audit_rule_header(u32 flags, u32 action, u32 field_count, bool &deprecated)
{
	deprecated = false;
	const u32 listnr = flags & ~static_cast<u32>(AUDIT_FILTER_PREPEND);
	switch (listnr) {
	case AUDIT_FILTER_ENTRY:
		if (action == AUDIT_ALWAYS)
			return -EINVAL;
		break;
	case AUDIT_FILTER_USER:
	case AUDIT_FILTER_TASK:
	case AUDIT_FILTER_EXIT:
	case AUDIT_FILTER_TYPE:
		break;
	default:
		return -EINVAL;
	}
	if (action == AUDIT_POSSIBLE) {
		deprecated = true;
		return -EINVAL;
	}
	if (action != AUDIT_NEVER && action != AUDIT_ALWAYS)
		return -EINVAL;
	if (field_count > AUDIT_MAX_FIELDS)
		return -EINVAL;
	return static_cast<int>(listnr);
}

// The load check of one field (after the old login-user form has been
// turned into field 24): 0, or -EINVAL.
constexpr int audit_field_valid(u32 listnr, u32 type, AuditOp op, u32 val)
{
	const bool bit_op = op == AuditOp::Audit_bitmask || op == AuditOp::Audit_bittest;
	const bool eq_op = op == AuditOp::Audit_equal || op == AuditOp::Audit_not_equal;
	if (op == AuditOp::Audit_bad)
		return -EINVAL;
	switch (type) {
	case AUDIT_PID:
	case AUDIT_UID:
	case AUDIT_EUID:
	case AUDIT_SUID:
	case AUDIT_FSUID:
	case AUDIT_GID:
	case AUDIT_EGID:
	case AUDIT_SGID:
	case AUDIT_FSGID:
	case AUDIT_LOGINUID:
	case AUDIT_PERS:
	case AUDIT_PPID:
	case AUDIT_DEVMAJOR:
	case AUDIT_DEVMINOR:
	case AUDIT_EXIT:
	case AUDIT_SUCCESS:
	case AUDIT_OBJ_UID:
	case AUDIT_OBJ_GID:
		return bit_op ? -EINVAL : 0;
	case AUDIT_MSGTYPE:
		if (bit_op || (listnr != AUDIT_FILTER_USER && listnr != AUDIT_FILTER_TYPE))
			return -EINVAL;
		return 0;
	case AUDIT_ARCH:
		return eq_op ? 0 : -EINVAL;
	case AUDIT_LOGINUID_SET:
		return eq_op && val <= 1 ? 0 : -EINVAL;
	case AUDIT_INODE:
		return eq_op && listnr == AUDIT_FILTER_EXIT ? 0 : -EINVAL;
	case AUDIT_WATCH:
	case AUDIT_DIR:
		return listnr == AUDIT_FILTER_EXIT ? 0 : -EINVAL;
	case AUDIT_PERM:
		return val & ~static_cast<u32>(AUDIT_PERM_EXEC | AUDIT_PERM_WRITE | AUDIT_PERM_READ | AUDIT_PERM_ATTR)
			       ? -EINVAL
			       : 0;
	case AUDIT_FILETYPE:
		return val & ~static_cast<u32>(AUDIT_FILETYPE_BITS) ? -EINVAL : 0;
	case AUDIT_FIELD_COMPARE:
		return val > AUDIT_MAX_FIELD_COMPARE ? -EINVAL : 0;
	case AUDIT_ARG0:
	case AUDIT_ARG1:
	case AUDIT_ARG2:
	case AUDIT_ARG3:
		return 0;
	case AUDIT_FILTERKEY:
		return val > AUDIT_MAX_KEY_LEN ? -EINVAL : 0;
	default:
		return audit_is_lsm_field(type) ? 0 : -EINVAL;
	}
}

// Class bits: bit (2,047 - i) of a rule's mask names class i; each set one
// is cleared and replaced by the calls of the class, when registered.
// class_mask(i) gives the class's AUDIT_BITMASK_WORDS words or none.
template <typename ClassMask>
constexpr void audit_expand_classes(u32 *mask, ClassMask class_mask)
{
	constexpr u32 top = AUDIT_BITMASK_WORDS * 32 - 1;
	for (u32 i = 0; i < 16; i++) {
		const u32 bit = top - i;
		const u32 word = bit / 32;
		const u32 flag = 1U << (bit % 32);
		if (!(mask[word] & flag))
			continue;
		mask[word] &= ~flag;
		if (const u32 *cls = class_mask(static_cast<int>(i))) {
			for (int w = 0; w < AUDIT_BITMASK_WORDS; w++)
				mask[w] |= cls[w];
		}
	}
}

// Whether len bytes may be taken from a string area with remain bytes
// left: 0, -EINVAL (no area, an empty string, or one beyond the area) or
// -ENAMETOOLONG (longer than a path).
constexpr int audit_unpack_check(bool have_buf, size_t remain, size_t len)
{
	if (!have_buf || len == 0 || len > remain)
		return -EINVAL;
	if (len > PATH_MAX)
		return -ENAMETOOLONG;
	return 0;
}

// Whether len bytes at path name a watchable path: absolute, and not
// ending with a slash (a watch names one entry of a directory).
constexpr bool audit_watch_path_valid(const char *path, size_t len)
{
	return len > 0 && path[0] == '/' && path[len - 1] != '/';
}

// The length of the directory part of a path, its final slash included:
// trailing slashes are skipped, then the scan goes back to the slash
// before the last component; 0 when there is none.
constexpr int parent_len(const char *path)
{
	int end = 0;
	while (path[end])
		end++;
	if (!end)
		return 0;
	int p = end - 1;
	while (p > 0 && path[p] == '/')
		p--;
	while (p > 0 && path[p] != '/')
		p--;
	return path[p] == '/' ? p + 1 : 0;
}

// 0 when the last component of path, past its first parentlen bytes (or
// past its directory part when parentlen is -1), is dname exactly;
// trailing slashes are not part of the component.
constexpr int audit_compare_dname_path(const char *dname, const char *path, int parentlen)
{
	int pathlen = 0;
	while (path[pathlen])
		pathlen++;
	const int start = parentlen == -1 ? parent_len(path) : parentlen;
	if (start < 0 || start > pathlen)
		return 1;
	int end = pathlen;
	while (end > start && path[end - 1] == '/')
		end--;
	int i = 0;
	for (; start + i < end; i++) {
		if (dname[i] != path[start + i])
			return 1;
	}
	return dname[i] ? 1 : 0;
}

// Record-type exclusion for one rule of the type list: it matches when it
// has a record-type field and every record-type field accepts the type;
// other fields and the action do not count.
template <typename Field>
constexpr bool audit_type_rule_matches(const Field *fields, u32 field_count, int type)
{
	bool any = false;
	for (u32 i = 0; i < field_count; i++) {
		const Field &f = fields[i];
		if (f.type != AUDIT_MSGTYPE)
			continue;
		if (!audit_comparator(static_cast<u32>(type), f.op, f.val))
			return false;
		any = true;
	}
	return any;
}

// The sender of a user message, as the user-message filter sees it.
struct UserMsgSender {
	u32 pid; // thread, in its own namespace
	kuid_t uid;
	kgid_t gid;
	kuid_t loginuid;
};

// Whether every field of a user-list rule accepts the sender and type.
// lsm_match(field) decides a subject security field; any field type the
// filter does not evaluate makes the rule not match.
template <typename Field, typename LsmMatch>
constexpr bool audit_user_rule_matches(const Field *fields, u32 field_count, const UserMsgSender &s, int type,
				       LsmMatch lsm_match)
{
	for (u32 i = 0; i < field_count; i++) {
		const Field &f = fields[i];
		int result = 0;
		switch (f.type) {
		case AUDIT_PID:
			result = audit_comparator(s.pid, f.op, f.val);
			break;
		case AUDIT_UID:
			result = audit_uid_comparator(s.uid, f.op, f.uid);
			break;
		case AUDIT_GID:
			result = audit_gid_comparator(s.gid, f.op, f.gid);
			break;
		case AUDIT_LOGINUID:
			result = audit_uid_comparator(s.loginuid, f.op, f.uid);
			break;
		case AUDIT_LOGINUID_SET:
			result = audit_comparator(uid_valid(s.loginuid) ? 1 : 0, f.op, f.val);
			break;
		case AUDIT_MSGTYPE:
			result = audit_comparator(static_cast<u32>(type), f.op, f.val);
			break;
		case AUDIT_SUBJ_USER:
		case AUDIT_SUBJ_ROLE:
		case AUDIT_SUBJ_TYPE:
		case AUDIT_SUBJ_SEN:
		case AUDIT_SUBJ_CLR:
			result = lsm_match(f);
			break;
		default:
			break;
		}
		if (!result)
			return false;
	}
	return true;
}

// The decision of the first matching user-list rule: always logs, never
// does not.
constexpr int audit_user_rule_decision(u32 action)
{
	return action == AUDIT_ALWAYS ? 1 : 0;
}

} // namespace auditfilter_rules
