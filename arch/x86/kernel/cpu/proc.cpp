// /proc/cpuinfo: one block per online processor from its identification
// record.
#include <varno/cpufreq.h>
#include <varno/cpumask.h>
#include <varno/seq_file.h>
#include <varno/smp.h>

#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/tsc.h>

#include "proc_flags.h"

static int show_cpuinfo(struct seq_file *m, void *v)
{
	auto *c = static_cast<struct cpuinfo_x86 *>(v);
	unsigned int cpu = c->cpu_index;
	seq_printf(m, "processor\t: %u\nvendor_id\t: %s\ncpu family\t: %d\nmodel\t\t: %u\nmodel name\t: %s\n", cpu,
		   c->x86_vendor_id[0] ? c->x86_vendor_id : "unknown", c->x86, c->x86_model,
		   c->x86_model_id[0] ? c->x86_model_id : "unknown");
	if (c->x86_mask || c->cpuid_level >= 0)
		seq_printf(m, "stepping\t: %d\n", c->x86_mask);
	else
		seq_puts(m, "stepping\t: unknown\n");
	if (c->microcode)
		seq_printf(m, "microcode\t: 0x%x\n", c->microcode);
	if (cpu_has(c, X86_FEATURE_TSC)) {
		// The frequency-scaling policy's current frequency; without a
		// driver or policy (0), the calibrated TSC rate.
		unsigned int freq = cpufreq_quick_get(cpu);
		if (!freq)
			freq = cpu_khz;
		seq_printf(m, "cpu MHz\t\t: %u.%03u\n", freq / 1000, freq % 1000);
	}
	if (c->x86_cache_size >= 0)
		seq_printf(m, "cache size\t: %d KB\n", c->x86_cache_size);

	// The processors of this one's package, as start-up recorded them.
	unsigned int siblings = cpumask_weight(&per_cpu(cpu_core_map, cpu));
	seq_printf(m, "physical id\t: %d\nsiblings\t: %u\ncore id\t\t: %d\ncpu cores\t: %d\napicid\t\t: %d\ninitial apicid\t: %d\n",
		   c->phys_proc_id, siblings, c->cpu_core_id, c->booted_cores, c->apicid, c->initial_apicid);
	seq_printf(m, "fpu\t\t: yes\nfpu_exception\t: yes\ncpuid level\t: %d\nwp\t\t: yes\n", c->cpuid_level);

	seq_puts(m, "flags\t\t:");
	cpuinfo_text::flags(c->x86_capability, NCAPINTS, x86_cap_flags, [m](const char *s) { seq_puts(m, s); });
	seq_printf(m, "\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / (500000 / 250),
		   (c->loops_per_jiffy / (5000 / 250)) % 100);
	if (c->x86_tlbsize > 0)
		seq_printf(m, "TLB size\t: %d 4K pages\n", c->x86_tlbsize);
	seq_printf(m, "clflush size\t: %u\n", c->x86_clflush_size);
	seq_printf(m, "cache_alignment\t: %d\n", c->x86_cache_alignment);
	seq_printf(m, "address sizes\t: %u bits physical, %u bits virtual\n", c->x86_phys_bits, c->x86_virt_bits);
	seq_puts(m, "power management:");
	cpuinfo_text::power_flags(static_cast<u32>(c->x86_power), x86_power_flags,
				  [m](const char *s) { seq_puts(m, s); });
	seq_puts(m, "\n\n");
	return 0;
}

static void *c_start(struct seq_file *, loff_t *pos)
{
	*pos = cpumask_next(static_cast<int>(*pos) - 1, cpu_online_mask);
	if (*pos < nr_cpu_ids)
		return &cpu_data(*pos);
	return nullptr;
}

static void *c_next(struct seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	return c_start(m, pos);
}

static void c_stop(struct seq_file *, void *) {}

extern "C" const struct seq_operations cpuinfo_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_cpuinfo,
};
