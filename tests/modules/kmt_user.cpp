// Test module: uses kmt_base's export, so it depends on kmt_base.
#include <varno/init.h>
#include <varno/module.h>
#include <varno/printk.h>

extern "C" int kmt_base_add(int a, int b);

static int __init kmt_user_init(void)
{
	printk(KERN_INFO "kmt_user: kmt_base_add(1, 2) = %d\n", kmt_base_add(1, 2));
	return 0;
}

static void kmt_user_exit(void) {}

module_init(kmt_user_init);
module_exit(kmt_user_exit);
