// Test module: code for a kernel probe to be placed on from outside.
// Reading "call" runs kmt_kprobe_target_fn(31): "42".
#include <varno/compiler.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/sprintf.h>

extern "C" __attribute__((noipa)) unsigned long kmt_kprobe_target_fn(unsigned long a)
{
	asm volatile("" ::: "memory");
	return a + 11;
}

static int call_get(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%lu", kmt_kprobe_target_fn(31));
}

static constinit const struct kernel_param_ops call_ops = {0, nullptr, call_get, nullptr};
module_param_cb(call, &call_ops, nullptr, 0444);

static int __init kmt_kprobe_target_init(void) { return 0; }
static void kmt_kprobe_target_exit(void) {}

module_init(kmt_kprobe_target_init);
module_exit(kmt_kprobe_target_exit);
