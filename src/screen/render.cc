#include "screen/render.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "screen/cp437.h"
#include "screen/transcript.h"

namespace tallyrn {
namespace {

constexpr std::string_view kCsi = "\x1b[";
constexpr std::string_view kResetAttributes = "\x1b[0m";

// The ANSI colour number of each of the PC colours 0 to 7: the PC counts
// blue, green, red as bits 0, 1, 2, ANSI counts them the other way round.
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

int ForegroundCode(int pc) { return (pc < 8 ? 30 : 90) + kAnsiOfPc[pc & 7]; }
int BackgroundCode(int pc) { return (pc < 8 ? 40 : 100) + kAnsiOfPc[pc & 7]; }

std::string MoveTo(int column, int row) {
  return std::string(kCsi) + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// The bytes of one draw, with what they have left the terminal in: its
// cursor and attribute, where known.
class Frame {
 public:
  explicit Frame(const RenderOptions& options) : options_(options) {}

  // Resets the attributes, clears the terminal and puts the cursor home.
  void Clear();
  // Draws `cell` at (column, row), both from 1.
  void Put(int column, int row, const Cell& cell);
  std::string Take() { return std::move(out_); }

 private:
  void Move(int column, int row);
  void SetAttr(uint8_t attr);

  const RenderOptions& options_;
  std::string out_;
  int column_ = 0;  // 0: not known
  int row_ = 0;
  int attr_ = -1;  // -1: not known
};

void Frame::Clear() {
  if (options_.colour) out_ += kResetAttributes;
  out_ += kCsi;
  out_ += "H";
  out_ += kCsi;
  out_ += "2J";
  column_ = 1;
  row_ = 1;
}

void Frame::Put(int column, int row, const Cell& cell) {
  Move(column, row);
  SetAttr(cell.attr);
  switch (options_.charset) {
    case Charset::kUtf8:
      out_ += Cp437Glyph(cell.ch);
      break;
    case Charset::kCp437:
      out_ += Cp437TerminalByte(cell.ch);
      break;
    case Charset::kAscii:
      out_ += Cp437AsciiStandIn(cell.ch);
      break;
  }
  column_ = column + 1;
}

void Frame::Move(int column, int row) {
  if (row == row_ && column == column_) return;
  if (row == row_ && column > column_) {
    out_ += kCsi;
    if (column - column_ > 1) out_ += std::to_string(column - column_);
    out_ += "C";
  } else {
    out_ += MoveTo(column, row);
  }
  column_ = column;
  row_ = row;
}

void Frame::SetAttr(uint8_t attr) {
  if (!options_.colour || attr == attr_) return;
  const int foreground = attr & 0x0F;
  const int background = attr >> 4;
  std::string codes;
  if (attr_ < 0) {
    codes = "0;" + std::to_string(ForegroundCode(foreground)) + ";" +
            std::to_string(BackgroundCode(background));
  } else {
    if (foreground != (attr_ & 0x0F)) codes = std::to_string(ForegroundCode(foreground));
    if (background != (attr_ >> 4)) {
      if (!codes.empty()) codes += ";";
      codes += std::to_string(BackgroundCode(background));
    }
  }
  out_ += kCsi;
  out_ += codes;
  out_ += "m";
  attr_ = attr;
}

// `text` in lower case without '-' and '_', so that "UTF-8" is "utf8" and
// "IBM-437" is "ibm437".
std::string Folded(std::string_view text) {
  std::string folded;
  for (char c : text) {
    if (c != '-' && c != '_') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded;
}

// The locale's codeset, folded, as the C library would pick the locale:
// LC_ALL, then LC_CTYPE, then LANG, the first that is set and not empty.
// Empty when the locale names none.
std::string LocaleCodeset(const Environment& env) {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (env.IsSet(name)) {
      locale = *env.Get(name);
      break;
    }
  }
  const size_t dot = locale.find('.');
  if (dot == std::string::npos) return "";
  return Folded(std::string_view(locale).substr(dot + 1, locale.find('@', dot) - dot - 1));
}

Charset DetectCharset(const Environment& env) {
  if (env.IsSet("TALLYRN_CHARSET")) {
    const std::string named = Folded(*env.Get("TALLYRN_CHARSET"));
    if (named == "utf8") return Charset::kUtf8;
    if (named == "cp437") return Charset::kCp437;
    if (named == "ascii") return Charset::kAscii;
  }
  const std::string codeset = LocaleCodeset(env);
  if (codeset == "utf8") return Charset::kUtf8;
  if (codeset == "cp437" || codeset == "ibm437") return Charset::kCp437;
  // Any other codeset may take bytes 0x80 to 0x9F as controls.
  return Charset::kAscii;
}

}  // namespace

std::string RenderCells(const ScreenCells* before, const ScreenCells& after,
                        const RenderOptions& options) {
  Frame frame(options);
  if (before == nullptr) frame.Clear();
  const int rows = std::min(options.rows, kScreenRows);
  const int columns = std::min(options.columns, kScreenColumns);
  for (int row = 1; row <= rows; ++row) {
    for (int column = 1; column <= columns; ++column) {
      if (row == options.rows && column == options.columns) continue;  // some terminals scroll here
      const int index = (row - 1) * kScreenColumns + column - 1;
      if (before != nullptr && (*before)[index] == after[index]) continue;
      frame.Put(column, row, after[index]);
    }
  }
  return frame.Take();
}

std::string RenderEnd(const ScreenCells& cells, const RenderOptions& options) {
  std::string out = options.colour ? std::string(kResetAttributes) : "";
  const int last = std::min(LastRowInUse(cells), options.rows);
  if (last < 1) return out + MoveTo(1, 1);
  // A line end rather than a move below: on the terminal's last row it
  // scrolls, as the shell's own output would.
  return out + MoveTo(1, last) + "\r\n";
}

std::optional<RenderOptions> DetectTerminal(const Environment& env, bool stdout_is_terminal) {
  if (!stdout_is_terminal || !env.IsSet("TERM") || *env.Get("TERM") == "dumb") return std::nullopt;
  RenderOptions options;
  options.charset = DetectCharset(env);
  options.colour = !env.IsSet("NO_COLOR");
  return options;
}

}  // namespace tallyrn
