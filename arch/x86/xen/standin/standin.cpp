// The stand-in hypervisor's core: the hypervisor the kernel runs over under
// QEMU, which has no Xen (see varno/xen_standin.h). It answers Xen's CPUID
// leaves, fills the hypercall page when the guest writes the page's
// register, dispatches each hypercall to the handler record of its row,
// and itself answers xen_version, console_io, multicall, sched_op yield,
// block and poll, hvm_op get_param and set_param and the two compat
// forms. It is a test stand-in of the platform, not a feature.
#include <asm/alternative.h>
#include <asm/cacheflush.h>
#include <asm/e820.h>
#include <asm/hypervisor.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/xen/hypercall.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched/clock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/interface/event_channel.h>
#include <varno/xen/interface/multicall.h>
#include <varno/xen/interface/version.h>
#include <varno/xen_standin.h>
#include <varno/xen_test.h>

#include "standin_grant.h"

extern "C" {
// What the stand-in offers; set by the options before the guest starts.
constinit u32 xen_standin_features = (1u << XENFEAT_writable_page_tables) |
				     (1u << XENFEAT_writable_descriptor_tables) |
				     (1u << XENFEAT_auto_translated_physmap) |
				     (1u << XENFEAT_supervisor_mode_kernel) |
				     (1u << XENFEAT_hvm_callback_vector) | (1u << XENFEAT_hvm_safe_pvclock);
constinit bool xen_standin_initial_domain;
constinit bool xen_standin_fifo_events;
constinit void *xen_standin_shared_info;
}

namespace {

constinit bool standin_booted;
// Whether hypercall_page holds the stand-in's entries; whether the guest
// installed it by the register write (otherwise a test filled it, and the
// test mode puts the image's form back when it ends).
constinit bool page_filled;
constinit bool page_installed_by_guest;

// The CPU operations the stand-in sits in front of.
using pv_cpuid_fn = void (*)(u32 *, u32 *, u32 *, u32 *);
using pv_write_msr_fn = int (*)(u32, u32, u32);
using hv_cpuid_fn = void (*)(u32, u32 *, u32 *, u32 *, u32 *);
using hv_write_msr_fn = int (*)(u32, u64);
constinit pv_cpuid_fn next_pv_cpuid;
constinit pv_write_msr_fn next_pv_write_msr;
constinit hv_cpuid_fn next_hv_cpuid;
constinit hv_write_msr_fn next_hv_write_msr;

// ---------------------------------------------------------------- options

struct standin_option {
	const char *word;
	// value: the text after "=", or null for a bare word; 0 or -EINVAL.
	int (*apply)(const char *value);
};

int option_features(const char *value)
{
	unsigned int features;
	if (!value || kstrtouint(value, 16, &features))
		return -EINVAL;
	xen_standin_features = features;
	return 0;
}

int option_initial(const char *value)
{
	if (value)
		return -EINVAL;
	xen_standin_initial_domain = true;
	return 0;
}

int option_fifo(const char *value)
{
	if (value)
		return -EINVAL;
	xen_standin_fifo_events = true;
	return 0;
}

int option_nofifo(const char *value)
{
	if (value)
		return -EINVAL;
	xen_standin_fifo_events = false;
	return 0;
}

int option_gnttab_v2(const char *value)
{
	if (value)
		return -EINVAL;
	xen_standin_grant_v2 = true;
	return 0;
}

int option_gnttab_frames(const char *value)
{
	unsigned int frames;
	if (!value || kstrtouint(value, 10, &frames) || !frames)
		return -EINVAL;
	xen_standin_grant_set_max_frames(frames);
	return 0;
}

// The words of `xen_standin=`: one entry per word.
constinit const standin_option standin_options[] = {
	{"features", option_features}, // features=HEX: the feature submap 0 offered
	{"initial", option_initial},   // the guest is the initial domain
	{"fifo", option_fifo},	       // the FIFO event interface is offered
	{"nofifo", option_nofifo},     // only the two-level event interface (default)
	{"gnttab_v2", option_gnttab_v2}, // grant tables offered in version 2 only
	{"gnttab_frames", option_gnttab_frames}, // gnttab_frames=N: the table's maximum in frames (default 4)
};

void apply_option(char *word)
{
	char *value = strchr(word, '=');
	if (value)
		*value++ = '\0';
	for (const standin_option &o : standin_options) {
		if (strcmp(o.word, word) == 0) {
			if (o.apply(value))
				pr_warn("xen_standin: bad value for '%s'\n", word);
			return;
		}
	}
	pr_warn("xen_standin: unknown option '%s'\n", word);
}

// ---------------------------------------------------------------- the page

constexpr u8 INT3 = 0xcc;
constexpr size_t PAGE_BYTES = HYPERCALL_SLOTS * HYPERCALL_SLOT_SIZE;

// Slot n: "mov $n, %eax; jmp xen_standin_entry", the rest int3; the iret
// slot jumps to xen_standin_iret instead, which takes the frame the
// caller left on the stack.
constinit u8 filled_image[PAGE_BYTES] __aligned(PAGE_SIZE);
// The image's own form, kept when the page is first filled.
constinit u8 original_image[PAGE_BYTES] __aligned(PAGE_SIZE);
constinit bool original_kept;

void build_filled_image()
{
	const auto page = reinterpret_cast<unsigned long>(hypercall_page);
	memset(filled_image, INT3, sizeof(filled_image));
	for (unsigned int n = 0; n < HYPERCALL_SLOTS; n++) {
		const auto entry = reinterpret_cast<unsigned long>(n == __HYPERVISOR_iret ? &xen_standin_iret
											 : &xen_standin_entry);
		u8 *slot = filled_image + n * HYPERCALL_SLOT_SIZE;
		slot[0] = 0xb8; // mov $imm32, %eax
		memcpy(slot + 1, &n, 4);
		slot[5] = 0xe9; // jmp rel32
		const unsigned long next = page + n * HYPERCALL_SLOT_SIZE + 10;
		const s32 rel = static_cast<s32>(static_cast<long>(entry - next));
		memcpy(slot + 6, &rel, 4);
	}
}

// Rewrites the whole page: directly while start-up still writes its own
// text, otherwise through the code patcher's alias under the text lock.
void write_page(const u8 *image)
{
	if (system_state == SYSTEM_BOOTING && !kernel_set_to_readonly) {
		text_poke_early(hypercall_page, image, PAGE_BYTES);
		return;
	}
	MutexGuard guard(text_mutex);
	text_poke(hypercall_page, image, PAGE_BYTES);
}

void fill_page()
{
	if (page_filled)
		return;
	if (!original_kept) {
		memcpy(original_image, hypercall_page, PAGE_BYTES);
		original_kept = true;
	}
	build_filled_image();
	write_page(filled_image);
	page_filled = true;
}

// ---------------------------------------------------------------- CPU operations

// The leaves of Xen: the signature, the version and the page register.
bool standin_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	switch (leaf) {
	case XEN_STANDIN_CPUID_BASE:
		*eax = XEN_STANDIN_CPUID_BASE + 2;
		memcpy(ebx, "XenV", 4);
		memcpy(ecx, "MMXe", 4);
		memcpy(edx, "nVMM", 4);
		return true;
	case XEN_STANDIN_CPUID_BASE + 1:
		*eax = XEN_STANDIN_VERSION;
		*ebx = *ecx = *edx = 0;
		return true;
	case XEN_STANDIN_CPUID_BASE + 2:
		*eax = 1; // one hypercall page
		*ebx = XEN_STANDIN_HYPERCALL_MSR;
		*ecx = *edx = 0;
		return true;
	default:
		return false;
	}
}

// A write of the page's register: the guest-physical address of the page
// with the page's index in bits 11..0. The stand-in fills only the
// kernel's own hypercall_page, as its single page 0.
int standin_write_msr(u32 msr, u64 value, bool *handled)
{
	*handled = msr == XEN_STANDIN_HYPERCALL_MSR;
	if (!*handled)
		return 0;
	if (value != static_cast<u64>(__pa_symbol(hypercall_page)))
		return -EIO;
	fill_page();
	page_installed_by_guest = true;
	return 0;
}

void pv_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	const u32 leaf = *eax;
	if (standin_cpuid(leaf, eax, ebx, ecx, edx))
		return;
	next_pv_cpuid(eax, ebx, ecx, edx);
	if (leaf == 1)
		*ecx |= 1u << 31; // running under a hypervisor
}

int pv_write_msr(u32 msr, u32 low, u32 high)
{
	bool handled;
	const int rc = standin_write_msr(msr, (static_cast<u64>(high) << 32) | low, &handled);
	return handled ? rc : next_pv_write_msr(msr, low, high);
}

void hv_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	if (standin_cpuid(leaf, eax, ebx, ecx, edx))
		return;
	next_hv_cpuid(leaf, eax, ebx, ecx, edx);
	if (leaf == 1)
		*ecx |= 1u << 31;
}

int hv_write_msr(u32 msr, u64 value)
{
	bool handled;
	const int rc = standin_write_msr(msr, value, &handled);
	return handled ? rc : next_hv_write_msr(msr, value);
}

// The hypervisor's special pages (the store's ring) lie outside the
// guest's RAM, as a real hypervisor's do, so that the guest may map them
// as device memory: the stand-in takes them off the top of the highest
// RAM below 4 GiB while the memory map is still being read, below the
// initial RAM disk where that lies at the top.
constexpr u64 SPECIAL_PAGES = 4;
constinit u64 special_base;

void __init reserve_special_pages()
{
	const u64 size = SPECIAL_PAGES * PAGE_SIZE;
	const u64 ramdisk = get_ramdisk_image();
	const u64 ramdisk_end = ramdisk + get_ramdisk_size();
	u64 best = 0;
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry &entry = e820.map[i];
		if (entry.type != E820_RAM)
			continue;
		u64 end = min_t(u64, entry.addr + entry.size, 1ULL << 32) & PAGE_MASK;
		if (ramdisk_end > ramdisk && ramdisk < end && ramdisk_end > entry.addr)
			end = ramdisk & PAGE_MASK;
		const u64 start = PAGE_ALIGN(entry.addr);
		if (end > start && end - start >= 2 * size && end > best)
			best = end;
	}
	if (!best)
		return;
	special_base = best - size;
	e820_update_range(special_base, size, E820_RAM, E820_RESERVED);
	sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
}

// `xen_standin` or `xen_standin=word,word,...`: put the stand-in behind
// the CPU operations before the hypervisor detection runs.
int __init xen_standin_setup(char *arg)
{
	if (arg) {
		char *rest = arg;
		while (char *word = strsep(&rest, ","))
			if (*word)
				apply_option(word);
	}
	if (standin_booted)
		return 0;
	next_pv_cpuid = pv_cpu_ops.cpuid;
	pv_cpu_ops.cpuid = pv_cpuid;
	next_pv_write_msr = pv_cpu_ops.write_msr;
	pv_cpu_ops.write_msr = pv_write_msr;
	next_hv_cpuid = hypervisor_access.cpuid;
	hypervisor_access.cpuid = hv_cpuid;
	next_hv_write_msr = hypervisor_access.write_msr;
	hypervisor_access.write_msr = hv_write_msr;
	setup_force_cpu_cap(X86_FEATURE_HYPERVISOR);
	reserve_special_pages();
	standin_booted = true;
	pr_info("xen_standin: the stand-in hypervisor answers for Xen\n");
	return 0;
}
early_param("xen_standin", xen_standin_setup);

// ---------------------------------------------------------------- state

constexpr size_t CONSOLE_BUFFER = 4096;

// The console, the yield hook and the HVM parameters; guarded by
// standin_lock, taken with interrupts saved because console output and
// hypercalls come from any context.
constinit DEFINE_SPINLOCK(standin_lock);
struct StandinState {
	// A circular buffer of the last bytes written: byte n of the output
	// lies at output[n % CONSOLE_BUFFER].
	char output[CONSOLE_BUFFER];
	size_t output_count; // every byte ever written
	char input[256];
	size_t input_len;
	bool console_enosys;
	void (*on_yield)(void *);
	void *yield_data;
	unsigned int yields;
	u64 hvm_params[XEN_STANDIN_HVM_PARAMS];
	int hvm_errors[XEN_STANDIN_HVM_PARAMS];
};
constinit StandinState state;

// The test mode's start-of-day information, whether the mode is on, and
// what the guest had before the test (put back when it leaves).
constinit struct start_info test_start_info;
constinit bool test_mode;
struct SavedGuest {
	StandinState state;
	enum xen_domain domain_type;
	u32 unplug;
	struct start_info *start_info;
	u8 features[XENFEAT_NR_SUBMAPS * 32];
};
constinit SavedGuest saved;

// ---------------------------------------------------------------- dispatch

constexpr unsigned int MAX_FAILURES = 8;
struct Failure {
	unsigned int nr;
	int cmd;
	int error;
};
// Requests a test makes fail; guarded by standin_lock, failure_count read
// without it to keep the common path lock-free.
constinit Failure failures[MAX_FAILURES];
constinit unsigned int failure_count;

int injected_failure(unsigned long nr, unsigned long a1)
{
	if (!__atomic_load_n(&failure_count, __ATOMIC_ACQUIRE))
		return 0;
	SpinLockIrqSaveGuard guard(standin_lock);
	for (unsigned int i = 0; i < failure_count; i++) {
		const Failure &f = failures[i];
		if (f.nr == nr && (f.cmd == XEN_STANDIN_WHOLE || f.cmd == static_cast<int>(a1)))
			return f.error;
	}
	return 0;
}

// Handlers a test puts in front of the records; guarded by standin_lock,
// override_count read without it.
constexpr unsigned int MAX_OVERRIDES = 8;
constinit struct xen_standin_op overrides[MAX_OVERRIDES];
constinit unsigned int override_count;

xen_standin_fn overriding(unsigned long nr, unsigned long a1)
{
	if (!__atomic_load_n(&override_count, __ATOMIC_ACQUIRE))
		return nullptr;
	SpinLockIrqSaveGuard guard(standin_lock);
	xen_standin_fn whole = nullptr;
	for (unsigned int i = 0; i < override_count; i++) {
		const struct xen_standin_op &o = overrides[i];
		if (o.nr != nr)
			continue;
		if (o.cmd == static_cast<int>(a1))
			return o.fn;
		if (o.cmd == XEN_STANDIN_WHOLE)
			whole = o.fn;
	}
	return whole;
}

long dispatch(unsigned long nr, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
	      unsigned long a5)
{
	if (nr >= HYPERCALL_SLOTS)
		return -ENOSYS;
	if (xen_standin_fn fn = overriding(nr, a1))
		return fn(a1, a2, a3, a4, a5);
	const struct xen_standin_op *op = xen_standin_find(static_cast<unsigned int>(nr), static_cast<int>(a1));
	if (!op)
		return -ENOSYS;
	return op->fn(a1, a2, a3, a4, a5);
}

// ---------------------------------------------------------------- xen_version

constexpr char EXTRAVERSION[] = ".0-standin";
constexpr struct xen_compile_info COMPILE_INFO = {"gcc (varno stand-in)", "varno", "standin.varno",
						  "Fri Jan  1 00:00:00 UTC 2027"};
constexpr char CAPABILITIES[] = "hvm-3.0-x86_64 hvm-3.0-x86_32 hvm-3.0-x86_32p";
constexpr char CHANGESET[] = "varno stand-in";
constexpr u64 VIRT_START = 0xffff800000000000ULL;
// The domain handle (UUID) of the guest.
constexpr u8 DOMAIN_HANDLE[XEN_DOMAIN_HANDLE_LEN] = {0x5a, 0x3d, 0x1c, 0x8e, 0x27, 0x4b, 0x46, 0x90,
						     0x9f, 0x21, 0x6b, 0x0c, 0x53, 0xe8, 0x7a, 0x14};

template <size_t N>
long copy_string(void *arg, const char (&text)[N], size_t size)
{
	static_assert(N > 0);
	char *out = static_cast<char *>(arg);
	memset(out, 0, size);
	memcpy(out, text, N < size ? N : size - 1);
	return 0;
}

long xen_version(unsigned long cmd, unsigned long a2, unsigned long, unsigned long, unsigned long)
{
	void *arg = reinterpret_cast<void *>(a2);
	switch (static_cast<int>(cmd)) {
	case XENVER_version:
		return XEN_STANDIN_VERSION;
	case XENVER_extraversion:
		return copy_string(arg, EXTRAVERSION, XEN_EXTRAVERSION_LEN);
	case XENVER_compile_info:
		memcpy(arg, &COMPILE_INFO, sizeof(COMPILE_INFO));
		return 0;
	case XENVER_capabilities:
		return copy_string(arg, CAPABILITIES, XEN_CAPABILITIES_INFO_LEN);
	case XENVER_changeset:
		return copy_string(arg, CHANGESET, XEN_CHANGESET_INFO_LEN);
	case XENVER_platform_parameters:
		static_cast<struct xen_platform_parameters *>(arg)->virt_start = VIRT_START;
		return 0;
	case XENVER_get_features: {
		auto *fi = static_cast<struct xen_feature_info *>(arg);
		if (fi->submap_idx >= XENFEAT_NR_SUBMAPS)
			return -EINVAL;
		fi->submap = xen_standin_features;
		return 0;
	}
	case XENVER_pagesize:
		return PAGE_SIZE;
	case XENVER_guest_handle:
		memcpy(arg, DOMAIN_HANDLE, sizeof(DOMAIN_HANDLE));
		return 0;
	case XENVER_commandline:
		memset(arg, 0, XEN_COMMANDLINE_LEN);
		return 0;
	default:
		return -ENOSYS;
	}
}
XEN_STANDIN_OP(xen_version, __HYPERVISOR_xen_version, XEN_STANDIN_WHOLE, xen_version);

// ---------------------------------------------------------------- console_io

long console_io(unsigned long cmd, unsigned long count, unsigned long buffer, unsigned long, unsigned long)
{
	const int n = static_cast<int>(count);
	char *buf = reinterpret_cast<char *>(buffer);
	if (n < 0)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(standin_lock);
	if (state.console_enosys)
		return -ENOSYS;
	switch (static_cast<int>(cmd)) {
	case CONSOLEIO_write:
		for (int i = 0; i < n; i++)
			state.output[state.output_count++ % CONSOLE_BUFFER] = buf[i];
		return n;
	case CONSOLEIO_read: {
		const size_t take = static_cast<size_t>(n) < state.input_len ? static_cast<size_t>(n) : state.input_len;
		memcpy(buf, state.input, take);
		memmove(state.input, state.input + take, state.input_len - take);
		state.input_len -= take;
		return static_cast<long>(take);
	}
	default:
		return -ENOSYS;
	}
}
XEN_STANDIN_OP(console_io, __HYPERVISOR_console_io, XEN_STANDIN_WHOLE, console_io);

// ---------------------------------------------------------------- multicall

// Each entry is dispatched as its own hypercall and its result stored; a
// multicall inside a multicall is refused as the hypervisor does.
long multicall(unsigned long list, unsigned long nr_calls, unsigned long, unsigned long, unsigned long)
{
	auto *entries = reinterpret_cast<struct multicall_entry *>(list);
	for (unsigned long i = 0; i < nr_calls; i++) {
		struct multicall_entry &e = entries[i];
		if (e.op == __HYPERVISOR_multicall) {
			e.result = -EINVAL;
			continue;
		}
		long rc = injected_failure(e.op, e.args[0]);
		if (!rc)
			rc = dispatch(e.op, e.args[0], e.args[1], e.args[2], e.args[3], e.args[4]);
		e.result = rc;
	}
	return 0;
}
XEN_STANDIN_OP(multicall, __HYPERVISOR_multicall, XEN_STANDIN_WHOLE, multicall);

// ---------------------------------------------------------------- sched_op

long sched_yield(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long)
{
	void (*fn)(void *);
	void *data;
	{
		SpinLockIrqSaveGuard guard(standin_lock);
		state.yields++;
		fn = state.on_yield;
		data = state.yield_data;
	}
	if (fn)
		fn(data);
	else
		cpu_relax();
	return 0;
}
XEN_STANDIN_OP(sched_yield, __HYPERVISOR_sched_op, SCHEDOP_yield, sched_yield);

// Blocks until an event arrives: events (here, interrupts) are enabled
// and the virtual CPU halts until one is delivered.
long sched_block(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long)
{
	native_safe_halt();
	return 0;
}
XEN_STANDIN_OP(sched_block, __HYPERVISOR_sched_op, SCHEDOP_block, sched_block);

// The sched_poll record: a port array, its length and an absolute timeout
// (system time in nanoseconds; 0: none).
struct sched_poll_record {
	u64 ports;
	u32 nr_ports;
	u32 pad;
	u64 timeout;
};
static_assert(sizeof(sched_poll_record) == 24);
static_assert(__builtin_offsetof(sched_poll_record, timeout) == 16);

constexpr unsigned int POLL_MAX_PORTS = 128;

// Waits until one of the ports is pending or the timeout passes; 0 either
// way, as the hypervisor answers.
long sched_poll(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	// The record is read once, as the hypervisor copies it in: a guest
	// changing it during the wait cannot move the checked bound.
	sched_poll_record poll;
	memcpy(&poll, reinterpret_cast<const void *>(arg), sizeof(poll));
	if (poll.nr_ports > POLL_MAX_PORTS)
		return -EINVAL;
	const auto *ports = reinterpret_cast<const evtchn_port_t *>(poll.ports);
	for (;;) {
		for (u32 i = 0; i < poll.nr_ports; i++) {
			const long pending = xen_standin_evtchn_is_pending(ports[i]);
			if (pending < 0)
				return pending;
			if (pending)
				return 0;
		}
		if (poll.timeout && sched_clock() >= poll.timeout)
			return 0;
		cpu_relax();
	}
}
XEN_STANDIN_OP(sched_poll, __HYPERVISOR_sched_op, SCHEDOP_poll, sched_poll);

// ---------------------------------------------------------------- hvm_op

long hvm_param(unsigned long op, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *xhv = reinterpret_cast<struct xen_hvm_param *>(arg);
	if (xhv->domid != DOMID_SELF)
		return -ESRCH;
	if (xhv->index >= XEN_STANDIN_HVM_PARAMS)
		return -EINVAL;
	if (static_cast<int>(op) == HVMOP_set_param) {
		if (const struct xen_standin_op *hook = xen_standin_find(XEN_STANDIN_NR_PARAM_HOOK, xhv->index)) {
			if (hook->cmd != XEN_STANDIN_WHOLE) {
				const long rc = hook->fn(xhv->value, 0, 0, 0, 0);
				if (rc < 0)
					return rc;
			}
		}
		return xen_standin_hvm_param_set(xhv->index, xhv->value);
	}
	if (xhv->index == HVM_PARAM_STORE_PFN || xhv->index == HVM_PARAM_STORE_EVTCHN) {
		u64 pfn = 0;
		if (!xen_standin_hvm_param(HVM_PARAM_STORE_PFN, &pfn) && !pfn)
			xen_standin_store_setup();
	}
	u64 value;
	if (const int rc = xen_standin_hvm_param(xhv->index, &value))
		return rc;
	xhv->value = value;
	return 0;
}
XEN_STANDIN_OP(hvm_set_param, __HYPERVISOR_hvm_op, HVMOP_set_param, hvm_param);
XEN_STANDIN_OP(hvm_get_param, __HYPERVISOR_hvm_op, HVMOP_get_param, hvm_param);

// ---------------------------------------------------------------- compat forms

// The single-record forms: the command, then its argument record (at byte
// 4 for event channels, 8 for physical devices), re-dispatched as the
// command form.
long event_channel_op_compat(unsigned long arg, unsigned long, unsigned long, unsigned long, unsigned long)
{
	auto *op = reinterpret_cast<struct evtchn_op *>(arg);
	return dispatch(__HYPERVISOR_event_channel_op, op->cmd, reinterpret_cast<unsigned long>(&op->u), 0, 0, 0);
}
XEN_STANDIN_OP(event_channel_op_compat, __HYPERVISOR_event_channel_op_compat, XEN_STANDIN_WHOLE,
	       event_channel_op_compat);

constexpr size_t PHYSDEV_COMPAT_ARG_OFFSET = 8;

long physdev_op_compat(unsigned long arg, unsigned long, unsigned long, unsigned long, unsigned long)
{
	const u32 cmd = *reinterpret_cast<const u32 *>(arg);
	return dispatch(__HYPERVISOR_physdev_op, cmd, arg + PHYSDEV_COMPAT_ARG_OFFSET, 0, 0, 0);
}
XEN_STANDIN_OP(physdev_op_compat, __HYPERVISOR_physdev_op_compat, XEN_STANDIN_WHOLE, physdev_op_compat);

} // namespace

extern "C" {

const struct xen_standin_op *xen_standin_find(unsigned int nr, int cmd)
{
	const struct xen_standin_op *whole = nullptr;
	for (const struct xen_standin_op *op = __start_xen_standin_ops; op < __stop_xen_standin_ops; op++) {
		if (op->nr != nr)
			continue;
		if (op->cmd == cmd)
			return op;
		if (op->cmd == XEN_STANDIN_WHOLE)
			whole = op;
	}
	return whole;
}

long xen_standin_hypercall(unsigned long nr, unsigned long a1, unsigned long a2, unsigned long a3,
			   unsigned long a4, unsigned long a5)
{
	if (const int error = injected_failure(nr, a1))
		return error;
	return dispatch(nr, a1, a2, a3, a4, a5);
}

bool xen_standin_booted(void) { return standin_booted; }
bool xen_standin_page_filled(void) { return page_filled; }

void xen_standin_fill_page(void) { fill_page(); }

void xen_standin_restore_page(void)
{
	if (!page_filled || !original_kept)
		return;
	write_page(original_image);
	page_filled = false;
}

void xen_standin_fail(unsigned int nr, int cmd, int error)
{
	SpinLockIrqSaveGuard guard(standin_lock);
	unsigned int n = failure_count;
	for (unsigned int i = 0; i < n; i++) {
		if (failures[i].nr == nr && failures[i].cmd == cmd) {
			if (error) {
				failures[i].error = error;
			} else {
				failures[i] = failures[--n];
			}
			__atomic_store_n(&failure_count, n, __ATOMIC_RELEASE);
			return;
		}
	}
	if (error && n < MAX_FAILURES) {
		failures[n] = {nr, cmd, error};
		__atomic_store_n(&failure_count, n + 1, __ATOMIC_RELEASE);
	}
}

void xen_standin_fail_none(void)
{
	SpinLockIrqSaveGuard guard(standin_lock);
	__atomic_store_n(&failure_count, 0u, __ATOMIC_RELEASE);
}

int xen_standin_override(unsigned int nr, int cmd, xen_standin_fn fn)
{
	SpinLockIrqSaveGuard guard(standin_lock);
	unsigned int n = override_count;
	for (unsigned int i = 0; i < n; i++) {
		if (overrides[i].nr == nr && overrides[i].cmd == cmd) {
			if (fn)
				overrides[i].fn = fn;
			else
				overrides[i] = overrides[--n];
			__atomic_store_n(&override_count, n, __ATOMIC_RELEASE);
			return 0;
		}
	}
	if (!fn)
		return 0;
	if (n == MAX_OVERRIDES)
		return -ENOSPC;
	overrides[n] = {nr, cmd, fn};
	__atomic_store_n(&override_count, n + 1, __ATOMIC_RELEASE);
	return 0;
}

int xen_standin_hvm_param(unsigned int idx, u64 *value)
{
	if (idx >= XEN_STANDIN_HVM_PARAMS)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(standin_lock);
	if (state.hvm_errors[idx])
		return state.hvm_errors[idx];
	*value = state.hvm_params[idx];
	return 0;
}

int xen_standin_hvm_param_set(unsigned int idx, u64 value)
{
	if (idx >= XEN_STANDIN_HVM_PARAMS)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(standin_lock);
	state.hvm_params[idx] = value;
	return 0;
}

void xen_standin_hvm_param_fail(unsigned int idx, int error)
{
	if (idx >= XEN_STANDIN_HVM_PARAMS)
		return;
	SpinLockIrqSaveGuard guard(standin_lock);
	state.hvm_errors[idx] = error;
}

// Copied under the lock: a console write on another processor may be
// filling the buffer meanwhile.
size_t xen_standin_console_output(char *buf, size_t size)
{
	SpinLockIrqSaveGuard guard(standin_lock);
	const size_t count = state.output_count;
	const size_t kept = count < CONSOLE_BUFFER ? count : CONSOLE_BUFFER;
	const size_t n = kept < size ? kept : size;
	for (size_t i = 0; i < n; i++)
		buf[i] = state.output[(count - n + i) % CONSOLE_BUFFER];
	return count;
}

void xen_standin_console_clear(void)
{
	SpinLockIrqSaveGuard guard(standin_lock);
	state.output_count = 0;
}

void xen_standin_console_input(const char *bytes, size_t count)
{
	SpinLockIrqSaveGuard guard(standin_lock);
	const size_t room = sizeof(state.input) - state.input_len;
	const size_t n = count < room ? count : room;
	memcpy(state.input + state.input_len, bytes, n);
	state.input_len += n;
}

void xen_standin_console_io_enosys(bool on)
{
	SpinLockIrqSaveGuard guard(standin_lock);
	state.console_enosys = on;
}

void xen_standin_on_yield(void (*fn)(void *data), void *data)
{
	SpinLockIrqSaveGuard guard(standin_lock);
	state.on_yield = fn;
	state.yield_data = data;
}

unsigned int xen_standin_yields(void)
{
	SpinLockIrqSaveGuard guard(standin_lock);
	return state.yields;
}

// The hooks of other rows, until their stand-in files define them.
__weak long xen_standin_map_grant_frame(unsigned long, unsigned long) { return -ENOSYS; }
__weak long xen_standin_evtchn_open_backend(void (*)(unsigned int, void *), void *) { return -ENOSYS; }
__weak long xen_standin_evtchn_close_backend(unsigned int) { return -ENOSYS; }
__weak long xen_standin_evtchn_raise(unsigned int) { return -ENOSYS; }
__weak long xen_standin_store_setup(void) { return -ENOSYS; }

// Whether a port is pending: in the two-level interface its bit of the
// shared-info page's pending words.
__weak long xen_standin_evtchn_is_pending(unsigned int port)
{
	constexpr unsigned int TWO_LEVEL_PORTS = 64 * 64;
	// evtchn_pending: 64 words at byte 2048 of the shared-info page.
	constexpr size_t EVTCHN_PENDING_OFFSET = 2048;
	if (port >= TWO_LEVEL_PORTS)
		return -EINVAL;
	if (!xen_standin_shared_info)
		return 0;
	const auto *pending = reinterpret_cast<const u64 *>(static_cast<const u8 *>(xen_standin_shared_info) +
							    EVTCHN_PENDING_OFFSET);
	return (__atomic_load_n(&pending[port / 64], __ATOMIC_ACQUIRE) >> (port % 64)) & 1;
}

// ---------------------------------------------------------------- the test mode

// The test mode's hypervisor (varno/xen_test.h): the stand-in with its
// console, parameters and yields reset for the test. What the guest had
// before (on a boot over the stand-in, its live parameters and guest
// kind) is kept and put back when the test leaves; on a boot without the
// stand-in the page is filled for the test and put back afterwards.
void xen_test_reset_hypervisor(const struct xen_test_config *config)
{
	if (!config) {
		{
			SpinLockIrqSaveGuard guard(standin_lock);
			memcpy(static_cast<void *>(&state), &saved.state, sizeof(state));
			__atomic_store_n(&failure_count, 0u, __ATOMIC_RELEASE);
			__atomic_store_n(&override_count, 0u, __ATOMIC_RELEASE);
		}
		xen_domain_type = saved.domain_type;
		xen_platform_pci_unplug = saved.unplug;
		xen_start_info = saved.start_info;
		memcpy(xen_features, saved.features, sizeof(xen_features));
		if (!page_installed_by_guest)
			xen_standin_restore_page();
		return;
	}
	{
		SpinLockIrqSaveGuard guard(standin_lock);
		memcpy(static_cast<void *>(&saved.state), &state, sizeof(state));
		memset(static_cast<void *>(&state), 0, sizeof(state));
		__atomic_store_n(&failure_count, 0u, __ATOMIC_RELEASE);
		__atomic_store_n(&override_count, 0u, __ATOMIC_RELEASE);
	}
	saved.domain_type = xen_domain_type;
	saved.unplug = xen_platform_pci_unplug;
	saved.start_info = xen_start_info;
	memcpy(saved.features, xen_features, sizeof(xen_features));
	fill_page();
	test_start_info = {};
	if (config->initial_domain)
		test_start_info.flags |= SIF_INITDOMAIN;
	xen_start_info = &test_start_info;
	memset(xen_features, 0, sizeof(xen_features));
	// The test's guest has no frame map of its own: its frames are the
	// kernel's, whatever kind of guest it plays.
	xen_features[XENFEAT_auto_translated_physmap] = 1;
	xen_platform_pci_unplug = config->pv_devices ? XEN_UNPLUG_ALL : 0;
	xen_domain_type = config->type;
}

bool xen_test_mode(void) { return __atomic_load_n(&test_mode, __ATOMIC_ACQUIRE); }

// The hypervisor first, so that the page reaches the stand-in before the
// channels and the store are reset; undone in the reverse order.
void xen_test_enter(const struct xen_test_config *config)
{
	__atomic_store_n(&test_mode, true, __ATOMIC_RELEASE);
	xen_test_reset_hypervisor(config);
	xen_test_reset_events();
	xen_test_reset_store();
}

void xen_test_leave(void)
{
	xen_test_reset_store();
	xen_test_reset_events();
	xen_test_reset_hypervisor(nullptr);
	__atomic_store_n(&test_mode, false, __ATOMIC_RELEASE);
}

size_t xen_test_console_output(char *buf, size_t size) { return xen_standin_console_output(buf, size); }
void xen_test_console_clear(void) { xen_standin_console_clear(); }
void xen_test_console_input(const char *bytes, size_t count) { xen_standin_console_input(bytes, count); }
void xen_test_console_io_enosys(bool on) { xen_standin_console_io_enosys(on); }

void xen_test_set_hvm_param(int idx, u64 value, int error)
{
	if (idx < 0 || static_cast<unsigned int>(idx) >= XEN_STANDIN_HVM_PARAMS)
		return;
	xen_standin_hvm_param_set(static_cast<unsigned int>(idx), value);
	xen_standin_hvm_param_fail(static_cast<unsigned int>(idx), error);
}

void xen_test_on_yield(void (*fn)(void *data), void *data) { xen_standin_on_yield(fn, data); }
unsigned int xen_test_yields(void) { return xen_standin_yields(); }

struct start_info *xen_test_start_info(void) { return &test_start_info; }

} // extern "C"

extern "C" u64 xen_standin_special_page(unsigned int index)
{
	return special_base && index < SPECIAL_PAGES ? special_base + index * PAGE_SIZE : 0;
}
