// The records and numbers of disk quota that user programs see: the
// quotactl commands and their records, and the quota warning message.
#pragma once

#include <varno/types.h>

// quotactl's command word: (subcommand << 8) | type.
inline constexpr unsigned int SUBCMDSHIFT = 8;
inline constexpr unsigned int SUBCMDMASK = 0x00ff;
constexpr unsigned int QCMD(unsigned int subcommand, unsigned int type)
{
	return (subcommand << SUBCMDSHIFT) | (type & SUBCMDMASK);
}

// Subcommands.
inline constexpr unsigned int QCMD_SYNC = 0x800001;
inline constexpr unsigned int QCMD_QUOTAON = 0x800002;
inline constexpr unsigned int QCMD_QUOTAOFF = 0x800003;
inline constexpr unsigned int QCMD_GETFMT = 0x800004;
inline constexpr unsigned int QCMD_GETINFO = 0x800005;
inline constexpr unsigned int QCMD_SETINFO = 0x800006;
inline constexpr unsigned int QCMD_GETQUOTA = 0x800007;
inline constexpr unsigned int QCMD_SETQUOTA = 0x800008;
inline constexpr unsigned int QCMD_XQUOTAON = 0x5801;
inline constexpr unsigned int QCMD_XQUOTAOFF = 0x5802;
inline constexpr unsigned int QCMD_XGETQUOTA = 0x5803;
inline constexpr unsigned int QCMD_XSETQLIM = 0x5804;
inline constexpr unsigned int QCMD_XGETQSTAT = 0x5805;
inline constexpr unsigned int QCMD_XQUOTARM = 0x5806;
inline constexpr unsigned int QCMD_XQUOTASYNC = 0x5807;
inline constexpr unsigned int QCMD_XGETQSTATV = 0x5808;
// The second byte of the extended subcommands.
inline constexpr unsigned int QCMD_XCLASS = 'X';

// Quota format identifiers known by module name.
inline constexpr int QFMT_VFS_OLD = 1;
inline constexpr int QFMT_VFS_V0 = 2;
inline constexpr int QFMT_VFS_V1 = 4;

// Bit numbers of if_dqblk::dqb_valid and of a record's last-set values.
enum {
	QIF_BLIMITS_B = 0,
	QIF_SPACE_B,
	QIF_ILIMITS_B,
	QIF_INODES_B,
	QIF_BTIME_B,
	QIF_ITIME_B,
};
inline constexpr u32 QIF_BLIMITS = 1u << QIF_BLIMITS_B;
inline constexpr u32 QIF_SPACE = 1u << QIF_SPACE_B;
inline constexpr u32 QIF_ILIMITS = 1u << QIF_ILIMITS_B;
inline constexpr u32 QIF_INODES = 1u << QIF_INODES_B;
inline constexpr u32 QIF_BTIME = 1u << QIF_BTIME_B;
inline constexpr u32 QIF_ITIME = 1u << QIF_ITIME_B;
inline constexpr u32 QIF_ALL = QIF_BLIMITS | QIF_SPACE | QIF_ILIMITS | QIF_INODES | QIF_BTIME | QIF_ITIME;

// Limits in 1024-byte blocks; space in bytes.
struct if_dqblk {
	u64 dqb_bhardlimit;
	u64 dqb_bsoftlimit;
	u64 dqb_curspace;
	u64 dqb_ihardlimit;
	u64 dqb_isoftlimit;
	u64 dqb_curinodes;
	u64 dqb_btime;
	u64 dqb_itime;
	u32 dqb_valid;
	u32 dqb_padding;
};
static_assert(sizeof(if_dqblk) == 72);
static_assert(__builtin_offsetof(if_dqblk, dqb_curspace) == 16 && __builtin_offsetof(if_dqblk, dqb_itime) == 56 &&
	      __builtin_offsetof(if_dqblk, dqb_valid) == 64);
// A 32-bit caller's if_dqblk ends with dqb_valid.
inline constexpr size_t if_dqblk_compat_size = 68;

// if_dqinfo::dqi_valid bits.
inline constexpr u32 IIF_BGRACE = 1;
inline constexpr u32 IIF_IGRACE = 2;
inline constexpr u32 IIF_FLAGS = 4;
inline constexpr u32 IIF_ALL = IIF_BGRACE | IIF_IGRACE | IIF_FLAGS;

struct if_dqinfo {
	u64 dqi_bgrace;
	u64 dqi_igrace;
	u32 dqi_flags;
	u32 dqi_valid;
};
static_assert(sizeof(if_dqinfo) == 24 && __builtin_offsetof(if_dqinfo, dqi_flags) == 16 &&
	      __builtin_offsetof(if_dqinfo, dqi_valid) == 20);

// fs_disk_quota: the in-kernel quota record, also user-visible through the
// extended commands.
inline constexpr s8 FS_DQUOT_VERSION = 1;
// d_flags.
inline constexpr s8 FS_USER_QUOTA = 1;
inline constexpr s8 FS_PROJ_QUOTA = 2;
inline constexpr s8 FS_GROUP_QUOTA = 4;
// d_fieldmask bits.
inline constexpr u16 FS_DQ_ISOFT = 0x0001;
inline constexpr u16 FS_DQ_IHARD = 0x0002;
inline constexpr u16 FS_DQ_BSOFT = 0x0004;
inline constexpr u16 FS_DQ_BHARD = 0x0008;
inline constexpr u16 FS_DQ_RTBSOFT = 0x0010;
inline constexpr u16 FS_DQ_RTBHARD = 0x0020;
inline constexpr u16 FS_DQ_BTIMER = 0x0040;
inline constexpr u16 FS_DQ_ITIMER = 0x0080;
inline constexpr u16 FS_DQ_BCOUNT = 0x1000;
inline constexpr u16 FS_DQ_ICOUNT = 0x2000;

struct fs_disk_quota {
	s8 d_version;
	s8 d_flags;
	u16 d_fieldmask;
	u32 d_id;
	u64 d_blk_hardlimit;
	u64 d_blk_softlimit;
	u64 d_ino_hardlimit;
	u64 d_ino_softlimit;
	u64 d_bcount;
	u64 d_icount;
	s32 d_itimer;
	s32 d_btimer;
	u16 d_iwarns;
	u16 d_bwarns;
	s32 d_padding2;
	u64 d_rtb_hardlimit;
	u64 d_rtb_softlimit;
	u64 d_rtbcount;
	s32 d_rtbtimer;
	u16 d_rtbwarns;
	s16 d_padding3;
	char d_padding4[8];
};
static_assert(sizeof(fs_disk_quota) == 112);
static_assert(__builtin_offsetof(fs_disk_quota, d_fieldmask) == 2 && __builtin_offsetof(fs_disk_quota, d_id) == 4 &&
	      __builtin_offsetof(fs_disk_quota, d_blk_hardlimit) == 8 && __builtin_offsetof(fs_disk_quota, d_bcount) == 40 &&
	      __builtin_offsetof(fs_disk_quota, d_itimer) == 56 && __builtin_offsetof(fs_disk_quota, d_btimer) == 60 &&
	      __builtin_offsetof(fs_disk_quota, d_iwarns) == 64 && __builtin_offsetof(fs_disk_quota, d_rtb_hardlimit) == 72 &&
	      __builtin_offsetof(fs_disk_quota, d_rtbtimer) == 96 && __builtin_offsetof(fs_disk_quota, d_rtbwarns) == 100 &&
	      __builtin_offsetof(fs_disk_quota, d_padding4) == 104);

// One quota file as fs_quota_stat reports it.
struct fs_qfilestat {
	u64 qfs_ino;
	u64 qfs_nblks;
	u32 qfs_nextents;
	u32 qfs_pad;
};
static_assert(sizeof(fs_qfilestat) == 24);

struct fs_quota_stat {
	s8 qs_version;
	u16 qs_flags;
	s8 qs_pad;
	struct fs_qfilestat qs_uquota;
	struct fs_qfilestat qs_gquota;
	u32 qs_incoredqs;
	s32 qs_btimelimit;
	s32 qs_itimelimit;
	s32 qs_rtbtimelimit;
	u16 qs_bwarnlimit;
	u16 qs_iwarnlimit;
};
static_assert(sizeof(fs_quota_stat) == 80 && __builtin_offsetof(fs_quota_stat, qs_flags) == 2 &&
	      __builtin_offsetof(fs_quota_stat, qs_pad) == 4 && __builtin_offsetof(fs_quota_stat, qs_uquota) == 8 &&
	      __builtin_offsetof(fs_quota_stat, qs_gquota) == 32 && __builtin_offsetof(fs_quota_stat, qs_incoredqs) == 56 &&
	      __builtin_offsetof(fs_quota_stat, qs_btimelimit) == 60 && __builtin_offsetof(fs_quota_stat, qs_bwarnlimit) == 72);

// A 32-bit caller's fs_quota_stat: file records without their padding.
struct compat_fs_qfilestat {
	u64 qfs_ino;
	u64 qfs_nblks;
	u32 qfs_nextents;
} __attribute__((packed));
static_assert(sizeof(compat_fs_qfilestat) == 20);

struct compat_fs_quota_stat {
	s8 qs_version;
	s8 qs_pad0;
	u16 qs_flags;
	s8 qs_pad;
	s8 qs_pad1[3];
	struct compat_fs_qfilestat qs_uquota;
	struct compat_fs_qfilestat qs_gquota;
	u32 qs_incoredqs;
	s32 qs_btimelimit;
	s32 qs_itimelimit;
	s32 qs_rtbtimelimit;
	u16 qs_bwarnlimit;
	u16 qs_iwarnlimit;
} __attribute__((packed));
static_assert(sizeof(compat_fs_quota_stat) == 68 && __builtin_offsetof(compat_fs_quota_stat, qs_uquota) == 8 &&
	      __builtin_offsetof(compat_fs_quota_stat, qs_gquota) == 28 &&
	      __builtin_offsetof(compat_fs_quota_stat, qs_incoredqs) == 48 &&
	      __builtin_offsetof(compat_fs_quota_stat, qs_btimelimit) == 52 &&
	      __builtin_offsetof(compat_fs_quota_stat, qs_bwarnlimit) == 64);

struct fs_quota_statv {
	s8 qs_version;
	u8 qs_pad1;
	u16 qs_flags;
	u32 qs_incoredqs;
	struct fs_qfilestat qs_uquota;
	struct fs_qfilestat qs_gquota;
	struct fs_qfilestat qs_pquota;
	s32 qs_btimelimit;
	s32 qs_itimelimit;
	s32 qs_rtbtimelimit;
	u16 qs_bwarnlimit;
	u16 qs_iwarnlimit;
	u64 qs_pad2[8];
};
static_assert(sizeof(fs_quota_statv) == 160 && __builtin_offsetof(fs_quota_statv, qs_incoredqs) == 4 &&
	      __builtin_offsetof(fs_quota_statv, qs_uquota) == 8 && __builtin_offsetof(fs_quota_statv, qs_pquota) == 56 &&
	      __builtin_offsetof(fs_quota_statv, qs_btimelimit) == 80 &&
	      __builtin_offsetof(fs_quota_statv, qs_bwarnlimit) == 92 && __builtin_offsetof(fs_quota_statv, qs_pad2) == 96);
inline constexpr s8 FS_QSTATV_VERSION1 = 1;

// Warning types, as sent in QUOTA_NL_A_WARNING.
enum {
	QUOTA_NL_NOWARN = 0,
	QUOTA_NL_IHARDWARN = 1,
	QUOTA_NL_ISOFTLONGWARN = 2,
	QUOTA_NL_ISOFTWARN = 3,
	QUOTA_NL_BHARDWARN = 4,
	QUOTA_NL_BSOFTLONGWARN = 5,
	QUOTA_NL_BSOFTWARN = 6,
	QUOTA_NL_IHARDBELOW = 7,
	QUOTA_NL_ISOFTBELOW = 8,
	QUOTA_NL_BHARDBELOW = 9,
	QUOTA_NL_BSOFTBELOW = 10,
};

// The "VFS_DQUOT" generic-netlink family's command and attributes.
enum {
	QUOTA_NL_C_UNSPEC = 0,
	QUOTA_NL_C_WARNING = 1,
};
enum {
	QUOTA_NL_A_UNSPEC = 0,
	QUOTA_NL_A_QTYPE = 1,
	QUOTA_NL_A_EXCESS_ID = 2,
	QUOTA_NL_A_WARNING = 3,
	QUOTA_NL_A_DEV_MAJOR = 4,
	QUOTA_NL_A_DEV_MINOR = 5,
	QUOTA_NL_A_CAUSED_ID = 6,
	QUOTA_NL_A_MAX = QUOTA_NL_A_CAUSED_ID,
};
// The whole warning message, headers included.
inline constexpr size_t QUOTA_NL_MESSAGE_SIZE = 76;
