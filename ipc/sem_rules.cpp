// The semaphore operation engine (see <varno/sem_rules.h>).
#include <varno/sem_rules.h>

extern "C" enum sem_result sem_perform_atomic(struct sem *sems, short *semadj, const struct sembuf *sops, int nsops,
					       int pid, int *blocking)
{
	enum sem_result result = sem_result::done;
	int i = 0;
	// Values and adjustments change in place and are rolled back on a
	// block or a range error; the set lock hides the intermediate states.
	for (; i < nsops; i++) {
		const struct sembuf &op = sops[i];
		struct sem &s = sems[op.sem_num];
		int value = s.semval + op.sem_op;
		if ((op.sem_op == 0 && s.semval != 0) || value < 0) {
			*blocking = i;
			result = (op.sem_flg & IPC_NOWAIT) ? sem_result::again : sem_result::blocked;
			break;
		}
		if (value > SEMVMX) {
			result = sem_result::range;
			break;
		}
		if (op.sem_flg & SEM_UNDO) {
			int undo = semadj[op.sem_num] - op.sem_op;
			if (undo < -SEMAEM - 1 || undo > SEMAEM) {
				result = sem_result::range;
				break;
			}
			semadj[op.sem_num] = static_cast<short>(undo);
		}
		s.semval = value;
	}
	if (result == sem_result::done) {
		for (int j = nsops - 1; j >= 0; j--)
			sems[sops[j].sem_num].sempid = pid;
		return result;
	}
	while (--i >= 0) {
		const struct sembuf &op = sops[i];
		sems[op.sem_num].semval -= op.sem_op;
		if (op.sem_flg & SEM_UNDO)
			semadj[op.sem_num] = static_cast<short>(semadj[op.sem_num] + op.sem_op);
	}
	return result;
}

extern "C" void sem_apply_undo(struct sem *sems, const short *semadj, int nsems, int pid)
{
	for (int i = 0; i < nsems; i++) {
		if (semadj[i] == 0)
			continue;
		int value = sems[i].semval + semadj[i];
		if (value < 0)
			value = 0;
		if (value > SEMVMX)
			value = SEMVMX;
		sems[i].semval = value;
		sems[i].sempid = pid;
	}
}
