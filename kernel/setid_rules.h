// The permission rules of the set*id calls, on the four IDs of one kind
// (user or group) as global values. Kept free of kernel state so that
// they can be checked as a table.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace setid {

// A value that was not given (-1 from the caller): leave unchanged. No
// global ID has this value, since it is never mapped.
constexpr u32 UNCHANGED = 0xffffffffu;

struct ids {
	u32 real, eff, saved, fs;
	constexpr bool operator==(const ids &) const = default;
};

constexpr bool given(u32 id)
{
	return id != UNCHANGED;
}

// setuid/setgid: privileged, all four; else only to the real or saved ID,
// which changes the effective and file-system IDs.
constexpr int set_one(const ids &old, bool privileged, u32 id, ids *out)
{
	*out = old;
	if (privileged) {
		*out = {id, id, id, id};
		return 0;
	}
	if (id != old.real && id != old.saved)
		return -EPERM;
	out->eff = out->fs = id;
	return 0;
}

// setreuid/setregid.
constexpr int set_real_effective(const ids &old, bool privileged, u32 rid, u32 eid, ids *out)
{
	*out = old;
	if (given(rid)) {
		if (rid != old.real && rid != old.eff && !privileged)
			return -EPERM;
		out->real = rid;
	}
	if (given(eid)) {
		if (eid != old.real && eid != old.eff && eid != old.saved && !privileged)
			return -EPERM;
		out->eff = eid;
	}
	// The saved ID follows the effective one whenever the real ID is set
	// or the effective one moves away from the real one.
	if (given(rid) || (given(eid) && eid != old.real))
		out->saved = out->eff;
	out->fs = out->eff;
	return 0;
}

// setresuid/setresgid: unprivileged, each given ID must be one of the old
// real, effective and saved IDs.
constexpr int set_real_effective_saved(const ids &old, bool privileged, u32 rid, u32 eid, u32 sid,
				       ids *out)
{
	*out = old;
	if (!privileged) {
		const u32 wanted[] = {rid, eid, sid};
		for (u32 id : wanted) {
			if (given(id) && id != old.real && id != old.eff && id != old.saved)
				return -EPERM;
		}
	}
	if (given(rid))
		out->real = rid;
	if (given(eid))
		out->eff = eid;
	if (given(sid))
		out->saved = sid;
	out->fs = out->eff;
	return 0;
}

// setfsuid/setfsgid: whether the file-system ID changes to id.
constexpr bool may_set_fs(const ids &old, bool privileged, u32 id)
{
	bool allowed = id == old.real || id == old.eff || id == old.saved || id == old.fs || privileged;
	return allowed && id != old.fs;
}

} // namespace setid
