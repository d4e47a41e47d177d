#pragma once

#include <cstdint>
#include <vector>

#include "screen/counted_string.h"

namespace tallyrn {

struct Context;
struct ShopDay;

// The mail file of the player at host position `index`:
// game_path + "Mail" + index + ".DAT".
CountedString MailFileName(const CountedString& game_path, uint32_t index);

// Appends `lines`, each ended by CR LF, to the player's mail file in one
// write, creating the file when missing. An end-of-file character (26)
// among the last 128 bytes of what the file held cuts it there first; the
// appended bytes themselves are never cut.
void AppendMail(Context& ctx, const CountedString& game_path, uint32_t index,
                const std::vector<CountedString>& lines);

// The day's statement: 13 lines, 16 with a debt.
std::vector<CountedString> StatementLines(const CountedString& shop_name, const ShopDay& day);

// Shows "Writing mail.." and appends the day's statement to the owner's
// mail file.
void WriteDailyMail(Context& ctx, const CountedString& game_path, const CountedString& shop_name,
                    const ShopDay& day);

}  // namespace tallyrn
