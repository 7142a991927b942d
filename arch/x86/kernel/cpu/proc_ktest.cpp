// /proc/cpuinfo's block for one processor record and the walk over the
// online processors.
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/ktest_seq.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" const struct seq_operations cpuinfo_op;

namespace {

// The block of one record, in a buffer the caller frees.
char *cpuinfo_block(struct cpuinfo_x86 *c)
{
	return ktest_seq_show(8192, [c](struct seq_file *m) { cpuinfo_op.show(m, c); });
}

} // namespace

KTEST(cpuinfo, block_of_an_unusual_record)
{
	static struct cpuinfo_x86 c;
	c = cpu_data(0);
	c.x86_vendor_id[0] = '\0';
	c.x86_power = (1 << 8) | (1 << 12);
	c.loops_per_jiffy = 9576000;
	clear_cpu_cap(&c, X86_FEATURE_TSC);
	char *text = cpuinfo_block(&c);
	KT_ASSERT(text != nullptr);
	KT_EXPECT(strstr(text, "vendor_id\t: unknown\n") != nullptr);
	// Bit 8's name is empty; bit 12 has none.
	KT_EXPECT(strstr(text, "power management: [12]\n\n") != nullptr);
	KT_EXPECT(strstr(text, "bogomips\t: 4788.00\n") != nullptr);
	KT_EXPECT(strstr(text, "cpu MHz") == nullptr);
	char want[48];
	snprintf(want, sizeof(want), "siblings\t: %u\n", cpumask_weight(&per_cpu(cpu_core_map, 0)));
	KT_EXPECT(strstr(text, want) != nullptr);
	kfree(text);
}

KTEST(cpuinfo, walk_visits_each_online_processor_once)
{
	struct seq_file m;
	memset(&m, 0, sizeof(m));
	loff_t pos = 0;
	unsigned int seen = 0;
	int last = -1;
	for (void *v = cpuinfo_op.start(&m, &pos); v; v = cpuinfo_op.next(&m, v, &pos)) {
		auto *c = static_cast<struct cpuinfo_x86 *>(v);
		KT_EXPECT(cpu_online(static_cast<unsigned int>(pos)));
		KT_EXPECT_EQ(static_cast<int>(c->cpu_index), static_cast<int>(pos));
		KT_EXPECT(static_cast<int>(pos) > last);
		last = static_cast<int>(pos);
		seen++;
	}
	cpuinfo_op.stop(&m, nullptr);
	KT_EXPECT_EQ(seen, num_online_cpus());
}
