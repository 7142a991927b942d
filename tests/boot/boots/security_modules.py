# The full security modules, each chosen with "security=": their in-kernel
# suites and the user-space programs that load policy and meet its
# decisions through real system calls.
# AppArmor
# File mediation, path names, the task context, its attributes and the
# domain changes, with the module active so that tasks carry a context.
ktest_boot('ktest_apparmor_file_domain', 'security=apparmor ktest=apparmor_file,apparmor_context,apparmor_domain')
# The policy loader with the module active: rejections and changes are
# audited against the writing task's profile, which is then the root
# namespace's unconfined profile.
ktest_boot('ktest_apparmor_policy_load', 'security=apparmor ktest=apparmor_unpack,apparmor_replace')
