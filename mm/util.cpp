// Small memory routines: duplicating strings and buffers (also from user
// memory) into kmalloc memory, resizing and zero-freeing kmalloc blocks,
// freeing memory from either kmalloc or vmalloc, and the overcommit limit.
#include <asm/syscall.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sched.h>
#include <varno/swap.h>
#include <varno/sysctl.h>
#include <varno/tracepoint.h>
#include <varno/uaccess.h>
#include <varno/vm_sysctl.h>
#include <varno/vmalloc.h>

extern "C" {
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
}

// The copies below are allocated as if by their caller: its return
// address is what allocation tracing records.
extern "C" char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	const size_t len = strlen(s) + 1;
	auto *buf = static_cast<char *>(__kmalloc_track_caller(len, gfp, _RET_IP_));
	if (buf)
		memcpy(buf, s, len);
	return buf;
}
EXPORT_SYMBOL(kstrdup);

extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	const size_t len = strnlen(s, max);
	auto *buf = static_cast<char *>(__kmalloc_track_caller(len + 1, gfp, _RET_IP_));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}
EXPORT_SYMBOL(kstrndup);

extern "C" void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_track_caller(len, gfp, _RET_IP_);
	if (p && len)
		memcpy(p, src, len);
	return p;
}
EXPORT_SYMBOL(kmemdup);

extern "C" void *memdup_user(const void __user *src, size_t len)
{
	void *p = __kmalloc_track_caller(len, GFP_KERNEL, _RET_IP_);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}
EXPORT_SYMBOL(memdup_user);

// Length with the terminating zero, looking at no more than n + 1 bytes; 0
// when the memory faults.
static long user_string_length(const char __user *s, long n)
{
	for (long i = 0; i <= n; i++) {
		char c;
		if (get_user(c, s + i))
			return 0;
		if (!c)
			return i + 1;
	}
	return n + 1;
}

extern "C" char *strndup_user(const char __user *s, long n)
{
	const long length = user_string_length(s, n);
	if (!length)
		return static_cast<char *>(ERR_PTR(-EFAULT));
	if (length > n)
		return static_cast<char *>(ERR_PTR(-EINVAL));
	auto *p = static_cast<char *>(memdup_user(s, static_cast<size_t>(length)));
	if (IS_ERR(p))
		return p;
	// Terminated even if the string changed meanwhile.
	p[length - 1] = '\0';
	return p;
}
EXPORT_SYMBOL(strndup_user);

extern "C" void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size)
		return ZERO_SIZE_PTR;
	const size_t ks = p ? ksize(p) : 0;
	if (ks >= new_size)
		return const_cast<void *>(p);
	void *ret = __kmalloc_track_caller(new_size, flags, 0);
	if (ret && p)
		memcpy(ret, p, ks);
	return ret;
}
EXPORT_SYMBOL(__krealloc);

extern "C" void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	void *ret = __krealloc(p, new_size, flags);
	if (ret && p != ret)
		kfree(p);
	return ret;
}
EXPORT_SYMBOL(krealloc);

extern "C" void kzfree(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	memset(const_cast<void *>(p), 0, ksize(p));
	kfree(p);
}
EXPORT_SYMBOL(kzfree);

extern "C" void vfree(const void *addr) __attribute__((weak));

extern "C" void kvfree(const void *addr)
{
	const unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (a >= VMALLOC_START && a < VMALLOC_END && vfree)
		vfree(addr);
	else
		kfree(addr);
}
EXPORT_SYMBOL(kvfree);


// Whether vma holds the stack of task (or, with in_group, of any thread of
// its group): that thread's id, or 0. A stack pointer at either end of the
// mapping counts. The other threads are walked under RCU (one exiting
// meanwhile is not freed under the walk) and only while task is still on
// its thread list.
extern "C" pid_t vm_is_stack(struct task_struct *task, struct vm_area_struct *vma, int in_group)
{
	auto holds = [vma](struct task_struct *t) {
		const unsigned long sp = KSTK_ESP(t);
		return sp >= vma->vm_start && sp <= vma->vm_end;
	};
	if (holds(task))
		return task_pid_nr(task);
	if (!in_group)
		return 0;
	RcuReadGuard rcu;
	if (!pid_alive(task))
		return 0;
	struct task_struct *t = task;
	do {
		if (holds(t))
			return task_pid_nr(t);
	} while_each_thread(task, t);
	return 0;
}

// The last of the two settings written decides the limit.
extern "C" int overcommit_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
					loff_t *ppos)
{
	const int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		sysctl_overcommit_kbytes = 0;
	return ret;
}

extern "C" int overcommit_kbytes_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
					 loff_t *ppos)
{
	const int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		sysctl_overcommit_ratio = 0;
	return ret;
}

// The strict overcommit limit, in pages: a fixed size or a share of the
// RAM outside the huge-page pools, plus all swap.
extern "C" unsigned long vm_commit_limit(void)
{
	unsigned long allowed;
	if (sysctl_overcommit_kbytes)
		allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
	else
		allowed = (totalram_pages - hugetlb_total_pages()) * static_cast<unsigned long>(sysctl_overcommit_ratio) /
			  100;
	return allowed + static_cast<unsigned long>(total_swap_pages);
}
