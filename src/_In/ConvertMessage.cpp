// Placeholder until the inbound pass lands.
#include "_In/Inbound.h"

bool FeedMessage(TDosStream&, InMessage&) { return false; }
void ParseLine(InMessage& state) { state.Line.clear(); }
void StripAngles(std::string&) {}
std::string FidoDateFromHeader(const std::string& dateText) { return dateText; }
std::string FidoDateNow() { return {}; }
bool ConvertMessage(const std::string&, TUser&) { return false; }
void ScanMailboxes() {}
void ScanUserMailbox(TUser&) {}
void SendReceipt(const std::string&, TUser&) {}
