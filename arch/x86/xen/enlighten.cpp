// What this kernel knows of the hypervisor when it runs as a Xen guest:
// the kind of domain, the start-of-day information, the features, frame
// translation and the hypercalls the console and input front ends use.
//
// The kernel sets up no hypercall page: it is never started as a Xen
// guest (the hypervisor detection offers no Xen), so `xen_domain_type`
// stays none and every hypercall answers -ENOSYS. In the services' test
// mode the hypercalls reach the test, which plays the hypervisor.
#include <asm/io.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <asm/ioremap.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen_test.h>

extern "C" {
constinit enum xen_domain xen_domain_type = xen_domain::none;
EXPORT_SYMBOL(xen_domain_type);
constinit struct start_info *xen_start_info;
EXPORT_SYMBOL(xen_start_info);
constinit bool xen_has_pv_devices;
EXPORT_SYMBOL(xen_has_pv_devices);
constinit struct xen_feature_set xen_features;
EXPORT_SYMBOL(xen_features);
}

namespace {

constexpr size_t CONSOLE_BUFFER = 4096;

// The test's hypervisor; guarded by hypervisor_lock, taken with interrupts
// saved because console output runs from any context.
constinit DEFINE_SPINLOCK(hypervisor_lock);
struct TestHypervisor {
	// A circular buffer of the last bytes written: byte n of the output
	// lies at output[n % CONSOLE_BUFFER].
	char output[CONSOLE_BUFFER];
	size_t output_count; // every byte ever written
	char input[256];
	size_t input_len;
	bool console_enosys;
	u64 hvm_params[2];
	int hvm_errors[2];
	void (*on_yield)(void *);
	void *yield_data;
	unsigned int yields;
};
constinit TestHypervisor test_hv;
constinit struct start_info test_start_info;

int hvm_slot(int idx)
{
	if (idx == HVM_PARAM_CONSOLE_PFN)
		return 0;
	if (idx == HVM_PARAM_CONSOLE_EVTCHN)
		return 1;
	return -1;
}

} // namespace

extern "C" {

unsigned long get_phys_to_machine(unsigned long pfn)
{
	// Without a translation table of the hypervisor's (an HVM guest, or no
	// guest at all) guest frames are machine frames.
	return pfn;
}
EXPORT_SYMBOL(get_phys_to_machine);

unsigned long virt_to_mfn(const void *addr)
{
	unsigned long pfn = __pa(addr) >> PAGE_SHIFT;
	return xen_features.auto_translated_physmap ? pfn : get_phys_to_machine(pfn);
}
EXPORT_SYMBOL(virt_to_mfn);

void *mfn_to_virt(unsigned long mfn) { return __va(mfn << PAGE_SHIFT); }
EXPORT_SYMBOL(mfn_to_virt);

// A frame the other domain shares, mapped uncached. The test's frames are
// pages of this kernel's own memory, already mapped.
void *xen_remap(unsigned long phys, unsigned long size)
{
	if (xen_test_mode())
		return __va(phys);
	return const_cast<void *>(static_cast<volatile void *>(ioremap_nocache(phys, size)));
}

void xen_unmap(void *addr)
{
	if (!xen_test_mode())
		iounmap(static_cast<volatile void __iomem *>(addr));
}

int HYPERVISOR_console_io(enum console_io cmd, int count, char *buffer)
{
	if (!xen_test_mode())
		return -ENOSYS;
	if (count < 0)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(hypervisor_lock);
	if (test_hv.console_enosys)
		return -ENOSYS;
	if (cmd == console_io::write) {
		for (int i = 0; i < count; i++)
			test_hv.output[test_hv.output_count++ % CONSOLE_BUFFER] = buffer[i];
		return count;
	}
	size_t n = static_cast<size_t>(count) < test_hv.input_len ? static_cast<size_t>(count) : test_hv.input_len;
	memcpy(buffer, test_hv.input, n);
	memmove(test_hv.input, test_hv.input + n, test_hv.input_len - n);
	test_hv.input_len -= n;
	return static_cast<int>(n);
}

int hvm_get_parameter(int idx, u64 *value)
{
	if (!xen_test_mode())
		return -ENOSYS;
	int slot = hvm_slot(idx);
	if (slot < 0)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(hypervisor_lock);
	if (test_hv.hvm_errors[slot])
		return test_hv.hvm_errors[slot];
	*value = test_hv.hvm_params[slot];
	return 0;
}

void HYPERVISOR_sched_op_yield(void)
{
	void (*fn)(void *) = nullptr;
	void *data = nullptr;
	if (xen_test_mode()) {
		SpinLockIrqSaveGuard guard(hypervisor_lock);
		test_hv.yields++;
		fn = test_hv.on_yield;
		data = test_hv.yield_data;
	}
	if (fn)
		fn(data);
	else
		cpu_relax();
}

// The test's hypervisor, reset when the test mode is entered.
void xen_test_reset_hypervisor(const struct xen_test_config *config)
{
	{
		SpinLockIrqSaveGuard guard(hypervisor_lock);
		memset(static_cast<void *>(&test_hv), 0, sizeof(test_hv));
	}
	test_start_info = {};
	if (!config) {
		xen_domain_type = xen_domain::none;
		xen_has_pv_devices = false;
		xen_start_info = nullptr;
		xen_features = {};
		return;
	}
	if (config->initial_domain)
		test_start_info.flags |= SIF_INITDOMAIN;
	xen_start_info = &test_start_info;
	xen_features.auto_translated_physmap = config->type == xen_domain::hvm;
	xen_has_pv_devices = config->pv_devices;
	xen_domain_type = config->type;
}

// Copied under the lock: a console write on another processor may be
// filling the buffer meanwhile.
size_t xen_test_console_output(char *buf, size_t size)
{
	SpinLockIrqSaveGuard guard(hypervisor_lock);
	const size_t count = test_hv.output_count;
	const size_t kept = count < CONSOLE_BUFFER ? count : CONSOLE_BUFFER;
	const size_t n = kept < size ? kept : size;
	for (size_t i = 0; i < n; i++)
		buf[i] = test_hv.output[(count - n + i) % CONSOLE_BUFFER];
	return count;
}

void xen_test_console_clear(void)
{
	SpinLockIrqSaveGuard guard(hypervisor_lock);
	test_hv.output_count = 0;
}

void xen_test_console_input(const char *bytes, size_t count)
{
	SpinLockIrqSaveGuard guard(hypervisor_lock);
	size_t room = sizeof(test_hv.input) - test_hv.input_len;
	size_t n = count < room ? count : room;
	memcpy(test_hv.input + test_hv.input_len, bytes, n);
	test_hv.input_len += n;
}

void xen_test_console_io_enosys(bool on)
{
	SpinLockIrqSaveGuard guard(hypervisor_lock);
	test_hv.console_enosys = on;
}

void xen_test_set_hvm_param(int idx, u64 value, int error)
{
	int slot = hvm_slot(idx);
	if (slot < 0)
		return;
	SpinLockIrqSaveGuard guard(hypervisor_lock);
	test_hv.hvm_params[slot] = value;
	test_hv.hvm_errors[slot] = error;
}

void xen_test_on_yield(void (*fn)(void *data), void *data)
{
	SpinLockIrqSaveGuard guard(hypervisor_lock);
	test_hv.on_yield = fn;
	test_hv.yield_data = data;
}

unsigned int xen_test_yields(void)
{
	SpinLockIrqSaveGuard guard(hypervisor_lock);
	return test_hv.yields;
}

struct start_info *xen_test_start_info(void) { return &test_start_info; }

} // extern "C"
