// The call into 64-bit firmware: the kernel's calling convention in, the
// firmware's (arguments in RCX, RDX, R8, R9, then on the stack above 32
// bytes of shadow space) out. CR0 and XMM0 to XMM5 are kept; once the EFI
// page table is ready (efi_scratch.use_pgd) the call runs on it.
//
// efi_status_t efi_call(void *fp, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6)

// The offsets of struct efi_scratch and the CR4 mask come from the C++
// definitions (efi_64.cpp publishes them as ASM_EFI_* symbols).

	.text
	.globl efi_call
	.type efi_call, @function
efi_call:
	pushq %rbp
	movq %rsp, %rbp
	andq $-16, %rsp
	// 96 bytes of vector registers, then CR0.
	subq $112, %rsp
	movq %cr0, %rax
	movq %rax, 96(%rsp)
	clts
	movaps %xmm0, 0(%rsp)
	movaps %xmm1, 16(%rsp)
	movaps %xmm2, 32(%rsp)
	movaps %xmm3, 48(%rsp)
	movaps %xmm4, 64(%rsp)
	movaps %xmm5, 80(%rsp)

	// Shadow space and the fifth and sixth arguments.
	subq $48, %rsp
	movq 16(%rbp), %rax
	movq %rax, 40(%rsp)
	movq %r9, 32(%rsp)
	movq %r8, %r9
	movq %rcx, %r8
	movq %rsi, %rcx
	// RDX is the second argument in both conventions.

	leaq efi_scratch(%rip), %r11
	cmpb $0, ASM_EFI_SCRATCH_use_pgd(%r11)
	je 1f
	movq %r15, ASM_EFI_SCRATCH_r15(%r11)
	movq %cr3, %r15
	movq %r15, ASM_EFI_SCRATCH_prev_cr3(%r11)
	movq ASM_EFI_SCRATCH_efi_pgt(%r11), %r15
	movq %r15, %cr3
	movq ASM_EFI_SCRATCH_r15(%r11), %r15
1:
	// RDI is kept by the firmware's convention.
	call *%rdi

	leaq efi_scratch(%rip), %r11
	cmpb $0, ASM_EFI_SCRATCH_use_pgd(%r11)
	je 2f
	movq %r15, ASM_EFI_SCRATCH_r15(%r11)
	movq ASM_EFI_SCRATCH_prev_cr3(%r11), %r15
	movq %r15, %cr3
	// Global entries of the firmware's mappings go too.
	movq %cr4, %r15
	movq %r15, %rdx
	andq $ASM_EFI_CR4_CLEAR_PGE, %rdx
	movq %rdx, %cr4
	movq %r15, %cr4
	movq ASM_EFI_SCRATCH_r15(%r11), %r15
2:
	addq $48, %rsp
	movaps 0(%rsp), %xmm0
	movaps 16(%rsp), %xmm1
	movaps 32(%rsp), %xmm2
	movaps 48(%rsp), %xmm3
	movaps 64(%rsp), %xmm4
	movaps 80(%rsp), %xmm5
	movq 96(%rsp), %rcx
	movq %rcx, %cr0
	movq %rbp, %rsp
	popq %rbp
	ret
	.size efi_call, . - efi_call

	.section .note.GNU-stack, "", @progbits
