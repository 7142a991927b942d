// /proc/bus/pci entries of a stand-in function: the bus directory is
// named by bus number alone in domain 0 and by domain and bus in others,
// the function's file by slot and function, sized to its space; both go
// when detached.
#include "standin_ktest.h"

#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/proc_fs.h>
#include <varno/string.h>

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
