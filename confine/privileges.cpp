// SPDX-License-Identifier: BSD-2-Clause
// Privileges: what the monitor gives up once its capture socket is open.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "confine/confine.h"

StepFailure privilege_failure{nullptr, 0};

namespace {

// Records the step that failed; false, for the caller to return.
bool failed(const char *step, int error) {
  privilege_failure = {step, error};
  return false;
}

// A root start becomes the package's own user, so that no other program
// shares its uid (which could signal it, stop it or lower its file-size
// limit); else `nobody` (a build from source); else 65534.
constexpr const char *kOwnUser = "_udp-sniffer";
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// Capabilities by raw system calls, so that no library but libc is
// needed; version 3 has 64 capability bits in two words.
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
// no-new-privileges already rules out; emptied too where CAP_SETPCAP allows
// (root, as a rule), left as it is otherwise.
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

// A file of procfs, and the steps that read it, in words.
struct ProcFile {
  const char *path;
  const char *opening;
  const char *reading;
  const char *not_procfs;
};

// The steps' words, all from the path: a failure says which file and step.
#define PROC_FILE(path) \
  ProcFile { path, "opening " path, "reading " path, path " is not on procfs" }
constexpr ProcFile kUidMap = PROC_FILE("/proc/self/uid_map");
constexpr ProcFile kGidMap = PROC_FILE("/proc/self/gid_map");
constexpr ProcFile kOverflowUid = PROC_FILE("/proc/sys/kernel/overflowuid");
constexpr ProcFile kOverflowGid = PROC_FILE("/proc/sys/kernel/overflowgid");
constexpr ProcFile kStatus = PROC_FILE("/proc/self/status");
#undef PROC_FILE

// Reads `file` whole into `text` (`room` bytes, one spare), its length in
// `got`; false with the failure recorded. Only procfs is believed: a file
// system mounted over /proc could say anything.
bool read_procfs(const ProcFile &file, char *text, std::size_t room, std::size_t &got) {
  const int fd = open(file.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(file.opening, errno);
  struct statfs fs {};
  const bool on_procfs = fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  got = 0;
  ssize_t n = 0;
  while (got < room - 1 && (n = read(fd, text + got, room - 1 - got)) > 0) {
    got += static_cast<std::size_t>(n);
  }
  const int read_error = errno;
  close(fd);
  if (!on_procfs) return failed(file.not_procfs, 0);
  return n >= 0 || failed(file.reading, read_error);
}

// A uid_map line: `count` ids from `inside` on are those from `outside` on
// in the parent namespace.
struct MapRange {
  std::uint64_t inside, outside, count;
};

// The kernel allows at most 340 lines of three numbers of up to ten digits.
constexpr std::size_t kMaxRanges = 340;

// The ranges of a uid_map's text, numbers padded with spaces; how many.
std::size_t parse_map(const char *text, std::size_t length, MapRange (&ranges)[kMaxRanges]) {
  std::uint64_t fields[3] = {0, 0, 0};
  int field = 0;
  bool digits = false;
  std::size_t count = 0;
  for (std::size_t i = 0; i <= length; ++i) {
    const char c = i < length ? text[i] : '\n';
    if (c >= '0' && c <= '9') {
      if (field < 3) fields[field] = fields[field] * 10 + static_cast<unsigned>(c - '0');
      digits = true;
      continue;
    }
    if (digits) ++field;
    digits = false;
    if (c != '\n') continue;
    if (field == 3 && fields[2] > 0 && count < kMaxRanges) {
      ranges[count++] = {fields[0], fields[1], fields[2]};
    }
    fields[0] = fields[1] = fields[2] = 0;
    field = 0;
  }
  return count;
}

// The ranges of the map `file` (a uid_map or gid_map) and how many; false
// with the failure recorded.
bool read_map(const ProcFile &file, MapRange (&ranges)[kMaxRanges], std::size_t &count) {
  char text[kMaxRanges * 33 + 1];
  std::size_t got = 0;
  if (!read_procfs(file, text, sizeof text, got)) return false;
  count = parse_map(text, got, ranges);
  return true;
}

// The number a procfs file such as /proc/sys/kernel/overflowuid holds.
bool read_overflow(const ProcFile &file, std::uint64_t &number) {
  char text[16];
  std::size_t got = 0;
  if (!read_procfs(file, text, sizeof text, got)) return false;
  number = 0;
  for (std::size_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

// procfs's root directory, owned by the host's root and its group: seen
// here as the ids they map to, or the overflow ids.
bool proc_root(struct stat &root) {
  const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed("opening /proc", errno);
  struct statfs fs {};
  const bool seen = fstatfs(fd, &fs) == 0 && fstat(fd, &root) == 0;
  const int error = errno;
  close(fd);
  if (!seen) return failed("looking at /proc", error);
  // procfs's own root, not a directory of it mounted there.
  constexpr ino_t kProcRootInode = 1;
  return (fs.f_type == PROC_SUPER_MAGIC && root.st_ino == kProcRootInode) ||
         failed("/proc is not the root of a procfs", 0);
}

// Whether the host's uid 0 is mapped nowhere in this user namespace: were
// it, root here could setresuid to it and own every root file. The map
// can't tell (it names the parent namespace's ids only, and a file bound
// over it is still procfs); the kernel can: procfs's root, the host
// root's, shows as the overflow uid exactly when that root is unmapped
// here, provided the overflow uid is itself unmapped.
bool host_root_unmapped(const MapRange *ranges, std::size_t count) {
  std::uint64_t overflow = 0;
  if (!read_overflow(kOverflowUid, overflow)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (overflow >= ranges[i].inside && overflow - ranges[i].inside < ranges[i].count) {
      return failed("the overflow uid is mapped in this user namespace", 0);
    }
  }
  struct stat root {};
  return proc_root(root) &&
         (root.st_uid == overflow ||
          failed("root outside is mapped in this user namespace (it owns /proc here)", 0));
}

// `id` of this namespace in the parent one, by the map `file`; false with
// the failure recorded, `unmapped` where the map leaves it out.
bool outside_id(const ProcFile &file, std::uint64_t id, const char *unmapped,
                std::uint64_t &outside) {
  MapRange ranges[kMaxRanges];
  std::size_t count = 0;
  if (!read_map(file, ranges, count)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (id >= ranges[i].inside && id - ranges[i].inside < ranges[i].count) {
      outside = ranges[i].outside + (id - ranges[i].inside);
      return true;
    }
  }
  return failed(unmapped, 0);
}

// The line `field` ("Uid:", "Gid:") of /proc/self/status shows `id` alone,
// as real, effective, saved and file-system id.
bool status_shows(const char *text, std::size_t length, const char *field, std::uint64_t id) {
  const std::size_t field_length = strlen(field);
  for (std::size_t at = 0; at + field_length <= length;) {
    if ((at == 0 || text[at - 1] == '\n') && memcmp(text + at, field, field_length) == 0) {
      int numbers = 0;
      std::size_t i = at + field_length;
      while (i < length && text[i] != '\n') {
        if (text[i] < '0' || text[i] > '9') {
          ++i;
          continue;
        }
        std::uint64_t n = 0;
        for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
          n = n * 10 + static_cast<unsigned>(text[i] - '0');
          if (n > UINT32_MAX) return false;
        }
        if (n != id) return false;
        ++numbers;
      }
      return numbers == 4;
    }
    const void *next = memchr(text + at, '\n', length - at);
    if (next == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char *>(next) - text) + 1;
  }
  return false;
}

// A user or a group: its map, its overflow id and its failures in words.
struct IdKind {
  const ProcFile &map;
  const ProcFile &overflow;
  const char *unmapped;
  const char *zero_outside;
  const char *owns_proc;
};
constexpr IdKind kUser = {
    kUidMap, kOverflowUid, "the unprivileged user is not mapped in this user namespace",
    "the unprivileged user is root outside this user namespace",
    "the unprivileged user is root outside this user namespace (it owns /proc here)"};
constexpr IdKind kGroup = {
    kGidMap, kOverflowGid, "the unprivileged user's group is not mapped in this user namespace",
    "the unprivileged user's group is group 0 outside this user namespace",
    "the unprivileged user's group is group 0 outside this user namespace (it owns /proc here)"};

// `id` is not id 0 one namespace up: by the map, and by `root_owner`, the
// owner of procfs's root as seen here (the host's id 0, or the overflow id
// where that is unmapped, which leaves this check blind).
bool not_zero_outside(const IdKind &kind, std::uint64_t id, std::uint64_t root_owner) {
  std::uint64_t outside = 0;
  if (!outside_id(kind.map, id, kind.unmapped, outside)) return false;
  if (outside == 0) return failed(kind.zero_outside, 0);
  std::uint64_t overflow = 0;
  if (!read_overflow(kind.overflow, overflow)) return false;
  return root_owner != id || id == overflow || failed(kind.owns_proc, 0);
}

// After the switch, proof that the new user and group are not the host's
// root or its group, whatever the user database said: procfs shows that
// user alone, and neither id is id 0 outside.
bool not_root_outside(uid_t uid, gid_t gid) {
  char status[8192];
  std::size_t got = 0;
  if (!read_procfs(kStatus, status, sizeof status, got)) return false;
  if (!status_shows(status, got, "Uid:", uid) || !status_shows(status, got, "Gid:", gid)) {
    return failed("/proc/self/status does not show the unprivileged user's ids alone", 0);
  }
  struct stat root {};
  return proc_root(root) && not_zero_outside(kUser, uid, root.st_uid) &&
         not_zero_outside(kGroup, gid, root.st_gid);
}

// All three user and group ids, no supplementary groups; setresuid from
// root also empties the capability sets.
bool become_unprivileged() {
  uid_t uid = kNobodyUid;
  gid_t gid = kNobodyGid;
  const passwd *pw = getpwnam(kOwnUser);
  if (pw == nullptr) pw = getpwnam("nobody");
  if (pw != nullptr) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  // A user that is root, or in root's group, would drop nothing.
  if (uid == 0 || gid == 0) {
    return failed("the unprivileged user is user or group 0 in the user database", 0);
  }
  if (setgroups(0, nullptr) != 0) return failed("dropping the supplementary groups", errno);
  if (setresgid(gid, gid, gid) != 0) {
    return failed("switching to the unprivileged user's group", errno);
  }
  if (setresuid(uid, uid, uid) != 0) return failed("switching to the unprivileged user", errno);
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (getresuid(&ru, &eu, &su) == 0 && ru == uid && eu == uid && su == uid &&
      getresgid(&rg, &eg, &sg) == 0 && rg == gid && eg == gid && sg == gid &&
      getgroups(0, nullptr) == 0) {
    return not_root_outside(uid, gid);
  }
  return failed("the ids after switching to the unprivileged user are not that user's alone", 0);
}

// Root of a user namespace is only a user outside when its uid 0 is
// another uid in the parent (an ordinary user's `unshare -r`; root's uid 0
// is uid 0 outside too) and the host's root is mapped nowhere in it. When
// the map shows no such namespace, the caller's failure stays recorded.
bool root_is_another_user_outside() {
  MapRange ranges[kMaxRanges];
  std::size_t count = 0;
  if (!read_map(kUidMap, ranges, count)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (ranges[i].inside != 0) continue;
    // All ids mapped to themselves: the initial namespace.
    if (ranges[i].outside == 0 && ranges[i].count == 4294967295U) return false;
    if (ranges[i].outside == 0) {
      return failed("root of this user namespace is root outside it too", 0);
    }
    return host_root_unmapped(ranges, count);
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
  // Root of an ordinary user's `unshare -r` (only root mapped) has no user
  // to become and holds nothing outside: it keeps its ids, gives up every
  // capability.
  bool stays_root = false;
  if (started_as_root() && !become_unprivileged()) {
    // Once switched, a failed check is final: only root that found no user
    // to become may stay.
    if (!started_as_root() || !root_is_another_user_outside()) return false;
    stays_root = true;
  }
  // A start with capabilities alone loses them here; after a switch from
  // root this only confirms it.
  if (!clear_caps()) return failed("clearing the capabilities", errno);
  // Proof, not trust: nothing is held, and nothing comes back (root can't
  // be had again; a root that stays has an empty bounding set).
  if (holds_any_cap()) return failed("a capability is still held after clearing them", 0);
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
    return failed("no-new-privileges is not set after setting it", 0);
  }
  if (stays_root) {
    return bounding_set_empty() || failed("the capability bounding set is not empty", 0);
  }
  if (started_as_root()) {
    return failed("the ids are still root's after switching to the unprivileged user", 0);
  }
  return setuid(0) != 0 ||
         failed("root can be had back after switching to the unprivileged user", 0);
}
