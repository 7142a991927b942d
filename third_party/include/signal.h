/*
 * liblzma's single-threaded helpers name sigprocmask in an inline function
 * that its decoder never calls; there are no signals in kernel code.
 */
#ifndef VARNO_THIRD_PARTY_SIGNAL_H
#define VARNO_THIRD_PARTY_SIGNAL_H
typedef unsigned long sigset_t;
int sigprocmask(int how, const sigset_t *set, sigset_t *oldset);
#endif
