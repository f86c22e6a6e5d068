#pragma once
// The pieces of one composition that the service requests and the attachment
// writer share with ComposeAndSend. Internal to the outbound pass.

#include <memory>
#include <string>

#include "outbound/Outbound.h"
#include "util/TextFile.h"

constexpr const char* kWorkCopyFile = "KESTRO.$$$";
constexpr const char* kMessageFile = "KESTRO.MSG";
constexpr const char* kRecipientFile = "KESTRO.ADR";

/// The open work files of one ComposeAndSend. `Failure` holds the first fault
/// that must keep the netmail from going out (a read or write error), already
/// worded for the log; empty while all is well.
struct Composition {
  OutMessage& Message;
  std::unique_ptr<TextReader> Work;  // reset once the text is no longer needed
  TextWriter& Out;
  TextWriter& Recipients;
  std::string Boundary;
  int BodyLines = 0;
  std::string Failure;

  void Fail(const std::string& what, const std::string& file, int32_t error);
  bool Failed() const { return !Failure.empty(); }
};

/// The "@REPORT" answer: recipient, subject and the counter lines; the rest of
/// the netmail text is read and ignored.
void WriteReport(Composition& c);
/// The "@HELP" answer: recipient, subject and the help file (or the apology).
void WriteHelp(Composition& c);
/// Every configured user's address but the sender's, for "@BROADCAST".
void WriteBroadcastList(Composition& c);
/// The attached files listed in the subject: MIME parts (sets Boundary) or
/// uuencoded blocks, by the sender's Encode. A path is honoured only for Local
/// netmail; netmail from the network attaches files of InboundPath by base
/// name; the gateway's own files never go. Each file left out gets a WARNING
/// line; nothing is written when no file is left.
void WriteAttachments(Composition& c);
