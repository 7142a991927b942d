// fanotify as user programs see it: the flags of fanotify_init and
// fanotify_mark, and the event record read from a listener. The event bits
// are the notification engine's (FSN_* in varno/fsnotify_backend.h).
#pragma once

#include <varno/types.h>

// fanotify_init's flags.
#define FANI_CLOEXEC 0x01u
#define FANI_NONBLOCK 0x02u
#define FANI_CLASS_NOTIF 0x00u
#define FANI_CLASS_CONTENT 0x04u
#define FANI_CLASS_PRE_CONTENT 0x08u
#define FANI_UNLIMITED_QUEUE 0x10u
#define FANI_UNLIMITED_MARKS 0x20u

// fanotify_mark's flags.
#define FANM_ADD 0x01u
#define FANM_REMOVE 0x02u
#define FANM_DONT_FOLLOW 0x04u
#define FANM_ONLYDIR 0x08u
#define FANM_MOUNT 0x10u
#define FANM_IGNORED_MASK 0x20u
#define FANM_IGNORED_SURV_MODIFY 0x40u
#define FANM_FLUSH 0x80u
#define FANM_ONDIR 0x100u // internal only: directory events asked for

#define FANOTIFY_METADATA_VERSION 3

// One event: a descriptor open on the object (-1 for the overflow event)
// and the thread group that caused it.
struct fanotify_event_metadata {
	u32 event_len;
	u8 vers;
	u8 reserved;
	u16 metadata_len;
	u64 mask __attribute__((aligned(8)));
	s32 fd;
	s32 pid;
};
static_assert(sizeof(struct fanotify_event_metadata) == 24);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, vers) == 4);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, metadata_len) == 6);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, mask) == 8);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, fd) == 16);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, pid) == 20);
