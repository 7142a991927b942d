// I/O control blocks: the request record of the read_iter/write_iter
// operations. Synchronous callers build one on their stack
// (init_sync_kiocb); ki_ctx stays null for them.
#pragma once

#include <asm/current.h>
#include <varno/list.h>
#include <varno/types.h>

struct file;
struct kioctx;
struct task_struct;
struct eventfd_ctx;
struct kiocb;

using kiocb_cancel_fn = int (*)(struct kiocb *);

struct kiocb {
	struct file *ki_filp;
	struct kioctx *ki_ctx; // null for a synchronous request
	kiocb_cancel_fn ki_cancel;
	void *private_;
	union {
		struct task_struct *tsk; // the waiting task of a synchronous request
	} ki_obj;
	u64 ki_user_data;
	loff_t ki_pos;
	size_t ki_nbytes;
	struct list_head ki_list;
	struct eventfd_ctx *ki_eventfd;
};

static inline bool is_sync_kiocb(const struct kiocb *kiocb) { return kiocb->ki_ctx == nullptr; }

static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	*kiocb = {};
	kiocb->ki_filp = filp;
	kiocb->ki_obj.tsk = get_current();
}
