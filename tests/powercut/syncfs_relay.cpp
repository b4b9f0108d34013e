// Preloaded into the programs a power-cut test runs: the kernel never tells a FUSE daemon that a
// program flushed the whole file system (syncfs), so this passes the flush on to the power-cut
// file system named by QUORVELLE_POWERCUT_CONTROL, and returns only once it is durable there.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr long kFuseMagic = 0x65735546;

// Sends "syncfs" to the control socket and waits for its answer.
int relay(const char* control) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", control);
  int result = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && write(fd, "syncfs\n", 7) == 7) {
    char answer[8];
    result = read(fd, answer, sizeof answer) > 0 ? 0 : -1;
  }
  close(fd);
  return result;
}

}  // namespace

extern "C" int syncfs(int fd) {
  using Syncfs = int (*)(int);
  static Syncfs real = reinterpret_cast<Syncfs>(dlsym(RTLD_NEXT, "syncfs"));
  const int result = real(fd);
  const char* control = getenv("QUORVELLE_POWERCUT_CONTROL");
  struct statfs info;
  if (result == 0 && control && fstatfs(fd, &info) == 0 && info.f_type == kFuseMagic) return relay(control);
  return result;
}
