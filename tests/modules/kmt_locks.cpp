// Test module: a locked increment whose LOCK prefix is recorded in the
// module's ".smp_locks". "prefix" shows the prefix byte as it stands now
// (f0 locked, 3e switched off), "count" runs the increment once and shows
// the counter.
#include <asm/alternative.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/sprintf.h>

extern "C" void kmt_locks_inc(int *counter);

asm(".pushsection .text\n"
    ".balign 16\n"
    "kmt_locks_inc:\n\t" SMP_LOCK "incl (%rdi)\n"
    "\tret\n"
    ".popsection\n");

static int counter;

static int prefix_get(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%02x", *reinterpret_cast<const u8 *>(kmt_locks_inc));
}

static int count_get(char *buffer, const struct kernel_param *)
{
	kmt_locks_inc(&counter);
	return sprintf(buffer, "%d", counter);
}

static constinit const struct kernel_param_ops prefix_ops = {0, nullptr, prefix_get, nullptr};
static constinit const struct kernel_param_ops count_ops = {0, nullptr, count_get, nullptr};
module_param_cb(prefix, &prefix_ops, nullptr, 0444);
module_param_cb(count, &count_ops, nullptr, 0444);

static int __init kmt_locks_init(void)
{
	return 0;
}

static void kmt_locks_exit(void)
{
}

module_init(kmt_locks_init);
module_exit(kmt_locks_exit);
