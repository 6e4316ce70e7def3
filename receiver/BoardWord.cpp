/*
 * Turns the board and check states into the words shown beside the colours, and maps an update
 * decision number and a run's result onto a board word. The return after each switch covers a
 * value outside the listed enumerators.
 */
#include "receiver/BoardWord.h"

namespace kx {

QString BoardWordText(BoardWord word) {
  switch (word) {
    case BoardWord::None: return {};
    case BoardWord::NoVersion: return QStringLiteral("no version");
    case BoardWord::Update: return QStringLiteral("update");
    case BoardWord::UpToDate: return QStringLiteral("up to date");
    case BoardWord::NoUpdate: return QStringLiteral("no update");
    case BoardWord::OtherModel: return QStringLiteral("not a KX7391D");
    case BoardWord::Writing: return QStringLiteral("writing\u2026");
    case BoardWord::Written: return QStringLiteral("written");
    case BoardWord::Failed: return QStringLiteral("failed");
    case BoardWord::Aborted: return QStringLiteral("aborted");
    case BoardWord::LeftUnwritten: return QStringLiteral("left unwritten");
    case BoardWord::Stopped: return QStringLiteral("stopped");
    case BoardWord::Confirmed: return QStringLiteral("confirmed");
    case BoardWord::NotConfirmed: return QStringLiteral("not confirmed");
  }
  return {};
}

// Example: 1 gives Update, 2 UpToDate and 3 NoUpdate; 0, a negative number or 4 all give
// NoVersion.
BoardWord DecisionWord(int decision) {
  switch (decision) {
    case 1: return BoardWord::Update;
    case 2: return BoardWord::UpToDate;
    case 3: return BoardWord::NoUpdate;
    default: return BoardWord::NoVersion;
  }
}

QString CheckWordText(CheckWord word) {
  switch (word) {
    case CheckWord::None: return {};
    case CheckWord::Checking: return QStringLiteral("checking\u2026");
    case CheckWord::Answered: return QStringLiteral("answered");
    case CheckWord::NoAnswer: return QStringLiteral("no answer");
    case CheckWord::EnabledByHand: return QStringLiteral("writing enabled by hand");
  }
  return {};
}

// A run that has only started reads as Writing; an unlisted result reads as Failed.
BoardWord RunEndWord(WriteResult result) {
  switch (result) {
    case WriteResult::Started: return BoardWord::Writing;
    case WriteResult::Written: return BoardWord::Written;
    case WriteResult::Failed: return BoardWord::Failed;
    case WriteResult::Aborted: return BoardWord::Aborted;
    case WriteResult::LeftUnwritten: return BoardWord::LeftUnwritten;
    case WriteResult::Stopped: return BoardWord::Stopped;
    case WriteResult::Confirmed: return BoardWord::Confirmed;
    case WriteResult::NotConfirmed: return BoardWord::NotConfirmed;
  }
  return BoardWord::Failed;
}

}  // namespace kx
