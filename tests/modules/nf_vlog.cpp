// Test module, not part of the system: a packet logger "nf_vlog" for
// every family that records what it was given, one line a call, in
// nf_vlog/records: "<family> <hook> <in device> <out device> <length>
// <prefix>" ("-" for no device). Writing anything empties the records.
#include <uapi/varno/netfilter.h>
#include <varno/debugfs.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/module.h>
#include <varno/netdevice.h>
#include <varno/nf_log.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr size_t records_size = 4096;
DEFINE_SPINLOCK(records_lock); // loggers run in softirqs: bottom halves off
char records[records_size];    // under records_lock; the newest are dropped when full
size_t records_len;            // under records_lock

void vlog_logfn(struct net *, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		const struct net_device *in, const struct net_device *out, const struct nf_loginfo *,
		const char *prefix)
{
	char line[128];
	const size_t n = static_cast<size_t>(scnprintf(line, sizeof(line), "%u %u %s %s %u %s\n", pf, hooknum,
						       in ? in->name : "-", out ? out->name : "-", skb->len,
						       prefix));
	SpinLockBhGuard guard(records_lock);
	if (records_len + n <= records_size) {
		memcpy(records + records_len, line, n);
		records_len += n;
	}
}

struct nf_logger vlog_logger = {
	.me = THIS_MODULE,
	.logfn = vlog_logfn,
	.name = "nf_vlog",
	.list = {},
};

ssize_t records_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	char *text = static_cast<char *>(kmalloc(records_size, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	size_t len;
	{
		SpinLockBhGuard guard(records_lock);
		len = records_len;
		memcpy(text, records, len);
	}
	const ssize_t ret = simple_read_from_buffer(buf, count, ppos, text, len);
	kfree(text);
	return ret;
}

ssize_t records_write(struct file *, const char __user *, size_t count, loff_t *)
{
	SpinLockBhGuard guard(records_lock);
	records_len = 0;
	return static_cast<ssize_t>(count);
}

const struct file_operations records_fops = {
	.owner = THIS_MODULE,
	.read = records_read,
	.write = records_write,
};

struct dentry *debugfs_dir;

int __init nf_vlog_init(void)
{
	debugfs_dir = debugfs_create_dir("nf_vlog", nullptr);
	if (!debugfs_dir || !debugfs_create_file("records", 0600, debugfs_dir, nullptr, &records_fops)) {
		debugfs_remove_recursive(debugfs_dir);
		return -ENOMEM;
	}
	if (const int err = nf_log_register(NFPROTO_UNSPEC, &vlog_logger)) {
		debugfs_remove_recursive(debugfs_dir);
		return err;
	}
	return 0;
}

void nf_vlog_exit(void)
{
	nf_log_unregister(&vlog_logger);
	debugfs_remove_recursive(debugfs_dir);
}

} // namespace

module_init(nf_vlog_init);
module_exit(nf_vlog_exit);
