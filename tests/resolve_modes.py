"""The two ways the tool resolves paths below a commit server directory:
by the kernel (openat2), and by its component-by-component walk, which it
falls back to where openat2 is missing. A run in walk mode gets a seccomp
filter that answers openat2 with ENOSYS, as a kernel before 5.6 would."""

import ctypes
import errno

_OPENAT2 = 437  # The same number on every architecture.
_PR_SET_NO_NEW_PRIVS = 38
_PR_SET_SECCOMP = 22
_SECCOMP_MODE_FILTER = 2
_RET_ERRNO = 0x00050000
_RET_ALLOW = 0x7FFF0000


class _Insn(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte),
                ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint32)]


class _Prog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(_Insn))]


# Load the syscall number; openat2 fails with ENOSYS, the rest pass.
_FILTER = (_Insn * 4)(_Insn(0x20, 0, 0, 0),
                      _Insn(0x15, 0, 1, _OPENAT2),
                      _Insn(0x06, 0, 0, _RET_ERRNO | errno.ENOSYS),
                      _Insn(0x06, 0, 0, _RET_ALLOW))
_PROG = _Prog(len(_FILTER), _FILTER)
_libc = ctypes.CDLL(None, use_errno=True)


def _without_openat2():
    """Runs in the child before exec: from here on openat2 is missing."""
    if _libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            _libc.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER,
                        ctypes.byref(_PROG), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "cannot install the seccomp filter")


# label, preexec function for Rig.run_tool
MODES = [("kernel", None), ("walk", _without_openat2)]
