// The lowest user address a program may map. The administrator sets
// dac_mmap_min_addr through vm/mmap_min_addr; the value in force never
// drops below 65536, whatever is written.
#include <varno/capability.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/sysctl.h>

namespace {
constexpr unsigned long MMAP_MIN_ADDR_FLOOR = 65536;
} // namespace

extern "C" {
unsigned long dac_mmap_min_addr = MMAP_MIN_ADDR_FLOOR;
unsigned long mmap_min_addr = MMAP_MIN_ADDR_FLOOR;
}

namespace {
void update_mmap_min_addr()
{
	mmap_min_addr = max(dac_mmap_min_addr, MMAP_MIN_ADDR_FLOOR);
}
} // namespace

// Writes need raw I/O; the value in force is recomputed after any access.
extern "C" int mmap_min_addr_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				     loff_t *ppos)
{
	if (write && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	update_mmap_min_addr();
	return ret;
}

static int __init init_mmap_min_addr(void)
{
	update_mmap_min_addr();
	return 0;
}
pure_initcall(init_mmap_min_addr);
