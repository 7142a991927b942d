/*
 * A 32-bit program (built -m32 -static) placing its memory by the 32-bit
 * numbers: get_mempolicy, whose node mask comes back as 32-bit words with
 * the rest of the caller's array cleared, and move_pages, whose array of
 * 32-bit page addresses is widened for the native call; with their bad
 * input.
 */
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include "check.h"

#ifndef __i386__
#error "mempolicy32 is a 32-bit program"
#endif

/* The 32-bit numbers of the calls. */
enum {
	NR_set_mempolicy = 276,
	NR_get_mempolicy = 275,
	NR_move_pages = 317,
};

enum { MPOL_DEFAULT, MPOL_PREFERRED, MPOL_BIND };
#define MPOL_F_NODE 1
#define MPOL_F_ADDR 2
#define MPOL_F_MEMS_ALLOWED 4
#define MPOL_MF_MOVE 2
#define PAGE 4096UL

static long get_policy(int *mode, uint32_t *mask, unsigned long maxnode, void *addr, unsigned long flags)
{
	return syscall(NR_get_mempolicy, mode, mask, maxnode, addr, flags);
}

static void mempolicy_masks(void)
{
	/* The native call reads 64-bit words: 33 covers node 0's word. */
	uint32_t node0[2] = {1, 0};
	CHECK_OK(syscall(NR_set_mempolicy, MPOL_BIND, node0, 33));

	uint32_t mask[3] = {0xffffffff, 0xffffffff, 0xffffffff};
	int mode = -1;
	CHECK_OK(get_policy(&mode, mask, 65, NULL, 0));
	CHECK_EQ(mode, MPOL_BIND);
	CHECK_EQ(mask[0], 1u);
	CHECK_EQ(mask[1], 0u);
	/* Past maxnode - 1 bits the caller's array is left alone. */
	CHECK_EQ(mask[2], 0xffffffffu);

	/* Masks longer than the nodes: the bits past them are cleared. */
	mask[0] = mask[1] = mask[2] = 0xffffffff;
	CHECK_OK(get_policy(&mode, mask, 97, NULL, 0));
	CHECK_EQ(mask[0], 1u);
	CHECK_EQ(mask[1], 0u);
	CHECK_EQ(mask[2], 0u);

	/* The allowed nodes, node 0 among them. */
	mask[0] = 0;
	CHECK_OK(get_policy(&mode, mask, 65, NULL, MPOL_F_MEMS_ALLOWED));
	CHECK(mask[0] & 1);
	CHECK_EQ(mode, MPOL_DEFAULT);

	/* The native rules hold: fewer bits than nodes, unknown flags, an
	 * unwritable mask or mode. */
	CHECK_ERR(get_policy(&mode, mask, 33, NULL, 0), EINVAL);
	CHECK_ERR(get_policy(&mode, mask, 65, NULL, 8), EINVAL);
	CHECK_ERR(get_policy(&mode, (uint32_t *)8, 65, NULL, 0), EFAULT);
	CHECK_ERR(get_policy((int *)8, NULL, 0, NULL, 0), EFAULT);
	/* Without a mask, maxnode does not matter. */
	CHECK_OK(get_policy(&mode, NULL, 0, NULL, 0));
	CHECK_EQ(mode, MPOL_BIND);

	CHECK_OK(syscall(NR_set_mempolicy, MPOL_DEFAULT, NULL, 0));
	CHECK_OK(get_policy(&mode, NULL, 0, NULL, 0));
	CHECK_EQ(mode, MPOL_DEFAULT);
}

static void page_moves(void)
{
	char *map = mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(map != MAP_FAILED);
	CHECK_OK(munmap(map + 2 * PAGE, PAGE));
	map[0] = 7;
	/* A touched page, an untouched one, an unmapped address. */
	uint32_t pages[3] = {(uint32_t)(uintptr_t)map, (uint32_t)(uintptr_t)(map + PAGE),
			     (uint32_t)(uintptr_t)(map + 2 * PAGE)};
	int status[3] = {0x55, 0x55, 0x55};
	CHECK_OK(syscall(NR_move_pages, 0, 3, pages, NULL, status, 0));
	CHECK_EQ(status[0], 0);
	CHECK_EQ(status[1], -ENOENT);
	CHECK_EQ(status[2], -EFAULT);

	int nodes[3] = {0, 0, 0};
	status[0] = status[1] = status[2] = 0x55;
	CHECK_OK(syscall(NR_move_pages, 0, 3, pages, nodes, status, MPOL_MF_MOVE));
	CHECK_EQ(status[0], 0);
	CHECK_EQ(status[1], -ENOENT);
	CHECK_EQ(status[2], -EFAULT);
	CHECK_EQ(map[0], 7);

	/* An unreadable address array; nothing asked. */
	CHECK_ERR(syscall(NR_move_pages, 0, 1, (uint32_t *)8, NULL, status, 0), EFAULT);
	CHECK_OK(syscall(NR_move_pages, 0, 0, NULL, NULL, NULL, 0));
	CHECK_ERR(syscall(NR_move_pages, 0, 1, pages, nodes, status, 1), EINVAL);
	CHECK_OK(munmap(map, 2 * PAGE));
}

int main(void)
{
	mempolicy_masks();
	page_moves();
	return check_result();
}
