// isolation.h - what sets a confined program apart from the host's other processes: namespaces
// of its own (user, network, IPC, PID, mount) made when it is cloned, a read-only view of the
// file system but for its writable folders, and the filter rules that stand in for the
// namespaces where the kernel refuses them (a container's default seccomp profile).
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace codedesk {

/// The clone flags of the program's namespaces; with `own_user` a user namespace as well
/// (a host that is not root, or root whose user namespace does not map the run ids); with
/// `own_network` a network namespace (otherwise it enters the shared empty one).
int isolation_flags(bool own_user, bool own_network);

/// Whether a clone with those flags failed because namespaces are refused here (a filter,
/// no capability, a namespace limit of 0, a kernel without them), so that the program is to
/// be confined without them.
bool namespaces_refused(int error);

/// Whether the run ids (`first` onwards, one per possible process id) are mapped in this
/// process's user namespace, so that root can give a program one of them.
bool run_ids_mapped(uid_t first);

/// The folders a program may write, as the child needs them: directories only, absolute.
std::vector<std::string> writable_directories(const std::vector<std::string>& read_write);

/// In the child, inside its new mount namespace: every mount read-only but bind mounts of
/// `writable` (null-terminated), so that modes, times and extended attributes of everything
/// else cannot be changed. 0 or the errno of the step that failed. Raw calls only.
int make_read_only_view(const char* const* writable) noexcept;

/// In the child, in a user namespace of its own: maps its own user and group ids (the lines
/// "id id 1") to themselves, so that it may make files on a filesystem of that namespace (its
/// bounded disk). 0 or the errno. Raw calls only.
int map_own_ids(const std::string& uid_line, const std::string& gid_line) noexcept;

/// What the program loses where namespaces are refused, said once.
std::string without_namespaces_text(int error);

/// Appends the filter's rules that look at arguments: fallocate only in its plain mode (the
/// others reserve space past the size bound); and, without namespaces, no call that changes
/// another process's limits, priority or scheduling, and no SysV or POSIX message IPC.
/// Each rule leaves the system call number in the accumulator when it does not apply.
/// Returns the new length; `code` holds at least `kArgumentRulesMax` more entries.
std::size_t append_argument_rules(sock_filter* code, std::size_t length, bool isolated);
constexpr std::size_t kArgumentRulesMax = 128;

}  // namespace codedesk
