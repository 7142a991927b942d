// /proc/crypto: every registered algorithm, newest first, with its common
// properties and its type's, and /proc/sys/crypto/fips_enabled.
#include <crypto/algapi.h>
#include <varno/crypto.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/proc_fs.h>
#include <varno/rwsem.h>
#include <varno/seq_file.h>
#include <varno/sysctl.h>

#include "internal.h"

static void *c_start(struct seq_file *, loff_t *pos)
{
	down_read(&crypto_alg_sem);
	return seq_list_start(&crypto_alg_list, *pos);
}

static void *c_next(struct seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &crypto_alg_list, pos); }

static void c_stop(struct seq_file *, void *) { up_read(&crypto_alg_sem); }

static int c_show(struct seq_file *m, void *p)
{
	struct crypto_alg *alg = list_entry(static_cast<struct list_head *>(p), struct crypto_alg, cra_list);
	seq_printf(m, "name         : %s\n", alg->cra_name);
	seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
	// A record registered by a loaded module names it; built-in ones have none.
	seq_printf(m, "module       : %s\n", alg->cra_module ? alg->cra_module->name : "kernel");
	seq_printf(m, "priority     : %d\n", alg->cra_priority);
	seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->cra_refcnt));
	seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");

	if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
		seq_printf(m, "type         : larval\n");
		seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
	} else if (alg->cra_type && alg->cra_type->show) {
		alg->cra_type->show(m, alg);
	} else {
		switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
		case CRYPTO_ALG_TYPE_CIPHER:
			seq_printf(m, "type         : cipher\n");
			seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
			seq_printf(m, "min keysize  : %u\n", alg->cra_cipher.cia_min_keysize);
			seq_printf(m, "max keysize  : %u\n", alg->cra_cipher.cia_max_keysize);
			break;
		case CRYPTO_ALG_TYPE_COMPRESS:
			seq_printf(m, "type         : compression\n");
			break;
		default:
			seq_printf(m, "type         : unknown\n");
			break;
		}
	}
	seq_putc(m, '\n');
	return 0;
}

// Not static: the in-kernel tests walk the listing without a mounted /proc.
extern "C" const struct seq_operations crypto_seq_ops = {c_start, c_stop, c_next, c_show};

static int crypto_info_open(struct inode *, struct file *file) { return seq_open(file, &crypto_seq_ops); }

static const struct file_operations proc_crypto_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = crypto_info_open,
	.release = seq_release,
};

static struct ctl_table crypto_sysctl_table[] = {
	{"fips_enabled", &fips_enabled, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};

static struct ctl_table crypto_dir_table[] = {
	{"crypto", nullptr, 0, 0555, crypto_sysctl_table, nullptr, nullptr, nullptr, nullptr},
	{},
};

static struct ctl_table_header *crypto_sysctls;

extern "C" void __init crypto_init_proc(void)
{
	proc_create("crypto", 0, nullptr, &proc_crypto_ops);
	crypto_sysctls = register_sysctl_table(crypto_dir_table);
}

extern "C" void crypto_exit_proc(void)
{
	unregister_sysctl_table(crypto_sysctls);
	remove_proc_entry("crypto", nullptr);
}
