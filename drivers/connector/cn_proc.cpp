// Process events over the connector. Present form: netlink sockets exist,
// but the connector that carries these events on its netlink unit is not
// built yet, so there can be no listener and no message is sent.
#include <varno/cn_proc.h>

extern "C" void proc_id_connector(struct task_struct *, int)
{
}

extern "C" void proc_coredump_connector(struct task_struct *)
{
}

extern "C" void proc_exit_connector(struct task_struct *)
{
}

extern "C" void proc_sid_connector(struct task_struct *)
{
}

extern "C" void proc_exec_connector(struct task_struct *)
{
}

extern "C" void proc_comm_connector(struct task_struct *)
{
}
