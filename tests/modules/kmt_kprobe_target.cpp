// Test module: code for a kernel probe to be placed on from outside.
// Reading "call" runs kmt_kprobe_target_fn(31): "42". Reading "call_plain"
// runs kmt_kprobe_target_plain(31): "45"; that function is written out
// without the tracer's call, two plain instructions a jump can replace.
#include <varno/compiler.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/sprintf.h>

extern "C" __attribute__((noipa)) unsigned long kmt_kprobe_target_fn(unsigned long a)
{
	barrier();
	return a + 11;
}

extern "C" unsigned long kmt_kprobe_target_plain(unsigned long a);
asm(".pushsection .text\n"
    ".globl kmt_kprobe_target_plain\n"
    ".type kmt_kprobe_target_plain, @function\n"
    "kmt_kprobe_target_plain:\n"
    "	movq %rdi, %rax\n"
    "	addq $14, %rax\n"
    "	ret\n"
    ".size kmt_kprobe_target_plain, . - kmt_kprobe_target_plain\n"
    ".popsection\n");

static int call_plain_get(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%lu", kmt_kprobe_target_plain(31));
}

static int call_get(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%lu", kmt_kprobe_target_fn(31));
}

static constinit const struct kernel_param_ops call_ops = {0, nullptr, call_get, nullptr};
module_param_cb(call, &call_ops, nullptr, 0444);
static constinit const struct kernel_param_ops call_plain_ops = {0, nullptr, call_plain_get, nullptr};
module_param_cb(call_plain, &call_plain_ops, nullptr, 0444);

static int __init kmt_kprobe_target_init(void) { return 0; }
static void kmt_kprobe_target_exit(void) {}

module_init(kmt_kprobe_target_init);
module_exit(kmt_kprobe_target_exit);
