/*
 * Turns the text of an strace log into TracedCall records and answers questions about them.
 * ParseTrace goes through the log line by line, numbers the calls it accepts per name, and finds
 * the file from the path shown for a descriptor or from the quoted names. Both ways end in
 * RelativeTo, whose empty result marks a path outside the root; ChangesFiles rests on that.
 * WriteSpan reads its numbers back from the kept argument text, and Text builds on WriteSpan.
 */
#include "support/traced_calls.h"

#include <cctype>
#include <map>
#include <set>
#include <sstream>

namespace tallyrn::testing {

namespace {

// The string strace quoted from `at` (at the opening quote); `at` ends past
// its closing quote.
std::optional<std::string> QuotedAt(const std::string& text, size_t& at) {
  at = text.find('"', at);
  if (at == std::string::npos) return std::nullopt;
  std::string value;
  for (++at; at < text.size(); ++at) {
    // The character after a backslash is taken as it stands, so an escaped quote does not end the
    // string. Other escapes are not decoded: \n yields the letter n.
    if (text[at] == '\\' && at + 1 < text.size()) {
      value += text[++at];
    } else if (text[at] == '"') {
      ++at;
      return value;
    } else {
      value += text[at];
    }
  }
  return std::nullopt;
}

// The path strace showed for the descriptor that the arguments start with
// ("6</mnt/DATA/TALLYRN.JNL>"), and whether "(deleted)" followed it.
std::optional<std::string> DescriptorPath(const std::string& args, bool* deleted) {
  const size_t comma = args.find(", ");
  const size_t open = args.find('<');
  // A '<' past the first ", " belongs to a later argument, so the first one shows no path.
  if (open == std::string::npos || (comma != std::string::npos && open > comma)) return std::nullopt;
  const size_t close = args.find('>', open);
  if (close == std::string::npos) return std::nullopt;
  if (deleted != nullptr) *deleted = args.compare(close + 1, 9, "(deleted)") == 0;
  return args.substr(open + 1, close - open - 1);
}

std::string RelativeTo(const std::string& path, const std::filesystem::path& root) {
  const std::string base = root.string();
  if (path == base) return ".";
  // The slash is needed so that a root /a/b does not claim /a/bc.
  if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/') {
    return path.substr(base.size() + 1);
  }
  return "";
}

const std::set<std::string>& DescriptorCalls() {
  static const std::set<std::string> calls = {"write",     "pwrite64", "writev", "pwritev",   "pwritev2",
                                              "ftruncate", "fsync",    "fdatasync", "fallocate",
                                              "sync_file_range"};
  return calls;
}

const std::set<std::string>& NameCalls() {
  static const std::set<std::string> calls = {"link",   "linkat",  "rename",   "renameat", "renameat2",
                                              "unlink", "unlinkat", "mkdir",   "mkdirat",  "rmdir",
                                              "symlink", "symlinkat", "truncate"};
  return calls;
}

}  // namespace

std::string TracedCall::Text() const {
  std::string text = name + " #" + std::to_string(ordinal) + " (" + (target.empty() ? "?" : target);
  if (deleted_name) text += ", a name since unlinked";
  if (!second.empty()) text += " -> " + second;
  if (auto span = WriteSpan()) {
    text += " at " + std::to_string(span->first) + ", " + std::to_string(span->second) + " bytes";
  }
  return text + ")";
}

// A data call counts whatever its result, so a write that was cut off by a kill and shows "?"
// counts too. A creating open is likewise not asked for its result.
bool TracedCall::ChangesFiles() const {
  if (target.empty()) return false;
  if (DescriptorCalls().count(name) != 0) return true;
  if (name == "openat" || name == "open" || name == "creat") return creates;
  // A prefix test: "0" passes, while "-1 ENOENT" and the "?" of an unfinished call do not.
  if (NameCalls().count(name) != 0) return result.rfind("0", 0) == 0;
  return false;
}

// The numbers are sought from the end because the written data may itself hold ", ". With
// arguments ending in "x, y", 39, 1100 the last separator stands before 1100 and the one before it
// ahead of 39, which gives {1100, 39}.
std::optional<std::pair<uint64_t, uint64_t>> TracedCall::WriteSpan() const {
  if (name != "pwrite64") return std::nullopt;
  const size_t last = args.rfind(", ");
  // A separator at 0 would make last - 1 wrap around.
  if (last == std::string::npos || last == 0) return std::nullopt;
  const size_t before = args.rfind(", ", last - 1);
  if (before == std::string::npos) return std::nullopt;
  try {
    const uint64_t length = std::stoull(args.substr(before + 2, last - before - 2));
    const uint64_t offset = std::stoull(args.substr(last + 2));
    return std::make_pair(offset, length);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<TracedCall> ParseTrace(const std::string& text, const std::filesystem::path& root) {
  std::vector<TracedCall> calls;
  std::map<std::string, int> counts;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t paren = line.find('(', at);
    if (paren == std::string::npos || line.compare(at, 3, "+++") == 0 || line.compare(at, 3, "---") == 0) continue;
    TracedCall call;
    call.name = line.substr(at, paren - at);
    // Drops the "<... resumed>" half of a split call, so that the call is not counted twice.
    if (call.name.empty() || !std::isalpha(static_cast<unsigned char>(call.name[0]))) continue;
    // The killed call ends "= ?", or is left unfinished.
    size_t end = line.rfind(") = ");
    // The last ") = " is taken, since quoted data may hold one as well.
    if (end != std::string::npos && end > paren) {
      call.result = line.substr(end + 4);
    } else if ((end = line.find(" <unfinished")) != std::string::npos) {
      call.result = "?";
    } else {
      continue;
    }
    call.args = line.substr(paren + 1, end - paren - 1);
    // Counted after the lines passed over above, but before the target is known: calls outside the
    // root take numbers too.
    call.ordinal = ++counts[call.name];
    if (DescriptorCalls().count(call.name) != 0) {
      if (auto path = DescriptorPath(call.args, &call.deleted_name)) call.target = RelativeTo(*path, root);
    } else if (call.name == "openat" || call.name == "open" || call.name == "creat" ||
               NameCalls().count(call.name) != 0) {
      // The *at calls start with a directory descriptor; the program names
      // its files by whole paths, and a relative one is taken from that
      // directory.
      const bool at_call = call.name.size() > 2 && call.name.compare(call.name.size() - 2, 2, "at") == 0 &&
                           call.name != "creat";
      std::string directory;
      if (at_call) {
        if (auto dir = DescriptorPath(call.args, nullptr)) directory = *dir;
      }
      // Shared by both searches: the first leaves it past its closing quote, so the second finds
      // the next name.
      size_t from = 0;
      auto first = QuotedAt(call.args, from);
      auto whole = [&](const std::string& path) {
        return path.empty() || path[0] == '/' || directory.empty() ? path : directory + "/" + path;
      };
      if (first) call.target = RelativeTo(whole(*first), root);
      if (call.name == "link" || call.name == "linkat" || call.name.rfind("rename", 0) == 0 ||
          call.name.rfind("symlink", 0) == 0) {
        if (auto second = QuotedAt(call.args, from)) call.second = RelativeTo(whole(*second), root);
      }
      // A creat has no flags argument to search, so its name alone decides.
      call.creates = call.name == "creat" || call.args.find("O_CREAT") != std::string::npos;
    }
    calls.push_back(call);
  }
  return calls;
}

}  // namespace tallyrn::testing
