// Mappings of files of a stacking file system carry two files: vm_file
// supplies the pages, vm_prfile is the file the user opened. Each holds
// its own reference; these helpers act on both, or on the one to show.
#include <varno/fs.h>
#include <varno/mm.h>

extern "C" void vma_do_file_update_time(struct vm_area_struct *vma, const char *, int)
{
	struct file *f = READ_ONCE(vma->vm_file);
	struct file *pr = READ_ONCE(vma->vm_prfile);
	(void)file_update_time(f);
	if (f && pr)
		(void)file_update_time(pr);
}

extern "C" struct file *vma_do_pr_or_file(struct vm_area_struct *vma, const char *, int)
{
	struct file *f = READ_ONCE(vma->vm_file);
	struct file *pr = READ_ONCE(vma->vm_prfile);
	return f && pr ? pr : f;
}

extern "C" void vma_do_get_file(struct vm_area_struct *vma, const char *, int)
{
	struct file *f = READ_ONCE(vma->vm_file);
	struct file *pr = READ_ONCE(vma->vm_prfile);
	get_file(f);
	if (f && pr)
		get_file(pr);
}

extern "C" void vma_do_fput(struct vm_area_struct *vma, const char *, int)
{
	struct file *f = READ_ONCE(vma->vm_file);
	struct file *pr = READ_ONCE(vma->vm_prfile);
	fput(f);
	if (f && pr)
		fput(pr);
}
