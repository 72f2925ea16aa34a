// SPDX-License-Identifier: BSD-2-Clause
// Privileges: what the monitor gives up once its capture socket is open.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "capture/capture.h"

namespace {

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
    if (held < 0) return errno == EINVAL;  // past the last capability the kernel knows
    if (held == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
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
  return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 || errno == EINVAL;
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
  if (uid == 0 || gid == 0) return false;  // a `nobody` that is root would drop nothing
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    return false;
  }
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  return getresuid(&ru, &eu, &su) == 0 && ru == uid && eu == uid && su == uid &&
         getresgid(&rg, &eg, &sg) == 0 && rg == gid && eg == gid && sg == gid &&
         getgroups(0, nullptr) == 0;
}

// The initial user namespace maps every id to itself; any other maps less
// (`unshare -r` maps one id) or maps them elsewhere. A namespace that maps
// everything as the initial one does, were there one, has `nobody` mapped
// too, so it never needs the fallback below.
bool in_child_user_namespace() {
  static constexpr char kInitialMap[] = "0 0 4294967295";
  const int fd = open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // unknown: no fallback
  char text[256];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  // The kernel pads the three numbers with spaces; squeeze them to one.
  char squeezed[sizeof text];
  std::size_t n = 0;
  for (ssize_t i = 0; i < got; ++i) {
    const bool space = text[i] == ' ' || text[i] == '\n';
    if (space && (n == 0 || squeezed[n - 1] == ' ')) continue;
    squeezed[n++] = space ? ' ' : text[i];
  }
  if (n > 0 && squeezed[n - 1] == ' ') --n;
  squeezed[n] = '\0';
  return std::strcmp(squeezed, kInitialMap) != 0;
}

}  // namespace

bool drop_privileges() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (!clear_ambient_caps() || !empty_bounding_set()) return false;
  // Root of a user namespace of its own (`unshare -r`, where only root is
  // mapped) has no `nobody` to become, and holds nothing outside the
  // namespace; it keeps its ids and gives up every capability instead.
  bool stays_root = false;
  if (started_as_root() && !become_nobody()) {
    if (!in_child_user_namespace()) return false;
    stays_root = true;
  }
  // A process that started with capabilities alone keeps its ids and loses
  // the capabilities here; after a switch from root this only confirms it.
  if (!clear_caps()) return false;
  // Proof rather than trust: nothing is left to act on, and nothing can
  // come back: root can't be had back, or, for a root that stays, the
  // bounding set leaves nothing any program run later could gain.
  if (holds_any_cap() || prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return false;
  if (stays_root) return bounding_set_empty();
  return !started_as_root() && setuid(0) != 0;
}
