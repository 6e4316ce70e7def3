#pragma once
// The state of a board, and of the version check, in words: what a board button's
// colour says, for those who cannot tell the colours apart and for screen readers.
#include <QString>

#include "receiver/WriteRecord.h"

namespace kx {

enum class BoardWord {
  None,           // cleared, or a new serial number: nothing to say
  NoVersion,      // no version read
  Update,         // older than the carried firmware
  UpToDate,       // already the carried firmware
  NoUpdate,       // newer, or of another numbering family
  OtherModel,     // the receiver is not a KX7391D
  Writing,
  Written,
  Failed,
  Aborted,        // aborted before the board was touched: it is as it was
  LeftUnwritten,  // aborted after the erase
  Stopped,        // a hung DigiDec tool stopped by the user
  Confirmed,      // written, and the next check read the carried version
  NotConfirmed,   // written, but the next check did not read the carried version
};

// "update", "up to date", …; empty for None.
QString BoardWordText(BoardWord word);

// The word of an update decision (0 no version, 1 older, 2 the carried one, 3 newer or
// another family).
BoardWord DecisionWord(int decision);

// The word a run's end (or a check's verdict on a written board) leaves on its button.
BoardWord RunEndWord(WriteResult result);

enum class CheckWord { None, Checking, Answered, NoAnswer, EnabledByHand };

QString CheckWordText(CheckWord word);

}  // namespace kx
