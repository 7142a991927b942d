// The boot memory test ("memtest"): once, after the direct mapping is
// built and before the page allocator takes the memory over, every free
// word is written with a pattern and read back; ranges that did not hold
// it are reserved so that they are never used.
#include <asm/e820.h>
#include <asm/memtest.h>
#include <asm/page.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/mmzone.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

namespace {

// Passes asked for; 0: no test.
int memtest_pattern __initdata;

void __init reserve_bad_mem(void *, u64 pattern, u64 start_bad, u64 end_bad)
{
	WARN_ONCE(1, "Bad RAM detected. Use memtest86+ to perform a thorough test\n"
		     "and the memmap= parameter to reserve the bad areas.");
	printk(KERN_INFO "  %016llx bad mem addr %010llx - %010llx reserved\n",
	       static_cast<unsigned long long>(pattern), static_cast<unsigned long long>(start_bad),
	       static_cast<unsigned long long>(end_bad));
	if (memblock_reserve(start_bad, end_bad - start_bad))
		pr_warn("memtest: can not reserve the bad range; it stays in use\n");
}

void __init memtest(u64 pattern, u64 start_phys, u64 size)
{
	u64 start_phys_aligned = (start_phys + 7) & ~7ULL;
	if (size < start_phys_aligned - start_phys)
		return;
	unsigned long count = static_cast<unsigned long>((size - (start_phys_aligned - start_phys)) / sizeof(u64));
	auto *words = static_cast<volatile u64 *>(__va(start_phys_aligned));
	for (unsigned long i = 0; i < count; i++)
		words[i] = pattern;
	memtest_find_bad_runs(words, count, start_phys_aligned, pattern, reserve_bad_mem, nullptr);
}

void __init do_one_pass(u64 pattern, u64 start, u64 end)
{
	u64 i;
	phys_addr_t this_start, this_end;
	for_each_free_mem_range(i, NUMA_NO_NODE, &this_start, &this_end, nullptr) {
		this_start = clamp(this_start, static_cast<phys_addr_t>(start), static_cast<phys_addr_t>(end));
		this_end = clamp(this_end, static_cast<phys_addr_t>(start), static_cast<phys_addr_t>(end));
		if (this_start < this_end) {
			printk(KERN_INFO "  %010llx - %010llx pattern %016llx\n",
			       static_cast<unsigned long long>(this_start), static_cast<unsigned long long>(this_end),
			       static_cast<unsigned long long>(__builtin_bswap64(pattern)));
			memtest(pattern, this_start, this_end - this_start);
		}
	}
}

int __init parse_memtest(char *arg)
{
	if (!arg) {
		memtest_pattern = MEMTEST_PATTERNS;
		return 0;
	}
	unsigned long passes = simple_strtoul(arg, nullptr, 0);
	// A count that does not fit the pass counter is no request at all.
	memtest_pattern = passes <= INT_MAX ? static_cast<int>(passes) : 0;
	return 0;
}
early_param("memtest", parse_memtest);

} // namespace

extern "C" void __init early_memtest(unsigned long start, unsigned long end)
{
	if (!memtest_pattern)
		return;
	printk(KERN_INFO "early_memtest: # of tests: %d\n", memtest_pattern);
	for (unsigned int i = static_cast<unsigned int>(memtest_pattern); i-- > 0;)
		do_one_pass(memtest_pattern_of_pass(i), start, end);
}
