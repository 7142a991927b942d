// The pure parts of system-call auditing, kept free of kernel state so
// that they are tested on the host: the call states, the stored return
// code, the evaluation of one rule's fields against a call, the identity
// comparisons, the permission-class match, the splitting of program
// arguments over records and the trimming of a process title.
#pragma once

#include <varno/types.h>
#include <varno/uidgid.h>
#include <uapi/varno/audit.h>

#include "auditfilter_rules.h"

namespace auditsc_rules {

// What a task's calls get.
enum audit_state {
	AUDIT_DISABLED = 0,	 // do not collect
	AUDIT_BUILD_CONTEXT = 1, // collect, record only if a rule or a record asks
	AUDIT_RECORD_CONTEXT = 2, // record at exit
};

// The rule's action as a state: never disables, always records.
constexpr audit_state audit_state_of_action(u32 action)
{
	return action == AUDIT_ALWAYS ? AUDIT_RECORD_CONTEXT : AUDIT_DISABLED;
}

// The result of a call as its context keeps it.
inline constexpr int AUDITSC_RESULT_UNKNOWN = 0;
inline constexpr int AUDITSC_SUCCESS = 1;
inline constexpr int AUDITSC_FAILURE = 2;

// The return code a record shows: the restart codes become "interrupted";
// -515 (restart without a handler's say) is kept.
constexpr long audit_stored_return_code(long code)
{
	switch (code) {
	case -512: // restart when no handler runs
	case -513: // restart whatever the handler
	case -514: // restart without being told
	case -516: // restart through the restart block
		return -4;
	default:
		return code;
	}
}

// A call's number is in a rule's mask only inside the bit map.
inline constexpr u32 AUDIT_MASK_CALLS = AUDIT_BITMASK_WORDS * 32;
constexpr bool audit_in_mask(const u32 *mask, u64 major)
{
	if (major >= AUDIT_MASK_CALLS)
		return false;
	return mask[major / 32] & (1U << (major % 32));
}

// The object of a field: a collected name, or its inode's values.
struct AuditObject {
	unsigned long ino; // ~0UL when no inode is known
	dev_t dev;
	dev_t rdev;
	umode_t mode;
	kuid_t uid;
	kgid_t gid;
	u32 osid;
};
inline constexpr unsigned long AUDIT_OBJECT_NO_INODE = ~0UL;

constexpr u32 audit_dev_major(dev_t dev)
{
	return static_cast<u32>(dev >> 20);
}
constexpr u32 audit_dev_minor(dev_t dev)
{
	return static_cast<u32>(dev & ((1U << 20) - 1));
}

// The task and call that a rule is matched against. has_context is false
// for the task rules at fork: fields that need a call refuse then.
struct AuditSubject {
	bool has_context;
	u32 pid;
	kuid_t uid, euid, suid, fsuid;
	kgid_t gid, egid, sgid, fsgid;
	kuid_t loginuid;
	u32 personality;
	u32 arch;
	int return_valid;
	long return_code;
	unsigned long argv[4];
	unsigned long major;
	// The call's kind (audit_classify_syscall) for the permission field.
	int call_kind;
};

// The call kinds the architecture gives (asm/audit_classes.h keeps the
// same numbers).
inline constexpr int AUDIT_KIND_NATIVE = 0;
inline constexpr int AUDIT_KIND_COMPAT = 1;
inline constexpr int AUDIT_KIND_OPEN = 2;
inline constexpr int AUDIT_KIND_OPENAT = 3;
inline constexpr int AUDIT_KIND_SOCKETCALL = 4;
inline constexpr int AUDIT_KIND_EXECVE = 5;

// The permission bits an open's access mode asks for.
constexpr u32 audit_open_mode_perm(unsigned long flags)
{
	constexpr u32 by_mode[] = {AUDIT_PERM_READ, AUDIT_PERM_WRITE, AUDIT_PERM_READ | AUDIT_PERM_WRITE,
				   AUDIT_PERM_READ | AUDIT_PERM_WRITE};
	return by_mode[flags & 3];
}

// Whether the call touches the asked permission bits. in_class(cls)
// answers for the call's number (audit_match_class).
template <typename InClass>
constexpr bool audit_match_perm(const AuditSubject &s, u32 mask, InClass in_class)
{
	const int n = s.call_kind;
	switch (n) {
	case AUDIT_KIND_NATIVE:
	case AUDIT_KIND_COMPAT: {
		const int off = n == AUDIT_KIND_COMPAT ? 1 : 0;
		if ((mask & AUDIT_PERM_WRITE) && in_class(6 + off))
			return true;
		if ((mask & AUDIT_PERM_READ) && in_class(4 + off))
			return true;
		if ((mask & AUDIT_PERM_ATTR) && in_class(2 + off))
			return true;
		return false;
	}
	case AUDIT_KIND_OPEN:
		return mask & audit_open_mode_perm(s.argv[1]);
	case AUDIT_KIND_OPENAT:
		return mask & audit_open_mode_perm(s.argv[2]);
	case AUDIT_KIND_SOCKETCALL:
		return (mask & AUDIT_PERM_WRITE) && s.argv[0] == 2; // bind
	case AUDIT_KIND_EXECVE:
		return mask & AUDIT_PERM_EXEC;
	default:
		return false;
	}
}

// The identity comparisons of a comparison field: the subject's id
// against the object's owner or group, or two of the subject's ids.
// obj is null when there is no object; a number without a meaning gives
// known = false.
constexpr int audit_field_compare(const AuditSubject &s, const AuditObject *obj, u32 which,
				  auditfilter_rules::AuditOp op, bool &known)
{
	using auditfilter_rules::audit_gid_comparator;
	using auditfilter_rules::audit_uid_comparator;
	known = true;
	auto to_owner = [&](kuid_t left) { return obj ? audit_uid_comparator(left, op, obj->uid) : 0; };
	auto to_group = [&](kgid_t left) { return obj ? audit_gid_comparator(left, op, obj->gid) : 0; };
	switch (which) {
	case 1: return to_owner(s.uid);
	case 2: return to_group(s.gid);
	case 3: return to_owner(s.euid);
	case 4: return to_group(s.egid);
	case 5: return to_owner(s.loginuid);
	case 6: return to_owner(s.suid);
	case 7: return to_group(s.sgid);
	case 8: return to_owner(s.fsuid);
	case 9: return to_group(s.fsgid);
	case 10: return audit_uid_comparator(s.uid, op, s.loginuid);
	case 11: return audit_uid_comparator(s.uid, op, s.euid);
	case 12: return audit_uid_comparator(s.uid, op, s.fsuid);
	case 13: return audit_uid_comparator(s.uid, op, s.suid);
	case 14: return audit_uid_comparator(s.loginuid, op, s.fsuid);
	case 15: return audit_uid_comparator(s.loginuid, op, s.suid);
	case 16: return audit_uid_comparator(s.loginuid, op, s.euid);
	case 17: return audit_uid_comparator(s.euid, op, s.suid);
	case 18: return audit_uid_comparator(s.euid, op, s.fsuid);
	case 19: return audit_uid_comparator(s.suid, op, s.fsuid);
	case 20: return audit_gid_comparator(s.gid, op, s.egid);
	case 21: return audit_gid_comparator(s.gid, op, s.fsgid);
	case 22: return audit_gid_comparator(s.gid, op, s.sgid);
	case 23: return audit_gid_comparator(s.egid, op, s.fsgid);
	case 24: return audit_gid_comparator(s.egid, op, s.sgid);
	case 25: return audit_gid_comparator(s.sgid, op, s.fsgid);
	default:
		known = false;
		return 0;
	}
}

// A field on the objects of the call: its names' labels, devices, inodes,
// owners and types, its watches and trees, its permission classes and
// the comparisons between fields; 0 for any other field.
template <typename Rule, typename Field, typename Env>
constexpr int audit_object_field_match(const Rule &rule, const Field &f, const AuditSubject &s, Env &env)
{
	using namespace auditfilter_rules;
	int result = 0;
	switch (f.type) {
	case AUDIT_OBJ_USER:
	case AUDIT_OBJ_ROLE:
	case AUDIT_OBJ_TYPE:
	case AUDIT_OBJ_LEV_LOW:
	case AUDIT_OBJ_LEV_HIGH:
		result = env.for_each_object([&](const AuditObject &o) { return env.lsm_object(f, o); });
		if (!result)
			result = env.ipc_lsm_object(f);
		break;
	case AUDIT_DEVMAJOR:
		result = env.for_each_object([&](const AuditObject &o) {
			return audit_comparator(audit_dev_major(o.dev), f.op, f.val) ||
			       audit_comparator(audit_dev_major(o.rdev), f.op, f.val);
		});
		break;
	case AUDIT_DEVMINOR:
		result = env.for_each_object([&](const AuditObject &o) {
			return audit_comparator(audit_dev_minor(o.dev), f.op, f.val) ||
			       audit_comparator(audit_dev_minor(o.rdev), f.op, f.val);
		});
		break;
	case AUDIT_INODE:
		result = env.for_each_object([&](const AuditObject &o) {
			return audit_comparator(static_cast<u32>(o.ino), f.op, f.val);
		});
		break;
	case AUDIT_OBJ_UID:
		result = env.for_each_object(
			[&](const AuditObject &o) { return audit_uid_comparator(o.uid, f.op, f.uid); });
		break;
	case AUDIT_OBJ_GID:
		result = env.for_each_object(
			[&](const AuditObject &o) { return audit_gid_comparator(o.gid, f.op, f.gid); });
		break;
	case AUDIT_WATCH:
		result = env.watch_matches(rule);
		break;
	case AUDIT_DIR:
		if (s.has_context)
			result = env.tree_matches(rule);
		break;
	case AUDIT_PERM:
		if (s.has_context)
			result = audit_match_perm(s, f.val, [&](int cls) { return env.in_class(cls); });
		break;
	case AUDIT_FILETYPE:
		if (s.has_context)
			result = env.for_each_object([&](const AuditObject &o) {
				return o.ino != AUDIT_OBJECT_NO_INODE && (o.mode & AUDIT_FILETYPE_BITS) == f.val;
			});
		break;
	case AUDIT_FIELD_COMPARE: {
		bool known = true;
		if (f.val >= 1 && f.val <= 9) {
			// Against the owner or group of any object.
			result = env.for_each_object([&](const AuditObject &o) {
				return audit_field_compare(s, &o, f.val, f.op, known) != 0;
			});
		} else {
			result = audit_field_compare(s, nullptr, f.val, f.op, known);
		}
		if (!known)
			env.missing_compare();
		break;
	}
	default:
		break;
	}
	return result;
}

// A field on the subject and its call (its ids, personality, arch, labels,
// exit, arguments); the object fields are left to
// audit_object_field_match.
template <typename Rule, typename Field, typename Env>
constexpr int audit_field_match(const Rule &rule, const Field &f, const AuditSubject &s, Env &env)
{
	using namespace auditfilter_rules;
	int result = 0;
	switch (f.type) {
	case AUDIT_PID:
		result = audit_comparator(s.pid, f.op, f.val);
		break;
	case AUDIT_PPID:
		if (s.has_context)
			result = audit_comparator(env.ppid(), f.op, f.val);
		break;
	case AUDIT_UID:
		result = audit_uid_comparator(s.uid, f.op, f.uid);
		break;
	case AUDIT_EUID:
		result = audit_uid_comparator(s.euid, f.op, f.uid);
		break;
	case AUDIT_SUID:
		result = audit_uid_comparator(s.suid, f.op, f.uid);
		break;
	case AUDIT_FSUID:
		result = audit_uid_comparator(s.fsuid, f.op, f.uid);
		break;
	case AUDIT_GID:
	case AUDIT_EGID: {
		const kgid_t own = f.type == AUDIT_GID ? s.gid : s.egid;
		result = audit_gid_comparator(own, f.op, f.gid);
		const bool member = f.type == AUDIT_GID ? env.in_group(f.gid) : env.in_egroup(f.gid);
		if (f.op == AuditOp::Audit_equal && !result)
			result = member;
		else if (f.op == AuditOp::Audit_not_equal && result)
			result = !member;
		break;
	}
	case AUDIT_SGID:
		result = audit_gid_comparator(s.sgid, f.op, f.gid);
		break;
	case AUDIT_FSGID:
		result = audit_gid_comparator(s.fsgid, f.op, f.gid);
		break;
	case AUDIT_LOGINUID:
		if (s.has_context)
			result = audit_uid_comparator(s.loginuid, f.op, f.uid);
		break;
	case AUDIT_LOGINUID_SET:
		result = audit_comparator(uid_valid(s.loginuid) ? 1 : 0, f.op, f.val);
		break;
	case AUDIT_PERS:
		result = audit_comparator(s.personality, f.op, f.val);
		break;
	case AUDIT_ARCH:
		if (s.has_context)
			result = audit_comparator(s.arch, f.op, f.val);
		break;
	case AUDIT_SUBJ_USER:
	case AUDIT_SUBJ_ROLE:
	case AUDIT_SUBJ_TYPE:
	case AUDIT_SUBJ_SEN:
	case AUDIT_SUBJ_CLR:
		result = env.lsm_subject(f);
		break;
	case AUDIT_EXIT:
		if (s.has_context && s.return_valid != AUDITSC_RESULT_UNKNOWN)
			result = audit_comparator(static_cast<u32>(s.return_code), f.op, f.val);
		break;
	case AUDIT_SUCCESS:
		if (s.has_context && s.return_valid != AUDITSC_RESULT_UNKNOWN)
			result = audit_comparator(static_cast<u32>(s.return_valid), f.op,
						  f.val ? AUDITSC_SUCCESS : AUDITSC_FAILURE);
		break;
	case AUDIT_ARG0:
	case AUDIT_ARG1:
	case AUDIT_ARG2:
	case AUDIT_ARG3:
		if (s.has_context)
			result = audit_comparator(static_cast<u32>(s.argv[f.type - AUDIT_ARG0]), f.op, f.val);
		break;
	case AUDIT_FILTERKEY:
		result = 1;
		break;
	default:
		result = audit_object_field_match(rule, f, s, env);
		break;
	}
	return result;
}

// Whether every field of a rule accepts the subject. Env gives what the
// kernel alone knows:
//   ppid()                     the parent's thread-group id (cached)
//   in_group(gid), in_egroup(gid)  group membership, supplementary too
//   for_each_object(f)         f(const AuditObject &) over the given name,
//                              else every collected name; true when f
//                              accepted one
//   lsm_subject(field)         a subject label field's match
//   lsm_object(field, obj)     an object label field's match
//   ipc_lsm_object(field)      the IPC object's label, when that is the
//                              call's special record
//   watch_matches(rule)        the rule's watch against the given name
//   tree_matches(rule)         the rule's tree among the call's chunks
//   in_class(cls)              the call's number in a class
//   missing_compare()          a comparison number without a meaning
template <typename Rule, typename Env>
constexpr bool audit_fields_match(const Rule &rule, const AuditSubject &s, Env &env)
{
	for (u32 i = 0; i < rule.field_count; i++)
		if (!audit_field_match(rule, rule.fields[i], s, env))
			return false;
	return true;
}

// ---- Program arguments over records ----

// Bytes of argument text a record holds, and the piece sizes.
inline constexpr long MAX_EXECVE_AUDIT_LEN = 7500;
inline constexpr long MAX_EXECVE_HEX_PIECE = MAX_EXECVE_AUDIT_LEN / 2;
inline constexpr long MAX_ARG_STRLEN_AUDIT = 131071;

// The bytes a field " a<i>=" and its separator cost beyond the text.
constexpr long audit_execve_overhead(int i)
{
	long digits = 1;
	for (int n = i; n >= 10; n /= 10)
		digits++;
	return digits + 5;
}

constexpr long audit_execve_piece_size(bool hex)
{
	return hex ? MAX_EXECVE_HEX_PIECE : MAX_EXECVE_AUDIT_LEN;
}

// Whether a piece of piece_len bytes still fits in the current record
// after len_sent bytes: when not, the record is ended and a new one begun.
constexpr bool audit_execve_fits(long overhead, long len_sent, long piece_len, bool hex)
{
	const long room = MAX_EXECVE_AUDIT_LEN - overhead - len_sent - (hex ? 2 * piece_len : piece_len);
	return room >= 0;
}

// The bytes one written piece adds to the record's running count.
constexpr long audit_execve_piece_cost(long overhead, long piece_len, bool hex)
{
	return overhead + (hex ? 2 * piece_len : piece_len);
}

// ---- The process title ----

// The length of the title once trailing bytes that do not print are
// dropped; a single such byte leaves nothing.
template <typename IsPrint>
constexpr size_t audit_proctitle_rtrim(const unsigned char *title, size_t len, IsPrint is_print)
{
	while (len > 0 && !is_print(title[len - 1]))
		len--;
	return len;
}

} // namespace auditsc_rules
