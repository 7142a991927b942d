// Dynamic inode numbers of the proc file system. Present form: only the
// allocator; the entries that use them come with the file system.
#include <varno/errno.h>
#include <varno/idr.h>
#include <varno/proc_ns.h>

namespace {
constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000U;
// 2^28 numbers from the first.
constexpr unsigned int PROC_DYNAMIC_COUNT = 1U << 28;
} // namespace

// The allocator serialises its users itself.
static DEFINE_IDA(proc_inum_ida);

extern "C" int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_simple_get(&proc_inum_ida, 0, PROC_DYNAMIC_COUNT, GFP_KERNEL);
	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + static_cast<unsigned int>(i);
	return 0;
}

extern "C" void proc_free_inum(unsigned int inum)
{
	ida_simple_remove(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST);
}
