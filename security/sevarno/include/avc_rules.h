// The arithmetic of the SEVarno access vector cache: the slot of a key,
// the slot a reclaim attempt takes, and which bits a check audits.
#pragma once

#include <varno/types.h>

namespace avc_rules {

inline constexpr u32 slot_mask = 511; // 512 slots

// The slot of (ssid, tsid, tclass), computed in 32 bits.
constexpr u32 hash(u32 ssid, u32 tsid, u16 tclass)
{
	return (ssid ^ (tsid << 2) ^ (static_cast<u32>(tclass) << 4)) & slot_mask;
}

// The slot a reclaim attempt tries, from the new value of the round-robin
// hint.
constexpr u32 reclaim_slot(int hint)
{
	return static_cast<u32>(hint) & slot_mask;
}

// The bits a check audits. Denied bits are audited when the audit-deny
// vector (override, or the decision's own when override is 0) names them;
// a check that failed with nothing denied audits every requested bit as
// denied; a granted check audits the bits of its audit-allow vector.
// *denied gets the denied bits.
constexpr u32 audit_required(u32 requested, u32 allowed, u32 auditallow, u32 auditdeny, int result,
			     u32 auditdeny_override, u32 *denied)
{
	u32 d = requested & ~allowed;
	u32 audited;
	if (d) {
		audited = d & (auditdeny_override ? auditdeny_override : auditdeny);
	} else if (result) {
		audited = d = requested;
	} else {
		audited = requested & auditallow;
	}
	*denied = d;
	return audited;
}

} // namespace avc_rules
