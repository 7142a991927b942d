// The vDSO images linked into the kernel and their mapping into each new
// program (arch/x86/kernel/vdso.cpp).
#pragma once

#include <varno/mm.h>
#include <varno/types.h>

struct varno_binprm;

// One image as the build made it (scripts/vdso2c.py): its bytes, a whole
// number of pages, and the offsets of its special symbols from the start
// of its mapping (0 when the image has none).
struct vdso_image {
	const void *data;
	unsigned long size;
	// "[vdso]", backed by the image's pages once init_vdso_image ran.
	struct vm_special_mapping text_mapping;
	// The image's own alternative-instruction table.
	unsigned long alt, alt_len;
	long sym_end_mapping;
	long sym_vvar_page;
	long sym_hpet_page;
	long sym_VDSO32_NOTE_MASK;
	long sym___kernel_sigreturn;
	long sym___kernel_rt_sigreturn;
	long sym___kernel_vsyscall;
	long sym_VDSO32_SYSENTER_RETURN;
};

extern "C" {
extern struct vdso_image vdso_image_64;
extern struct vdso_image vdso_image_x32;
extern struct vdso_image vdso_image_32_int80;
extern struct vdso_image vdso_image_32_syscall;
extern struct vdso_image vdso_image_32_sysenter;
// The 32-bit image this processor's entry chose (sysenter_setup).
extern const struct vdso_image *selected_vdso32;

extern unsigned int vdso64_enabled;
extern unsigned int vdso32_enabled;

// A vDSO address as mmap's cache-alias alignment wants it (mm/mmap.cpp).
unsigned long align_vdso_addr(unsigned long addr);
// Fills the image's page list; the size must be whole pages.
void init_vdso_image(struct vdso_image *image);
// Maps the image and the vvar page into the current address space: 0 or
// an error (the exec fails with it).
int map_vdso(const struct vdso_image *image, bool randomize);
// The exec's extra mappings: the 64-bit vDSO, or the 32-bit or x32 one.
int arch_setup_additional_pages(struct varno_binprm *bprm, int uses_interp);
int compat_arch_setup_additional_pages(struct varno_binprm *bprm, int uses_interp);
}
