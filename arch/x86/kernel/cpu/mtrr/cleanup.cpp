// Boot-time MTRR clean-up: a layout of the variable registers that covers
// the same write-back memory with fewer registers, and the trimming of
// RAM the write-back registers leave uncached out of the memory map.
// Both run once on the boot CPU before other CPUs exist.
#include "mtrr.h"

#include <asm/e820.h>
#include <asm/mtrr_cleanup_rules.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>

using namespace mtrr_cleanup_rules;

namespace {

// Boot options.
constinit bool enable_mtrr_cleanup = false;
constinit bool debug_print = false;
constinit u64 mtrr_chunk_size = 256ULL << 20;
constinit u64 mtrr_gran_size = 0;
constinit unsigned long nr_mtrr_spare_reg = 1;
constinit bool disable_mtrr_trim = false;

// The working copy, the coverage and the results; start-up only.
__initdata cleanup_state cleanup;

const char *short_type_name(u8 type, bool with_wp)
{
	if (type == MTRR_TYPE_UNCACHABLE)
		return "UC";
	if (type == MTRR_TYPE_WRBACK)
		return "WB";
	if (with_wp && type == MTRR_TYPE_WRPROT)
		return "WP";
	return "Other";
}

void print_out_one_result(const mtrr_cleanup_result &r)
{
	char gran_factor, chunk_factor, lose_factor;
	const unsigned long gran_base = to_size_factor(r.gran_sizek, &gran_factor);
	const unsigned long chunk_base = to_size_factor(r.chunk_sizek, &chunk_factor);
	const unsigned long lose_base = to_size_factor(r.lose_cover_sizek, &lose_factor);
	printk(KERN_INFO "%sgran_size: %ld%c \tchunk_size: %ld%c \t"
			 "num_reg: %d  \tlose cover RAM: %s%ld%c\n",
	       r.bad ? "*BAD*" : " ", gran_base, gran_factor, chunk_base, chunk_factor, r.num_reg, r.bad ? "-" : "",
	       lose_base, lose_factor);
}

// The clean-up's messages.
struct KernelSink {
	void strange_uc(unsigned reg)
	{
		printk(KERN_WARNING "WARNING: BIOS bug: VAR MTRR %d contains strange UC entry under 1M, check with your "
				    "system vendor!\n",
		       reg);
	}
	void ranges(const char *title, const struct range *r, int nr)
	{
		printk(KERN_DEBUG "%s", title);
		for (int i = 0; i < nr; i++)
			if (r[i].end)
				printk(KERN_DEBUG "MTRR MAP PFN: %016llx - %016llx\n",
				       static_cast<unsigned long long>(r[i].start),
				       static_cast<unsigned long long>(r[i].end));
	}
	void setting(unsigned reg, unsigned long basek, unsigned long sizek, u8 type)
	{
		char start_factor, size_factor;
		const unsigned long start_base = to_size_factor(basek, &start_factor);
		const unsigned long size_base = to_size_factor(sizek, &size_factor);
		printk(KERN_DEBUG "Setting variable MTRR %d, base: %ld%cB, range: %ld%cB, type %s\n", reg, start_base,
		       start_factor, size_base, size_factor, short_type_name(type, false));
	}
	void result(const mtrr_cleanup_result &r, bool)
	{
		print_out_one_result(r);
		printk(KERN_INFO "\n");
	}
};

void __init print_out_mtrr_range_state()
{
	for (unsigned i = 0; i < cleanup.num_var_ranges; i++) {
		const var_mtrr_range_state &r = cleanup.range_state[i];
		if (!r.size_pfn)
			continue;
		char start_factor, size_factor;
		const unsigned long start_base = to_size_factor(r.base_pfn << PSHIFT, &start_factor);
		const unsigned long size_base = to_size_factor(r.size_pfn << PSHIFT, &size_factor);
		printk(KERN_DEBUG "reg %d, base: %ld%cB, range: %ld%cB, type %s\n", i, start_base, start_factor,
		       size_base, size_factor, short_type_name(r.type, true));
	}
}

// The boot CPU's registers into the working copy.
void __init copy_registers()
{
	cleanup.num_var_ranges = num_var_ranges;
	cleanup.fixed_enabled = mtrr_state.have_fixed && (mtrr_state.enabled & mtrr_rules::MTRR_STATE_FIXED_ENABLED);
	cleanup.debug = debug_print;
	for (unsigned i = 0; i < num_var_ranges; i++) {
		var_mtrr_range_state &r = cleanup.range_state[i];
		mtrr_if->get(i, &r.base_pfn, &r.size_pfn, &r.type);
	}
}

void __init set_var_mtrr_all(unsigned address_bits)
{
	for (unsigned reg = 0; reg < num_var_ranges; reg++) {
		const mtrr_rules::mtrr_var_range v = var_mtrr_pair(cleanup.range_state[reg], address_bits);
		fill_mtrr_var_range(reg, v.base_lo, v.base_hi, v.mask_lo, v.mask_hi);
	}
}

int __init disable_mtrr_cleanup_setup(char *)
{
	enable_mtrr_cleanup = false;
	return 0;
}

int __init enable_mtrr_cleanup_setup(char *)
{
	enable_mtrr_cleanup = true;
	return 0;
}

int __init mtrr_cleanup_debug_setup(char *)
{
	debug_print = true;
	return 0;
}

// A size below 1 KiB is no size the clean-up can work with: 0, as if
// not given.
u64 parse_size(char *p)
{
	const u64 size = memparse(p, &p);
	return size < 1024 ? 0 : size;
}

int __init parse_mtrr_chunk_size_opt(char *p)
{
	if (!p)
		return -EINVAL;
	mtrr_chunk_size = parse_size(p);
	return 0;
}

int __init parse_mtrr_gran_size_opt(char *p)
{
	if (!p)
		return -EINVAL;
	mtrr_gran_size = parse_size(p);
	return 0;
}

int __init parse_mtrr_spare_reg(char *arg)
{
	unsigned long value;
	if (!boot_option_ulong(arg, &value))
		return -EINVAL;
	nr_mtrr_spare_reg = value;
	return 0;
}

int __init disable_mtrr_trim_setup(char *)
{
	disable_mtrr_trim = true;
	return 0;
}

} // namespace

early_param("disable_mtrr_cleanup", disable_mtrr_cleanup_setup);
early_param("enable_mtrr_cleanup", enable_mtrr_cleanup_setup);
early_param("mtrr_cleanup_debug", mtrr_cleanup_debug_setup);
early_param("mtrr_chunk_size", parse_mtrr_chunk_size_opt);
early_param("mtrr_gran_size", parse_mtrr_gran_size_opt);
early_param("mtrr_spare_reg_nr", parse_mtrr_spare_reg);
early_param("disable_mtrr_trim", disable_mtrr_trim_setup);

extern "C" {

int amd_special_default_mtrr(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 < 0xf)
		return 0;
	u32 lo, hi;
	if (rdmsr_safe(MSR_K8_SYSCFG, &lo, &hi) < 0)
		return 0;
	// Memory below top of memory 2 is WB without any register.
	return (lo & K8_MTRR_TOM2_ENABLED) && (lo & K8_MTRR_TOM2_WB);
}

int __init mtrr_cleanup(unsigned int address_bits)
{
	KernelSink sink;
	if (!use_intel() || !enable_mtrr_cleanup)
		return 0;
	if (mtrr_state.def_type != MTRR_TYPE_UNCACHABLE)
		return 0;
	copy_registers();
	const type_counts counts = count_types(cleanup);
	if (!counts.num[MTRR_TYPE_UNCACHABLE] || !only_wb_and_uc(cleanup, counts))
		return 0;

	pr_debug("original variable MTRRs\n");
	print_out_mtrr_range_state();

	// Above 4 GiB, memory below top of memory 2 is WB without registers.
	unsigned long x_remove_base = 0, x_remove_size = 0;
	if (mtrr_tom2) {
		x_remove_base = PAGES_4G;
		x_remove_size = static_cast<unsigned long>(mtrr_tom2 >> 12) - x_remove_base;
	}
	for (unsigned i = 0; i < RANGE_NUM; i++)
		cleanup.range[i] = {0, 0};
	int nr_range = add_range_with_merge(cleanup.range, RANGE_NUM, 0, 0, PAGES_1M);
	nr_range = x86_get_mtrr_mem_range(cleanup, cleanup.range, nr_range, x_remove_base, x_remove_size, sink);
	cleanup.nr_range = nr_range;
	cleanup.range_sums = sum_ranges(cleanup.range, nr_range);
	printk(KERN_INFO "total RAM covered: %ldM\n", cleanup.range_sums >> (20 - 12));

	if (mtrr_chunk_size && mtrr_gran_size) {
		for (unsigned i = 0; i < RANGE_NUM; i++)
			cleanup.min_loss_pfn[i] = ~0UL;
		mtrr_calc_range_state(cleanup, mtrr_chunk_size, mtrr_gran_size, x_remove_base, x_remove_size, 0, sink);
		print_out_one_result(cleanup.result[0]);
		if (!cleanup.result[0].bad) {
			set_var_mtrr_all(address_bits);
			pr_debug("New variable MTRRs\n");
			print_out_mtrr_range_state();
			return 1;
		}
		printk(KERN_INFO "invalid mtrr_gran_size or mtrr_chunk_size, will find optimal one\n");
	}

	mtrr_search_optimal(cleanup, x_remove_base, x_remove_size, sink);
	const int index_good = mtrr_choose_result(cleanup, nr_mtrr_spare_reg);
	if (index_good >= 0) {
		const mtrr_cleanup_result &r = cleanup.result[index_good];
		printk(KERN_INFO "Found optimal setting for mtrr clean up\n");
		print_out_one_result(r);
		x86_setup_var_mtrrs(cleanup, r.chunk_sizek, r.gran_sizek, sink);
		set_var_mtrr_all(address_bits);
		pr_debug("New variable MTRRs\n");
		print_out_mtrr_range_state();
		return 1;
	}
	for (unsigned i = 0; i < NUM_RESULT; i++)
		print_out_one_result(cleanup.result[i]);
	printk(KERN_INFO "mtrr_cleanup: can not find optimal value\n");
	printk(KERN_INFO "please specify mtrr_gran_size/mtrr_chunk_size\n");
	return 0;
}

int __init mtrr_trim_uncached_memory(unsigned long end_pfn)
{
	KernelSink sink;
	if (!use_intel() || disable_mtrr_trim)
		return 0;
	if (mtrr_state.def_type != MTRR_TYPE_UNCACHABLE)
		return 0;
	copy_registers();

	unsigned long highest_pfn = 0;
	for (unsigned i = 0; i < num_var_ranges; i++) {
		const var_mtrr_range_state &r = cleanup.range_state[i];
		if (r.type == MTRR_TYPE_WRBACK && highest_pfn < r.base_pfn + r.size_pfn)
			highest_pfn = r.base_pfn + r.size_pfn;
	}
	if (!highest_pfn) {
		printk(KERN_INFO "CPU MTRRs all blank - virtualized system.\n");
		return 0;
	}
	const type_counts counts = count_types(cleanup);
	if (!counts.num[MTRR_TYPE_WRBACK] || !only_wb_and_uc(cleanup, counts))
		return 0;

	for (unsigned i = 0; i < RANGE_NUM; i++)
		cleanup.range[i] = {0, 0};
	int nr_range = 0;
	if (mtrr_tom2) {
		cleanup.range[0] = {PAGES_4G, mtrr_tom2 >> 12};
		if (highest_pfn < cleanup.range[0].end)
			highest_pfn = static_cast<unsigned long>(cleanup.range[0].end);
		nr_range = 1;
	}
	nr_range = x86_get_mtrr_mem_range(cleanup, cleanup.range, nr_range, 0, 0, sink);

	const u64 total_trim_size = trim_uncovered(cleanup.range, nr_range, end_pfn, [](u64 start_pfn, u64 limit_pfn) {
		const u64 trim_start = start_pfn << 12;
		return e820_update_range(trim_start, (limit_pfn << 12) - trim_start, E820_RAM, E820_RESERVED);
	});
	if (!total_trim_size)
		return 0;
	printk(KERN_WARNING "WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing %lluMB of RAM.\n",
	       static_cast<unsigned long long>(total_trim_size >> 20));
	WARN_ON(!mtrr_changed_by_cleanup());
	printk(KERN_INFO "update e820 for mtrr\n");
	update_e820();
	return 1;
}

} // extern "C"
