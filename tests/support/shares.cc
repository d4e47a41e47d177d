#include "support/shares.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/nodes.h"

namespace tallyrn::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Far beyond what starting a server or a mount takes on a loaded machine.
constexpr auto kStartPatience = std::chrono::seconds(20);

// Whether something listens on 127.0.0.1:`port`.
bool Listening(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return connected;
}

// A port of the loopback that nothing listens on now.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(s);
  return port;
}

// Waits until a server listens on `port` or `server` ends.
bool AwaitListening(int port, StartedProcess& server) {
  const auto deadline = Clock::now() + kStartPatience;
  while (Clock::now() < deadline && server.Running()) {
    if (Listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// What is missing of `programs`, as a reason to skip; empty when none is.
std::string Missing(const std::vector<std::pair<std::string, std::string>>& programs) {
  if (geteuid() != 0) return "not root: the servers and the FUSE mounts need it";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse cannot be opened here";
  for (const auto& [program, package] : programs) {
    if (ProgramOnPath(program).empty()) return "no " + program + " on the PATH (Debian: " + package + ")";
  }
  return "";
}

std::string Failed(const std::string& what, StartedProcess& process) {
  process.Kill();
  const ProcessResult result = process.Wait();
  return what + " (exit " + std::to_string(result.exit_code) + "): " + result.out + result.err;
}

}  // namespace

NetworkShare::NetworkShare(Kind kind) {
  fs::create_directories(root());
  if (kind == Kind::kSshfs) {
    StartSshfs();
  } else {
    StartSmb();
  }
}

NetworkShare::~NetworkShare() {
  struct stat below {};
  stat(dir_.path().c_str(), &below);
  for (const std::string& at : mounts_) {
    struct stat above {};
    const bool mounted = stat(at.c_str(), &above) != 0 || above.st_dev != below.st_dev;
    if (mounted && !UnmountFuse(at)) ADD_FAILURE() << "cannot unmount " << at;
  }
  clients_.clear();
  // SIGTERM, so that smbd ends the processes it started for its clients
  // (its process group, which it leads: it is not started with
  // --no-process-group, else its group would be this program's).
  if (server_ != nullptr && server_->Running()) {
    kill(server_->pid(), SIGTERM);
    server_->Wait();
  }
}

void NetworkShare::AwaitMount(const fs::path& path, const std::string& what) {
  struct stat below {};
  stat(root().c_str(), &below);
  const auto deadline = Clock::now() + kStartPatience;
  while (Clock::now() < deadline) {
    struct stat above {};
    if (stat(path.c_str(), &above) == 0 && S_ISDIR(above.st_mode) && above.st_dev != below.st_dev) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  why_not_ = what + ": " + path.string() + " did not appear";
}

void NetworkShare::StartSshfs() {
  why_not_ = Missing({{"sshd", "openssh-server"}, {"ssh-keygen", "openssh-client"}, {"sshfs", "sshfs"}});
  if (!why_not_.empty()) return;
  for (const char* key : {"host_key", "user_key"}) {
    const ProcessResult made =
        RunProcess(ProgramOnPath("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", (dir_ / key).string()}, "/");
    if (made.exit_code != 0) {
      why_not_ = "ssh-keygen fails here: " + made.err;
      return;
    }
  }
  fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
  // sshd insists on its privilege separation directory.
  fs::create_directories("/run/sshd");
  const int port = FreePort();
  WriteBytes(dir_ / "sshd_config",
             "ListenAddress 127.0.0.1:" + std::to_string(port) + "\nHostKey " + (dir_ / "host_key").string() +
                 "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                 "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                 "UsePAM no\nStrictModes no\nPidFile none\nSubsystem sftp internal-sftp\n");
  server_ = std::make_unique<StartedProcess>(ProgramOnPath("sshd"),
                                             std::vector<std::string>{"-D", "-e", "-f", (dir_ / "sshd_config").string()},
                                             "/");
  if (!AwaitListening(port, *server_)) {
    why_not_ = Failed("sshd does not start here", *server_);
    return;
  }
  for (int n = 1; n <= 2; ++n) {
    const fs::path at = dir_ / ("node" + std::to_string(n));
    fs::create_directories(at);
    // The directory cache off: with it, a listing is some 20 s behind the
    // other node's changes, and a released lock seems held all that while.
    const ProcessResult mount = RunProcess(
        ProgramOnPath("sshfs"),
        {"root@127.0.0.1:" + root().string(), at.string(), "-o",
         "port=" + std::to_string(port) + ",IdentityFile=" + (dir_ / "user_key").string() +
             ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,dir_cache=no"},
        "/");
    if (mount.exit_code != 0) {
      why_not_ = "sshfs cannot mount here (exit " + std::to_string(mount.exit_code) + "): " + mount.err;
      return;
    }
    mounts_.push_back(at.string());
    AwaitMount(at, "sshfs");
    if (!why_not_.empty()) return;
    nodes_.push_back(at);
  }
}

void NetworkShare::StartSmb() {
  why_not_ = Missing({{"smbd", "samba"}, {"smbnetfs", "smbnetfs"}});
  if (!why_not_.empty()) return;
  // smbnetfs reaches a server on the SMB port alone.
  if (Listening(445)) {
    why_not_ = "port 445 of the loopback is taken by another SMB server";
    return;
  }
  const fs::path state = dir_ / "samba";
  for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log"}) fs::create_directories(state / sub);
  std::string config = "[global]\nserver role = standalone server\ninterfaces = lo\nbind interfaces only = yes\n"
                       "smb ports = 445\nmap to guest = Bad User\nguest account = root\nload printers = no\n"
                       "printcap name = /dev/null\ndisable spoolss = yes\n";
  for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc"}) {
    config += std::string(sub) + (std::string(sub) == "ncalrpc" ? " dir = " : " directory = ") + (state / sub).string() + "\n";
  }
  config += "log file = " + (state / "log" / "smbd.log").string() + "\n[module]\npath = " + root().string() +
            "\nread only = no\nguest ok = yes\nforce user = root\n";
  WriteBytes(state / "smb.conf", config);
  server_ = std::make_unique<StartedProcess>(
      ProgramOnPath("smbd"),
      std::vector<std::string>{"--foreground", "-s", (state / "smb.conf").string()}, "/");
  if (!AwaitListening(445, *server_)) {
    why_not_ = Failed("smbd does not start here", *server_);
    return;
  }
  // smbnetfs reads its configuration and the client's smb.conf from
  // $HOME/.smb. Its negative cache is kept short: a name looked up in vain
  // is otherwise taken to be missing for 3 s. (Turning the cache off hangs
  // smbnetfs 0.6.3 at its start.)
  const fs::path home = dir_ / "home";
  fs::create_directories(home / ".smb");
  WriteBytes(home / ".smb" / "smb.conf", "[global]\n");
  WriteBytes(home / ".smb" / "smbnetfs.conf",
             "smb_query_browsers \"false\"\nuse_libsecret \"false\"\nneg_cache_timeout 1\nauth \"guest\" \"\"\n");
  fs::permissions(home / ".smb" / "smbnetfs.conf", fs::perms::owner_read | fs::perms::owner_write);
  for (int n = 1; n <= 2; ++n) {
    const fs::path at = dir_ / ("node" + std::to_string(n));
    fs::create_directories(at);
    clients_.push_back(std::make_unique<StartedProcess>(
        ProgramOnPath("smbnetfs"),
        std::vector<std::string>{at.string(), "-f", "-o", "config=" + (home / ".smb" / "smbnetfs.conf").string()}, "/",
        std::map<std::string, std::string>{{"HOME", home.string()}}));
    mounts_.push_back(at.string());
    AwaitMount(at / "127.0.0.1" / "module", "smbnetfs");
    if (!why_not_.empty()) {
      why_not_ = Failed(why_not_ + "; smbnetfs", *clients_.back());
      return;
    }
    nodes_.push_back(at / "127.0.0.1" / "module");
  }
}

}  // namespace tallyrn::testing
