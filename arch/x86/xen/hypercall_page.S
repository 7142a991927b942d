/*
 * The hypercall page: 128 slots of 32 bytes in kernel text, slot n the
 * entry of hypercall n, written by the hypervisor when the guest installs
 * the page.
 *
 * Until then every slot answers -ENOSYS ("mov $-ENOSYS, %rax; ret", the
 * rest of the slot int3) so that a hypercall made outside Xen, or before
 * the page is installed, returns the error instead of running into an
 * empty slot.
 */
#include <asm/linkage.h>
#include <asm/xen/hypercall.h>
#include <uapi/varno/errno.h>

	.section .text.hypercall_page, "ax"
	.balign 4096
	.globl hypercall_page
	.type hypercall_page, @object
hypercall_page:
	.rept HYPERCALL_PAGE_SLOTS
	.balign 1 << HYPERCALL_PAGE_SLOT_SHIFT, 0xcc
	movq	$-ENOSYS, %rax
	ret
	.endr
	.balign 4096, 0xcc
	.size hypercall_page, . - hypercall_page
