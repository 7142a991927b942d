// Test module: a parameter of each type, an export that kmt_user uses, and
// an ELF note that /sys/module/kmt_base/notes shows.
#include <varno/export.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>

static int number = 7;
static unsigned int unsigned_number = 8;
static long long_number = -9;
static bool flag = false;
static char *words = nullptr;
static int values[4];
static unsigned int nvalues;
static char text[16] = "none";

module_param(number, int, 0644);
module_param(unsigned_number, uint, 0444);
module_param(long_number, long, 0444);
module_param(flag, bool, 0644);
module_param(words, charp, 0444);
module_param_array(values, int, &nvalues, 0444);
module_param_string(text, text, sizeof(text), 0444);

extern "C" int kmt_base_add(int a, int b)
{
	return a + b + number;
}
EXPORT_SYMBOL(kmt_base_add);

// Global but not exported: /proc/kallsyms shows its letter in lower case.
extern "C" int kmt_base_twice(int a)
{
	return 2 * a;
}

// Weak code: its letter is 'w', whatever section it lies in.
extern "C" __attribute__((weak)) int kmt_base_weak(int a)
{
	return a - 1;
}

static int __init kmt_base_init(void)
{
	printk(KERN_INFO "kmt_base: number=%d flag=%d words=%s values=%u text=%s\n", number, flag,
	       words ? words : "(null)", nvalues, text);
	return 0;
}

static void kmt_base_exit(void)
{
	printk(KERN_INFO "kmt_base: exit\n");
}

// Name "Varno" (6 bytes with its terminator, padded to 8), type 1, and a
// 4-byte description: 24 bytes in all.
asm(".pushsection .note.kmt_base, \"a\", @note\n"
    "\t.balign 4\n"
    "\t.long 6, 4, 1\n"
    "\t.asciz \"Varno\"\n"
    "\t.balign 4\n"
    "\t.long 0x12345678\n"
    "\t.popsection");

module_init(kmt_base_init);
module_exit(kmt_base_exit);
