// SEVarno's IPC and key hooks: System V message queues, messages,
// semaphore sets and shared-memory segments carry their creator's SID and
// are checked at creation, attachment, control and every operation; a
// message takes its label at its first send; keys carry the SID of their
// creator (or its key-creation SID) and every permission request of the key
// service is checked.
//
// The IPC and key code call these under their own object locks; nothing
// here takes a lock or sleeps except the blob allocations.
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ipc.h>
#include <varno/key.h>
#include <varno/lsm_audit.h>
#include <varno/msg.h>
#include <varno/sched.h>
#include <varno/slab.h>

#include "hooks.h"
#include "hooks_internal.h"
#include "hooks_rules.h"
#include "include/avc.h"
#include "include/classmap.h"
#include "include/objsec.h"
#include "include/security.h"

namespace rules = sevarno_hook_rules;

namespace {

// Every System V object begins with its permission record (ipc/msg.cpp,
// ipc/sem.cpp, ipc/shm.cpp), so a pointer to the object is one to it.
template <typename Object>
struct kern_ipc_perm *perm_of(Object *object)
{
	return reinterpret_cast<struct kern_ipc_perm *>(object);
}

struct ipc_security_struct *ipc_sec(const struct kern_ipc_perm *perm)
{
	return static_cast<struct ipc_security_struct *>(perm->security);
}

struct msg_security_struct *msg_sec(const struct msg_msg *msg)
{
	return static_cast<struct msg_security_struct *>(msg->security);
}

struct common_audit_data ipc_audit(const struct kern_ipc_perm *perm)
{
	struct common_audit_data ad = {};
	ad.type = LSM_AUDIT_DATA_IPC;
	ad.u.ipc_id = perm->key;
	return ad;
}

// The check from the current task to the object, in the object's class.
int ipc_has_perm(const struct kern_ipc_perm *perm, u32 perms)
{
	const struct ipc_security_struct *isec = ipc_sec(perm);
	struct common_audit_data ad = ipc_audit(perm);
	return avc_has_perm(current_sid(), isec->sid, isec->sclass, perms, &ad);
}

// A new object's blob, labelled with the creator's SID, and its "create"
// check; a refused creation frees the blob again.
int ipc_alloc_and_create(struct kern_ipc_perm *perm, u16 sclass)
{
	auto *isec = static_cast<struct ipc_security_struct *>(kzalloc(sizeof(struct ipc_security_struct), GFP_KERNEL));
	if (!isec)
		return -ENOMEM;
	isec->sclass = sclass;
	isec->sid = current_sid();
	perm->security = isec;
	// "create" is the same bit in every IPC class.
	if (int rc = ipc_has_perm(perm, IPC__CREATE)) {
		perm->security = nullptr;
		kfree(isec);
		return rc;
	}
	return 0;
}

void ipc_free(struct kern_ipc_perm *perm)
{
	void *isec = perm->security;
	perm->security = nullptr;
	kfree(isec);
}

// A control command: "ipc_info" on the system, the command's rights on the
// object, or nothing.
int ipc_control(rules::ipc_kind kind, struct kern_ipc_perm *perm, int cmd)
{
	const rules::ipc_control control = rules::ipc_control_of(kind, cmd);
	if (control.system_info)
		return task_has_system(current, SYSTEM__IPC_INFO);
	if (!control.av)
		return 0;
	return ipc_has_perm(perm, control.av);
}

} // namespace

// ---------------------------------------------------------------- generic

int sevarno_ipc_permission(struct kern_ipc_perm *ipcp, short flag)
{
	const u32 av = rules::ipc_permission_to_av(flag);
	if (!av)
		return 0;
	return ipc_has_perm(ipcp, av);
}

void sevarno_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
	*secid = ipc_sec(ipcp)->sid;
}

// ---------------------------------------------------------------- messages

int sevarno_msg_msg_alloc_security(struct msg_msg *msg)
{
	auto *msec = static_cast<struct msg_security_struct *>(kzalloc(sizeof(struct msg_security_struct), GFP_KERNEL));
	if (!msec)
		return -ENOMEM;
	msec->sid = SECINITSID_UNLABELED;
	msg->security = msec;
	return 0;
}

void sevarno_msg_msg_free_security(struct msg_msg *msg)
{
	void *msec = msg->security;
	msg->security = nullptr;
	kfree(msec);
}

// ---------------------------------------------------------------- message queues

int sevarno_msg_queue_alloc_security(struct msg_queue *msq)
{
	return ipc_alloc_and_create(perm_of(msq), SECCLASS_MSGQ);
}

void sevarno_msg_queue_free_security(struct msg_queue *msq)
{
	ipc_free(perm_of(msq));
}

int sevarno_msg_queue_associate(struct msg_queue *msq, int)
{
	return ipc_has_perm(perm_of(msq), MSGQ__ASSOCIATE);
}

int sevarno_msg_queue_msgctl(struct msg_queue *msq, int cmd)
{
	return ipc_control(rules::ipc_kind::msgq, msq ? perm_of(msq) : nullptr, cmd);
}

int sevarno_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int)
{
	struct kern_ipc_perm *perm = perm_of(msq);
	const struct ipc_security_struct *qsec = ipc_sec(perm);
	struct msg_security_struct *msec = msg_sec(msg);
	const u32 sid = current_sid();

	// A message keeps the label of its first send.
	if (msec->sid == SECINITSID_UNLABELED)
		if (int rc = security_transition_sid(sid, qsec->sid, SECCLASS_MSG, nullptr, &msec->sid))
			return rc;

	struct common_audit_data ad = ipc_audit(perm);
	if (int rc = avc_has_perm(sid, qsec->sid, SECCLASS_MSGQ, MSGQ__WRITE, &ad))
		return rc;
	if (int rc = avc_has_perm(sid, msec->sid, SECCLASS_MSG, MSG__SEND, &ad))
		return rc;
	return avc_has_perm(msec->sid, qsec->sid, SECCLASS_MSGQ, MSGQ__ENQUEUE, &ad);
}

int sevarno_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target, long, int)
{
	struct kern_ipc_perm *perm = perm_of(msq);
	const u32 sid = task_sid(target);
	struct common_audit_data ad = ipc_audit(perm);
	if (int rc = avc_has_perm(sid, ipc_sec(perm)->sid, SECCLASS_MSGQ, MSGQ__READ, &ad))
		return rc;
	return avc_has_perm(sid, msg_sec(msg)->sid, SECCLASS_MSG, MSG__RECEIVE, &ad);
}

// ---------------------------------------------------------------- semaphores

int sevarno_sem_alloc_security(struct sem_array *sma)
{
	return ipc_alloc_and_create(perm_of(sma), SECCLASS_SEM);
}

void sevarno_sem_free_security(struct sem_array *sma)
{
	ipc_free(perm_of(sma));
}

int sevarno_sem_associate(struct sem_array *sma, int)
{
	return ipc_has_perm(perm_of(sma), SEM__ASSOCIATE);
}

int sevarno_sem_semctl(struct sem_array *sma, int cmd)
{
	return ipc_control(rules::ipc_kind::sem, sma ? perm_of(sma) : nullptr, cmd);
}

int sevarno_sem_semop(struct sem_array *sma, struct sembuf *, unsigned int, int alter)
{
	return ipc_has_perm(perm_of(sma), rules::semop_to_av(alter != 0));
}

// ---------------------------------------------------------------- shared memory

int sevarno_shm_alloc_security(struct shmid_kernel *shp)
{
	return ipc_alloc_and_create(perm_of(shp), SECCLASS_SHM);
}

void sevarno_shm_free_security(struct shmid_kernel *shp)
{
	ipc_free(perm_of(shp));
}

int sevarno_shm_associate(struct shmid_kernel *shp, int)
{
	return ipc_has_perm(perm_of(shp), SHM__ASSOCIATE);
}

int sevarno_shm_shmctl(struct shmid_kernel *shp, int cmd)
{
	return ipc_control(rules::ipc_kind::shm, shp ? perm_of(shp) : nullptr, cmd);
}

int sevarno_shm_shmat(struct shmid_kernel *shp, char *, int shmflg)
{
	return ipc_has_perm(perm_of(shp), rules::shmat_to_av(shmflg));
}

// ---------------------------------------------------------------- keys

int sevarno_key_alloc(struct key *key, const struct cred *cred, unsigned long)
{
	auto *ksec = static_cast<struct key_security_struct *>(kzalloc(sizeof(struct key_security_struct), GFP_KERNEL));
	if (!ksec)
		return -ENOMEM;
	const auto *tsec = static_cast<const struct task_security_struct *>(cred->security);
	ksec->sid = tsec->keycreate_sid ? tsec->keycreate_sid : tsec->sid;
	key->security = ksec;
	return 0;
}

void sevarno_key_free(struct key *key)
{
	void *ksec = key->security;
	key->security = nullptr;
	kfree(ksec);
}

int sevarno_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned int perm)
{
	// A request for no permission passes.
	if (perm == 0)
		return 0;
	const struct key *key = key_ref_to_ptr(key_ref);
	const auto *ksec = static_cast<const struct key_security_struct *>(key->security);
	return avc_has_perm(cred_sid(cred), ksec->sid, SECCLASS_KEY, perm, nullptr);
}

int sevarno_key_getsecurity(struct key *key, char **buffer)
{
	const auto *ksec = static_cast<const struct key_security_struct *>(key->security);
	u32 len = 0;
	if (int rc = security_sid_to_context(ksec->sid, buffer, &len))
		return rc;
	return static_cast<int>(len);
}
