// The fix-up table and its runner: entries for a stand-in device id run
// in their own phase only, in table order, each announced on the device;
// a pass out of range runs nothing; and the machine's host bridge went
// through the final phase once at start-up, while a class-0 entry ran
// only for the devices of class 0. QEMU's chipsets match no real fix-up, hence the stand-in.
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

// A vendor id no device carries (0xffff is the wildcard).
constexpr u16 STAND_IN_VENDOR = 0xfffe;
constexpr u16 STAND_IN_DEVICE = 0x7e57;
// A USB serial-bus class with no host-controller interface: the class
// entries below match it, and the USB hand-off's final fix-up, which
// matches every USB class, leaves it alone (this stand-in has no bus to
// reach a controller through).
constexpr u32 STAND_IN_CLASS = 0x0c0380;

// Which hooks ran, in order, and in which phase.
struct Call {
	int hook;
	int pass;
};
constinit Call calls[32];
constinit int ncalls;
// Set by the runner's caller before each pass.
constinit int current_pass = -1;

void record(int hook)
{
	if (ncalls < static_cast<int>(sizeof(calls) / sizeof(calls[0])))
		calls[ncalls] = {hook, current_pass};
	ncalls++;
}

// At start-up: the host bridges the class entry saw, and whether the
// class-0 entry ran for anything.
constinit struct pci_dev *host_bridge_seen;
constinit int host_bridge_calls;
constinit int class_zero_calls;
constinit bool class_zero_saw_other_class;

} // namespace

// C names, so "calling %pF" prints them as they stand.
extern "C" {
void standin_fixup_early(struct pci_dev *) { record(0); }
void standin_fixup_header_first(struct pci_dev *) { record(1); }
void standin_fixup_header_second(struct pci_dev *) { record(2); }
void standin_fixup_final(struct pci_dev *) { record(3); }
void standin_fixup_enable(struct pci_dev *) { record(4); }
void standin_fixup_resume(struct pci_dev *) { record(5); }
void standin_fixup_resume_early(struct pci_dev *) { record(6); }
void standin_fixup_suspend(struct pci_dev *) { record(7); }
void standin_fixup_suspend_late(struct pci_dev *) { record(8); }
void standin_fixup_other_device(struct pci_dev *) { record(9); }
void standin_fixup_other_class(struct pci_dev *) { record(10); }
void standin_fixup_serial_bus_class(struct pci_dev *) { record(11); }
// Other tests run the final phase on stand-ins of their own, which are
// never added to a bus: only added devices count here.
void standin_fixup_host_bridge(struct pci_dev *dev)
{
	if (!dev->is_added)
		return;
	host_bridge_seen = dev;
	host_bridge_calls++;
}
void standin_fixup_class_zero(struct pci_dev *dev)
{
	if (!dev->is_added)
		return;
	class_zero_calls++;
	class_zero_saw_other_class |= dev->class_ != 0;
}
}

DECLARE_PCI_FIXUP_EARLY(STAND_IN_VENDOR, STAND_IN_DEVICE, standin_fixup_early);
DECLARE_PCI_FIXUP_HEADER(STAND_IN_VENDOR, STAND_IN_DEVICE, standin_fixup_header_first);
DECLARE_PCI_FIXUP_HEADER(STAND_IN_VENDOR, STAND_IN_DEVICE + 1, standin_fixup_other_device);
DECLARE_PCI_FIXUP_CLASS_HEADER(STAND_IN_VENDOR, 0xffff, 0x0c03, 8, standin_fixup_serial_bus_class);
DECLARE_PCI_FIXUP_CLASS_HEADER(STAND_IN_VENDOR, 0xffff, 0x0c0320, 0, standin_fixup_other_class);
DECLARE_PCI_FIXUP_HEADER(STAND_IN_VENDOR, 0xffff, standin_fixup_header_second);
DECLARE_PCI_FIXUP_FINAL(STAND_IN_VENDOR, STAND_IN_DEVICE, standin_fixup_final);
DECLARE_PCI_FIXUP_ENABLE(STAND_IN_VENDOR, STAND_IN_DEVICE, standin_fixup_enable);
DECLARE_PCI_FIXUP_RESUME(STAND_IN_VENDOR, STAND_IN_DEVICE, standin_fixup_resume);
DECLARE_PCI_FIXUP_RESUME_EARLY(STAND_IN_VENDOR, STAND_IN_DEVICE, standin_fixup_resume_early);
DECLARE_PCI_FIXUP_SUSPEND(STAND_IN_VENDOR, STAND_IN_DEVICE, standin_fixup_suspend);
DECLARE_PCI_FIXUP_SUSPEND_LATE(STAND_IN_VENDOR, STAND_IN_DEVICE, standin_fixup_suspend_late);
DECLARE_PCI_FIXUP_CLASS_FINAL(0xffff, 0xffff, 0x0600, 8, standin_fixup_host_bridge);
DECLARE_PCI_FIXUP_CLASS_FINAL(0xffff, 0xffff, 0x000000, 0, standin_fixup_class_zero);

namespace {

struct pci_dev stand_in;

void reset_stand_in()
{
	memset(&stand_in, 0, sizeof(stand_in));
	stand_in.vendor = STAND_IN_VENDOR;
	stand_in.device = STAND_IN_DEVICE;
	stand_in.class_ = STAND_IN_CLASS;
	stand_in.dev.init_name = "0000:7e:1f.0";
	stand_in.dev.bus = &pci_bus_type;
	ncalls = 0;
}

void run_pass(int pass)
{
	current_pass = pass;
	pci_fixup_device(static_cast<enum pci_fixup_pass>(pass), &stand_in);
	current_pass = -1;
}

} // namespace

KTEST(pci_fixup, each_phase_runs_only_its_matching_entries_in_table_order)
{
	reset_stand_in();
	for (int pass = 0; pass < 8; pass++)
		run_pass(pass);
	// Pass values: early 0, header 1, final 2, enable 3, resume 4,
	// suspend 5, resume_early 6, suspend_late 7.
	const Call expected[] = {{0, 0}, {1, 1}, {11, 1}, {2, 1}, {3, 2},
				 {4, 3}, {5, 4}, {7, 5}, {6, 6}, {8, 7}};
	constexpr int n = sizeof(expected) / sizeof(expected[0]);
	KT_ASSERT(ncalls == n);
	for (int i = 0; i < n; i++) {
		KT_EXPECT_EQ(calls[i].hook, expected[i].hook);
		KT_EXPECT_EQ(calls[i].pass, expected[i].pass);
	}
}

KTEST(pci_fixup, pass_out_of_range_runs_nothing)
{
	reset_stand_in();
	const int passes[] = {8, 9, 255, -1};
	for (int pass : passes)
		run_pass(pass);
	KT_EXPECT_EQ(ncalls, 0);
}

KTEST(pci_fixup, every_hook_is_announced_on_the_device)
{
	reset_stand_in();
	const unsigned long long seq = ktest_log_seq();
	run_pass(pci_fixup_header);
	KT_EXPECT_EQ(ncalls, 3);
	// One line per hook run, in the device's own form; none for the
	// entries that did not match.
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:7e:1f.0: calling standin_fixup_header_first"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:7e:1f.0: calling standin_fixup_serial_bus_class"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:7e:1f.0: calling standin_fixup_header_second"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:7e:1f.0: calling standin_fixup_other"), 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:7e:1f.0: calling "), 3);
}

KTEST(pci_fixup, host_bridge_got_the_final_phase_once_at_start_up)
{
	KT_EXPECT(pci_apply_fixup_final_quirks);
	KT_EXPECT(pci_cache_line_size != 0);
	struct pci_dev *host = pci_get_class(0x060000, nullptr);
	if (!host)
		KT_SKIP("no PCI host bridge on this machine");
	KT_EXPECT(host_bridge_seen == host);
	// QEMU's PC has one host bridge; the ISA bridge (0x0601xx) is no match.
	KT_EXPECT_EQ(host_bridge_calls, 1);
	pci_dev_put(host);
	// The class-0 entry ran once for each device whose whole class is 0
	// and for no other.
	int class_zero_devices = 0;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		class_zero_devices += dev->class_ == 0;
	KT_EXPECT_EQ(class_zero_calls, class_zero_devices);
	KT_EXPECT(!class_zero_saw_other_class);
}

// A device added before the start-up pass gets its final fix-ups from
// that pass, not at add time.
KTEST(pci_fixup, final_phase_waits_for_the_start_up_pass)
{
	reset_stand_in();
	RestoreOnExit<bool> started{pci_apply_fixup_final_quirks};
	pci_apply_fixup_final_quirks = false;
	run_pass(pci_fixup_final);
	KT_EXPECT_EQ(ncalls, 0);
	pci_apply_fixup_final_quirks = true;
	run_pass(pci_fixup_final);
	KT_ASSERT(ncalls == 1);
	KT_EXPECT_EQ(calls[0].hook, 3);
}

// With boot-time call tracing each hook is also timed, by name and device.
KTEST(pci_fixup, call_tracing_names_pid_device_and_duration)
{
	reset_stand_in();
	RestoreOnExit<bool> tracing{initcall_debug};
	initcall_debug = true;
	const unsigned long long seq = ktest_log_seq();
	run_pass(pci_fixup_early);
	KT_ASSERT(ncalls == 1);
	char line[96];
	snprintf(line, sizeof(line), "calling  standin_fixup_early+0x0/");
	KT_EXPECT_EQ(ktest_log_records_since(seq, line), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci fixup standin_fixup_early+0x0/"), 1);
	snprintf(line, sizeof(line), " @ %d for 0000:7e:1f.0", task_pid_nr(current));
	KT_EXPECT(ktest_log_count(line) >= 1);
	KT_EXPECT(ktest_log_count(" usecs for 0000:7e:1f.0") >= 1);
	// The device's own line is logged as without tracing.
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci 0000:7e:1f.0: calling standin_fixup_early"), 1);
}
