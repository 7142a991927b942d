// The system's figures: sysinfo's uptime, loads and memory, and the
// processor and memory node getcpu reports.
#include <asm/numa.h>
#include <asm/page.h>
#include <varno/blkdev.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/vmstat.h>
#include <uapi/varno/sysinfo.h>

extern "C" int do_sysinfo(struct sysinfo *info)
{
	memset(info, 0, sizeof(*info));
	struct timespec tp;
	get_monotonic_boottime(&tp);
	info->uptime = tp.tv_sec + (tp.tv_nsec ? 1 : 0);
	// The averages have 11 fraction bits; sysinfo gives 16.
	get_avenrun(info->loads, 0, 16 - 11);
	info->procs = static_cast<unsigned short>(nr_threads);
	si_meminfo(info);
	si_swapinfo(info);

	// Report bytes (unit 1) when every figure then fits, else pages.
	unsigned long mem_total = info->totalram + info->totalswap;
	if (mem_total < info->totalram || mem_total < info->totalswap)
		return 0;
	unsigned int bitcount = 0;
	unsigned int mem_unit = info->mem_unit;
	while (mem_unit > 1) {
		bitcount++;
		mem_unit >>= 1;
		unsigned long sav_total = mem_total;
		mem_total <<= 1;
		if (mem_total < sav_total)
			return 0;
	}
	info->mem_unit = 1;
	info->totalram <<= bitcount;
	info->freeram <<= bitcount;
	info->sharedram <<= bitcount;
	info->bufferram <<= bitcount;
	info->totalswap <<= bitcount;
	info->freeswap <<= bitcount;
	info->totalhigh <<= bitcount;
	info->freehigh <<= bitcount;
	return 0;
}

extern "C" long sys_sysinfo(struct sysinfo __user *info)
{
	struct sysinfo val;
	do_sysinfo(&val);
	return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

extern "C" long sys_getcpu(unsigned __user *cpup, unsigned __user *nodep, void __user *)
{
	unsigned int cpu = raw_smp_processor_id();
	if (cpup && put_user(cpu, cpup))
		return -EFAULT;
	unsigned int node = static_cast<unsigned int>(cpu_to_node(static_cast<int>(cpu)));
	if (nodep && put_user(node, nodep))
		return -EFAULT;
	return 0;
}
