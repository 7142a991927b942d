// Bit operations, processor masks and FIFOs in the kernel build: the locked
// instructions, the bit scans and the processor maps set up at boot.
#include <varno/bitmap.h>
#include <varno/cpumask.h>
#include <varno/kfifo.h>
#include <varno/ktest.h>

KTEST(bitops, atomic_forms_report_the_old_bit)
{
	unsigned long map[3] = {0, 0, 0};
	KT_EXPECT(!test_and_set_bit(130, map));
	KT_EXPECT(test_and_set_bit(130, map));
	KT_EXPECT_EQ(map[2], 4UL);
	set_bit(0, map);
	change_bit(63, map);
	KT_EXPECT_EQ(map[0], 0x8000000000000001UL);
	KT_EXPECT(test_and_clear_bit(63, map));
	KT_EXPECT(!test_and_change_bit(64, map));
	clear_bit(64, map);
	KT_EXPECT_EQ(map[1], 0UL);
	KT_EXPECT_EQ(__ffs(0x80UL), 7UL);
	KT_EXPECT_EQ(__fls(0x80UL), 7UL);
	KT_EXPECT_EQ(fls(0), 0);
	KT_EXPECT_EQ(ffs(0x100), 9);
	KT_EXPECT_EQ(fls64(1UL << 63), 64);
	KT_EXPECT_EQ(find_next_bit(map, 192, 1), 130UL);
	KT_EXPECT_EQ(hweight_long(~0UL), 64UL);
}

KTEST(cpumask, boot_processor_is_in_every_map)
{
	KT_EXPECT(nr_cpu_ids >= 1 && nr_cpu_ids <= NR_CPUS);
	KT_EXPECT(cpumask_weight(cpu_possible_mask) >= 1);
	KT_EXPECT(cpumask_subset(cpu_online_mask, cpu_possible_mask));
	char buf[160];
	KT_EXPECT_EQ(cpumask_scnprintf(buf, sizeof(buf), cpumask_of(3)), 143);
	cpumask_t back;
	KT_EXPECT_EQ(cpulist_parse("3", &back), 0);
	KT_EXPECT(cpumask_equal(&back, cpumask_of(3)));
}

KTEST(kfifo, elements_wrap_in_a_kmalloc_buffer)
{
	kfifo<unsigned int> f;
	KT_EXPECT_EQ(f.alloc(4, GFP_KERNEL), 0);
	const unsigned int in[3] = {1, 2, 3};
	unsigned int out[4] = {};
	KT_EXPECT_EQ(f.in(in, 3), 3U);
	KT_EXPECT_EQ(f.out(out, 2), 2U);
	KT_EXPECT_EQ(f.in(in, 3), 3U);
	KT_EXPECT_EQ(f.out(out, 4), 4U);
	KT_EXPECT_EQ(out[0], 3U);
	KT_EXPECT_EQ(out[3], 3U);
	f.free();
}
