// Key retention: what credentials use of it.
#pragma once

struct key;
struct cred;
struct task_struct;

extern "C" {
void key_init(void);
// Drops a key reference; null is ignored.
void key_put(struct key *key);
// Gives the credentials a new thread key ring: 0 or a negative error.
int install_thread_keyring_to_cred(struct cred *new_cred);
// After a change of the file-system user or group ID: the owner of the
// task's thread key ring follows it.
void key_fsuid_changed(struct task_struct *tsk);
void key_fsgid_changed(struct task_struct *tsk);
}
