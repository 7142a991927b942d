// The platform's part of an ELF core dump: this platform adds no segments
// of its own, so the hooks count nothing and write nothing, successfully.
#include <varno/elfcore.h>

extern "C" int elf_core_extra_phdrs(void)
{
	return 0;
}

extern "C" int elf_core_write_extra_phdrs(struct coredump_params *, loff_t)
{
	return 1;
}

extern "C" int elf_core_write_extra_data(struct coredump_params *)
{
	return 1;
}

extern "C" size_t elf_core_extra_data_size(void)
{
	return 0;
}
