// Address-space layout: the direct mapping, the image mapping and pages.
#pragma once

#include <varno/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PMD_SHIFT 21
#define PMD_SIZE (1UL << PMD_SHIFT)
#define PMD_MASK (~(PMD_SIZE - 1))
#define PUD_SHIFT 30
#define PGDIR_SHIFT 39
#define PTRS_PER_PGD 512
#define PTRS_PER_PUD 512
#define PTRS_PER_PMD 512
#define PTRS_PER_PTE 512

#define __PAGE_OFFSET 0xffff880000000000UL
#define __START_KERNEL_map 0xffffffff80000000UL
#define __PHYSICAL_START 0x1000000UL
#define __START_KERNEL (__START_KERNEL_map + __PHYSICAL_START)
#define KERNEL_IMAGE_SIZE (512UL * 1024 * 1024)
#define MAX_PHYSMEM_BITS 46
#define THREAD_SIZE 16384UL

#define PAGE_OFFSET __PAGE_OFFSET

extern "C" unsigned long phys_base;

// Translations between physical addresses and the direct mapping, and from
// image addresses to physical ones.
static inline unsigned long __phys_addr(unsigned long x)
{
	return x >= __START_KERNEL_map ? x - __START_KERNEL_map + phys_base : x - PAGE_OFFSET;
}
#define __pa(x) __phys_addr(reinterpret_cast<unsigned long>(x))
#define __pa_symbol(x) __phys_addr(reinterpret_cast<unsigned long>(x))
template <typename T = void>
static inline T *__va_typed(unsigned long phys)
{
	return reinterpret_cast<T *>(phys + PAGE_OFFSET);
}
#define __va(x) __va_typed<void>(static_cast<unsigned long>(x))

using pgdval_t = unsigned long;
using pudval_t = unsigned long;
using pmdval_t = unsigned long;
using pteval_t = unsigned long;

struct pgd_t { pgdval_t pgd; };
struct pud_t { pudval_t pud; };
struct pmd_t { pmdval_t pmd; };
struct pte_t { pteval_t pte; };

#define _PAGE_PRESENT 0x001UL
#define _PAGE_RW 0x002UL
#define _PAGE_USER 0x004UL
#define _PAGE_ACCESSED 0x020UL
#define _PAGE_DIRTY 0x040UL
#define _PAGE_PSE 0x080UL
#define _PAGE_GLOBAL 0x100UL
#define _PAGE_NX (1UL << 63)
#define _KERNPG_TABLE (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)
#define _PAGE_TABLE (_KERNPG_TABLE | _PAGE_USER)
