// The rescan of unevictable pages that user space could once request,
// through the vm sysctl "scan_unevictable_pages" and a file of the same
// name in each memory node's directory. Pages now leave the unevictable
// list by themselves (munlock, and check_move_unevictable_pages when a
// mapping stops being unevictable), so both interfaces only warn, once in
// the system's life, and do nothing else.
#include <varno/atomic.h>
#include <varno/device.h>
#include <varno/node.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/vm_sysctl.h>

namespace {

constinit atomic_t scan_unevictable_warned = ATOMIC_INIT(0);

void warn_scan_unevictable_pages()
{
	if (atomic_xchg(&scan_unevictable_warned, 1))
		return;
	pr_warn("%s: The scan_unevictable_pages sysctl/node-interface has been disabled for lack of a legitimate use "
		"case.  If you have one, please send an email to mm@varno.\n",
		current->comm);
}

} // namespace

extern "C" {

unsigned long scan_unevictable_pages;

int scan_unevictable_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
			     loff_t *ppos)
{
	warn_scan_unevictable_pages();
	// The number is read and written as usual, and then forgotten.
	proc_doulongvec_minmax(table, write, buffer, length, ppos);
	scan_unevictable_pages = 0;
	return 0;
}

ssize_t read_scan_unevictable_node(struct device *, struct device_attribute *, char *buf)
{
	warn_scan_unevictable_pages();
	memcpy(buf, "0\n", 2);
	return 2;
}

// One byte taken per call, whatever was written.
ssize_t write_scan_unevictable_node(struct device *, struct device_attribute *, const char *, size_t)
{
	warn_scan_unevictable_pages();
	return 1;
}

DEVICE_ATTR(scan_unevictable_pages, 0644, read_scan_unevictable_node, write_scan_unevictable_node);

// Called with a memory node's device as it is registered and removed.
int scan_unevictable_register_node(struct device *node)
{
	return device_create_file(node, &dev_attr_scan_unevictable_pages);
}

void scan_unevictable_unregister_node(struct device *node)
{
	device_remove_file(node, &dev_attr_scan_unevictable_pages);
}

}
