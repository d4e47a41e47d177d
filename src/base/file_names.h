#pragma once

namespace tallyrn {

// The names of the files the run uses, as the system names them: DOS names
// relative to the module's directory, which the platform maps to the
// spelling found on the disk. The host game's names are joined to the
// configuration's GamePath.

// The program's own file, one of which must be in the module's directory.
inline constexpr const char* kProgramFileName = "TALLYRN.EXE";
inline constexpr const char* kProgramLinkName = "tallyrn";

// The daily guard: the stamp of the last day the maintenance ran.
inline constexpr const char* kDailyGuardName = "LASTTIME.DAT";
// The module's roster, one record a player.
inline constexpr const char* kRosterName = "DATA\\PLAYER.DAT";
inline constexpr const char* kShopConfigName = "DATA\\SHOP.CFG";

// The debt ledger, the spelling a new ledger is created with, and its
// rewrite's temporary file.
inline constexpr const char* kDebtLedgerName = "DATA\\MINUS.DAT";
inline constexpr const char* kDebtLedgerNewName = "DATA\\Minus.DAT";
inline constexpr const char* kDebtLedgerTempName = "DATA\\$$SHOP$$.TMP";

// The run journal, and the module's run lock.
inline constexpr const char* kJournalName = "DATA\\TALLYRN.JNL";
inline constexpr const char* kRunLockName = "DATA\\TALLYRN.RUN";

// The host game's player file as the look-up opens it, the same file as its
// lock and rewrite name it, and the rewrite's temporary file.
inline constexpr const char* kHostPlayerFile = "player.dat";
inline constexpr const char* kHostPlayerGuardedName = "Player.Dat";
inline constexpr const char* kHostTempFile = "Temp.IGM";

}  // namespace tallyrn
