// inotify as user programs see it: the watch flags of inotify_add_watch
// and the event record read from an inotify descriptor. The event bits are
// the notification engine's (FSN_* in varno/fsnotify_backend.h).
#pragma once

#include <varno/types.h>

// Flags of a watch's mask, beside the twelve event bits 0x00000FFF.
#define INW_ONLYDIR 0x01000000u
#define INW_DONT_FOLLOW 0x02000000u
#define INW_EXCL_UNLINK 0x04000000u
#define INW_MASK_ADD 0x20000000u
#define INW_ONESHOT 0x80000000u

// The flags of inotify_init1.
#define INW_CLOEXEC 0x80000
#define INW_NONBLOCK 0x800

// One event; `len` bytes of NUL-padded name follow (0 when none, else a
// multiple of 16).
struct inotify_event {
	s32 wd; // -1 for the overflow event
	u32 mask;
	u32 cookie; // equal in the two halves of one rename
	u32 len;
	char name[];
};
static_assert(sizeof(struct inotify_event) == 16);
static_assert(__builtin_offsetof(struct inotify_event, wd) == 0);
static_assert(__builtin_offsetof(struct inotify_event, mask) == 4);
static_assert(__builtin_offsetof(struct inotify_event, cookie) == 8);
static_assert(__builtin_offsetof(struct inotify_event, len) == 12);
