// eventfd: a 64-bit event counter behind an open file, which the kernel's
// own users (AIO completion, memory-control notifications) may signal.
#pragma once

#include <varno/types.h>
#include <varno/wait.h>
#include <uapi/varno/eventfd.h>

struct eventfd_ctx;
struct file;

extern "C" {
struct file *eventfd_file_create(unsigned int count, int flags);
struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx);
void eventfd_ctx_put(struct eventfd_ctx *ctx);
struct file *eventfd_fget(int fd);
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);
// Adds n, stopping at the overflow value; callable from interrupts.
// Returns what was added.
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n);
ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt);
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_t *wait, u64 *cnt);
}
