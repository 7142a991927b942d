// fanotify's argument checks and record mask, run by the kernel and checked
// by the host tests.
#pragma once

#include <uapi/varno/fanotify.h>
#include <varno/errno.h>
#include <varno/types.h>

namespace fanotify_rules {

inline constexpr u32 init_flags_known = 0x3F;
inline constexpr u32 class_bits = 0x0C;
// Access mode and the open flags an event's descriptor may carry.
inline constexpr u32 event_f_flags_known = 0x001C9C03;
inline constexpr u32 access_mode_bits = 0x3;
inline constexpr u32 mark_flags_known = 0xFF;
// What a mark may ask for once the directory bit is taken out: the five
// notification events and the children's events.
inline constexpr u32 mark_events_known = 0x0800003B;
inline constexpr u32 is_dir_bit = 0x40000000;
inline constexpr u32 record_bits = 0x0003403B;

// 0, or -EINVAL for bad flags of fanotify_init (the capability is
// checked before).
constexpr int check_init(u32 flags, u32 event_f_flags)
{
	if (flags & ~init_flags_known)
		return -EINVAL;
	if (event_f_flags & ~event_f_flags_known)
		return -EINVAL;
	if ((event_f_flags & access_mode_bits) == access_mode_bits)
		return -EINVAL;
	if ((flags & class_bits) == class_bits)
		return -EINVAL;
	return 0;
}

// The group priority of a class (a valid one).
constexpr unsigned int class_priority(u32 flags)
{
	return (flags & class_bits) == FANI_CLASS_CONTENT ? 1 : (flags & class_bits) == FANI_CLASS_PRE_CONTENT ? 2 : 0;
}

struct MarkArgs {
	int error;
	u32 flags; // with FANM_ONDIR when the directory bit was asked for
	u32 mask;  // without the directory bit
};

// The checks of fanotify_mark before its descriptor is looked at.
constexpr MarkArgs check_mark(u32 flags, u64 mask)
{
	if (mask >> 32)
		return {-EINVAL, 0, 0};
	if (flags & ~mark_flags_known)
		return {-EINVAL, 0, 0};
	const u32 op = flags & (FANM_ADD | FANM_REMOVE | FANM_FLUSH);
	if (op == FANM_ADD || op == FANM_REMOVE) {
		if (!mask)
			return {-EINVAL, 0, 0};
	} else if (op == FANM_FLUSH) {
		if (flags & ~(FANM_FLUSH | FANM_MOUNT))
			return {-EINVAL, 0, 0};
	} else {
		return {-EINVAL, 0, 0};
	}
	u32 m = static_cast<u32>(mask);
	if (m & is_dir_bit) {
		flags |= FANM_ONDIR;
		m &= ~is_dir_bit;
	}
	if (m & ~mark_events_known)
		return {-EINVAL, 0, 0};
	return {0, flags, m};
}

constexpr u64 record_mask(u32 event_mask) { return event_mask & record_bits; }

} // namespace fanotify_rules
