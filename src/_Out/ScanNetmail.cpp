// Placeholder until the outbound pass lands.
#include "_Out/Outbound.h"

void ScanNetmail() {}
void ProcessNetmail(const std::string&) {}
void ReadOriginKludges(OutMessage&, FidoAddress&) {}
bool ComposeAndSend(OutMessage&) { return false; }
std::string InternetDate(const std::string& storedDate) { return storedDate; }
