// Test-only: runs a blob of position-independent code in user mode, in a
// task of its own with a fresh address space, and reports how it ended.
//
// Layout of the user task:
//   USER_RUN_CODE   the blob, copied, read-only and executable; entered at
//                   its first byte with di = arg, si = the data address
//   USER_RUN_DATA   data_pages zeroed read-write pages, followed by an
//                   unmapped page (for tests that cross into one)
//   stack           USER_RUN_STACK_PAGES read-write pages ending at
//                   USER_RUN_STACK_TOP (sp starts there)
// All three are private anonymous mappings: fork copies them
// copy-on-write. The blob ends with exit or exit_group; whatever it leaves
// in the data pages is copied back into data_out once it and every task
// it made have ended.
#pragma once

#include <varno/types.h>

constexpr unsigned long USER_RUN_CODE = 0x400000UL;
constexpr unsigned long USER_RUN_DATA = 0x600000UL;
constexpr unsigned long USER_RUN_STACK_TOP = 0x7ffffff00000UL;
constexpr unsigned long USER_RUN_STACK_PAGES = 4;
constexpr unsigned long USER_RUN_MAX_DATA_PAGES = 8;
constexpr unsigned long USER_RUN_MAX_CODE_PAGES = 4;

struct user_run {
	const void *code; // the blob and its length
	unsigned long code_len;
	unsigned long arg;        // in di at entry
	unsigned int data_pages;  // 0 to USER_RUN_MAX_DATA_PAGES
	// Optional: called in the user task, on its address space, after the
	// pages are mapped and before user mode is entered (kernel-side checks
	// of user memory); a non-zero result skips user mode.
	long (*before_user)(struct user_run *run);
	long before_user_result;
	// Out: the task's exit code as do_exit got it, and the data pages.
	long exit_code;
	void *data_out;           // data_pages * 4096 bytes, or NULL
};

extern "C" {
// 0 when the task ran and ended, else a negative error (nothing ran).
int run_user_blob(struct user_run *run);
// For a before_user callback: every user task has its own address space
// now, so this only confirms it. 0 or -ENOMEM.
int user_run_take_address_space(void);
}

// The run most tests make: the blob from start to end, entered with arg,
// with one data page copied back into data.
static inline struct user_run user_run_blob(const char *start, const char *end, void *data, unsigned long arg = 0)
{
	struct user_run run = {};
	run.code = start;
	run.code_len = static_cast<unsigned long>(end - start);
	run.arg = arg;
	run.data_pages = 1;
	run.data_out = data;
	return run;
}

// Runs such a blob: the task's exit code, or run_user_blob's error when
// nothing ran.
static inline long run_blob_for_exit_code(const char *start, const char *end, unsigned long arg, void *data)
{
	struct user_run run = user_run_blob(start, end, data, arg);
	const int ret = run_user_blob(&run);
	return ret ? ret : run.exit_code;
}

// The word a blob left at a byte offset of its data pages.
template <typename Word = unsigned long>
Word user_run_word(const void *data, unsigned int offset)
{
	return *reinterpret_cast<const Word *>(static_cast<const char *>(data) + offset);
}
