// KVM guest support against a stand-in KVM behind the hypervisor access
// table: what each feature turns on, the per-processor registration and
// its undo, and the asynchronous page-fault sleepers, which need no host.
#include <asm/apic.h>
#include <asm/cacheflush.h>
#include <asm/kvm_para.h>
#include <asm/paravirt.h>
#include <varno/cpu.h>
#include <varno/err.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_wait.h>
#include <varno/preempt.h>
#include <varno/reboot.h>
#include <varno/sched.h>

#include "cpu/hypervisor_ktest.h"

using namespace hypervisor_ktest;

namespace {

constexpr u32 ALL_FEATURES = (1u << KVM_FEATURE_NOP_IO_DELAY) | (1u << KVM_FEATURE_ASYNC_PF) |
			     (1u << KVM_FEATURE_STEAL_TIME) | (1u << KVM_FEATURE_PV_EOI);
constexpr u64 UNWRITTEN = 0xdeadull << 12;

void kvm_stand_in(StandIn &s, u32 features)
{
	static constexpr char kvm_sig[13] = "KVMKVMKVM\0\0\0";
	s.signature(KVM_CPUID_SIGNATURE, KVM_CPUID_SIGNATURE + 1, kvm_sig);
	s.leaf(KVM_CPUID_SIGNATURE | KVM_CPUID_FEATURES_OFFSET, features, 0, 0, 0);
	s.msr(MSR_KVM_ASYNC_PF_EN, UNWRITTEN);
	s.msr(MSR_KVM_STEAL_TIME, UNWRITTEN);
	s.msr(MSR_KVM_PV_EOI_EN, UNWRITTEN);
}

u64 stand_in_msr(const StandIn &s, u32 msr)
{
	for (int i = 0; i < s.nr_msrs; i++)
		if (s.msrs[i].msr == msr)
			return s.msrs[i].value;
	return 0;
}

// kvm_guest_init registers two notifiers; a case that runs it takes them
// off again.
struct NotifiersOff {
	~NotifiersOff()
	{
		unregister_reboot_notifier(&kvm_pv_reboot_nb);
		unregister_cpu_notifier(&kvm_cpu_notifier);
	}
};

} // namespace

KTEST(kvm, qemu_is_no_kvm_host)
{
	KT_EXPECT(!kvm_para_available());
	KT_EXPECT_EQ(has_steal_clock, 0);
	KT_EXPECT(pv_time_ops.steal_clock != kvm_steal_clock);
	KT_EXPECT(apic->eoi_write != kvm_guest_apic_eoi_write);
}

KTEST(kvm, guest_init_turns_on_what_each_feature_offers)
{
	struct {
		u32 features;
		bool io_delay, apf, steal, eoi;
	} cases[] = {
		{ALL_FEATURES, true, true, true, true},
		{0, false, false, false, false},
		{1u << KVM_FEATURE_STEAL_TIME, false, false, true, false},
		{1u << KVM_FEATURE_PV_EOI, false, false, false, true},
	};
	for (const auto &c : cases) {
		StandIn s;
		kvm_stand_in(s, c.features);
		StandInGuard guard(s, true);
		const auto io_delay = pv_cpu_ops.io_delay;
		const auto trap_init = x86_init.irqs.trap_init;
		const auto steal = pv_time_ops.steal_clock;
		const auto eoi = apic->eoi_write;
		no_timer_check = 0;
		{
			NotifiersOff off;
			kvm_guest_init();
		}
		KT_EXPECT_STREQ(pv_info.name, "KVM");
		KT_EXPECT_EQ(no_timer_check, 1);
		KT_EXPECT(smp_ops.smp_prepare_boot_cpu != nullptr);
		KT_EXPECT((pv_cpu_ops.io_delay == kvm_io_delay) == c.io_delay);
		KT_EXPECT(pv_cpu_ops.io_delay == io_delay || c.io_delay);
		KT_EXPECT((x86_init.irqs.trap_init != trap_init) == c.apf);
		KT_EXPECT_EQ(has_steal_clock, c.steal ? 1 : 0);
		KT_EXPECT((pv_time_ops.steal_clock == kvm_steal_clock) == c.steal);
		KT_EXPECT(pv_time_ops.steal_clock == steal || c.steal);
		KT_EXPECT((apic->eoi_write == kvm_guest_apic_eoi_write) == c.eoi);
		KT_EXPECT(apic->eoi_write == eoi || c.eoi);
	}
}

KTEST(kvm, processor_registers_its_records_and_undoes_them_going_down)
{
	StandIn s;
	kvm_stand_in(s, ALL_FEATURES);
	StandInGuard guard(s, true);
	has_steal_clock = 1;

	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	const int cpu = static_cast<int>(here.cpu());
	{
		IrqSaveGuard irqs;
		kvm_guest_cpu_init();
	}
	KT_EXPECT_EQ(stand_in_msr(s, MSR_KVM_ASYNC_PF_EN),
		     slow_virt_to_phys(&per_cpu(apf_reason, cpu)) | KVM_MSR_ENABLED);
	KT_EXPECT_EQ(stand_in_msr(s, MSR_KVM_STEAL_TIME),
		     slow_virt_to_phys(&per_cpu(steal_time, cpu)) | KVM_MSR_ENABLED);
	KT_EXPECT_EQ(stand_in_msr(s, MSR_KVM_PV_EOI_EN),
		     slow_virt_to_phys(&per_cpu(kvm_apic_eoi, cpu)) | KVM_MSR_ENABLED);
	KT_EXPECT_EQ(per_cpu(apf_reason, cpu).enabled, 1u);
	KT_EXPECT_EQ(per_cpu(kvm_apic_eoi, cpu), 0ul);

	// The hotplug notifier's down-prepare stops the sharing.
	kvm_cpu_notifier.notifier_call(&kvm_cpu_notifier, CPU_EV_DOWN_PREPARE,
				       reinterpret_cast<void *>(static_cast<unsigned long>(cpu)));
	KT_EXPECT_EQ(stand_in_msr(s, MSR_KVM_ASYNC_PF_EN), 0ull);
	KT_EXPECT_EQ(stand_in_msr(s, MSR_KVM_STEAL_TIME), 0ull);
	KT_EXPECT_EQ(stand_in_msr(s, MSR_KVM_PV_EOI_EN), 0ull);
	KT_EXPECT_EQ(per_cpu(apf_reason, cpu).enabled, 0u);
	KT_EXPECT_EQ(kvm_read_and_reset_pf_reason(), 0u);
}

KTEST(kvm, no_kvmapf_leaves_the_async_pf_msr_unwritten)
{
	StandIn s;
	kvm_stand_in(s, ALL_FEATURES);
	StandInGuard guard(s, true);
	kvmapf = 0;
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	{
		IrqSaveGuard irqs;
		kvm_guest_cpu_init();
	}
	KT_EXPECT_EQ(stand_in_msr(s, MSR_KVM_ASYNC_PF_EN), UNWRITTEN);
	KT_EXPECT_EQ(per_cpu(apf_reason, here.cpu()).enabled, 0u);
	// The EOI word is shared all the same; stop it again.
	KT_EXPECT_EQ(stand_in_msr(s, MSR_KVM_PV_EOI_EN) & KVM_MSR_ENABLED, KVM_MSR_ENABLED);
	kvm_cpu_notifier.notifier_call(&kvm_cpu_notifier, CPU_EV_DOWN_PREPARE,
				       reinterpret_cast<void *>(static_cast<unsigned long>(here.cpu())));
}

KTEST(kvm, steal_clock_reads_the_record_when_its_version_is_even)
{
	struct kvm_steal_time &st = per_cpu(steal_time, 0);
	const struct kvm_steal_time saved = st;
	st.steal = 123456789;
	st.version = 4;
	KT_EXPECT_EQ(kvm_steal_clock(0), 123456789ull);
	st = saved;
}

namespace {

u32 apic_writes_seen;
void (*real_write)(u32, u32);
void counting_write(u32 reg, u32 v)
{
	if (reg == APIC_EOI)
		__atomic_fetch_add(&apic_writes_seen, 1, __ATOMIC_RELAXED);
	real_write(reg, v);
}

} // namespace

KTEST(kvm, paravirtual_eoi_skips_the_register_write_when_the_host_allows)
{
	// The counting write calls the real one, so that must be stored before
	// the slot is swapped: another processor's timer can reach the slot
	// at any moment (plain stores here may be reordered by the compiler).
	WRITE_ONCE(real_write, apic->write);
	WRITE_ONCE(apic->write, counting_write);
	{
		IrqSaveGuard irqs;
		unsigned long &word = *this_cpu_ptr(&kvm_apic_eoi);
		const unsigned long saved = word;
		const u32 before = apic_writes_seen;
		word = KVM_PV_EOI_ENABLED;
		kvm_guest_apic_eoi_write(APIC_EOI, APIC_EOI_ACK);
		KT_EXPECT_EQ(word, 0ul);
		KT_EXPECT_EQ(apic_writes_seen, before);
		// No interrupt is in service here: the EOI write is harmless.
		kvm_guest_apic_eoi_write(APIC_EOI, APIC_EOI_ACK);
		KT_EXPECT_EQ(apic_writes_seen, before + 1);
		word = saved;
	}
	WRITE_ONCE(apic->write, real_write);
}

KTEST(kvm, page_ready_before_not_present_leaves_a_marker_the_wait_consumes)
{
	constexpr u32 token = 0x1234;
	int cpu;
	bool halted, marker;
	kvm_async_pf_task_wake(token);
	KT_ASSERT(kvm_async_pf_sleeper(token, &cpu, &halted, &marker));
	KT_EXPECT(marker);
	{
		IrqSaveGuard irqs;
		kvm_async_pf_task_wait(token);
	}
	KT_EXPECT(!kvm_async_pf_sleeper(token, &cpu, &halted, &marker));
}

KTEST(kvm, page_ready_fault_wakes_through_the_async_fault_entry)
{
	constexpr u32 token = 0x5678;
	int cpu;
	bool halted, marker;
	{
		IrqSaveGuard irqs;
		struct kvm_vcpu_pv_apf_data *apf = this_cpu_ptr(&apf_reason);
		apf->enabled = 1;
		apf->reason = KVM_PV_REASON_PAGE_READY;
		pv_mmu_ops.write_cr2(token);
		do_async_page_fault(nullptr, 0);
		KT_EXPECT_EQ(apf->reason, 0u);
		apf->enabled = 0;
	}
	KT_ASSERT(kvm_async_pf_sleeper(token, &cpu, &halted, &marker));
	KT_EXPECT(marker);
	IrqSaveGuard irqs;
	kvm_async_pf_task_wait(token);
}

namespace {

struct Waiter {
	u32 token;
	int nesting; // preemption levels the waiter holds while it waits
	atomic_t done = ATOMIC_INIT(0);
};

int wait_for_page(void *data)
{
	auto *w = static_cast<Waiter *>(data);
	for (int i = 0; i < w->nesting; i++)
		preempt_disable();
	{
		IrqSaveGuard irqs;
		kvm_async_pf_task_wait(w->token);
	}
	for (int i = 0; i < w->nesting; i++)
		preempt_enable();
	atomic_set(&w->done, 1);
	ktest_sleep_until_stopped();
	return 0;
}

void wake_all_here(void *)
{
	preempt_disable();
	kvm_async_pf_task_wake(KVM_ASYNC_PF_WAKE_ALL);
	preempt_enable();
}

} // namespace

KTEST(kvm, sleeping_and_halted_waiters_end_on_page_ready)
{
	const int other = ktest_other_online_cpu();
	if (other < 0)
		KT_SKIP("needs a second processor");
	struct {
		u32 token;
		int nesting;
		bool halted;
	} cases[] = {{0x1000, 0, false}, {0x2000, 1, true}, {0x3000, 2, true}};
	for (const auto &c : cases) {
		Waiter w{c.token, c.nesting};
		struct task_struct *t = ktest_start_bound_thread(wait_for_page, &w, "kvm_apf_waiter",
								 static_cast<unsigned int>(other));
		KT_ASSERT(!IS_ERR(t));
		int cpu = -1;
		bool halted = false, marker = true;
		ktest_wait_until([&] { return kvm_async_pf_sleeper(c.token, &cpu, &halted, &marker); });
		KT_EXPECT_EQ(cpu, other);
		KT_EXPECT(halted == c.halted);
		KT_EXPECT(!marker);
		kvm_async_pf_task_wake(c.token);
		ktest_wait_until([&] { return atomic_read(&w.done) != 0; });
		KT_EXPECT(!kvm_async_pf_sleeper(c.token, &cpu, &halted, &marker));
		kthread_stop(t);
		put_task_struct(t);
	}
}

KTEST(kvm, wake_all_wakes_only_the_waking_processors_waiters)
{
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	const int other = ktest_other_online_cpu(static_cast<int>(here.cpu()));
	if (other < 0)
		KT_SKIP("needs a second processor");
	Waiter w{0x3000, 2};
	struct task_struct *t =
		ktest_start_bound_thread(wait_for_page, &w, "kvm_apf_waiter", static_cast<unsigned int>(other));
	KT_ASSERT(!IS_ERR(t));
	int cpu;
	bool halted, marker;
	ktest_wait_until([&] { return kvm_async_pf_sleeper(w.token, &cpu, &halted, &marker); });
	wake_all_here(nullptr);
	KT_EXPECT(kvm_async_pf_sleeper(w.token, &cpu, &halted, &marker));
	KT_EXPECT_EQ(atomic_read(&w.done), 0);
	smp_call_function_single(other, wake_all_here, nullptr, 1);
	ktest_wait_until([&] { return atomic_read(&w.done) != 0; });
	KT_EXPECT(!kvm_async_pf_sleeper(w.token, &cpu, &halted, &marker));
	kthread_stop(t);
	put_task_struct(t);
}
