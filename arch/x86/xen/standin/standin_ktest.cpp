// The hypercall page and the stand-in hypervisor's core: the image's page
// answers -ENOSYS, the filled page reaches the dispatcher with every
// register kept that the wrappers do not declare clobbered, and the
// dispatcher, multicall, the compat forms, HVM parameters, console and
// yield behave as the guest relies on.
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/xen/hypercall.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/interface/event_channel.h>
#include <varno/xen/interface/multicall.h>
#include <varno/xen/interface/sched.h>
#include <varno/xen/interface/version.h>
#include <varno/xen_standin.h>

#include "standin_scopes.h"

namespace {

// An unused hypercall number (one of the architecture's own slots) that
// these tests answer: the whole call, and sub-operation 3 apart.
constexpr unsigned int TEST_NR = 55;

long test_whole(unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
	return static_cast<long>(a1 + 2 * a2 + 3 * a3 + 4 * a4 + 5 * a5);
}

long test_sub3(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long) { return 3333; }

XEN_STANDIN_OP(test_whole, TEST_NR, XEN_STANDIN_WHOLE, test_whole);
XEN_STANDIN_OP(test_sub3, TEST_NR, 3, test_sub3);

} // namespace

KTEST(xen_hypercall, every_slot_of_the_image_page_answers_enosys)
{
	if (xen_standin_page_filled())
		KT_SKIP("the stand-in hypervisor has filled the page");
	KT_EXPECT_EQ(HYPERVISOR_xen_version(XENVER_version, nullptr), -ENOSYS);
	KT_EXPECT_EQ(xen_hypercall::call<0>(), -ENOSYS);
	KT_EXPECT_EQ(xen_hypercall::call<TEST_NR>(1, 2, 3, 4, 5), -ENOSYS);
	KT_EXPECT_EQ(xen_hypercall::call<HYPERCALL_SLOTS - 1>(), -ENOSYS);
	char c = 'x';
	KT_EXPECT_EQ(HYPERVISOR_console_io(CONSOLEIO_write, 1, &c), -ENOSYS);
}

KTEST(xen_hypercall, the_filled_page_reaches_the_records_and_filling_is_undone)
{
	const bool was_filled = xen_standin_page_filled();
	{
		XenStandinPageScope page;
		KT_ASSERT(xen_standin_page_filled());
		// The whole call, with all five arguments in their registers.
		KT_EXPECT_EQ(xen_hypercall::call<TEST_NR>(1, 10, 100, 1000, 10000), 1L + 20 + 300 + 4000 + 50000);
		// A sub-operation's own record wins over the whole call's.
		KT_EXPECT_EQ(xen_hypercall::call<TEST_NR>(3, 0, 0, 0, 0), 3333);
		// A number no record answers.
		KT_EXPECT_EQ(xen_hypercall::call<TEST_NR - 1>(), -ENOSYS);
	}
	KT_EXPECT_EQ(xen_standin_page_filled(), was_filled);
	if (!was_filled)
		KT_EXPECT_EQ(HYPERVISOR_xen_version(XENVER_version, nullptr), -ENOSYS);
}

KTEST(xen_hypercall, registers_the_wrappers_do_not_clobber_are_kept)
{
	XenStandinPageScope page;
	register unsigned long r9 asm("r9") = 0x9999999999ul;
	register unsigned long r12 asm("r12") = 0x1212121212ul;
	register unsigned long r13 asm("r13") = 0x1313131313ul;
	register unsigned long r14 asm("r14") = 0x1414141414ul;
	register unsigned long r15 asm("r15") = 0x1515151515ul;
	register unsigned long rbx asm("rbx") = 0xbbbbbbbbbbul;
	register unsigned long rdi asm("rdi") = 1;
	register unsigned long rsi asm("rsi") = 2;
	register unsigned long rdx asm("rdx") = 3;
	register unsigned long r10 asm("r10") = 4;
	register unsigned long r8 asm("r8") = 5;
	long result;
	asm volatile("call hypercall_page + %c[offset]"
		     : "=a"(result), "+r"(rdi), "+r"(rsi), "+r"(rdx), "+r"(r10), "+r"(r8), "+r"(r9), "+r"(r12),
		       "+r"(r13), "+r"(r14), "+r"(r15), "+r"(rbx)
		     : [offset] "i"(TEST_NR * HYPERCALL_SLOT_SIZE)
		     : "memory", "cc", "rcx", "r11");
	KT_EXPECT_EQ(result, 1L + 4 + 9 + 16 + 25);
	KT_EXPECT_EQ(r9, 0x9999999999ul);
	KT_EXPECT_EQ(r12, 0x1212121212ul);
	KT_EXPECT_EQ(r13, 0x1313131313ul);
	KT_EXPECT_EQ(r14, 0x1414141414ul);
	KT_EXPECT_EQ(r15, 0x1515151515ul);
	KT_EXPECT_EQ(rbx, 0xbbbbbbbbbbul);
}

KTEST(xen_hypercall, an_injected_failure_answers_until_cleared)
{
	XenStandinPageScope page;
	xen_standin_fail(TEST_NR, 3, -EBUSY);
	KT_EXPECT_EQ(xen_hypercall::call<TEST_NR>(3), -EBUSY);
	KT_EXPECT_EQ(xen_hypercall::call<TEST_NR>(1), 1);
	xen_standin_fail(TEST_NR, 3, 0);
	KT_EXPECT_EQ(xen_hypercall::call<TEST_NR>(3), 3333);
}

KTEST(xen_hypercall, multicall_dispatches_each_entry_and_refuses_a_nested_one)
{
	XenStandinPageScope page;
	struct multicall_entry calls[3] = {};
	calls[0].op = TEST_NR;
	calls[0].args[0] = 7;
	calls[1].op = TEST_NR;
	calls[1].args[0] = 3;
	calls[2].op = __HYPERVISOR_multicall;
	KT_ASSERT_EQ(HYPERVISOR_multicall(calls, 3), 0);
	KT_EXPECT_EQ(calls[0].result, 7);
	KT_EXPECT_EQ(calls[1].result, 3333);
	KT_EXPECT_EQ(calls[2].result, -EINVAL);
}

namespace {

long bind_virq_answers_port_9(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	reinterpret_cast<struct evtchn_bind_virq *>(arg)->port = 9;
	return 0;
}

long close_scribbles(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	reinterpret_cast<struct evtchn_close *>(arg)->port = 0xdead;
	return 0;
}

} // namespace

KTEST(xen_hypercall, an_enosys_command_form_is_repeated_through_the_compat_form)
{
	XenStandinPageScope page;
	XenStandinOverride virq(__HYPERVISOR_event_channel_op, EVTCHNOP_bind_virq, bind_virq_answers_port_9);
	XenStandinOverride close(__HYPERVISOR_event_channel_op, EVTCHNOP_close, close_scribbles);
	KT_ASSERT(virq.ok() && close.ok());
	// The command form is refused; the compat form's re-dispatch is not.
	xen_standin_fail(__HYPERVISOR_event_channel_op, XEN_STANDIN_WHOLE, -ENOSYS);
	struct evtchn_bind_virq bind = {};
	bind.virq = VIRQ_CONSOLE;
	KT_EXPECT_EQ(HYPERVISOR_event_channel_op(EVTCHNOP_bind_virq, &bind), 0);
	KT_EXPECT_EQ(bind.port, 9u);
	KT_EXPECT_EQ(bind.virq, VIRQ_CONSOLE);
	// A command without output leaves the caller's record as it was.
	struct evtchn_close c = {};
	c.port = 5;
	KT_EXPECT_EQ(HYPERVISOR_event_channel_op(EVTCHNOP_close, &c), 0);
	KT_EXPECT_EQ(c.port, 5u);
}

KTEST(xen_hypercall, hvm_parameters_are_kept_checked_and_can_fail)
{
	XenStandinPageScope page;
	u64 saved = 0;
	KT_ASSERT_EQ(xen_standin_hvm_param(HVM_PARAM_CONSOLE_PFN, &saved), 0);
	KT_EXPECT_EQ(hvm_set_parameter(HVM_PARAM_CONSOLE_PFN, 0x1234), 0);
	u64 v = 0;
	KT_EXPECT_EQ(hvm_get_parameter(HVM_PARAM_CONSOLE_PFN, &v), 0);
	KT_EXPECT_EQ(v, 0x1234u);
	KT_EXPECT_EQ(hvm_get_parameter(XEN_STANDIN_HVM_PARAMS, &v), -EINVAL);
	struct xen_hvm_param other = {1, HVM_PARAM_CONSOLE_PFN, 0};
	KT_EXPECT_EQ(HYPERVISOR_hvm_op(HVMOP_get_param, &other), -ESRCH);
	xen_standin_hvm_param_fail(HVM_PARAM_CONSOLE_PFN, -EIO);
	KT_EXPECT_EQ(hvm_get_parameter(HVM_PARAM_CONSOLE_PFN, &v), -EIO);
	xen_standin_hvm_param_fail(HVM_PARAM_CONSOLE_PFN, 0);
	xen_standin_hvm_param_set(HVM_PARAM_CONSOLE_PFN, saved);
}

KTEST(xen_hypercall, console_io_writes_reads_and_refuses_a_negative_count)
{
	XenStandinPageScope page;
	xen_standin_console_clear();
	char out[] = "hello";
	KT_EXPECT_EQ(HYPERVISOR_console_io(CONSOLEIO_write, 5, out), 5);
	char seen[8] = {};
	KT_EXPECT_EQ(xen_standin_console_output(seen, sizeof(seen)), 5u);
	KT_EXPECT(!memcmp(seen, "hello", 5));
	xen_standin_console_input("ab", 2);
	char in[4] = {};
	KT_EXPECT_EQ(HYPERVISOR_console_io(CONSOLEIO_read, 4, in), 2);
	KT_EXPECT(!memcmp(in, "ab", 2));
	KT_EXPECT_EQ(HYPERVISOR_console_io(CONSOLEIO_read, 4, in), 0);
	KT_EXPECT_EQ(HYPERVISOR_console_io(CONSOLEIO_write, -1, out), -EINVAL);
	xen_standin_console_clear();
}

namespace {
void count_yield(void *data) { ++*static_cast<int *>(data); }
} // namespace

KTEST(xen_hypercall, a_yield_runs_the_other_side)
{
	XenStandinPageScope page;
	int ran = 0;
	const unsigned int before = xen_standin_yields();
	xen_standin_on_yield(count_yield, &ran);
	KT_EXPECT_EQ(HYPERVISOR_sched_op(SCHEDOP_yield, nullptr), 0);
	xen_standin_on_yield(nullptr, nullptr);
	KT_EXPECT_EQ(ran, 1);
	KT_EXPECT_EQ(xen_standin_yields(), before + 1);
}

namespace {
void ignore_send(unsigned int, void *) {}
} // namespace

// A poll over more than 128 ports or over a port that does not exist is
// refused; one whose timeout has passed ends without an event.
KTEST(xen_hypercall, a_poll_is_bounded_and_ends_at_its_timeout)
{
	XenStandinPageScope page;
	const long port = xen_standin_evtchn_open_backend(ignore_send, nullptr);
	KT_ASSERT(port > 0);
	u32 ports[2] = {static_cast<u32>(port), 0};
	struct sched_poll poll = {ports, 129, 0, 0};
	KT_EXPECT_EQ(HYPERVISOR_sched_op(SCHEDOP_poll, &poll), -EINVAL);
	poll = {ports, 1, 0, 1};
	KT_EXPECT_EQ(HYPERVISOR_sched_op(SCHEDOP_poll, &poll), 0);
	ports[1] = 1u << 30;
	poll = {ports, 2, 0, 1};
	KT_EXPECT_EQ(HYPERVISOR_sched_op(SCHEDOP_poll, &poll), -EINVAL);
	KT_EXPECT_EQ(poll.nr_ports, 2u);
	xen_standin_evtchn_close_backend(static_cast<unsigned int>(port));
}

KTEST(xen_hypercall, the_standin_answers_xen_leaves_when_booted_over_it)
{
	if (!xen_standin_booted())
		KT_SKIP("not a Xen guest");
	u32 eax, ebx, ecx, edx;
	cpuid(XEN_STANDIN_CPUID_BASE, &eax, &ebx, &ecx, &edx);
	char sig[13] = {};
	memcpy(sig, &ebx, 4);
	memcpy(sig + 4, &ecx, 4);
	memcpy(sig + 8, &edx, 4);
	KT_EXPECT_STREQ(sig, "XenVMMXenVMM");
	KT_EXPECT(eax >= XEN_STANDIN_CPUID_BASE + 2);
	cpuid(XEN_STANDIN_CPUID_BASE + 2, &eax, &ebx, &ecx, &edx);
	KT_EXPECT_EQ(eax, 1u);
	KT_EXPECT_EQ(ebx, XEN_STANDIN_HYPERCALL_MSR);
	// The guest installs the page by writing its address to the register
	// (unless its start-up did so already); another address is refused.
	KT_EXPECT(wrmsrl_safe(ebx, __pa_symbol(hypercall_page) + PAGE_SIZE) != 0);
	if (!xen_standin_page_filled())
		KT_ASSERT_EQ(wrmsrl_safe(ebx, __pa_symbol(hypercall_page)), 0);
	KT_EXPECT(xen_standin_page_filled());
	KT_EXPECT_EQ(HYPERVISOR_xen_version(XENVER_version, nullptr), static_cast<int>(XEN_STANDIN_VERSION));
}
