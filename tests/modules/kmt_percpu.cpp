// Test module: a per-CPU variable aligned beyond a page. The loader cuts
// the alignment of the module's per-CPU area to a page, with a warning,
// and loads the module; each CPU's copy starts from the template.
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/printk.h>

static unsigned long kmt_percpu_value __attribute__((section(".data..percpu"), aligned(8192))) = 0x5eed;

static int __init kmt_percpu_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long *copy = per_cpu_ptr(&kmt_percpu_value, cpu);
		if (*copy != 0x5eed)
			return -EINVAL;
		*copy = static_cast<unsigned long>(cpu) + 1;
	}
	for_each_possible_cpu(cpu)
		if (*per_cpu_ptr(&kmt_percpu_value, cpu) != static_cast<unsigned long>(cpu) + 1)
			return -EINVAL;
	return 0;
}

static void kmt_percpu_exit(void)
{
}

module_init(kmt_percpu_init);
module_exit(kmt_percpu_exit);
