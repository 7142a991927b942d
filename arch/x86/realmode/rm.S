/*
 * The real-mode blob, carried as start-up data and copied below 1 MiB by
 * setup_real_mode (realmode/init.cpp), which applies the relocation list at
 * its end. Everything in it is addressed by its offset from real_mode_blob:
 * 16-bit code runs with its segments at the blob's base, so an offset is
 * an address; 32-bit code adds the base taken from a fix-up; 64-bit code
 * reaches its data relative to the instruction pointer.
 *
 * A word marked R16 receives the blob's real-mode segment (base / 16), a
 * word marked R32 has the blob's physical base added to it.
 */

#include <asm/msr-index.h>

#define OFF(sym)	((sym) - real_mode_blob)

/* GDT selectors of the blob. */
#define TR_CODE32	0x08
#define TR_CODE64	0x10
#define TR_DATA32	0x18

/* Selectors of the reboot path's 16-bit GDT. */
#define RR_CODE16	0x08
#define RR_DATA16	0x10

/* Control register 0 bits the reboot path changes. */
#define X86_CR0_PE	0x00000001
#define X86_CR0_ET	0x00000010
#define X86_CR0_NW	0x20000000
#define X86_CR0_CD	0x40000000
#define X86_CR0_PG	0x80000000

/* CR4 bit that is valid only in long mode. */
#define X86_CR4_PCIDE	0x00020000

/* struct wakeup_header (asm/realmode.h): offsets, flags and marks. */
#define WH_VIDEO_MODE		0
#define WH_CR4			16
#define WH_MISC_EN_LOW		36
#define WH_MISC_EN_HIGH		40
#define WH_BEHAVIOR		44
#define WH_REALMODE_FLAGS	48
#define WH_REAL_MAGIC		52
#define WH_SIGNATURE		56
#define WH_SIZE			60
#define WAKEUP_HEADER_SIGNATURE	0x51ee1111
#define WAKEUP_REAL_MAGIC	0x12345678
#define WAKEUP_BEHAVIOR_MISC_ENABLE	0x1
#define WAKEUP_BEHAVIOR_CR4	0x2
#define WAKEUP_FLAG_BIOS	0x1
#define WAKEUP_FLAG_MODE	0x2
#define WAKEUP_FLAG_BEEP	0x4

/* CPUID 1 EDX features every processor of this kernel has: FPU, MSR, PAE,
 * CX8, CMOV, FXSR, SSE and SSE2. */
#define REQUIRED_EDX	0x07008161

/*
 * The relocation list lives in subsections of one section: 0 the 16-bit
 * count, 1 the 16-bit offsets, 2 the 32-bit count, 3 the 32-bit offsets.
 */
	.section .init.rodata.rm_relocs, "a"
	.previous
	.set	nr_r16, 0
	.set	nr_r32, 0

	.macro R32 label
\label:
	.pushsection .init.rodata.rm_relocs, 3
	.long	OFF(\label)
	.popsection
	.set	nr_r32, nr_r32 + 1
	.endm

	.macro R16 label
\label:
	.pushsection .init.rodata.rm_relocs, 1
	.long	OFF(\label)
	.popsection
	.set	nr_r16, nr_r16 + 1
	.endm

	/* Every data segment register from one selector. */
	.macro load_data_segments sel
	movl	\sel, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	.endm

	.section .init.rodata.rm_blob, "a"
	.balign 4096
	.globl real_mode_blob, real_mode_blob_end
real_mode_blob:

/* struct real_mode_header */
	R32 .Lh0
	.long	OFF(rm_text_start)
	R32 .Lh1
	.long	OFF(rm_ro_end)
	R32 .Lh2
	.long	OFF(trampoline_start)
	R32 .Lh3
	.long	OFF(tr_status)
	R32 .Lh4
	.long	OFF(tr_header)
	R32 .Lh5
	.long	OFF(tr_pgd)
	R32 .Lh6
	.long	OFF(wakeup_start)
	R32 .Lh7
	.long	OFF(wakeup_header)
	R32 .Lh8
	.long	OFF(machine_real_restart_asm)
	.long	TR_CODE32			/* machine_real_restart_seg */

/*
 * The blob's GDT, its pseudo-descriptor in the null slot. The accessed
 * bits are preset: the copy is read-only by the time processors load
 * these descriptors with paging on.
 */
	.balign 16
tr_gdt:
	.word	tr_gdt_end - tr_gdt - 1
	R32 .Lgdt_base
	.long	OFF(tr_gdt)
	.word	0
	.quad	0x00cf9b000000ffff		/* 0x08: 32-bit code, 4 GiB */
	.quad	0x00af9b000000ffff		/* 0x10: 64-bit code */
	.quad	0x00cf93000000ffff		/* 0x18: 32-bit data, 4 GiB */
tr_gdt_end:

/* No interrupts can be taken while the processor changes modes. */
	.balign 8
tr_idt:
	.word	0
	.long	0

/* ---------------------------------------------------------------- code */
	.balign 4096
rm_text_start:

/*
 * Secondary processors arrive here in real mode, from a STARTUP
 * interrupt naming this page: CS is this page's segment, IP 0.
 */
	.code16
	.globl trampoline_start
trampoline_start:
	cli
	wbinvd
	/* Segments at the blob's base, so that offsets are addresses. */
	.byte	0xea
	.word	OFF(1f)
	R16 .Ltr_seg
	.word	0
1:	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movl	$0xa5a5a5a5, OFF(tr_status)
	movw	$OFF(rm_stack_end), %sp

	call	verify_cpu
	testw	%ax, %ax
	jnz	no_longmode

	lidtl	OFF(tr_idt)
	lgdtl	OFF(tr_gdt)
	movl	%cr0, %eax
	orl	$1, %eax
	movl	%eax, %cr0
	.byte	0x66, 0xea			/* ljmpl $TR_CODE32, startup_32 */
	R32 .Ljmp32
	.long	OFF(startup_32)
	.word	TR_CODE32

	/* A processor this kernel cannot run on stays here. */
no_longmode:
	hlt
	jmp	no_longmode

/*
 * The processor checks: CPUID present with leaf 1, the required features,
 * long mode. On Intel family 6 from model 13, and later families, the
 * execute-disable-off bit of the miscellaneous-enable register is
 * cleared. AX is 0 when the processor can go on.
 */
verify_cpu:
	pushfl
	popl	%eax
	movl	%eax, %ecx
	xorl	$0x200000, %eax			/* the ID flag must toggle */
	pushl	%eax
	popfl
	pushfl
	popl	%eax
	pushl	%ecx
	popfl
	cmpl	%eax, %ecx
	je	.Lverify_bad

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lverify_bad
	xorl	%edi, %edi			/* 1 when GenuineIntel */
	cmpl	$0x756e6547, %ebx
	jne	1f
	cmpl	$0x49656e69, %edx
	jne	1f
	cmpl	$0x6c65746e, %ecx
	jne	1f
	incl	%edi
1:
	movl	$1, %eax
	cpuid
	movl	%eax, %esi			/* family and model */
	andl	$REQUIRED_EDX, %edx
	cmpl	$REQUIRED_EDX, %edx
	jne	.Lverify_bad

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lverify_bad
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx			/* long mode */
	jnc	.Lverify_bad

	testl	%edi, %edi
	jz	.Lverify_good
	movl	%esi, %eax
	shrl	$8, %eax
	andl	$0xf, %eax			/* family */
	cmpl	$6, %eax
	ja	.Lverify_xd
	jb	.Lverify_good
	movl	%esi, %eax
	shrl	$4, %eax
	andl	$0xf, %eax
	movl	%esi, %edx
	shrl	$12, %edx
	andl	$0xf0, %edx
	orl	%edx, %eax			/* model with its extension */
	cmpl	$13, %eax
	jb	.Lverify_good
.Lverify_xd:
	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx			/* bit 34 */
	wrmsr
.Lverify_good:
	xorw	%ax, %ax
	ret
.Lverify_bad:
	movw	$1, %ax
	ret

/* Protected mode, paging off: load the long-mode state and enable it. */
	.code32
	.balign 4
startup_32:
	load_data_segments $TR_DATA32
	.byte	0xbb				/* movl $base, %ebx */
	R32 .Lbase32
	.long	0
	leal	OFF(rm_stack_end)(%ebx), %esp

	movl	OFF(tr_cr4)(%ebx), %eax
	movl	%eax, %cr4
	leal	OFF(tr_pgd)(%ebx), %eax
	movl	%eax, %cr3
	movl	OFF(tr_efer)(%ebx), %eax
	movl	OFF(tr_efer) + 4(%ebx), %edx
	movl	$MSR_EFER, %ecx
	wrmsr
	movl	$0x80010001, %eax		/* paging, write protect, protection */
	movl	%eax, %cr0
	.byte	0xea				/* ljmp $TR_CODE64, startup_64 */
	R32 .Ljmp64
	.long	OFF(startup_64)
	.word	TR_CODE64

	/* Long mode through the trampoline's page table, identity below 4 GiB. */
	.code64
	.balign 4
startup_64:
	jmpq	*tr_start(%rip)

/*
 * Entry of the sleep wake-up path: the firmware jumps here in real mode
 * through the waking vector (any CS:IP pair naming this address), with
 * the boot processor alone. The header tells what to put back before the
 * 32-bit and 64-bit steps of the trampoline take it to the secondary
 * entry, which the suspend path pointed at its resume code.
 */
	.code16
wakeup_start:
	cli
	cld
	/* Segments at the blob's base, so that offsets are addresses. */
	.byte	0xea
	.word	OFF(1f)
	R16 .Lwk_seg
	.word	0
1:	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	$OFF(rm_stack_end), %sp
	pushl	$0				/* no flags from the firmware */
	popfl

	/* A header the kernel did not fill: nothing to resume. */
	cmpl	$WAKEUP_HEADER_SIGNATURE, OFF(wakeup_header) + WH_SIGNATURE
	jne	wakeup_bogus
	cmpl	$WAKEUP_REAL_MAGIC, OFF(wakeup_header) + WH_REAL_MAGIC
	jne	wakeup_bogus

	/* The beep, the video BIOS and the video mode, as asked. */
	testl	$WAKEUP_FLAG_BEEP, OFF(wakeup_header) + WH_REALMODE_FLAGS
	jz	1f
	movb	$0xb6, %al			/* PIT channel 2, square wave */
	outb	%al, $0x43
	movb	$0xa9, %al			/* about 880 Hz */
	outb	%al, $0x42
	movb	$0x04, %al
	outb	%al, $0x42
	inb	$0x61, %al
	orb	$0x03, %al			/* speaker on */
	outb	%al, $0x61
1:
	testl	$WAKEUP_FLAG_BIOS, OFF(wakeup_header) + WH_REALMODE_FLAGS
	jz	1f
	lcallw	$0xc000, $3			/* the video BIOS's initialisation */
	movw	%cs, %ax			/* it may have changed any of them */
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	$OFF(rm_stack_end), %sp
1:
	testl	$WAKEUP_FLAG_MODE, OFF(wakeup_header) + WH_REALMODE_FLAGS
	jz	1f
	movw	OFF(wakeup_header) + WH_VIDEO_MODE, %bx
	testw	%bx, %bx
	jz	1f
	movw	$0x4f02, %ax			/* VESA: set mode BX */
	int	$0x10
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	$OFF(rm_stack_end), %sp
1:
	/* The miscellaneous-enable register and CR4 the kernel saved. */
	testl	$WAKEUP_BEHAVIOR_MISC_ENABLE, OFF(wakeup_header) + WH_BEHAVIOR
	jz	1f
	movl	OFF(wakeup_header) + WH_MISC_EN_LOW, %eax
	movl	OFF(wakeup_header) + WH_MISC_EN_HIGH, %edx
	movl	$0x1a0, %ecx
	wrmsr
1:
	testl	$WAKEUP_BEHAVIOR_CR4, OFF(wakeup_header) + WH_BEHAVIOR
	jz	1f
	movl	OFF(wakeup_header) + WH_CR4, %eax
	andl	$~X86_CR4_PCIDE, %eax		/* only valid in long mode */
	movl	%eax, %cr4
1:
	/* Protected mode, then the trampoline's own way to long mode. */
	lidtl	OFF(tr_idt)
	lgdtl	OFF(tr_gdt)
	movl	%cr0, %eax
	orl	$1, %eax
	movl	%eax, %cr0
	.byte	0x66, 0xea			/* ljmpl $TR_CODE32, startup_32 */
	R32 .Lwk_jmp32
	.long	OFF(startup_32)
	.word	TR_CODE32

	/* A wake-up the kernel did not prepare stops here. */
wakeup_bogus:
	cli
1:	hlt
	jmp	1b

/*
 * The real-mode reboot path. machine_real_restart arrives here from long
 * mode with interrupts off, through the kernel's 32-bit code selector and
 * the trampoline's page table, so this page runs at its physical address;
 * %edi holds the kind (0: reset through the BIOS, else APM power-off).
 * No stack is used before real mode: the caller's is not mapped here.
 */
	.code32
machine_real_restart_asm:
	/* %ebx: the blob's base, for the addresses below. */
	.byte	0xbb				/* movl $base, %ebx */
	R32 .Lrr_base
	.long	0

	lgdtl	OFF(tr_gdt)(%ebx)
	load_data_segments $TR_DATA32

	/* Paging off leaves long mode; then no extended features. */
	movl	%cr0, %eax
	andl	$~X86_CR0_PG, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	xorl	%eax, %eax
	xorl	%edx, %edx
	wrmsr

	/*
	 * The 16-bit code segment starts at the blob, so that offsets stay
	 * addresses; its base and the GDT's own address are known only now.
	 * Nothing maps these pages read-only with paging off.
	 */
	movl	%ebx, %eax
	movw	%ax, OFF(rr_gdt16) + RR_CODE16 + 2(%ebx)
	shrl	$16, %eax
	movb	%al, OFF(rr_gdt16) + RR_CODE16 + 4(%ebx)
	leal	OFF(rr_gdt16)(%ebx), %eax
	movl	%eax, OFF(rr_gdt16) + 2(%ebx)

	lidtl	OFF(rr_idt)(%ebx)
	lgdtl	OFF(rr_gdt16)(%ebx)
	/* Real-mode limits in every data segment's hidden part. */
	load_data_segments $RR_DATA16
	ljmpl	$RR_CODE16, $OFF(rr_16)

	.code16
rr_16:
	/*
	 * Caches off and flushed: keep only protection and extension type,
	 * add cache-disable and no-write-through; no page table.
	 */
	movl	%cr0, %edx
	movl	%edx, %eax
	andl	$(X86_CR0_PE | X86_CR0_ET), %eax
	orl	$(X86_CR0_CD | X86_CR0_NW), %eax
	movl	%eax, %cr0
	xorl	%ecx, %ecx
	movl	%ecx, %cr3
	testl	$X86_CR0_CD, %edx
	jnz	1f
	wbinvd
1:	andl	$~X86_CR0_PE, %eax
	movl	%eax, %cr0
	/* Real mode, segments at the blob's base. */
	.byte	0xea
	.word	OFF(2f)
	R16 .Lrr_seg
	.word	0
2:	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	testl	%edi, %edi
	jz	3f
	/* APM: set the power state of all devices to off. */
	movw	$0x1000, %ax
	movw	%ax, %ss
	movw	$0xf000, %sp
	movw	$0x5307, %ax
	movw	$0x0001, %bx
	movw	$0x0003, %cx
	int	$0x15
	/* The BIOS reset vector. */
3:	ljmpw	$0xf000, $0xfff0

/*
 * The reboot path's 16-bit GDT (its pseudo-descriptor in the null slot)
 * and real-mode IDT: 64 KiB code at the blob (base set on the way) and
 * 64 KiB data at 0.
 */
	.balign 16
rr_gdt16:
	.word	rr_gdt16_end - rr_gdt16 - 1
	.long	0
	.word	0
	.quad	0x00009b000000ffff		/* 0x08: 16-bit code */
	.quad	0x000093000000ffff		/* 0x10: 16-bit data */
rr_gdt16_end:

	.balign 8
rr_idt:
	.word	0xffff
	.long	0

rm_ro_end:

/* ---------------------------------------------------------------- data */
	.balign 4096
wakeup_header:
	.fill	WH_SIGNATURE, 1, 0
	.long	WAKEUP_HEADER_SIGNATURE

	/* Entry 0: low memory at its physical address; entry 511: the image. */
	.balign 4096
tr_pgd:
	.fill	512, 8, 0

	.balign 4096
/* struct trampoline_header, then the status word. */
tr_header:
tr_start:
	.quad	0
tr_efer:
	.quad	0
tr_cr4:
	.long	0
tr_status:
	.long	0

	.balign 4096
rm_stack_end:
real_mode_blob_end:

/* The counts in front of each group of offsets. */
	.pushsection .init.rodata.rm_relocs, 0
	.balign 4
	.globl real_mode_relocs
real_mode_relocs:
	.long	nr_r16
	.popsection
	.pushsection .init.rodata.rm_relocs, 2
	.long	nr_r32
	.popsection
	.pushsection .init.rodata.rm_relocs, 4
	.globl real_mode_relocs_end
real_mode_relocs_end:
	.popsection

	.section .note.GNU-stack, "", @progbits
