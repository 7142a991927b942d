// Hooks of the ELF core writer for segments a platform adds to a core
// dump beyond the process's areas and notes.
#pragma once

#include <varno/types.h>

struct coredump_params;

extern "C" {
// Program headers the platform adds.
int elf_core_extra_phdrs(void);
// Writes those headers, their data to start at offset; 0 on a failed write.
int elf_core_write_extra_phdrs(struct coredump_params *cprm, loff_t offset);
// Writes their data after the areas'; 0 on a failed write.
int elf_core_write_extra_data(struct coredump_params *cprm);
// Bytes of that data.
size_t elf_core_extra_data_size(void);
}
