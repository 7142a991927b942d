// Native hotplug over a stand-in downstream port, for what QEMU's root
// port never does: commands that never complete, controllers without
// completion support, an MRL sensor, power faults, surprise removal, the
// button's cancel and delay, link events during a power change, the slot
// reset and the polling timer.
//
// The port is function 0 of the shared stand-in bus. Its configuration
// space emulates the hot-plug registers: Slot Status clears by writing
// ones, a Slot Control write sets Command Completed (unless the test
// turns that off) and switching power on or off moves the link's Data
// Link Layer Link Active bit. Its secondary bus is a bus of the test's
// own whose device 0 answers its vendor id from a chosen read on, or
// never. The driver is probed in poll mode with the polling timer
// stopped: the tests raise the events by calling the interrupt handler,
// and wait for the slot's work queue to drain.
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/pcie_port.h>
#include <varno/rwsem.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

#include "../pci_ktest_files.h"
#include "../standin_ktest.h"
#include "pciehp.h"

namespace {

using namespace pciehp_rules;

constexpr int EXP = 0x40; // the port's PCI Express capability
constexpr u8 SECONDARY_BUS = 0x7e;
// A physical slot number no QEMU port uses; the slot is named after it.
constexpr u32 SLOT_NUMBER = 7900;
constexpr const char SLOT_NAME[] = "7900";
constexpr u16 LINK_TRAINED_X1 = 0x0011;
// How the port service device's messages begin.
#define PORT "pci_express pciehp-standin: "
#define PORT2 "pci_express pciehp-standin-2: "

// What the stand-in does, and what it saw; one test at a time.
struct Emulation {
	bool complete_commands; // a Slot Control write sets Command Completed
	bool fault_sticks;	// Power Fault Detected ignores its clear
	bool fault_on_power_on; // switching power on raises a power fault
	u16 arrive_on_clear;	// events that arrive with the next status clear
	int answers_from_read;	// the vendor read of device 0 that first answers; 0 never
	int vendor_reads;
	int slot_status_reads;
	int slot_control_writes;
	int power_offs;
	int power_ons;
};
constinit Emulation emu;

int cap(int reg) { return EXP + reg; }

bool port_write(unsigned int devfn, int where, int size, u32 val)
{
	if (devfn != 0 || size != 2)
		return true;
	pci_standin::config_space &cs = pci_standin::spaces[0];
	if (where == cap(PCI_EXP_SLTSTA)) {
		u16 clear = static_cast<u16>(val & SLOT_EVENTS);
		if (emu.fault_sticks)
			clear &= static_cast<u16>(~PCI_EXP_SLTSTA_PFD);
		const u16 status = static_cast<u16>((cs.get(where, 2) & ~clear) | emu.arrive_on_clear);
		emu.arrive_on_clear = 0;
		cs.put(where, 2, status);
		return false;
	}
	if (where == cap(PCI_EXP_SLTCTL)) {
		emu.slot_control_writes++;
		const u16 old = static_cast<u16>(cs.get(where, 2));
		cs.put(where, 2, val);
		u16 status = static_cast<u16>(cs.get(cap(PCI_EXP_SLTSTA), 2));
		u16 link = static_cast<u16>(cs.get(cap(PCI_EXP_LNKSTA), 2));
		const bool was_on = !(old & PCI_EXP_SLTCTL_PCC), on = !(val & PCI_EXP_SLTCTL_PCC);
		if (!was_on && on) {
			emu.power_ons++;
			link |= PCI_EXP_LNKSTA_DLLLA;
			if (emu.fault_on_power_on)
				status |= PCI_EXP_SLTSTA_PFD;
		} else if (was_on && !on) {
			emu.power_offs++;
			link &= static_cast<u16>(~PCI_EXP_LNKSTA_DLLLA);
		}
		if (emu.complete_commands)
			status |= PCI_EXP_SLTSTA_CC;
		cs.put(cap(PCI_EXP_SLTSTA), 2, status);
		cs.put(cap(PCI_EXP_LNKSTA), 2, link);
		return false;
	}
	return true;
}

int port_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	if (devfn == 0 && where == cap(PCI_EXP_SLTSTA))
		emu.slot_status_reads++;
	return pci_standin::read(bus, devfn, where, size, val);
}

constinit struct pci_ops port_ops = {port_read, pci_standin::write};

int secondary_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
	*val = size == 4 ? 0xffffffffu : size == 2 ? 0xffffu : 0xffu;
	if (devfn == 0 && where == PCI_VENDOR_ID && size == 4) {
		emu.vendor_reads++;
		if (emu.answers_from_read && emu.vendor_reads >= emu.answers_from_read)
			*val = (static_cast<u32>(pci_standin::STANDIN_DEVICE) << 16) | pci_standin::STANDIN_VENDOR;
	}
	return PCIBIOS_SUCCESSFUL;
}

int secondary_write(struct pci_bus *, unsigned int, int, int, u32) { return PCIBIOS_SUCCESSFUL; }

constinit struct pci_ops secondary_ops = {secondary_read, secondary_write};

void no_release(struct device *) {}

// A hot-plug service device of `port` that is never added to the device
// model; its messages name the port service bus.
void init_service_device(struct pcie_device *pcie, struct pci_dev *port, const char *name)
{
	pcie->port = port;
	pcie->irq = -1;
	pcie->service = PCIE_PORT_SERVICE_HP;
	device_initialize(&pcie->device);
	pcie->device.release = no_release;
	pcie->device.bus = &pcie_port_bus_type;
	dev_set_name(&pcie->device, "%s", name);
}

// The registers a case starts from.
struct PortSetup {
	u32 slot_cap; // without the slot number
	u16 slot_status;
	u16 slot_control;
	bool link_active_reporting;
	// The controller sets Command Completed after each command.
	bool completes = true;
};

// A hot-plug port of the stand-in, probed by the native driver (poll
// mode, timer stopped), removed at the end of the case.
class StandinPort {
public:
	explicit StandinPort(const PortSetup &setup, bool keep_timer = false) : port_(0)
	{
		emu = {};
		emu.complete_commands = setup.completes;
		if (!port_.dev())
			return;
		pci_standin::spaces[0].on_write = port_write;
		pci_standin::bus.ops = &port_ops;
		struct pci_dev *dev = port_.dev();
		dev->hdr_type = PCI_HEADER_TYPE_BRIDGE;
		pci_standin::add_capability(0, EXP, PCI_CAP_ID_EXP);
		const u16 flags = static_cast<u16>(2 | (PCI_EXP_TYPE_DOWNSTREAM << 4) | PCI_EXP_FLAGS_SLOT);
		port_.set_config(cap(PCI_EXP_FLAGS), 2, flags);
		dev->pcie_cap = EXP;
		dev->pcie_flags_reg = flags;
		port_.set_config(cap(PCI_EXP_SLTCAP), 4, setup.slot_cap | PCI_EXP_SLTCAP_HPC | (SLOT_NUMBER << 19));
		port_.set_config(cap(PCI_EXP_SLTSTA), 2, setup.slot_status);
		port_.set_config(cap(PCI_EXP_SLTCTL), 2, setup.slot_control);
		port_.set_config(cap(PCI_EXP_LNKCAP), 4, setup.link_active_reporting ? PCI_EXP_LNKCAP_DLLLARC : 0);
		const bool powered = !(setup.slot_control & PCI_EXP_SLTCTL_PCC);
		port_.set_config(cap(PCI_EXP_LNKSTA), 2, LINK_TRAINED_X1 | (powered ? PCI_EXP_LNKSTA_DLLLA : 0));

		sysdata_.node = -1;
		pci_standin::init_bus(&secondary_, &secondary_ops, SECONDARY_BUS, &sysdata_);
		INIT_LIST_HEAD(&secondary_.slots);
		secondary_.self = dev;
		secondary_.busn_res.start = SECONDARY_BUS;
		secondary_.busn_res.end = SECONDARY_BUS;
		dev->subordinate = &secondary_;

		init_service_device(&pcie_, dev, "pciehp-standin");

		pciehp_poll_mode = true;
		probe_result_ = hpdriver_portdrv.probe(&pcie_);
		ctrl_ = static_cast<struct controller *>(pcie_service_data(&pcie_));
		if (ctrl_ && !keep_timer)
			del_timer_sync(&ctrl_->poll_timer);
	}

	~StandinPort()
	{
		if (ctrl_)
			hpdriver_portdrv.remove(&pcie_);
		if (port_.dev())
			port_.dev()->subordinate = nullptr;
		pciehp_poll_mode = saved_poll_mode_;
		if (port_.dev())
			put_device(&pcie_.device);
	}
	StandinPort(const StandinPort &) = delete;
	StandinPort &operator=(const StandinPort &) = delete;

	bool ready() const { return ctrl_ != nullptr; }
	// Removes the driver before the end of the case.
	void remove()
	{
		hpdriver_portdrv.remove(&pcie_);
		ctrl_ = nullptr;
	}
	int probe_result() const { return probe_result_; }
	struct controller *ctrl() const { return ctrl_; }
	struct slot *slot() const { return ctrl_->slot; }
	struct pcie_device *pcie() { return &pcie_; }
	struct pci_bus *secondary() { return &secondary_; }
	struct kobject *slot_dir() const { return &ctrl_->slot->hotplug_slot->pci_slot->kobj; }

	u16 reg(int r) const { return static_cast<u16>(port_.config(cap(r), 2)); }
	void set_reg(int r, u16 v) const { port_.set_config(cap(r), 2, v); }
	u16 control() const { return reg(PCI_EXP_SLTCTL); }
	void status_set(u16 bits) const { set_reg(PCI_EXP_SLTSTA, reg(PCI_EXP_SLTSTA) | bits); }
	void status_clear(u16 bits) const { set_reg(PCI_EXP_SLTSTA, reg(PCI_EXP_SLTSTA) & ~bits); }

	// An interrupt with these events newly set in Slot Status.
	irqreturn_t raise(u16 events) const
	{
		status_set(events);
		return pcie_isr(0, ctrl_);
	}
	// Waits until every decision and power change queued so far is done.
	void settle() const { drain_workqueue(ctrl_->slot->wq); }

	u8 state() const
	{
		MutexGuard guard(ctrl_->slot->lock);
		return ctrl_->slot->state;
	}
	void set_state(u8 s) const
	{
		MutexGuard guard(ctrl_->slot->lock);
		ctrl_->slot->state = s;
	}

private:
	// First: destroyed last, after the driver let go of the port.
	pci_standin::Function port_;
	struct pci_sysdata sysdata_ = {};
	struct pci_bus secondary_ = {};
	struct pcie_device pcie_ = {};
	struct controller *ctrl_ = nullptr;
	int probe_result_ = -1;
	bool saved_poll_mode_ = pciehp_poll_mode;
};

// Debug messages on for one case.
class DebugOn {
public:
	DebugOn() { pciehp_debug = true; }
	~DebugOn() { pciehp_debug = saved_; }
	DebugOn(const DebugOn &) = delete;
	DebugOn &operator=(const DebugOn &) = delete;

private:
	bool saved_ = pciehp_debug;
};

// QEMU's root port, in the registers' terms.
constexpr u32 FULL_SLOT = PCI_EXP_SLTCAP_ABP | PCI_EXP_SLTCAP_PCP | PCI_EXP_SLTCAP_AIP | PCI_EXP_SLTCAP_PIP;
constexpr u16 OFF = PWR_IND_OFF | ATTN_IND_OFF | POWER_OFF;
constexpr u16 ON = PWR_IND_ON | ATTN_IND_OFF | POWER_ON;
constexpr u16 INDICATORS_AND_POWER = PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC | PCI_EXP_SLTCTL_PCC;

} // namespace

KTEST(pciehp_standin, probe_registers_the_slot_and_switches_an_empty_one_off)
{
	// Empty, left powered by the firmware.
	StandinPort port({FULL_SLOT | PCI_EXP_SLTCAP_MRLSP, 0, ON, false});
	KT_ASSERT(port.ready());
	KT_EXPECT_EQ(port.probe_result(), 0);
	KT_EXPECT_STREQ(hotplug_slot_name(port.slot()->hotplug_slot), SLOT_NAME);
	KT_EXPECT_EQ(port.control() & PCI_EXP_SLTCTL_PCC, POWER_OFF);
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);
	// Poll mode: no interrupts asked for; presence changes not enabled
	// beside the button.
	const u16 enables = port.control() & EVENT_ENABLES;
	KT_EXPECT_EQ(enables, PCI_EXP_SLTCTL_DLLSCE | PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_MRLSCE);
	// The files its operations earn: the MRL sensor gives "latch".
	struct kobject *dir = port.slot_dir();
	const char *const files[] = {"power", "attention", "latch", "adapter"};
	for (const char *name : files)
		KT_EXPECT(pci_ktest::has_file(dir, name));
	KT_EXPECT(!pci_ktest::has_file(dir, "test"));
	pci_ktest::Page page;
	KT_ASSERT(page.get() != nullptr);
	KT_EXPECT(pci_ktest::read_text(dir, "latch", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "0\n");

	// A second driver for the same slot is refused; the first keeps it.
	const unsigned long long seq = ktest_log_seq();
	struct pcie_device second = {};
	init_service_device(&second, port.pcie()->port, "pciehp-standin-2");
	KT_EXPECT_EQ(hpdriver_portdrv.probe(&second), -ENODEV);
	KT_EXPECT(pcie_service_data(&second) == nullptr);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT2 "pci_hp_register failed with error -16"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT2 "Slot already registered by another hotplug driver"),
		     1);
	put_device(&second.device);
	KT_EXPECT(pci_ktest::has_file(dir, "power"));
}

KTEST(pciehp_standin, interrupt_request_failure_fails_the_probe_and_leaves_no_slot)
{
	// Interrupt mode with no interrupt for the service (the port's
	// destructor puts poll mode back).
	StandinPort port({FULL_SLOT, 0, OFF, false});
	KT_ASSERT(port.ready());
	port.remove();
	pciehp_poll_mode = false;
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(hpdriver_portdrv.probe(port.pcie()), -ENODEV);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Cannot get irq -1 for the hotplug controller"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Notification initialization failed"), 1);
	struct kobject *left = kset_find_obj(pci_slots_kset, SLOT_NAME);
	KT_EXPECT(left == nullptr);
	if (left)
		kobject_put(left);
	KT_EXPECT(pcie_service_data(port.pcie()) == nullptr);
}

KTEST(pciehp_standin, controllers_without_completion_are_never_waited_for)
{
	const struct {
		const char *what;
		u32 slot_cap;
	} cases[] = {
		{"no power controller, indicators or interlock", PCI_EXP_SLTCAP_ABP | PCI_EXP_SLTCAP_HPS},
		{"No Command Completed Support", FULL_SLOT | PCI_EXP_SLTCAP_NCCS},
	};
	for (const auto &c : cases) {
		StandinPort port({c.slot_cap, 0, OFF, false, false});
		KT_ASSERT(port.ready());
		KT_EXPECT(port.ctrl()->no_cmd_complete);
		emu.complete_commands = false;
		emu.slot_status_reads = 0;
		pcie_write_cmd(port.ctrl(), PWR_IND_BLINK, PCI_EXP_SLTCTL_PIC);
		// One read (for a stale completion), none to wait.
		KT_EXPECT_EQ(emu.slot_status_reads, 1);
		KT_EXPECT_EQ(port.control() & PCI_EXP_SLTCTL_PIC, PWR_IND_BLINK);
	}
}

KTEST(pciehp_standin, a_command_that_never_completes_stays_written_and_later_ones_go_on)
{
	StandinPort port({FULL_SLOT, 0, OFF, false});
	KT_ASSERT(port.ready());
	KT_ASSERT(!port.ctrl()->no_cmd_complete);
	DebugOn debug;
	emu.complete_commands = false;
	const unsigned long long seq = ktest_log_seq();

	// Polled: a hundred further reads, then the time-out.
	emu.slot_status_reads = 0;
	pcie_write_cmd(port.ctrl(), ATTN_IND_BLINK, PCI_EXP_SLTCTL_AIC);
	KT_EXPECT_EQ(emu.slot_status_reads, 1 + 101);
	KT_EXPECT_EQ(port.control() & PCI_EXP_SLTCTL_AIC, ATTN_IND_BLINK);
	// Waited for by interrupt: the handler never clears cmd_busy.
	pcie_write_cmd(port.ctrl(), PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE,
		       PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE);
	KT_EXPECT_EQ(port.control() & (PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE),
		     PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Command not completed in 1000 msec"), 2);
	pcie_write_cmd(port.ctrl(), 0, PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE);

	// Completion works again: the next command finishes at its first look.
	emu.complete_commands = true;
	emu.slot_status_reads = 0;
	pcie_write_cmd(port.ctrl(), ATTN_IND_ON, PCI_EXP_SLTCTL_AIC);
	KT_EXPECT_EQ(emu.slot_status_reads, 2);
	KT_EXPECT_EQ(port.control() & PCI_EXP_SLTCTL_AIC, ATTN_IND_ON);
	KT_EXPECT_EQ(port.reg(PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_CC, 0);
}

KTEST(pciehp_standin, a_completion_seen_without_completion_support_switches_to_waiting)
{
	DebugOn debug;
	const unsigned long long seq = ktest_log_seq();
	{
		// No commanded parts, but a completion does arrive.
		StandinPort port({PCI_EXP_SLTCAP_ABP, 0, OFF, false, false});
		KT_ASSERT(port.ready());
		KT_ASSERT(port.ctrl()->no_cmd_complete);
		port.status_set(PCI_EXP_SLTSTA_CC);
		pcie_write_cmd(port.ctrl(), 0, PCI_EXP_SLTCTL_PIC);
		KT_EXPECT(!port.ctrl()->no_cmd_complete);
		KT_EXPECT_EQ(ktest_log_records_since(
				     seq, PORT "Unexpected CMD_COMPLETED. Need to wait for command completed event"),
			     1);
	}

	// A controller that says it has none stays unwaited (one stand-in
	// port at a time: they share function 0 of the stand-in bus).
	StandinPort broken({FULL_SLOT | PCI_EXP_SLTCAP_NCCS, 0, OFF, false, false});
	KT_ASSERT(broken.ready());
	broken.status_set(PCI_EXP_SLTSTA_CC);
	pcie_write_cmd(broken.ctrl(), 0, PCI_EXP_SLTCTL_PIC);
	KT_EXPECT(broken.ctrl()->no_cmd_complete);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Unexpected CMD_COMPLETED. Maybe the controller is broken"),
		     1);
}

KTEST(pciehp_standin, indicators_follow_their_commands_and_missing_ones_are_left_alone)
{
	{
		StandinPort port({FULL_SLOT, 0, OFF, false});
		KT_ASSERT(port.ready());
		struct slot *slot = port.slot();
		const struct {
			u8 value;
			u16 aic;
			u8 reads;
		} cases[] = {{1, ATTN_IND_ON, 1}, {2, ATTN_IND_BLINK, 2}, {0, ATTN_IND_OFF, 0}};
		for (const auto &c : cases) {
			pciehp_set_attention_status(slot, c.value);
			KT_EXPECT_EQ(port.control() & PCI_EXP_SLTCTL_AIC, c.aic);
			u8 got = 0xee;
			pciehp_get_attention_status(slot, &got);
			KT_EXPECT_EQ(got, c.reads);
		}
		// Attention status 3 names no state: nothing is written.
		const int writes = emu.slot_control_writes;
		pciehp_set_attention_status(slot, 3);
		KT_EXPECT_EQ(emu.slot_control_writes, writes);
		// The reserved encoding reads as 0xff.
		port.set_reg(PCI_EXP_SLTCTL, port.control() & ~PCI_EXP_SLTCTL_AIC);
		u8 got = 0;
		pciehp_get_attention_status(slot, &got);
		KT_EXPECT_EQ(got, 0xff);
	}

	// Without indicators no indicator command is written (one stand-in
	// port at a time: they share function 0 of the stand-in bus).
	StandinPort bare({PCI_EXP_SLTCAP_PCP, 0, OFF, false});
	KT_ASSERT(bare.ready());
	const int before = emu.slot_control_writes;
	pciehp_set_attention_status(bare.slot(), 1);
	pciehp_green_led_on(bare.slot());
	pciehp_green_led_blink(bare.slot());
	KT_EXPECT_EQ(emu.slot_control_writes, before);
}

KTEST(pciehp_standin, a_power_fault_is_reported_once_per_power_on)
{
	StandinPort port({FULL_SLOT, PCI_EXP_SLTSTA_PDS, ON, false});
	KT_ASSERT(port.ready());
	emu.fault_sticks = true;
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(port.raise(PCI_EXP_SLTSTA_PFD), IRQ_HANDLED);
	port.settle();
	KT_EXPECT(port.ctrl()->power_fault_detected);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Power fault on slot 7900"), 1);
	// Attention on, power indicator off; the slot stays powered.
	KT_EXPECT_EQ(port.control() & INDICATORS_AND_POWER, PWR_IND_OFF | ATTN_IND_ON | POWER_ON);
	pciehp_set_attention_status(port.slot(), 0);

	// Still asserted: collected, not reported again.
	KT_EXPECT_EQ(pcie_isr(0, port.ctrl()), IRQ_HANDLED);
	port.settle();
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Power fault on slot 7900"), 1);
	KT_EXPECT_EQ(port.control() & PCI_EXP_SLTCTL_AIC, ATTN_IND_OFF);

	// Power-on forgets it: the next interrupt reports it again.
	pciehp_power_off_slot(port.slot());
	pciehp_power_on_slot(port.slot());
	KT_EXPECT(!port.ctrl()->power_fault_detected);
	KT_EXPECT_EQ(pcie_isr(0, port.ctrl()), IRQ_HANDLED);
	port.settle();
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Power fault on slot 7900"), 2);
}

KTEST(pciehp_standin, events_arriving_while_the_first_is_cleared_are_all_handled)
{
	// Nothing pending is no interrupt of ours.
	StandinPort port({FULL_SLOT | PCI_EXP_SLTCAP_MRLSP, PCI_EXP_SLTSTA_PDS, ON, false});
	KT_ASSERT(port.ready());
	KT_EXPECT_EQ(pcie_isr(0, port.ctrl()), IRQ_NONE);
	const unsigned long long seq = ktest_log_seq();
	emu.arrive_on_clear = PCI_EXP_SLTSTA_MRLSC;
	port.status_set(PCI_EXP_SLTSTA_MRLSS); // the latch is open
	KT_EXPECT_EQ(port.raise(PCI_EXP_SLTSTA_ABP), IRQ_HANDLED);
	KT_EXPECT_EQ(port.reg(PCI_EXP_SLTSTA) & SLOT_EVENTS, 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Latch open on Slot(7900)"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Button pressed on Slot(7900)"), 1);
	port.settle();
	// The press started the button delay on the powered slot.
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_BLINK_OFF);
	KT_EXPECT_EQ(port.control() & PCI_EXP_SLTCTL_PIC, PWR_IND_BLINK);
	// A second press cancels it; the latch event changed nothing.
	port.raise(PCI_EXP_SLTSTA_ABP);
	port.settle();
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);
}

KTEST(pciehp_standin, an_open_latch_refuses_the_enable)
{
	StandinPort port({FULL_SLOT | PCI_EXP_SLTCAP_MRLSP, PCI_EXP_SLTSTA_PDS | PCI_EXP_SLTSTA_MRLSS, OFF, false});
	KT_ASSERT(port.ready());
	const unsigned long long seq = ktest_log_seq();
	{
		MutexGuard guard(port.slot()->hotplug_lock);
		KT_EXPECT_EQ(pciehp_enable_slot(port.slot()), -ENODEV);
	}
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Latch open on slot(7900)"), 1);
	KT_EXPECT_EQ(emu.power_ons, 0);
	pci_ktest::Page page;
	KT_ASSERT(page.get() != nullptr);
	KT_EXPECT(pci_ktest::read_text(port.slot_dir(), "latch", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "1\n");
	// Through the "power" file: the same refusal, back to IDLE.
	KT_EXPECT_EQ(pci_ktest::write_text(port.slot_dir(), "power", "1"), -ENODEV);
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);
}

KTEST(pciehp_standin, an_enable_that_meets_a_power_fault_switches_the_slot_off)
{
	StandinPort port({FULL_SLOT, PCI_EXP_SLTSTA_PDS, OFF, true});
	KT_ASSERT(port.ready());
	emu.fault_on_power_on = true;
	emu.answers_from_read = 1;
	const unsigned long long seq = ktest_log_seq();
	{
		MutexGuard guard(port.slot()->hotplug_lock);
		KT_EXPECT_EQ(pciehp_enable_slot(port.slot()), -EIO);
	}
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Power fault on slot 7900"), 1);
	KT_EXPECT_EQ(emu.power_ons, 1);
	KT_EXPECT_EQ(emu.power_offs, 1);
	KT_EXPECT_EQ(port.control() & INDICATORS_AND_POWER, PWR_IND_OFF | ATTN_IND_ON | POWER_OFF);
	KT_EXPECT(list_empty(&port.secondary()->devices));
}

KTEST(pciehp_standin, an_enable_whose_card_never_answers_switches_the_slot_off)
{
	// No link reporting, no vendor id: the whole wait, then off.
	StandinPort port({FULL_SLOT, PCI_EXP_SLTSTA_PDS, OFF, false});
	KT_ASSERT(port.ready());
	const unsigned long long seq = ktest_log_seq();
	{
		MutexGuard guard(port.slot()->hotplug_lock);
		KT_EXPECT_EQ(pciehp_enable_slot(port.slot()), -1);
	}
	KT_EXPECT_EQ(emu.vendor_reads, 50);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Failed to check link status"), 1);
	KT_EXPECT_EQ(port.control() & INDICATORS_AND_POWER, PWR_IND_OFF | ATTN_IND_ON | POWER_OFF);
	// A powered slot is not enabled twice.
	pciehp_power_on_slot(port.slot());
	MutexGuard guard(port.slot()->hotplug_lock);
	KT_EXPECT_EQ(pciehp_enable_slot(port.slot()), -EINVAL);
}

KTEST(pciehp_standin, a_card_that_answers_late_is_found_and_a_training_link_is_not)
{
	StandinPort port({FULL_SLOT, PCI_EXP_SLTSTA_PDS, ON, true});
	KT_ASSERT(port.ready());
	DebugOn debug;
	// The 16th read, some 300 ms in.
	emu.answers_from_read = 16;
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(pciehp_check_link_status(port.ctrl()), 0);
	KT_EXPECT_EQ(emu.vendor_reads, 16);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:7e:00.0 id reading try 16 times with interval 20 ms"), 1);

	// Still training: refused whatever the card says.
	port.set_reg(PCI_EXP_LNKSTA, port.reg(PCI_EXP_LNKSTA) | PCI_EXP_LNKSTA_LT);
	emu.vendor_reads = 0;
	emu.answers_from_read = 1;
	KT_EXPECT_EQ(pciehp_check_link_status(port.ctrl()), -1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Link Training Error occurs"), 1);
}

KTEST(pciehp_standin, presence_off_disables_even_without_surprise_support)
{
	StandinPort port({FULL_SLOT, PCI_EXP_SLTSTA_PDS, ON, false});
	KT_ASSERT(port.ready());
	KT_ASSERT(!HP_SUPR_RM(port.ctrl()));
	port.status_clear(PCI_EXP_SLTSTA_PDS);
	port.raise(PCI_EXP_SLTSTA_PDC);
	port.settle();
	KT_EXPECT_EQ(emu.power_offs, 1);
	KT_EXPECT_EQ(port.control() & (PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_PCC), PWR_IND_OFF | POWER_OFF);
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);

	// A card put in waits for the button or a link-up there.
	port.status_set(PCI_EXP_SLTSTA_PDS);
	port.raise(PCI_EXP_SLTSTA_PDC);
	port.settle();
	KT_EXPECT_EQ(emu.power_ons, 0);
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);
}

KTEST(pciehp_standin, surprise_insertion_enables_and_surprise_removal_disables)
{
	StandinPort port({FULL_SLOT | PCI_EXP_SLTCAP_HPS, 0, OFF, false});
	KT_ASSERT(port.ready());
	const unsigned long long seq = ktest_log_seq();
	// The card comes but never answers: the enable powers on and gives up.
	port.status_set(PCI_EXP_SLTSTA_PDS);
	port.raise(PCI_EXP_SLTSTA_PDC);
	port.settle();
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Card present on Slot(7900)"), 1);
	KT_EXPECT_EQ(emu.power_ons, 1);
	KT_EXPECT_EQ(emu.power_offs, 1);
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);
	// Pulled while powered: removed and switched off.
	pciehp_power_on_slot(port.slot());
	port.status_clear(PCI_EXP_SLTSTA_PDS);
	port.raise(PCI_EXP_SLTSTA_PDC);
	port.settle();
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Card not present on Slot(7900)"), 1);
	KT_EXPECT_EQ(emu.power_offs, 2);
	KT_EXPECT_EQ(port.control() & PCI_EXP_SLTCTL_PCC, POWER_OFF);
}

KTEST(pciehp_standin, the_button_delay_cancels_restores_and_ends)
{
	StandinPort port({FULL_SLOT, PCI_EXP_SLTSTA_PDS, ON, false});
	KT_ASSERT(port.ready());
	struct slot *slot = port.slot();
	const unsigned long long seq = ktest_log_seq();

	// Pressed twice on a powered slot: cancelled, power indicator on.
	port.raise(PCI_EXP_SLTSTA_ABP);
	port.settle();
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_BLINK_OFF);
	KT_EXPECT(delayed_work_pending(&slot->work));
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "PCI slot #7900 - powering off due to button press"), 1);
	port.raise(PCI_EXP_SLTSTA_ABP);
	port.settle();
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);
	KT_EXPECT(!delayed_work_pending(&slot->work));
	KT_EXPECT_EQ(port.control() & (PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC), PWR_IND_ON | ATTN_IND_OFF);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "PCI slot #7900 - action canceled due to button press"),
		     1);

	// Ignored while a power change runs.
	port.set_state(PCIEHP_STATE_POWERING_ON);
	port.raise(PCI_EXP_SLTSTA_ABP);
	port.settle();
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_POWERING_ON);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Button ignore on Slot(7900)"), 1);
	port.set_state(PCIEHP_STATE_IDLE);

	// Pressed once: the delay's end (run now) powers the slot off.
	port.raise(PCI_EXP_SLTSTA_ABP);
	port.settle();
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_BLINK_OFF);
	flush_delayed_work(&slot->work);
	port.settle();
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);
	KT_EXPECT_EQ(emu.power_offs, 1);
	KT_EXPECT_EQ(port.control() & (PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_PCC), PWR_IND_OFF | POWER_OFF);

	// Pressed twice on an unpowered slot: the power indicator goes off.
	port.raise(PCI_EXP_SLTSTA_ABP);
	port.settle();
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_BLINK_ON);
	port.raise(PCI_EXP_SLTSTA_ABP);
	port.settle();
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);
	KT_EXPECT_EQ(port.control() & PCI_EXP_SLTCTL_PIC, PWR_IND_OFF);
}

KTEST(pciehp_standin, power_write_during_the_button_delay_enables_at_once)
{
	StandinPort port({FULL_SLOT, PCI_EXP_SLTSTA_PDS, OFF, false});
	KT_ASSERT(port.ready());
	struct slot *slot = port.slot();
	port.raise(PCI_EXP_SLTSTA_ABP);
	port.settle();
	KT_ASSERT_EQ(port.state(), PCIEHP_STATE_BLINK_ON);
	// The card never answers: the enable runs now, and fails.
	KT_EXPECT_EQ(pci_ktest::write_text(port.slot_dir(), "power", "1"), -1);
	KT_EXPECT(!delayed_work_pending(&slot->work));
	KT_EXPECT_EQ(emu.power_ons, 1);
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);
	// Requests that find a change under way are refused.
	const unsigned long long seq = ktest_log_seq();
	port.set_state(PCIEHP_STATE_POWERING_ON);
	KT_EXPECT_EQ(pci_ktest::write_text(port.slot_dir(), "power", "1"), -ENODEV);
	KT_EXPECT_EQ(pci_ktest::write_text(port.slot_dir(), "power", "0"), -ENODEV);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Slot 7900 is already in powering on state"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Already disabled on slot 7900"), 1);
	port.set_state(PCIEHP_STATE_IDLE);
}

KTEST(pciehp_standin, a_link_down_during_an_enable_queues_a_disable_and_a_second_is_ignored)
{
	StandinPort port({FULL_SLOT, PCI_EXP_SLTSTA_PDS, ON, true});
	KT_ASSERT(port.ready());
	const unsigned long long seq = ktest_log_seq();
	port.set_reg(PCI_EXP_LNKSTA, port.reg(PCI_EXP_LNKSTA) & ~PCI_EXP_LNKSTA_DLLLA);

	// An enable is under way: the link-down queues a disable behind it,
	// which runs and ends in IDLE.
	port.set_state(PCIEHP_STATE_POWERING_ON);
	port.raise(PCI_EXP_SLTSTA_DLLSC);
	port.settle();
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Link Down event queued on slot(7900): currently getting powered on"),
		     1);
	KT_EXPECT_EQ(emu.power_offs, 1);
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);

	// A disable is already on its way: a further link-down adds nothing.
	pciehp_power_on_slot(port.slot());
	port.set_reg(PCI_EXP_LNKSTA, port.reg(PCI_EXP_LNKSTA) & ~PCI_EXP_LNKSTA_DLLLA);
	port.set_state(PCIEHP_STATE_POWERING_OFF);
	port.raise(PCI_EXP_SLTSTA_DLLSC);
	port.settle();
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Link Down event ignored on slot(7900): already powering off"), 1);
	KT_EXPECT_EQ(emu.power_offs, 1);
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_POWERING_OFF);
	port.set_state(PCIEHP_STATE_IDLE);

	// From IDLE a link-up enables (the card never answers: off again).
	pciehp_power_off_slot(port.slot());
	port.set_reg(PCI_EXP_LNKSTA, port.reg(PCI_EXP_LNKSTA) | PCI_EXP_LNKSTA_DLLLA);
	port.raise(PCI_EXP_SLTSTA_DLLSC);
	port.settle();
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "slot(7900): Link Up event"), 1);
	KT_EXPECT_EQ(emu.power_ons, 2);
	KT_EXPECT_EQ(emu.power_offs, 3);
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);
}

KTEST(pciehp_standin, slot_reset_masks_link_events_around_the_bus_reset)
{
	StandinPort port({FULL_SLOT, PCI_EXP_SLTSTA_PDS, ON, false}, true);
	KT_ASSERT(port.ready());
	struct hotplug_slot *hotplug = port.slot()->hotplug_slot;
	KT_EXPECT_EQ(hotplug->ops->reset_slot(hotplug, 1), 0);
	KT_EXPECT_EQ(port.control() & PCI_EXP_SLTCTL_DLLSCE, PCI_EXP_SLTCTL_DLLSCE);
	// The reset's link change is pending when it ends: cleared, not seen.
	emu.arrive_on_clear = 0;
	port.status_set(PCI_EXP_SLTSTA_DLLSC);
	const int writes = emu.slot_control_writes;
	KT_EXPECT_EQ(hotplug->ops->reset_slot(hotplug, 0), 0);
	KT_EXPECT_EQ(emu.slot_control_writes, writes + 2);
	KT_EXPECT_EQ(port.reg(PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_DLLSC, 0);
	KT_EXPECT_EQ(port.control() & PCI_EXP_SLTCTL_DLLSCE, PCI_EXP_SLTCTL_DLLSCE);
	// Poll mode: the poll ran once and the timer is armed again.
	KT_EXPECT(timer_pending(&port.ctrl()->poll_timer));
	port.settle();
	KT_EXPECT_EQ(port.state(), PCIEHP_STATE_IDLE);
}

KTEST(pciehp_standin, a_device_asking_to_be_ignored_stops_events_unless_its_bus_is_changing)
{
	StandinPort port({FULL_SLOT | PCI_EXP_SLTCAP_MRLSP, PCI_EXP_SLTSTA_PDS | PCI_EXP_SLTSTA_MRLSS, ON, false});
	KT_ASSERT(port.ready());
	// A function of the card that asked to be left alone.
	pci_standin::Function card(1);
	KT_ASSERT(card.dev() != nullptr);
	card.dev()->ignore_hotplug = 1;
	list_add_tail(&card.dev()->bus_list, &port.secondary()->devices);
	DebugOn debug;
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(port.raise(PCI_EXP_SLTSTA_MRLSC), IRQ_HANDLED);
	KT_EXPECT_EQ(port.reg(PCI_EXP_SLTSTA) & SLOT_EVENTS, 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "ignoring hotplug event 0x0004 (pci-standin-1 requested no hotplug)"),
		     1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Latch open on Slot(7900)"), 0);
	// While a device is being added or removed somewhere the list is not
	// read: the event is acted upon.
	{
		WriteSemGuard writer(pci_bus_sem);
		KT_EXPECT_EQ(port.raise(PCI_EXP_SLTSTA_MRLSC), IRQ_HANDLED);
	}
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "Latch open on Slot(7900)"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, PORT "ignoring hotplug event"), 1);
	port.settle();
	list_del_init(&card.dev()->bus_list);
}

namespace {

struct Removal {
	StandinPort *port;
	atomic_t done;
};

int remove_driver(void *arg)
{
	auto *removal = static_cast<Removal *>(arg);
	removal->port->remove();
	atomic_set(&removal->done, 1);
	return 0;
}

} // namespace

KTEST(pciehp_standin, removal_finishes_when_a_button_delay_ends_while_it_waits_for_the_queue)
{
	StandinPort port({FULL_SLOT | PCI_EXP_SLTCAP_MRLSP, PCI_EXP_SLTSTA_PDS, ON, false});
	KT_ASSERT(port.ready());
	struct slot *slot = port.slot();
	struct controller *ctrl = port.ctrl();
	port.raise(PCI_EXP_SLTSTA_ABP);
	port.settle();
	KT_ASSERT_EQ(port.state(), PCIEHP_STATE_BLINK_OFF);
	KT_ASSERT(timer_pending(&slot->work.timer));

	Removal removal = {&port, ATOMIC_INIT(0)};
	{
		// A latch event waits for `lock` and so holds the queue up.
		MutexGuard guard(slot->lock);
		port.raise(PCI_EXP_SLTSTA_MRLSC);
		struct task_struct *t = kthread_run(remove_driver, &removal, "ktest-pciehp-remove");
		KT_ASSERT(!IS_ERR(t));
		// Events are off: the removal now waits for the queue, and the
		// button delay ends meanwhile.
		KT_ASSERT(ktest_wait_bounded([ctrl] { return !ctrl->notification_enabled; }));
		KT_ASSERT(ktest_wait_bounded([slot] { return !timer_pending(&slot->work.timer); }));
	}
	KT_EXPECT(ktest_wait_bounded([&removal] { return atomic_read(&removal.done) == 1; }));
	struct kobject *left = kset_find_obj(pci_slots_kset, SLOT_NAME);
	KT_EXPECT(left == nullptr);
	if (left)
		kobject_put(left);
}

// A timer's expiry may be rounded up by its slack (a fraction of the
// delay, at most 1/256 of it).
static unsigned long with_slack(unsigned long delay) { return delay + delay / 256 + 1; }

KTEST(pciehp_standin, polling_starts_ten_seconds_out_and_keeps_its_period)
{
	struct PollTime {
		int saved = pciehp_poll_time;
		~PollTime() { pciehp_poll_time = saved; }
	} restore;
	const unsigned long before = jiffies;
	StandinPort port({FULL_SLOT, 0, OFF, false}, true);
	KT_ASSERT(port.ready());
	struct timer_list *timer = &port.ctrl()->poll_timer;
	KT_ASSERT(timer_pending(timer));
	KT_EXPECT(!time_before(timer->expires, before + 10 * HZ));
	KT_EXPECT(!time_after(timer->expires, jiffies + with_slack(10 * HZ)));

	const struct {
		int parameter;
		int seconds;
		int after;
	} cases[] = {{0, 2, 2}, {61, 2, 61}, {5, 5, 5}};
	for (const auto &c : cases) {
		del_timer_sync(timer);
		pciehp_poll_time = c.parameter;
		const unsigned long start = jiffies;
		timer->function(timer->data);
		KT_EXPECT(timer_pending(timer));
		KT_EXPECT(!time_before(timer->expires, start + static_cast<unsigned long>(c.seconds) * HZ));
		KT_EXPECT(!time_after(timer->expires, jiffies + with_slack(static_cast<unsigned long>(c.seconds) * HZ)));
		KT_EXPECT_EQ(pciehp_poll_time, c.after);
	}
}
