// Program execution. Present form: no file system is mounted, so no
// program file can be found.
#include <varno/binfmts.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>

extern "C" int do_execve(struct filename *filename, const char *const *, const char *const *)
{
	if (IS_ERR(filename))
		return static_cast<int>(PTR_ERR(filename));
	putname(filename);
	return -ENOENT;
}

// The dump mode of an address space: the low two bits of its flag word.
#include <varno/binfmts.h>
#include <varno/bug.h>
#include <varno/mm_types.h>

namespace {
constexpr unsigned long MMF_DUMPABLE_MASK = 3UL;
} // namespace

extern "C" {
// The mode given to tasks whose credentials change: not dumpable.
int suid_dumpable = 0;

void set_dumpable(struct mm_struct *mm, int value)
{
	if (WARN_ON(static_cast<unsigned int>(value) > 2))
		return;
	unsigned long old_flags = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
	unsigned long new_flags;
	do {
		new_flags = (old_flags & ~MMF_DUMPABLE_MASK) | static_cast<unsigned long>(value);
	} while (!__atomic_compare_exchange_n(&mm->flags, &old_flags, new_flags, false,
					      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

int get_dumpable(struct mm_struct *mm)
{
	return static_cast<int>(__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & MMF_DUMPABLE_MASK);
}
}
