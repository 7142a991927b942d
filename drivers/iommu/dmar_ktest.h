// What the VT-d in-kernel tests share: DMAR tables built byte by byte,
// the real DMAR state set aside while a test parses tables of its own, and
// register pages for the units of such tables.
#pragma once

#include "dmar_internal.h"

#include <varno/device.h>
#include <varno/errno.h>
#include <varno/iomap.h>
#include <varno/ktest.h>
#include <varno/list.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace dmar_ktest {

// QEMU's devices the tests use, and the edu device's registers.
inline constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
inline constexpr u16 E1000E_VENDOR = 0x8086, E1000E_DEVICE = 0x10d3;
inline constexpr unsigned int EDU_STATUS = 0x24, EDU_RAISE = 0x60, EDU_ACK = 0x64;
inline constexpr unsigned int EDU_DMA_SRC = 0x80, EDU_DMA_DST = 0x88, EDU_DMA_CNT = 0x90, EDU_DMA_CMD = 0x98;

// A DMAR table in a page of its own: structures are appended and their
// lengths patched when they end.
class TableBuilder {
public:
	explicit TableBuilder(u8 width = 38, u8 flags = 0)
		: buf_(static_cast<u8 *>(kzalloc(4096, GFP_KERNEL)))
	{
		if (!buf_)
			return;
		memcpy(buf_, "DMAR", 4);
		buf_[36] = width;
		buf_[37] = flags;
		len_ = sizeof(struct acpi_table_dmar);
		patch_table_length();
	}
	~TableBuilder() { kfree(buf_); }
	TableBuilder(const TableBuilder &) = delete;
	TableBuilder &operator=(const TableBuilder &) = delete;

	bool ok() const { return buf_ && len_ <= 4096; }
	struct acpi_table_header *table() { return reinterpret_cast<struct acpi_table_header *>(buf_); }

	// A structure of the given type; ended by end().
	TableBuilder &begin(u16 type)
	{
		start_ = len_;
		put16(type).put16(0);
		return *this;
	}
	TableBuilder &end()
	{
		const u16 n = u16(len_ - start_);
		if (buf_ && start_ + 4 <= 4096)
			memcpy(buf_ + start_ + 2, &n, sizeof(n));
		patch_table_length();
		return *this;
	}
	TableBuilder &drhd(u8 flags, u16 segment, u64 address)
	{
		return begin(ACPI_DMAR_TYPE_HARDWARE_UNIT).put8(flags).put8(0).put16(segment).put64(address);
	}
	TableBuilder &rmrr(u16 segment, u64 base, u64 last)
	{
		return begin(ACPI_DMAR_TYPE_RESERVED_MEMORY).put16(0).put16(segment).put64(base).put64(last);
	}
	TableBuilder &atsr(u8 flags, u16 segment) { return begin(ACPI_DMAR_TYPE_ATSR).put8(flags).put8(0).put16(segment); }
	TableBuilder &rhsa(u64 base, u32 proximity)
	{
		return begin(ACPI_DMAR_HARDWARE_AFFINITY).put32(0).put64(base).put32(proximity).end();
	}
	TableBuilder &andd(u8 number, const char *name, bool terminated)
	{
		begin(ACPI_DMAR_TYPE_ANDD).put8(0).put8(0).put8(0).put8(number);
		for (const char *p = name; *p; p++)
			put8(u8(*p));
		if (terminated)
			put8(0);
		return end();
	}
	// A scope entry with one (device, function) pair per hop.
	TableBuilder &scope(u8 type, u8 enumeration_id, u8 bus, const u8 (*path)[2], int hops)
	{
		put8(type).put8(u8(6 + 2 * hops)).put16(0).put8(enumeration_id).put8(bus);
		for (int i = 0; i < hops; i++)
			put8(path[i][0]).put8(path[i][1]);
		return *this;
	}
	// The scope entry naming a PCI device by its path below its root bus.
	TableBuilder &scope_of(u8 type, struct pci_dev *dev)
	{
		u8 path[8][2];
		int hops = 0;
		for (struct pci_dev *d = dev; d && hops < 8; d = d->bus->self)
			hops++;
		int i = hops;
		u8 bus = 0;
		for (struct pci_dev *d = dev; d && i > 0; d = d->bus->self) {
			i--;
			path[i][0] = u8(PCI_SLOT(d->devfn));
			path[i][1] = u8(PCI_FUNC(d->devfn));
			bus = d->bus->number;
		}
		return scope(type, 0, bus, path, hops);
	}
	// A header with length 0.
	TableBuilder &zero_length(u16 type)
	{
		put16(type).put16(0);
		patch_table_length();
		return *this;
	}

	TableBuilder &put8(u8 v)
	{
		if (buf_ && len_ < 4096)
			buf_[len_] = v;
		len_++;
		return *this;
	}
	TableBuilder &put16(u16 v) { return put8(u8(v)).put8(u8(v >> 8)); }
	TableBuilder &put32(u32 v) { return put16(u16(v)).put16(u16(v >> 16)); }
	TableBuilder &put64(u64 v) { return put32(u32(v)).put32(u32(v >> 32)); }

private:
	void patch_table_length()
	{
		if (!buf_)
			return;
		const u32 n = u32(len_);
		memcpy(buf_ + 4, &n, 4);
	}

	u8 *buf_;
	size_t len_ = 0;
	size_t start_ = 0;
};

// A copy of the interrupt-remapping scope tables, put back by restore().
class IrScopesCopy {
public:
	IrScopesCopy() = default;
	~IrScopesCopy() { kfree(saved_); }
	IrScopesCopy(const IrScopesCopy &) = delete;
	IrScopesCopy &operator=(const IrScopesCopy &) = delete;

	// Copies the tables, and empties them when `clear`; false without
	// memory for the copy (the tables are then left as they are).
	bool save(bool clear)
	{
		saved_ = static_cast<Saved *>(kmalloc(sizeof(Saved), GFP_KERNEL));
		if (!saved_)
			return false;
		memcpy(saved_->ioapic, ir_ioapic, sizeof(ir_ioapic));
		memcpy(saved_->hpet, ir_hpet, sizeof(ir_hpet));
		saved_->ioapic_num = ir_ioapic_num;
		saved_->hpet_num = ir_hpet_num;
		if (clear) {
			memset(ir_ioapic, 0, sizeof(ir_ioapic));
			memset(ir_hpet, 0, sizeof(ir_hpet));
			ir_ioapic_num = ir_hpet_num = 0;
		}
		return true;
	}
	void restore()
	{
		if (!saved_)
			return;
		memcpy(ir_ioapic, saved_->ioapic, sizeof(ir_ioapic));
		memcpy(ir_hpet, saved_->hpet, sizeof(ir_hpet));
		ir_ioapic_num = saved_->ioapic_num;
		ir_hpet_num = saved_->hpet_num;
		kfree(saved_);
		saved_ = nullptr;
	}

private:
	struct Saved {
		struct ioapic_scope ioapic[MAX_IO_APICS];
		struct hpet_scope hpet[MAX_HPET_TBS];
		int ioapic_num, hpet_num;
	};
	Saved *saved_ = nullptr;
};

// The scope tables set aside for a test's scope (emptied when `clear`)
// and put back at its end.
class IrScopesAside {
public:
	explicit IrScopesAside(bool clear) : ok_(copy_.save(clear)) {}
	~IrScopesAside() { copy_.restore(); }
	IrScopesAside(const IrScopesAside &) = delete;
	IrScopesAside &operator=(const IrScopesAside &) = delete;
	bool ok() const { return ok_; }

private:
	IrScopesCopy copy_;
	bool ok_;
};

// Sets the DMAR lists, table and remembered results aside for the test's
// own tables, and at the end frees what those made and puts them back.
// Nothing else may walk the lists meanwhile: the tests run alone.
class StateAside {
public:
	// An inactive one leaves everything as it is.
	explicit StateAside(bool active = true) : active_(active)
	{
		if (!active_)
			return;
		WriteSemGuard guard(dmar_global_lock);
		list_splice_init(&dmar_drhd_units, &drhd_);
		list_splice_init(&dmar_rmrr_units, &rmrr_);
		list_splice_init(&dmar_atsr_units, &atsr_);
		tbl_ = dmar_tbl;
		init_ = *dmar_table_init_result();
		scope_ = *dmar_dev_scope_status_ref();
		ir_.save(true);
		dmar_tbl = nullptr;
		*dmar_table_init_result() = 0;
		*dmar_dev_scope_status_ref() = 1;
		// Built scopes follow hot-plug through the one notifier block:
		// the test's scopes take it over while they exist.
		notifier_was_registered_ = scope_ != 1 && !list_empty(&drhd_);
		if (notifier_was_registered_)
			bus_unregister_notifier(&pci_bus_type, &dmar_pci_bus_nb);
	}
	~StateAside()
	{
		if (!active_)
			return;
		// The test's scopes follow hot-plug only while its units exist.
		if (*dmar_dev_scope_status_ref() != 1 && !list_empty(&dmar_drhd_units))
			bus_unregister_notifier(&pci_bus_type, &dmar_pci_bus_nb);
		struct list_head drhd, rmrr, atsr;
		INIT_LIST_HEAD(&drhd);
		INIT_LIST_HEAD(&rmrr);
		INIT_LIST_HEAD(&atsr);
		{
			WriteSemGuard guard(dmar_global_lock);
			list_splice_init(&dmar_drhd_units, &drhd);
			list_splice_init(&dmar_rmrr_units, &rmrr);
			list_splice_init(&dmar_atsr_units, &atsr);
			list_splice_init(&drhd_, &dmar_drhd_units);
			list_splice_init(&rmrr_, &dmar_rmrr_units);
			list_splice_init(&atsr_, &dmar_atsr_units);
			if (dmar_tbl != tbl_ && dmar_tbl != owned_tbl_)
				kfree(dmar_tbl);
			dmar_tbl = tbl_;
			*dmar_table_init_result() = init_;
			*dmar_dev_scope_status_ref() = scope_;
			ir_.restore();
		}
		if (notifier_was_registered_)
			bus_register_notifier(&pci_bus_type, &dmar_pci_bus_nb);
		synchronize_rcu();
		struct dmar_drhd_unit *u, *un;
		list_for_each_entry_safe(u, un, &drhd, list)
		{
			list_del(&u->list);
			dmar_free_drhd(u);
		}
		struct dmar_rmrr_unit *r, *rn;
		list_for_each_entry_safe(r, rn, &rmrr, list)
		{
			list_del(&r->list);
			dmar_free_dev_scope(&r->devices, &r->devices_cnt);
			kfree(r);
		}
		struct dmar_atsr_unit *a, *an;
		list_for_each_entry_safe(a, an, &atsr, list)
		{
			list_del(&a->list);
			dmar_free_dev_scope(&a->devices, &a->devices_cnt);
			kfree(a);
		}
	}
	StateAside(const StateAside &) = delete;
	StateAside &operator=(const StateAside &) = delete;

	// Parses a test's table as dmar_table_init would (the table stays the
	// test's: it is not freed here).
	int parse(struct acpi_table_header *table)
	{
		owned_tbl_ = table;
		dmar_tbl = table;
		WriteSemGuard guard(dmar_global_lock);
		return parse_dmar_table(table);
	}
	void own(struct acpi_table_header *table) { owned_tbl_ = table; }

private:
	struct list_head drhd_ = LIST_HEAD_INIT(drhd_);
	struct list_head rmrr_ = LIST_HEAD_INIT(rmrr_);
	struct list_head atsr_ = LIST_HEAD_INIT(atsr_);
	struct acpi_table_header *tbl_ = nullptr;
	struct acpi_table_header *owned_tbl_ = nullptr;
	// The scope tables, put back with the lists under the lock.
	IrScopesCopy ir_;
	int init_ = 0;
	int scope_ = 1;
	bool active_;
	bool notifier_was_registered_ = false;
};

// Register pages for a test's units: pages of the VGA adapter's frame
// memory, which read back what is written, 8 MiB in (beyond what a text
// console touches). Units there answer reads only: no command completes.
class FakeUnitPages {
public:
	FakeUnitPages()
	{
		struct pci_dev *vga = pci_get_device(0x1234, 0x1111, nullptr);
		if (!vga)
			return;
		if (pci_resource_len(vga, 0) >= (16u << 20))
			base_ = pci_resource_start(vga, 0) + (8u << 20);
		pci_dev_put(vga);
	}
	bool ok() const { return base_ != 0; }
	u64 phys(int i) const { return base_ + u64(i) * 4096; }
	// Writes what the unit's registers read: version 1.0, the capability
	// and extended capability, the global status.
	bool set(int i, u64 cap, u64 ecap, u32 gsts = 0)
	{
		void __iomem *p = ioremap_nocache(phys(i), 4096);
		if (!p)
			return false;
		auto *r = static_cast<volatile u8 *>(p);
		for (int off = 0; off < 4096; off += 4)
			*reinterpret_cast<volatile u32 *>(r + off) = 0;
		*reinterpret_cast<volatile u32 *>(r + dmar_reg::version) = 0x10;
		*reinterpret_cast<volatile u64 *>(r + dmar_reg::cap) = cap;
		*reinterpret_cast<volatile u64 *>(r + dmar_reg::ecap) = ecap;
		*reinterpret_cast<volatile u32 *>(r + dmar_reg::gsts) = gsts;
		iounmap(p);
		return true;
	}

private:
	u64 base_ = 0;
};

// The test's unit pages, or a skip where the machine has none.
#define KT_FAKE_UNIT_PAGES(pages)                                                                      \
	dmar_ktest::FakeUnitPages pages;                                                               \
	if (!pages.ok())                                                                               \
		KT_SKIP("no VGA frame memory for test units")

// A unit that passes set-up: 39-bit widths, fault registers at 0x220.
inline constexpr u64 FAKE_CAP = 0xd2008c22260206ull;
// With queued invalidation and interrupt remapping, and without.
inline constexpr u64 FAKE_ECAP_IR = 0xf00f4aull;
inline constexpr u64 FAKE_ECAP_NO_IR = 0xf00f42ull;

inline struct dmar_drhd_unit *unit_at(u64 base)
{
	struct dmar_drhd_unit *d;
	list_for_each_entry(d, &dmar_drhd_units, list)
	{
		if (d->reg_base_addr == base)
			return d;
	}
	return nullptr;
}

inline int list_length(struct list_head *head)
{
	int n = 0;
	for (struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

inline bool scope_holds_dev(const struct dmar_dev_scope *devices, int cnt, const struct device *dev, int *slot)
{
	for (int i = 0; i < cnt; i++)
		if (devices[i].dev == dev) {
			if (slot)
				*slot = i;
			return true;
		}
	return false;
}

// The first PCI function with this vendor and device below the given bus
// number (any when -1).
inline struct pci_dev *find_pci(u16 vendor, u16 device, int bus = -1)
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(vendor, device, dev)) != nullptr)
		if (bus < 0 || dev->bus->number == bus)
			return dev;
	return nullptr;
}

} // namespace dmar_ktest
