// The per-CPU number descriptor that getcpu reads through selector 0x7b:
// every online processor has its own, and a processor brought up after
// boot gets it from the hotplug notifier even when its entry was lost
// while it was down.
#include <asm/desc.h>
#include <asm/numa.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/ktest_cpu_events.h>
#include <varno/smp.h>

namespace {

constexpr unsigned int per_cpu_selector = 0x7b;

// The descriptor a processor's entry 15 must hold: present, privilege 3,
// read-only expand-down data, the limit holding the processor and node.
u64 expected_descriptor(unsigned long cpu, unsigned long node)
{
	return 0x0000f40000000000ULL | cpu | ((node & 0xf) << 12) | (((node >> 4) & 0xf) << 48);
}

// The limit of selector 0x7b as user code's LSL reads it, on the
// processor this runs on.
void read_per_cpu_limit(void *out)
{
	unsigned int limit = ~0U;
	asm volatile("lsl %1, %0" : "+r"(limit) : "r"(per_cpu_selector));
	*static_cast<unsigned int *>(out) = limit;
}

void expect_descriptor_of(struct ktest *__kt, unsigned int cpu)
{
	const int nid = cpu_to_node(static_cast<int>(cpu));
	const unsigned long node = nid == NUMA_NO_NODE ? 0 : static_cast<unsigned long>(nid);
	KT_EXPECT_EQ(get_cpu_gdt_table(cpu)[GDT_ENTRY_PER_CPU].raw, expected_descriptor(cpu, node));
	unsigned int limit = 0;
	KT_ASSERT_EQ(smp_call_function_single(static_cast<int>(cpu), read_per_cpu_limit, &limit, 1), 0);
	KT_EXPECT_EQ(limit, static_cast<unsigned int>(cpu | (node << 12)));
}

} // namespace

KTEST(vsyscall, every_online_processor_reads_its_number_through_0x7b)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		expect_descriptor_of(__kt, cpu);
}

KTEST(vsyscall, a_processor_brought_up_later_gets_its_descriptor)
{
	int cpu = ktest_offline_present_cpu();
	const bool was_online = cpu < 0;
	if (was_online) {
		unsigned int c;
		for_each_online_cpu(c) {
			if (c != 0)
				cpu = static_cast<int>(c);
		}
	}
	if (cpu < 0)
		KT_SKIP("needs a second processor");
	const unsigned int c = static_cast<unsigned int>(cpu);
	if (was_online)
		KT_ASSERT_EQ(cpu_down(c), 0);
	// Lost while the processor was down: only the notifier brings it back.
	get_cpu_gdt_table(c)[GDT_ENTRY_PER_CPU].raw = 0;
	KT_ASSERT_EQ(cpu_up(c), 0);
	expect_descriptor_of(__kt, c);
	if (!was_online)
		KT_EXPECT_EQ(cpu_down(c), 0);
}
