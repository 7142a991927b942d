// Register sets: the views of a task's registers that ptrace and core
// dumps read and write, one record per set.
#pragma once

#include <varno/types.h>
#include <varno/uaccess.h>

struct task_struct;
struct user_regset;

using user_regset_active_fn = int (*)(struct task_struct *target, const struct user_regset *regset);
using user_regset_get_fn = int (*)(struct task_struct *target, const struct user_regset *regset,
				   unsigned int pos, unsigned int count, void *kbuf, void __user *ubuf);
using user_regset_set_fn = int (*)(struct task_struct *target, const struct user_regset *regset,
				   unsigned int pos, unsigned int count, const void *kbuf,
				   const void __user *ubuf);
using user_regset_writeback_fn = int (*)(struct task_struct *target, const struct user_regset *regset,
					 int immediate);

struct user_regset {
	user_regset_get_fn get;
	user_regset_set_fn set;
	user_regset_active_fn active;
	user_regset_writeback_fn writeback;
	unsigned int n;     // registers in the set
	unsigned int size;  // bytes per register
	unsigned int align;
	unsigned int bias;
	unsigned int core_note_type;
};

// How much of a request of `count` bytes at `pos` lies before end_pos
// (-1: no end).
static inline unsigned int user_regset_span(unsigned int pos, unsigned int count, int end_pos)
{
	if (end_pos < 0)
		return count;
	if (pos >= static_cast<unsigned int>(end_pos))
		return 0;
	const unsigned int left = static_cast<unsigned int>(end_pos) - pos;
	return count < left ? count : left;
}

// Copy the part of [start_pos, end_pos) (end_pos -1: to the end) the
// request at *pos covers, from data (out) or into it (in), to or from the
// kernel buffer when there is one, else the user buffer; *pos, *count and
// the buffer advance. 0, or -EFAULT when a user copy fails.
static inline int user_regset_copyout(unsigned int *pos, unsigned int *count, void **kbuf,
				      void __user **ubuf, const void *data, int start_pos, int end_pos)
{
	if (const unsigned int copy = user_regset_span(*pos, *count, end_pos)) {
		const u8 *src = static_cast<const u8 *>(data) + (*pos - static_cast<unsigned int>(start_pos));
		if (*kbuf) {
			__builtin_memcpy(*kbuf, src, copy);
			*kbuf = static_cast<u8 *>(*kbuf) + copy;
		} else if (copy_to_user(*ubuf, src, copy)) {
			return -EFAULT;
		} else {
			*ubuf = static_cast<u8 __user *>(*ubuf) + copy;
		}
		*pos += copy;
		*count -= copy;
	}
	return 0;
}

static inline int user_regset_copyin(unsigned int *pos, unsigned int *count, const void **kbuf,
				     const void __user **ubuf, void *data, int start_pos, int end_pos)
{
	if (const unsigned int copy = user_regset_span(*pos, *count, end_pos)) {
		u8 *dst = static_cast<u8 *>(data) + (*pos - static_cast<unsigned int>(start_pos));
		if (*kbuf) {
			__builtin_memcpy(dst, *kbuf, copy);
			*kbuf = static_cast<const u8 *>(*kbuf) + copy;
		} else if (copy_from_user(dst, *ubuf, copy)) {
			return -EFAULT;
		} else {
			*ubuf = static_cast<const u8 __user *>(*ubuf) + copy;
		}
		*pos += copy;
		*count -= copy;
	}
	return 0;
}

// The sets of one architecture mode, as debuggers and core files see them.
struct user_regset_view {
	const char *name;
	const struct user_regset *regsets;
	unsigned int n;
	u32 e_flags;
	u16 e_machine;
	u8 ei_osabi;
};

extern "C" const struct user_regset_view *task_user_regset_view(struct task_struct *task);
