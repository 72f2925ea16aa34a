// SPDX-License-Identifier: BSD-2-Clause
// Privileges: what the monitor gives up once its capture socket is open.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "confine/confine.h"

StepFailure privilege_failure{nullptr, 0};

namespace {

// Records the step that failed; false, for the caller to return.
bool failed(const char *step, int error) {
  privilege_failure = {step, error};
  return false;
}

// The user a root start switches to when the user database has no `nobody`.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// Capabilities through the raw system calls, so that the monitor needs no
// library beyond the C one; version 3 carries 64 capability bits in two words.
bool get_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool clear_caps() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  return syscall(SYS_capset, &header, data) == 0;
}

bool holds_any_cap() {
  __user_cap_data_struct data[2]{};
  if (!get_caps(data)) return true;  // unknown counts as held
  for (const auto &word : data) {
    if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) return true;
  }
  return false;
}

bool has_effective_cap(unsigned cap) {
  __user_cap_data_struct data[2]{};
  return get_caps(data) && (data[cap / 32].effective >> (cap % 32) & 1u) != 0;
}

// The bounding set only limits what a later execve could gain, which
// no-new-privileges already rules out; it is emptied as well while the
// process still may (with CAP_SETPCAP, as root normally has), and left as
// it is otherwise.
bool empty_bounding_set() {
  if (!has_effective_cap(CAP_SETPCAP)) return true;
  for (unsigned long cap = 0;; ++cap) {
    const int held = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) {
      // EINVAL: past the last capability the kernel knows.
      return errno == EINVAL || failed("reading the capability bounding set", errno);
    }
    if (held == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      return failed("emptying the capability bounding set", errno);
    }
  }
}

bool bounding_set_empty() {
  for (unsigned long cap = 0;; ++cap) {
    const int held = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) return errno == EINVAL;
    if (held != 0) return false;
  }
}

bool clear_ambient_caps() {
  // Needs no privilege; EINVAL means a kernel without ambient capabilities.
  return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 || errno == EINVAL ||
         failed("clearing the ambient capabilities", errno);
}

bool started_as_root() {
  uid_t real, effective, saved;
  return getresuid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0;
}

// Root becomes `nobody` in all three user and group ids, with no
// supplementary groups; setresuid from root also empties the capability sets.
bool become_nobody() {
  uid_t uid = kNobodyUid;
  gid_t gid = kNobodyGid;
  if (const passwd *pw = getpwnam("nobody"); pw != nullptr) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  // A `nobody` that is root, or in root's group, would drop nothing.
  if (uid == 0 || gid == 0) return failed("nobody is user or group 0 in the user database", 0);
  if (setgroups(0, nullptr) != 0) return failed("dropping the supplementary groups", errno);
  if (setresgid(gid, gid, gid) != 0) return failed("switching to nobody's group", errno);
  if (setresuid(uid, uid, uid) != 0) return failed("switching to nobody", errno);
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (getresuid(&ru, &eu, &su) == 0 && ru == uid && eu == uid && su == uid &&
      getresgid(&rg, &eg, &sg) == 0 && rg == gid && eg == gid && sg == gid &&
      getgroups(0, nullptr) == 0) {
    return true;
  }
  return failed("the ids after switching to nobody are not nobody's alone", 0);
}

// Root of a user namespace is no more than a user outside it only when its
// uid 0 stands for another uid in the parent namespace: `unshare -r` by an
// ordinary user, not by root, whose uid 0 is uid 0 outside too and owns
// every root file.
// The map is trusted only from procfs: a file system mounted over /proc
// could say anything. When the map shows no such namespace, the failure
// that brought the caller here stays the one recorded.
bool root_is_another_user_outside() {
  const int fd = open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("opening /proc/self/uid_map", errno);
  struct statfs fs {};
  const bool on_procfs = fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  // At most 340 lines of three numbers of up to ten digits each.
  char text[340 * 33 + 1];
  std::size_t got = 0;
  ssize_t n = 0;
  while (got < sizeof text - 1 && (n = read(fd, text + got, sizeof text - 1 - got)) > 0) {
    got += static_cast<std::size_t>(n);
  }
  const int read_error = errno;
  close(fd);
  if (!on_procfs) return failed("/proc/self/uid_map is not on procfs", 0);
  if (n < 0) return failed("reading /proc/self/uid_map", read_error);
  // Lines of "inside outside count", the numbers padded with spaces; the
  // one whose range holds uid 0 gives what it stands for outside.
  std::uint64_t fields[3] = {0, 0, 0};
  int field = 0;
  bool digits = false;
  for (std::size_t i = 0; i <= got; ++i) {
    const char c = i < got ? text[i] : '\n';
    if (c >= '0' && c <= '9') {
      if (field < 3) fields[field] = fields[field] * 10 + static_cast<unsigned>(c - '0');
      digits = true;
      continue;
    }
    if (digits) ++field;
    digits = false;
    if (c != '\n') continue;
    if (field == 3 && fields[0] == 0 && fields[2] > 0) {
      if (fields[1] != 0) return true;
      // The whole id range mapped to itself is the initial namespace,
      // where the reason is not the namespace.
      if (fields[2] == 4294967295U) return false;
      return failed("root of this user namespace is root outside it too", 0);
    }
    fields[0] = fields[1] = fields[2] = 0;
    field = 0;
  }
  return false;
}

}  // namespace

bool drop_privileges() {
  privilege_failure = {nullptr, 0};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return failed("setting no-new-privileges", errno);
  }
  if (!clear_ambient_caps() || !empty_bounding_set()) return false;
  // Root of a user namespace of its own (an ordinary user's `unshare -r`,
  // where only root is mapped) has no `nobody` to become, and holds nothing
  // outside the namespace; it keeps its ids and gives up every capability
  // instead.
  bool stays_root = false;
  if (started_as_root() && !become_nobody()) {
    if (!root_is_another_user_outside()) return false;
    stays_root = true;
  }
  // A process that started with capabilities alone keeps its ids and loses
  // the capabilities here; after a switch from root this only confirms it.
  if (!clear_caps()) return failed("clearing the capabilities", errno);
  // Proof rather than trust: nothing is left to act on, and nothing can
  // come back: root can't be had back, or, for a root that stays, the
  // bounding set leaves nothing any program run later could gain.
  if (holds_any_cap()) return failed("a capability is still held after clearing them", 0);
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
    return failed("no-new-privileges is not set after setting it", 0);
  }
  if (stays_root) {
    return bounding_set_empty() || failed("the capability bounding set is not empty", 0);
  }
  if (started_as_root()) return failed("the ids are still root's after switching to nobody", 0);
  return setuid(0) != 0 || failed("root can be had back after switching to nobody", 0);
}
