// KVM guest support: finding KVM and its features, asynchronous page
// faults, steal time, paravirtual EOI and the skipped port-0x80 delay.
//
// Lock order: a sleeper bucket's lock is taken alone; a wait queue's lock
// (taken to wake a sleeping waiter) nests inside it.
#include <asm/apic.h>
#include <asm/cacheflush.h>
#include <asm/desc.h>
#include <asm/hypervisor.h>
#include <asm/idle.h>
#include <asm/io_apic.h>
#include <asm/irqflags.h>
#include <asm/kvm_para.h>
#include <asm/kvm_para_rules.h>
#include <asm/kvmclock.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/traps.h>
#include <asm/x86_init.h>
#include <varno/atomic.h>
#include <varno/cpu.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jump_label.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/reboot.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/wait.h>

using namespace kvm_para_rules;

extern "C" {
int kvm_cpuid_base = -1;
int kvmapf = 1;
int steal_acc = 1;
int kvmclock_vsyscall = 1;
int has_steal_clock;
}

// Shared with the host: each record is registered by physical address
// and written by the host while this processor runs.
DEFINE_PER_CPU(struct kvm_vcpu_pv_apf_data, apf_reason) __aligned(64);
DEFINE_PER_CPU(struct kvm_steal_time, steal_time) __aligned(64);
DEFINE_PER_CPU(unsigned long, kvm_apic_eoi);

namespace {

u32 kvm_search_cpuid_base()
{
	if (boot_cpu_data.cpuid_level < 0 || !boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return 0;
	for (u32 leaf = KVM_CPUID_SIGNATURE; leaf <= KVM_CPUID_LAST; leaf += KVM_CPUID_STRIDE) {
		u32 eax, ebx, ecx, edx;
		hypervisor_access.cpuid(leaf, &eax, &ebx, &ecx, &edx);
		if (hypervisor_rules::signature_is(ebx, ecx, edx, KVM_SIGNATURE))
			return leaf;
	}
	return 0;
}

u32 kvm_cpuid_leaf()
{
	// Searched once; the boot processor's answer holds for all.
	if (kvm_cpuid_base < 0)
		kvm_cpuid_base = static_cast<int>(kvm_search_cpuid_base());
	return static_cast<u32>(kvm_cpuid_base);
}

int __init parse_no_kvmapf(char *)
{
	kvmapf = 0;
	return 0;
}
early_param("no-kvmapf", parse_no_kvmapf);

int __init parse_no_stealacc(char *)
{
	steal_acc = 0;
	return 0;
}
early_param("no-steal-acc", parse_no_stealacc);

int __init parse_no_kvmclock_vsyscall(char *)
{
	kvmclock_vsyscall = 0;
	return 0;
}
early_param("no-kvmclock-vsyscall", parse_no_kvmclock_vsyscall);

// ------------------------------------------------- asynchronous page faults

// An entry is a waiter (on the waiting task's stack) or a marker
// (allocated) left by a wake that came before its wait.
struct kvm_task_sleep_node {
	struct hlist_node link;
	wait_queue_head_t wq;
	u32 token;
	int cpu;
	bool halted;
	bool marker;
};

struct kvm_task_sleep_head {
	spinlock_t lock;
	struct hlist_head list; // guarded by lock
};

kvm_task_sleep_head async_pf_sleepers[KVM_TASK_SLEEP_HASHSIZE];

kvm_task_sleep_node *find_apf_task_locked(kvm_task_sleep_head *b, u32 token)
{
	lockdep_assert_held(&b->lock);
	kvm_task_sleep_node *n;
	hlist_for_each_entry(n, &b->list, link)
		if (n->token == token)
			return n;
	return nullptr;
}

// Unlinks the entry and ends its wait. A waiter leaves only after taking
// its bucket's lock once more, so the entry on its stack stays valid
// until the lock is released.
void apf_task_wake_one_locked(kvm_task_sleep_head *b, kvm_task_sleep_node *n)
{
	lockdep_assert_held(&b->lock);
	hlist_del_init(&n->link);
	if (n->marker)
		kfree(n);
	else if (n->halted)
		smp_send_reschedule(n->cpu);
	else
		// Unconditional: a waiter that has just queued itself may still
		// see its entry linked, and a check of the queue here could be
		// ordered before its queueing.
		wake_up(&n->wq);
}

void apf_task_wake_all()
{
	const int cpu = smp_processor_id();
	for (auto &b : async_pf_sleepers) {
		SpinLockIrqSaveGuard guard(b.lock);
		kvm_task_sleep_node *n;
		struct hlist_node *next;
		hlist_for_each_entry_safe(n, next, &b.list, link)
			if (n->cpu == cpu)
				apf_task_wake_one_locked(&b, n);
	}
}

void kvm_register_steal_time()
{
	struct kvm_steal_time *st = this_cpu_ptr(&steal_time);
	memset(st, 0, sizeof(*st));
	const u64 pa = slow_virt_to_phys(st);
	hypervisor_access.write_msr(MSR_KVM_STEAL_TIME, pa | KVM_MSR_ENABLED);
	printk(KERN_INFO "kvm-stealtime: cpu %d, msr %llx\n", smp_processor_id(), static_cast<unsigned long long>(pa));
}

void kvm_pv_disable_apf()
{
	struct kvm_vcpu_pv_apf_data *apf = this_cpu_ptr(&apf_reason);
	if (!apf->enabled)
		return;
	hypervisor_access.write_msr(MSR_KVM_ASYNC_PF_EN, 0);
	apf->enabled = 0;
	printk(KERN_INFO "Unregister pv shared memory for cpu %d\n", smp_processor_id());
}

void kvm_pv_guest_cpu_reboot(void *)
{
	if (kvm_para_has_feature(KVM_FEATURE_PV_EOI))
		hypervisor_access.write_msr(MSR_KVM_PV_EOI_EN, 0);
	kvm_pv_disable_apf();
	kvm_disable_steal_time();
}

int kvm_pv_reboot_notify(struct notifier_block *, unsigned long code, void *)
{
	if (code == SYS_RESTART)
		on_each_cpu(kvm_pv_guest_cpu_reboot, nullptr, 1);
	return NOTIFY_DONE;
}


void kvm_guest_cpu_online(void *) { kvm_guest_cpu_init(); }

void kvm_guest_cpu_offline(void *)
{
	kvm_disable_steal_time();
	if (kvm_para_has_feature(KVM_FEATURE_PV_EOI))
		hypervisor_access.write_msr(MSR_KVM_PV_EOI_EN, 0);
	kvm_pv_disable_apf();
	apf_task_wake_all();
}

int kvm_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	switch (action) {
	case CPU_EV_ONLINE:
	case CPU_EV_DOWN_FAILED:
	case CPU_EV_ONLINE | CPU_EV_FROZEN:
		smp_call_function_single(cpu, kvm_guest_cpu_online, nullptr, 0);
		break;
	case CPU_EV_DOWN_PREPARE:
	case CPU_EV_DOWN_PREPARE | CPU_EV_FROZEN:
		smp_call_function_single(cpu, kvm_guest_cpu_offline, nullptr, 1);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}


void kvm_smp_prepare_boot_cpu()
{
	kvm_guest_cpu_init();
	native_smp_prepare_boot_cpu();
}

void kvm_apf_trap_init() { set_intr_gate(X86_TRAP_PF, reinterpret_cast<const void *>(async_page_fault)); }

int __init activate_jump_labels()
{
	if (has_steal_clock) {
		static_key_slow_inc(&paravirt_steal_enabled);
		if (steal_acc)
			static_key_slow_inc(&paravirt_steal_rq_enabled);
	}
	return 0;
}
arch_initcall(activate_jump_labels);

} // namespace

extern "C" {

void kvm_disable_steal_time(void)
{
	if (has_steal_clock)
		hypervisor_access.write_msr(MSR_KVM_STEAL_TIME, 0);
}

struct notifier_block kvm_pv_reboot_nb = {kvm_pv_reboot_notify, nullptr, 0};
struct notifier_block kvm_cpu_notifier = {kvm_cpu_notify, nullptr, 0};

bool kvm_para_available(void) { return kvm_cpuid_leaf() != 0; }
EXPORT_SYMBOL_GPL(kvm_para_available);

u32 kvm_detect(void) { return kvm_cpuid_leaf(); }

u32 kvm_arch_para_features(void)
{
	u32 eax, ebx, ecx, edx;
	hypervisor_access.cpuid(kvm_cpuid_leaf() | KVM_CPUID_FEATURES_OFFSET, &eax, &ebx, &ecx, &edx);
	return eax;
}

const struct hypervisor_x86 x86_hyper_kvm = {
	"KVM", kvm_detect, nullptr, nullptr, kvm_para_available,
};
EXPORT_SYMBOL_GPL(x86_hyper_kvm);

void kvm_io_delay(void) {}

u32 kvm_read_and_reset_pf_reason(void)
{
	struct kvm_vcpu_pv_apf_data *apf = this_cpu_ptr(&apf_reason);
	if (!apf->enabled)
		return 0;
	const u32 reason = READ_ONCE(apf->reason);
	WRITE_ONCE(apf->reason, 0u);
	return reason;
}
EXPORT_SYMBOL_GPL(kvm_read_and_reset_pf_reason);

// Entered with interrupts off, from the page-not-present event.
void kvm_async_pf_task_wait(u32 token)
{
	kvm_task_sleep_head *b = &async_pf_sleepers[async_pf_bucket(token)];
	kvm_task_sleep_node n;
	DEFINE_WAIT(wait);

	rcu_irq_enter();
	{
		SpinLockIrqSaveGuard guard(b->lock);
		if (kvm_task_sleep_node *e = find_apf_task_locked(b, token)) {
			// The page-ready event came first and left a marker.
			hlist_del(&e->link);
			kfree(e);
			rcu_irq_exit();
			return;
		}
		n.token = token;
		n.cpu = smp_processor_id();
		n.halted = async_pf_waiter_halts(is_idle_task(current), preempt_count());
		n.marker = false;
		init_waitqueue_head(&n.wq);
		hlist_add_head(&n.link, &b->list);
	}

	for (;;) {
		if (!n.halted)
			prepare_to_wait(&n.wq, &wait, TASK_UNINTERRUPTIBLE);
		if (hlist_unhashed(&n.link))
			break;
		if (!n.halted) {
			IrqEnabledScope irqs_on;
			schedule();
		} else {
			// Interrupts come on and the processor halts in one step, so
			// the rescheduling interrupt of the wake cannot slip between.
			rcu_irq_exit();
			native_safe_halt();
			rcu_irq_enter();
			arch_local_irq_disable(); // by hand: the halt turned them on

		}
	}
	if (!n.halted)
		finish_wait(&n.wq, &wait);
	// The waker is done with n once it releases the bucket's lock.
	{
		SpinLockIrqSaveGuard guard(b->lock);
	}
	rcu_irq_exit();
}
EXPORT_SYMBOL_GPL(kvm_async_pf_task_wait);

void kvm_async_pf_task_wake(u32 token)
{
	if (token == KVM_ASYNC_PF_WAKE_ALL) {
		apf_task_wake_all();
		return;
	}
	kvm_task_sleep_head *b = &async_pf_sleepers[async_pf_bucket(token)];
	for (;;) {
		{
			SpinLockIrqSaveGuard guard(b->lock);
			if (kvm_task_sleep_node *n = find_apf_task_locked(b, token)) {
				apf_task_wake_one_locked(b, n);
				return;
			}
			// The wake came first: leave a marker for the wait.
			auto *marker = static_cast<kvm_task_sleep_node *>(kzalloc(sizeof(kvm_task_sleep_node), GFP_ATOMIC));
			if (marker) {
				marker->token = token;
				marker->cpu = smp_processor_id();
				marker->marker = true;
				init_waitqueue_head(&marker->wq);
				hlist_add_head(&marker->link, &b->list);
				return;
			}
		}
		// No memory for the marker: let others free some, then retry.
		cpu_relax();
	}
}
EXPORT_SYMBOL_GPL(kvm_async_pf_task_wake);

// Whether an entry for the token is queued, and for which processor and
// how it waits; for tests, which wait for a waiter to be in place.
bool kvm_async_pf_sleeper(u32 token, int *cpu, bool *halted, bool *marker)
{
	kvm_task_sleep_head *b = &async_pf_sleepers[async_pf_bucket(token)];
	SpinLockIrqSaveGuard guard(b->lock);
	const kvm_task_sleep_node *n = find_apf_task_locked(b, token);
	if (!n)
		return false;
	*cpu = n->cpu;
	*halted = n->halted;
	*marker = n->marker;
	return true;
}

void do_async_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	switch (kvm_read_and_reset_pf_reason()) {
	case KVM_PV_REASON_PAGE_NOT_PRESENT:
		exit_idle();
		kvm_async_pf_task_wait(static_cast<u32>(read_cr2()));
		break;
	case KVM_PV_REASON_PAGE_READY:
		rcu_irq_enter();
		exit_idle();
		kvm_async_pf_task_wake(static_cast<u32>(read_cr2()));
		rcu_irq_exit();
		break;
	default:
		trace_do_page_fault(regs, error_code);
		break;
	}
}

unsigned long long kvm_steal_clock(int cpu)
{
	const struct kvm_steal_time *src = &per_cpu(steal_time, cpu);
	return read_versioned([src] { return READ_ONCE(src->version); }, [src] { return READ_ONCE(src->steal); },
			      [] { smp_rmb(); });
}

// Only this processor and the host touch the word, so one bit-test-and-
// reset instruction without a lock prefix is atomic enough.
void kvm_guest_apic_eoi_write(u32, u32)
{
	unsigned long *word = this_cpu_ptr(&kvm_apic_eoi);
	bool was_set;
	asm volatile("btrq $0, %1" : "=@ccc"(was_set), "+m"(*word) : : "memory");
	if (was_set)
		return;
	apic->write(APIC_EOI, APIC_EOI_ACK);
}

void kvm_guest_cpu_init(void)
{
	if (!kvm_para_available())
		return;
	if (kvm_para_has_feature(KVM_FEATURE_ASYNC_PF) && kvmapf) {
		struct kvm_vcpu_pv_apf_data *apf = this_cpu_ptr(&apf_reason);
		const u64 pa = slow_virt_to_phys(apf);
		hypervisor_access.write_msr(MSR_KVM_ASYNC_PF_EN, pa | KVM_MSR_ENABLED);
		apf->enabled = 1;
		printk(KERN_INFO "KVM setup async PF for cpu %d\n", smp_processor_id());
	}
	if (kvm_para_has_feature(KVM_FEATURE_PV_EOI)) {
		unsigned long *word = this_cpu_ptr(&kvm_apic_eoi);
		*word = 0;
		hypervisor_access.write_msr(MSR_KVM_PV_EOI_EN, slow_virt_to_phys(word) | KVM_MSR_ENABLED);
	}
	if (has_steal_clock)
		kvm_register_steal_time();
}

void __init kvm_guest_init(void)
{
	if (!kvm_para_available())
		return;
	pv_info.name = "KVM";
	pv_info.paravirt_enabled = 0;
	if (kvm_para_has_feature(KVM_FEATURE_NOP_IO_DELAY))
		pv_cpu_ops.io_delay = kvm_io_delay;
	no_timer_check = 1;
	register_reboot_notifier(&kvm_pv_reboot_nb);
	for (auto &b : async_pf_sleepers) {
		spin_lock_init(&b.lock);
		INIT_HLIST_HEAD(&b.list);
	}
	if (kvm_para_has_feature(KVM_FEATURE_ASYNC_PF))
		x86_init.irqs.trap_init = kvm_apf_trap_init;
	if (kvm_para_has_feature(KVM_FEATURE_STEAL_TIME)) {
		has_steal_clock = 1;
		pv_time_ops.steal_clock = kvm_steal_clock;
	}
	if (kvm_para_has_feature(KVM_FEATURE_PV_EOI))
		apic_set_eoi_write(kvm_guest_apic_eoi_write);
	if (kvmclock_vsyscall)
		kvm_setup_vsyscall_timeinfo();
	smp_ops.smp_prepare_boot_cpu = kvm_smp_prepare_boot_cpu;
	register_cpu_notifier(&kvm_cpu_notifier);
}

} // extern "C"
