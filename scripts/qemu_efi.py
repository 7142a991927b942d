"""QEMU's options for a boot under OVMF, the platform's EFI firmware.

The firmware's code is used read-only; its variable store is a private
copy per boot in the run's scratch directory, so that no boot sees what an
earlier one wrote. The kernel image is the boot shim's EFI form
(varno.efi), which QEMU's -kernel hands to OVMF; the initial RAM disk and
the command line reach it through QEMU's configuration device.
"""
import os
import shutil

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS.fd"


def efi_image(kernel):
    """The boot shim's EFI form, built beside its PVH form KERNEL."""
    return os.path.join(os.path.dirname(os.path.abspath(kernel)), "varno.efi")


def missing():
    """Why an EFI boot cannot run here, or None."""
    for path in (OVMF_CODE, OVMF_VARS):
        if not os.path.exists(path):
            return "no %s: install the ovmf package (scripts/fetch-deps.sh does)" % path
    return None


def efi_args(scratch_dir, initrd=None):
    """The firmware's flash drives (a fresh copy of the variable store in
    scratch_dir) and the initial RAM disk as the configuration file
    opt/varno/initrd, which the EFI shim reads."""
    os.makedirs(scratch_dir, exist_ok=True)
    vars_copy = os.path.join(scratch_dir, "OVMF_VARS.fd")
    shutil.copyfile(OVMF_VARS, vars_copy)
    args = ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_CODE,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy]
    if initrd:
        # QEMU refuses -initrd beside a kernel that is no Linux image.
        args += ["-fw_cfg", "name=opt/varno/initrd,file=" + os.path.abspath(initrd)]
    return args
