// KVM guest support: finding KVM's signature leaf and its features.
#include <asm/hypervisor.h>
#include <asm/kvm_para.h>
#include <asm/processor.h>
#include <varno/export.h>

namespace {

u32 kvm_search_cpuid_base()
{
	if (boot_cpu_data.cpuid_level < 0 || !boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return 0;
	for (u32 leaf = KVM_CPUID_SIGNATURE; leaf <= KVM_CPUID_LAST; leaf += KVM_CPUID_STRIDE) {
		u32 eax, ebx, ecx, edx;
		hypervisor_access.cpuid(leaf, &eax, &ebx, &ecx, &edx);
		if (hypervisor_rules::signature_is(ebx, ecx, edx, KVM_SIGNATURE))
			return leaf;
	}
	return 0;
}

u32 kvm_cpuid_leaf()
{
	// Searched once; the boot processor's answer holds for all.
	if (kvm_cpuid_base < 0)
		kvm_cpuid_base = static_cast<int>(kvm_search_cpuid_base());
	return static_cast<u32>(kvm_cpuid_base);
}

} // namespace

extern "C" {

int kvm_cpuid_base = -1;

bool kvm_para_available(void) { return kvm_cpuid_leaf() != 0; }
EXPORT_SYMBOL_GPL(kvm_para_available);

u32 kvm_detect(void) { return kvm_cpuid_leaf(); }

u32 kvm_arch_para_features(void)
{
	u32 eax, ebx, ecx, edx;
	hypervisor_access.cpuid(kvm_cpuid_leaf() | KVM_CPUID_FEATURES_OFFSET, &eax, &ebx, &ecx, &edx);
	return eax;
}

const struct hypervisor_x86 x86_hyper_kvm = {
	"KVM", kvm_detect, nullptr, nullptr, kvm_para_available,
};
EXPORT_SYMBOL_GPL(x86_hyper_kvm);

} // extern "C"
