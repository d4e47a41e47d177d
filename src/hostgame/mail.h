#pragma once

#include <cstdint>
#include <string>

#include "hostgame/step_record.h"

#include "base/counted_string.h"

namespace tallyrn {

struct Context;

// The mail file of the player at host position `index`:
// game_path + "Mail" + index + ".DAT".
CountedString MailFileName(const CountedString& game_path, uint32_t index);

// Appends `text` to the player's mail file in one write, creating the file
// when missing, and syncs it. An end-of-file character (26) among the last
// 128 bytes of what the file held cuts it there first; the appended bytes
// themselves are never cut. Where it goes is told to the journal's recorder
// before the write. For a step a stopped run began (`journal.begun`, what
// that run found): when `text` stands at the recorded offset the append was
// made; when the file is still as long as recorded it is made now; otherwise
// the file changed since and nothing is written.
StepOutcome AppendMail(Context& ctx, const CountedString& game_path, uint32_t index, const std::string& text,
                       const StepJournal<MailRead>& journal = {});

// The amounts a day's statement shows.
struct StatementAmounts {
  int32_t earned = 0;    // the day's takings, before payment
  int32_t lost = 0;      // the day's costs, before payment
  int32_t old_bank = 0;  // the bank account before the takings were paid in
  int32_t bank = 0;      // the bank account now
  int32_t old_gold = 0;  // the gold in hand before payment
  int32_t gold = 0;      // the gold in hand now
  int32_t debt = 0;      // what is to be repaid; 0 for none
};

// The day's statement as it is appended: 13 lines, 16 with a debt, each
// ended by CR LF.
std::string StatementText(const CountedString& shop_name, const StatementAmounts& amounts);

// Shows "Writing mail.." and appends `statement` to the mail file of the
// player at host position `index`.
StepOutcome WriteDailyMail(Context& ctx, const CountedString& game_path, uint32_t index,
                           const std::string& statement, const StepJournal<MailRead>& journal = {});

}  // namespace tallyrn
