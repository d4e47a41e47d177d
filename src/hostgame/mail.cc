#include "hostgame/mail.h"

#include <algorithm>
#include <string>
#include <vector>

#include "economy/settlement.h"
#include "platform/context.h"
#include "platform/files.h"
#include "screen/status_fields.h"
#include "screen/text.h"

namespace tallyrn {
namespace {

constexpr char kEndOfFile = 26;
constexpr size_t kEndOfFileWindow = 128;

// Where appended text starts: the end, or the first end-of-file character
// among the last 128 bytes.
uint64_t AppendOffset(Context& ctx, const OpenFile& file, uint64_t size) {
  const uint64_t from = size > kEndOfFileWindow ? size - kEndOfFileWindow : 0;
  std::string tail(size - from, '\0');
  ctx.files.ReadExact(file, from, tail.data(), tail.size(), Place::kMail);
  size_t at = tail.find(kEndOfFile);
  return at == std::string::npos ? size : from + at;
}

}  // namespace

CountedString MailFileName(const CountedString& game_path, uint32_t index) {
  return game_path + "Mail" + CountedString(std::to_string(index)) + ".DAT";
}

void AppendMail(Context& ctx, const CountedString& game_path, uint32_t index,
                const std::vector<CountedString>& lines) {
  std::string text;
  for (const CountedString& line : lines) text += line.str() + "\r\n";
  // Opened without emptying, so mail another program has just created is kept.
  OpenFile file = ctx.files.OpenOrCreate(MailFileName(game_path, index).str(), Place::kMail);
  const uint64_t size = ctx.files.Size(file, Place::kMail);
  const uint64_t offset = AppendOffset(ctx, file, size);
  ctx.files.WriteExact(file, offset, text.data(), text.size(), Place::kMail);
  // What stood after the end-of-file character goes only once the
  // statement is written, so a failed write loses nothing but that character.
  if (offset + text.size() < size) ctx.files.Truncate(file, offset + text.size(), Place::kMail);
  ctx.files.Close(file, Place::kMail);
}

std::vector<CountedString> StatementLines(const CountedString& shop_name, const ShopDay& day) {
  const DayTally& t = day.tally;
  std::string rule = "`0";
  for (int i = 0; i < 37; ++i) rule += "-=";
  rule += "-`2";
  std::vector<CountedString> lines = {
      "",
      "  `%Vendrake Proffets/Loose:",
      rule,
      CountedString("  `2Your Fast-Food shop, `0") + shop_name + "`2, dialy stats:",
      "",
      CountedString("  `2Gold earned: `0") + IntToStr(t.EarnedShown),
      CountedString("  `2Gold lost  : `0") + IntToStr(t.CostsShown),
      CountedString("  `2Old bank account: `0") + IntToStr(t.OldBank),
      CountedString("  `2Bank account now: `0") + IntToStr(day.host.Bank()),
      CountedString("  `2Old gold in hand: `0") + IntToStr(t.OldGold),
      CountedString("  `2Gold in hand now: `0") + IntToStr(day.host.Gold()),
  };
  if (t.Debt != 0) {
    lines.push_back("  `%YOU DIDN'T HAD ENOUGH MONEY! PLEASE REPAY VENDRAKE IN 5 DAYS!");
    lines.push_back("  `%OR YOU SHALL LOOSE YOUR ARMOUR/WEAPON!!");
    lines.push_back(CountedString("  `%YOU NEED TO REPAY US: ") + IntToStr(t.Debt));
  }
  lines.push_back("  `2Good luck tommorow..");
  lines.push_back("");
  return lines;
}

void WriteDailyMail(Context& ctx, const CountedString& game_path, const CountedString& shop_name,
                    const ShopDay& day) {
  ShowStage(ctx.console, "@X0AWriting mail..                  ");
  AppendMail(ctx, game_path, day.host_index, StatementLines(shop_name, day));
}

}  // namespace tallyrn
