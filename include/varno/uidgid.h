// User, group and project identifiers inside the kernel.
//
// A kuid_t/kgid_t/kprojid_t holds an identifier of the one global space, that
// of the initial user namespace. The wrapper records keep them from being
// mixed up with the numbers user programs pass, which are only meaningful
// relative to a namespace (make_kuid and from_kuid convert between the two).
#pragma once

#include <varno/types.h>

using uid_t = unsigned int;
using gid_t = unsigned int;
using projid_t = unsigned int;

struct kuid_t {
	uid_t val;
};
struct kgid_t {
	gid_t val;
};
struct kprojid_t {
	projid_t val;
};
static_assert(sizeof(kuid_t) == 4 && sizeof(kgid_t) == 4 && sizeof(kprojid_t) == 4);

#define KUIDT_INIT(value) (kuid_t{static_cast<uid_t>(value)})
#define KGIDT_INIT(value) (kgid_t{static_cast<gid_t>(value)})
#define KPROJIDT_INIT(value) (kprojid_t{static_cast<projid_t>(value)})

constexpr kuid_t GLOBAL_ROOT_UID{0};
constexpr kgid_t GLOBAL_ROOT_GID{0};
// The identifier that is never mapped: conversions give it for an unmapped
// value.
constexpr kuid_t INVALID_UID{0xffffffffu};
constexpr kgid_t INVALID_GID{0xffffffffu};
constexpr kprojid_t INVALID_PROJID{0xffffffffu};

static constexpr inline uid_t __kuid_val(kuid_t uid) { return uid.val; }
static constexpr inline gid_t __kgid_val(kgid_t gid) { return gid.val; }
static constexpr inline projid_t __kprojid_val(kprojid_t projid) { return projid.val; }

static constexpr inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static constexpr inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
static constexpr inline bool projid_eq(kprojid_t a, kprojid_t b) { return a.val == b.val; }
static constexpr inline bool uid_lt(kuid_t a, kuid_t b) { return a.val < b.val; }
static constexpr inline bool gid_lt(kgid_t a, kgid_t b) { return a.val < b.val; }
static constexpr inline bool gid_gt(kgid_t a, kgid_t b) { return a.val > b.val; }
static constexpr inline bool uid_valid(kuid_t uid) { return !uid_eq(uid, INVALID_UID); }
static constexpr inline bool gid_valid(kgid_t gid) { return !gid_eq(gid, INVALID_GID); }
static constexpr inline bool projid_valid(kprojid_t projid) { return !projid_eq(projid, INVALID_PROJID); }
