// The persistent store: the tail of the kernel log saved on a panic or an
// oops by a platform back end, shown after the next boot as files of the
// "pstore" file system.
#pragma once

#include <varno/mutex.h>
#include <varno/spinlock_types.h>
#include <varno/time.h>
#include <varno/types.h>
#include <varno/kmsg_dump.h>
#include <varno/pstore_record.h>

struct module;


// A back end's registration; owned by the back end.
struct pstore_info {
	struct module *owner;
	const char *name;
	spinlock_t buf_lock; // guards buf
	char *buf;
	size_t bufsize;
	struct mutex read_mutex; // serialises reading passes; set up at registration
	int flags;
	int (*open)(struct pstore_info *psi);
	int (*close)(struct pstore_info *psi);
	// The size of the next record (0 or less at the end); *buf is
	// allocated by the back end and freed by the caller.
	ssize_t (*read)(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time, char **buf,
			bool *compressed, struct pstore_info *psi);
	int (*write)(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id, unsigned int part,
		     int count, bool compressed, size_t size, struct pstore_info *psi);
	int (*write_buf)(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id, unsigned int part,
			 const char *buf, bool compressed, size_t size, struct pstore_info *psi);
	int (*erase)(enum pstore_type_id type, u64 id, int count, struct timespec time, struct pstore_info *psi);
	void *data;
};

extern "C" {
// 0; -EPERM when pstore.backend names another back end; -EBUSY when one
// is registered; -EINVAL when its module cannot be held.
int pstore_register(struct pstore_info *psi);
// Whether a dump for this reason must not wait for locks.
bool pstore_cannot_block_path(enum kmsg_dump_reason reason);
}
