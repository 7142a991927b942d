/*
 * quotactl from a 32-bit program, run by the quota test with a device
 * that has user quota on and the user's limits at 40 KiB hard, 20 KiB
 * soft: QCMD_GETQUOTA fills exactly the 68 bytes of the 32-bit if_dqblk,
 * and QCMD_SETQUOTA takes them. Exit status 0 when both hold.
 * Usage: helper-quota32 DEVICE UID
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define NR_QUOTACTL_32 131
#define QCMD_GETQUOTA 0x800007
#define QCMD_SETQUOTA 0x800008
#define QIF_BLIMITS 1

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	int uid = atoi(argv[2]);
	unsigned char rec[80];
	memset(rec, 0xaa, sizeof(rec));
	if (syscall(NR_QUOTACTL_32, QCMD_GETQUOTA << 8, argv[1], uid, rec))
		return 3;
	for (size_t i = 68; i < sizeof(rec); i++)
		if (rec[i] != 0xaa)
			return 4;
	uint64_t bhard, bsoft;
	uint32_t valid;
	memcpy(&bhard, rec, 8);
	memcpy(&bsoft, rec + 8, 8);
	memcpy(&valid, rec + 64, 4);
	if (bhard != 40 || bsoft != 20 || valid != 0x3f)
		return 5;
	/* The same block limits again, from a 68-byte record. */
	valid = QIF_BLIMITS;
	memcpy(rec + 64, &valid, 4);
	if (syscall(NR_QUOTACTL_32, QCMD_SETQUOTA << 8, argv[1], uid, rec))
		return 6;
	return 0;
}
