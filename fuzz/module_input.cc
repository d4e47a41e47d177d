/*
 * Converts between a fuzz input's bytes and a ModuleInput. Decode accepts whatever bytes it is
 * given, while Encode writes sections in a fixed order through Put; both find the field for a
 * file's tag through FileOf.
 */
#include "module_input.h"

#include <algorithm>

namespace tallyrn::fuzz {
namespace {

// The file of section `s`, or null for a section that is no file.
template <typename Input>
auto FileOf(Input& in, Section s) -> decltype(&in.roster) {
  switch (s) {
    case Section::kRoster: return &in.roster;
    case Section::kHost: return &in.host;
    case Section::kLedger: return &in.ledger;
    case Section::kConfig: return &in.config;
    case Section::kLastTime: return &in.last_time;
    case Section::kMail: return &in.mail;
    default: return nullptr;
  }
}

void Put(std::string& out, Section s, const std::string& bytes) {
  // The length field has 16 bits, so longer bytes are cut to 65535. A length of 300 (0x012C) is
  // written as 0x2C, 0x01.
  const size_t n = std::min<size_t>(bytes.size(), 0xFFFF);
  out += static_cast<char>(s);
  out += static_cast<char>(n & 0xFF);
  out += static_cast<char>(n >> 8);
  out.append(bytes, 0, n);
}

}  // namespace

ModuleInput Decode(const uint8_t* data, size_t size) {
  ModuleInput in;
  size_t at = 0;
  // One or two bytes left at the end cannot form a header and are ignored.
  while (at + 3 <= size) {
    const auto tag = static_cast<Section>(data[at]);
    size_t n = data[at + 1] | (data[at + 2] << 8);
    at += 3;
    n = std::min(n, size - at);
    std::string bytes(reinterpret_cast<const char*>(data + at), n);
    at += n;
    if (tag == Section::kOptions) {
      // Padding keeps every Option index in range for Get and Set.
      bytes.resize(std::max<size_t>(bytes.size(), kOptionCount), '\0');
      in.options = bytes;
    } else if (tag == Section::kGamePath) {
      in.game_path = bytes;
    } else if (tag == Section::kRandom) {
      in.random = bytes;
    } else if (tag == Section::kFaults) {
      in.faults = bytes;
    } else if (std::optional<std::string>* file = FileOf(in, tag)) {
      *file = bytes;
    }
  }
  return in;
}

std::string Encode(const ModuleInput& in) {
  std::string out;
  Put(out, Section::kOptions, in.options);
  if (!in.game_path.empty()) Put(out, Section::kGamePath, in.game_path);
  for (Section s : {Section::kRoster, Section::kHost, Section::kLedger, Section::kConfig, Section::kLastTime,
                    Section::kMail}) {
    const std::optional<std::string>* file = FileOf(in, s);
    // A present but empty file still gets a section of length 0, which Decode reads back as
    // present.
    if (file->has_value()) Put(out, s, **file);
  }
  if (!in.random.empty()) Put(out, Section::kRandom, in.random);
  if (!in.faults.empty()) Put(out, Section::kFaults, in.faults);
  return out;
}

}  // namespace tallyrn::fuzz
