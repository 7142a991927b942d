// Block special-file ioctl commands (group 0x12). One definition for the
// whole kernel.
#pragma once

inline constexpr unsigned int BLKROSET = 0x125D;
inline constexpr unsigned int BLKROGET = 0x125E;
inline constexpr unsigned int BLKRRPART = 0x125F;
inline constexpr unsigned int BLKGETSIZE = 0x1260;
inline constexpr unsigned int BLKFLSBUF = 0x1261;
inline constexpr unsigned int BLKRASET = 0x1262;
inline constexpr unsigned int BLKRAGET = 0x1263;
inline constexpr unsigned int BLKFRASET = 0x1264;
inline constexpr unsigned int BLKFRAGET = 0x1265;
inline constexpr unsigned int BLKSECTGET = 0x1267;
inline constexpr unsigned int BLKSSZGET = 0x1268;
inline constexpr unsigned int BLKBSZGET = 0x80081270;
inline constexpr unsigned int BLKBSZSET = 0x40081271;
inline constexpr unsigned int BLKGETSIZE64 = 0x80081272;
inline constexpr unsigned int BLKIOMIN = 0x1278;
inline constexpr unsigned int BLKIOOPT = 0x1279;
inline constexpr unsigned int BLKALIGNOFF = 0x127A;
inline constexpr unsigned int BLKPBSZGET = 0x127B;
inline constexpr unsigned int BLKDISCARDZEROES = 0x127C;
inline constexpr unsigned int BLKROTATIONAL = 0x127E;

// Range commands: the argument points at two u64, start and length in
// bytes.
inline constexpr unsigned int BLKDISCARD = 0x1277;
inline constexpr unsigned int BLKSECDISCARD = 0x127D;
inline constexpr unsigned int BLKZEROOUT = 0x127F;

// The 32-bit forms of the commands whose numbers carry a pointer-sized
// argument.
inline constexpr unsigned int BLKBSZGET_32 = 0x80041270;
inline constexpr unsigned int BLKBSZSET_32 = 0x40041271;
inline constexpr unsigned int BLKGETSIZE64_32 = 0x80041272;
