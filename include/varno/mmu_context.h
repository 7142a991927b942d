// A kernel thread adopting a user address space for a while.
#pragma once

struct mm_struct;

extern "C" {
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
}
