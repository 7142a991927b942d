// Test module: a binary format for files that begin with "\x7fKMT". The
// kernel asks for it as "binfmt-544d" when such a file is run; it accepts
// none of them (its loader answers -ENOEXEC), so that the run then fails
// as for any unknown format, but the module stays loaded.
#include <varno/binfmts.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/printk.h>

MODULE_ALIAS("binfmt-544d");

static int load_kmt_binary(struct varno_binprm *bprm)
{
	if (bprm->buf[0] == 0x7f && bprm->buf[1] == 'K')
		printk(KERN_INFO "kmt_binfmt: saw a KMT binary\n");
	return -ENOEXEC;
}

static struct varno_binfmt kmt_format = {
	.module = THIS_MODULE,
	.load_binary = load_kmt_binary,
};

static int __init kmt_binfmt_init(void)
{
	__register_binfmt(&kmt_format, 0);
	return 0;
}

static void kmt_binfmt_exit(void)
{
	unregister_binfmt(&kmt_format);
}

module_init(kmt_binfmt_init);
module_exit(kmt_binfmt_exit);
