#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/record_lines.h"

namespace tallyrn::testing {

// The path of `program` on the PATH; empty when it is on none.
std::string ProgramOnPath(const std::string& program);

// This machine's host name.
std::string ThisHost();

// How to start the program as a run on machine `host` (this one when
// empty): another machine sharing the module's directory is played by a
// host name of its own (a UTS namespace, see unshare(1)), so that its run's
// process cannot be asked after and only the age of a lock tells.
struct Starter {
  std::string program;
  std::vector<std::string> args;
  std::string host;  // the name the run knows its machine by
};
// `program` on machine `host`.
Starter OnHost(const std::string& host, const std::string& program);
#ifdef TALLYRN_BINARY
// The built program on machine `host`.
inline Starter On(const std::string& host) { return OnHost(host, TALLYRN_BINARY); }
#endif

// Why a run cannot be given a machine of its own here; empty when it can.
std::string WhyNoOtherHost();

// The run-record event `event` in a run's standard output; none when the
// run wrote none.
std::optional<ParsedLine> EventIn(const std::string& out, const std::string& event);
// Every such event, in order.
std::vector<ParsedLine> EventsIn(const std::string& out, const std::string& event);

// Unmounts the FUSE mount at `at`; false when no way of doing so worked.
bool UnmountFuse(const std::string& at);

}  // namespace tallyrn::testing
