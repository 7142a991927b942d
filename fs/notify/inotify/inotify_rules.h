// The arithmetic of inotify that the kernel runs and the host tests check:
// the argument check of a watch mask, the mark mask made from it, the mask
// a record shows, the padded name area, and the merge rule of two events.
#pragma once

#include <varno/types.h>

namespace inotify_rules {

// Every bit a watch mask may carry: the twelve events, unmount, overflow,
// ignored, the watch flags and the is-directory bit.
inline constexpr u32 known_bits = 0xE700EFFFu;
// A watch always hears its removal notice, its children and unmounts.
inline constexpr u32 always_in_mark = 0x0800A000u;
// The user bits a mark keeps: the events, exclude-unlinked and one-shot.
inline constexpr u32 kept_from_user = 0x84000FFFu;
// What a record shows: events, unmount, overflow, ignored, is-directory.
inline constexpr u32 shown_in_record = 0x4000EFFFu;
inline constexpr u32 ignored_bit = 0x00008000u;

constexpr bool mask_valid(u32 mask) { return (mask & known_bits) != 0; }

constexpr u32 mark_mask(u32 user_mask) { return always_in_mark | (user_mask & kept_from_user); }

constexpr u32 user_mask(u32 event_mask) { return event_mask & shown_in_record; }

// The name area after a record's header: the name and its terminator,
// rounded up to 16 bytes; none for no name.
constexpr u32 name_area(u32 name_len) { return name_len ? (name_len + 1 + 15) & ~15u : 0; }

// Whether a new event folds into the newest queued one: not after a
// removal notice; same mask, same inode, same name (or both none). Watch
// descriptors and cookies are not compared.
inline bool events_merge(u32 old_mask, const void *old_inode, int old_name_len, const char *old_name, u32 new_mask,
			 const void *new_inode, int new_name_len, const char *new_name)
{
	if (old_mask & ignored_bit)
		return false;
	if (old_mask != new_mask || old_inode != new_inode || old_name_len != new_name_len)
		return false;
	for (int i = 0; i < old_name_len; i++)
		if (old_name[i] != new_name[i])
			return false;
	return true;
}

} // namespace inotify_rules
