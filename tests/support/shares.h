#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/module.h"
#include "support/process.h"

namespace tallyrn::testing {

// A directory of this machine served over a network file system on the
// loopback and mounted twice, as two nodes that share it see it. The
// server and the clients are stopped and the mounts unmounted when the
// object goes.
class NetworkShare {
 public:
  enum class Kind {
    kSshfs,  // sshd with a key made for the test, sshfs with dir_cache=no
    kSmb,    // smbd with a configuration of its own, smbnetfs
  };
  explicit NetworkShare(Kind kind);
  ~NetworkShare();
  NetworkShare(const NetworkShare&) = delete;
  NetworkShare& operator=(const NetworkShare&) = delete;

  // Why there is no share here; empty when there is.
  const std::string& why_not() const { return why_not_; }
  // The served directory, on this machine's own file system.
  std::filesystem::path root() const { return dir_ / "served"; }
  // The served directory as node 1 or 2 mounts it.
  std::filesystem::path node(int n) const { return nodes_.at(n - 1); }

 private:
  void StartSshfs();
  void StartSmb();
  // Waits until `path` is a directory on another device than root(); sets
  // why_not_ when it does not become one.
  void AwaitMount(const std::filesystem::path& path, const std::string& what);

  TempDir dir_;  // first: removed after everything mounted in it is gone
  std::string why_not_;
  std::unique_ptr<StartedProcess> server_;
  std::vector<std::unique_ptr<StartedProcess>> clients_;
  std::vector<std::string> mounts_;
  std::vector<std::filesystem::path> nodes_;
};

}  // namespace tallyrn::testing
