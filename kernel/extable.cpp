// Kernel address queries and the search of the exception tables.
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/printk.h>

extern "C" {

// The link leaves the table in link order; the build then sorts it in the
// image and clears this flag there (scripts/sortextable.py).
u32 main_extable_sort_needed = 1;

void __init sort_main_extable(void)
{
	long n = __stop___ex_table - __start___ex_table;
	if (main_extable_sort_needed && n > 0) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable(__start___ex_table, __stop___ex_table);
	}
}

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const struct exception_table_entry *e = nullptr;
	long n = __stop___ex_table - __start___ex_table;

	if (n > 0)
		e = search_extable(__start___ex_table, __start___ex_table + (n - 1), addr);
	if (!e)
		e = search_module_extables(addr);
	return e;
}

} // extern "C"

namespace {

bool in_range(unsigned long addr, const char *start, const char *end)
{
	return addr >= reinterpret_cast<unsigned long>(start) &&
	       addr < reinterpret_cast<unsigned long>(end);
}

bool init_kernel_text(unsigned long addr)
{
	return in_range(addr, _sinittext, _einittext);
}

} // namespace

extern "C" {

int core_kernel_text(unsigned long addr)
{
	if (in_range(addr, _stext, _etext))
		return 1;
	return system_state == SYSTEM_BOOTING && init_kernel_text(addr);
}

int core_kernel_data(unsigned long addr)
{
	return in_range(addr, _sdata, _edata);
}

// Start-up text counts after start-up too, so that traces saved during
// start-up can still be resolved.
int __kernel_text_address(unsigned long addr)
{
	if (core_kernel_text(addr))
		return 1;
	if (is_module_text_address(addr))
		return 1;
	return init_kernel_text(addr);
}

int kernel_text_address(unsigned long addr)
{
	if (core_kernel_text(addr))
		return 1;
	return is_module_text_address(addr);
}

int func_ptr_is_kernel_text(void *ptr)
{
	return kernel_text_address(reinterpret_cast<unsigned long>(ptr));
}

} // extern "C"
