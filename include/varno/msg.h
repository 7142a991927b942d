// One stored message, shared by System V and POSIX message queues.
#pragma once

#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/types.h>


struct msg_msgseg;

// The first piece of the text follows the header in the same allocation;
// further pieces are chained segments.
struct msg_msg {
	struct list_head m_list;
	long m_type;
	size_t m_ts;
	struct msg_msgseg *next;
	void *security;
};
static_assert(sizeof(msg_msg) == 48);

extern "C" {
struct msg_msg *load_msg(const void __user *src, size_t len);
int store_msg(void __user *dest, struct msg_msg *msg, size_t len);
struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst);
void free_msg(struct msg_msg *msg);

// Stores a received message for its caller: the type and then the text,
// in the caller's layout; the text length or -EFAULT.
typedef long (*msg_fill_t)(void __user *dest, struct msg_msg *msg, size_t bufsz);
long do_msg_fill(void __user *dest, struct msg_msg *msg, size_t bufsz);
long do_msgsnd(int msqid, long mtype, const void __user *mtext, long msgsz, int msgflg);
long do_msgrcv(int msqid, void __user *buf, long bufsz, long msgtyp, int msgflg, msg_fill_t msg_fill);
}
