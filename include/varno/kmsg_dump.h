// Log dumpers: code that saves the log when the system panics, oopses or
// shuts down (crash handlers, persistent-storage drivers).
#pragma once

#include <varno/list.h>
#include <varno/types.h>

enum kmsg_dump_reason {
	KMSG_DUMP_UNDEF = 0,
	KMSG_DUMP_PANIC = 1,
	KMSG_DUMP_OOPS = 2,
	KMSG_DUMP_EMERG = 3,
	KMSG_DUMP_RESTART = 4,
	KMSG_DUMP_HALT = 5,
	KMSG_DUMP_POWEROFF = 6,
};

struct kmsg_dumper {
	struct list_head list; // in the dumper list, under dump_list_lock (read under RCU)
	void (*dump)(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason);
	enum kmsg_dump_reason max_reason; // the highest reason wanted; 0: all
	bool active;			  // inside its dump call
	bool registered;

	// The records the dumper may still read, under logbuf_lock.
	u32 cur_idx;
	u32 next_idx;
	u64 cur_seq;
	u64 next_seq;
};

extern "C" {
// Dumps for reasons past an oops (emergency, restart, halt, power-off)
// happen only when set ("printk.always_kmsg_dump").
extern bool always_kmsg_dump;

void kmsg_dump(enum kmsg_dump_reason reason);
// 0; -EINVAL without a dump operation; -EBUSY when already registered.
int kmsg_dump_register(struct kmsg_dumper *dumper);
// 0; -EINVAL when not registered.
int kmsg_dump_unregister(struct kmsg_dumper *dumper);

// The next line, oldest first; the _nolock form expects logbuf_lock held.
bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size,
			       size_t *len);
bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
// The newest records that fit, then the chunk before them on the next call.
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len);
void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper);
void kmsg_dump_rewind(struct kmsg_dumper *dumper);
}
