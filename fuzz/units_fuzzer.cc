// Fuzz target: the readers and writers of the run's small parts over
// arbitrary bytes. The first byte picks the part; each checks what the
// part's contract promises and aborts, naming it, when it is broken:
//   0 record images (roster, ledger, host player file, configuration)
//   1 counted strings and the little-endian fields
//   2 names mapped onto a directory tree of many spellings
//   3 the first-line rule and the text helpers
//   4 a screen of arbitrary cells: its transcript, and what the terminal
//     shows after a full and a partial draw and the end
//   5 the console and the colour-code writers, then the same checks

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/counted_string.h"
#include "base/text.h"
#include "economy/records.h"
#include "hostgame/host_records.h"
#include "platform/coding.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/operator_break.h"
#include "run/shop_config.h"
#include "screen/cp437.h"
#include "screen/render.h"
#include "screen/status_fields.h"
#include "screen/transcript.h"
#include "screen/writers.h"

namespace tallyrn {
namespace {

namespace fs = std::filesystem;

// The abort is what marks the input as a find for the fuzzer. As the function never returns, code
// after a call, such as the end of the default case in Terminal::Sequence, is not reached.
[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "\ntallyrn fuzz: %s\n", what.c_str());
  std::abort();
}

// The message is built before the call even when `ok` holds, so whatever goes into it must be
// valid for passing input too.
void Expect(bool ok, const std::string& what) {
  if (!ok) Broken(what);
}

// The input's bytes in turn; zeros once they run out.
class Bytes {
 public:
  // Keeps only the pointer, so the input must outlive this object.
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t U32() { return Byte() | Byte() << 8 | Byte() << 16 | static_cast<uint32_t>(Byte()) << 24; }
  // Gives fewer than `n` bytes near the end, where Byte would go on with zeros. at_ never passes
  // size_, so the subtraction cannot wrap.
  std::string Take(size_t n) {
    n = std::min(n, size_ - at_);
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }
  // A string of the length the next byte gives.
  std::string Text() { return Take(Byte()); }
  std::string Rest() { return Take(size_ - at_); }
  bool Empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A record image filled from the input, the rest zero.
template <typename Record>
Record RecordFrom(Bytes& in) {
  // Any byte pattern can come up, including length bytes larger than their field, which the
  // readers have to cope with. Take gives at most kSize bytes, so the copy stays inside the
  // record.
  Record record;
  const std::string bytes = in.Take(Record::kSize);
  std::copy(bytes.begin(), bytes.end(), record.bytes.begin());
  return record;
}

// The counted string at `at` as its length byte and characters say.
std::string CountedAt(const uint8_t* bytes, size_t at, size_t capacity) {
  // A length byte above the capacity is held to it: 200 in a field of 80 reads as 80 characters.
  const size_t n = std::min<size_t>(bytes[at], capacity);
  return std::string(reinterpret_cast<const char*>(bytes + at + 1), n);
}

// Setting a counted field to `s` stores its first `capacity` characters
// and touches nothing outside its length byte and those characters.
template <typename Record, typename Set, typename Get>
void CheckCountedField(const Record& original, size_t at, size_t capacity, const CountedString& s, Set set,
                       Get get, const char* field) {
  // The change is made on a copy, so `original` stays as the reference for the bytes that must not
  // move.
  Record r = original;
  set(r, s);
  const std::string kept = s.str().substr(0, capacity);
  Expect(get(r).str() == kept, std::string(field) + ": set then got another value");
  for (size_t i = 0; i < Record::kSize; ++i) {
    // Leaves out the length byte and the stored characters only. For a field at 81 that gets three
    // characters, bytes 81 to 84 may change, while the unused rest of the field from 85 on must
    // keep what it held.
    if (i >= at && i <= at + kept.size()) continue;
    Expect(r.bytes[i] == original.bytes[i], std::string(field) + ": setting it changed byte " + std::to_string(i));
  }
}

// Checks each accessor against offsets written out here as numbers, so a shift in a record's
// layout shows up. The records are taken from the input one after another; changing their order
// changes what a given input tests.
void CheckRecords(Bytes& in) {
  const ShopPlayerRec shop = RecordFrom<ShopPlayerRec>(in);
  const uint8_t* b = shop.bytes.data();
  // A counted field takes one byte more than its capacity. Handle fills 0 to 80 and UserName 81 to
  // 161; byte 162 is HasShop, ShopName fills 163 to 418, ShopKind is 419, the day count 420 and
  // 421, and the worker slots start at 422.
  Expect(shop.Handle().str() == CountedAt(b, 0, 80), "roster Handle");
  Expect(shop.UserName().str() == CountedAt(b, 81, 80), "roster UserName");
  Expect(shop.ShopName().str() == CountedAt(b, 163, 255), "roster ShopName");
  Expect(shop.HasShop() == (b[162] != 0) && shop.ShopKind() == b[419], "roster HasShop/ShopKind");
  Expect(shop.DayCount() == (b[420] | b[421] << 8), "roster DayCount");
  // Slots count from 1 and are 31 bytes each, so slot 2 starts at 453 and its wage at 475.
  for (int i = 1; i <= ShopPlayerRec::kWorkerSlots; ++i) {
    const WorkerSlot slot = shop.Worker(i);
    Expect(std::equal(slot.bytes.begin(), slot.bytes.end(), b + 422 + 31 * (i - 1)), "roster worker slot");
    Expect(slot.Wage() == GetI32(b + 422 + 31 * (i - 1) + 22), "worker Wage");
  }
  // Two texts together can pass 255 characters, so the string can reach its own limit and overfill
  // the 80-character fields as well.
  const CountedString s(in.Text() + in.Text());
  CheckCountedField(shop, 0, 80, s, [](ShopPlayerRec& r, const CountedString& v) { r.SetHandle(v); },
                    [](const ShopPlayerRec& r) { return r.Handle(); }, "roster Handle");
  CheckCountedField(shop, 81, 80, s, [](ShopPlayerRec& r, const CountedString& v) { r.SetUserName(v); },
                    [](const ShopPlayerRec& r) { return r.UserName(); }, "roster UserName");
  CheckCountedField(shop, 163, 255, s, [](ShopPlayerRec& r, const CountedString& v) { r.SetShopName(v); },
                    [](const ShopPlayerRec& r) { return r.ShopName(); }, "roster ShopName");
  // Setting a value and then putting the old one back must give the first image again. A setter
  // that writes outside its own bytes leaves a difference that the whole comparison finds.
  ShopPlayerRec again = shop;
  const uint16_t days = static_cast<uint16_t>(in.U32());
  again.SetDayCount(days);
  Expect(again.DayCount() == days, "roster SetDayCount");
  again.SetDayCount(shop.DayCount());
  Expect(again.bytes == shop.bytes, "roster SetDayCount touched other bytes");
  // The remainder plus one keeps the number between 1 and kWorkerSlots.
  const int slot_number = in.Byte() % ShopPlayerRec::kWorkerSlots + 1;
  const WorkerSlot slot = RecordFrom<WorkerSlot>(in);
  again.SetWorker(slot_number, slot);
  Expect(again.Worker(slot_number).bytes == slot.bytes, "roster SetWorker");
  again.SetWorker(slot_number, shop.Worker(slot_number));
  Expect(again.bytes == shop.bytes, "roster SetWorker touched another slot");

  // The ledger has UserName first and Handle second, the other way round from the roster.
  const DebtRecord debt = RecordFrom<DebtRecord>(in);
  Expect(debt.UserName().str() == CountedAt(debt.bytes.data(), 0, 80), "ledger UserName");
  Expect(debt.Handle().str() == CountedAt(debt.bytes.data(), 81, 80), "ledger Handle");
  Expect(debt.Amount() == GetI32(&debt.bytes[162]) && debt.Carried() == GetU16(&debt.bytes[166]), "ledger amounts");
  CheckCountedField(debt, 81, 80, s, [](DebtRecord& r, const CountedString& v) { r.SetHandle(v); },
                    [](const DebtRecord& r) { return r.Handle(); }, "ledger Handle");
  // This entry matters beyond the ledger's reader: the checks of a whole run take it as the
  // starting content of a ledger that the run creates.
  const DebtRecord none = DebtRecord::Default();
  Expect(none.Handle().str() == "NONE" && none.UserName().str() == "NONE" && none.Amount() == 0 && none.Carried() == 0,
         "the default ledger entry");

  const HostPlayerRec host = RecordFrom<HostPlayerRec>(in);
  // The capacity is the whole record after the length byte, so a large length byte reads on past
  // the name into the other fields. Setting a long name likewise writes over Gold at 109 and Bank
  // at 113, and the check below expects just that.
  Expect(host.Name().str() == CountedAt(host.bytes.data(), 0, HostPlayerRec::kSize - 1), "host Name");
  Expect(host.Gold() == GetI32(&host.bytes[109]) && host.Bank() == GetI32(&host.bytes[113]), "host Gold/Bank");
  CheckCountedField(host, 0, HostPlayerRec::kSize - 1, s, [](HostPlayerRec& r, const CountedString& v) { r.SetName(v); },
                    [](const HostPlayerRec& r) { return r.Name(); }, "host Name");

  const ShopConfig config = RecordFrom<ShopConfig>(in);
  Expect(config.GamePath().str() == CountedAt(config.bytes.data(), 0, 255), "GamePath");
  CheckCountedField(config, 0, 255, s, [](ShopConfig& r, const CountedString& v) { r.SetGamePath(v); },
                    [](const ShopConfig& r) { return r.GamePath(); }, "GamePath");
}

void CheckCountedStrings(Bytes& in) {
  // Doubling the byte gives lengths up to 510, well past the 255 that a counted string keeps.
  const std::string a = in.Take(in.Byte() * 2);
  const std::string b = in.Take(in.Byte() * 2);
  const CountedString ca(a), cb(b);
  Expect(ca.str() == a.substr(0, 255), "a counted string keeps the first 255 characters");
  // Each side is cut before the join and the result once more: 200 and 100 characters give 255.
  Expect((ca + cb).str() == (a.substr(0, 255) + b.substr(0, 255)).substr(0, 255), "a join is cut at 255");
  const size_t capacity = in.Byte();
  Expect(ca.Stored(capacity).str() == ca.str().substr(0, capacity), "Stored");

  // A counted field in a buffer with guard bytes on both sides.
  std::vector<uint8_t> buffer(capacity + 3, 0xA5);
  // The buffer is a guard byte, the length byte, `capacity` characters and another guard, which
  // makes capacity + 3.
  PutCounted(buffer.data() + 1, capacity, ca);
  Expect(GetCounted(buffer.data() + 1, capacity) == ca.Stored(capacity), "PutCounted then GetCounted");
  Expect(buffer[0] == 0xA5, "PutCounted wrote before its field");
  // The characters start at index 2. With a capacity of 10 and four characters, bytes 6 to 12 must
  // still hold the guard value, so the unused part of the field is covered along with the last
  // guard.
  for (size_t i = 2 + std::min(capacity, ca.length()); i < buffer.size(); ++i) {
    Expect(buffer[i] == 0xA5, "PutCounted wrote past its characters");
  }

  // The four bytes in the middle take the value, lowest byte first: 0x12345678 is stored as 78 56
  // 34 12.
  uint8_t field[6] = {0xA5, 0, 0, 0, 0, 0xA5};
  const uint32_t v = in.U32();
  PutI32(field + 1, static_cast<int32_t>(v));
  Expect(GetI32(field + 1) == static_cast<int32_t>(v) && field[1] == (v & 0xFF) && field[4] == v >> 24, "PutI32");
  // Writes over the first two bytes of the same place. The guards are looked at only here, once
  // for both writes.
  PutU16(field + 1, static_cast<uint16_t>(v));
  Expect(GetU16(field + 1) == static_cast<uint16_t>(v) && field[0] == 0xA5 && field[5] == 0xA5, "PutU16");
}

// A directory tree whose names come in several spellings, made once.
class NameTree {
 public:
  // Names that differ only in case are separate entries only on a file system that tells case
  // apart, and the checks of spelling get their meaning from such pairs.
  NameTree() {
    // mkdtemp writes the chosen name over the X's, so this must be an array that can be changed.
    char pattern[] = "/tmp/tallyrn-fuzz-names-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Broken("mkdtemp failed");
    root_ = pattern;
    // The last two names are an A and an a with two dots in UTF-8. Folding touches only ASCII
    // letters, so neither may be found under the other's name.
    for (const char* dir : {"DATA", "data", "Host", "HOST/sub", "host/SUB", "mixed/Deep/er", "drive/games", "a b",
                            "\xC3\x84rger", "\xC3\xA4rger"}) {
      fs::create_directories(root_ / dir);
    }
    for (const char* file : {"DATA/PLAYER.DAT", "DATA/player.dat", "data/Minus.DAT", "Host/player.dat",
                             "Host/Player.Dat", "HOST/Mail1.DAT", "HOST/sub/x", "mixed/Deep/er/f", "drive/games/g",
                             "tallyrn", "LASTTIME.DAT", "a b/c d", "mixed/file"}) {
      std::ofstream(root_ / file) << "x";
    }
    env_.vars["TALLYRN_DRIVE_C"] = (root_ / "drive").string();
    env_.vars["TALLYRN_DRIVE_E"] = "mixed";  // relative: below the working directory
  }
  // Runs at a normal exit, as the tree is a static object. An abort from Broken skips it and
  // leaves the directory behind.
  ~NameTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Built at the first call and shared by all later inputs of the process, so a check must not
  // write into the tree; otherwise one input's result would depend on those before it.
  static NameTree& Tree() {
    static NameTree tree;
    return tree;
  }

  const fs::path& root() const { return root_; }
  const Environment& env() const { return env_; }

 private:
  fs::path root_;
  Environment env_;
};

// Serves as the reference for UpperCase and EqualsIgnoringCase, so it must not be written in terms
// of them.
std::string Folded(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

// The spelling of `component` in `dir` by the rule, from a listing of it.
std::string ExpectedSpelling(const std::string& dir, const std::string& component) {
  // A directory listing does not include these two names, so they are handed back as they are.
  if (component == "." || component == "..") return component;
  std::vector<std::string> matches;
  std::error_code ec;
  // A directory that is missing or cannot be listed gives no matches, and the component then keeps
  // the spelling that was asked for.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (Folded(name) == Folded(component)) matches.push_back(name);
  }
  if (matches.empty()) return component;
  std::sort(matches.begin(), matches.end());
  // The upper-case spelling sorts first of all case variants.
  return matches.front();
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Maps a name made from the input and compares the path with one worked out here from directory
// listings. The name is first changed so that the mapping stays inside the tree, then walked one
// component at a time.
void CheckNames(Bytes& in) {
  NameTree& tree = NameTree::Tree();
  // Kept inside the tree: no NUL (the system cuts a name there), no ".."
  // and no absolute path but the tree's own; components short enough for
  // the file system.
  std::string name = in.Take(300);
  for (char& c : name) {
    if (c == '\0') c = '_';
  }
  // A drive needs an ASCII letter or one the locale counts as such, followed by a colon. The
  // prefix is taken off before the cleaning and put back unchanged after it.
  const bool drive = name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
  std::string body = drive ? name.substr(2) : name;
  std::string cleaned;
  std::string component;
  // Runs at each separator and once after the last character, so the final component is cleaned
  // too.
  auto flush = [&] {
    if (component == "..") component = "_.";
    cleaned += component.substr(0, 200);
    component.clear();
  };
  for (char c : body) {
    if (IsSeparator(c)) {
      flush();
      cleaned += c;
    } else {
      component += c;
    }
  }
  flush();
  // A leading separator would lead out of the tree, so the tree's own path goes in front. Such a
  // name stays absolute and is walked from "/" below.
  if (!drive && !cleaned.empty() && IsSeparator(cleaned[0])) cleaned = tree.root().string() + cleaned;
  name = drive ? name.substr(0, 2) + cleaned : cleaned;

  RealFileSystem real;
  const MappedName mapped = MapSystemName(name, tree.root().string(), tree.env(), real);
  std::string base = tree.root().string();
  std::string rest = name;
  if (drive) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    // Only C and E are set in the tree's environment. Every other letter has to fail, with the
    // missing variable named in the problem.
    if (letter != 'C' && letter != 'E') {
      Expect(mapped.error == 3 && !mapped.problem.empty(), "an unmapped drive maps");
      Expect(mapped.problem.find(DriveVariable(name[0])) != std::string::npos, "the problem names the variable");
      return;
    }
    base = letter == 'C' ? (tree.root() / "drive").string() : (tree.root() / "mixed").string();
    rest = name.substr(2);
  } else if (!name.empty() && IsSeparator(name[0])) {
    base = "/";
  }
  Expect(mapped.error == 0, "a name in a readable tree failed: " + mapped.problem);
  // Each component is looked up in the directory already found for those before it, so an early
  // choice decides where the later ones are searched. "host\mail1.dat" first becomes HOST, as that
  // sorts before Host and host, and then HOST/Mail1.DAT.
  std::string expected = base;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    // Doubled separators and one at the end give empty components, which add nothing to the path.
    if (end > start) {
      const std::string spelled = ExpectedSpelling(expected, rest.substr(start, end - start));
      // The base "/" already ends in a separator, and a second one would make the comparison fail.
      expected += (expected.back() == '/' ? "" : "/") + spelled;
    }
    start = end + 1;
  }
  Expect(mapped.path == expected, "\"" + name + "\" mapped to " + mapped.path + ", not " + expected);

  const std::string x = in.Text(), y = in.Text();
  Expect(EqualsIgnoringCase(x, y) == (Folded(x) == Folded(y)), "EqualsIgnoringCase");
}

void CheckText(Bytes& in) {
  // Up to 599 characters, so a line can be longer than the 255 that FirstLine may return.
  const std::string text = in.Take(in.U32() % 600);
  // Either a carriage return or a line feed ends the line, and without one the whole text is the
  // line.
  const size_t end = std::min(text.find_first_of("\r\n"), text.size());
  Expect(FirstLine(text) == text.substr(0, std::min<size_t>(end, 255)), "FirstLine");

  const CountedString s(in.Text());
  const std::string upper = UpperCase(s).str();
  Expect(upper == Folded(s.str()), "UpperCase");
  // The cast makes about half of the values negative, for which Spaces must give an empty string.
  const auto n = static_cast<int16_t>(in.U32());
  Expect(Spaces(n).str() == std::string(n <= 0 ? 0 : std::min<int>(n, 255), ' '), "Spaces");
  const auto v = static_cast<int32_t>(in.U32());
  Expect(IntToStr(v).str() == std::to_string(v), "IntToStr");

  // Each back-tick goes with the character after it.
  std::string stripped;
  // Skips two characters at a back-tick, so a doubled one goes as a single code and one at the
  // very end goes alone: "`2Bob``x`" leaves "Bobx".
  for (size_t i = 0; i < s.length(); ++i) {
    if (s.str()[i] == '`') {
      ++i;
    } else {
      stripped += s.str()[i];
    }
  }
  Expect(StripBacktickCodes(s).str() == stripped, "StripBacktickCodes");
  // The value is padded to 62 characters with four more around it, all held to 255: a length of 10
  // gives 66, 100 gives 104 and 254 gives 255.
  Expect(ValueLine(s).length() == std::min<size_t>(4 + std::max<size_t>(s.length(), 62), 255), "ValueLine's length");
}

// A terminal that understands what the renderer sends: cursor moves,
// clearing and colours, each printable character one cell.
class Terminal {
 public:
  struct Cell {
    std::string glyph = " ";
    int fg = -1;  // SGR colour codes; -1 the terminal's default
    int bg = -1;
  };

  Terminal(int columns, int rows) : columns_(columns), rows_(rows), cells_(static_cast<size_t>(columns * rows)) {}

  // Plays `bytes`; aborts on anything a terminal would not just show.
  void Play(const std::string& bytes, Charset charset) {
    size_t i = 0;
    while (i < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (c == 0x1B) {
        // Sequence returns the index after the sequence it carried out, so the loop goes on with
        // the next character.
        i = Sequence(bytes, i);
      } else if (c == '\r' || c == '\n') {
        // A draw has to place its text by cursor moves; a line end could scroll the terminal.
        Broken("a line end inside a draw");
      } else {
        size_t n = 1;
        if (charset == Charset::kUtf8) {
          // Only the length is taken from the lead byte. Whether the whole character is the right
          // one is settled later, when CheckDrawn compares the glyphs.
          n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
          Expect(c < 0x80 || c >= 0xC2, "a draw that is not UTF-8");
        } else if (charset == Charset::kAscii) {
          Expect(c >= 0x20 && c < 0x7F, "an ASCII draw with a byte beyond printable ASCII");
        }
        // Holds for all three character sets, so a CP437 draw may not send the codes below 0x20 as
        // they are, even though that set has glyphs for them.
        Expect(c >= 0x20 && c != 0x7F, "a control byte in a draw");
        Expect(i + n <= bytes.size(), "a character cut off at the end of a draw");
        Print(bytes.substr(i, n));
        i += n;
      }
    }
  }

  // Columns and rows count from 1, and the range is not tested here, so callers must keep inside
  // the terminal's size.
  const Cell& At(int column, int row) const { return cells_[static_cast<size_t>((row - 1) * columns_ + column - 1)]; }
  int column() const { return column_; }
  int row() const { return row_; }

 private:
  size_t Sequence(const std::string& bytes, size_t i) {
    Expect(i + 1 < bytes.size() && bytes[i + 1] == '[', "an escape that is no control sequence");
    size_t j = i + 2;
    // Starts with one zero, so a sequence without numbers reads as if it had a 0: "ESC[m" is a
    // reset and "ESC[H" goes to the top left. "ESC[5;7H" gives 5 and 7, which is row 5, column 7.
    std::vector<int> params{0};
    bool given = false;
    while (j < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[j])) || bytes[j] == ';')) {
      if (bytes[j] == ';') {
        params.push_back(0);
      } else {
        params.back() = params.back() * 10 + (bytes[j] - '0');
        given = true;
      }
      ++j;
    }
    Expect(j < bytes.size(), "a control sequence cut off");
    switch (bytes[j]) {
      case 'H':
        row_ = params[0] == 0 ? 1 : params[0];
        column_ = params.size() < 2 || params[1] == 0 ? 1 : params[1];
        break;
      // Without a number the cursor moves one column; `given` tells that apart from the zero put
      // in at the start.
      case 'C': column_ += given ? params[0] : 1; break;
      case 'J':
        Expect(params[0] == 2, "a partial clear");
        // Cleared cells take the colours in force, not the default ones, so a clear sent before
        // its colour is set shows up in CheckDrawn. The cursor stays where it is.
        std::fill(cells_.begin(), cells_.end(), Cell{" ", fg_, bg_});
        break;
      case 'm':
        // One sequence may carry several codes, and they apply in order, so a reset followed by a
        // colour leaves that colour.
        for (int p : params) {
          if (p == 0) {
            fg_ = bg_ = -1;
          } else if ((p >= 30 && p <= 37) || (p >= 90 && p <= 97)) {
            fg_ = p;
          } else if ((p >= 40 && p <= 47) || (p >= 100 && p <= 107)) {
            bg_ = p;
          } else {
            Broken("an unknown colour code " + std::to_string(p));
          }
        }
        break;
      default: Broken(std::string("an unknown control sequence ending in ") + bytes[j]);
    }
    // One column past the last is allowed, as that is where the cursor stands after a character in
    // the last column. Print refuses to write there, so a move has to come first.
    Expect(column_ >= 1 && row_ >= 1 && row_ <= rows_ && column_ <= columns_ + 1, "the cursor left the terminal");
    return j + 1;
  }

  void Print(const std::string& glyph) {
    Expect(column_ <= columns_, "a character past the terminal's last column");
    // Many terminals scroll when this cell is written, which would shift the whole picture, so a
    // draw has to leave it out.
    Expect(!(column_ == columns_ && row_ == rows_), "a character in the bottom-right cell");
    cells_[static_cast<size_t>((row_ - 1) * columns_ + column_ - 1)] = Cell{glyph, fg_, bg_};
    ++column_;
  }

  int columns_;
  int rows_;
  std::vector<Cell> cells_;
  int column_ = 1;
  int row_ = 1;
  int fg_ = -1;
  int bg_ = -1;
};

// Takes the same glyph functions as given and tests only that the right one reached the cell. That
// no glyph is missing or wrongly blank is checked in CheckTranscript.
std::string ExpectedGlyph(uint8_t ch, Charset charset) {
  switch (charset) {
    case Charset::kUtf8: return Cp437Glyph(ch);
    case Charset::kCp437: return std::string(1, Cp437TerminalByte(ch));
    case Charset::kAscii: return std::string(1, Cp437AsciiStandIn(ch));
  }
  return "";
}

// The SGR codes of a PC attribute: blue, green and red are bits 0, 1, 2
// on the PC and the other way round in ANSI; bit 3 is the bright half.
int AnsiColour(int pc, int base) {
  static const int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  // Bright colours are 60 above the normal ones. PC colour 9, bright blue, gives 30 + 60 + 4 = 94
  // as a foreground, and 4, red, gives 41 as a background.
  return (pc < 8 ? base : base + 60) + kAnsiOfPc[pc & 7];
}

void CheckDrawn(const Terminal& terminal, const ScreenCells& cells, const RenderOptions& options) {
  // Only the part that both the terminal and the screen have is compared, since the terminal may
  // be smaller or larger.
  for (int row = 1; row <= std::min(options.rows, kScreenRows); ++row) {
    for (int column = 1; column <= std::min(options.columns, kScreenColumns); ++column) {
      // The terminal's bottom-right cell is never drawn, so there is nothing to compare.
      if (row == options.rows && column == options.columns) continue;
      const Cell& want = cells[(row - 1) * kScreenColumns + column - 1];
      const Terminal::Cell& shown = terminal.At(column, row);
      const std::string where = " at column " + std::to_string(column) + ", row " + std::to_string(row);
      Expect(shown.glyph == ExpectedGlyph(want.ch, options.charset), "the terminal shows another character" + where);
      if (options.colour) {
        // The low four bits are the foreground and the high four the background, bright ones
        // included: 0x1E must show as 93 on 44.
        Expect(shown.fg == AnsiColour(want.attr & 0x0F, 30) && shown.bg == AnsiColour(want.attr >> 4, 40),
               "the terminal shows other colours" + where);
      }
    }
  }
}

// The transcript: UTF-8 glyphs of each row's cells up to its last one that
// is not blank, the rows up to the last in use.
void CheckTranscript(const ScreenCells& cells) {
  std::string expected;
  for (int row = 1; row <= LastRowInUse(cells); ++row) {
    // Both a space and a zero code count as blank at the end of a row, whatever their colours. A
    // zero between other characters still goes through Cp437Glyph.
    int length = kScreenColumns;
    while (length > 0 && (cells[(row - 1) * kScreenColumns + length - 1].ch == ' ' ||
                          cells[(row - 1) * kScreenColumns + length - 1].ch == 0)) {
      --length;
    }
    for (int column = 0; column < length; ++column) expected += Cp437Glyph(cells[(row - 1) * kScreenColumns + column].ch);
    expected += '\n';
  }
  const std::string transcript = RenderTranscript(cells);
  Expect(transcript == expected, "the transcript");
  for (size_t i = 0; i < transcript.size(); ++i) {
    const auto c = static_cast<unsigned char>(transcript[i]);
    Expect((c >= 0x20 || c == '\n') && c != 0x7F, "a control byte in the transcript");
    // C1 controls are U+0080 to U+009F: C2 80 to C2 9F.
    Expect(!(c == 0xC2 && i + 1 < transcript.size() && static_cast<unsigned char>(transcript[i + 1]) < 0xA0),
           "a C1 control in the transcript");
  }
  // Does not depend on the cells: all 256 glyphs are tested each time. Codes other than 0 and the
  // space need a visible glyph, or text on the screen would look blank in the transcript.
  for (int b = 0; b < 256; ++b) {
    const std::string& glyph = Cp437Glyph(static_cast<uint8_t>(b));
    Expect(!glyph.empty() && (b == 0 || b == ' ' || glyph != " "), "a glyph that is blank or missing");
  }
}

RenderOptions OptionsFrom(Bytes& in) {
  RenderOptions options;
  const uint8_t pick = in.Byte();
  // The remainder by 3 picks the character set and bit 2 the colours, so all six pairs come up: 5
  // gives ASCII with colours.
  options.charset = pick % 3 == 0 ? Charset::kUtf8 : pick % 3 == 1 ? Charset::kCp437 : Charset::kAscii;
  options.colour = (pick & 4) != 0;
  // Gives 1 to 120 columns and 1 to 40 rows, down to a terminal of a single cell.
  options.columns = in.Byte() % 120 + 1;
  options.rows = in.Byte() % 40 + 1;
  return options;
}

void CheckScreenAndTerminal(const ScreenCells& before, const ScreenCells& after, const RenderOptions& options) {
  CheckTranscript(after);
  // The same terminal plays both draws, because the second sends only what differs from `before`
  // and relies on the cells, cursor and colours that the first one left.
  Terminal terminal(options.columns, options.rows);
  terminal.Play(RenderCells(nullptr, before, options), options.charset);
  CheckDrawn(terminal, before, options);
  terminal.Play(RenderCells(&before, after, options), options.charset);
  CheckDrawn(terminal, after, options);

  // The end: attributes reset, the cursor at column 1 below the last row in use.
  const std::string end = RenderEnd(after, options);
  const std::string reset = options.colour ? "\x1b[0m" : "";
  // The last row in use can lie below a short terminal, where the cursor cannot go.
  const int last = std::min(LastRowInUse(after), options.rows);
  // With rows in use, the cursor goes to the last of them and a line end takes it below: row 5
  // gives "ESC[5;1H" and a line end. A blank screen only gets the cursor at the top left.
  const std::string want = last < 1 ? reset + "\x1b[1;1H" : reset + "\x1b[" + std::to_string(last) + ";1H\r\n";
  Expect(end == want, "the end of the drawing");
}

ScreenCells CellsFrom(Bytes& in) {
  ScreenCells cells;
  const std::string bytes = in.Take(2 * kScreenCells);
  // Two bytes make a cell, the character and then its attribute. An odd byte at the end is
  // dropped, and cells the input does not reach keep their initial value.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    cells[i / 2] = Cell{static_cast<uint8_t>(bytes[i]), static_cast<uint8_t>(bytes[i + 1])};
  }
  return cells;
}

// The console needs a source of breaks; this one never reports any, so no step of CheckWriters is
// cut short by one.
class NoBreak : public BreakSource {
 public:
  bool Pending() override { return false; }
  bool FromKey() override { return false; }
  void DiscardInput() override {}
};

void CheckWriters(Bytes& in) {
  // Declared before the console built on it, so that it is destroyed after it.
  NoBreak no_break;
  Console console(no_break);
  const RenderOptions options = OptionsFrom(in);
  // A copy of the untouched screen, needed as the first picture for the terminal once the steps
  // have changed the console.
  const ScreenCells blank = console.Cells();
  // At most 40 steps, so a long input cannot make a single run slow; what is left of it is not
  // read.
  for (int step = 0; step < 40 && !in.Empty(); ++step) {
    const uint8_t op = in.Byte();
    switch (op % 8) {
      case 0: {
        // The signed cast brings in negative coordinates as well as ones beyond the screen, and
        // the cursor must stay inside for all of them.
        const int x = static_cast<int8_t>(in.Byte());
        console.GotoXY(x, static_cast<int8_t>(in.Byte()));
        break;
      }
      case 1: console.WritePlain(in.Text()); break;
      case 2: WriteCoded(console, CountedString(in.Text())); break;
      case 3: WriteCodedLine(console, CountedString(in.Text())); break;
      case 4: {
        // The coordinates are read in statements of their own, since the order in which a call's
        // arguments are evaluated is not fixed and an input has to mean the same in every build.
        const uint8_t x = in.Byte();
        const uint8_t y = in.Byte();
        WriteCodedAt(console, x, y, CountedString(in.Text()));
        break;
      }
      case 5: console.LineEnd(); break;
      case 6: console.ClearScreen(); break;
      case 7: console.SetTextAttr(in.Byte()); break;
    }
    // Tested after every step and not once at the end, so a later move cannot hide a cursor that
    // had left the screen.
    Expect(console.WhereX() >= 1 && console.WhereX() <= kScreenColumns && console.WhereY() >= 1 &&
               console.WhereY() <= kScreenRows,
           "the cursor left the screen");
  }
  CheckScreenAndTerminal(blank, console.Cells(), options);
}

}  // namespace
}  // namespace tallyrn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallyrn;
  // The first byte picks the part and must exist before it is read.
  if (size == 0) return 0;
  Bytes in(data + 1, size - 1);
  // Changing the number of parts changes which part an existing input reaches, as the choice is a
  // remainder.
  switch (data[0] % 6) {
    case 0: CheckRecords(in); break;
    case 1: CheckCountedStrings(in); break;
    case 2: CheckNames(in); break;
    case 3: CheckText(in); break;
    case 4: {
      const RenderOptions options = OptionsFrom(in);
      // Read before the call, so that the first cells of the input are the earlier picture. A
      // short input leaves the later one mostly at its initial cells, which tests a draw that
      // takes much away.
      const ScreenCells before = CellsFrom(in);
      CheckScreenAndTerminal(before, CellsFrom(in), options);
      break;
    }
    case 5: CheckWriters(in); break;
  }
  return 0;
}
