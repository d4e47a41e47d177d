#pragma once

namespace tallyrn {

// The names of the files the run uses, as the system names them: DOS names
// relative to the module's directory, which the platform maps to the
// spelling found on the disk.

// The program's own file, one of which must be in the module's directory.
inline constexpr const char* kProgramFileName = "TALLYRN.EXE";
inline constexpr const char* kProgramLinkName = "tallyrn";

inline constexpr const char* kDailyGuardName = "LASTTIME.DAT";  // the stamp of the last day run
inline constexpr const char* kRosterName = "DATA\\PLAYER.DAT";   // the module's players
inline constexpr const char* kShopConfigName = "DATA\\SHOP.CFG";
inline constexpr const char* kJournalName = "DATA\\TALLYRN.JNL";  // the run journal
inline constexpr const char* kRunLockName = "DATA\\TALLYRN.RUN";  // one run of the module at a time

// The debt ledger, the spelling a new ledger is created with, and the
// ledger's rewrite's temporary file.
inline constexpr const char* kDebtLedgerName = "DATA\\MINUS.DAT";
inline constexpr const char* kDebtLedgerNewName = "DATA\\Minus.DAT";
inline constexpr const char* kDebtLedgerTempName = "DATA\\$$SHOP$$.TMP";

// The host game's player file, joined to the configuration's GamePath: as
// the look-up opens it, as its lock and rewrite name it, and the rewrite's
// temporary file.
inline constexpr const char* kHostPlayerFile = "player.dat";
inline constexpr const char* kHostPlayerGuardedName = "Player.Dat";
inline constexpr const char* kHostTempFile = "Temp.IGM";

}  // namespace tallyrn
