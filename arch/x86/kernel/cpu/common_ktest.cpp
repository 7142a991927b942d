// Identification and per-processor state on the processor the tests run
// on: the record agrees with CPUID, the GDT, TSS and interrupt stacks are
// in force, the system-call MSRs hold their values, and MSR faults come
// back as errors.
#include "cpu.h"

#include <asm/desc.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/preempt.h>

KTEST(cpu_identify, boot_cpu_data_matches_cpuid)
{
	const cpuinfo_x86 *c = &boot_cpu_data;
	u32 eax, ebx, ecx, edx;

	eax = 0;
	ecx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	char vendor[13];
	memcpy(vendor, &ebx, 4);
	memcpy(vendor + 4, &edx, 4);
	memcpy(vendor + 8, &ecx, 4);
	vendor[12] = '\0';
	KT_EXPECT_STREQ(c->x86_vendor_id, vendor);
	KT_EXPECT_EQ(c->cpuid_level, static_cast<int>(eax));

	eax = 1;
	ecx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	unsigned int family = (eax >> 8) & 0xf;
	unsigned int model = (eax >> 4) & 0xf;
	if (family == 0xf)
		family += (eax >> 20) & 0xff;
	if (family >= 6)
		model += ((eax >> 16) & 0xf) << 4;
	KT_EXPECT_EQ(c->x86, family);
	KT_EXPECT_EQ(c->x86_model, model);
	KT_EXPECT_EQ(c->x86_mask, eax & 0xf);
	// Only features removed for every processor may differ from CPUID.
	KT_EXPECT_EQ(c->x86_capability[0] | cpu_caps_cleared[0], edx | cpu_caps_cleared[0]);

	eax = 0x80000008;
	ecx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	KT_EXPECT_EQ(c->x86_phys_bits, eax & 0xff);
	KT_EXPECT_EQ(c->x86_virt_bits, (eax >> 8) & 0xff);

	KT_EXPECT(boot_cpu_has(X86_FEATURE_ALWAYS));
	KT_EXPECT(boot_cpu_has(X86_FEATURE_NOPL));
	KT_EXPECT(boot_cpu_has(X86_FEATURE_LM));
	KT_EXPECT(c->x86_model_id[0] != '\0' && c->x86_model_id[0] != ' ');
	KT_EXPECT(c->x86_cache_size > 0);
	KT_EXPECT_EQ(c->x86_vendor, this_cpu->c_x86_vendor);
}

// The description line as the processor start-up prints it.
KTEST(cpu_identify, print_cpu_info)
{
	printk(KERN_INFO "CPU0: ");
	print_cpu_info(&boot_cpu_data);
	KT_EXPECT(boot_cpu_data.x86_model_id[0] != '\0');
}

// Records the boot test reads back: a brand string padded at both ends on
// a processor without CPUID, and no brand string and an unknown vendor.
KTEST(cpu_identify, print_cpu_info_of_unusual_records)
{
	static struct cpuinfo_x86 c;
	c = boot_cpu_data;
	c.cpu_index = 0xffff; // no MSR dump
	c.x86_vendor = X86_VENDOR_UNKNOWN;
	c.cpuid_level = -1;
	c.x86 = 6;
	c.x86_model = 0x3a;
	c.x86_mask = 0;
	strcpy(c.x86_model_id, "  Padded Brand  ");
	printk(KERN_INFO "CPU-padded: ");
	print_cpu_info(&c);

	c.cpuid_level = 0;
	c.x86 = 5;
	c.x86_model = 0;
	strcpy(c.x86_vendor_id, "FakeVendorID");
	c.x86_model_id[0] = '\0';
	printk(KERN_INFO "CPU-nobrand: ");
	print_cpu_info(&c);
	KT_EXPECT_EQ(c.x86_vendor, X86_VENDOR_UNKNOWN);
}

KTEST(cpu_identify, smep_and_smap_follow_the_features)
{
	unsigned long cr4 = native_read_cr4();
	KT_EXPECT_EQ(!!(cr4 & X86_CR4_SMEP), boot_cpu_has(X86_FEATURE_SMEP));
	KT_EXPECT_EQ(!!(cr4 & X86_CR4_SMAP), boot_cpu_has(X86_FEATURE_SMAP));
	KT_EXPECT_EQ(cr4 & (X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE), 0UL);
}

// What the boot options removed is gone for good; options refused (a
// number past 319, "noxsave" with a value) removed nothing.
KTEST(cpu_identify, feature_options_from_the_command_line)
{
	for (unsigned int bit = 0; bit < NCAPINTS * 32; bit++)
		if (cpu_caps_cleared[bit / 32] & (1U << (bit % 32)))
			KT_EXPECT(!boot_cpu_has(bit));

	const char *cmdline = saved_command_line;
	auto given = [cmdline](const char *word) {
		size_t n = strlen(word);
		for (const char *p = cmdline; (p = strstr(p, word)) != nullptr; p += n)
			if ((p == cmdline || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
				return true;
		return false;
	};
	auto cleared = [](unsigned int bit) { return (cpu_caps_cleared[bit / 32] >> (bit % 32)) & 1; };
	KT_EXPECT_EQ(cleared(X86_FEATURE_SMEP), given("nosmep"));
	KT_EXPECT_EQ(cleared(X86_FEATURE_SMAP), given("nosmap"));
	KT_EXPECT_EQ(cleared(X86_FEATURE_RDRAND), given("nordrand"));
	KT_EXPECT_EQ(cleared(319), given("clearcpuid=0x13f"));
	KT_EXPECT_EQ(cleared(X86_FEATURE_XSAVE), given("noxsave"));
}

KTEST(cpu_state, per_cpu_gdt_is_loaded)
{
	// The loaded table and the one named must be the same processor's.
	PreemptDisableGuard stay_here;
	int cpu = smp_processor_id();
	struct desc_ptr gdtr;
	asm volatile("sgdt %0" : "=m"(gdtr));
	KT_EXPECT_EQ(gdtr.address, reinterpret_cast<unsigned long>(get_cpu_gdt_table(cpu)));
	KT_EXPECT_EQ(gdtr.size, 127);

	const desc_struct *gdt = get_cpu_gdt_table(cpu);
	KT_EXPECT_EQ(gdt[GDT_ENTRY_KERNEL32_CS].raw, 0x00cf9b000000ffffULL);
	KT_EXPECT_EQ(gdt[GDT_ENTRY_KERNEL_CS].raw, 0x00af9b000000ffffULL);
	KT_EXPECT_EQ(gdt[GDT_ENTRY_KERNEL_DS].raw, 0x00cf93000000ffffULL);
	KT_EXPECT_EQ(gdt[GDT_ENTRY_DEFAULT_USER32_CS].raw, 0x00cffb000000ffffULL);
	KT_EXPECT_EQ(gdt[GDT_ENTRY_DEFAULT_USER_DS].raw, 0x00cff3000000ffffULL);
	KT_EXPECT_EQ(gdt[GDT_ENTRY_DEFAULT_USER_CS].raw, 0x00affb000000ffffULL);

	u64 gs_base = native_read_msr(MSR_GS_BASE);
	KT_EXPECT_EQ(gs_base, __per_cpu_offset[cpu]);
}

KTEST(cpu_state, tss_and_interrupt_stacks)
{
	int cpu = smp_processor_id();
	KT_EXPECT_EQ(store_tr(), static_cast<unsigned long>(GDT_ENTRY_TSS * 8));

	const tss_struct *t = &per_cpu(init_tss, cpu);
	const ldttss_desc64 *d = reinterpret_cast<const ldttss_desc64 *>(&get_cpu_gdt_table(cpu)[GDT_ENTRY_TSS]);
	unsigned long base = d->base0 | (static_cast<unsigned long>(d->base1) << 16) |
			     (static_cast<unsigned long>(d->base2) << 24) | (static_cast<unsigned long>(d->base3) << 32);
	KT_EXPECT_EQ(base, reinterpret_cast<unsigned long>(t));
	KT_EXPECT_EQ(d->limit0 | ((d->limit1_flags & 0xf) << 16), 0x2087);
	// Loaded: the processor marked it busy (type 0xb).
	KT_EXPECT_EQ(d->type_attr, 0x8b);

	unsigned long estacks = reinterpret_cast<unsigned long>(per_cpu(exception_stacks, cpu));
	const unsigned long tops[] = {4096, 8192, 16384, 20480};
	for (int v = 0; v < 4; v++) {
		KT_EXPECT_EQ(t->x86_tss.ist[v], estacks + tops[v]);
		KT_EXPECT_EQ(per_cpu(orig_ist, cpu).ist[v], estacks + tops[v]);
	}
	KT_EXPECT_EQ(per_cpu(debug_stack_addr, cpu), estacks + 16384);
	KT_EXPECT_EQ(t->x86_tss.io_bitmap_base, 128);
	KT_EXPECT_EQ(t->io_bitmap[0], ~0UL);
	KT_EXPECT_EQ(t->io_bitmap[IO_BITMAP_LONGS], ~0UL);
	KT_EXPECT_EQ(t->x86_tss.sp0, current->thread.sp0);
	KT_EXPECT(cpumask_test_cpu(cpu, &cpu_initialized_mask));
}

KTEST(cpu_state, syscall_msrs)
{
	KT_EXPECT_EQ(native_read_msr(MSR_STAR) >> 32, 0x00230010ULL);
	KT_EXPECT_EQ(native_read_msr(MSR_SYSCALL_MASK), 0x47700ULL);
	KT_EXPECT_EQ(native_read_msr(MSR_FS_BASE), 0ULL);
	KT_EXPECT_EQ(native_read_msr(MSR_KERNEL_GS_BASE), 0ULL);
	KT_EXPECT_EQ(native_read_msr(MSR_IA32_SYSENTER_CS), static_cast<u64>(__KERNEL_CS));
}

KTEST(cpu_state, debug_stack_bookkeeping)
{
	// The stack, its counter and the table switched to are this
	// processor's: the test stays on it.
	PreemptDisableGuard stay_here;
	unsigned long top = this_cpu_read(debug_stack_addr);
	KT_EXPECT_EQ(is_debug_stack(top), 1);
	KT_EXPECT_EQ(is_debug_stack(top - 8191), 1);
	KT_EXPECT_EQ(is_debug_stack(top - 8192), 0);
	KT_EXPECT_EQ(is_debug_stack(top + 1), 0);

	debug_stack_set_zero();
	debug_stack_set_zero();
	debug_stack_reset();
	KT_EXPECT_EQ(this_cpu_read(debug_idt_ctr), 1u);
	debug_stack_reset();
	KT_EXPECT_EQ(this_cpu_read(debug_idt_ctr), 0u);
	struct desc_ptr idtr;
	store_idt(&idtr);
	KT_EXPECT_EQ(idtr.address, idt_descr.address);
}

// Software emulation answers every MSR number without a fault, so the
// fault path is checked through the exception table: every RDMSR and WRMSR
// of the safe forms is listed, and its fix-up loads -EIO.
KTEST(msr, safe_forms_have_fixups_that_report_eio)
{
	int sites = 0;
	for (const auto *e = __start___ex_table; e < __stop___ex_table; e++) {
		const u8 *insn = reinterpret_cast<const u8 *>(&e->insn) + e->insn;
		if (insn[0] != 0x0f || (insn[1] != 0x30 && insn[1] != 0x32))
			continue;
		sites++;
		unsigned long ip = reinterpret_cast<unsigned long>(insn);
		KT_EXPECT_EQ(early_fixup_exception(&ip), 1);
		const u8 *fix = reinterpret_cast<const u8 *>(ip);
		// mov $-EIO, %reg (with a REX prefix for r8-r15)
		if (fix[0] == 0x41)
			fix++;
		s32 imm;
		memcpy(&imm, fix + 1, 4);
		KT_EXPECT((fix[0] & 0xf8) == 0xb8);
		KT_EXPECT_EQ(imm, -EIO);
	}
	// At least the table's read and write and the two register-set forms.
	KT_EXPECT(sites >= 4);
}

KTEST(msr, unknown_msr_numbers_do_not_crash)
{
	u64 v = 0x1234;
	int err = rdmsrl_safe(0xdeadbeef, &v);
	KT_EXPECT(err == 0 || err == -EIO);
	struct msr m = {};
	m.q = 0x55;
	err = msr_read(0xdeadbeef, &m);
	KT_EXPECT(err == 0 || (err == -EIO && m.q == 0x55));
}

KTEST(msr, safe_regs_forms_store_every_register_back)
{
	u32 ok[8] = {0x11, MSR_IA32_SYSENTER_CS, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
	KT_EXPECT_EQ(rdmsr_safe_regs(ok), 0);
	KT_EXPECT_EQ(ok[0], static_cast<u32>(__KERNEL_CS));
	KT_EXPECT_EQ(ok[1], static_cast<u32>(MSR_IA32_SYSENTER_CS));
	KT_EXPECT_EQ(ok[2], 0u);
	KT_EXPECT_EQ(ok[3], 0x44u);
	KT_EXPECT_EQ(ok[4], 0x55u); // the ESP slot is not used
	KT_EXPECT_EQ(ok[5], 0x66u);
	KT_EXPECT_EQ(ok[6], 0x77u);
	KT_EXPECT_EQ(ok[7], 0x88u);

	u32 w[8] = {0x1000, MSR_IA32_SYSENTER_ESP, 0, 0, 0, 0, 0, 0};
	KT_EXPECT_EQ(wrmsr_safe_regs(w), 0);
	KT_EXPECT_EQ(native_read_msr(MSR_IA32_SYSENTER_ESP), 0x1000ULL);
	wrmsrl(MSR_IA32_SYSENTER_ESP, 0);
}

KTEST(msr, bit_flips_report_change)
{
	// SYSENTER_ESP is 0 and unused on this 64-bit kernel: a scratch register.
	KT_EXPECT_EQ(msr_set_bit(MSR_IA32_SYSENTER_ESP, 64), -EINVAL);
	KT_EXPECT_EQ(msr_clear_bit(MSR_IA32_SYSENTER_ESP, 200), -EINVAL);
	KT_EXPECT_EQ(msr_clear_bit(MSR_IA32_SYSENTER_ESP, 5), 0);
	KT_EXPECT_EQ(msr_set_bit(MSR_IA32_SYSENTER_ESP, 5), 1);
	KT_EXPECT_EQ(native_read_msr(MSR_IA32_SYSENTER_ESP), 1ULL << 5);
	KT_EXPECT_EQ(msr_set_bit(MSR_IA32_SYSENTER_ESP, 5), 0);
	KT_EXPECT_EQ(msr_clear_bit(MSR_IA32_SYSENTER_ESP, 5), 1);
	KT_EXPECT_EQ(native_read_msr(MSR_IA32_SYSENTER_ESP), 0ULL);
}

KTEST(msr, rdrand_survives_its_check_where_present)
{
	u32 a = 1, b, c = 0, d;
	native_cpuid(&a, &b, &c, &d);
	bool hw = (c >> 30) & 1;
	KT_EXPECT_EQ(boot_cpu_has(X86_FEATURE_RDRAND), hw && !(cpu_caps_cleared[4] & (1U << 30)));
}

KTEST(msr, per_cpu_value_arrays)
{
	struct msr *msrs = msrs_alloc();
	KT_ASSERT(msrs != nullptr);
	struct msr *mine = per_cpu_ptr(msrs, smp_processor_id());
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(mine) % 8, 0UL);
	KT_EXPECT_EQ(msr_read(MSR_IA32_SYSENTER_CS, mine), 0);
	KT_EXPECT_EQ(mine->q, static_cast<u64>(__KERNEL_CS));
	KT_EXPECT_EQ(mine->l, static_cast<u32>(__KERNEL_CS));
	KT_EXPECT_EQ(mine->h, 0u);
	msrs_free(msrs);
}
