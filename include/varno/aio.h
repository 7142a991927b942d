// I/O control blocks: the request record of the read_iter/write_iter and
// asynchronous operations, and the AIO services file systems and drivers
// call. Synchronous callers build one on their stack (init_sync_kiocb);
// ki_ctx stays null for them until the request completes. Asynchronous
// requests belong to a context of io_setup (fs/aio.cpp).
#pragma once

#include <asm/current.h>
#include <varno/list.h>
#include <varno/types.h>

struct file;
struct kioctx;
struct task_struct;
struct eventfd_ctx;
struct kiocb;
struct mm_struct;
struct address_space;
struct page;

using kiocb_cancel_fn = int (*)(struct kiocb *);

struct kiocb {
	struct file *ki_filp;
	// The context (a request reference held); null for a synchronous
	// request, which completion sets to an error marker.
	struct kioctx *ki_ctx;
	// The driver's cancel routine; all ones once cancelled.
	kiocb_cancel_fn ki_cancel;
	void *private_;
	union {
		void __user *user;	 // the submitted iocb of an asynchronous request
		struct task_struct *tsk; // the waiting task of a synchronous request
	} ki_obj;
	u64 ki_user_data; // aio_data; a synchronous request's result
	loff_t ki_pos;
	size_t ki_nbytes;
	// On the context's cancellable requests; next is null while not.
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

// The sums of the live contexts' doubled request counts, and their limit
// (fs.aio-nr and fs.aio-max-nr).
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

extern "C" {
// Completes a queued request (once; interrupt context allowed): the event
// goes into its context's ring, or a synchronous waiter is woken.
void aio_complete(struct kiocb *iocb, long res, long res2);
// Registers the driver's cancel routine for a queued request.
void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn cancel);
// Sleeps until a synchronous request completes; its result.
ssize_t wait_on_sync_kiocb(struct kiocb *req);
// Destroys every context of an address space that is going away.
void exit_aio(struct mm_struct *mm);
// The migration hook of ring pages.
int aio_migratepage(struct address_space *mapping, struct page *newpage, struct page *old, int mode);
// The native submission, for the 32-bit entry too (compat: 32-bit iovecs).
long do_io_submit(unsigned long ctx_id, long nr, struct iocb __user *__user *iocbpp, bool compat);
}
