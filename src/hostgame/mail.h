#pragma once

#include <cstdint>

#include "screen/counted_string.h"

namespace tallyrn {

struct Context;
struct ShopDay;

// The mail file of the player at host position `index`:
// game_path + "Mail" + index + ".DAT".
CountedString MailFileName(const CountedString& game_path, uint32_t index);

// Appends `line` and CR LF to the player's mail file, creating it when
// missing. An end-of-file character (26) among the file's last 128 bytes
// cuts the file there first.
void AppendMail(Context& ctx, const CountedString& game_path, uint32_t index, const CountedString& line);

// Shows "Writing mail.." and appends the day's statement (13 lines, 16 with
// a debt) to the owner's mail file.
void WriteDailyMail(Context& ctx, const CountedString& game_path, const CountedString& shop_name,
                    const ShopDay& day);

}  // namespace tallyrn
