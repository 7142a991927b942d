// Loadable modules. Present form: the loader is not built yet, so the
// module list is empty and every query answers for an empty list.
#include <varno/extable.h>
#include <varno/module.h>
#include <varno/printk.h>

extern "C" {

void print_modules(void)
{
	printk(KERN_DEFAULT "Modules linked in:");
	pr_cont("\n");
}

int is_module_text_address(unsigned long)
{
	return 0;
}

const struct exception_table_entry *search_module_extables(unsigned long)
{
	return nullptr;
}

} // extern "C"
