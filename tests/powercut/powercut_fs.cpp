// A FUSE file system for the power-cut tests that keeps, in memory, only what a strict POSIX disk
// keeps through a power cut: a file's bytes and attributes become durable when that file is
// flushed (fsync, fdatasync); a folder's entries (create, rename, unlink, link) when that folder is
// flushed. A cut throws the rest away, and the mount then serves the durable state.
//
//   quorvelle-powercut-fs <mount point> <control socket>
//
// It runs in the foreground until it is sent SIGTERM. The control socket, outside the mount, takes
// one command a connection and answers after it is done:
//   "sync"    makes everything durable (the scene a test sets up), and starts a new flush record;
//   "syncfs"  the same, sent by the preload relay when a program flushes the whole file system,
//             which the kernel never passes on to a FUSE daemon;
//   "cut"     the power cut; the answer lists the flushes since the last command ("flushed ...")
//             and what the cut threw away ("dropped ..."), then "ok".
// The FUSE loop and the control socket run on a thread each; one mutex guards the whole tree.
#define FUSE_USE_VERSION 35

#include <fuse.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Node;
using NodePtr = std::shared_ptr<Node>;

// What one inode holds now and what of it survives a cut.
struct Node {
  uint64_t ino = 0;
  mode_t mode = 0;
  std::string data;  // a file's bytes or a link's target
  std::map<std::string, NodePtr> entries;
  timespec changed{};

  mode_t durableMode = 0;
  std::string durableData;
  std::map<std::string, NodePtr> durableEntries;
  timespec durableChanged{};

  bool isFolder() const { return S_ISDIR(mode); }
  void flushData() {
    durableMode = mode;
    durableData = data;
    durableChanged = changed;
  }
  void flushEntries() {
    durableMode = mode;
    durableEntries = entries;
    durableChanged = changed;
  }
};

std::mutex treeMutex;  // guards everything below
NodePtr root;
uint64_t nextIno = 1;
// An open file or folder, which outlives its name, and the name it was opened by.
struct Handle {
  NodePtr node;
  std::string path;
};
std::map<uint64_t, Handle> handles;
uint64_t nextHandle = 1;
std::vector<std::string> flushRecord;

timespec now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

NodePtr makeNode(mode_t mode) {
  auto node = std::make_shared<Node>();
  node->ino = nextIno++;
  node->mode = mode;
  node->changed = now();
  // A new inode exists on the disk at once, empty; only its bytes and its name wait for a flush.
  node->durableMode = mode;
  node->durableChanged = node->changed;
  return node;
}

std::vector<std::string> splitPath(const char* path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char* c = path; *c; ++c) {
    if (*c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += *c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// The node at `path`, or null with `err` set.
NodePtr resolve(const char* path, int& err) {
  NodePtr node = root;
  for (const std::string& part : splitPath(path)) {
    if (!node->isFolder()) {
      err = ENOTDIR;
      return nullptr;
    }
    auto found = node->entries.find(part);
    if (found == node->entries.end()) {
      err = ENOENT;
      return nullptr;
    }
    node = found->second;
  }
  return node;
}

// The folder that holds `path` and the last name of it.
NodePtr resolveParent(const char* path, std::string& name, int& err) {
  std::vector<std::string> parts = splitPath(path);
  if (parts.empty()) {
    err = EBUSY;
    return nullptr;
  }
  name = parts.back();
  std::string parent = "/";
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent += parts[i] + "/";
  NodePtr folder = resolve(parent.c_str(), err);
  if (folder && !folder->isFolder()) {
    err = ENOTDIR;
    return nullptr;
  }
  return folder;
}

// The node behind an open handle, else the one at `path`.
NodePtr nodeOf(const char* path, fuse_file_info* fi, int& err) {
  if (fi && fi->fh) {
    auto found = handles.find(fi->fh);
    if (found != handles.end()) return found->second.node;
  }
  if (!path) {
    err = EBADF;
    return nullptr;
  }
  return resolve(path, err);
}

// The name a flushed item goes by in the record.
std::string openedAs(const char* path, fuse_file_info* fi) {
  if (path) return path;
  auto found = fi ? handles.find(fi->fh) : handles.end();
  return found == handles.end() ? "an unnamed item" : found->second.path;
}

void fillStat(const Node& node, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_ino = node.ino;
  st->st_mode = node.mode;
  st->st_nlink = node.isFolder() ? 2 : 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_size = static_cast<off_t>(node.isFolder() ? 4096 : node.data.size());
  st->st_blksize = 4096;
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_mtim = node.changed;
  st->st_ctim = node.changed;
  st->st_atim = node.changed;
}

// Makes everything reachable now durable, as a sync of the whole disk does.
void flushAll(const NodePtr& node, std::set<const Node*>& seen) {
  if (!seen.insert(node.get()).second) return;
  node->flushData();
  if (!node->isFolder()) return;
  node->flushEntries();
  for (auto& [name, child] : node->entries) flushAll(child, seen);
}

// Notes what the cut is about to throw away under `node`, which `path` names now.
void noteLosses(const NodePtr& node, const std::string& path, std::set<const Node*>& seen,
                std::vector<std::string>& dropped) {
  if (!seen.insert(node.get()).second) return;
  if (!node->isFolder()) {
    if (node->data != node->durableData) {
      dropped.push_back("dropped bytes of " + path + " (" + std::to_string(node->data.size()) + " now, " +
                        std::to_string(node->durableData.size()) + " kept)");
    }
    return;
  }
  for (auto& [name, child] : node->entries) {
    auto kept = node->durableEntries.find(name);
    if (kept == node->durableEntries.end()) {
      dropped.push_back("dropped the name " + path + name);
    } else if (kept->second != child) {
      dropped.push_back("dropped the new item at " + path + name);
    }
  }
  for (auto& [name, child] : node->durableEntries) {
    if (!node->entries.count(name)) dropped.push_back("dropped the removal of " + path + name);
  }
  // Below a name that goes, everything goes with it: only names the cut keeps are followed.
  for (auto& [name, child] : node->entries) {
    auto kept = node->durableEntries.find(name);
    if (kept != node->durableEntries.end() && kept->second == child) {
      noteLosses(child, path + name + (child->isFolder() ? "/" : ""), seen, dropped);
    }
  }
}

// Puts back the durable state of everything a durable name still reaches.
void restoreDurable(const NodePtr& node, std::set<const Node*>& seen) {
  if (!seen.insert(node.get()).second) return;
  node->mode = node->durableMode;
  node->data = node->durableData;
  node->changed = node->durableChanged;
  node->entries = node->durableEntries;
  for (auto& [name, child] : node->entries) restoreDurable(child, seen);
}

std::string cut() {
  std::string answer;
  for (const std::string& line : flushRecord) answer += line + "\n";
  std::vector<std::string> dropped;
  std::set<const Node*> seen;
  noteLosses(root, "/", seen, dropped);
  for (const std::string& line : dropped) answer += line + "\n";
  seen.clear();
  restoreDurable(root, seen);
  flushRecord.clear();
  return answer + "ok\n";
}

std::string command(const std::string& line) {
  std::lock_guard<std::mutex> lock(treeMutex);
  if (line == "cut") return cut();
  if (line == "sync" || line == "syncfs") {
    std::set<const Node*> seen;
    flushAll(root, seen);
    if (line == "sync") {
      flushRecord.clear();
    } else {
      flushRecord.push_back("flushed the whole file system");
    }
    return "ok\n";
  }
  return "unknown command\n";
}

void serveControl(int listener) {
  for (;;) {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::string line;
    char c;
    while (read(connection, &c, 1) == 1 && c != '\n') line += c;
    const std::string answer = command(line);
    for (size_t done = 0; done < answer.size();) {
      ssize_t n = write(connection, answer.data() + done, answer.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(connection);
  }
}

// The operations. Each holds the tree's mutex for its whole length.

void* initFs(fuse_conn_info*, fuse_config* cfg) {
  // Nothing may be served from the kernel's caches after a cut: no cached names or attributes,
  // and file pages are dropped on every open.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  return nullptr;
}

int getattrOp(const char* path, struct stat* st, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = nodeOf(path, fi, err);
  if (!node) return -err;
  fillStat(*node, st);
  return 0;
}

int readlinkOp(const char* path, char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = resolve(path, err);
  if (!node) return -err;
  if (!S_ISLNK(node->mode)) return -EINVAL;
  snprintf(buffer, size, "%s", node->data.c_str());
  return 0;
}

// Adds a new node under the name `path`.
int addNode(const char* path, const NodePtr& node) {
  int err = 0;
  std::string name;
  NodePtr folder = resolveParent(path, name, err);
  if (!folder) return -err;
  if (folder->entries.count(name)) return -EEXIST;
  folder->entries[name] = node;
  folder->changed = now();
  return 0;
}

int mkdirOp(const char* path, mode_t mode) {
  std::lock_guard<std::mutex> lock(treeMutex);
  return addNode(path, makeNode(S_IFDIR | (mode & 07777)));
}

int symlinkOp(const char* target, const char* path) {
  std::lock_guard<std::mutex> lock(treeMutex);
  NodePtr node = makeNode(S_IFLNK | 0777);
  // A link's target is written with the link itself.
  node->data = target;
  node->durableData = target;
  return addNode(path, node);
}

int unlinkOp(const char* path) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  std::string name;
  NodePtr folder = resolveParent(path, name, err);
  if (!folder) return -err;
  auto found = folder->entries.find(name);
  if (found == folder->entries.end()) return -ENOENT;
  if (found->second->isFolder()) return -EISDIR;
  folder->entries.erase(found);
  folder->changed = now();
  return 0;
}

int rmdirOp(const char* path) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  std::string name;
  NodePtr folder = resolveParent(path, name, err);
  if (!folder) return -err;
  auto found = folder->entries.find(name);
  if (found == folder->entries.end()) return -ENOENT;
  if (!found->second->isFolder()) return -ENOTDIR;
  if (!found->second->entries.empty()) return -ENOTEMPTY;
  folder->entries.erase(found);
  folder->changed = now();
  return 0;
}

int renameOp(const char* from, const char* to, unsigned int flags) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  std::string fromName, toName;
  NodePtr fromFolder = resolveParent(from, fromName, err);
  if (!fromFolder) return -err;
  NodePtr toFolder = resolveParent(to, toName, err);
  if (!toFolder) return -err;
  auto moving = fromFolder->entries.find(fromName);
  if (moving == fromFolder->entries.end()) return -ENOENT;
  NodePtr node = moving->second;
  const std::string fromPath = from, toPath = to;
  if (node->isFolder() && toPath.size() > fromPath.size() && toPath.compare(0, fromPath.size() + 1, fromPath + "/") == 0) {
    return -EINVAL;
  }
  auto target = toFolder->entries.find(toName);
  NodePtr replaced = target == toFolder->entries.end() ? nullptr : target->second;
  const timespec when = now();
  if (flags & RENAME_EXCHANGE) {
    if (!replaced) return -ENOENT;
    fromFolder->entries[fromName] = replaced;
    toFolder->entries[toName] = node;
    replaced->changed = when;
  } else {
    if (flags & ~RENAME_NOREPLACE) return -EINVAL;
    if (replaced && (flags & RENAME_NOREPLACE)) return -EEXIST;
    if (replaced == node) return 0;
    if (replaced && replaced->isFolder() != node->isFolder()) return node->isFolder() ? -ENOTDIR : -EISDIR;
    if (replaced && replaced->isFolder() && !replaced->entries.empty()) return -ENOTEMPTY;
    fromFolder->entries.erase(fromName);
    toFolder->entries[toName] = node;
  }
  node->changed = when;
  fromFolder->changed = when;
  toFolder->changed = when;
  return 0;
}

int linkOp(const char* from, const char* to) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = resolve(from, err);
  if (!node) return -err;
  if (node->isFolder()) return -EPERM;
  return addNode(to, node);
}

int chmodOp(const char* path, mode_t mode, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = nodeOf(path, fi, err);
  if (!node) return -err;
  node->mode = (node->mode & S_IFMT) | (mode & 07777);
  node->changed = now();
  return 0;
}

int chownOp(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }

int truncateOp(const char* path, off_t size, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = nodeOf(path, fi, err);
  if (!node) return -err;
  if (node->isFolder()) return -EISDIR;
  node->data.resize(static_cast<size_t>(size));
  node->changed = now();
  return 0;
}

int openHandle(const NodePtr& node, const char* path, fuse_file_info* fi) {
  fi->fh = nextHandle++;
  handles[fi->fh] = Handle{node, path};
  // Pages cached from before a cut must not be read after it.
  fi->keep_cache = 0;
  return 0;
}

int openOp(const char* path, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = resolve(path, err);
  if (!node) return -err;
  if (fi->flags & O_TRUNC) {
    node->data.clear();
    node->changed = now();
  }
  return openHandle(node, path, fi);
}

int createOp(const char* path, mode_t mode, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  NodePtr node = makeNode(S_IFREG | (mode & 07777));
  if (int err = addNode(path, node)) return err;
  return openHandle(node, path, fi);
}

int readOp(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = nodeOf(path, fi, err);
  if (!node) return -err;
  const size_t at = static_cast<size_t>(offset);
  if (at >= node->data.size()) return 0;
  const size_t n = std::min(size, node->data.size() - at);
  memcpy(buffer, node->data.data() + at, n);
  return static_cast<int>(n);
}

int writeOp(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = nodeOf(path, fi, err);
  if (!node) return -err;
  const size_t at = static_cast<size_t>(offset);
  if (node->data.size() < at + size) node->data.resize(at + size);
  memcpy(node->data.data() + at, buffer, size);
  node->changed = now();
  return static_cast<int>(size);
}

int fallocateOp(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  if (mode != 0) return -EOPNOTSUPP;
  int err = 0;
  NodePtr node = nodeOf(path, fi, err);
  if (!node) return -err;
  const size_t end = static_cast<size_t>(offset + length);
  if (node->data.size() < end) node->data.resize(end);
  return 0;
}

int statfsOp(const char*, struct statvfs* st) {
  memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_blocks = 1 << 22;  // 16 GiB, never the limit of a test
  st->f_bfree = st->f_blocks;
  st->f_bavail = st->f_blocks;
  st->f_files = 1 << 20;
  st->f_ffree = st->f_files;
  st->f_namemax = 255;
  return 0;
}

int releaseOp(const char*, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  handles.erase(fi->fh);
  return 0;
}

int fsyncOp(const char* path, int, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = nodeOf(path, fi, err);
  if (!node) return -err;
  node->flushData();
  flushRecord.push_back("flushed the bytes of " + openedAs(path, fi));
  return 0;
}

int opendirOp(const char* path, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = resolve(path, err);
  if (!node) return -err;
  if (!node->isFolder()) return -ENOTDIR;
  return openHandle(node, path, fi);
}

int readdirOp(const char* path, void* out, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = nodeOf(path, fi, err);
  if (!node) return -err;
  fill(out, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(out, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (auto& [name, child] : node->entries) {
    struct stat st;
    fillStat(*child, &st);
    fill(out, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int fsyncdirOp(const char* path, int, fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = nodeOf(path, fi, err);
  if (!node) return -err;
  node->flushEntries();
  flushRecord.push_back("flushed the names in " + openedAs(path, fi));
  return 0;
}

int utimensOp(const char* path, const timespec tv[2], fuse_file_info* fi) {
  std::lock_guard<std::mutex> lock(treeMutex);
  int err = 0;
  NodePtr node = nodeOf(path, fi, err);
  if (!node) return -err;
  if (tv[1].tv_nsec == UTIME_NOW) {
    node->changed = now();
  } else if (tv[1].tv_nsec != UTIME_OMIT) {
    node->changed = tv[1];
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <mount point> <control socket>\n", argv[0]);
    return 2;
  }
  root = makeNode(S_IFDIR | 0755);

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[2]);
  unlink(argv[2]);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 8) != 0) {
    perror("control socket");
    return 1;
  }
  std::thread(serveControl, listener).detach();

  fuse_operations ops{};
  ops.init = initFs;
  ops.getattr = getattrOp;
  ops.readlink = readlinkOp;
  ops.mkdir = mkdirOp;
  ops.symlink = symlinkOp;
  ops.unlink = unlinkOp;
  ops.rmdir = rmdirOp;
  ops.rename = renameOp;
  ops.link = linkOp;
  ops.chmod = chmodOp;
  ops.chown = chownOp;
  ops.truncate = truncateOp;
  ops.open = openOp;
  ops.create = createOp;
  ops.read = readOp;
  ops.write = writeOp;
  ops.fallocate = fallocateOp;
  ops.statfs = statfsOp;
  ops.release = releaseOp;
  ops.fsync = fsyncOp;
  ops.opendir = opendirOp;
  ops.readdir = readdirOp;
  ops.releasedir = releaseOp;
  ops.fsyncdir = fsyncdirOp;
  ops.utimens = utimensOp;

  // In the foreground and on one thread (the control socket has a thread of its own): the tree is
  // in memory and each operation is short.
  char foreground[] = "-f";
  char oneThread[] = "-s";
  char options[] = "-odefault_permissions,fsname=powercut";
  char* fuseArgs[] = {argv[0], argv[1], foreground, oneThread, options, nullptr};
  return fuse_main(5, fuseArgs, &ops, nullptr);
}
