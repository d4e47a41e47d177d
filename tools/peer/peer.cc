// tallyrn-peer: another program of the module's world, for the concurrency
// test. Like the host game and the module's own programs it keeps to the
// lock-file convention, and like them it knows the files only by their
// record layouts:
//
//   tallyrn-peer HOSTDIR DATADIR VARIANT HOLDERS_LOG STOP_FILE
//
// Until STOP_FILE exists it adds 1 to the Gold or Bank of a random player in
// HOSTDIR's player file under that file's lock, or to the Amount of a random
// entry of DATADIR's debt ledger under the locks of the ledger's temporary
// file and of the ledger, in that order. VARIANT (0 to 2) picks the
// spelling of its lock files. Every hold is logged to HOLDERS_LOG as
// "<pid> <file> start" and "<pid> <file> end". At exit it prints what it
// added and what it saw go wrong:
//
//   host <k> gold <n>        added n to Gold of record k (from 0)
//   host <k> bank <n>
//   ledger <k> <n>           added n to Amount of entry k
//   clashes <n>              holds in which the file changed under us
//   lost <n>                 holds whose lock file was gone at release
//   shrunk <n>, replaced <n> samples of the player file shorter than at
//                            start, or with another inode
//   holds <n>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace {

constexpr size_t kHostRecord = 236;
constexpr size_t kGoldOffset = 109;
constexpr size_t kBankOffset = 113;
constexpr size_t kDebtRecord = 168;
constexpr size_t kAmountOffset = 162;

// Each peer spells its lock files its own way, as programs written for a
// case-blind file system do.
constexpr const char* kHostLocks[] = {"player.daX", "PLAYER.DAX", "Player.DaX"};
constexpr const char* kTempLocks[] = {"$$shop$$.tmX", "$$SHOP$$.TMX", "$$Shop$$.TmX"};
constexpr const char* kLedgerLocks[] = {"minus.daX", "MINUS.DAX", "Minus.DaX"};

bool SameIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
    char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// The entry of `dir` named `name` in any case, or "" when there is none.
std::string FindIgnoringCase(const std::string& dir, const char* name) {
  std::string found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (SameIgnoringCase(e->d_name, name)) found = e->d_name;
    }
    closedir(d);
  }
  return found;
}

// Whether `dir` holds another spelling of lock `mine`.
bool OtherSpellingExists(const std::string& dir, const char* mine) {
  bool other = false;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (SameIgnoringCase(e->d_name, mine) && std::strcmp(e->d_name, mine) != 0) other = true;
    }
    closedir(d);
  }
  return other;
}

bool ReadAll(int fd, std::string* bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  bytes->assign(static_cast<size_t>(st.st_size), '\0');
  return pread(fd, bytes->data(), bytes->size(), 0) == static_cast<ssize_t>(bytes->size());
}

int32_t GetI32(const std::string& b, size_t at) {
  uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<uint8_t>(b[at + i]);
  return static_cast<int32_t>(u);
}

void PutI32(std::string& b, size_t at, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(u >> (8 * i));
}

class Peer {
 public:
  Peer(std::string host_dir, std::string data_dir, int variant, std::string log, std::string stop)
      : host_dir_(std::move(host_dir)),
        data_dir_(std::move(data_dir)),
        variant_(variant),
        stop_(std::move(stop)),
        random_(static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(time(nullptr))) {
    log_fd_ = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    host_path_ = host_dir_ + "/" + FindIgnoringCase(host_dir_, "player.dat");
    ledger_path_ = data_dir_ + "/" + FindIgnoringCase(data_dir_, "MINUS.DAT");
    struct stat st;
    if (stat(host_path_.c_str(), &st) == 0) {
      host_inode_ = st.st_ino;
      host_size_ = st.st_size;
    }
  }

  bool Ready() const { return log_fd_ >= 0 && host_inode_ != 0; }

  void Run() {
    while (!Stopped()) {
      if (Draw(2) == 0) {
        AddToHost();
      } else {
        AddToLedger();
      }
      Sample();
      Pause(1000, 5000);
    }
  }

  void Report() const {
    for (const auto& [key, n] : host_) std::printf("host %zu %s %d\n", key.first, key.second ? "bank" : "gold", n);
    for (const auto& [k, n] : ledger_) std::printf("ledger %zu %d\n", k, n);
    std::printf("clashes %d\nlost %d\nshrunk %d\nreplaced %d\nholds %d\n", clashes_, lost_, shrunk_, replaced_,
                holds_);
  }

 private:
  bool Stopped() const { return access(stop_.c_str(), F_OK) == 0; }
  int Draw(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  void Pause(int min_us, int max_us) { usleep(static_cast<useconds_t>(min_us + Draw(max_us - min_us + 1))); }

  // Takes the lock file `name` in `dir`: created exclusively, then the
  // directory is looked at again for another program's spelling of it; on
  // one, ours goes and we try again after a random 1 to 5 ms. Returns false
  // when told to stop meanwhile.
  bool Lock(const std::string& dir, const char* name) {
    const std::string path = dir + "/" + name;
    while (!Stopped()) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) {
        Pause(200, 1000);
        continue;
      }
      close(fd);
      if (!OtherSpellingExists(dir, name)) return true;
      unlink(path.c_str());
      Pause(1000, 5000);
    }
    return false;
  }

  void Unlock(const std::string& dir, const char* name) {
    if (unlink((dir + "/" + name).c_str()) != 0) ++lost_;
  }

  void Mark(const char* file, const char* what) {
    char line[64];
    int n = std::snprintf(line, sizeof line, "%d %s %s\n", getpid(), file, what);
    [[maybe_unused]] ssize_t put = write(log_fd_, line, static_cast<size_t>(n));
  }

  // Adds 1 to the 32-bit field at `field` of a random whole record of the
  // file, written back in place as the whole record. Returns the record's
  // number, or -1 when there was none. A file that is not as we left it
  // before we let go means someone else wrote it while we held its lock.
  long AddOne(const std::string& path, size_t record_size, size_t field) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return -1;
    std::string image;
    long k = -1;
    if (ReadAll(fd, &image) && image.size() >= record_size) {
      k = Draw(static_cast<int>(image.size() / record_size));
      const size_t at = static_cast<size_t>(k) * record_size;
      std::string record = image.substr(at, record_size);
      PutI32(record, field, GetI32(record, field) + 1);
      if (pwrite(fd, record.data(), record.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(record.size())) {
        std::perror(path.c_str());
      }
      image.replace(at, record_size, record);
      Pause(0, 200);  // a program holds a lock for a moment
      std::string now;
      if (!ReadAll(fd, &now) || now != image) ++clashes_;
    }
    close(fd);
    return k;
  }

  void AddToHost() {
    const char* lock = kHostLocks[variant_];
    if (!Lock(host_dir_, lock)) return;
    Mark("host", "start");
    const bool bank = Draw(2) == 1;
    long k = AddOne(host_path_, kHostRecord, bank ? kBankOffset : kGoldOffset);
    if (k >= 0) ++host_[{static_cast<size_t>(k), bank}];
    ++holds_;
    Mark("host", "end");
    Unlock(host_dir_, lock);
  }

  void AddToLedger() {
    const char* temp_lock = kTempLocks[variant_];
    const char* lock = kLedgerLocks[variant_];
    if (!Lock(data_dir_, temp_lock)) return;
    Mark("ledger-temp", "start");
    if (Lock(data_dir_, lock)) {
      Mark("ledger", "start");
      long k = AddOne(ledger_path_, kDebtRecord, kAmountOffset);
      if (k >= 0) ++ledger_[static_cast<size_t>(k)];
      ++holds_;
      Mark("ledger", "end");
      Unlock(data_dir_, lock);
    }
    Mark("ledger-temp", "end");
    Unlock(data_dir_, temp_lock);
  }

  void Sample() {
    struct stat st;
    if (stat(host_path_.c_str(), &st) != 0 || st.st_ino != host_inode_) {
      ++replaced_;
    } else if (st.st_size < host_size_) {
      ++shrunk_;
    }
  }

  std::string host_dir_;
  std::string data_dir_;
  int variant_;
  std::string stop_;
  std::mt19937 random_;
  int log_fd_ = -1;
  std::string host_path_;
  std::string ledger_path_;
  ino_t host_inode_ = 0;
  off_t host_size_ = 0;
  std::map<std::pair<size_t, bool>, int> host_;  // (record, bank) -> additions
  std::map<size_t, int> ledger_;
  int clashes_ = 0;
  int lost_ = 0;
  int shrunk_ = 0;
  int replaced_ = 0;
  int holds_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || argv[3][0] < '0' || argv[3][0] > '2' || argv[3][1] != '\0') {
    std::fprintf(stderr, "usage: tallyrn-peer HOSTDIR DATADIR VARIANT(0-2) HOLDERS_LOG STOP_FILE\n");
    return 2;
  }
  Peer peer(argv[1], argv[2], argv[3][0] - '0', argv[4], argv[5]);
  if (!peer.Ready()) {
    std::fprintf(stderr, "tallyrn-peer: no player file in %s, or no log %s\n", argv[1], argv[4]);
    return 1;
  }
  peer.Run();
  peer.Report();
  return 0;
}
