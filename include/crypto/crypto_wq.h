// The crypto work queue: asynchronous crypto code defers its requests
// here.
#pragma once

struct workqueue_struct;

extern "C" {
extern struct workqueue_struct *kcrypto_wq;
}
