// Quota identifiers: a kernel user, group or project id with its type,
// compared and ordered the same in every namespace.
#pragma once

#include <varno/types.h>
#include <varno/uidgid.h>

// Quota types. User and group quota are kept per instance; project
// identifiers exist for the extended commands only.
enum quota_type : int {
	USRQUOTA = 0,
	GRPQUOTA = 1,
	PRJQUOTA = 2,
};
inline constexpr int MAXQUOTAS = 2;

// A quota identifier: a kernel user, group or project id with its type,
// passed by value.
struct kqid {
	union {
		kuid_t uid;
		kgid_t gid;
		kprojid_t projid;
	};
	enum quota_type type;
};

extern "C" {
// An unknown type is an internal error that stops the system.
[[noreturn]] void qid_bad_type(int type);
}

constexpr u32 qid_raw(struct kqid qid)
{
	switch (qid.type) {
	case USRQUOTA:
		return __kuid_val(qid.uid);
	case GRPQUOTA:
		return __kgid_val(qid.gid);
	case PRJQUOTA:
		return __kprojid_val(qid.projid);
	}
	qid_bad_type(qid.type);
}

constexpr bool qid_eq(struct kqid left, struct kqid right)
{
	return left.type == right.type && qid_raw(left) == qid_raw(right);
}

// Users before groups before projects, then by identifier.
constexpr bool qid_lt(struct kqid left, struct kqid right)
{
	if (left.type != right.type)
		return left.type < right.type;
	return qid_raw(left) < qid_raw(right);
}

constexpr bool qid_valid(struct kqid qid) { return qid_raw(qid) != 0xffffffffu; }

constexpr struct kqid make_kqid_uid(kuid_t uid)
{
	struct kqid q{};
	q.uid = uid;
	q.type = USRQUOTA;
	return q;
}
constexpr struct kqid make_kqid_gid(kgid_t gid)
{
	struct kqid q{};
	q.gid = gid;
	q.type = GRPQUOTA;
	return q;
}
constexpr struct kqid make_kqid_projid(kprojid_t projid)
{
	struct kqid q{};
	q.projid = projid;
	q.type = PRJQUOTA;
	return q;
}
// The invalid identifier of a type.
constexpr struct kqid make_kqid_invalid(enum quota_type type)
{
	switch (type) {
	case USRQUOTA:
		return make_kqid_uid(INVALID_UID);
	case GRPQUOTA:
		return make_kqid_gid(INVALID_GID);
	case PRJQUOTA:
		return make_kqid_projid(INVALID_PROJID);
	}
	qid_bad_type(type);
}

