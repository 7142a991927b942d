// Configuration-space access over a stand-in function: the alignment
// rules of the bus and user accessors, result codes and what a failed
// read stores, the PCI Express capability registers a function does not
// implement, the access block with user accessors waiting until it goes,
// and VPD transfers through the capability's address and data registers.
#include "standin_ktest.h"

#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/pci.h>
#include <varno/scope_exit.h>

namespace {

struct StandinOwner {
	PciStandin *s;
	~StandinOwner()
	{
		if (s && s->dev.vpd && s->dev.vpd->ops)
			s->dev.vpd->ops->release(&s->dev);
		kfree(s);
	}
};

} // namespace

// Words need even offsets and dwords multiples of 4; bytes go anywhere.
// A refused access stores nothing; the user form says -EINVAL.
KTEST(pci_access, alignment_of_bus_and_user_accessors)
{
	StandinOwner o{PciStandin::create()};
	KT_ASSERT(o.s);
	struct pci_dev *dev = &o.s->dev;
	o.s->put(0x40, 4, 0x44332211);
	struct Case {
		int width, pos;
		bool aligned;
	};
	const Case cases[] = {
		{1, 0x41, true}, {1, 0x43, true}, {2, 0x40, true}, {2, 0x42, true},
		{2, 0x41, false}, {4, 0x40, true}, {4, 0x42, false}, {4, 0x41, false},
	};
	for (const Case &c : cases) {
		u32 value = 0x5a5a5a5a;
		int bus_res = 0, user_res = 0;
		u32 user_value = 0x5a5a5a5a;
		if (c.width == 1) {
			u8 v = 0x5a, uv = 0x5a;
			bus_res = pci_read_config_byte(dev, c.pos, &v);
			user_res = pci_user_read_config_byte(dev, c.pos, &uv);
			value = v == 0x5a ? 0x5a5a5a5a : v;
			user_value = uv == 0x5a ? 0x5a5a5a5a : uv;
		} else if (c.width == 2) {
			u16 v = 0x5a5a, uv = 0x5a5a;
			bus_res = pci_read_config_word(dev, c.pos, &v);
			user_res = pci_user_read_config_word(dev, c.pos, &uv);
			value = v == 0x5a5a ? 0x5a5a5a5a : v;
			user_value = uv == 0x5a5a ? 0x5a5a5a5a : uv;
		} else {
			bus_res = pci_read_config_dword(dev, c.pos, &value);
			user_res = pci_user_read_config_dword(dev, c.pos, &user_value);
		}
		if (c.aligned) {
			const u32 expected = o.s->get(c.pos, c.width);
			KT_EXPECT_EQ(bus_res, 0);
			KT_EXPECT_EQ(user_res, 0);
			KT_EXPECT_EQ(value, expected);
			KT_EXPECT_EQ(user_value, expected);
		} else {
			KT_EXPECT_EQ(bus_res, PCIBIOS_BAD_REGISTER_NUMBER);
			KT_EXPECT_EQ(user_res, -EINVAL);
			KT_EXPECT_EQ(value, 0x5a5a5a5au);
			KT_EXPECT_EQ(user_value, 0x5a5a5a5au);
		}
	}
	// Writes: the same rules, and a refused one leaves the space alone.
	KT_EXPECT_EQ(pci_write_config_word(dev, 0x61, 0xbeef), PCIBIOS_BAD_REGISTER_NUMBER);
	KT_EXPECT_EQ(pci_user_write_config_dword(dev, 0x62, 0xbeef), -EINVAL);
	KT_EXPECT_EQ(o.s->get(0x60, 4), 0u);
	KT_EXPECT_EQ(pci_write_config_byte(dev, 0x63, 0xee), 0);
	KT_EXPECT_EQ(pci_user_write_config_word(dev, 0x60, 0xbeef), 0);
	KT_EXPECT_EQ(o.s->get(0x60, 4), 0xee00beefu);
}

// A platform failure reaches the bus accessor as its code with the preset
// 0, and the user accessor as an errno with all ones.
KTEST(pci_access, failed_reads_store_the_preset)
{
	StandinOwner o{PciStandin::create()};
	KT_ASSERT(o.s);
	struct pci_dev *dev = &o.s->dev;
	o.s->fail = PCIBIOS_DEVICE_NOT_FOUND;
	u32 value = 0x12345678;
	KT_EXPECT_EQ(pci_read_config_dword(dev, 0, &value), PCIBIOS_DEVICE_NOT_FOUND);
	KT_EXPECT_EQ(value, 0u);
	u16 word = 0x1234;
	KT_EXPECT_EQ(pci_user_read_config_word(dev, 0, &word), -ENODEV);
	KT_EXPECT_EQ(word, 0xffffu);
	KT_EXPECT_EQ(pci_user_read_config_dword(dev, 0, &value), -ENODEV);
	KT_EXPECT_EQ(value, 0xffffffffu);
	o.s->fail = PCIBIOS_SET_FAILED;
	KT_EXPECT_EQ(pci_user_write_config_byte(dev, 0x40, 1), -EIO);
	KT_EXPECT_EQ(pci_write_config_byte(dev, 0x40, 1), PCIBIOS_SET_FAILED);
}

// Swapping a bus's operations hands back the old ones.
KTEST(pci_access, bus_operations_swap)
{
	StandinOwner o{PciStandin::create()};
	KT_ASSERT(o.s);
	static struct pci_ops other = {PciStandin::read, PciStandin::write};
	KT_EXPECT(pci_bus_set_ops(&o.s->bus, &other) == &PciStandin::ops);
	KT_EXPECT(o.s->bus.ops == &other);
	KT_EXPECT(pci_bus_set_ops(&o.s->bus, &PciStandin::ops) == &other);
}

// Registers a function does not implement read as 0 and ignore writes;
// a downstream port without a slot reports presence in Slot Status.
KTEST(pci_access, pcie_capability_registers_a_function_lacks)
{
	StandinOwner o{PciStandin::create()};
	KT_ASSERT(o.s);
	struct pci_dev *dev = &o.s->dev;
	struct Case {
		u16 flags;
		int pos, width;
		u32 value;
	};
	const int root_port = PCI_EXP_TYPE_ROOT_PORT << 4, downstream = PCI_EXP_TYPE_DOWNSTREAM << 4;
	const Case cases[] = {
		{static_cast<u16>(downstream | 2), 0x1a, 2, 0x0040},
		{static_cast<u16>(downstream | 2), 0x18, 4, 0x00400000},
		{static_cast<u16>(root_port | 2), 0x1a, 2, 0},
		{static_cast<u16>(1), 0x24, 4, 0}, // version 1: no Device Capabilities 2
		{static_cast<u16>(2), 0x00, 2, 0}, // the header itself
	};
	for (const Case &c : cases) {
		o.s->pcie(c.flags);
		// Non-zero bytes behind every register, so a read that reached the
		// space would show.
		for (int i = 0x44; i < 0x80; i++)
			o.s->config.bytes[i] = 0xa5;
		if (c.width == 2) {
			u16 v = 0x1234;
			KT_EXPECT_EQ(pcie_capability_read_word(dev, c.pos, &v), 0);
			KT_EXPECT_EQ(v, c.value);
			KT_EXPECT_EQ(pcie_capability_write_word(dev, c.pos, 0x1111), 0);
		} else {
			u32 v = 0x1234;
			KT_EXPECT_EQ(pcie_capability_read_dword(dev, c.pos, &v), 0);
			KT_EXPECT_EQ(v, c.value);
			KT_EXPECT_EQ(pcie_capability_write_dword(dev, c.pos, 0x11111111), 0);
		}
		if (c.pos)
			KT_EXPECT_EQ(o.s->config.bytes[0x40 + c.pos], 0xa5);
	}
	// No capability at all: nothing is implemented.
	dev->pcie_cap = 0;
	u16 v = 1;
	KT_EXPECT_EQ(pcie_capability_read_word(dev, 0x08, &v), 0);
	KT_EXPECT_EQ(v, 0);
	// Misaligned positions are refused and read as 0.
	o.s->pcie(static_cast<u16>(root_port | 2));
	v = 1;
	KT_EXPECT_EQ(pcie_capability_read_word(dev, 0x09, &v), -EINVAL);
	KT_EXPECT_EQ(v, 0);
	KT_EXPECT_EQ(pcie_capability_write_dword(dev, 0x0a, 0), -EINVAL);
}

// Implemented registers are reached at pcie_cap + pos; clear-and-set
// keeps the other bits, and a failed read is passed up with 0.
KTEST(pci_access, pcie_capability_registers_a_function_has)
{
	StandinOwner o{PciStandin::create()};
	KT_ASSERT(o.s);
	struct pci_dev *dev = &o.s->dev;
	o.s->pcie(static_cast<u16>(PCI_EXP_TYPE_ROOT_PORT << 4 | 2 | PCI_EXP_FLAGS_SLOT));
	o.s->put(0x40 + 0x08, 2, 0x2810);
	KT_EXPECT_EQ(pcie_capability_clear_and_set_word(dev, 0x08, 0x0010, 0x0001), 0);
	KT_EXPECT_EQ(o.s->get(0x48, 2), 0x2801u);
	KT_EXPECT_EQ(pcie_capability_write_word(dev, 0x18, 0x1f), 0);
	KT_EXPECT_EQ(o.s->get(0x58, 2), 0x1fu);
	o.s->put(0x40 + 0x0c, 4, 0x00413c12);
	u32 lnkcap = 0;
	KT_EXPECT_EQ(pcie_capability_read_dword(dev, 0x0c, &lnkcap), 0);
	KT_EXPECT_EQ(lnkcap, 0x00413c12u);
	KT_EXPECT_EQ(pcie_capability_clear_and_set_dword(dev, 0x0c, 0xff, 0x100), 0);
	KT_EXPECT_EQ(o.s->get(0x4c, 4), 0x00413d00u);
	o.s->fail = PCIBIOS_DEVICE_NOT_FOUND;
	u16 v = 7;
	KT_EXPECT_EQ(pcie_capability_read_word(dev, 0x08, &v), PCIBIOS_DEVICE_NOT_FOUND);
	KT_EXPECT_EQ(v, 0);
	KT_EXPECT_EQ(pcie_capability_clear_and_set_word(dev, 0x08, 1, 2), PCIBIOS_DEVICE_NOT_FOUND);
}

namespace {

// A user read made by a thread of its own, so that the test can see it
// wait.
struct BlockedReader {
	struct pci_dev *dev;
	u32 value;
	int result;
	bool done;
	struct task_struct *task;
};

int blocked_reader(void *arg)
{
	auto *r = static_cast<BlockedReader *>(arg);
	r->result = pci_user_read_config_dword(r->dev, PCI_VENDOR_ID, &r->value);
	WRITE_ONCE(r->done, true);
	ktest_wait_until([] { return kthread_should_stop(); });
	return 0;
}

bool asleep(const BlockedReader &r) { return READ_ONCE(r.task->state) == TASK_UNINTERRUPTIBLE; }

} // namespace

// A blocked device holds the user accessors back until its unlock, while
// kernel accessors still reach it. An unlock wakes every waiter; one whose
// own device is still blocked sleeps again.
KTEST(pci_access, user_accessors_wait_while_blocked)
{
	StandinOwner a{PciStandin::create()}, b{PciStandin::create()};
	KT_ASSERT(a.s && b.s);
	KT_EXPECT(pci_cfg_access_trylock(&a.s->dev));
	KT_EXPECT(!pci_cfg_access_trylock(&a.s->dev));
	pci_cfg_access_lock(&b.s->dev);
	KT_EXPECT(!pci_cfg_access_trylock(&b.s->dev));

	BlockedReader ra{&a.s->dev, 0, 1, false, nullptr}, rb{&b.s->dev, 0, 1, false, nullptr};
	ra.task = kthread_run(blocked_reader, &ra, "pci-cfg-a");
	KT_ASSERT(!IS_ERR(ra.task));
	rb.task = kthread_run(blocked_reader, &rb, "pci-cfg-b");
	if (IS_ERR(rb.task)) {
		pci_cfg_access_unlock(&a.s->dev);
		pci_cfg_access_unlock(&b.s->dev);
		kthread_stop(ra.task);
		KT_ASSERT(!IS_ERR(rb.task));
	}
	KT_EXPECT(ktest_wait_bounded([&] { return asleep(ra) && asleep(rb); }));
	KT_EXPECT(!READ_ONCE(ra.done) && !READ_ONCE(rb.done));

	// The holder of the block still reaches the device.
	u16 vendor = 0;
	KT_EXPECT_EQ(pci_read_config_word(&a.s->dev, PCI_VENDOR_ID, &vendor), 0);
	KT_EXPECT_EQ(vendor, 0xfffe);

	pci_cfg_access_unlock(&a.s->dev);
	KT_EXPECT(ktest_wait_bounded([&] { return READ_ONCE(ra.done); }));
	KT_EXPECT_EQ(ra.result, 0);
	KT_EXPECT_EQ(ra.value, 0x7e5afffeu);
	// b was woken too and went back to sleep: its device is still blocked.
	KT_EXPECT(ktest_wait_bounded([&] { return asleep(rb); }));
	KT_EXPECT(!READ_ONCE(rb.done));

	pci_cfg_access_unlock(&b.s->dev);
	KT_EXPECT(ktest_wait_bounded([&] { return READ_ONCE(rb.done); }));
	KT_EXPECT_EQ(rb.result, 0);
	kthread_stop(ra.task);
	kthread_stop(rb.task);
	// Unblocked, the device may be locked again.
	KT_EXPECT(pci_cfg_access_trylock(&a.s->dev));
	pci_cfg_access_unlock(&a.s->dev);
}

namespace {

// Sets up the stand-in's VPD through the core's own set-up.
bool vpd_init(PciStandin *s)
{
	s->vpd_capability();
	return pci_vpd_pci22_init(&s->dev) == 0;
}

} // namespace

// Reads take any byte range, one address write per dword; writes take
// whole dwords; the space ends at 0x8000.
KTEST(pci_access, vpd_transfers)
{
	StandinOwner o{PciStandin::create()};
	KT_ASSERT(o.s);
	struct pci_dev *dev = &o.s->dev;
	KT_ASSERT(vpd_init(o.s));
	KT_EXPECT_EQ(dev->vpd->len, 0x8000u);

	u8 buf[8] = {};
	KT_EXPECT_EQ(pci_read_vpd(dev, 5, 3, buf), 3);
	KT_EXPECT_EQ(o.s->address_writes, 1);
	KT_EXPECT_EQ(o.s->last_address, 4);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(buf[i], o.s->vpd[5 + i]);
	KT_EXPECT_EQ(buf[3], 0);

	const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	KT_EXPECT_EQ(pci_write_vpd(dev, 0x100, 6, data), -EINVAL);
	KT_EXPECT_EQ(pci_write_vpd(dev, 0x102, 4, data), -EINVAL);
	KT_EXPECT_EQ(pci_write_vpd(dev, 0x100, 8, data), 8);
	KT_EXPECT_EQ(o.s->last_address, 0x8104);
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(o.s->vpd[0x100 + i], data[i]);
	u8 back[8] = {};
	KT_EXPECT_EQ(pci_read_vpd(dev, 0x100, 8, back), 8);
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(back[i], data[i]);

	KT_EXPECT_EQ(pci_read_vpd(dev, 0x7ffe, 2, buf), 2);
	KT_EXPECT_EQ(pci_read_vpd(dev, 0x7ffe, 3, buf), -EINVAL);
	KT_EXPECT_EQ(pci_read_vpd(dev, 0x8001, 0, buf), -EINVAL);
	KT_EXPECT_EQ(pci_read_vpd(dev, -1, 1, buf), -EINVAL);
	KT_EXPECT_EQ(pci_write_vpd(dev, 0x7ffc, 8, data), -EINVAL);
	// A count too large for a signed offset is refused, not taken for
	// an empty transfer whose result would look like an error code.
	const int writes = o.s->address_writes;
	KT_EXPECT_EQ(pci_read_vpd(dev, 0, static_cast<size_t>(-1), buf), -EINVAL);
	KT_EXPECT_EQ(pci_write_vpd(dev, 0, static_cast<size_t>(-4), data), -EINVAL);
	KT_EXPECT_EQ(o.s->address_writes, writes);
}

// A device whose flag never toggles fails each transfer after the time
// limit; one without the capability has no VPD.
KTEST(pci_access, vpd_flag_that_never_toggles_times_out)
{
	StandinOwner o{PciStandin::create()};
	KT_ASSERT(o.s);
	struct pci_dev *dev = &o.s->dev;
	u8 buf[4];
	KT_EXPECT_EQ(pci_read_vpd(dev, 0, 4, buf), -ENODEV);
	KT_EXPECT_EQ(pci_vpd_pci22_init(dev), -ENODEV);
	KT_ASSERT(vpd_init(o.s));
	o.s->vpd_stuck = true;
	const unsigned long start = jiffies;
	KT_EXPECT_EQ(pci_read_vpd(dev, 0, 4, buf), -ETIMEDOUT);
	KT_EXPECT(time_after_eq(jiffies, start + HZ / 20 + 2));
	// The next transfer first waits for the one still in flight.
	KT_EXPECT_EQ(pci_write_vpd(dev, 0, 4, buf), -ETIMEDOUT);
	KT_EXPECT_EQ(o.s->address_writes, 1);
}

namespace {

// Bus operations that record the accesses made to one function and pass
// its reads on to the bus's own operations; its writes are recorded and
// dropped, so the function is never changed.
struct Access {
	int where, size;
	u32 value;
};

struct Recorder {
	struct pci_ops *real;
	unsigned int devfn;
	Access log[16];
	int count;
};
constinit Recorder recorder;

void record(unsigned int devfn, int where, int size, u32 value)
{
	if (devfn == recorder.devfn && recorder.count < 16)
		recorder.log[recorder.count++] = {where, size, value};
}

int recording_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	const int res = recorder.real->read(bus, devfn, where, size, val);
	record(devfn, where, size, *val);
	return res;
}

int recording_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	if (devfn != recorder.devfn)
		return recorder.real->write(bus, devfn, where, size, val);
	record(devfn, where, size, val);
	return PCIBIOS_SUCCESSFUL;
}

constinit struct pci_ops recording_ops = {recording_read, recording_write};

} // namespace

// The transfer of the sysfs and /proc files cuts a range into naturally
// aligned pieces (a byte at an odd offset, a word up to 4-alignment when
// more than two bytes remain, dwords, then a word and a byte) and moves
// the bytes little-endian.
KTEST(pci_access, user_transfer_in_naturally_aligned_pieces)
{
	struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));
	if (!host)
		KT_SKIP("no host bridge at 00:00.0");
	recorder = {host->bus->ops, host->devfn, {}, 0};
	pci_bus_set_ops(host->bus, &recording_ops);
	struct Case {
		unsigned int pos, count;
		int sizes[4];
	};
	const Case cases[] = {
		{1, 3, {1, 2}},
		{0, 8, {4, 4}},
		{2, 7, {2, 4, 1}},
		{3, 1, {1}},
		{1, 8, {1, 2, 4, 1}},
	};
	for (const Case &c : cases) {
		recorder.count = 0;
		u8 buf[16] = {};
		pci_user_config_read(host, c.pos, c.count, buf);
		int n = 0;
		for (int size : c.sizes)
			n += size != 0;
		KT_EXPECT_EQ(recorder.count, n);
		unsigned int at = c.pos;
		for (int i = 0; i < n && i < recorder.count; i++) {
			KT_EXPECT_EQ(recorder.log[i].where, static_cast<int>(at));
			KT_EXPECT_EQ(recorder.log[i].size, c.sizes[i]);
			at += static_cast<unsigned int>(c.sizes[i]);
		}
		for (unsigned int i = 0; i < c.count; i++) {
			u8 b = 0;
			pci_read_config_byte(host, static_cast<int>(c.pos + i), &b);
			KT_EXPECT_EQ(buf[i], b);
		}
	}
	recorder.count = 0;
	const u8 data[3] = {0x11, 0x22, 0x33};
	pci_user_config_write(host, 0x41, 3, data);
	pci_bus_set_ops(host->bus, recorder.real);
	KT_EXPECT_EQ(recorder.count, 2);
	KT_EXPECT(recorder.log[0].where == 0x41 && recorder.log[0].size == 1 && recorder.log[0].value == 0x11);
	KT_EXPECT(recorder.log[1].where == 0x42 && recorder.log[1].size == 2 && recorder.log[1].value == 0x3322);
	pci_dev_put(host);
}
