// /proc/bus/pci entries of a stand-in function: the bus directory is
// named by bus number alone in domain 0 and by domain and bus in others,
// the function's file by slot and function, sized to its space; both go
// when detached. The "devices" table's driver field.
#include "standin_ktest.h"

#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/ktest.h>
#include <varno/ktest_proc.h>
#include <varno/proc_fs.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

KTEST(pci_proc, entries_named_by_domain_bus_and_function)
{
	struct Case {
		int domain;
		u8 bus;
		unsigned int devfn;
		const char *dir;
		const char *file;
	};
	const Case cases[] = {
		{1, 3, PCI_DEVFN(0, 0), "0001:03", "00.0"},
		{0, 0x7d, PCI_DEVFN(0x1f, 7), "7d", "1f.7"},
	};
	for (const Case &c : cases) {
		PciStandin *s = PciStandin::create(c.domain, c.bus);
		KT_ASSERT(s);
		s->dev.devfn = c.devfn;
		s->dev.cfg_size = 256;
		const int attached = pci_proc_attach_device(&s->dev);
		KT_EXPECT_EQ(attached, 0);
		if (!attached) {
			KT_EXPECT(s->bus.procdir && !strcmp(s->bus.procdir->name, c.dir));
			KT_EXPECT(s->dev.procent && !strcmp(s->dev.procent->name, c.file));
			KT_EXPECT_EQ(s->dev.procent->size, 256);
			KT_EXPECT_EQ(s->dev.procent->mode & 0777, 0644);
			pci_proc_detach_device(&s->dev);
			pci_proc_detach_bus(&s->bus);
		}
		KT_EXPECT(s->dev.procent == nullptr);
		KT_EXPECT(s->bus.procdir == nullptr);
		kfree(s);
	}
}

namespace {

// The line of the "devices" table that starts with `prefix`, copied into
// `line` without its newline; false when there is none.
bool devices_line(const char *prefix, char *line, size_t size)
{
	struct file *f = ktest_open_in_proc("bus/pci/devices");
	if (IS_ERR(f))
		return false;
	constexpr size_t cap = 16384;
	char *table = static_cast<char *>(kzalloc(cap, GFP_KERNEL));
	bool found = false;
	if (table) {
		KernelAddrLimitGuard kernel_buffers;
		loff_t pos = 0;
		size_t total = 0;
		ssize_t n;
		while (total < cap - 1 && (n = f->f_op->read(f, table + total, cap - 1 - total, &pos)) > 0)
			total += static_cast<size_t>(n);
		for (char *at = table; at && *at; at = strchr(at, '\n') ? strchr(at, '\n') + 1 : nullptr) {
			if (strncmp(at, prefix, strlen(prefix)))
				continue;
			const char *end = strchr(at, '\n');
			const size_t len = end ? static_cast<size_t>(end - at) : strlen(at);
			if (len < size) {
				memcpy(line, at, len);
				line[len] = 0;
				found = true;
			}
			break;
		}
		kfree(table);
	}
	fput(f);
	return found;
}

bool ends_with(const char *text, const char *tail)
{
	const size_t n = strlen(text), m = strlen(tail);
	return n >= m && !strcmp(text + n - m, tail);
}

} // namespace

// A function with no driver shows an empty driver field, and "compat"
// once one of its regions is claimed without a driver binding to it.
KTEST(pci_proc, devices_table_names_compat_for_a_claimed_function)
{
	struct pci_dev *dev = nullptr;
	int bar = -1;
	while (bar < 0 && (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		if (dev->driver)
			continue;
		for (int i = 0; i <= PCI_ROM_RESOURCE && bar < 0; i++)
			if ((dev->resource[i].flags & (RESF_MEM | RESF_IO)) && !(dev->resource[i].flags & RESF_BUSY))
				bar = i;
	}
	if (!dev)
		KT_SKIP("no function without a driver that has a region");
	char prefix[24];
	snprintf(prefix, sizeof(prefix), "%02x%02x\t%04x%04x\t", dev->bus->number, dev->devfn, dev->vendor,
		 dev->device);
	char line[512];
	KT_EXPECT(devices_line(prefix, line, sizeof(line)));
	KT_EXPECT(ends_with(line, "\t"));
	dev->resource[bar].flags |= RESF_BUSY;
	KT_EXPECT(devices_line(prefix, line, sizeof(line)));
	dev->resource[bar].flags &= ~RESF_BUSY;
	KT_EXPECT(ends_with(line, "\tcompat"));
	pci_dev_put(dev);
}
