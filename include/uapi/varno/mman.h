// Protections and flags of the memory-mapping system calls.
#pragma once

// Protections (mmap, mprotect).
#define PROTF_NONE 0x0
#define PROTF_READ 0x1
#define PROTF_WRITE 0x2
#define PROTF_EXEC 0x4

// mmap flags.
#define MAPF_SHARED 0x1
#define MAPF_PRIVATE 0x2
#define MAPF_TYPE 0xf
#define MAPF_FIXED 0x10
#define MAPF_ANONYMOUS 0x20
#define MAPF_32BIT 0x40
#define MAPF_GROWSDOWN 0x100
#define MAPF_DENYWRITE 0x800
#define MAPF_EXECUTABLE 0x1000
#define MAPF_LOCKED 0x2000
#define MAPF_NORESERVE 0x4000
#define MAPF_POPULATE 0x8000
#define MAPF_NONBLOCK 0x10000
#define MAPF_HUGETLB 0x40000
#define MAPF_HUGE_SHIFT 26
#define MAPF_HUGE_MASK 0x3f

// mremap flags.
#define MREMAPF_MAYMOVE 0x1
#define MREMAPF_FIXED 0x2
