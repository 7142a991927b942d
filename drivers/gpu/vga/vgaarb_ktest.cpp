// The VGA arbiter on QEMU's VGA adapter (the default device of the "pc"
// machine) and on stand-in VGA functions where two adapters are needed:
// the machine has one. The stand-ins are test-only records on buses of
// their own whose configuration space is memory, behind a stand-in
// bridge; they join the arbiter through the PCI bus notifications.
//
// Taking the legacy resources for a stand-in switches the real adapter's
// decoding off; every case that does gives them back to the default
// device at its end.
#include "../../char/misc_internal.h"
#include "vgaarb_internal.h"

#include <varno/device.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_wait.h>
#include <varno/pci.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/vgaarb.h>

namespace {

constexpr unsigned int LEGACY = vga_resource::legacy_mask;
constexpr u16 STAND_IN_VENDOR = 0xfffe;
constexpr u16 STAND_IN_DEVICE = 0x7a61;
constexpr u32 CLASS_VGA = 0x030000;
// The stand-in bridge's bus, and the bus behind it with the stand-in
// functions, one per slot.
constexpr u8 UPSTREAM_BUS = 0x7c;
constexpr u8 STAND_IN_BUS = 0x7d;
constexpr int STAND_IN_SLOTS = 17;

// Configuration spaces: the bridge's, then one per stand-in slot. Guarded
// by pci_lock like any configuration access.
constinit u8 bridge_config[256];
constinit u8 config[STAND_IN_SLOTS][256];

u8 *space_of(struct pci_bus *bus, unsigned int devfn)
{
	if (PCI_FUNC(devfn) != 0)
		return nullptr;
	if (bus->number == UPSTREAM_BUS)
		return PCI_SLOT(devfn) == 0 ? bridge_config : nullptr;
	return PCI_SLOT(devfn) < STAND_IN_SLOTS ? config[PCI_SLOT(devfn)] : nullptr;
}

int standin_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	u8 *space = space_of(bus, devfn);
	if (!space || where < 0 || where + size > 256) {
		*val = ~0u;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	u32 v = 0;
	for (int i = 0; i < size; i++)
		v |= static_cast<u32>(space[where + i]) << (8 * i);
	*val = v;
	return PCIBIOS_SUCCESSFUL;
}

int standin_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	u8 *space = space_of(bus, devfn);
	if (!space || where < 0 || where + size > 256)
		return PCIBIOS_DEVICE_NOT_FOUND;
	for (int i = 0; i < size; i++)
		space[where + i] = static_cast<u8>(val >> (8 * i));
	return PCIBIOS_SUCCESSFUL;
}

constinit struct pci_ops standin_ops = {standin_read, standin_write};
constinit struct pci_bus upstream_bus;
constinit struct pci_bus standin_bus;
constinit struct pci_dev bridge;

u16 command_of(u8 *space) { return static_cast<u16>(space[PCI_COMMAND] | (space[PCI_COMMAND + 1] << 8)); }
bool bridge_forwards_vga() { return bridge_config[PCI_BRIDGE_CONTROL] & PCI_BRIDGE_CTL_VGA; }

void set_bridge_forwarding(bool on)
{
	bridge_config[PCI_BRIDGE_CONTROL] = on ? PCI_BRIDGE_CTL_VGA : 0;
}

// The two buses and the bridge between them.
void init_standin_buses()
{
	upstream_bus.ops = &standin_ops;
	upstream_bus.number = UPSTREAM_BUS;
	INIT_LIST_HEAD(&upstream_bus.devices);
	INIT_LIST_HEAD(&upstream_bus.children);
	INIT_LIST_HEAD(&bridge.bus_list);
	bridge.bus = &upstream_bus;
	bridge.devfn = 0;
	bridge.hdr_type = PCI_HEADER_TYPE_BRIDGE;
	standin_bus.ops = &standin_ops;
	standin_bus.number = STAND_IN_BUS;
	standin_bus.parent = &upstream_bus;
	standin_bus.self = &bridge;
	INIT_LIST_HEAD(&standin_bus.devices);
	INIT_LIST_HEAD(&standin_bus.children);
}

void release_standin(struct device *dev) { kfree(to_pci_dev(dev)); }

// A stand-in VGA function in a slot of the stand-in bus, added to the
// "pci" bus (and so to the arbiter) for the test's life. `command` is
// its command register at the start.
class StandIn {
public:
	StandIn() = default;
	explicit StandIn(int slot, u16 command = 0) { add(slot, command); }
	void add(int slot, u16 command = 0)
	{
		init_standin_buses();
		u8 *space = config[slot];
		memset(space, 0, 256);
		space[PCI_VENDOR_ID] = STAND_IN_VENDOR & 0xff;
		space[PCI_VENDOR_ID + 1] = STAND_IN_VENDOR >> 8;
		space[PCI_DEVICE_ID] = STAND_IN_DEVICE & 0xff;
		space[PCI_DEVICE_ID + 1] = STAND_IN_DEVICE >> 8;
		space[PCI_COMMAND] = static_cast<u8>(command);
		space_ = space;
		dev_ = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
		if (!dev_)
			return;
		INIT_LIST_HEAD(&dev_->bus_list);
		dev_->bus = &standin_bus;
		dev_->devfn = PCI_DEVFN(static_cast<unsigned int>(slot), 0);
		dev_->vendor = STAND_IN_VENDOR;
		dev_->device = STAND_IN_DEVICE;
		dev_->class_ = CLASS_VGA;
		dev_->current_state = PCI_D0;
		device_initialize(&dev_->dev);
		dev_->dev.release = release_standin;
		dev_->dev.bus = &pci_bus_type;
		dev_set_name(&dev_->dev, "0000:%02x:%02x.0", STAND_IN_BUS, slot);
		added_ = device_add(&dev_->dev) == 0;
	}
	~StandIn() { remove(); }
	StandIn(const StandIn &) = delete;
	StandIn &operator=(const StandIn &) = delete;

	// Leaves the "pci" bus (and so the arbiter) before the end of the test.
	void remove()
	{
		if (!dev_)
			return;
		if (added_)
			device_del(&dev_->dev);
		put_device(&dev_->dev);
		dev_ = nullptr;
	}
	bool ready() const { return added_; }
	struct pci_dev *get() const { return dev_; }
	const char *name() const { return dev_name(&dev_->dev); }
	u16 command() const { return command_of(space_); }
	bool decodes_legacy() const { return (command() & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) == 3; }

private:
	struct pci_dev *dev_ = nullptr;
	u8 *space_ = nullptr;
	bool added_ = false;
};

// At the end of a case, the legacy resources go back to the default
// device (the real adapter's decoding on again); the stand-ins must hold
// no lock by then.
class GiveBackToTheDefault {
public:
	explicit GiveBackToTheDefault(struct ktest *kt) : kt_(kt) {}
	~GiveBackToTheDefault()
	{
		struct ktest *__kt = kt_;
		KT_EXPECT_EQ(vga_tryget(nullptr, LEGACY), 0);
		vga_put(nullptr, LEGACY);
	}
	GiveBackToTheDefault(const GiveBackToTheDefault &) = delete;
	GiveBackToTheDefault &operator=(const GiveBackToTheDefault &) = delete;

private:
	struct ktest *kt_;
};

u16 real_command(struct pci_dev *pdev)
{
	u16 cmd = 0;
	pci_read_config_word(pdev, PCI_COMMAND, &cmd);
	return cmd;
}

// What a client's callbacks were asked.
struct Client {
	int irq_off, irq_on;
	bool last_irq;
	unsigned int decodes; // the decode callback's answer
	int asked;
	bool single;
};

void record_irq(void *cookie, bool enable)
{
	auto *c = static_cast<Client *>(cookie);
	(enable ? c->irq_on : c->irq_off)++;
	c->last_irq = enable;
}

unsigned int record_decode(void *cookie, bool single)
{
	auto *c = static_cast<Client *>(cookie);
	c->asked++;
	c->single = single;
	return c->decodes;
}

// /dev/vga_arbiter as a node of the test's own, opened from a private
// descriptor table.
struct ArbiterNode {
	KtestPrivateFiles files;
	KtestDeviceNode node;
	ArbiterNode()
	{
		struct device *dev = class_find_device(misc_class, nullptr, "vga_arbiter",
						       [](struct device *d, const void *name) {
							       return strcmp(dev_name(d), static_cast<const char *>(name)) == 0 ? 1 : 0;
						       });
		if (!dev)
			return;
		node.make("ktest_vga_arbiter", dev->devt);
		put_device(dev);
	}
	bool ok() const { return node.ok(); }
	long open() const { return sys_open(node.path(), O_RDWR, 0); }
};

unsigned int ufd(long fd) { return static_cast<unsigned int>(fd); }
long say(long fd, const char *text) { return sys_write(ufd(fd), text, strlen(text)); }
long whole(const char *text) { return static_cast<long>(strlen(text)); }

// The status line the file reads.
const char *status(long fd)
{
	static char line[160];
	const long n = sys_read(ufd(fd), line, sizeof(line) - 1);
	line[n > 0 ? n : 0] = '\0';
	return line;
}

const char *expected_status(int count, const char *name, const char *decodes, const char *owns,
			    const char *locks, int io, int mem)
{
	static char line[160];
	snprintf(line, sizeof(line), "count:%d,PCI:%s,decodes=%s,owns=%s,locks=%s(%d:%d)\n", count, name, decodes,
		 owns, locks, io, mem);
	return line;
}

// A function of the machine of another class than VGA, with a reference.
struct pci_dev *first_function_not_vga()
{
	struct pci_dev *other = nullptr;
	while ((other = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, other)))
		if ((other->class_ >> 8) != 0x0300)
			return other;
	return nullptr;
}

void close_now(long fd)
{
	sys_close(ufd(fd));
	flush_delayed_fput();
}

} // namespace

// QEMU's one VGA adapter is the default device, decodes and owns the
// legacy resources, and is what a new file targets; a function of
// another class is no VGA device to any call.
KTEST(vgaarb, the_boot_adapter_is_the_default_device)
{
	struct pci_dev *vga = vga_default_device();
	if (!vga)
		KT_SKIP("no VGA adapter on this machine");
	KT_EXPECT_EQ(vga->class_ >> 8, 0x0300u);
	KT_EXPECT_EQ(vga_tryget(vga, LEGACY), 0);
	vga_put(vga, LEGACY);
	KT_EXPECT_EQ(real_command(vga) & 3, 3);

	struct pci_dev *other = first_function_not_vga();
	KT_ASSERT(other);
	KT_EXPECT_EQ(vga_get(other, LEGACY, 0), -ENODEV);
	KT_EXPECT_EQ(vga_tryget(other, LEGACY), -ENODEV);
	KT_EXPECT_EQ(vga_client_register(other, nullptr, nullptr, nullptr), -ENODEV);
	vga_put(other, LEGACY);
	pci_dev_put(other);

	ArbiterNode node;
	KT_ASSERT(node.ok());
	const long fd = node.open();
	KT_ASSERT(fd >= 0);
	KT_EXPECT_STREQ(status(fd), expected_status(1, dev_name(&vga->dev), "io+mem", "io+mem", "none", 0, 0));
	close_now(fd);
}

// Without an adapter there is no default: a get for it succeeds at once,
// the file reads "invalid" and every command that needs a target fails.
KTEST(vgaarb, without_an_adapter_there_is_no_default)
{
	if (vga_default_device())
		KT_SKIP("this machine has a VGA adapter");
	KT_EXPECT_EQ(vga_get(nullptr, LEGACY, 0), 0);
	KT_EXPECT_EQ(vga_tryget(nullptr, LEGACY), 0);
	vga_put(nullptr, LEGACY);
	ArbiterNode node;
	KT_ASSERT(node.ok());
	const long fd = node.open();
	KT_ASSERT(fd >= 0);
	KT_EXPECT_STREQ(status(fd), "invalid");
	const struct {
		const char *text;
		long result;
	} rows[] = {
		{"lock io+mem", -ENODEV}, {"unlock all", -ENODEV},  {"trylock io", -ENODEV},
		{"decodes none", -ENODEV}, {"target default", -ENODEV},
	};
	for (const auto &r : rows)
		KT_EXPECT_EQ(say(fd, r.text), r.result);
	close_now(fd);
}

// Stand-ins join through the bus's "added" notification and leave through
// "removed". One behind a bridge that does not forward VGA owns nothing
// whatever its command register says; with forwarding on it owns what
// its command register decodes, and neither becomes the default while
// there is one.
KTEST(vgaarb, functions_join_and_leave_through_the_bus_notifications)
{
	struct pci_dev *before = vga_default_device();
	ArbiterNode node;
	KT_ASSERT(node.ok());
	const long fd = node.open();
	KT_ASSERT(fd >= 0);
	char target[64];
	{
		set_bridge_forwarding(false);
		StandIn hidden(0, PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
		KT_ASSERT(hidden.ready());
		KT_EXPECT_EQ(vga_client_register(hidden.get(), nullptr, nullptr, nullptr), 0);
		snprintf(target, sizeof(target), "target PCI:0000:%02x:00.0", STAND_IN_BUS);
		KT_EXPECT_EQ(say(fd, target), whole(target));
		KT_EXPECT_STREQ(status(fd), expected_status(before ? 2 : 1, hidden.name(), "io+mem", "none", "none", 0, 0));
		if (before)
			KT_EXPECT(vga_default_device() == before);

		set_bridge_forwarding(true);
		StandIn seen(1, PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
		KT_ASSERT(seen.ready());
		snprintf(target, sizeof(target), "target PCI:0:%x:1.0", STAND_IN_BUS);
		KT_EXPECT_EQ(say(fd, target), whole(target));
		KT_EXPECT_STREQ(status(fd), expected_status(before ? 3 : 2, seen.name(), "io+mem", "io+mem", "none", 0, 0));
		if (before)
			KT_EXPECT(vga_default_device() == before);
		else
			KT_EXPECT(vga_default_device() == seen.get());

		struct pci_dev *gone = hidden.get();
		hidden.remove();
		KT_EXPECT_EQ(vga_client_register(gone, nullptr, nullptr, nullptr), -ENODEV);
		// Removing the default device clears it.
		if (!before) {
			seen.remove();
			KT_EXPECT(vga_default_device() == nullptr);
		}
	}
	// The target is gone from the list: the file says so.
	KT_EXPECT_STREQ(status(fd), "invalid");
	close_now(fd);
}

// A get moves the legacy resources: the owner's decoding (and, on another
// bus, its bridges' forwarding) goes off with its interrupts silenced
// first, the getter's goes on with its interrupts restored after. A put
// leaves the ownership where it is until another device asks.
KTEST(vgaarb, get_and_put_move_ownership_and_switch_the_decoding)
{
	struct pci_dev *real = vga_default_device();
	GiveBackToTheDefault give_back(__kt);
	set_bridge_forwarding(false);
	// The clients outlive the stand-ins, whose removal may still call them.
	Client ca{}, cb{};
	StandIn a(0), b(1);
	KT_ASSERT(a.ready() && b.ready());
	KT_ASSERT_EQ(vga_client_register(a.get(), &ca, record_irq, nullptr), 0);
	KT_ASSERT_EQ(vga_client_register(b.get(), &cb, record_irq, nullptr), 0);

	KT_ASSERT_EQ(vga_get(a.get(), LEGACY, 0), 0);
	KT_EXPECT(a.decodes_legacy());
	KT_EXPECT(bridge_forwards_vga());
	KT_EXPECT_EQ(ca.irq_on, 1);
	KT_EXPECT_EQ(ca.irq_off, 0);
	if (real)
		KT_EXPECT_EQ(real_command(real) & 3, 0);
	// Another device waits while a holds the lock.
	KT_EXPECT_EQ(vga_tryget(b.get(), LEGACY), -EBUSY);
	KT_EXPECT(!b.decodes_legacy());
	vga_put(a.get(), LEGACY);
	// Released, but still owned.
	KT_EXPECT(a.decodes_legacy());

	KT_ASSERT_EQ(vga_tryget(b.get(), LEGACY), 0);
	KT_EXPECT(!a.decodes_legacy());
	KT_EXPECT(b.decodes_legacy());
	KT_EXPECT_EQ(ca.irq_off, 1);
	KT_EXPECT(!ca.last_irq);
	KT_EXPECT_EQ(cb.irq_on, 1);
	// On one bus the bridge stays as it was.
	KT_EXPECT(bridge_forwards_vga());
	// A second lock by the owner needs no switch.
	KT_EXPECT_EQ(vga_tryget(b.get(), LEGACY), 0);
	KT_EXPECT_EQ(cb.irq_on, 1);
	vga_put(b.get(), LEGACY);
	vga_put(b.get(), LEGACY);
	KT_EXPECT_EQ(vga_tryget(a.get(), vga_resource::legacy_io), 0);
	vga_put(a.get(), vga_resource::legacy_io);
	// Back to the real adapter, on another bus: the stand-ins' bridge
	// stops forwarding.
	if (real) {
		KT_EXPECT_EQ(vga_tryget(real, LEGACY), 0);
		vga_put(real, LEGACY);
		KT_EXPECT(!bridge_forwards_vga());
		KT_EXPECT_EQ(real_command(real) & 3, 3);
		KT_EXPECT(!a.decodes_legacy() && !b.decodes_legacy());
	}
}

namespace {

struct Getter {
	struct pci_dev *pdev;
	int result;
	bool started, done;
};

int getter_thread(void *arg)
{
	auto *g = static_cast<Getter *>(arg);
	__atomic_store_n(&g->started, true, __ATOMIC_RELEASE);
	g->result = vga_get(g->pdev, LEGACY, 0);
	__atomic_store_n(&g->done, true, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// A getter for a resource another device holds locked sleeps on the wait
// queue until the holder puts it, then owns it.
KTEST(vgaarb, a_held_lock_blocks_another_getter_until_it_is_put)
{
	GiveBackToTheDefault give_back(__kt);
	StandIn a(0), b(1);
	KT_ASSERT(a.ready() && b.ready());
	KT_ASSERT_EQ(vga_get(a.get(), LEGACY, 0), 0);
	Getter g{b.get(), 1, false, false};
	struct task_struct *t = kthread_run(getter_thread, &g, "ktvgaget");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	// Really asleep: on the arbiter's queue and off the run queue.
	KT_EXPECT(ktest_wait_bounded([&] {
		return __atomic_load_n(&g.started, __ATOMIC_ACQUIRE) && vga_arbiter_has_waiters() &&
		       READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE && !READ_ONCE(t->on_rq);
	}));
	KT_EXPECT(!__atomic_load_n(&g.done, __ATOMIC_ACQUIRE));
	KT_EXPECT(!b.decodes_legacy());
	vga_put(a.get(), LEGACY);
	KT_EXPECT(ktest_wait_bounded([&] { return __atomic_load_n(&g.done, __ATOMIC_ACQUIRE); }));
	kthread_stop(t);
	put_task_struct(t);
	KT_EXPECT_EQ(g.result, 0);
	KT_EXPECT(b.decodes_legacy());
	KT_EXPECT(!a.decodes_legacy());
	vga_put(b.get(), LEGACY);
}

namespace {

// A file's "lock " command written from another task.
struct FileLocker {
	struct file *file;
	long result;
	bool started, done;
};

int file_locker_thread(void *arg)
{
	auto *l = static_cast<FileLocker *>(arg);
	__atomic_store_n(&l->started, true, __ATOMIC_RELEASE);
	loff_t pos = 0;
	const char text[] = "lock io+mem";
	l->result = __kernel_write(l->file, text, sizeof(text) - 1, &pos);
	__atomic_store_n(&l->done, true, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// A file's "lock " waits, asleep on the arbiter's queue, until the holder
// puts the lock, then counts it on the file's card; the close gives it
// back.
KTEST(vgaarb, a_file_lock_waits_for_the_holder)
{
	GiveBackToTheDefault give_back(__kt);
	StandIn a(0), b(1);
	KT_ASSERT(a.ready() && b.ready());
	ArbiterNode node;
	KT_ASSERT(node.ok());
	const long fd = node.open();
	KT_ASSERT(fd >= 0);
	char target[64];
	snprintf(target, sizeof(target), "target PCI:0000:%02x:01.0", STAND_IN_BUS);
	KT_ASSERT_EQ(say(fd, target), whole(target));
	KT_ASSERT_EQ(vga_get(a.get(), LEGACY, 0), 0);
	FileLocker l{fget(ufd(fd)), 0, false, false};
	KT_ASSERT(l.file);
	struct task_struct *t = kthread_run(file_locker_thread, &l, "ktvgalock");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	KT_EXPECT(ktest_wait_bounded([&] {
		return __atomic_load_n(&l.started, __ATOMIC_ACQUIRE) && vga_arbiter_has_waiters() &&
		       READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE && !READ_ONCE(t->on_rq);
	}));
	KT_EXPECT(!__atomic_load_n(&l.done, __ATOMIC_ACQUIRE));
	vga_put(a.get(), LEGACY);
	KT_EXPECT(ktest_wait_bounded([&] { return __atomic_load_n(&l.done, __ATOMIC_ACQUIRE); }));
	kthread_stop(t);
	put_task_struct(t);
	fput(l.file);
	KT_EXPECT_EQ(l.result, whole("lock io+mem"));
	const int count = (vga_default_device() ? 1 : 0) + 2;
	KT_EXPECT_STREQ(status(fd), expected_status(count, b.name(), "io+mem", "io+mem", "io+mem", 1, 1));
	KT_EXPECT_EQ(vga_tryget(a.get(), LEGACY), -EBUSY);
	close_now(fd);
	KT_EXPECT_EQ(vga_tryget(a.get(), LEGACY), 0);
	vga_put(a.get(), LEGACY);
}

// A decode change takes away only what was removed and locked: a device
// holding normal memory and legacy I/O (legacy memory comes with them)
// that goes on decoding legacy memory keeps that lock, and another
// device cannot take legacy memory until it is put.
KTEST(vgaarb, a_decode_change_keeps_the_locks_it_does_not_remove)
{
	GiveBackToTheDefault give_back(__kt);
	StandIn a(0), b(1);
	KT_ASSERT(a.ready() && b.ready());
	KT_ASSERT_EQ(vga_tryget(a.get(), vga_resource::normal_memory | vga_resource::legacy_io), 0);
	vga_set_legacy_decoding(a.get(), vga_resource::legacy_memory);
	KT_EXPECT_EQ(vga_tryget(b.get(), vga_resource::legacy_memory), -EBUSY);
	// The I/O lock went with the decoding.
	KT_EXPECT_EQ(vga_tryget(b.get(), vga_resource::legacy_io), 0);
	vga_put(b.get(), vga_resource::legacy_io);
	vga_put(a.get(), vga_resource::normal_memory);
	KT_EXPECT_EQ(vga_tryget(b.get(), vga_resource::legacy_memory), 0);
	vga_put(b.get(), vga_resource::legacy_memory);
}

namespace {

// Makes a device the default for a scope, then the old one again.
class DefaultFor {
public:
	explicit DefaultFor(struct pci_dev *pdev) : old_(pci_dev_get(vga_default_device()))
	{
		vga_set_default_device(pdev);
	}
	~DefaultFor()
	{
		vga_set_default_device(old_);
		pci_dev_put(old_);
	}
	DefaultFor(const DefaultFor &) = delete;
	DefaultFor &operator=(const DefaultFor &) = delete;

private:
	struct pci_dev *old_;
};

} // namespace

// No device means the default device for the driver calls too: a client
// registered for none is the default device's, and a decoding set for
// none is the default device's.
KTEST(vgaarb, no_device_means_the_default_device)
{
	GiveBackToTheDefault give_back(__kt);
	Client ca{};
	StandIn a(0), b(1);
	KT_ASSERT(a.ready() && b.ready());
	const int count = (vga_default_device() ? 1 : 0) + 2;
	{
		DefaultFor standin_default(a.get());
		KT_ASSERT(vga_default_device() == a.get());
		KT_ASSERT_EQ(vga_client_register(nullptr, &ca, record_irq, nullptr), 0);
		KT_ASSERT_EQ(vga_tryget(b.get(), LEGACY), 0);
		vga_put(b.get(), LEGACY);
		KT_ASSERT_EQ(vga_tryget(a.get(), LEGACY), 0);
		vga_put(a.get(), LEGACY);
		KT_EXPECT_EQ(ca.irq_on, 1);

		vga_set_legacy_decoding(nullptr, vga_resource::legacy_memory);
		ArbiterNode node;
		KT_ASSERT(node.ok());
		const long fd = node.open();
		KT_ASSERT(fd >= 0);
		KT_EXPECT_STREQ(status(fd), expected_status(count, a.name(), "mem", "mem", "none", 0, 0));
		close_now(fd);
	}
}

// An interruptible get with a signal pending gives up with -EINTR and
// takes nothing; an uninterruptible one is not ended by it.
KTEST(vgaarb, an_interruptible_get_ends_with_eintr_on_a_pending_signal)
{
	GiveBackToTheDefault give_back(__kt);
	StandIn a(0), b(1);
	KT_ASSERT(a.ready() && b.ready());
	KT_ASSERT_EQ(vga_get(a.get(), LEGACY, 0), 0);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	const int result = vga_get_interruptible(b.get(), LEGACY);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	recalc_sigpending();
	KT_EXPECT_EQ(result, -EINTR);
	KT_EXPECT(!b.decodes_legacy());
	vga_put(a.get(), LEGACY);
	KT_EXPECT_EQ(vga_tryget(b.get(), LEGACY), 0);
	vga_put(b.get(), LEGACY);
}

// Decode changes: a client's callback answers after the first get, with
// the single-device flag off among several devices; a user's "decodes "
// is ignored for such a device and obeyed for others; taking away a
// locked resource releases its lock and lets a waiter in.
KTEST(vgaarb, decode_changes_from_clients_drivers_and_users)
{
	GiveBackToTheDefault give_back(__kt);
	// The client outlives the stand-ins: their removal notifies the
	// clients, and its decode callback writes into it.
	Client ca{};
	ca.decodes = vga_resource::legacy_memory;
	StandIn a(0), b(1);
	KT_ASSERT(a.ready() && b.ready());
	const int others = vga_default_device() ? 1 : 0;
	KT_ASSERT_EQ(vga_client_register(a.get(), &ca, nullptr, record_decode), 0);
	KT_EXPECT_EQ(vga_tryget(a.get(), 0), 0);
	vga_arbiter_notify_clients();
	KT_EXPECT(ca.asked >= 1);
	KT_EXPECT(!ca.single);

	ArbiterNode node;
	KT_ASSERT(node.ok());
	const long fd = node.open();
	KT_ASSERT(fd >= 0);
	char target[64];
	snprintf(target, sizeof(target), "target PCI:0000:%02x:00.0", STAND_IN_BUS);
	KT_ASSERT_EQ(say(fd, target), whole(target));
	KT_EXPECT_STREQ(status(fd), expected_status(others + 2, a.name(), "mem", "none", "none", 0, 0));
	KT_EXPECT_EQ(say(fd, "decodes none"), whole("decodes none"));
	KT_EXPECT_STREQ(status(fd), expected_status(others + 2, a.name(), "mem", "none", "none", 0, 0));

	snprintf(target, sizeof(target), "target PCI:0000:%02x:01.0", STAND_IN_BUS);
	KT_ASSERT_EQ(say(fd, target), whole(target));
	KT_ASSERT_EQ(say(fd, "lock io+mem"), whole("lock io+mem"));
	KT_EXPECT_STREQ(status(fd), expected_status(others + 2, b.name(), "io+mem", "io+mem", "io+mem", 1, 1));
	KT_EXPECT_EQ(vga_tryget(a.get(), LEGACY), -EBUSY);
	KT_EXPECT_EQ(say(fd, "decodes none"), whole("decodes none"));
	KT_EXPECT_STREQ(status(fd), expected_status(others + 1, b.name(), "none", "none", "none", 0, 0));
	KT_EXPECT_EQ(vga_tryget(a.get(), vga_resource::legacy_memory), 0);
	vga_put(a.get(), vga_resource::legacy_memory);
	// The driver gives both back.
	vga_set_legacy_decoding(b.get(), LEGACY | vga_resource::normal_io);
	KT_EXPECT_STREQ(status(fd), expected_status(others + 2, b.name(), "io+mem", "none", "none", 0, 0));
	// The file's own count is still 1: its unlock passes, its close
	// puts nothing that is held.
	KT_EXPECT_EQ(say(fd, "unlock all"), whole("unlock all"));
	close_now(fd);
}

// The protocol end to end: the bad commands and addresses, lock and
// unlock with the file's counts, "trylock" refused while another device
// is locked, and a file's locks given back when it closes.
KTEST(vgaarb, the_file_protocol_locks_refuses_and_releases_at_close)
{
	GiveBackToTheDefault give_back(__kt);
	StandIn a(0), b(1);
	KT_ASSERT(a.ready() && b.ready());
	const int count = (vga_default_device() ? 1 : 0) + 2;
	ArbiterNode node;
	KT_ASSERT(node.ok());
	const long first = node.open(), second = node.open();
	KT_ASSERT(first >= 0 && second >= 0);

	char target_a[64], target_b[64];
	snprintf(target_a, sizeof(target_a), "target PCI:0000:%02x:00.0\n", STAND_IN_BUS);
	snprintf(target_b, sizeof(target_b), "target PCI:0000:%02x:01.0\n", STAND_IN_BUS);
	const unsigned long long seq = ktest_log_seq();
	const struct {
		const char *text;
		long result;
	} refused[] = {
		{"lock none", -EPROTO},
		{"lock", -EPROTO},
		{"lock everything", -EPROTO},
		{"frobnicate", -EPROTO},
		{"", -EPROTO},
		{"target PCI:0:0:2", -EPROTO},
		{"target somewhere", -EPROTO},
		{"target PCI:0000:7d:1e.0", -ENODEV},
		{"target PCI:0000:7d:20.0", -ENODEV},
		{"target PCI:0000:7c:00.0", -ENODEV},
		{"decodes all", -EPROTO},
		{"unlock anything", -EPROTO},
	};
	for (const auto &r : refused)
		KT_EXPECT_EQ(say(first, r.text), r.result);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "vgaarb: invalid PCI address 0:7d:f0"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "vgaarb: invalid PCI address 0:7d:100"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "vgaarb: invalid PCI address 0:7c:0"), 1);
	// A function the arbiter does not know.
	struct pci_dev *other = first_function_not_vga();
	if (other) {
		char text[64];
		snprintf(text, sizeof(text), "target PCI:%x:%x:%x.%x", pci_domain_nr(other->bus), other->bus->number,
			 PCI_SLOT(other->devfn), PCI_FUNC(other->devfn));
		pci_dev_put(other);
		KT_EXPECT_EQ(say(first, text), static_cast<long>(-ENODEV));
		KT_EXPECT_EQ(ktest_log_records_since(seq, "vgaarb: this pci device is not a vga device"), 1);
	}

	KT_ASSERT_EQ(say(first, target_a), whole(target_a));
	KT_EXPECT_EQ(say(first, "unlock all"), -EINVAL);
	KT_EXPECT_EQ(say(first, "unlock io"), -EINVAL);
	KT_ASSERT_EQ(say(first, "lock io"), whole("lock io"));
	KT_EXPECT_STREQ(status(first), expected_status(count, a.name(), "io+mem", "io+mem", "io+mem", 1, 1));
	KT_ASSERT_EQ(say(first, "trylock io+mem"), whole("trylock io+mem"));
	KT_EXPECT_STREQ(status(first), expected_status(count, a.name(), "io+mem", "io+mem", "io+mem", 2, 2));
	KT_EXPECT_EQ(say(first, "unlock mem"), whole("unlock mem"));
	KT_EXPECT_STREQ(status(first), expected_status(count, a.name(), "io+mem", "io+mem", "io+mem", 1, 1));

	KT_ASSERT_EQ(say(second, target_b), whole(target_b));
	KT_EXPECT_EQ(say(second, "trylock io+mem"), -EBUSY);
	KT_EXPECT_EQ(say(second, "unlock io"), -EINVAL);
	KT_EXPECT_STREQ(status(second), expected_status(count, b.name(), "io+mem", "none", "none", 0, 0));

	// Closing the first file gives its lock back.
	close_now(first);
	KT_ASSERT_EQ(say(second, "trylock io+mem"), whole("trylock io+mem"));
	KT_EXPECT_STREQ(status(second), expected_status(count, b.name(), "io+mem", "io+mem", "io+mem", 1, 1));
	KT_EXPECT(b.decodes_legacy());
	KT_EXPECT(!a.decodes_legacy());
	KT_EXPECT_EQ(vga_tryget(a.get(), LEGACY), -EBUSY);
	KT_EXPECT_EQ(say(second, "unlock all"), whole("unlock all"));
	KT_EXPECT_EQ(say(second, "unlock all"), -EINVAL);
	KT_ASSERT_EQ(say(second, "lock mem"), whole("lock mem"));
	close_now(second);
	KT_EXPECT_EQ(vga_tryget(a.get(), LEGACY), 0);
	vga_put(a.get(), LEGACY);
	// "target default" comes back to the default device.
	if (struct pci_dev *vga = vga_default_device()) {
		const long fd = node.open();
		KT_ASSERT(fd >= 0);
		KT_ASSERT_EQ(say(fd, target_a), whole(target_a));
		KT_EXPECT_EQ(say(fd, "target default"), whole("target default"));
		KT_EXPECT(strstr(status(fd), dev_name(&vga->dev)) != nullptr);
		close_now(fd);
	}
}

// One file keeps at most 16 devices: the target that needs a 17th entry
// is refused with -ENOMEM and the message, and the old target stays, so
// that a lock is counted on its card and the close gives it back.
KTEST(vgaarb, a_file_keeps_at_most_sixteen_cards)
{
	GiveBackToTheDefault give_back(__kt);
	set_bridge_forwarding(false);
	StandIn cards[STAND_IN_SLOTS];
	for (int slot = 0; slot < STAND_IN_SLOTS; slot++)
		cards[slot].add(slot);
	ArbiterNode node;
	const long fd = node.ok() ? node.open() : -1;
	// The default device (if any) has entry 0 from the open.
	const int refused_at = vga_default_device() ? 15 : 16;
	const unsigned long long seq = ktest_log_seq();
	bool all_ready = fd >= 0;
	for (int slot = 0; slot < STAND_IN_SLOTS && all_ready; slot++) {
		all_ready = cards[slot].ready();
		if (!all_ready || slot > refused_at)
			continue;
		char text[64];
		snprintf(text, sizeof(text), "target PCI:0000:%02x:%02x.0", STAND_IN_BUS, slot);
		KT_EXPECT_EQ(say(fd, text), slot == refused_at ? -ENOMEM : whole(text));
	}
	KT_EXPECT(all_ready);
	if (all_ready) {
		KT_EXPECT_EQ(ktest_log_records_since(seq, "vgaarb: maximum user cards (16) number reached!"), 1);
		KT_EXPECT(strstr(status(fd), cards[refused_at - 1].name()) != nullptr);
		KT_EXPECT_EQ(say(fd, "lock io+mem"), whole("lock io+mem"));
		KT_EXPECT_STREQ(status(fd), expected_status(vga_default_device() ? 18 : 17, cards[refused_at - 1].name(),
							    "io+mem", "io+mem", "io+mem", 1, 1));
	}
	if (fd >= 0)
		close_now(fd);
	// The close gave the lock back.
	if (all_ready) {
		KT_EXPECT_EQ(vga_tryget(cards[0].get(), LEGACY), 0);
		vga_put(cards[0].get(), LEGACY);
	}
}

namespace {

struct HookCalls {
	int calls;
	int result;
	bool decode;
	unsigned int bits, flags;
};
constinit HookCalls hook;

int record_vga_state(struct pci_dev *, bool decode, unsigned int command_bits, unsigned int flags)
{
	hook.calls++;
	hook.decode = decode;
	hook.bits = command_bits;
	hook.flags = flags;
	return hook.result;
}

} // namespace

// The routing itself: the platform's hook runs first and a refusal from
// it changes nothing; then the command bits, then every bridge up to the
// root, each only when its flag asks.
KTEST(vgaarb, legacy_routing_asks_the_platform_hook_first)
{
	set_bridge_forwarding(false);
	StandIn a(0);
	KT_ASSERT(a.ready());
	hook = {};
	hook.result = -EBUSY;
	pci_register_set_vga_state(record_vga_state);
	const unsigned int both = PCI_VGA_STATE_CHANGE_DECODES | PCI_VGA_STATE_CHANGE_BRIDGES;
	KT_EXPECT_EQ(pci_set_vga_state(a.get(), true, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, both), -EBUSY);
	KT_EXPECT_EQ(hook.calls, 1);
	KT_EXPECT(hook.decode);
	KT_EXPECT_EQ(hook.bits, 3u);
	KT_EXPECT_EQ(hook.flags, both);
	KT_EXPECT(!a.decodes_legacy());
	KT_EXPECT(!bridge_forwards_vga());

	hook.result = 0;
	KT_EXPECT_EQ(pci_set_vga_state(a.get(), true, PCI_COMMAND_MEMORY, PCI_VGA_STATE_CHANGE_DECODES), 0);
	KT_EXPECT_EQ(a.command(), PCI_COMMAND_MEMORY);
	KT_EXPECT(!bridge_forwards_vga());
	KT_EXPECT_EQ(pci_set_vga_state(a.get(), true, PCI_COMMAND_IO, PCI_VGA_STATE_CHANGE_BRIDGES), 0);
	KT_EXPECT_EQ(a.command(), PCI_COMMAND_MEMORY);
	KT_EXPECT(bridge_forwards_vga());
	KT_EXPECT_EQ(pci_set_vga_state(a.get(), false, PCI_COMMAND_MEMORY, both), 0);
	KT_EXPECT_EQ(a.command(), 0);
	KT_EXPECT(!bridge_forwards_vga());
	KT_EXPECT_EQ(hook.calls, 4);
	pci_register_set_vga_state(nullptr);
}
