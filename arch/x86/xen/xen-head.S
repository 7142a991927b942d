/*
 * The way in for a paravirtual Xen guest: the ELF notes the hypervisor's
 * domain builder reads from the image, and the entry they name.
 *
 * The domain builder maps the image at its virtual base, builds the
 * initial page tables and the start-of-day page, and enters startup_xen
 * in 64-bit mode with RSI holding the start-of-day page's virtual address.
 */

#include <asm/page.h>
#include <asm/pgtable_types.h>

/* Note types of the hypervisor's ABI. */
#define XEN_ELFNOTE_ENTRY		1
#define XEN_ELFNOTE_HYPERCALL_PAGE	2
#define XEN_ELFNOTE_VIRT_BASE		3
#define XEN_ELFNOTE_PADDR_OFFSET	4
#define XEN_ELFNOTE_XEN_VERSION		5
#define XEN_ELFNOTE_GUEST_OS		6
#define XEN_ELFNOTE_GUEST_VERSION	7
#define XEN_ELFNOTE_LOADER		8
#define XEN_ELFNOTE_PAE_MODE		9
#define XEN_ELFNOTE_FEATURES		10
#define XEN_ELFNOTE_HV_START_LOW	12
#define XEN_ELFNOTE_L1_MFN_VALID	13
#define XEN_ELFNOTE_SUSPEND_CANCEL	14
#define XEN_ELFNOTE_SUPPORTED_FEATURES	17

/* The lowest address the hypervisor keeps for itself on x86-64. */
#define XEN_HV_START_LOW		0xffff800000000000
/* Feature bits the kernel supports: writable page tables (0),
 * auto-translated physical map (2), supervisor-mode kernel (3), hardware-
 * virtual callback vector (8) and initial domain (11). */
#define XEN_SUPPORTED_FEATURES		0x0000090d

	.text
	.globl	startup_xen
	.type	startup_xen, @function
startup_xen:
	cld
	movq	%rsi, xen_start_info(%rip)
	movq	stack_start(%rip), %rsp
	jmp	xen_start_kernel
	.size	startup_xen, . - startup_xen

/* One note of owner "Xen": its type, then the descriptor's directives. */
.macro XEN_ELFNOTE type:req, desc:vararg
	.pushsection .note.Xen, "a", @note
	.balign	4
	.long	.Lname_end\@ - .Lname\@
	.long	.Ldesc_end\@ - .Ldesc\@
	.long	\type
.Lname\@:
	.asciz	"Xen"
.Lname_end\@:
	.balign	4
.Ldesc\@:
	\desc
.Ldesc_end\@:
	.balign	4
	.popsection
.endm

	XEN_ELFNOTE XEN_ELFNOTE_GUEST_OS, .asciz "varno"
	XEN_ELFNOTE XEN_ELFNOTE_GUEST_VERSION, .asciz "2.6"
	XEN_ELFNOTE XEN_ELFNOTE_XEN_VERSION, .asciz "xen-3.0"
	XEN_ELFNOTE XEN_ELFNOTE_VIRT_BASE, .quad __START_KERNEL_map
	XEN_ELFNOTE XEN_ELFNOTE_ENTRY, .quad startup_xen
	XEN_ELFNOTE XEN_ELFNOTE_HYPERCALL_PAGE, .quad hypercall_page
	XEN_ELFNOTE XEN_ELFNOTE_FEATURES, .asciz "!writable_page_tables|pae_pgdir_above_4gb|writable_descriptor_tables|auto_translated_physmap|supervisor_mode_kernel"
	XEN_ELFNOTE XEN_ELFNOTE_SUPPORTED_FEATURES, .long XEN_SUPPORTED_FEATURES
	XEN_ELFNOTE XEN_ELFNOTE_PAE_MODE, .asciz "yes"
	XEN_ELFNOTE XEN_ELFNOTE_LOADER, .asciz "generic"
	XEN_ELFNOTE XEN_ELFNOTE_L1_MFN_VALID, .quad _PAGE_PRESENT, _PAGE_PRESENT
	XEN_ELFNOTE XEN_ELFNOTE_SUSPEND_CANCEL, .long 1
	XEN_ELFNOTE XEN_ELFNOTE_HV_START_LOW, .quad XEN_HV_START_LOW
	XEN_ELFNOTE XEN_ELFNOTE_PADDR_OFFSET, .quad 0

	.section .note.GNU-stack, "", @progbits
