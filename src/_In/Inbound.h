#pragma once
// Internet mail to netmail: the parser, the netmail writer, the mailbox scan and
// the receipt confirmations.

#include <string>

#include "Utils/TDosStream.h"
#include "Utils/TextFile.h"
#include "_UUE/TMimeCoder.h"

struct TUser;

enum class BodyCoding { Plain, Base64, QuotedPrintable };

/// The parse state of one Internet message.
struct InMessage {
  TUser* User = nullptr;
  TextWriter* WorkFile = nullptr;  // receives the netmail text, lines ending CR LF
  std::string Line;
  bool InBody = false;
  BodyCoding Coding = BodyCoding::Plain;
  std::string Carry;     // up to 3 base64 characters held back
  std::string FromName;  // at most 34
  std::string ReplyAddr;
  std::string Subject;   // at most 71
  std::string DateText;  // at most 40
  TMimeCoder Coder;
};

/// Cuts the file into lines (4096-byte blocks, 150-character cut) and hands each
/// to ParseLine, and once more after the last byte. False when the file could
/// not be read (the error is in source.Error).
bool FeedMessage(TDosStream& source, InMessage& state);
void ParseLine(InMessage& state);
void StripAngles(std::string& text);
std::string FidoDateFromHeader(const std::string& dateText);
std::string FidoDateNow();

/// One Internet message file into one netmail for `user`. True when the netmail
/// was completely written; only then is the message file deleted. On failure the
/// half-written netmail is removed, an "ERROR: " line names the file and cause,
/// and the message file stays.
bool ConvertMessage(const std::string& path, TUser& user);

/// Second pass of ScanMode: every user's mailbox.idx.
void ScanMailboxes();
void ScanUserMailbox(TUser& user);

/// A receipt for one Return-Receipt-To value (the header line without its first
/// 18 characters), mailed from the user's address.
void SendReceipt(const std::string& value, TUser& user);
